// Call frames, call stubs and argument lists on the one VM stack.
//
// A frame: frame length and locals position words, the locals format pairs
// (padded to a word with an extra (0, 0) pair), the locals (each group
// aligned to its width, the whole padded to a word), then the value stack.
// A call stub: destination type, destination address, pc, frame_ptr.
#include "vm/accel.h"
#include "vm/fatal.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/output.h"
#include "vm/veneer.h"

// Delivers an accelerated function's result as a return would.
static void return_native_result(glui32 value)
{
    Machine &machine = *vm;
    if (machine.stack_ptr == 0) {
        // Entered with no stub below it (the start function, or a tail call
        // from it): the outermost function has returned.
        machine.stopped = true;
        return;
    }
    pop_stub(value);
}

void begin_call(glui32 addr, glui32 argc, const glui32 *args)
{
    Machine &machine = *vm;
    if (AccelRoutine routine = find_accelerated(addr)) {
        return_native_result(routine(argc, const_cast<glui32 *>(args)));
        return;
    }
    // A support routine of the compiler, unless its stand-in leaves the
    // call to the VM code.
    if (machine.support_routines_enabled) {
        glui32 result;
        NativeRoutine native = support_routine_at(addr);
        if (native && native(argc, args, &result)) {
            return_native_result(result);
            return;
        }
    }

    glui32 type = mem_read1(machine, addr);
    if (type != 0xC0 && type != 0xC1) {
        if (type >= 0xC2 && type <= 0xDF)
            vm_fatal_value("Call to unknown type of function.", addr);
        vm_fatal_value("Call to non-function.", addr);
    }

    // First pass over the locals format: its length and the locals' size,
    // so that the whole frame is known to fit before any byte is written.
    // The whole list is read and checked first; only then is the frame
    // measured against the stack.
    uint64_t limit = machine.stack_size;
    uint64_t base = machine.stack_ptr;
    glui32 pairs = 0;
    uint64_t size = 0;
    glui32 at = addr + 1;
    for (;;) {
        glui32 local_size = mem_read1(machine, at);
        glui32 count = mem_read1(machine, at + 1);
        at += 2;
        pairs++;
        if (local_size == 0)
            break;
        if (local_size == 4)
            size = (size + 3) & ~uint64_t{3};
        else if (local_size == 2)
            size = (size + 1) & ~uint64_t{1};
        else if (local_size != 1)
            vm_fatal("Illegal local type in locals-format list.");
        size += static_cast<uint64_t>(local_size) * count;
    }
    glui32 format_pairs = pairs + (pairs & 1);
    size = (size + 3) & ~uint64_t{3};
    uint64_t values = base + 8 + 2 * static_cast<uint64_t>(format_pairs) + size;
    if (values >= limit)
        vm_fatal("Stack overflow in function call.");

    machine.frame_ptr = machine.stack_ptr;
    machine.locals_start = machine.frame_ptr + 8 + 2 * format_pairs;
    machine.values_start = static_cast<glui32>(values);
    unsigned char *format = machine.stack + machine.frame_ptr + 8;
    std::memcpy(format, machine.memory + addr + 1, 2 * pairs);
    if (format_pairs != pairs) {
        format[2 * pairs] = 0;
        format[2 * pairs + 1] = 0;
    }
    set_stack_word(machine.frame_ptr, machine.values_start - machine.frame_ptr);
    set_stack_word(machine.frame_ptr + 4, machine.locals_start - machine.frame_ptr);
    machine.stack_ptr = machine.values_start;
    machine.pc = at;
    std::memset(machine.stack + machine.locals_start, 0, machine.values_start - machine.locals_start);

    if (type == 0xC0) {
        if (static_cast<uint64_t>(machine.stack_ptr) + 4 * (static_cast<uint64_t>(argc) + 1) >= limit)
            vm_fatal("Stack overflow in function arguments.");
        for (glui32 i = argc; i > 0; i--) {
            set_stack_word(machine.stack_ptr, args[i - 1]);
            machine.stack_ptr += 4;
        }
        set_stack_word(machine.stack_ptr, argc);
        machine.stack_ptr += 4;
        return;
    }

    // 0xC1: the arguments fill the locals in order, each group aligned to its width.
    glui32 p = machine.locals_start;
    glui32 i = 0;
    for (const unsigned char *pair = format; i < argc; pair += 2) {
        glui32 width = pair[0];
        glui32 count = pair[1];
        if (width == 0)
            break;
        p = (p + width - 1) & ~(width - 1);
        for (; count > 0 && i < argc; count--, i++) {
            unsigned char *dst = machine.stack + p;
            glui32 v = args[i];
            if (width == 4) {
                std::memcpy(dst, &v, 4);
            } else if (width == 2) {
                uint16_t s = static_cast<uint16_t>(v);
                std::memcpy(dst, &s, 2);
            } else {
                *dst = static_cast<unsigned char>(v);
            }
            p += width;
        }
    }
}

void push_stub(glui32 dest_type, glui32 dest_addr)
{
    Machine &machine = *vm;
    if (machine.stack_size - machine.stack_ptr < 16)
        vm_fatal("Stack overflow in callstub.");
    set_stack_word(machine.stack_ptr, dest_type);
    set_stack_word(machine.stack_ptr + 4, dest_addr);
    set_stack_word(machine.stack_ptr + 8, machine.pc);
    set_stack_word(machine.stack_ptr + 12, machine.frame_ptr);
    machine.stack_ptr += 16;
}

