// The machine's operand decoder, inline so that the execution loop can
// decode each opcode with its operand list known at compile time. Internal
// to the machine: other modules use operands.h.
#pragma once

#include <cstring>
#include <utility>

#include "vm/fatal.h"
#include "vm/machine.h"
#include "vm/operands.h"

// The operand lists named in the opcode table.
namespace operand_patterns {
inline constexpr unsigned char L = operand_load;
inline constexpr unsigned char S = operand_store;

inline constexpr OperandPattern P_none{0, 4, {}};
inline constexpr OperandPattern P_S{1, 4, {S}};
inline constexpr OperandPattern P_L{1, 4, {L}};
inline constexpr OperandPattern P_LL{2, 4, {L, L}};
inline constexpr OperandPattern P_LLL{3, 4, {L, L, L}};
inline constexpr OperandPattern P_LLLL{4, 4, {L, L, L, L}};
inline constexpr OperandPattern P_LS{2, 4, {L, S}};
inline constexpr OperandPattern P_LS2{2, 2, {L, S}};
inline constexpr OperandPattern P_LS1{2, 1, {L, S}};
inline constexpr OperandPattern P_LLS{3, 4, {L, L, S}};
inline constexpr OperandPattern P_LLLS{4, 4, {L, L, L, S}};
inline constexpr OperandPattern P_LLLLS{5, 4, {L, L, L, L, S}};
inline constexpr OperandPattern P_LLLLLLS{7, 4, {L, L, L, L, L, L, S}};
inline constexpr OperandPattern P_LLLLLLLS{8, 4, {L, L, L, L, L, L, L, S}};
inline constexpr OperandPattern P_SL{2, 4, {S, L}};
inline constexpr OperandPattern P_SS{2, 4, {S, S}};
inline constexpr OperandPattern P_LLSS{4, 4, {L, L, S, S}};

// Each opcode's list by name, from the opcode table.
#define OPCODE(number, name, pattern, ...) inline constexpr const OperandPattern &pattern_of_##name = pattern;
#include "vm/opcodes.inc"
#undef OPCODE
} // namespace operand_patterns

[[noreturn]] void local_out_of_frame(glui32 offset);

// The longest instruction data after the opcode: 4 mode bytes and 8 operands
// of 4 bytes; with a 4-byte opcode number, the longest instruction. When
// that much memory follows the start of an instruction, neither its opcode
// nor its operands need a check of their own (one compare per instruction);
// otherwise every byte is checked as it is read.
constexpr glui32 longest_operands = 4 + 8 * 4;
constexpr glui32 longest_instruction = 4 + longest_operands;

// The data of an operand: 1, 2 or 4 bytes, big-endian, zero-extended.
// `at` is the decoder's position in the instruction, kept in a register and
// written back to pc once the instruction is decoded.
template <bool Checked>
inline glui32 read_data(glui32 &at, glui32 length)
{
    Machine &machine = *vm;
    glui32 v;
    if (Checked)
        check_read_range(machine, at, length);
    const unsigned char *p = machine.memory + at;
    at += length;
    switch (length) {
    case 1:
        v = p[0];
        break;
    case 2:
        v = load_be2(p);
        break;
    default:
        v = load_be4(p);
        break;
    }
    return v;
}

// Data lengths of the modes 0 to 15 (0 for the modes without data).
inline constexpr unsigned char data_length[16] = {0, 1, 2, 4, 0, 1, 2, 4, 0, 1, 2, 4, 0, 1, 2, 4};

// Checks that a local of `width` bytes at `offset` lies in the current frame's locals.
inline void check_local(glui32 offset, glui32 width)
{
    Machine &machine = *vm;
    if (static_cast<uint64_t>(offset) + width > machine.values_start - machine.locals_start)
        local_out_of_frame(offset);
}

