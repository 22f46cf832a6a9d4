// Integer arithmetic, bit operations, shifts and comparisons.
#include "vm_asm.h"

using namespace vmtest;

namespace {

// One instruction with two operands and the word it must store; operands and result are raw 32-bit
// patterns, so negative numbers appear in two's complement.
struct BinaryCase {
    uint32_t opcode;
    uint32_t a, b, expected;
};

// Runs each case as one instruction storing into its own slot.
void run_binary_cases(const std::vector<BinaryCase> &cases)
{
    // All cases share one image and one run. The case index is also the result slot, so both loops
    // must walk the vector in the same order.
    Asm a(kLayout);
    a.func();
    for (size_t i = 0; i < cases.size(); i++)
        a.op(cases[i].opcode, {imm(cases[i].a), imm(cases[i].b), res(static_cast<int>(i))});
    a.op(QUIT, {});
    run_image(a.build());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(result(static_cast<int>(i)), cases[i].expected)
            << "case " << i << ": opcode 0x" << std::hex << cases[i].opcode << " " << cases[i].a << ", "
            << cases[i].b;
}

// Add, subtract and multiply keep the low 32 bits. Division truncates toward zero, so -7 / 2 gives
// -3, not -4, and the remainder takes the sign of the dividend: -7 mod 2 is -1, while 7 mod -2 is
// 1.
TEST(Arithmetic, WrapsAndTruncatesLikeSignedWords)
{
    run_binary_cases({
        {ADD, 0xFFFFFFFF, 2, 1},
        {SUB, 0, 1, 0xFFFFFFFF},
        {MUL, 0x10000, 0x10000, 0},
        {MUL, 0xFFFFFFFF, 0xFFFFFFFF, 1},
        {DIV, 0x80000000, 0xFFFFFFFF, 0x80000000}, // -2^31 / -1: no trap
        {DIV, static_cast<uint32_t>(-7), 2, static_cast<uint32_t>(-3)},
        {DIV, 7, static_cast<uint32_t>(-2), static_cast<uint32_t>(-3)},
        {DIV, 0x80000000, 2, 0xC0000000},
        {MOD, static_cast<uint32_t>(-7), 2, static_cast<uint32_t>(-1)},
        {MOD, 7, static_cast<uint32_t>(-2), 1},
        {MOD, 0x80000000, 0xFFFFFFFF, 0},
        {MOD, 0x80000000, 3, static_cast<uint32_t>(-2)},
        {BITAND, 0xF0F0, 0xFF00, 0xF000},
        {BITOR, 0xF0F0, 0x0F00, 0xFFF0},
        {BITXOR, 0xFFFF, 0x0F0F, 0xF0F0},
    });
}

// Counts are unsigned, so 0xFFFFFFFF is a huge shift, not -1. From 32 up, SHIFTL and USHIFTR give
// 0, and SSHIFTR gives 32 copies of the sign bit. C++ leaves such shifts of a 32-bit value
// undefined, so these results cannot be left to the host's operators.
TEST(Arithmetic, ShiftCountsOutsideTheWord)
{
    run_binary_cases({
        {SHIFTL, 1, 31, 0x80000000},
        {SHIFTL, 1, 32, 0},
        {SHIFTL, 1, 0xFFFFFFFF, 0},
        {SHIFTL, 5, 0, 5},
        {USHIFTR, 0x80000000, 31, 1},
        {USHIFTR, 0x80000000, 32, 0},
        {USHIFTR, 0x80000000, 0xFFFFFFFF, 0},
        {SSHIFTR, 0x80000000, 31, 0xFFFFFFFF},
        {SSHIFTR, 0x80000000, 40, 0xFFFFFFFF},
        {SSHIFTR, 0x40000000, 40, 0},
        {SSHIFTR, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFF},
        {SSHIFTR, 0x80000010, 4, 0xF8000001},
    });
}

TEST(Arithmetic, UnaryOperationsAndExtension)
{
    Asm a(kLayout);
    a.func();
    a.op(NEG, {imm(5), res(0)});
    // The most negative word has no positive counterpart and negates to itself.
    a.op(NEG, {imm(0x80000000), res(1)});
    a.op(BITNOT, {imm(0x0F0F0F0F), res(2)});
    // Only the low 16 bits count: 0x8000 has its sign bit set, so the upper half 0x1234 is
    // replaced by ones.
    a.op(SEXS, {imm(0x12348000), res(3)});
    a.op(SEXS, {imm(0x7FFF), res(4)});
    // Bit 8 lies outside the byte and is dropped; the remaining 0x80 extends to 0xFFFFFF80.
    a.op(SEXB, {imm(0x180), res(5)});
    a.op(SEXB, {imm(0x7F), res(6)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(result(0), static_cast<uint32_t>(-5));
    EXPECT_EQ(result(1), 0x80000000u);
    EXPECT_EQ(result(2), 0xF0F0F0F0u);
    EXPECT_EQ(result(3), 0xFFFF8000u);
    EXPECT_EQ(result(4), 0x7FFFu);
    EXPECT_EQ(result(5), 0xFFFFFF80u);
    EXPECT_EQ(result(6), 0x7Fu);
}

// Each comparison stores 1 when it branches and 0 when it falls through.
TEST(Arithmetic, ComparisonsSignedAndUnsigned)
{
    struct Case {
        uint32_t opcode, a, b;
        bool taken;
    };
    // Several operand pairs recur in signed and unsigned form: 0xFFFFFFFF is below 0 for JLT, as
    // -1, but not for JLTU.
    const std::vector<Case> cases = {
        {JEQ, 5, 5, true},           {JEQ, 5, 6, false},         {JNE, 5, 6, true},
        {JLT, 0xFFFFFFFF, 0, true},  {JLTU, 0xFFFFFFFF, 0, false}, {JGE, 0, 0xFFFFFFFF, true},
        {JGEU, 0, 0xFFFFFFFF, false}, {JGT, 1, 0x80000000, true}, {JGTU, 1, 0x80000000, false},
        {JLE, 3, 3, true},           {JLEU, 4, 3, false},        {JGE, 3, 3, true},
    };
    Asm a(kLayout);
    a.func();
    for (size_t i = 0; i < cases.size(); i++) {
        // Each case needs its own label, so that one outcome cannot land in another case's slot.
        int taken = a.label();
        a.op(cases[i].opcode, {imm(cases[i].a), imm(cases[i].b), branch_to(taken)});
        store_branch_taken(a, taken, static_cast<int>(i));
    }
    a.op(QUIT, {});
    run_image(a.build());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(result(static_cast<int>(i)), cases[i].taken ? 1u : 0u) << "case " << i;
}

TEST(Arithmetic, DivisionByZeroIsFatal)
{
    // The first element spells out std::pair because a braced list alone gives the loop no element
    // type.
    for (auto [opcode, message] : {std::pair{DIV, "Division by zero."}, {MOD, "Division by zero doing remainder."}}) {
        // Each opcode gets its own image, since the first fatal error would keep a second division
        // from being reached.
        Asm a(kLayout);
        a.func();
        a.op(opcode, {imm(1), imm(0), res(0)});
        a.op(QUIT, {});
        EXPECT_FATAL(a.build(), message);
    }
}

} // namespace
