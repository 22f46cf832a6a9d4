// Floating-point opcodes: conversions, rounding, remainders and comparisons
// at their special values.
#include <array>
#include <cmath>

#include "vm_asm.h"
#include "vm/float.h"

using namespace vmtest;

namespace {

// Operands and expected results travel through these tests as 32-bit words, not as floats. A float
// comparison would call -0 equal to +0 and a NaN unequal to itself, so only the words can pin the
// sign of a zero or the exact bits of a NaN. The two NaNs here are quiet and differ only in the
// sign bit.
constexpr uint32_t kPosInf = 0x7F800000, kNegInf = 0xFF800000, kNaN = 0x7FC00000, kNegNaN = 0xFFC00000;
constexpr uint32_t kPosZero = 0, kNegZero = 0x80000000;
uint32_t f(float v) { return float_to_word(v); }

// Both values are raw words: an integer or a float's bits, depending on the opcode's direction.
// NUMTOF takes an integer and gives float bits, FTONUMZ and FTONUMN do the reverse, and the rest
// have float bits on both sides.
struct UnaryCase {
    uint32_t opcode, in, out;
};

TEST(Float, ConversionsAndRounding)
{
    // 16777217 is 2^24 + 1, which a float cannot hold, so it rounds to 16777216. Conversions to
    // integer clamp at the ends of the signed range, and a NaN goes to the end its sign bit names.
    // 2147483520 is the largest float below 2^31 and must pass unclamped. FTONUMN rounds halves
    // away from zero; 0.49999997 must give 0, though adding 0.5 to it in float arithmetic would
    // round up to 1.
    const std::vector<UnaryCase> cases = {
        {NUMTOF, 16777217, f(16777216.0f)},
        {NUMTOF, 0x80000000, f(-2147483648.0f)},
        {NUMTOF, static_cast<uint32_t>(-3), f(-3.0f)},
        {FTONUMZ, f(2147483648.0f), 0x7FFFFFFF},
        {FTONUMZ, f(-2147483648.0f), 0x80000000},
        {FTONUMZ, f(2147483520.0f), 2147483520},
        {FTONUMZ, f(-1.5f), static_cast<uint32_t>(-1)},
        {FTONUMZ, f(1.99f), 1},
        {FTONUMZ, kPosInf, 0x7FFFFFFF},
        {FTONUMZ, kNegInf, 0x80000000},
        {FTONUMZ, kNaN, 0x7FFFFFFF},
        {FTONUMZ, kNegNaN, 0x80000000},
        {FTONUMZ, f(1e30f), 0x7FFFFFFF},
        {FTONUMZ, f(-1e30f), 0x80000000},
        {FTONUMN, f(2.5f), 3},
        {FTONUMN, f(-2.5f), static_cast<uint32_t>(-3)},
        {FTONUMN, f(0.49999997f), 0},
        {FTONUMN, f(-0.5f), static_cast<uint32_t>(-1)},
        {FTONUMN, f(2147483648.0f), 0x7FFFFFFF},
        {FTONUMN, f(-2147483648.0f), 0x80000000},
        {FTONUMN, kNegNaN, 0x80000000},
        {CEIL, f(-0.5f), kNegZero},
        {CEIL, f(0.5f), f(1.0f)},
        {CEIL, f(-1.5f), f(-1.0f)},
        {CEIL, kNegZero, kNegZero},
        {FLOOR, f(0.5f), kPosZero},
        {FLOOR, f(-0.5f), f(-1.0f)},
        {SQRT, f(-1.0f), 0xFFC00000},
        {SQRT, kNegInf, 0xFFC00000},
        {SQRT, 0x80000001, 0xFFC00000}, // the smallest negative denormal
        {SQRT, kNegZero, kNegZero},
        {SQRT, kPosInf, kPosInf},
        {SQRT, f(4.0f), f(2.0f)},
    };
    // The whole table becomes one program that runs once. Case i stores to slot i, so the checking
    // loop has to index the table the same way.
    Asm a(kLayout);
    a.func();
    for (size_t i = 0; i < cases.size(); i++)
        a.op(cases[i].opcode, {imm(cases[i].in), res(static_cast<int>(i))});
    a.op(QUIT, {});
    run_image(a.build());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(result(static_cast<int>(i)), cases[i].out)
            << "case " << i << " opcode 0x" << std::hex << cases[i].opcode << " of 0x" << cases[i].in;
}

TEST(Float, ArithmeticAndRemainders)
{
    // The remainder r and the quotient q are expected as words, so that a zero quotient's sign is
    // checked too.
    struct Case {
        float a, b;
        uint32_t r, q;
    };
    // The remainder takes the sign of the dividend, and the quotient is cut toward zero: -5 by 3
    // gives -2 and -1. The quotient is negative when the operands' signs differ, even if it is
    // zero, so 1 by -3 gives 1 and -0.
    const std::vector<Case> mods = {
        {5.0f, 3.0f, f(2.0f), f(1.0f)},
        {-5.0f, 3.0f, f(-2.0f), f(-1.0f)},
        {5.0f, -3.0f, f(2.0f), f(-1.0f)},
        {1.0f, 3.0f, f(1.0f), kPosZero},
        {-1.0f, 3.0f, f(-1.0f), kNegZero},
        {1.0f, -3.0f, f(1.0f), kNegZero},
        {-1.0f, -3.0f, f(-1.0f), kPosZero},
    };
    Asm a(kLayout);
    a.func();
    // Case i uses slots 2i and 2i + 1. Seven cases fill slots 0 to 13, which leaves 30 and up free
    // for the single checks below.
    for (size_t i = 0; i < mods.size(); i++)
        a.op(FMOD, {imm(f(mods[i].a)), imm(f(mods[i].b)), res(static_cast<int>(2 * i)),
                    res(static_cast<int>(2 * i + 1))});
    a.op(FMOD, {imm(f(1.0f)), imm(kPosZero), res(30), res(31)});
    a.op(FMOD, {imm(f(7.0f)), imm(f(2.0f)), stk(), stk()}); // r pushed first, q on top
    // The quotient is popped first: 7 by 2 puts 3 in slot 32, then the remainder 1 in slot 33.
    a.op(COPY, {stk(), res(32)});
    a.op(COPY, {stk(), res(33)});
    a.op(FADD, {imm(f(1.5f)), imm(f(2.25f)), res(40)});
    a.op(FSUB, {imm(f(1.5f)), imm(f(2.25f)), res(41)});
    a.op(FMUL, {imm(f(1.5f)), imm(f(-2.0f)), res(42)});
    a.op(FDIV, {imm(f(1.0f)), imm(kNegZero), res(43)});
    a.op(FDIV, {imm(kPosZero), imm(kPosZero), res(44)});
    // The sum, 6e38, is beyond the largest float (about 3.4e38), so it overflows to +infinity.
    a.op(FADD, {imm(f(3.0e38f)), imm(f(3.0e38f)), res(45)});
    a.op(QUIT, {});
    run_image(a.build());
    for (size_t i = 0; i < mods.size(); i++) {
        EXPECT_EQ(result(static_cast<int>(2 * i)), mods[i].r) << mods[i].a << " fmod " << mods[i].b;
        EXPECT_EQ(result(static_cast<int>(2 * i + 1)), mods[i].q) << mods[i].a << " fmod " << mods[i].b;
    }
    // Here any NaN passes; NaNsMadeFromNumbersAreOneNaN checks the exact word for a zero divisor.
    EXPECT_TRUE(float_is_nan(result(30)));
    EXPECT_TRUE(float_is_nan(result(31)));
    EXPECT_EQ(result(32), f(3.0f));
    EXPECT_EQ(result(33), f(1.0f));
    EXPECT_EQ(result(40), f(3.75f));
    EXPECT_EQ(result(41), f(-0.75f));
    EXPECT_EQ(result(42), f(-3.0f));
    EXPECT_EQ(result(43), kNegInf);
    EXPECT_TRUE(float_is_nan(result(44)));
    EXPECT_EQ(result(45), kPosInf);
}

// pow(1, y) and pow(x, ±0) are 1 whatever the other operand, a signalling
// NaN included; other cases are the host's.
TEST(Float, PowerSpecialCases)
{
    constexpr uint32_t POW = 0x1AB;
    // Both signalling words have the quiet bit, 0x00400000, clear while the rest of the fraction
    // is not zero; with a zero fraction they would be infinities.
    constexpr uint32_t kOne = 0x3F800000, kSignalling = 0x7F800001, kNegSignalling = 0xFFA00000;
    // Each row is x, y and the expected word of pow(x, y).
    const std::vector<std::array<uint32_t, 3>> cases = {
        {kOne, kSignalling, kOne},
        {kOne, kNegSignalling, kOne},
        {kOne, kNaN, kOne},
        {kOne, kNegNaN, kOne},
        {kOne, kPosInf, kOne},
        {kOne, kNegInf, kOne},
        {kSignalling, kPosZero, kOne},
        {kNegSignalling, kNegZero, kOne},
        {kNaN, kPosZero, kOne},
        {kNegNaN, kNegZero, kOne},
        {kPosInf, kNegZero, kOne},
        {kPosZero, kPosZero, kOne},
        {f(2.0f), f(10.0f), f(1024.0f)},
        {f(4.0f), f(-0.5f), f(0.5f)},
        {f(-1.0f), kPosInf, kOne},
        {f(0.0f), f(-1.0f), kPosInf},
    };
    Asm a(kLayout);
    a.func();
    for (size_t i = 0; i < cases.size(); i++)
        a.op(POW, {imm(cases[i][0]), imm(cases[i][1]), res(static_cast<int>(i))});
    // With x not 1 and y not 0 the exceptions do not apply, so a NaN in either position has to
    // come through as a NaN.
    a.op(POW, {imm(kSignalling), imm(f(2.0f)), res(30)});
    a.op(POW, {imm(f(2.0f)), imm(kNaN), res(31)});
    a.op(QUIT, {});
    run_image(a.build());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(result(static_cast<int>(i)), cases[i][2])
            << std::hex << "pow(0x" << cases[i][0] << ", 0x" << cases[i][1] << ")";
    EXPECT_TRUE(float_is_nan(result(30)));
    EXPECT_TRUE(float_is_nan(result(31)));
}

// Each branch opcode stores 1 when it branches.
TEST(Float, ComparisonsWithInfinitiesAndNaNs)
{
    struct Case {
        uint32_t opcode;
        std::vector<uint32_t> in; // the loads before the offset
        bool taken;
    };
    // For JFEQ and JFNE the third load is a tolerance, and the bound is inclusive: 1 and 1.25
    // match within 0.25. Infinities need their own rule: equal ones match at tolerance 0 although
    // their difference is a NaN, and opposite ones do not match even within infinity. JFNE is the
    // exact opposite of JFEQ, so a NaN makes it branch. The ordered comparisons are all false on a
    // NaN, so JFGE cannot be written as "not JFLT".
    const std::vector<Case> cases = {
        {JFEQ, {kPosInf, kPosInf, f(0.0f)}, true},
        {JFEQ, {kPosInf, kNegInf, kPosInf}, false},
        {JFEQ, {kPosInf, f(5.0f), kPosInf}, true},   // difference -inf is within +inf
        {JFEQ, {f(1.0f), f(1.0f), kNaN}, false},     // a NaN tolerance never matches
        {JFNE, {f(1.0f), f(1.0f), kNaN}, true},
        {JFEQ, {f(1.0f), f(1.25f), f(0.25f)}, true},
        {JFEQ, {f(1.0f), f(1.25f), f(-0.25f)}, true}, // the tolerance's sign does not matter
        {JFEQ, {f(1.0f), f(1.5f), f(0.25f)}, false},
        {JFEQ, {kNaN, kNaN, kPosInf}, false},
        {JFNE, {f(2.0f), f(3.0f), f(0.5f)}, true},
        {JFLT, {kNaN, f(1.0f)}, false},
        {JFLE, {f(1.0f), kNaN}, false},
        {JFGT, {kNaN, kNegInf}, false},
        {JFGE, {kNaN, kNaN}, false},
        {JFLT, {kNegInf, f(-1e30f)}, true},
        {JFGE, {kNegZero, kPosZero}, true},
        {JFGT, {f(2.0f), f(1.0f)}, true},
        {JFLE, {f(2.0f), f(1.0f)}, false},
        {JISNAN, {0x7F800001}, true},
        {JISINF, {0x7F800001}, false},
        {JISNAN, {kPosInf}, false},
        {JISINF, {kNegInf}, true},
        {JISNAN, {kNegNaN}, true},
    };
    Asm a(kLayout);
    a.func();
    for (size_t i = 0; i < cases.size(); i++) {
        // Each case needs a label of its own, since its branch must land in its own storing code.
        int taken = a.label();
        // The operand list is written out in braces, so each operand count needs its own call. One
        // load is for JISNAN and JISINF, two for the ordered comparisons, three for JFEQ and JFNE.
        switch (cases[i].in.size()) {
        case 1:
            a.op(cases[i].opcode, {imm(cases[i].in[0]), branch_to(taken)});
            break;
        case 2:
            a.op(cases[i].opcode, {imm(cases[i].in[0]), imm(cases[i].in[1]), branch_to(taken)});
            break;
        default:
            a.op(cases[i].opcode, {imm(cases[i].in[0]), imm(cases[i].in[1]), imm(cases[i].in[2]), branch_to(taken)});
        }
        // This has to follow the branch directly, so that a branch not taken falls into it; slot i
        // is then expected to hold 0.
        store_branch_taken(a, taken, static_cast<int>(i));
    }
    a.op(QUIT, {});
    run_image(a.build());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(result(static_cast<int>(i)), cases[i].taken ? 1u : 0u) << "case " << i;
}

// A NaN operand gives the first NaN operand, in operand order, made quiet:
// quiet and signalling NaNs of both signs against each other and against
// numbers, for every opcode of two float operands (fmod's two results
// both). pow(1, y) and pow(x, 0) stay 1 (PowerSpecialCases).
TEST(Float, NaNOperandsGiveTheFirstNaNMadeQuiet)
{
    constexpr uint32_t POW = 0x1AB, ATAN2 = 0x1B6;
    // The quiet form is the word with bit 0x00400000 set; sign and payload stay as they were, so
    // 0x7F800005 becomes 0x7FC00005.
    struct NaN {
        uint32_t word, quiet;
    };
    const std::vector<NaN> nans = {
        {0x7FC12345, 0x7FC12345}, // quiet, positive
        {0xFFC00077, 0xFFC00077}, // quiet, negative
        {0x7F800005, 0x7FC00005}, // signalling, positive
        {0xFFA00000, 0xFFE00000}, // signalling, negative
    };
    const std::vector<uint32_t> numbers = {f(2.0f), f(-0.5f), kPosInf, f(-3.0f)}; // neither 1 nor 0 (pow)
    struct Case {
        uint32_t a, b, out;
    };
    std::vector<Case> cases;
    // Pairing each NaN with every NaN, itself included, gives 16 cases in which the first operand
    // must win. The four numbers on either side add 32, for 48 in all.
    for (const NaN &x : nans) {
        for (const NaN &y : nans)
            cases.push_back({x.word, y.word, x.quiet});
        for (uint32_t n : numbers) {
            cases.push_back({x.word, n, x.quiet});
            cases.push_back({n, x.word, x.quiet});
        }
    }
    // One image for each opcode.
    for (uint32_t opcode : std::vector<uint32_t>{FADD, FSUB, FMUL, FDIV, POW, ATAN2, FMOD}) {
        const int results = opcode == FMOD ? 2 : 1;
        Asm a(kLayout);
        a.func();
        for (size_t i = 0; i < cases.size(); i++) {
            // fmod needs two slots a case, so its case 5 stores to slots 10 and 11, while for the
            // other opcodes case 5 uses slot 5.
            int at = static_cast<int>(i) * results;
            if (opcode == FMOD)
                a.op(FMOD, {imm(cases[i].a), imm(cases[i].b), res(at), res(at + 1)});
            else
                a.op(opcode, {imm(cases[i].a), imm(cases[i].b), res(at)});
        }
        a.op(QUIT, {});
        run_image(a.build());
        // The results are read before the next opcode's image runs, because every image stores
        // from slot 0 up. Both results of fmod are held to the same expected NaN.
        for (size_t i = 0; i < cases.size(); i++)
            for (int k = 0; k < results; k++)
                EXPECT_EQ(result(static_cast<int>(i) * results + k), cases[i].out)
                    << std::hex << "opcode 0x" << opcode << " of 0x" << cases[i].a << ", 0x" << cases[i].b;
    }
}

// The operations of one float operand keep a NaN operand, made quiet.
TEST(Float, OneNaNOperandMadeQuiet)
{
    const std::vector<uint32_t> opcodes = {CEIL, FLOOR, SQRT, 0x1A9, 0x1AA, 0x1B0, 0x1B1, 0x1B2,
                                           0x1B3, 0x1B4, 0x1B5};
    const std::vector<std::array<uint32_t, 2>> nans = {
        {0x7FC12345, 0x7FC12345}, {0xFFC00077, 0xFFC00077}, {0x7F800005, 0x7FC00005}, {0xFFA00000, 0xFFE00000}};
    Asm a(kLayout);
    a.func();
    // The index runs on through both loops, 11 opcodes by 4 NaNs, and the check below starts again
    // from 0. The two nests must therefore keep the same order.
    int slot_index = 0;
    for (uint32_t opcode : opcodes)
        for (const auto &n : nans)
            a.op(opcode, {imm(n[0]), res(slot_index++)});
    a.op(QUIT, {});
    run_image(a.build());
    slot_index = 0;
    for (uint32_t opcode : opcodes)
        for (const auto &n : nans)
            EXPECT_EQ(result(slot_index++), n[1]) << std::hex << "opcode 0x" << opcode << " of 0x" << n[0];
}

// A NaN made from numbers is 0xFFC00000 whichever operation makes it, and
// whatever the processor or the mathematics library would give (asin and
// acos of 2 differ between glibc linked static and shared).
TEST(Float, NaNsMadeFromNumbersAreOneNaN)
{
    constexpr uint32_t LOG = 0x1AA, SIN = 0x1B0, COS = 0x1B1, TAN = 0x1B2, ASIN = 0x1B3, ACOS = 0x1B4,
                       POW = 0x1AB;
    // For opcodes with one operand b is a filler 0 and is not assembled.
    struct Case {
        uint32_t opcode;
        uint32_t a, b;
    };
    // No operand is a NaN, yet no case has a defined numeric result: infinities that cancel, zero
    // times infinity, zero over zero, arguments outside a function's domain, and a negative base
    // with a fractional exponent.
    const Case cases[] = {
        {FADD, kPosInf, kNegInf}, {FSUB, kPosInf, kPosInf}, {FMUL, kPosZero, kNegInf}, {FDIV, kPosZero, kNegZero},
        {ASIN, f(2.0f), 0},       {ACOS, f(-2.0f), 0},      {LOG, f(-1.0f), 0},        {SIN, kPosInf, 0},
        {COS, kNegInf, 0},        {TAN, kPosInf, 0},        {SQRT, f(-4.0f), 0},       {POW, f(-8.0f), f(1.0f / 3)},
        {FMOD, f(1.0f), kPosZero}, {FMOD, kNegInf, f(2.0f)},
    };
    Asm a(kLayout);
    a.func();
    int n = 0;
    for (const Case &c : cases) {
        if (c.opcode == FMOD)
            a.op(FMOD, {imm(c.a), imm(c.b), res(n), res(n + 1)});
        else if (c.opcode == FADD || c.opcode == FSUB || c.opcode == FMUL || c.opcode == FDIV || c.opcode == POW)
            a.op(c.opcode, {imm(c.a), imm(c.b), res(n)});
        else
            a.op(c.opcode, {imm(c.a), res(n)});
        // Every case takes two slots, though only fmod fills the second, so the checking loop can
        // step by 2 without knowing the opcode.
        n += 2;
    }
    a.op(QUIT, {});
    run_image(a.build());
    n = 0;
    for (const Case &c : cases) {
        // The whole word is compared, so a NaN of the other sign or with another payload fails.
        EXPECT_EQ(result(n), kNegNaN) << std::hex << "opcode 0x" << c.opcode << " of 0x" << c.a;
        if (c.opcode == FMOD) {
            EXPECT_EQ(result(n + 1), kNegNaN) << "quotient of 0x" << std::hex << c.a;
        }
        n += 2;
    }
}

TEST(Float, TheHostFormatMatches) { EXPECT_EQ(check_float_format(), 1); }

} // namespace