template <bool Checked>
inline glui32 load_operand(glui32 &at, glui32 mode, glui32 arg_size)
{
    Machine &machine = *vm;
    glui32 addr;
    switch (mode) {
    case 0:
        return 0;
    case 1:
        return static_cast<glui32>(static_cast<int32_t>(static_cast<int8_t>(read_data<Checked>(at, 1))));
    case 2:
        return static_cast<glui32>(static_cast<int32_t>(static_cast<int16_t>(read_data<Checked>(at, 2))));
    case 3:
        return read_data<Checked>(at, 4);
    case 5:
    case 6:
    case 7:
        addr = read_data<Checked>(at, data_length[mode]);
        break;
    case 8:
        if (machine.stack_ptr - machine.values_start < 4)
            vm_fatal("Stack underflow in operand.");
        machine.stack_ptr -= 4;
        return stack_word(machine.stack_ptr);
    case 9:
    case 10:
    case 11: {
        glui32 offset = read_data<Checked>(at, data_length[mode]);
        check_local(offset, arg_size);
        const unsigned char *p = machine.stack + machine.locals_start + offset;
        if (arg_size == 4) {
            glui32 v;
            std::memcpy(&v, p, 4);
            return v;
        }
        if (arg_size == 2) {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        return *p;
    }
    case 13:
    case 14:
    case 15:
        addr = machine.ram_start + read_data<Checked>(at, data_length[mode]);
        break;
    default:
        vm_fatal("Unknown addressing mode in load operand.");
    }
    if (arg_size == 4)
        return mem_read4(machine, addr);
    if (arg_size == 2)
        return mem_read2(machine, addr);
    return mem_read1(machine, addr);
}

template <bool Checked>
inline void store_operand(glui32 &at, Operand &op, glui32 mode)
{
    switch (mode) {
    case 0:
        op.dest_type = 0;
        op.value = 0;
        return;
    case 1:
    case 2:
    case 3:
        vm_fatal("Constant addressing mode in store operand.");
    case 5:
    case 6:
    case 7:
        op.dest_type = 1;
        op.value = read_data<Checked>(at, data_length[mode]);
        return;
    case 8:
        op.dest_type = 3;
        op.value = 0;
        return;
    case 9:
    case 10:
    case 11:
        op.dest_type = 2;
        op.value = read_data<Checked>(at, data_length[mode]);
        return;
    case 13:
    case 14:
    case 15:
        op.dest_type = 1;
        op.value = vm->ram_start + read_data<Checked>(at, data_length[mode]);
        return;
    default:
        vm_fatal("Unknown addressing mode in store operand.");
    }
}

template <bool Checked>
inline void decode_all(Operand *operands, const OperandPattern *list)
{
    Machine &machine = *vm;
    glui32 modes = machine.pc;
    int count = list->count;
    glui32 at = machine.pc + static_cast<glui32>((count + 1) / 2);
    glui32 mode_byte = 0;
    for (int i = 0; i < count; i++) {
        glui32 mode;
        if ((i & 1) == 0) {
            if (Checked)
                check_read_range(machine, modes, 1);
            mode_byte = machine.memory[modes];
            mode = mode_byte & 0x0F;
        } else {
            mode = mode_byte >> 4;
            modes++;
        }
        if (list->forms[i] == operand_load) {
            operands[i].dest_type = 0;
            operands[i].value = load_operand<Checked>(at, mode, static_cast<glui32>(list->arg_size));
        } else {
            store_operand<Checked>(at, operands[i], mode);
        }
    }
    machine.pc = at;
}

// Decodes with a list fixed at compile time: each operand's form and the
// load width are constants, so only the addressing modes are dispatched.
template <const OperandPattern &P, size_t I>
inline void decode_fixed_operand(Operand *operands, glui32 modes, glui32 &at)
{
    glui32 byte = vm->memory[modes + I / 2];
    glui32 mode = (I & 1) ? byte >> 4 : byte & 0x0F;
    if constexpr (P.forms[I] == operand_store) {
        store_operand<false>(at, operands[I], mode);
    } else {
        operands[I].dest_type = 0;
        operands[I].value = load_operand<false>(at, mode, static_cast<glui32>(P.arg_size));
    }
}

template <const OperandPattern &P, size_t... I>
inline void decode_fixed_sequence(Operand *operands, std::index_sequence<I...>)
{
    Machine &machine = *vm;
    glui32 modes = machine.pc;
    glui32 at = machine.pc + static_cast<glui32>((P.count + 1) / 2);
    (decode_fixed_operand<P, I>(operands, modes, at), ...);
    machine.pc = at;
    (void)operands; // an empty list uses neither
    (void)modes;
}

// `near_end`: the instruction began within longest_instruction of end_mem.
template <const OperandPattern &P>
inline void decode_fixed(Operand *operands, bool near_end)
{
    if (!near_end)
        decode_fixed_sequence<P>(operands, std::make_index_sequence<static_cast<size_t>(P.count)>{});
    else
        decode_all<true>(operands, &P);
}
