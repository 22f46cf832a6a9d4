// The machine: its memory image, its stack, the registers that walk them and
// the state of every part of the VM, in one record per session.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "glk/glk.h"
#include "vm/host.h"

struct AccelBinding;
struct EngineCache;
struct HeapSegment;
struct StringDecoder;
struct SupportRoutines;
struct MachineHost;
typedef void (*CharOutput)(glui32 ch);

// The object-model parameters of accelparam, all 0 until set.
struct AccelParams {
    glui32 classes_table;
    glui32 indiv_prop_start;
    glui32 class_metaclass;
    glui32 object_metaclass;
    glui32 routine_metaclass;
    glui32 string_metaclass;
    glui32 self;
    glui32 num_attr_bytes;
    glui32 cpv_start;
};

struct Machine {
    // ---- Memory image ---------------------------------------------------
    // [0, ram_start) ROM; [ram_start, ext_start) RAM loaded from the image;
    // [ext_start, end_mem) zero-filled RAM. Words are big-endian.
    unsigned char *memory = nullptr;  // end_mem bytes, owned from prepare_machine to release_machine
    glui32 end_mem = 0;               // current memory size; moved only by resize_memory
    // end_mem - 3 (0 when end_mem is smaller): a word at addr lies in memory
    // when addr < word_end. Set with end_mem, through set_memory_size.
    glui32 word_end = 0;
    glui32 ram_start = 0;             // header values, fixed after set-up
    glui32 ext_start = 0;
    glui32 initial_end_mem = 0;
    glui32 start_func = 0;
    glui32 header_string_table = 0;
    glui32 header_checksum = 0;
    glui32 protect_start = 0;         // the range restart and restore leave alone; 0, 0 = none
    glui32 protect_end = 0;
    // The image's own bytes of [ram_start, ext_start), as loaded: what restart
    // puts back and what saved games and undo snapshots store memory against.
    // Never written: a copy of the machine's own, or the host buffer's
    // bytes, or a read-only mapping of the game file.
    const unsigned char *original_ram = nullptr;
    enum class RamSource : unsigned char { copied, buffer, mapped } original_ram_source = RamSource::copied;
    // The first memory_mapped bytes of memory (whole pages of ROM) are the
    // game file's own pages, mapped read-only instead of copied; 0 when ROM
    // was copied. Nothing writes below ram_start, and restart, restore and
    // resizing keep them.
    glui32 memory_mapped = 0;
    // From memory_mapped to here, RAM's whole pages as the file holds them,
    // mapped copy-on-write (each page the game's own once it is stored
    // into), where the file is sealed; otherwise memory_mapped.
    glui32 memory_shared_end = 0;
    // Set while memory is exactly as loaded, so that the first restart need
    // not load it again.
    bool memory_is_fresh = false;
    // The write marks (below): one byte per page and per region of the whole
    // address space, zero pages from the system until written.
    unsigned char *page_marks = nullptr;
    unsigned char *region_marks = nullptr;

    // Where the image comes from: a host buffer when one is named, otherwise
    // image_length bytes of image_stream from image_start.
    const unsigned char *image_buffer = nullptr;
    // Set when image_fd is a sealed memory file, whose bytes cannot change.
    bool image_fd_sealed = false;
    glui32 image_buffer_length = 0;
    strid_t image_stream = nullptr;
    glui32 image_start = 0;
    glui32 image_length = 0;
    // A descriptor of the file that holds the image at image_start, from
    // which ROM and the original RAM may be mapped rather than read; -1 when
    // there is none. The host keeps it open while the machine lives.
    int image_fd = -1;

    // ---- Stack ----------------------------------------------------------
    // Byte offsets into stack, always multiples of 4. Words are in host order.
    unsigned char *stack = nullptr;   // stack_size bytes
    glui32 stack_size = 0;
    glui32 stack_ptr = 0;             // first free byte
    glui32 frame_ptr = 0;             // start of the current call frame
    glui32 locals_start = 0;          // start of the current frame's locals
    glui32 values_start = 0;          // start of the current frame's value stack

