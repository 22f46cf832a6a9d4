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

// One row of the opcode table.
struct OpcodeInfo {
    glui32 number;
    const char *name;
    const OperandPattern *pattern;
};
extern const OpcodeInfo opcode_table[];
extern const int opcode_table_size;

// The operand list of an opcode, or null when the opcode is unknown.
const OperandPattern *pattern_for_opcode(glui32 opcode);

