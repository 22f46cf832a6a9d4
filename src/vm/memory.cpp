// The memory image: header, allocation, loading, restart, resizing and the
// range checks behind every access of the game to its memory.
#include "launcher/launcher.h"
#include "persist/persist.h"
#include "vm/accel.h"
#include "vm/fatal.h"
#include "vm/heap.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/operands.h"
#include "vm/output.h"
#include "vm/veneer.h"

unsigned char *vm_memory = nullptr;
glui32 end_mem = 0;
glui32 ram_start = 0;
glui32 ext_start = 0;
glui32 initial_end_mem = 0;
glui32 start_func = 0;
glui32 header_string_table = 0;
glui32 header_checksum = 0;
glui32 protect_start = 0;
glui32 protect_end = 0;

unsigned char *vm_stack = nullptr;
glui32 stack_size = 0;
glui32 stack_ptr = 0;
glui32 frame_ptr = 0;
glui32 locals_start = 0;
glui32 values_start = 0;
glui32 pc = 0;

// Set while vm_memory is fresh from its zeroing allocation, so that the
// first restart need not clear it again.
static bool memory_is_zero = false;

// A host buffer standing in for the game stream, when one is named.
static const unsigned char *image_buffer = nullptr;
static glui32 image_buffer_length = 0;

void use_image_buffer(const unsigned char *bytes, glui32 length)
{
    image_buffer = bytes;
    image_buffer_length = bytes ? length : 0;
}

// Reads up to `length` header bytes at `offset` of the image; the count read.
glui32 read_image_bytes(glui32 offset, unsigned char *buf, glui32 length)
{
    if (image_buffer) {
        if (offset >= image_buffer_length)
            return 0;
        glui32 avail = image_buffer_length - offset;
        glui32 n = length < avail ? length : avail;
        std::memcpy(buf, image_buffer + offset, n);
        return n;
    }
    if (!game_stream)
        return 0;
    glk_stream_set_position(game_stream, static_cast<glsi32>(game_file_start + offset), seekmode_Start);
    return glk_get_buffer_stream(game_stream, reinterpret_cast<char *>(buf), length);
}

[[noreturn]] void memory_range_fault(glui32 addr, glui32 length)
{
    if (addr >= end_mem || length <= 1)
        vm_fatal_value("Memory access out of range", addr);
    vm_fatal_value("Memory access out of range", addr + length - 1);
}

[[noreturn]] void memory_readonly_fault(glui32 addr) { vm_fatal_value("Memory write to read-only address", addr); }

void check_array_range(glui32 addr, glui32 count, glui32 element_size)
{
    if (addr >= end_mem)
        vm_fatal_value("Memory access out of range", addr);
    if (count == 0)
        return;
    glui32 bytes = count * element_size;
    if (bytes < count)
        vm_fatal_value("Memory access way too long", addr);
    if (bytes > end_mem || addr + bytes < addr)
        vm_fatal_value("Memory access much too long", addr);
    if (addr + bytes > end_mem)
        vm_fatal_value("Memory access too long", addr);
}

static void release_arrays()
{
    if (vm_memory) {
        vm_free(vm_memory);
        vm_memory = nullptr;
    }
    if (vm_stack) {
        vm_free(vm_stack);
        vm_stack = nullptr;
    }
    end_mem = 0;
    stack_ptr = frame_ptr = locals_start = values_start = 0;
}