    glui32 pc = 0;                    // address of the next byte of code
    // The loop's stop flag: set by quit and by a return from the outermost function.
    bool stopped = false;
    // Set by whoever drives the machine from a program: a glk call that
    // would wait for input not yet sent (the host's glk_waits) is not run;
    // the machine stops in front of it, with pc at the instruction and its
    // operands still unread, and `paused` set. Running the machine again
    // runs the call.
    bool input_pauses = false;
    bool paused = false;
    // Builds for fuzzing only: the instructions left to run. When it reaches
    // 0 the loop stops as if the game had quit, so that a game's own endless
    // loop ends the run. Set it before run_loop.
    uint64_t instruction_budget = 0;

    // ---- Execution paths --------------------------------------------------
    // When off, every instruction runs through the plain loop (tests compare
    // the two paths); also cleared, for the rest of the run, when the host
    // cannot give the instruction cache its memory.
    bool instruction_cache_enabled = true;
    // When off, support routines of the compiler run their own code.
    bool support_routines_enabled = true;
    EngineCache *engine = nullptr;          // the threaded engine's records
    // One bit per byte of ROM, set where an instruction has run: the engine
    // decodes code only when it comes back to it, so that code that runs
    // once (most of a game's start-up) is never decoded. Zero pages from
    // the system until used; null when they could not be had (every
    // instruction in ROM then counts as seen).
    unsigned char *code_seen = nullptr;
    glui32 code_seen_bytes = 0;
    // When set, code in ROM is decoded the first time it runs, and no marks
    // are kept (tests use it to run code that runs once through the engine).
    bool decode_at_first_run = false;
    SupportRoutines *support = nullptr;     // the recognised support routines

    // ---- Calls ------------------------------------------------------------
    // Argument arrays: a fixed one for up to 32 arguments, a growing one beyond.
    glui32 fixed_arguments[32] = {};
    glui32 *growing_arguments = nullptr;
    glui32 growing_capacity = 0;
    // Acceleration: the buckets of bound functions, created by the first
    // accelfunc (null until then), and the parameters of accelparam.
    AccelBinding **accel_bindings = nullptr;
    AccelParams accel_params = {};

    // ---- Heap ---------------------------------------------------------------
    glui32 heap_base = 0;             // 0 while there is no heap
    glsi32 heap_block_count = 0;
    HeapSegment *heap_first = nullptr;
    HeapSegment *heap_last = nullptr;

    // ---- Output -------------------------------------------------------------
    // The output system: 0 null, 1 filter, 2 Glk. In the filter system the
    // rock is the address of the game's filter function; otherwise it is 0.
    glui32 io_mode = 0;
    glui32 io_rock = 0;
    // The routines of the current system for one Latin-1 and one Unicode
    // character. Null until an output system has been selected; the machine
    // clears them when it is set up and restart installs the null system.
    CharOutput char_output = nullptr;
    CharOutput unichar_output = nullptr;
    // The Glk system's Unicode writer, chosen the first time the Glk system
    // is selected.
    CharOutput glk_unichar_writer = nullptr;
    glui32 decoding_table_addr = 0;   // the current string-decoding table (0 for none)
    StringDecoder *strings = nullptr; // compressed strings: the decoding cache, resumptions
    // The window into which errors and warnings are printed; null until needed.
    winid_t error_window = nullptr;
    // The last fatal error's message as printed (without its prefix and
    // line end); empty when there was none.
    std::string fatal_message;

    // ---- The host ---------------------------------------------------------------
    RandomState random = {};
    const MachineHost *host = nullptr;
};