// Takes up the frame that a popped stub names. A stub can only name a frame
// that lies wholly below it, with its locals and value stack in order; any
// other word (a stray throw token, a damaged saved stack) is fatal, so that no
// later access leaves the stack.
static void resume_frame(glui32 frame)
{
    Machine &machine = *vm;
    uint64_t top = machine.stack_ptr;
    if ((frame & 3) || frame + uint64_t{8} > top)
        vm_fatal_value("Call stub names an invalid call frame.", frame);
    glui32 frame_length = stack_word(machine, frame);
    glui32 locals_pos = stack_word(machine, frame + 4);
    if (((frame_length | locals_pos) & 3) || locals_pos < 8 || locals_pos > frame_length ||
        frame + uint64_t{frame_length} > top)
        vm_fatal_value("Call stub names an invalid call frame.", frame);
    machine.frame_ptr = frame;
    machine.values_start = frame + frame_length;
    machine.locals_start = frame + locals_pos;
}

void pop_stub(glui32 value)
{
    Machine &machine = *vm;
    if (machine.stack_ptr < 16)
        vm_fatal("Stack underflow in callstub.");
    machine.stack_ptr -= 16;
    glui32 dest_type = stack_word(machine.stack_ptr);
    glui32 dest_addr = stack_word(machine.stack_ptr + 4);
    machine.pc = stack_word(machine.stack_ptr + 8);
    resume_frame(stack_word(machine.stack_ptr + 12));

    switch (dest_type) {
    case 0x10:
        stream_string(machine.pc, 0xE1, static_cast<int>(dest_addr));
        return;
    case 0x11:
        vm_fatal("String-terminator call stub at end of function call.");
    case 0x12:
        print_number(machine.pc, 1, dest_addr);
        return;
    case 0x13:
        stream_string(machine.pc, 0xE0, 0);
        return;
    case 0x14:
        stream_string(machine.pc, 0xE2, 0);
        return;
    default:
        put_result(dest_type, dest_addr, value);
    }
}

PrintResume pop_print_stub()
{
    Machine &machine = *vm;
    if (machine.stack_ptr < 16)
        vm_fatal("Stack underflow in callstub.");
    machine.stack_ptr -= 16;
    glui32 dest_type = stack_word(machine.stack_ptr);
    glui32 dest_addr = stack_word(machine.stack_ptr + 4);
    machine.pc = stack_word(machine.stack_ptr + 8);
    if (dest_type == 0x11)
        return PrintResume{true, 0, 0};
    if (dest_type == 0x10)
        return PrintResume{false, machine.pc, dest_addr};
    vm_fatal("Function-terminator call stub at end of string.");
}

// Argument arrays: the machine's fixed one for up to 32 arguments, its
// growing one beyond.
void release_argument_arrays()
{
    Machine &machine = *vm;
    vm_free(machine.growing_arguments);
    machine.growing_arguments = nullptr;
    machine.growing_capacity = 0;
}

// The growing array made large enough for count arguments.
[[gnu::noinline]] static glui32 *grow_arguments(Machine &machine, glui32 count)
{
    uint64_t capacity = uint64_t{count} + 8;
    if (capacity > SIZE_MAX / 4 || capacity > 0xFFFFFFFFu) {
        vm_fatal(machine.growing_arguments ? "Unable to reallocate function arguments."
                                   : "Unable to allocate function arguments.");
    }
    size_t bytes = static_cast<size_t>(capacity) * 4;
    if (!machine.growing_arguments) {
        machine.growing_arguments = static_cast<glui32 *>(vm_malloc(bytes));
        if (!machine.growing_arguments)
            vm_fatal("Unable to allocate function arguments.");
    } else {
        glui32 *grown = static_cast<glui32 *>(vm_realloc(machine.growing_arguments, bytes));
        if (!grown)
            vm_fatal("Unable to reallocate function arguments.");
        machine.growing_arguments = grown;
    }
    machine.growing_capacity = static_cast<glui32>(capacity);
    return machine.growing_arguments;
}

static glui32 *argument_array(Machine &machine, glui32 count)
{
    if (count <= 32)
        return machine.fixed_arguments;
    if (machine.growing_capacity >= count)
        return machine.growing_arguments;
    return grow_arguments(machine, count);
}

glui32 argument_capacity() { return vm->growing_capacity; }

glui32 *take_arguments(glui32 count, glui32 addr)
{
    Machine &machine = *vm;
    if (count == 0)
        return nullptr;
    if (addr == 0) {
        // Checked before the array is chosen: a count the value stack cannot
        // hold is an underflow, never a huge allocation.
        if (count > (machine.stack_ptr - machine.values_start) / 4)
            vm_fatal("Stack underflow in arguments.");
        glui32 *args = argument_array(machine, count);
        glui32 sp = machine.stack_ptr;
        for (glui32 i = 0; i < count; i++) {
            sp -= 4;
            std::memcpy(&args[i], machine.stack + sp, 4);
        }
        machine.stack_ptr = sp;
        return args;
    }
    // Words read from memory: a list that runs out of memory fails on its
    // first word outside it, before anything is allocated.
    if (static_cast<uint64_t>(addr) + 4 * static_cast<uint64_t>(count) > machine.end_mem) {
        for (glui32 i = 0;; i++)
            check_read_range(machine, addr + 4 * i, 4);
    }
    glui32 *args = argument_array(machine, count);
    const unsigned char *words = machine.memory + addr;
    for (glui32 i = 0; i < count; i++)
        args[i] = load_be4(words + 4 * i);
    return args;
}
