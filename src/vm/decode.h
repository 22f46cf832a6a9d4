// The machine's instruction decoder: opcode numbers, addressing modes and
// operand data. Inline, so that the execution loop decodes each opcode with
// its operand list known at compile time, and generic in two ways, so that
// the threaded engine's records are made by the same walk: a code reader
// says how bytes are fetched (checked or not, or within ROM only) and a
// destination what an operand becomes (a value, a store's destination, a
// record's payload). Internal to the machine: other modules use operands.h.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "vm/fatal.h"
#include "vm/frame.h"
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

// ---- Code readers ---------------------------------------------------------------
// A code reader gives byte(at), the byte at an address, data(at, length),
// the 1, 2 or 4 bytes at `at` big-endian and zero-extended (moving `at`
// past them), and ram_start(). `at` is the decoder's position in the
// instruction, kept in a register and written back to pc once the
// instruction is decoded.

// Code where it lies in memory, for the plain loop. Checked: every read is
// range-checked (fatal past end_mem); otherwise the caller knows that the
// longest instruction fits.
template <bool Checked>
struct MemoryCode {
    Machine &m;
    [[gnu::always_inline]] glui32 byte(glui32 at) const
    {
        if (Checked)
            check_read_range(m, at, 1);
        return m.memory[at];
    }
    [[gnu::always_inline]] glui32 data(glui32 &at, glui32 length) const
    {
        glui32 v;
        if (Checked)
            check_read_range(m, at, length);
        const unsigned char *p = m.memory + at;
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
    [[gnu::always_inline]] glui32 ram_start() const { return m.ram_start; }
};

// ---- Opcode numbers -------------------------------------------------------------

// The opcode number at `at`: 1, 2 or 4 bytes by the top bits of the first.
// `at` moves past it.
template <class Code>
[[gnu::always_inline]] inline glui32 read_opcode_number(Code &code, glui32 &at)
{
    glui32 op = code.byte(at);
    if (op < 0x80) {
        at += 1;
        return op;
    }
    if (op < 0xC0) {
        glui32 second = code.byte(at + 1);
        at += 2;
        return ((op - 0x80) << 8) | second;
    }
    glui32 b1 = code.byte(at + 1);
    glui32 b2 = code.byte(at + 2);
    glui32 b3 = code.byte(at + 3);
    at += 4;
    return ((op - 0xC0) << 24) | (b1 << 16) | (b2 << 8) | b3;
}

// ---- Addressing modes -----------------------------------------------------------
// An operand's mode is a nibble of the mode bytes that follow the opcode
// number, two operands a byte, the first in the low nibble; the operands'
// data follow the mode bytes in operand order. The modes:
//   0       zero as a load; as a store, the result is discarded
//   1-3     a constant of 1, 2 or 4 bytes, sign-extended
//   5-7     main memory at an address of 1, 2 or 4 bytes
//   8       the value stack: a load pops it, a store pushes it
//   9-11    a local at an offset of 1, 2 or 4 bytes into the frame's locals
//   13-15   main memory at ram_start plus an offset of 1, 2 or 4 bytes
//   4, 12   no mode: an error

// Data lengths of the modes 0 to 15 (0 for the modes without data).
inline constexpr unsigned char data_length[16] = {0, 1, 2, 4, 0, 1, 2, 4, 0, 1, 2, 4, 0, 1, 2, 4};

// Operand i's mode, from the mode bytes at `modes`.
template <class Code>
[[gnu::always_inline]] inline glui32 operand_mode(Code &code, glui32 modes, int i)
{
    glui32 byte = code.byte(modes + static_cast<glui32>(i / 2));
    return (i & 1) ? byte >> 4 : byte & 0x0F;
}

// Decodes one operand of `mode`, its data at `at` (moved past it), and tells
// the destination what the operand names, returning what that returns:
//   to.zero()            mode 0
//   to.constant(value)   modes 1 to 3, the value sign-extended
//   to.memory(addr)      modes 5 to 7, and 13 to 15 with ram_start added
//   to.stack()           mode 8
//   to.local(offset)     modes 9 to 11
//   to.no_mode()         modes 4 and 12
// A destination whose `constants` is false takes no constant: for modes 1
// to 3 it is told to.constant_mode() before any data is read.
template <class Code, class To>
[[gnu::always_inline]] inline auto decode_operand(Code &code, glui32 &at, glui32 mode, To &to)
{
    constexpr bool constants = std::remove_cvref_t<To>::constants;
    switch (mode) {
    case 0:
        return to.zero();
    case 1:
        if constexpr (!constants)
            return to.constant_mode();
        else
            return to.constant(static_cast<glui32>(static_cast<int32_t>(static_cast<int8_t>(code.data(at, 1)))));
    case 2:
        if constexpr (!constants)
            return to.constant_mode();
        else
            return to.constant(static_cast<glui32>(static_cast<int32_t>(static_cast<int16_t>(code.data(at, 2)))));
    case 3:
        if constexpr (!constants)
            return to.constant_mode();
        else
            return to.constant(code.data(at, 4));
    case 5:
    case 6:
    case 7:
        return to.memory(code.data(at, data_length[mode]));
    case 8:
        return to.stack();
    case 9:
    case 10:
    case 11:
        return to.local(code.data(at, data_length[mode]));
    case 13:
    case 14:
    case 15:
        return to.memory(code.ram_start() + code.data(at, data_length[mode]));
    default:
        return to.no_mode();
    }
}

// Walks the operands of an instruction whose mode bytes begin at `modes`:
// each(i, mode, at) decodes operand i, its data at `at`. Returns the
// address after the last operand's data.
template <class Code, class Each>
[[gnu::always_inline]] inline glui32 walk_operands(Code &code, glui32 modes, int count, Each &&each)
{
    glui32 at = modes + static_cast<glui32>((count + 1) / 2);
    for (int i = 0; i < count; i++)
        each(i, operand_mode(code, modes, i), at);
    return at;
}

// The same walk for a count known at compile time: operand i is handed to
// `each` as std::integral_constant<int, i>, so that its form can be too.
template <int Count, class Code, class Each>
[[gnu::always_inline]] inline glui32 walk_fixed_operands(Code &code, glui32 modes, Each &&each)
{
    glui32 at = modes + static_cast<glui32>((Count + 1) / 2);
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (each(std::integral_constant<int, I>{}, operand_mode(code, modes, I), at), ...);
    }(std::make_integer_sequence<int, Count>{});
    return at;
}

