// Operand lists, operand decoding and the storing of results.
#pragma once

#include <cstdint>

#include "glk/glk.h"

constexpr unsigned char operand_load = 0;
constexpr unsigned char operand_store = 1;

// The operand list of an opcode: its count, the width of its loads from
// memory and locals, and whether each operand is a load or a store.
struct OperandPattern {
    int32_t count;
    int32_t arg_size;
    unsigned char forms[8];
};

// One decoded operand. A load has dest_type 0 and its value; a store has its
// destination type (0 discard, 1 memory, 2 local, 3 stack) and the memory
// address or local offset.
struct Operand {
    glui32 dest_type;
    glui32 value;
};

// The numbers of every opcode the machine knows, from the opcode table.
enum Opcode : glui32 {
#define OPCODE(number, name, pattern, ...) op_##name = number,
#include "vm/opcodes.inc"
#undef OPCODE
};

// The flags column of the opcode table: what each flag says is in the
// table's header comment.
namespace opcode_flags {
inline constexpr unsigned none = 0;
inline constexpr unsigned ends = 1u << 0;
inline constexpr unsigned branches = 1u << 1;
inline constexpr unsigned calls = 1u << 2;
inline constexpr unsigned stack = 1u << 3;
inline constexpr unsigned specialised = 1u << 4;
inline constexpr unsigned unwinds = 1u << 5;
} // namespace opcode_flags

// One row of the opcode table.
struct OpcodeInfo {
    glui32 number;
    const char *name;
    const OperandPattern *pattern;
    unsigned flags;
};
extern const OpcodeInfo opcode_table[];
extern const int opcode_table_size;

// Every opcode number lies below this.
inline constexpr glui32 opcode_number_limit = 0x200;

// Each opcode's flags by number, made from the table when compiled.
struct OpcodeFlagTable {
    unsigned char flags[opcode_number_limit];
};
inline constexpr OpcodeFlagTable opcode_flag_table = [] {
    using namespace opcode_flags;
    OpcodeFlagTable t{};
#define OPCODE(number, name, pattern, row_flags, ...) \
    static_assert((number) < opcode_number_limit);  \
    t.flags[number] = static_cast<unsigned char>(row_flags);
#include "vm/opcodes.inc"
#undef OPCODE
    return t;
}();

// The flags of an opcode (none for an unknown one).
[[gnu::always_inline]] constexpr unsigned flags_of_opcode(glui32 opcode)
{
    return opcode < opcode_number_limit ? opcode_flag_table.flags[opcode] : opcode_flags::none;
}
inline constexpr bool opcode_has(glui32 opcode, unsigned flag) { return (flags_of_opcode(opcode) & flag) != 0; }

// The operand list of an opcode, or null when the opcode is unknown.
const OperandPattern *pattern_for_opcode(glui32 opcode);