// What the machine needs from the layers around it, filled in by whoever
// sets a session up. Every entry must be set.
struct MachineHost {
    // The glk opcode: the Glk function with that dispatch number on argc
    // argument words; its result word.
    glui32 (*glk_call)(glui32 number, glui32 argc, const glui32 *args);
    // Whether that call would wait for input that has not been sent (asked
    // only while input_pauses is set).
    bool (*glk_waits)(glui32 number, glui32 argc, const glui32 *args);
    // save and restore with a stream ID; 0 success, 1 failure. A restore
    // that succeeds has put the saved state in place.
    glui32 (*save)(glui32 stream_id);
    glui32 (*restore)(glui32 stream_id);
    // saveundo and restoreundo; 0 success, 1 failure.
    glui32 (*save_undo)();
    glui32 (*restore_undo)();
    // The machine has been set up (memory as loaded, no undo snapshots yet)
    // or released (what was kept about it may go).
    void (*machine_prepared)();
    void (*machine_released)();
    // Memory has shrunk to new_size; what lay above is gone.
    void (*memory_shrunk)(glui32 new_size);
    // Every byte from `from` (at or above EXTSTART) to the end of memory is
    // to be zero, except the protected range; whoever knows which pages the
    // game changed writes only those.
    void (*clear_memory_from)(glui32 from);
};

// The machine of the session running on this thread.
extern thread_local constinit Machine *vm;

// A machine with nothing loaded, its marks and module records allocated;
// null when memory runs out. machine_delete releases everything it holds.
Machine *machine_new(const MachineHost *host);
void machine_delete(Machine *m);

// ---- Set-up and lifetime ----------------------------------------------------

// Validates the header, allocates memory and stack, loads the image and
// enters the start function.
void prepare_machine();
// Puts RAM back as the image has it (keeping the protected range), empties
// the stack and enters the start function again. Also the restart opcode.
void restart_machine();
// Releases the decoding cache, memory, stack and undo store. Repeatable.
void release_machine();
// Changes the memory size. 0 on success, 1 when the host could not provide
// the memory; invalid requests are fatal. `internal` is 1 for the heap.
glui32 resize_memory(glui32 new_size, int internal);

// By default the image is read from image_stream at image_start. A host
// buffer may be named instead: the loader then reads header and image from
// it. Used by tools and tests that run images without a file; pass null to
// go back to the stream. The buffer must outlive the machine.
void use_image_buffer(const unsigned char *bytes, glui32 length);
// Reads up to `length` bytes at `offset` of the image (from that buffer when
// one is named, else from the stream); returns the count read.
glui32 read_image_bytes(glui32 offset, unsigned char *buf, glui32 length);

// ---- Write marks ------------------------------------------------------------
// Memory is counted in pages of 256 bytes, and every store into memory marks
// the page it begins in: page_marks[addr >> page_shift] becomes non-zero.
// Saved games, undo snapshots, restores and restart look only at the pages
// marked since they last looked (and at those they already knew to differ
// from the image), so they cost what the game changed rather than what
// memory holds.
//
// The rule for every writer of vm_memory:
// - a store of 1 to 4 bytes at addr calls mark_page(addr) (mem_write1/2/4
//   do). It may run into the next page: whoever reads the marks takes a
//   marked page's successor as marked too;
// - a store of more bytes takes its host address from mark_written(addr,
//   length), which marks every page of [addr, addr + length).
// Every 64 KB region with a marked page is marked too, so that a reader
// steps over memory that nobody wrote a region at a time. The marks cover
// the whole 32-bit address space and cost nothing until used; nothing but
// the persistence layer clears them.
constexpr glui32 page_shift = 8;
constexpr glui32 page_size = 1u << page_shift;
constexpr glui32 region_shift = 16;
constexpr size_t page_mark_bytes = size_t{1} << (32 - page_shift);
constexpr size_t region_mark_bytes = size_t{1} << (32 - region_shift);

inline void mark_page(Machine &m, glui32 addr)
{
    m.page_marks[addr >> page_shift] = 1;
    m.region_marks[addr >> region_shift] = 1;
}
inline void mark_page(glui32 addr) { mark_page(*vm, addr); }
// Marks [addr, addr + length) and returns its host address. The caller has
// checked the range.
unsigned char *mark_written(glui32 addr, glui32 length);

