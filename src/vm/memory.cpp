// The memory image: header, allocation, loading, restart, resizing and the
// range checks behind every access of the game to its memory.
#include "launcher/launcher.h"
#include "persist/persist.h"
#include "vm/accel.h"
#include "vm/engine.h"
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
unsigned char *original_ram = nullptr;
unsigned char page_marks[1u << (32 - page_shift)];
unsigned char region_marks[1u << (32 - region_shift)];

unsigned char *vm_stack = nullptr;
glui32 stack_size = 0;
glui32 stack_ptr = 0;
glui32 frame_ptr = 0;
glui32 locals_start = 0;
glui32 values_start = 0;
glui32 pc = 0;

// Set while memory is exactly as loaded, so that the first restart need
// not load it again.
static bool memory_is_fresh = false;

// A host buffer standing in for the game stream, when one is named.
static const unsigned char *image_buffer = nullptr;
static glui32 image_buffer_length = 0;

void use_image_buffer(const unsigned char *bytes, glui32 length)
{
    image_buffer = bytes;
    image_buffer_length = bytes ? length : 0;
}

// Reads up to `length` bytes of the image at `offset`; the count read.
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

unsigned char *mark_written(glui32 addr, glui32 length)
{
    if (length > 0) {
        glui32 last = addr + (length - 1);
        std::memset(page_marks + (addr >> page_shift), 1, (last >> page_shift) - (addr >> page_shift) + 1);
        std::memset(region_marks + (addr >> region_shift), 1, (last >> region_shift) - (addr >> region_shift) + 1);
    }
    return vm_memory + addr;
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
        vm_zeroed_free(vm_memory, end_mem);
        vm_memory = nullptr;
    }
    if (original_ram) {
        vm_free(original_ram);
        original_ram = nullptr;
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
    vm_memory = static_cast<unsigned char *>(vm_zeroed_alloc(initial_end_mem));
    original_ram = static_cast<unsigned char *>(vm_malloc(ext_start - ram_start));
    if (!vm_memory || !original_ram) {
        release_arrays();
        vm_fatal("Unable to allocate Glulx memory space.");
    }
    vm_stack = static_cast<unsigned char *>(vm_malloc(stack_size));
    if (!vm_stack) {
        release_arrays();
        vm_fatal("Unable to allocate Glulx stack space.");
    }

    select_decoding_table(0);
    reset_accelerated();
    prepare_undo_store();
    reset_memory_changes();
    machine_stopped = false;

    // The image in one block; memory above it is zero from the allocation.
    if (read_image_bytes(0, vm_memory, ext_start) != ext_start)
        vm_fatal("The game file ended unexpectedly.");
    std::memcpy(original_ram, vm_memory + ram_start, ext_start - ram_start);
    memory_is_fresh = true;
    restart_machine();
}

void restart_machine()
{
    // ROM is loaded again: what was decoded from it is forgotten.
    forget_cached_code();
    heap_reset();
    if (resize_memory(initial_end_mem, 0) != 0)
        vm_fatal("Memory could not be reset to its original size.");

    if (!memory_is_fresh) {
        // RAM from the image, outside the protected range. ROM needs nothing:
        // no store reaches it.
        glui32 lo = protect_start > ram_start ? protect_start : ram_start;
        glui32 hi = protect_end < ext_start ? protect_end : ext_start;
        if (lo < hi) {
            std::memcpy(mark_written(ram_start, lo - ram_start), original_ram, lo - ram_start);
            std::memcpy(mark_written(hi, ext_start - hi), original_ram + (hi - ram_start), ext_start - hi);
        } else {
            std::memcpy(mark_written(ram_start, ext_start - ram_start), original_ram, ext_start - ram_start);
        }
        // Above the image, the pages the game wrote become zero again.
        clear_memory_from(ext_start);
    }
    memory_is_fresh = false;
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
    // Memory that grows comes zero from the system.
    unsigned char *resized = static_cast<unsigned char *>(vm_zeroed_resize(vm_memory, end_mem, new_size));
    if (!resized)
        return 1;
    vm_memory = resized;
    if (new_size < end_mem)
        memory_shrunk(new_size);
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
    forget_cached_code();
}