void prepare_machine()
{
    release_arrays();
    pc = 0;
    char_output = nullptr;
    unichar_output = nullptr;

    unsigned char header[28];
    if (read_image_bytes(8, header, 28) < 28)
        vm_fatal("The game file header is too short.");
    ram_start = load_be4(header);
    ext_start = load_be4(header + 4);
    initial_end_mem = load_be4(header + 8);
    stack_size = load_be4(header + 12);
    start_func = load_be4(header + 16);
    header_string_table = load_be4(header + 20);
    header_checksum = load_be4(header + 24);
    protect_start = protect_end = 0;

    if ((ram_start | ext_start | initial_end_mem | stack_size) & 0xFF)
        vm_warning("One of the segment boundaries in the header is not 256-byte aligned.", nullptr, false, 0);
    glui32 file_length = image_buffer ? image_buffer_length : game_file_length;
    if (ext_start != file_length)
        vm_warning("The gamefile length does not match the header endgamefile length.", nullptr, false, 0);
    if (ram_start < 256 || ext_start < ram_start || initial_end_mem < ext_start)
        vm_fatal("The segment boundaries in the header are in an impossible order.");
    if (stack_size < 256)
        vm_fatal("The stack size in the header is too small.");

    end_mem = initial_end_mem;
    vm_memory = static_cast<unsigned char *>(vm_calloc(initial_end_mem));
    if (!vm_memory) {
        end_mem = 0;
        vm_fatal("Unable to allocate Glulx memory space.");
    }
    vm_stack = static_cast<unsigned char *>(vm_malloc(stack_size));
    if (!vm_stack) {
        vm_free(vm_memory);
        vm_memory = nullptr;
        end_mem = 0;
        vm_fatal("Unable to allocate Glulx stack space.");
    }

    select_decoding_table(0);
    reset_accelerated();
    prepare_undo_store();
    machine_stopped = false;
    memory_is_zero = true;
    restart_machine();
}

static bool protected_byte(glui32 addr) { return addr >= protect_start && addr < protect_end; }

// Sets [from, to) of memory to zero, writing only the blocks that are not
// zero already: pages the host has mapped but nobody has used stay unused,
// so a game that asks for far more memory than it touches does not cost
// that memory.
static void zero_range(glui32 from, glui32 to)
{
    constexpr glui32 block = 4096;
    while (from < to) {
        glui32 n = block - from % block;
        if (n > to - from)
            n = to - from;
        unsigned char *p = vm_memory + from;
        if (p[0] != 0 || (n > 1 && std::memcmp(p, p + 1, n - 1) != 0))
            std::memset(p, 0, n);
        from += n;
    }
}

// zero_range for [from, to) outside the protected range.
static void zero_unprotected(glui32 from, glui32 to)
{
    if (protect_start < protect_end && protect_start < to && protect_end > from) {
        if (protect_start > from)
            zero_range(from, protect_start);
        if (protect_end < to)
            zero_range(protect_end, to);
        return;
    }
    zero_range(from, to);
}

void restart_machine()
{
    heap_reset();
    if (resize_memory(initial_end_mem, 0) != 0)
        vm_fatal("Memory could not be reset to its original size.");

    if (!image_buffer && game_stream)
        glk_stream_set_position(game_stream, static_cast<glsi32>(game_file_start), seekmode_Start);
    for (glui32 addr = 0; addr < ext_start; addr++) {
        glsi32 ch;
        if (image_buffer)
            ch = addr < image_buffer_length ? image_buffer[addr] : -1;
        else
            ch = game_stream ? glk_get_char_stream(game_stream) : -1;
        if (ch < 0)
            vm_fatal("The game file ended unexpectedly.");
        if (!protected_byte(addr))
            vm_memory[addr] = static_cast<unsigned char>(ch);
    }
    // Memory just allocated is zero already.
    if (!memory_is_zero)
        zero_unprotected(ext_start, initial_end_mem);
    memory_is_zero = false;
    // The support routines recognised are checked again in the image as
    // reloaded.
    recheck_support_routines();

    stack_ptr = 0;
    frame_ptr = 0;
    pc = 0;
    select_output_system(0, 0);
    select_decoding_table(header_string_table);
    values_start = 0;
    locals_start = 0;
    begin_call(start_func, 0, nullptr);
}

glui32 resize_memory(glui32 new_size, int internal)
{
    if (new_size == end_mem)
        return 0;
    if (!internal && heap_in_use())
        vm_fatal("Cannot resize Glulx memory space while heap is active.");
    if (new_size < initial_end_mem)
        vm_fatal("Cannot resize Glulx memory space smaller than it started.");
    if (new_size & 0xFF)
        vm_fatal("Can only resize Glulx memory space to a 256-byte boundary.");
    unsigned char *grown = static_cast<unsigned char *>(vm_realloc(vm_memory, new_size));
    if (!grown)
        return 1;
    vm_memory = grown;
    if (new_size > end_mem)
        zero_range(end_mem, new_size);
    end_mem = new_size;
    return 0;
}

void release_machine()
{
    if (vm_memory)
        heap_reset();
    select_decoding_table(0);
    release_arrays();
    release_argument_arrays();
    release_undo_store();
    release_accel_table();
}