// ---- The plain loop's operands -----------------------------------------------------

// Checks that a local of `width` bytes at `offset` lies in the current frame's locals.
inline void check_local(glui32 offset, glui32 width)
{
    Machine &machine = *vm;
    if (static_cast<uint64_t>(offset) + width > machine.values_start - machine.locals_start)
        local_out_of_frame(offset);
}

// A load's value, its memory and locals read `width` bytes wide.
struct LoadValue {
    static constexpr bool constants = true;
    Machine &m;
    glui32 width;
    [[gnu::always_inline]] glui32 zero() const { return 0; }
    [[gnu::always_inline]] glui32 constant(glui32 value) const { return value; }
    [[gnu::always_inline]] glui32 memory(glui32 addr) const
    {
        if (width == 4)
            return mem_read4(m, addr);
        if (width == 2)
            return mem_read2(m, addr);
        return mem_read1(m, addr);
    }
    [[gnu::always_inline]] glui32 stack() const
    {
        if (m.stack_ptr - m.values_start < 4)
            vm_fatal("Stack underflow in operand.");
        m.stack_ptr -= 4;
        return frame_word(m.stack + m.stack_ptr);
    }
    [[gnu::always_inline]] glui32 local(glui32 offset) const
    {
        check_local(offset, width);
        return read_local(m.stack + m.locals_start + offset, width);
    }
    [[noreturn]] glui32 no_mode() const { vm_fatal("Unknown addressing mode in load operand."); }
};

// A store's destination: its type (0 discard, 1 memory, 2 local, 3 stack)
// and the memory address or local offset.
struct StoreDestination {
    static constexpr bool constants = false;
    Operand &op;
    [[gnu::always_inline]] void zero() const { set(0, 0); }
    [[noreturn]] void constant_mode() const { vm_fatal("Constant addressing mode in store operand."); }
    [[gnu::always_inline]] void memory(glui32 addr) const { set(1, addr); }
    [[gnu::always_inline]] void stack() const { set(3, 0); }
    [[gnu::always_inline]] void local(glui32 offset) const { set(2, offset); }
    [[noreturn]] void no_mode() const { vm_fatal("Unknown addressing mode in store operand."); }
    [[gnu::always_inline]] void set(glui32 dest_type, glui32 value) const
    {
        op.dest_type = dest_type;
        op.value = value;
    }
};

// Decodes operand `op` as a load (its value, `width` bytes wide from memory
// and locals) or a store (its destination).
template <bool Store, class Code>
[[gnu::always_inline]] inline void decode_into(Code &code, glui32 &at, glui32 mode, Operand &op, glui32 width)
{
    if constexpr (Store) {
        StoreDestination to{op};
        decode_operand(code, at, mode, to);
    } else {
        op.dest_type = 0;
        LoadValue to{code.m, width};
        op.value = decode_operand(code, at, mode, to);
    }
}

// Decodes the operands at pc by a list known only when it runs, and moves pc
// past them.
template <bool Checked>
inline void decode_all(Operand *operands, const OperandPattern *list)
{
    Machine &machine = *vm;
    MemoryCode<Checked> code{machine};
    machine.pc = walk_operands(code, machine.pc, list->count, [&](int i, glui32 mode, glui32 &at) {
        if (list->forms[i] == operand_load)
            decode_into<false>(code, at, mode, operands[i], static_cast<glui32>(list->arg_size));
        else
            decode_into<true>(code, at, mode, operands[i], 0);
    });
}

// Decodes with a list fixed at compile time: each operand's form and the
// load width are constants, so only the addressing modes are dispatched.
template <const OperandPattern &P>
inline void decode_fixed_sequence(Operand *operands)
{
    Machine &machine = *vm;
    MemoryCode<false> code{machine};
    machine.pc = walk_fixed_operands<P.count>(code, machine.pc, [&](auto index, glui32 mode, glui32 &at) {
        constexpr int I = decltype(index)::value;
        decode_into<P.forms[I] == operand_store>(code, at, mode, operands[I], static_cast<glui32>(P.arg_size));
    });
    (void)operands; // an empty list uses it not
}

// `near_end`: the instruction began within longest_instruction of end_mem.
template <const OperandPattern &P>
inline void decode_fixed(Operand *operands, bool near_end)
{
    if (!near_end)
        decode_fixed_sequence<P>(operands);
    else
        decode_all<true>(operands, &P);
}