// protect: memory that restart, restore and undo leave unchanged, from start
// for length bytes; a length of 0 removes the protection.
void set_protected_range(glui32 start, glui32 length);
// Writes n bytes at addr from bytes (zeros when it is null), marking them,
// except where they meet the protected range. The caller has checked the range.
void write_unprotected(glui32 addr, const unsigned char *bytes, glui32 n);

// ---- Range checks and accessors -------------------------------------------

// Sets end_mem and the bound of word reads that follows from it.
inline void set_memory_size(Machine &m, glui32 end_mem)
{
    m.end_mem = end_mem;
    m.word_end = end_mem >= 4 ? end_mem - 3 : 0;
}

[[noreturn]] void memory_range_fault(glui32 addr, glui32 length);
[[noreturn]] void memory_readonly_fault(glui32 addr);

// A read (or write) of `length` bytes at addr must lie below end_mem.
[[gnu::always_inline]] inline void check_read_range(const Machine &m, glui32 addr, glui32 length)
{
    if (static_cast<uint64_t>(addr) + (length ? length : 1) > m.end_mem)
        memory_range_fault(addr, length);
}

// As check_read_range, and the address must not lie in ROM.
[[gnu::always_inline]] inline void check_write_range(const Machine &m, glui32 addr, glui32 length)
{
    if (addr < m.ram_start)
        memory_readonly_fault(addr);
    check_read_range(m, addr, length);
}
inline void check_read_range(glui32 addr, glui32 length) { check_read_range(*vm, addr, length); }
inline void check_write_range(glui32 addr, glui32 length) { check_write_range(*vm, addr, length); }

// An array of `count` elements of `element_size` bytes must lie in memory.
void check_array_range(glui32 addr, glui32 count, glui32 element_size);

