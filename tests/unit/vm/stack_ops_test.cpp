// The value-stack opcodes and their limits.
#include "vm_asm.h"

using namespace vmtest;

namespace {

// Pushes 1, 2, ..., n (n on top).
void push_sequence(Asm &a, int n)
{
    // Starts at 1 so that each value equals its depth from the bottom. A 0 in a result then can't
    // be mistaken for a pushed value.
    for (int i = 1; i <= n; i++)
        a.op(COPY, {imm(static_cast<uint32_t>(i)), stk()});
}

// Pops everything into slots, top first, after storing the count in slot 0.
void drain(Asm &a, int n)
{
    // The count must be taken before the pops that change it. At least n values must be on the
    // stack, or a pop ends the run with a fatal underflow.
    a.op(STKCOUNT, {res(0)});
    for (int i = 1; i <= n; i++)
        a.op(COPY, {stk(), res(i)});
}

// Gathers n result slots into a vector, so that a whole stack can be compared in one check and
// printed whole on failure.
std::vector<uint32_t> results(int from, int n)
{
    std::vector<uint32_t> v;
    for (int i = from; i < from + n; i++)
        v.push_back(result(i));
    return v;
}

TEST(StackOps, RollMovesValuesTowardTheTop)
{
    struct Case {
        int count;
        // Held as an unsigned word like any operand, but the opcode takes it as signed: positive
        // shifts move values toward the top, negative ones away from it.
        uint32_t shift;
        std::vector<uint32_t> top_first; // after rolling 1..4 (4 on top)
    };
    const std::vector<Case> cases = {
        {3, 1, {3, 2, 4, 1}},                    // b c d -> d b c
        {3, static_cast<uint32_t>(-1), {2, 4, 3, 1}}, // b c d -> c d b
        {3, 3, {4, 3, 2, 1}},                    // a multiple of the count: unchanged
        {3, 7, {3, 2, 4, 1}},                    // 7 mod 3 = 1
        {3, static_cast<uint32_t>(-5), {3, 2, 4, 1}}, // -5 mod 3 = 1
        {4, 0x80000000, {4, 3, 2, 1}},           // -2^31 mod 4 = 0
        {0, 5, {4, 3, 2, 1}},
        {1, 5, {4, 3, 2, 1}},
    };
    for (const Case &c : cases) {
        Asm a(kLayout);
        a.func();
        push_sequence(a, 4);
        // Only the top count values take part. With count 3 and shift 1, the values 2 3 4 from the
        // bottom up become 4 2 3, while the 1 below them stays, so the drain gives 3 2 4 1.
        a.op(STKROLL, {imm(static_cast<uint32_t>(c.count)), imm(c.shift)});
        drain(a, 4);
        a.op(QUIT, {});
        run_image(a.build());
        EXPECT_EQ(result(0), 4u);
        EXPECT_EQ(results(1, 4), c.top_first) << "count " << c.count << " shift " << static_cast<int32_t>(c.shift);
    }
}

TEST(StackOps, PeekSwapCopyCount)
{
    Asm a(kLayout);
    a.func();
    push_sequence(a, 3);
    // Index 0 is the top value, 3, and index 2 is the bottom one, 1. Peeking removes nothing, so
    // the swap still finds three values.
    a.op(STKPEEK, {imm(0), res(10)});
    a.op(STKPEEK, {imm(2), res(11)});
    a.op(STKSWAP, {});
    a.op(STKCOPY, {imm(2)});  // 1 2 3 -> swap -> 1 3 2 -> copy 2 -> 1 3 2 3 2
    // Copying zero values is legal and leaves the stack as it was, so the count below stays 5.
    a.op(STKCOPY, {imm(0)});
    drain(a, 5);
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(result(10), 3u);
    EXPECT_EQ(result(11), 1u);
    EXPECT_EQ(result(0), 5u);
    EXPECT_EQ(results(1, 5), (std::vector<uint32_t>{2, 3, 2, 3, 1}));
}

TEST(StackOps, OnlyTheCurrentFramesValuesCount)
{
    // The caller's values are out of reach of the callee.
    Asm a(kLayout);
    int callee = a.label();
    a.func();
    push_sequence(a, 3);
    a.op(CALLF, {addr_of(callee), discard()});
    a.op(QUIT, {});
    a.bind(callee);
    a.func();
    a.op(STKCOUNT, {res(0)});
    // The callee has pushed nothing, so even index 0 is out of range, although the caller's three
    // values lie further down the same stack.
    a.op(STKPEEK, {imm(0), res(1)});
    a.op(RETURN, {imm(0)});
    EXPECT_FATAL(a.build(), "Stkpeek outside current stack range.");
}

TEST(StackOps, LimitsAreFatal)
{
    struct Case {
        int pushed;
        uint32_t opcode;
        std::vector<uint32_t> operands;
        const char *message;
    };
    // With two values pushed, the valid peek indexes are 0 and 1. The stkcopy count 0x40000001
    // times 4 wraps to 4 in 32 bits, so a limit check on the byte size alone would let it pass.
    const std::vector<Case> cases = {
        {2, STKPEEK, {2}, "Stkpeek outside current stack range."},
        {2, STKPEEK, {0xFFFFFFFF}, "Stkpeek outside current stack range."},
        {1, STKSWAP, {}, "Stack underflow in stkswap."},
        {2, STKCOPY, {0xFFFFFFFF}, "Negative operand in stkcopy."},
        {2, STKCOPY, {3}, "Stack underflow in stkcopy."},
        {2, STKCOPY, {0x40000001}, "Stack underflow in stkcopy."},
        {2, STKROLL, {0xFFFFFFFF, 1}, "Negative operand in stkroll."},
        {2, STKROLL, {3, 1}, "Stack underflow in stkroll."},
        {0, ADD, {}, "Stack underflow in operand."},
    };
    for (const Case &c : cases) {
        Asm a(kLayout);
        a.func();
        push_sequence(a, c.pushed);
        if (c.opcode == ADD) {
            a.op(ADD, {stk(), imm(1), discard()});
        } else if (c.opcode == STKPEEK) {
            a.op(STKPEEK, {imm(c.operands[0]), res(0)});
        } else if (c.opcode == STKSWAP) {
            a.op(STKSWAP, {});
        } else if (c.opcode == STKCOPY) {
            a.op(STKCOPY, {imm(c.operands[0])});
        } else {
            a.op(STKROLL, {imm(c.operands[0]), imm(c.operands[1])});
        }
        a.op(QUIT, {});
        EXPECT_FATAL(a.build(), c.message);
    }
}

TEST(StackOps, OverflowWhenTheStackIsFull)
{
    // 256-byte stack, 12-byte start frame: room for 61 values.
    auto image = [](int values, bool copy) {
        Asm a(kLayout);
        // 256 - 12 = 244 bytes remain for values, which is 61 words of 4 bytes.
        a.header.stack_size = 0x100;
        a.func();
        push_sequence(a, values);
        if (copy)
            a.op(STKCOPY, {imm(2)});
        a.op(STKCOUNT, {res(0)});
        a.op(QUIT, {});
        return a.build();
    };
    run_image(image(61, false));
    EXPECT_EQ(result(0), 61u);
    // A full stack is legal: the pointer may equal the stack size. A 62nd value would end at 260.
    EXPECT_EQ(vm->stack_ptr, 256u);
    EXPECT_FATAL(image(62, false), "Stack overflow in store operand.");
    // stkcopy adds two values, so 59 + 2 = 61 just fits, while 60 + 2 = 62 does not and must be
    // refused by the opcode's own check.
    run_image(image(59, true));
    EXPECT_EQ(result(0), 61u);
    EXPECT_FATAL(image(60, true), "Stack overflow in stkcopy.");
}

} // namespace
