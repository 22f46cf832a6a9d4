// Operand decoding: addressing-mode nibbles, then each operand's data.
// Local-variable operands must lie inside the current frame's locals.
#include "vm/operands.h"

#include "vm/fatal.h"
#include "vm/machine.h"

namespace {
constexpr unsigned char L = operand_load;
constexpr unsigned char S = operand_store;

constexpr OperandPattern P_none{0, 4, {}};
constexpr OperandPattern P_S{1, 4, {S}};
constexpr OperandPattern P_L{1, 4, {L}};
constexpr OperandPattern P_LL{2, 4, {L, L}};
constexpr OperandPattern P_LLL{3, 4, {L, L, L}};
constexpr OperandPattern P_LLLL{4, 4, {L, L, L, L}};
constexpr OperandPattern P_LS{2, 4, {L, S}};
constexpr OperandPattern P_LS2{2, 2, {L, S}};
constexpr OperandPattern P_LS1{2, 1, {L, S}};
constexpr OperandPattern P_LLS{3, 4, {L, L, S}};
constexpr OperandPattern P_LLLS{4, 4, {L, L, L, S}};
constexpr OperandPattern P_LLLLS{5, 4, {L, L, L, L, S}};
constexpr OperandPattern P_LLLLLLS{7, 4, {L, L, L, L, L, L, S}};
constexpr OperandPattern P_LLLLLLLS{8, 4, {L, L, L, L, L, L, L, S}};
constexpr OperandPattern P_SL{2, 4, {S, L}};
constexpr OperandPattern P_SS{2, 4, {S, S}};
constexpr OperandPattern P_LLSS{4, 4, {L, L, S, S}};
} // namespace

const OpcodeInfo opcode_table[] = {
#define OPCODE(number, name, pattern) {number, #name, &pattern},
#include "vm/opcodes.inc"
#undef OPCODE
};
const int opcode_table_size = sizeof(opcode_table) / sizeof(opcode_table[0]);

const OperandPattern *pattern_for_opcode(glui32 opcode)
{
    switch (opcode) {
#define OPCODE(number, name, pattern) \
    case number:                      \
        return &pattern;
#include "vm/opcodes.inc"
#undef OPCODE
    default:
        return nullptr;
    }
}

const OperandPattern *pattern_cache[128];

void build_pattern_cache()
{
    for (glui32 i = 0; i < 128; i++)
        pattern_cache[i] = pattern_for_opcode(i);
}

[[noreturn]] static void local_out_of_frame(glui32 offset)
{
    vm_fatal_value("Local variable outside the current call frame.", offset);
}

// The data of an operand: 0, 1, 2 or 4 bytes by mode (modes 1-3 constants
// are signed, addresses and offsets are not).
static inline glui32 read_data(glui32 mode_len)
{
    glui32 v;
    switch (mode_len) {
    case 1:
        v = mem_read1(pc);
        pc += 1;
        return v;
    case 2:
        v = mem_read2(pc);
        pc += 2;
        return v;
    default:
        v = mem_read4(pc);
        pc += 4;
        return v;
    }
}

// Checks that a local of `width` bytes at `offset` lies in the current frame's locals.
static inline void check_local(glui32 offset, glui32 width)
{
    if (static_cast<uint64_t>(offset) + width > values_start - locals_start)
        local_out_of_frame(offset);
}

static inline glui32 load_operand(glui32 mode, glui32 arg_size)
{
    glui32 addr;
    switch (mode) {
    case 0:
        return 0;
    case 1:
        return static_cast<glui32>(static_cast<int32_t>(static_cast<int8_t>(read_data(1))));
    case 2:
        return static_cast<glui32>(static_cast<int32_t>(static_cast<int16_t>(read_data(2))));
    case 3:
        return read_data(4);
    case 5:
    case 6:
    case 7:
        addr = read_data(mode == 7 ? 4 : mode - 4);
        break;
    case 8:
        if (stack_ptr - values_start < 4)
            vm_fatal("Stack underflow in operand.");
        stack_ptr -= 4;
        return stack_word(stack_ptr);
    case 9:
    case 10:
    case 11: {
        glui32 offset = read_data(mode == 11 ? 4 : mode - 8);
        check_local(offset, arg_size);
        const unsigned char *p = vm_stack + locals_start + offset;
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
        addr = ram_start + read_data(mode == 15 ? 4 : mode - 12);
        break;
    default:
        vm_fatal("Unknown addressing mode in load operand.");
    }
    if (arg_size == 4)
        return mem_read4(addr);
    if (arg_size == 2)
        return mem_read2(addr);
    return mem_read1(addr);
}

static inline void store_operand(Operand &op, glui32 mode)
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
        op.value = read_data(mode == 7 ? 4 : mode - 4);
        return;
    case 8:
        op.dest_type = 3;
        op.value = 0;
        return;
    case 9:
    case 10:
    case 11:
        op.dest_type = 2;
        op.value = read_data(mode == 11 ? 4 : mode - 8);
        return;
    case 13:
    case 14:
    case 15:
        op.dest_type = 1;
        op.value = ram_start + read_data(mode == 15 ? 4 : mode - 12);
        return;
    default:
        vm_fatal("Unknown addressing mode in store operand.");
    }
}

void decode_operands(Operand *operands, const OperandPattern *list)
{
    glui32 modes = pc;
    int count = list->count;
    pc += static_cast<glui32>((count + 1) / 2);
    glui32 mode_byte = 0;
    for (int i = 0; i < count; i++) {
        glui32 mode;
        if ((i & 1) == 0) {
            mode_byte = mem_read1(modes);
            mode = mode_byte & 0x0F;
        } else {
            mode = mode_byte >> 4;
            modes++;
        }
        if (list->forms[i] == operand_load) {
            operands[i].dest_type = 0;
            operands[i].value = load_operand(mode, static_cast<glui32>(list->arg_size));
        } else {
            store_operand(operands[i], mode);
        }
    }
}

// ---- Stores ---------------------------------------------------------------

static inline void store_local(glui32 offset, glui32 width, glui32 value)
{
    check_local(offset, width);
    unsigned char *p = vm_stack + locals_start + offset;
    if (width == 4) {
        std::memcpy(p, &value, 4);
    } else if (width == 2) {
        uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(p, &v, 2);
    } else {
        *p = static_cast<unsigned char>(value);
    }
}

[[noreturn]] static void unknown_destination() { vm_fatal("Unknown destination type in store operand."); }

void stack_overflow_in_store() { vm_fatal("Stack overflow in store operand."); }
void stack_underflow_in_operand() { vm_fatal("Stack underflow in operand."); }

void put_result(glui32 dest_type, glui32 addr, glui32 value)
{
    switch (dest_type) {
    case 0:
        return;
    case 1:
        mem_write4(addr, value);
        return;
    case 2:
        store_local(addr, 4, value);
        return;
    case 3:
        stack_push(value);
        return;
    default:
        unknown_destination();
    }
}

void put_result_short(glui32 dest_type, glui32 addr, glui32 value)
{
    switch (dest_type) {
    case 0:
        return;
    case 1:
        mem_write2(addr, value);
        return;
    case 2:
        store_local(addr, 2, value);
        return;
    case 3:
        stack_push(value & 0xFFFF);
        return;
    default:
        unknown_destination();
    }
}

void put_result_byte(glui32 dest_type, glui32 addr, glui32 value)
{
    switch (dest_type) {
    case 0:
        return;
    case 1:
        mem_write1(addr, value);
        return;
    case 2:
        store_local(addr, 1, value);
        return;
    case 3:
        stack_push(value & 0xFF);
        return;
    default:
        unknown_destination();
    }
}
