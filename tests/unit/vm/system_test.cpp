// Random numbers, gestalt, the output-system opcodes as the loop runs them,
// debugtrap, and the fatal errors of calls and call stubs.
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "vm_asm.h"
#include "vm/host.h"
#include "vm/output.h"

using namespace vmtest;

namespace {

TEST(Random, RangesBySign)
{
    Asm a(kLayout);
    // The single local is the loop counter, counting down from 200. Each pass consumes what it
    // pushes, so the stack doesn't grow over the passes.
    a.func(0xC1, {{4, 1}});
    // A fixed seed makes the draws, and so the counters below, the same on each run.
    a.op(SETRANDOM, {imm(1234)});
    a.op(COPY, {imm(200), loc(0)});
    int loop = a.bind_new();
    // Slot 0 counts draws of random 1 that were not 0, slot 1 the same for
    // random -1, slot 2 counts random -6 outside -5..0, slot 3 random 6
    // outside 0..5; slot 4 counts random -6 that gave -5 (the range's end).
    auto count_unless = [&](uint32_t branch, std::initializer_list<Operand> loads, int counter) {
        // Emits a branch over an add, so the counter slot grows by one whenever the branch is not
        // taken. The branch consumes its loads either way.
        int skip = a.label();
        std::vector<Operand> ops(loads);
        ops.push_back(branch_to(skip));
        // One load plus the branch target makes two operands, as for jz. The comparing jumps have
        // two loads and so three operands.
        if (ops.size() == 2)
            a.op(branch, {ops[0], ops[1]});
        else
            a.op(branch, {ops[0], ops[1], ops[2]});
        a.op(ADD, {mem(slot(counter)), imm(1), mem(slot(counter))});
        a.bind(skip);
    };
    a.op(RANDOM, {imm(1), stk()});
    count_unless(JZ, {stk()}, 0);
    a.op(RANDOM, {imm(0xFFFFFFFF), stk()});
    count_unless(JZ, {stk()}, 1);
    a.op(RANDOM, {imm(static_cast<uint32_t>(-6)), stk()});
    // The draw is needed twice, by the test for -5 and by the range check, and each of them pops
    // its copy.
    a.op(STKCOPY, {imm(1)});
    count_unless(JNE, {stk(), imm(static_cast<uint32_t>(-5))}, 4);
    // Adding 5 lets one unsigned comparison check both ends of the range: -5 becomes 0 and 0
    // becomes 5, while 1 would become 6 and -6 would become 0xFFFFFFFF, both above 5.
    a.op(ADD, {stk(), imm(5), stk()}); // 0..5 when in range
    count_unless(JLEU, {stk(), imm(5)}, 2);
    a.op(RANDOM, {imm(6), stk()});
    count_unless(JLTU, {stk(), imm(6)}, 3);
    a.op(SUB, {loc(0), imm(1), loc(0)});
    a.op(JNZ, {loc(0), branch_to(loop)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(result(0), 0u);
    EXPECT_EQ(result(1), 0u);
    EXPECT_EQ(result(2), 0u);
    EXPECT_EQ(result(3), 0u);
    // About one draw in six should be -5, some 33 of 200. The bounds only ask that the value turns
    // up and isn't the only one.
    EXPECT_GT(result(4), 0u);
    EXPECT_LT(result(4), 200u);
}

TEST(Random, SameSeedSameSequenceAndFullWords)
{
    auto image = [] {
        Asm a(kLayout);
        a.func();
        a.op(SETRANDOM, {imm(1234)});
        for (int i = 0; i < 16; i++)
            a.op(RANDOM, {imm(0), res(i)});
        a.op(QUIT, {});
        return a.build();
    };
    run_image(image());
    // The first run's words are copied out here, since the slots are read from the machine's
    // memory and the second run fills them again.
    std::vector<uint32_t> first;
    for (int i = 0; i < 16; i++)
        first.push_back(result(i));
    run_image(image());
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(result(i), first[static_cast<size_t>(i)]);
    // The top bits come from the first draw: over many words about half are set.
    vm_set_random(vm->random, 99);
    int set = 0;
    // About 2000 of the 4000 top bits should be set, with a standard deviation near 32, so the
    // limits are wide. A generator that gave only 31 bits would leave the count at 0.
    for (int i = 0; i < 4000; i++)
        set += static_cast<int>(vm_random(vm->random) >> 31);
    EXPECT_GT(set, 1700);
    EXPECT_LT(set, 2300);
}

// A seed of 0 seeds afresh: sessions started at the same moment, in one
// process or in several, do not share a sequence.
TEST(Random, SeedZeroDiffersBetweenRunsAndProcesses)
{
    auto sequence = [] {
        vm_set_random(vm->random, 0);
        std::vector<glui32> words;
        for (int i = 0; i < 4; i++)
            words.push_back(vm_random(vm->random));
        return words;
    };
    std::vector<glui32> first = sequence();
    // Reseeds with 0 at once in the same process, so a seed taken only from a coarse clock would
    // repeat the sequence and fail here.
    EXPECT_NE(sequence(), first);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child begins with a copy of the parent's generator state and seeds at nearly the same
    // time, so neither the old state nor the clock alone can make the two sequences differ.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<glui32> words = sequence();
        ssize_t n = write(fds[1], words.data(), words.size() * sizeof(glui32));
        // _exit ends the child without running exit handlers or flushing the stdio buffers copied
        // from the parent, which would disturb the test program's own output.
        _exit(n == static_cast<ssize_t>(words.size() * sizeof(glui32)) ? 0 : 1);
    }
    std::vector<glui32> mine = sequence();
    std::vector<glui32> theirs(4);
    // Waits until the child has written. The 16 bytes are far below the size that a pipe writes in
    // one piece, so one read gets them together.
    ssize_t n = read(fds[0], theirs.data(), theirs.size() * sizeof(glui32));
    close(fds[0]);
    close(fds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    // Checked only after the descriptors are closed and the child is reaped, because a failed
    // ASSERT leaves the test at once.
    ASSERT_EQ(n, static_cast<ssize_t>(theirs.size() * sizeof(glui32)));
    EXPECT_NE(mine, theirs);

    vm_set_random(vm->random, 1);
    EXPECT_NE(vm_random(vm->random), first[0]) << "seed 0 must not act as a fixed seed";
}

TEST(Gestalt, Answers)
{
    // Each entry is the selector and its argument, then the expected answer. The index of an entry
    // is also its result slot, so the 20 entries use slots 0 to 19 and leave 30 and 31 free for
    // the heap check.
    const std::vector<std::pair<std::pair<uint32_t, uint32_t>, uint32_t>> cases = {
        {{0, 0}, 0x00030102}, {{1, 0}, 0x00000501}, {{2, 0}, 1}, {{3, 0}, 1}, {{4, 0}, 1},
        {{4, 1}, 1},          {{4, 2}, 1},          {{4, 20}, 0}, {{5, 0}, 1}, {{6, 0}, 1},
        {{7, 0}, 1},          {{8, 0}, 0},          {{9, 0}, 1}, {{10, 1}, 1}, {{10, 7}, 1},
        {{10, 0}, 0},         {{10, 8}, 0},         {{11, 0}, 1}, {{12, 0}, 0}, {{0x1234, 0}, 0},
    };
    Asm a(kLayout);
    a.func();
    for (size_t i = 0; i < cases.size(); i++)
        a.op(GESTALT, {imm(cases[i].first.first), imm(cases[i].first.second), res(static_cast<int>(i))});
    // The allocation comes after the table's queries because it changes an answer: selector 8
    // gives 0 while there is no heap and the heap's start address once there is one.
    a.op(MALLOC, {imm(16), res(30)});
    a.op(GESTALT, {imm(8), imm(0), res(31)});
    a.op(QUIT, {});
    run_image(a.build());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(result(static_cast<int>(i)), cases[i].second)
            << "gestalt " << cases[i].first.first << " " << cases[i].first.second;
    EXPECT_EQ(result(31), 0x2000u); // the heap starts at the old memory size
    EXPECT_EQ(result(30), 0x2000u);
}

TEST(OutputOpcodes, GetiosysPushesModeThenRock)
{
    Asm a(kLayout);
    int filter = a.label();
    a.func();
    a.op(0x149, {imm(1), addr_of(filter)}, 2); // the filter system with its function

    // The mode is stored first and the rock second, so the rock ends up on top and is popped
    // first.
    a.op(0x148, {stk(), stk()}, 2);
    a.op(COPY, {stk(), res(0)}); // rock on top
    a.op(COPY, {stk(), res(1)});
    a.op(0x149, {imm(0), imm(0)}, 2);
    a.op(QUIT, {});
    a.bind(filter);
    a.func(0xC1, {{4, 1}});
    a.op(RETURN, {imm(0)});
    run_image(a.build());
    EXPECT_EQ(result(1), 1u);
    // The label's address is asked for after build, when the code has been laid out.
    EXPECT_EQ(result(0), a.address(filter));
}

TEST(OutputOpcodes, FilterSystemPrintsThroughCalls)
{
    // Every character printed in the filter system goes to the game's
    // function, which appends it to a buffer in RAM.
    Asm a(kLayout);
    int filter = a.label();
    int text = a.label();
    a.func();
    // From here on each character is passed to the filter function as its one argument, which the
    // function finds in its local at offset 0.
    a.op(0x149, {imm(1), addr_of(filter)}, 2);
    a.op(0x70, {imm('A')});                // streamchar
    a.op(0x71, {imm(static_cast<uint32_t>(-42))}); // streamnum
    a.op(0x72, {addr_of(text)});           // streamstr of a Latin-1 string
    a.op(0x73, {imm('!')});                // streamunichar
    a.op(QUIT, {});
    a.bind(filter);
    a.func(0xC1, {{4, 1}});
    // Slot 0 is both the number of characters so far and the index of the next one, so the byte
    // must be stored before the count is raised.
    a.op(ASTOREB, {imm(kRam + 0x40), mem(slot(0)), loc(0)});
    a.op(ADD, {mem(slot(0)), imm(1), mem(slot(0))});
    a.op(RETURN, {imm(0)});
    a.bind(text);
    // 0xE0 marks a plain string of one byte per character, ended by the zero byte below.
    a.byte(0xE0);
    for (char c : std::string("xyz"))
        a.byte(static_cast<uint8_t>(c));
    a.byte(0);
    run_image(a.build());
    // Slot 0 gives the length, so the buffer needs no terminator. One character, three for -42,
    // three for xyz and one more make 8.
    std::string got(reinterpret_cast<const char *>(vm->memory + kRam + 0x40), result(0));
    EXPECT_EQ(got, "A-42xyz!");
    EXPECT_EQ(vm->stack_ptr, vm->values_start); // no stub left behind
}

TEST(Calls, MalformedCallsAreFatal)
{
    struct Case {
        // Raw bytes of the function: its type, then pairs of local size and count, ended by a pair
        // of zeros.
        std::vector<uint8_t> callee;
        const char *message;
    };
    // The callee's address is printed: it is the label's address, found below.
    const std::vector<Case> cases = {
        {{0xC5, 0, 0}, "Call to unknown type of function."},
        {{0xDF, 0, 0}, "Call to unknown type of function."},
        {{0x00, 0, 0}, "Call to non-function."},
        {{0xE0, 0, 0}, "Call to non-function."},
        {{0xC1, 3, 1, 0, 0}, "Illegal local type in locals-format list."},
        {{0xC0, 4, 255, 4, 255, 0, 0}, "Stack overflow in function call."},
        // The whole format is read before the frame is measured.
        {{0xC0, 4, 255, 4, 255, 3, 1, 0, 0}, "Illegal local type in locals-format list."},
    };
    for (const Case &c : cases) {
        Asm a(kLayout);
        int callee = a.label();
        a.func();
        a.op(CALLF, {addr_of(callee), discard()});
        a.op(QUIT, {});
        a.bind(callee);
        // Taken before the bytes are written, so it is the address of the type byte, the one the
        // message prints.
        uint32_t where = a.here();
        for (uint8_t b : c.callee)
            a.byte(b);
        std::string message = c.message;
        // Only the two "Call to" messages carry the address. rfind with position 0 tests for a
        // prefix.
        if (message.rfind("Call to", 0) == 0) {
            char hex[16];
            std::snprintf(hex, sizeof hex, " (%X)", where);
            message += hex;
        }
        // 1024 bytes of stack are too few for the callee with 255 + 255 locals of 4 bytes, 2040 in
        // all, while the start frame still fits.
        a.header.stack_size = 0x400;
        EXPECT_FATAL(a.build(), message);
    }
}

TEST(Calls, ArgumentLimitsAreFatal)
{
    {
        Asm a(kLayout);
        int f = a.label();
        a.func();
        a.op(COPY, {imm(1), stk()});
        // Asks for two arguments with one value on the stack. The function's address is a constant
        // operand and takes nothing from the stack.
        a.op(CALL, {addr_of(f), imm(2), discard()});
        a.op(QUIT, {});
        a.bind(f);
        a.func();
        a.op(RETURN, {imm(0)});
        EXPECT_FATAL(a.build(), "Stack underflow in arguments.");
    }
    {
        Asm a(kLayout);
        int f = a.label();
        a.func();
        a.op(CALL, {addr_of(f), imm(0xFFFFFFFF), discard()}); // never a huge allocation
        a.op(QUIT, {});
        a.bind(f);
        a.func();
        a.op(RETURN, {imm(0)});
        EXPECT_FATAL(a.build(), "Stack underflow in arguments.");
    }
    {
        // 0xC0: the arguments and their count must fit below the end of the stack.
        Asm a(kLayout);
        a.header.stack_size = 0x100;
        int f = a.label();
        a.func();
        for (int i = 0; i < 20; i++)
            a.op(COPY, {imm(0), stk()});
        a.op(CALL, {addr_of(f), imm(20), discard()});
        a.op(QUIT, {});
        a.bind(f);
        // The 40 locals take 160 bytes, and the 20 arguments with their count 84 more. With the 12
        // bytes of the start frame that already makes 256, before the callee's frame header. The
        // locals alone would fit, so it is the arguments that overflow.
        a.func(0xC0, {{4, 40}});
        a.op(RETURN, {imm(0)});
        EXPECT_FATAL(a.build(), "Stack overflow in function arguments.");
    }
}

TEST(Calls, StubErrors)
{
    // A trivial program is run first so that the machine has a stack and a start frame, on which
    // the stub functions are then called directly.
    run_image([] {
        Asm a(kLayout);
        a.func();
        a.op(QUIT, {});
        return a.build();
    }());
    // Leaves exactly one stub above the start frame's values. Fatal messages go to glk_output,
    // which is pointed at stderr because the death tests match against that stream.
    auto with_stub = [](glui32 type) {
        tallow->glk_output = stderr;
        vm->stack_ptr = vm->values_start;
        push_stub(type, 0);
    };
    // The comma expression runs in a child process, so its changes to the stack pointer and the
    // output don't reach this one. Eight bytes are too few to hold a stub.
    EXPECT_EXIT((tallow->glk_output = stderr, vm->stack_ptr = 8, pop_stub(0)), ::testing::ExitedWithCode(2),
                literally("Vellum fatal error: Stack underflow in callstub.\n"));
    EXPECT_EXIT((tallow->glk_output = stderr, vm->stack_ptr = 8, pop_print_stub()), ::testing::ExitedWithCode(2),
                literally("Vellum fatal error: Stack underflow in callstub.\n"));
    // The two pop functions accept different stub types: 0x11 ends a string and is an error for a
    // function's return, while type 1 is an error at the end of a string.
    EXPECT_EXIT((with_stub(0x11), pop_stub(0)), ::testing::ExitedWithCode(2),
                literally("Vellum fatal error: String-terminator call stub at end of function call.\n"));
    EXPECT_EXIT((with_stub(1), pop_print_stub()), ::testing::ExitedWithCode(2),
                literally("Vellum fatal error: Function-terminator call stub at end of string.\n"));
    EXPECT_EXIT((with_stub(7), pop_stub(0)), ::testing::ExitedWithCode(2),
                literally("Vellum fatal error: Unknown destination type in store operand.\n"));
    with_stub(0x11);
    PrintResume done = pop_print_stub();
    EXPECT_TRUE(done.finished);
    // push_stub saves the current pc, so it must be set before the push for the stub to resume at
    // 0x1234.
    vm->pc = 0x1234;
    with_stub(0x10);
    // Overwrites the stub's word 12 bytes below the top, which pop_print_stub must hand back as
    // the bit number. Type 0x10 resumes a string, where 0x11 finishes the printing.
    set_stack_word(vm->stack_ptr - 12, 5);
    PrintResume resume = pop_print_stub();
    EXPECT_FALSE(resume.finished);
    EXPECT_EQ(resume.addr, 0x1234u);
    EXPECT_EQ(resume.bit, 5u);
    // with_stub also ran in this process, so the output is reset here and later tests don't
    // inherit stderr.
    tallow->glk_output = nullptr;
}

TEST(System, DebugtrapAndUnlistedOpcodes)
{
    Asm a(kLayout);
    a.func();
    // The operand is printed as a signed number, so 0xFFFFFFFE appears as -2. The opcode itself
    // ends the run, and so no quit follows.
    a.op(DEBUGTRAP, {imm(0xFFFFFFFE)});
    EXPECT_FATAL(a.build(), "user debugtrap encountered. (-2)");
}

} // namespace
