// Call frames, call stubs and argument lists on the one VM stack, laid out
// as frame.h says.
#include "vm/accel.h"
#include "vm/fatal.h"
#include "vm/frame.h"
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
        if (native && native(argc, args, machine.stack_size - machine.stack_ptr, &result)) {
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

    // The locals format is read and checked whole, and the frame measured
    // against the stack, before any byte of the frame is written.
    uint64_t limit = machine.stack_size;
    uint64_t base = machine.stack_ptr;
    const LocalsFormat format = read_locals_format(
        addr + 1,
        [&machine](glui32 at, glui32 &width, glui32 &count) {
            width = mem_read1(machine, at);
            count = mem_read1(machine, at + 1);
            return true;
        },
        no_groups);
    if (format.status != LocalsFormat::complete)
        vm_fatal("Illegal local type in locals-format list.");
    uint64_t values = base + format.frame_length();
    if (values >= limit)
        vm_fatal("Stack overflow in function call.");

    machine.frame_ptr = machine.stack_ptr;
    machine.locals_start = machine.frame_ptr + format.locals_pos();
    machine.values_start = static_cast<glui32>(values);
    unsigned char *frame = machine.stack + machine.frame_ptr;
    unsigned char *frame_format = frame + frame_header_size;
    copy_locals_format(frame_format, machine.memory + addr + 1, format.pairs);
    write_frame_header(frame, FrameHeader{machine.values_start - machine.frame_ptr, format.locals_pos()});
    machine.stack_ptr = machine.values_start;
    machine.pc = format.end;
    unsigned char *locals = machine.stack + machine.locals_start;
    std::memset(locals, 0, machine.values_start - machine.locals_start);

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

    // 0xC1: the arguments fill the locals in order, by the format the frame
    // now holds.
    if (argc == 0)
        return;
    glui32 i = 0;
    read_locals_format(
        0,
        [frame_format](glui32 at, glui32 &width, glui32 &count) {
            width = frame_format[at];
            count = frame_format[at + 1];
            return true;
        },
        [&](uint64_t offset, glui32 width, glui32 count) {
            for (glui32 k = 0; k < count && i < argc; k++, i++)
                write_local(locals + offset + width * k, width, args[i]);
        });
}

void push_stub(glui32 dest_type, glui32 dest_addr)
{
    Machine &machine = *vm;
    if (machine.stack_size - machine.stack_ptr < stub_size)
        vm_fatal("Stack overflow in callstub.");
    write_stub(machine.stack + machine.stack_ptr, CallStub{dest_type, dest_addr, machine.pc, machine.frame_ptr});
    machine.stack_ptr += stub_size;
}

// Takes up the frame that a popped stub names. A stub can only name a frame
// that lies wholly below it, with its locals and value stack in order; any
// other word (a stray throw token, a damaged saved stack) is fatal, so that no
// later access leaves the stack.
static void resume_frame(glui32 frame)
{
    Machine &machine = *vm;
    uint64_t top = machine.stack_ptr;
    if (!frame_start_fits(frame, top))
        vm_fatal_value("Call stub names an invalid call frame.", frame);
    FrameHeader h = read_frame_header(machine.stack + frame);
    if (!frame_header_fits(h, frame, top))
        vm_fatal_value("Call stub names an invalid call frame.", frame);
    machine.frame_ptr = frame;
    machine.values_start = frame + h.frame_length;
    machine.locals_start = frame + h.locals_pos;
}

void pop_stub(glui32 value)
{
    Machine &machine = *vm;
    if (machine.stack_ptr < stub_size)
        vm_fatal("Stack underflow in callstub.");
    machine.stack_ptr -= stub_size;
    const CallStub stub = read_stub(machine.stack + machine.stack_ptr);
    glui32 dest_type = stub.dest_type;
    glui32 dest_addr = stub.dest_addr;
    machine.pc = stub.pc;
    resume_frame(stub.frame_ptr);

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
    if (machine.stack_ptr < stub_size)
        vm_fatal("Stack underflow in callstub.");
    machine.stack_ptr -= stub_size;
    const CallStub stub = read_stub(machine.stack + machine.stack_ptr);
    glui32 dest_type = stub.dest_type;
    glui32 dest_addr = stub.dest_addr;
    machine.pc = stub.pc;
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
