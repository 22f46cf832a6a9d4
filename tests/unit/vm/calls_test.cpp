// Calls, frames, returns, branches, catch and throw.
#include <utility>

#include "vm_asm.h"

using namespace vmtest;

namespace {

TEST(Frames, LocalsFormatIsPaddedAndLocalsAligned)
{
    // (4, 2), (1, 1): three pairs with the end pair, so one more (0, 0);
    // locals at 16, 9 bytes of locals padded to 12, frame length 28.
    Asm a(kLayout);
    a.func(0xC1, {{4, 2}, {1, 1}});
    a.op(COPY, {imm(0x11223344), loc(4)});
    a.op(COPY, {imm(0xAB), loc(8)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(vm->frame_ptr, 0u);
    EXPECT_EQ(stack_word(0), 28u);
    EXPECT_EQ(stack_word(4), 16u);
    EXPECT_EQ(vm->locals_start, 16u);
    EXPECT_EQ(vm->values_start, 28u);
    const unsigned char format[8] = {4, 2, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(vm->stack + 8, format, 8), 0);
    EXPECT_EQ(stack_word(16 + 4), 0x11223344u);
    EXPECT_EQ(vm->stack[16 + 8], 0xAB);

    // (1, 1), (4, 1): the 4-byte local sits at offset 4, not 1.
    Asm c(kLayout);
    int callee = c.label();
    c.func(0xC1);
    c.op(CALLFII, {addr_of(callee), imm(0x7F), imm(0x12345678), discard()});
    c.op(QUIT, {});
    c.bind(callee);
    c.byte(0xC1);
    c.raw({1, 1, 4, 1, 0, 0});
    c.op(COPY, {loc(0), res(0)});
    c.op(COPY, {loc(4), res(1)});
    c.op(RETURN, {imm(0)});
    run_image(c.build());
    EXPECT_EQ(result(0), 0x7Fu);
    EXPECT_EQ(result(1), 0x12345678u);
}

TEST(Frames, ArgumentsFillLocalsOrGoOnTheStack)
{
    Asm a(kLayout);
    int three = a.label(), narrow = a.label(), stacked = a.label();
    a.func();
    a.op(COPY, {imm(5), stk()}); // arguments for call: pushed last first
    a.op(COPY, {imm(4), stk()});
    a.op(COPY, {imm(3), stk()});
    a.op(COPY, {imm(2), stk()});
    a.op(COPY, {imm(1), stk()});
    a.op(CALL, {addr_of(three), imm(5), res(0)});         // 5 arguments into 3 locals
    a.op(CALLFI, {addr_of(three), imm(9), res(1)});       // 1 argument; the rest stay 0
    a.op(CALLFI, {addr_of(narrow), imm(0x12345678), res(2)});
    a.op(CALLFII, {addr_of(stacked), imm(0xA), imm(0xB), res(3)});
    a.op(QUIT, {});

    a.bind(three); // returns l0 + 100*l1 + 10000*l2
    a.func(0xC1, {{4, 3}});
    a.op(MUL, {loc(4), imm(100), loc(4)});
    a.op(MUL, {loc(8), imm(10000), loc(8)});
    a.op(ADD, {loc(0), loc(4), loc(0)});
    a.op(ADD, {loc(0), loc(8), stk()});
    a.op(RETURN, {stk()});

    a.bind(narrow);
    a.func(0xC1, {{2, 1}});
    a.op(RETURN, {loc(0)});

    a.bind(stacked); // value stack on entry, top first: 2, 10, 11
    a.func(0xC0);
    a.op(STKCOUNT, {res(4)});
    a.op(COPY, {stk(), res(5)});
    a.op(COPY, {stk(), res(6)});
    a.op(COPY, {stk(), res(7)});
    a.op(RETURN, {imm(77)});
    run_image(a.build());
    EXPECT_EQ(result(0), 1u + 200 + 30000);
    EXPECT_EQ(result(1), 9u);
    EXPECT_EQ(result(2), 0x5678u);
    EXPECT_EQ(result(3), 77u);
    EXPECT_EQ(result(4), 3u);
    EXPECT_EQ(result(5), 2u);
    EXPECT_EQ(result(6), 0xAu);
    EXPECT_EQ(result(7), 0xBu);
}

TEST(Frames, ResultsReachEveryDestinationType)
{
    Asm a(kLayout);
    int seven = a.label();
    a.func(0xC1, {{4, 1}});
    a.op(CALLF, {addr_of(seven), loc(0)});   // into a local
    a.op(CALLF, {addr_of(seven), stk()});    // onto the stack
    a.op(CALLF, {addr_of(seven), discard()});
    a.op(CALLF, {addr_of(seven), res(1)});   // into memory
    a.op(COPY, {loc(0), res(0)});
    a.op(STKCOUNT, {res(2)});
    a.op(COPY, {stk(), res(3)});
    a.op(CALLFIII, {addr_of(seven), imm(1), imm(2), imm(3), res(4)});
    a.op(QUIT, {});
    a.bind(seven);
    a.func(0xC1);
    a.op(RETURN, {imm(7)});
    run_image(a.build());
    EXPECT_EQ(result(0), 7u);
    EXPECT_EQ(result(1), 7u);
    EXPECT_EQ(result(2), 1u);
    EXPECT_EQ(result(3), 7u);
    EXPECT_EQ(result(4), 7u);
}

TEST(Frames, TailcallReturnsToTheCallersCaller)
{
    Asm a(kLayout);
    int middle = a.label(), last = a.label();
    a.func();
    a.op(CALLFI, {addr_of(middle), imm(4), res(0)});
    a.op(QUIT, {});
    a.bind(middle);
    a.func(0xC1, {{4, 1}});
    a.op(ADD, {loc(0), imm(1), stk()});
    a.op(COPY, {imm(0x55), stk()});
    a.op(TAILCALL, {addr_of(last), imm(1)}); // passes the top value only
    a.op(RETURN, {imm(0xBAD)});
    a.bind(last);
    a.func(0xC1, {{4, 1}});
    a.op(STKCOUNT, {res(1)});
    a.op(RETURN, {loc(0)});
    run_image(a.build());
    EXPECT_EQ(result(0), 0x55u);
    EXPECT_EQ(result(1), 0u);
    EXPECT_EQ(vm->stack_ptr, vm->values_start); // back in the start function, nothing left over
}

// Branch offsets 0 and 1 return them; 2 is the next instruction; other offsets
// count from the end of the instruction, minus 2.
TEST(Branches, SpecialOffsets)
{
    Asm a(kLayout);
    int f = a.label();
    a.func();
    a.op(CALLFI, {addr_of(f), imm(0), res(0)});
    a.op(CALLFI, {addr_of(f), imm(1), res(1)});
    a.op(CALLFI, {addr_of(f), imm(2), res(2)});
    a.op(QUIT, {});
    a.bind(f);
    a.func(0xC1, {{4, 1}});
    a.op(JUMP, {loc(0)});
    a.op(RETURN, {imm(0x99)});
    run_image(a.build());
    EXPECT_EQ(result(0), 0u);
    EXPECT_EQ(result(1), 1u);
    EXPECT_EQ(result(2), 0x99u);

    // A backward offset: a counting loop.
    Asm b(kLayout);
    b.func(0xC1, {{4, 1}});
    int loop = b.bind_new();
    b.op(ADD, {loc(0), imm(1), loc(0)});
    b.op(JLT, {loc(0), imm(5), branch_to(loop)});
    b.op(COPY, {loc(0), res(0)});
    b.op(QUIT, {});
    run_image(b.build());
    EXPECT_EQ(result(0), 5u);

    // Offset 0xFFFFFFFF lands 3 bytes before the next instruction. The
    // instruction jeq 0x31 0x31 -1 (24 11 01 31 31 FF) ends in the bytes
    // 31 31 FF, which read as "return -1".
    Asm c(kLayout);
    int g = c.label();
    c.func();
    c.op(CALLF, {addr_of(g), res(3)});
    c.op(QUIT, {});
    c.bind(g);
    c.func();
    c.op(JEQ, {imm_mode(1, 0x31), imm_mode(1, 0x31), imm_mode(1, 0xFF)});
    c.op(RETURN, {imm(0)});
    run_image(c.build());
    EXPECT_EQ(result(3), 0xFFFFFFFFu);
}

TEST(CatchThrow, ThrowToAStackStoredToken)
{
    Asm a(kLayout);
    int thrower = a.label(), caught = a.label();
    a.func();
    a.op(CATCH, {stk(), branch_to(caught)}); // token pushed above the stub
    // Not reached after a throw: the catch branch runs first.
    a.op(COPY, {stk(), res(1)});              // the thrown value, stored by the catch's S1
    a.op(STKCOUNT, {res(2)});
    a.op(QUIT, {});
    a.bind(caught);
    a.op(COPY, {stk(), res(0)});              // the token
    a.op(CALLFI, {addr_of(thrower), mem(slot(0)), discard()});
    a.op(COPY, {imm(0xBAD), res(1)});
    a.op(QUIT, {});
    a.bind(thrower);
    a.func(0xC1, {{4, 1}});
    a.op(COPY, {imm(1), stk()});
    a.op(THROW, {imm(0x1234), loc(0)});
    run_image(a.build());
    EXPECT_EQ(result(0), 12u + 16);   // the start frame is 12 bytes, the stub 16
    EXPECT_EQ(result(1), 0x1234u);
    EXPECT_EQ(result(2), 0u);
}

TEST(CatchThrow, BadTokensAreFatal)
{
    for (uint32_t token : {3u, 0x400u, 8u}) {
        Asm a(kLayout);
        a.func();
        a.op(THROW, {imm(0), imm(token)});
        EXPECT_FATAL(a.build(), "Invalid catch token in throw. (" + std::string(token == 3 ? "3" : token == 8 ? "8" : "400") + ")");
    }
    // A token inside the stack that is not above a call stub: the word it
    // finds as a frame is no frame below it.
    Asm b(kLayout);
    b.func();
    for (int i = 0; i < 4; i++)
        b.op(COPY, {imm(0x7FFFFFF0), stk()});
    b.op(THROW, {imm(0), imm(28)});
    EXPECT_FATAL(b.build(), "Call stub names an invalid call frame. (7FFFFFF0)");
}

TEST(Frames, ReturnFromTheStartFunctionEndsTheRun)
{
    Asm a(kLayout);
    a.func();
    a.op(COPY, {imm(1), res(0)});
    a.op(RETURN, {imm(0)});
    a.op(COPY, {imm(2), res(0)});
    run_image(a.build());
    EXPECT_TRUE(vm->stopped);
    EXPECT_EQ(vm->stack_ptr, 0u);
    EXPECT_EQ(result(0), 1u);
}

TEST(Frames, TakeArgumentsGrowsBeyondThirtyTwo)
{
    Asm a(kLayout);
    int sum = a.label();
    a.func();
    for (int i = 1; i <= 33; i++)
        a.op(COPY, {imm(static_cast<uint32_t>(i)), stk()});
    a.op(CALL, {addr_of(sum), imm(33), res(0)});
    for (int i = 1; i <= 40; i++)
        a.op(COPY, {imm(static_cast<uint32_t>(i)), stk()});
    a.op(CALL, {addr_of(sum), imm(40), res(1)});
    for (int i = 1; i <= 50; i++)
        a.op(COPY, {imm(static_cast<uint32_t>(i)), stk()});
    a.op(CALL, {addr_of(sum), imm(50), res(3)});
    a.op(QUIT, {});
    a.bind(sum); // sums its stack arguments; checks the first is on top
    a.func(0xC0, {{4, 2}});
    a.op(COPY, {stk(), loc(0)});                 // count
    a.op(COPY, {stk(), res(2)});                 // first argument
    a.op(ADD, {mem(slot(2)), imm(0), loc(4)});
    int loop = a.bind_new();
    a.op(SUB, {loc(0), imm(1), loc(0)});
    int done = a.label();
    a.op(JZ, {loc(0), branch_to(done)});
    a.op(ADD, {loc(4), stk(), loc(4)});
    a.op(JUMP, {branch_to(loop)});
    a.bind(done);
    a.op(RETURN, {loc(4)});
    run_image(a.build());
    EXPECT_EQ(result(0), 33u * 34 / 2);
    EXPECT_EQ(result(1), 40u * 41 / 2);
    EXPECT_EQ(result(3), 50u * 51 / 2);
    EXPECT_EQ(result(2), 50u); // the last value pushed is the first argument
    // Made for 33 (41 entries), large enough for 40, grown for 50.
    EXPECT_EQ(argument_capacity(), 58u);
}

TEST(Frames, StackLimitsOfFramesAndStubs)
{
    // Start frame: 12 bytes. With 57 values the stack holds 240 bytes, so a
    // stub ends exactly at 256 (allowed); the callee's frame then starts at
    // 256 and overflows.
    auto image = [](int values) {
        Asm a(kLayout);
        a.header.stack_size = 0x100;
        int f = a.label();
        a.func();
        for (int i = 0; i < values; i++)
            a.op(COPY, {imm(0), stk()});
        a.op(CALLF, {addr_of(f), discard()});
        a.op(QUIT, {});
        a.bind(f);
        a.func();
        a.op(RETURN, {imm(0)});
        return a.build();
    };
    EXPECT_FATAL(image(57), "Stack overflow in function call.");
    EXPECT_FATAL(image(58), "Stack overflow in callstub.");
}

// An accelerated function takes no frame, but its call stub must still fit:
// with 57 values the stub ends at 256 and the call returns; with 58 it
// does not fit. Both paths, the callf family and call alike.
TEST(Frames, AcceleratedCallsNeedRoomForTheirStub)
{
    for (bool popped : {false, true}) {
        auto image = [popped](int values) {
            Asm a(kLayout);
            a.header.stack_size = 0x100;
            int f = a.label();
            a.func();
            a.op(ACCELFUNC, {imm(1), addr_of(f)}); // Z__Region
            for (int i = 0; i < values; i++)
                a.op(COPY, {imm(0), stk()});
            if (popped)
                a.op(CALL, {addr_of(f), imm(0), res(0)});
            else
                a.op(CALLF, {addr_of(f), res(0)});
            a.op(COPY, {imm(7), res(1)});
            a.op(QUIT, {});
            a.bind(f);
            a.func();
            a.op(RETURN, {imm(5)});
            return a.build();
        };
        run_image(image(57));
        EXPECT_EQ(result(0), 0u) << popped; // Z__Region of address 0
        EXPECT_EQ(result(1), 7u) << popped;
        EXPECT_FATAL(image(58), "Stack overflow in callstub.");
    }
}

} // namespace

// A call to an address beyond memory, the last address of all included,
// is fatal on both paths, twice over in a loop as on the first call.
TEST(Frames, CallsBeyondMemoryAreFatal)
{
    const std::pair<uint32_t, const char *> cases[] = {{0xFFFFFFFFu, "-1"}, {0xFFFFFF00u, "-100"}};
    for (const auto &[target, shown] : cases) {
        Asm a(kLayout);
        a.func();
        int loop = a.bind_new();
        a.op(CALLF, {imm(target), discard()});
        a.op(JUMP, {branch_to(loop)});
        EXPECT_FATAL(a.build(), std::string("Memory access out of range (") + shown + ")");
    }
}
