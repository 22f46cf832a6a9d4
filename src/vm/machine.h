// The machine: its memory image, its stack and the registers that walk them.
// There is one machine per process; its whole state is declared here.
#pragma once

#include <cstdint>
#include <cstring>

#include "glk/glk.h"

// ---- Memory image -------------------------------------------------------
// [0, ram_start) ROM; [ram_start, ext_start) RAM loaded from the image;
// [ext_start, end_mem) zero-filled RAM. Words are big-endian.

extern unsigned char *vm_memory;     // end_mem bytes, owned from prepare_machine to release_machine
extern glui32 end_mem;               // current memory size; moved only by resize_memory
extern glui32 ram_start;             // header values, fixed after set-up
extern glui32 ext_start;
extern glui32 initial_end_mem;
extern glui32 start_func;
extern glui32 header_string_table;
extern glui32 header_checksum;
extern glui32 protect_start;         // the range restart and restore leave alone; 0, 0 = none
extern glui32 protect_end;
// The image's own bytes of [ram_start, ext_start), as loaded: what restart
// puts back and what saved games and undo snapshots store memory against.
extern unsigned char *original_ram;

// ---- Stack -----------------------------------------------------------------
// Byte offsets into vm_stack, always multiples of 4. Words are in host order.

extern unsigned char *vm_stack;      // stack_size bytes
extern glui32 stack_size;
extern glui32 stack_ptr;             // first free byte
extern glui32 frame_ptr;             // start of the current call frame
extern glui32 locals_start;          // start of the current frame's locals
extern glui32 values_start;          // start of the current frame's value stack

extern glui32 pc;                    // address of the next byte of code

// ---- Set-up and lifetime ----------------------------------------------------

// Validates the header, allocates memory and stack, loads the image and
// enters the start function.
void prepare_machine();
// Reloads the image (keeping the protected range), empties the stack and
// enters the start function again. Also the restart opcode.
void restart_machine();
// Releases the decoding cache, memory, stack and undo store. Repeatable.
void release_machine();
// Changes the memory size. 0 on success, 1 when the host could not provide
// the memory; invalid requests are fatal. `internal` is 1 for the heap.
glui32 resize_memory(glui32 new_size, int internal);

// By default the image is read from the game stream (game_stream at
// game_file_start). A host buffer may be named instead: the loader then
// reads header and image from it. Used by tools and tests that run images
// without a file; pass null to go back to the game stream. The buffer must
// outlive the machine.
void use_image_buffer(const unsigned char *bytes, glui32 length);
// Reads up to `length` bytes at `offset` of the image (from that buffer when
// one is named, else from the game stream); returns the count read.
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
extern unsigned char page_marks[1u << (32 - page_shift)];
extern unsigned char region_marks[1u << (32 - region_shift)];

inline void mark_page(glui32 addr)
{
    page_marks[addr >> page_shift] = 1;
    region_marks[addr >> region_shift] = 1;
}
// Marks [addr, addr + length) and returns its host address. The caller has
// checked the range.
unsigned char *mark_written(glui32 addr, glui32 length);

// ---- Range checks and accessors -------------------------------------------

[[noreturn]] void memory_range_fault(glui32 addr, glui32 length);
[[noreturn]] void memory_readonly_fault(glui32 addr);

// A read (or write) of `length` bytes at addr must lie below end_mem.
[[gnu::always_inline]] inline void check_read_range(glui32 addr, glui32 length)
{
    if (static_cast<uint64_t>(addr) + (length ? length : 1) > end_mem)
        memory_range_fault(addr, length);
}

// As check_read_range, and the address must not lie in ROM.
[[gnu::always_inline]] inline void check_write_range(glui32 addr, glui32 length)
{
    if (addr < ram_start)
        memory_readonly_fault(addr);
    check_read_range(addr, length);
}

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

[[gnu::always_inline]] inline glui32 mem_read1(glui32 addr)
{
    check_read_range(addr, 1);
    return vm_memory[addr];
}
[[gnu::always_inline]] inline glui32 mem_read2(glui32 addr)
{
    check_read_range(addr, 2);
    return load_be2(vm_memory + addr);
}
[[gnu::always_inline]] inline glui32 mem_read4(glui32 addr)
{
    check_read_range(addr, 4);
    return load_be4(vm_memory + addr);
}
[[gnu::always_inline]] inline void mem_write1(glui32 addr, glui32 value)
{
    check_write_range(addr, 1);
    mark_page(addr);
    vm_memory[addr] = static_cast<unsigned char>(value);
}
[[gnu::always_inline]] inline void mem_write2(glui32 addr, glui32 value)
{
    check_write_range(addr, 2);
    mark_page(addr);
    store_be2(vm_memory + addr, value);
}
[[gnu::always_inline]] inline void mem_write4(glui32 addr, glui32 value)
{
    check_write_range(addr, 4);
    mark_page(addr);
    store_be4(vm_memory + addr, value);
}

// ---- Stack words ------------------------------------------------------------

// Host-order words at byte offsets of vm_stack; the caller keeps pos inside it.
[[gnu::always_inline]] inline glui32 stack_word(glui32 pos)
{
    glui32 v;
    std::memcpy(&v, vm_stack + pos, 4);
    return v;
}
[[gnu::always_inline]] inline void set_stack_word(glui32 pos, glui32 v) { std::memcpy(vm_stack + pos, &v, 4); }

// Pushes a word on the current value stack; overflow is fatal
// ("Stack overflow in store operand.").
[[noreturn]] void stack_overflow_in_store();
[[gnu::always_inline]] inline void stack_push(glui32 v)
{
    if (stack_size - stack_ptr < 4)
        stack_overflow_in_store();
    set_stack_word(stack_ptr, v);
    stack_ptr += 4;
}
// Pops a word from the current frame's value stack; popping below the
// frame's values is fatal ("Stack underflow in operand.").
[[noreturn]] void stack_underflow_in_operand();
[[gnu::always_inline]] inline glui32 stack_pop()
{
    if (stack_ptr - values_start < 4)
        stack_underflow_in_operand();
    stack_ptr -= 4;
    return stack_word(stack_ptr);
}

// ---- Calls and call stubs ------------------------------------------------------

// Starts the function at addr with argc arguments (accelerated functions run
// at once and deliver their result through the caller's stub).
void begin_call(glui32 addr, glui32 argc, const glui32 *args);
// Drops the current frame: stack_ptr = frame_ptr.
inline void end_call() { stack_ptr = frame_ptr; }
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
// The loop's stop flag: set by quit and by a return from the outermost function.
extern bool machine_stopped;
#ifdef VELLUM_INSTRUCTION_BUDGET
// Builds for fuzzing only: the instructions left to run. When it reaches 0
// the loop stops as if the game had quit, so that a game's own endless loop
// ends the run. Set it before run_loop.
extern uint64_t instruction_budget;
#endif
// The branch rule: offsets 0 and 1 return them, others jump relative to pc.
void take_branch(glui32 offset);
// Returns a value from the current function.
void return_from_function(glui32 value);

// The VM's gestalt answers.
glui32 answer_gestalt(glui32 selector, glui32 argument);