// Unchecked big-endian access, for code that has already checked the range.
[[gnu::always_inline]] inline glui32 load_be4(const unsigned char *p)
{
    return (static_cast<glui32>(p[0]) << 24) | (static_cast<glui32>(p[1]) << 16) |
           (static_cast<glui32>(p[2]) << 8) | static_cast<glui32>(p[3]);
}
[[gnu::always_inline]] inline glui32 load_be2(const unsigned char *p)
{
    return (static_cast<glui32>(p[0]) << 8) | static_cast<glui32>(p[1]);
}
[[gnu::always_inline]] inline void store_be4(unsigned char *p, glui32 v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
[[gnu::always_inline]] inline void store_be2(unsigned char *p, glui32 v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// The checked accessors of the game's memory, on a machine named or on the
// thread's. Code that makes many accesses in a row names its machine, so
// that the record's address stays in a register.
[[gnu::always_inline]] inline glui32 mem_read1(const Machine &m, glui32 addr)
{
    // check_read_range for one byte, as one comparison of 32 bits.
    if (addr >= m.end_mem)
        memory_range_fault(addr, 1);
    return m.memory[addr];
}
[[gnu::always_inline]] inline glui32 mem_read2(const Machine &m, glui32 addr)
{
    check_read_range(m, addr, 2);
    return load_be2(m.memory + addr);
}
[[gnu::always_inline]] inline glui32 mem_read4(const Machine &m, glui32 addr)
{
    // check_read_range for a word, as one comparison of 32 bits.
    if (addr >= m.word_end)
        memory_range_fault(addr, 4);
    return load_be4(m.memory + addr);
}
[[gnu::always_inline]] inline void mem_write1(Machine &m, glui32 addr, glui32 value)
{
    check_write_range(m, addr, 1);
    mark_page(m, addr);
    m.memory[addr] = static_cast<unsigned char>(value);
}
[[gnu::always_inline]] inline void mem_write2(Machine &m, glui32 addr, glui32 value)
{
    check_write_range(m, addr, 2);
    mark_page(m, addr);
    store_be2(m.memory + addr, value);
}
[[gnu::always_inline]] inline void mem_write4(Machine &m, glui32 addr, glui32 value)
{
    check_write_range(m, addr, 4);
    mark_page(m, addr);
    store_be4(m.memory + addr, value);
}
inline glui32 mem_read1(glui32 addr) { return mem_read1(*vm, addr); }
inline glui32 mem_read2(glui32 addr) { return mem_read2(*vm, addr); }
inline glui32 mem_read4(glui32 addr) { return mem_read4(*vm, addr); }
inline void mem_write1(glui32 addr, glui32 value) { mem_write1(*vm, addr, value); }
inline void mem_write2(glui32 addr, glui32 value) { mem_write2(*vm, addr, value); }
inline void mem_write4(glui32 addr, glui32 value) { mem_write4(*vm, addr, value); }

// ---- Stack words ------------------------------------------------------------

// Host-order words at byte offsets of vm_stack; the caller keeps pos inside it.
[[gnu::always_inline]] inline glui32 stack_word(const Machine &m, glui32 pos)
{
    glui32 v;
    std::memcpy(&v, m.stack + pos, 4);
    return v;
}
[[gnu::always_inline]] inline void set_stack_word(Machine &m, glui32 pos, glui32 v) { std::memcpy(m.stack + pos, &v, 4); }
inline glui32 stack_word(glui32 pos) { return stack_word(*vm, pos); }
inline void set_stack_word(glui32 pos, glui32 v) { set_stack_word(*vm, pos, v); }

// Pushes a word on the current value stack; overflow is fatal
// ("Stack overflow in store operand.").
[[noreturn]] void stack_overflow_in_store();
[[gnu::always_inline]] inline void stack_push(glui32 v)
{
    Machine &m = *vm;
    if (m.stack_size - m.stack_ptr < 4)
        stack_overflow_in_store();
    set_stack_word(m, m.stack_ptr, v);
    m.stack_ptr += 4;
}
// Pops a word from the current frame's value stack; popping below the
// frame's values is fatal ("Stack underflow in operand.").
[[noreturn]] void stack_underflow_in_operand();
[[gnu::always_inline]] inline glui32 stack_pop()
{
    Machine &m = *vm;
    if (m.stack_ptr - m.values_start < 4)
        stack_underflow_in_operand();
    m.stack_ptr -= 4;
    return stack_word(m, m.stack_ptr);
}

// ---- Calls and call stubs ------------------------------------------------------

// Starts the function at addr with argc arguments (accelerated functions run
// at once and deliver their result through the caller's stub).
void begin_call(glui32 addr, glui32 argc, const glui32 *args);
// Drops the current frame: stack_ptr = frame_ptr.
inline void end_call() { vm->stack_ptr = vm->frame_ptr; }
// Pushes a call stub (type, address, pc, frame_ptr).
void push_stub(glui32 dest_type, glui32 dest_addr);
// Pops a call stub and delivers value (or resumes printing) as its type says.
void pop_stub(glui32 value);

// What pop_print_stub found: the end of the print operation, or a
// compressed string to resume at `addr`, bit `bit`.
struct PrintResume {
    bool finished;
    glui32 addr;
    glui32 bit;
};
PrintResume pop_print_stub();

// An argument array of count words, popped from the value stack (addr 0; entry
// 0 was on top) or read from VM memory at addr; null for count 0. Valid until
// the next call.
glui32 *take_arguments(glui32 count, glui32 addr);
// Frees the growing argument array (when the machine is released).
void release_argument_arrays();
// The capacity of the growing argument array (0 before its first use).
glui32 argument_capacity();

// ---- Stores -------------------------------------------------------------------

// Stores a result by destination type: 0 discard, 1 main memory, 2 local,
// 3 value stack. The narrow forms store 16 or 8 bits.
void put_result(glui32 dest_type, glui32 addr, glui32 value);
void put_result_short(glui32 dest_type, glui32 addr, glui32 value);
void put_result_byte(glui32 dest_type, glui32 addr, glui32 value);

// ---- Execution ------------------------------------------------------------------

// Runs instructions until quit or the outermost function returns.
void run_loop();
// The branch rule: offsets 0 and 1 return them, others jump relative to pc.
void take_branch(glui32 offset);
// Returns a value from the current function.
void return_from_function(glui32 value);

// The VM's gestalt answers.
glui32 answer_gestalt(glui32 selector, glui32 argument);
