// Operand decoding: addressing-mode nibbles, then each operand's data.
// Local-variable operands must lie inside the current frame's locals.
#include "vm/operands.h"

#include "vm/decode.h"

#include "vm/fatal.h"
#include "vm/frame.h"
#include "vm/machine.h"


// Turns the rows of vm/opcodes.inc into a table and a lookup by opcode number, and stores results
// where a decoded operand points. Each use defines OPCODE for its own purpose, includes the rows
// and undefines it again, so the table and the lookup stay in step. The three put_result functions
// share one template, in which the destination type picks the target and the width sets how much
// is written.
const OpcodeInfo opcode_table[] = {
#define OPCODE(number, name, pattern, ...) {number, #name, &operand_patterns::pattern, flags_of_opcode(number)},
#include "vm/opcodes.inc"
#undef OPCODE
};
const int opcode_table_size = sizeof(opcode_table) / sizeof(opcode_table[0]);

const OperandPattern *pattern_for_opcode(glui32 opcode)
{
    // Two rows with the same number fail to compile here, since their case labels clash.
    switch (opcode) {
#define OPCODE(number, name, pattern, ...) \
    case number:                      \
        return &operand_patterns::pattern;
#include "vm/opcodes.inc"
#undef OPCODE
    default:
        return nullptr;
    }
}

void local_out_of_frame(glui32 offset)
{
    vm_fatal_value("Local variable outside the current call frame.", offset);
}

// ---- Stores ---------------------------------------------------------------

static inline void store_local(glui32 offset, glui32 width, glui32 value)
{
    Machine &machine = *vm;
    // The offset counts from locals_start and is checked first, because the write below goes
    // through a raw stack pointer.
    check_local(offset, width);
    write_local(machine.stack + machine.locals_start + offset, width, value);
}

[[noreturn]] static void unknown_destination() { vm_fatal("Unknown destination type in store operand."); }

void stack_overflow_in_store() { vm_fatal("Stack overflow in store operand."); }
void stack_underflow_in_operand() { vm_fatal("Stack underflow in operand."); }

// A store of the given width: to memory, a local or the stack (a stack
// store keeps only the width's low bits).
template <glui32 Width>
static inline void put_result_width(glui32 dest_type, glui32 addr, glui32 value)
{
    Machine &machine = *vm;
    // The upper bits are cleared, not sign-extended: at width 2, 0xFFFF8001 is pushed as 0x8001.
    constexpr glui32 mask = Width == 4 ? 0xFFFFFFFFu : Width == 2 ? 0xFFFFu : 0xFFu;
    switch (dest_type) {
    case 0:
        return;
    case 1:
        if constexpr (Width == 4)
            mem_write4(machine, addr, value);
        else if constexpr (Width == 2)
            mem_write2(machine, addr, value);
        else
            mem_write1(machine, addr, value);
        return;
    case 2:
        store_local(addr, Width, value);
        return;
    case 3:
        stack_push(value & mask);
        return;
    // pop_stub passes on a type read from the VM stack, so values above 3 can arrive.
    default:
        unknown_destination();
    }
}

void put_result(glui32 dest_type, glui32 addr, glui32 value) { put_result_width<4>(dest_type, addr, value); }

void put_result_short(glui32 dest_type, glui32 addr, glui32 value)
{
    put_result_width<2>(dest_type, addr, value);
}

void put_result_byte(glui32 dest_type, glui32 addr, glui32 value)
{
    put_result_width<1>(dest_type, addr, value);
}
