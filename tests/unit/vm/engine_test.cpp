// The instruction cache against the plain loop: every operand kind of the
// specialised handlers, code that the cache must not keep (bytes in RAM,
// changed acceleration), branches to the instruction itself, and undo taken
// and restored while cached code runs. Each image runs with the cache on and
// off, and both runs must leave the same results.
#include "vm_asm.h"
#include "vm/engine.h"

using namespace vmtest;

namespace {

constexpr uint32_t SAVEUNDO = 0x125, RESTOREUNDO = 0x126;

// How an image runs: through the plain loop alone; with the cache decoding
// code the first time it runs; with the cache as the interpreter has it,
// the plain loop running code the first time and the engine after.
enum class Path { plain, eager, lazy };

// Runs the image along one path and returns the first `slots` result words.
std::vector<uint32_t> results_of(const std::vector<uint8_t> &image, int slots, Path path)
{
    bool saved = vm->instruction_cache_enabled;
    bool saved_eager = decode_at_first_run();
    vm->instruction_cache_enabled = path != Path::plain;
    decode_at_first_run() = path == Path::eager;
    run_image(image);
    vm->instruction_cache_enabled = saved;
    decode_at_first_run() = saved_eager;
    std::vector<uint32_t> out;
    for (int i = 0; i < slots; i++)
        out.push_back(result(i));
    return out;
}

// Runs along every path, checks they agree, and returns the eager run's
// results.
std::vector<uint32_t> every_path(const std::vector<uint8_t> &image, int slots)
{
    std::vector<uint32_t> plain = results_of(image, slots, Path::plain);
    std::vector<uint32_t> lazy = results_of(image, slots, Path::lazy);
    std::vector<uint32_t> cached = results_of(image, slots, Path::eager);
    for (int i = 0; i < slots; i++) {
        EXPECT_EQ(cached[i], plain[i]) << "slot " << i;
        EXPECT_EQ(lazy[i], plain[i]) << "slot " << i << " (decoded when run again)";
    }
    return cached;
}

// One load kind with the value it gives. The stack kind's value is pushed
// just before the instruction; memory kinds read words set up in RAM.
enum Kind { K0, K1, K2, K4, LOC, STK, MEM, RAMREL };
constexpr Kind kLoadKinds[] = {K0, K1, K2, K4, LOC, STK, MEM, RAMREL};
constexpr uint32_t kMemSlot = 200, kRamSlot = 201; // where M and R kinds read
constexpr uint32_t kLocalValue = 0x55, kStackValue = 0x66, kMemValue = 0x77, kRamValue = 0x88;

uint32_t kind_value(Kind k)
{
    switch (k) {
    case K0: return 0;
    case K1: return 3;
    case K2: return 0x123;
    case K4: return 0x1F0;
    case LOC: return kLocalValue;
    case STK: return kStackValue;
    case MEM: return kMemValue;
    case RAMREL: return kRamValue;
    }
    return 0;
}

// The operand for a kind; constants keep their width even when a shorter
// one would do, so each width is decoded.
Operand kind_operand(Kind k)
{
    switch (k) {
    case K0: return imm_mode(0, 0);
    case K1: return imm_mode(1, 3);
    case K2: return imm_mode(2, 0x123);
    case K4: return imm_mode(3, 0x1F0);
    case LOC: return loc(4);
    case STK: return stk();
    case MEM: return mem(slot(kMemSlot));
    case RAMREL: return ram(4 * kRamSlot);
    }
    return imm(0);
}

// A function with two locals whose second holds kLocalValue, and the words
// the memory kinds read.
void operand_prologue(Asm &a)
{
    a.header.end_mem = 0x2000;
    a.header.ext_start = kRam + 0x1000;
    a.put4(slot(kMemSlot), kMemValue);
    a.put4(slot(kRamSlot), kRamValue);
    a.func(0xC1, {{4, 3}});
    a.op(COPY, {imm(kLocalValue), loc(4)});
}

void push_stack_operands(Asm &a, Kind x, Kind y)
{
    if (y == STK)
        a.op(COPY, {imm(kStackValue), stk()});
    if (x == STK)
        a.op(COPY, {imm(kStackValue), stk()});
}

struct ValueOp {
    uint32_t opcode;
    const char *name;
    uint32_t (*apply)(uint32_t, uint32_t);
};

// Every pair of load kinds, and every store kind, for the specialised
// two-operand value opcodes (aload's reads stay in ROM: the image's bytes).
TEST(EngineOperands, ValueOpcodesAgreeForEveryOperandKind)
{
    const ValueOp ops[] = {
        {ADD, "add", [](uint32_t x, uint32_t y) { return x + y; }},
        {SUB, "sub", [](uint32_t x, uint32_t y) { return x - y; }},
        {MUL, "mul", [](uint32_t x, uint32_t y) { return x * y; }},
        {BITAND, "bitand", [](uint32_t x, uint32_t y) { return x & y; }},
        {ALOAD, "aload", nullptr},
        {ALOADB, "aloadb", nullptr},
    };
    for (const ValueOp &op : ops) {
        Asm a(kLayout);
        operand_prologue(a);
        int n = 0;
        std::vector<std::pair<Kind, Kind>> pairs;
        for (Kind x : kLoadKinds)
            for (Kind y : kLoadKinds) {
                push_stack_operands(a, x, y);
                a.op(op.opcode, {kind_operand(x), kind_operand(y), res(n)});
                pairs.push_back({x, y});
                n++;
            }
        // The other store kinds, with constant operands.
        a.op(op.opcode, {imm_mode(1, 3), imm_mode(2, 0x123), discard()});
        a.op(op.opcode, {imm_mode(1, 3), imm_mode(2, 0x123), loc(8)});
        a.op(COPY, {loc(8), res(n++)});
        a.op(op.opcode, {imm_mode(1, 3), imm_mode(2, 0x123), stk()});
        a.op(COPY, {stk(), res(n++)});
        a.op(op.opcode, {imm_mode(1, 3), imm_mode(2, 0x123), ram(4 * n)});
        n++;
        a.op(STKCOUNT, {res(n++)});
        a.op(QUIT, {});
        std::vector<uint8_t> image_bytes = a.build();
        std::vector<uint32_t> got = every_path(image_bytes, n);
        auto expected = [&](uint32_t x, uint32_t y) -> uint32_t {
            if (op.opcode == ALOAD)
                return load_word(image_bytes.data() + x + 4 * y);
            if (op.opcode == ALOADB)
                return image_bytes[x + y];
            return op.apply(x, y);
        };
        for (size_t i = 0; i < pairs.size(); i++)
            EXPECT_EQ(got[i], expected(kind_value(pairs[i].first), kind_value(pairs[i].second)))
                << op.name << " kinds " << pairs[i].first << "," << pairs[i].second;
        size_t k = pairs.size();
        for (int store = 0; store < 3; store++)
            EXPECT_EQ(got[k + store], expected(3, 0x123)) << op.name << " store kind " << store;
        EXPECT_EQ(got[k + 3], 0u) << op.name << ": the stack is left empty";
    }
}

// Every pair of load kinds for the specialised branches, taken and not.
TEST(EngineOperands, BranchesAgreeForEveryOperandKind)
{
    struct BranchOp {
        uint32_t opcode;
        bool (*test)(uint32_t, uint32_t);
    };
    const BranchOp ops[] = {
        {JEQ, [](uint32_t x, uint32_t y) { return x == y; }},
        {JNE, [](uint32_t x, uint32_t y) { return x != y; }},
        {JLT, [](uint32_t x, uint32_t y) { return int32_t(x) < int32_t(y); }},
        {JGEU, [](uint32_t x, uint32_t y) { return x >= y; }},
    };
    for (const BranchOp &op : ops) {
        Asm a(kLayout);
        operand_prologue(a);
        int n = 0;
        std::vector<std::pair<Kind, Kind>> pairs;
        for (Kind x : kLoadKinds)
            for (Kind y : kLoadKinds) {
                push_stack_operands(a, x, y);
                int taken = a.label();
                a.op(op.opcode, {kind_operand(x), kind_operand(y), branch_to(taken)});
                store_branch_taken(a, taken, n++);
                pairs.push_back({x, y});
            }
        // jz and jnz on every kind, and the branch offsets 0 and 1 (return).
        for (Kind x : kLoadKinds) {
            push_stack_operands(a, x, K0);
            int taken = a.label();
            a.op(JZ, {kind_operand(x), branch_to(taken)});
            store_branch_taken(a, taken, n++);
        }
        a.op(STKCOUNT, {res(n++)});
        a.op(QUIT, {});
        std::vector<uint32_t> got = every_path(a.build(), n);
        for (size_t i = 0; i < pairs.size(); i++)
            EXPECT_EQ(got[i], op.test(kind_value(pairs[i].first), kind_value(pairs[i].second)) ? 1u : 0u)
                << std::hex << op.opcode << " kinds " << pairs[i].first << "," << pairs[i].second;
        for (size_t i = 0; i < std::size(kLoadKinds); i++)
            EXPECT_EQ(got[pairs.size() + i], kind_value(kLoadKinds[i]) == 0 ? 1u : 0u);
        EXPECT_EQ(got.back(), 0u);
    }
}

// Calls with arguments of every kind, results stored to every kind, and
// returns through branch offsets 0 and 1.
TEST(EngineOperands, CallsAndReturnsAgree)
{
    Asm a(kLayout);
    operand_prologue(a);
    int sum = a.label(), ret_one = a.label();
    int n = 0;
    for (Kind x : kLoadKinds)
        for (Kind y : {K1, LOC, STK, MEM}) {
            push_stack_operands(a, x, y);
            a.op(CALLFII, {addr_of(sum), kind_operand(x), kind_operand(y), res(n++)});
        }
    a.op(CALLFI, {addr_of(sum), imm(5), loc(8)});
    a.op(COPY, {loc(8), res(n++)});
    a.op(CALLFI, {addr_of(sum), imm(6), stk()});
    a.op(COPY, {stk(), res(n++)});
    a.op(CALLF, {addr_of(ret_one), res(n++)});
    a.op(COPY, {imm(3), stk()});
    a.op(COPY, {imm(4), stk()});
    a.op(CALL, {addr_of(sum), imm(2), res(n++)}); // arguments from the stack
    a.op(STKCOUNT, {res(n++)});
    a.op(QUIT, {});
    // sum(x, y) = x + 2y, with a third local that must start at zero.
    a.bind(sum);
    a.byte(0xC1);
    a.raw({4, 3, 0, 0});
    a.op(ADD, {loc(4), loc(4), loc(4)});
    a.op(ADD, {loc(0), loc(4), loc(0)});
    a.op(ADD, {loc(0), loc(8), stk()});
    a.op(RETURN, {stk()});
    // Returns 1 through a branch with offset 1.
    a.bind(ret_one);
    a.byte(0xC1);
    a.raw({0, 0});
    a.op(JUMP, {imm_mode(1, 1)});
    std::vector<uint32_t> got = every_path(a.build(), n);
    int i = 0;
    for (Kind x : kLoadKinds)
        for (Kind y : {K1, LOC, STK, MEM}) {
            EXPECT_EQ(got[i], kind_value(x) + 2 * kind_value(y)) << x << "," << y;
            i++;
        }
    EXPECT_EQ(got[i++], 5u);
    EXPECT_EQ(got[i++], 6u);
    EXPECT_EQ(got[i++], 1u);
    EXPECT_EQ(got[i++], 4u + 2 * 3u);
    EXPECT_EQ(got[i++], 0u);
}

// The glk opcode through the engine: every load kind of the function's
// number and of the count of arguments it pops, and every store kind, on
// glk_gestalt (number 4) of gestalt_Version; a count the stack does not
// hold is fatal with the plain loop's message.
TEST(EngineOperands, GlkAgreesForEveryOperandKind)
{
    constexpr uint32_t kNumberSlot = 202, kCountSlot = 203;
    const Kind kinds[] = {K1, LOC, STK, MEM};
    auto operand = [&](Kind k, uint32_t value, Operand local, uint32_t at) {
        switch (k) {
        case K1: return imm(value);
        case LOC: return local;
        case STK: return stk();
        default: return mem(slot(static_cast<int>(at)));
        }
    };
    Asm a(kLayout);
    a.header.end_mem = 0x2000;
    a.header.ext_start = kRam + 0x1000;
    a.put4(slot(kNumberSlot), 4);
    a.put4(slot(kCountSlot), 2);
    a.func(0xC1, {{4, 3}});
    a.op(COPY, {imm(4), loc(0)});
    a.op(COPY, {imm(2), loc(8)});
    int n = 0;
    for (Kind x : kinds)
        for (Kind y : kinds) {
            a.op(COPY, {imm(0), stk()}); // the gestalt's second argument
            a.op(COPY, {imm(0), stk()}); // its selector, popped first
            if (y == STK)
                a.op(COPY, {imm(2), stk()});
            if (x == STK)
                a.op(COPY, {imm(4), stk()});
            a.op(GLK, {operand(x, 4, loc(0), kNumberSlot), operand(y, 2, loc(8), kCountSlot), res(n++)});
        }
    const std::vector<Operand> stores = {loc(4), stk(), discard()};
    for (const Operand &store : stores) {
        a.op(COPY, {imm(0), stk()});
        a.op(COPY, {imm(0), stk()});
        a.op(GLK, {imm(4), imm(2), store});
    }
    a.op(COPY, {imm(0), res(n)});
    a.op(COPY, {stk(), res(n++)}); // the store to the stack
    a.op(COPY, {loc(4), res(n++)});
    a.op(STKCOUNT, {res(n++)});
    a.op(QUIT, {});
    std::vector<uint32_t> got = every_path(a.build(), n);
    ASSERT_NE(got[0], 0u) << "gestalt_Version";
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(got[i], got[0]) << "kinds " << kinds[i / 4] << "," << kinds[i % 4];
    EXPECT_EQ(got[16], got[0]) << "stored to the stack";
    EXPECT_EQ(got[17], got[0]) << "stored to a local";
    EXPECT_EQ(got[18], 0u) << "the stack is left empty";

    // The second call finds no arguments on the stack: the same error as
    // the plain loop.
    Asm b(kLayout);
    int again = b.label(), push = b.label(), call = b.label();
    b.func(0xC1, {{4, 1}});
    b.bind(again);
    b.op(JZ, {loc(0), branch_to(push)});
    b.op(JUMP, {branch_to(call)});
    b.bind(push);
    b.op(COPY, {imm(0), stk()});
    b.op(COPY, {imm(0), stk()});
    b.bind(call);
    b.op(GLK, {imm(4), imm(2), discard()});
    b.op(ADD, {loc(0), imm(1), loc(0)});
    b.op(JLT, {loc(0), imm(2), branch_to(again)});
    b.op(QUIT, {});
    EXPECT_FATAL(b.build(), "Stack underflow in arguments.");
}

// An instruction whose first bytes are the last bytes of ROM and whose
// operands lie in RAM: the game changes its constant between two calls,
// and the second call must see the new value.
TEST(EngineCode, InstructionStraddlingTheEndOfRomReadsItsRamBytesAfresh)
{
    Asm a(kLayout);
    a.put(kRam, {0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0x31, 0x00}); // constant, address, return 0
    a.put4(kRam + 4, slot(10));
    int straddler = a.label();
    a.func();
    a.op(CALLF, {addr_of(straddler), discard()});
    a.op(COPY, {res(10), res(11)});
    a.op(COPY, {imm(0x22222222), mem(kRam)}); // the copy's constant operand
    a.op(CALLF, {addr_of(straddler), discard()});
    a.op(QUIT, {});
    while (a.here() < kRam - 5)
        a.byte(0); // nop
    a.bind(straddler);
    a.raw({0xC1, 0, 0, 0x40, 0x73}); // header, then copy: opcode and modes in ROM
    std::vector<uint32_t> got = every_path(a.build(), 12);
    EXPECT_EQ(got[11], 0x11111111u);
    EXPECT_EQ(got[10], 0x22222222u);
}

// Code that ends at most a few bytes before the end of ROM: an instruction
// that starts further from the end than the longest instruction is read
// with no check of each byte, one nearer byte by byte. Wherever the
// function lies, its records say what the plain loop reads: constants of
// 1, 2 and 4 bytes, locals, the stack and memory.
TEST(EngineCode, CodeJustBeforeTheEndOfRomDecodesAlike)
{
    auto body = [](Asm &a) {
        a.byte(0xC1);
        a.raw({4, 2, 0, 0}); // two locals
        a.op(COPY, {imm(0x12345678), loc(0)});
        a.op(ADD, {loc(0), imm(-2), loc(4)});
        a.op(SUB, {loc(4), imm(0x300), stk()});
        a.op(ADD, {stk(), res(12), res(10)});
        a.op(COPY, {loc(4), res(11)});
        a.op(RETURN, {imm(0)});
    };
    Asm sized(kLayout);
    const uint32_t from = sized.here();
    body(sized);
    const uint32_t length = sized.here() - from;
    // From the last bytes of ROM to further from its end than the longest
    // instruction (40 bytes).
    for (uint32_t gap = 0; gap < 64; gap++) {
        SCOPED_TRACE(gap);
        Asm a(kLayout);
        a.put4(slot(12), 7);
        int f = a.label();
        a.func();
        a.op(CALLF, {addr_of(f), discard()});
        a.op(CALLF, {addr_of(f), discard()});
        a.op(CALLF, {addr_of(f), discard()});
        a.op(QUIT, {});
        while (a.here() < kRam - gap - length)
            a.byte(0); // nop
        a.bind(f);
        body(a);
        ASSERT_EQ(a.here(), kRam - gap);
        std::vector<uint32_t> got = every_path(a.build(), 13);
        EXPECT_EQ(got[11], 0x12345676u);
        EXPECT_EQ(got[10], 0x12345676u - 0x300 + 7);
    }
}

// A function in RAM that the game rewrites between calls runs what is there
// at each call, and calls into ROM and back from it.
TEST(EngineCode, CodeInRamRunsAsWrittenNow)
{
    const uint32_t fn = kRam + 0x100;
    Asm b(kLayout);
    b.header.ext_start = kRam + 0x200;
    int helper = b.label();
    b.func();
    b.op(CALLF, {imm(fn), discard()});
    b.op(COPY, {res(5), res(6)});
    b.op(COPYB, {imm(0x42), mem(fn + 13)});
    b.op(CALLF, {imm(fn), discard()});
    b.op(QUIT, {});
    b.bind(helper);
    b.byte(0xC1);
    b.raw({0, 0});
    b.op(RETURN, {imm(0x100)});
    uint32_t helper_at = b.address(helper);
    std::vector<uint8_t> fn_code = {0xC1, 0, 0,
                                    0x81, 0x60, 0x83, 0, 0, 0, 0,
                                    0x10, 0x18, 0x07, 0x41, 0, 0, 0, 0,
                                    0x31, 0x00};
    store_word(fn_code.data() + 6, helper_at);
    store_word(fn_code.data() + 14, slot(5));
    b.put(fn, fn_code);
    std::vector<uint32_t> got = every_path(b.build(), 7);
    EXPECT_EQ(got[6], 0x141u);
    EXPECT_EQ(got[5], 0x142u);
}

// A branch whose target is its own address runs again: jnz pops the stack
// each time, so it loops until it pops the zero pushed first.
TEST(EngineCode, BranchToItsOwnAddress)
{
    Asm a(kLayout);
    a.func();
    a.op(COPY, {imm(0), stk()});
    for (int i = 0; i < 3; i++)
        a.op(COPY, {imm(1), stk()});
    int self = a.bind_new();
    a.op(JNZ, {stk(), branch_to(self)});
    a.op(STKCOUNT, {res(0)});
    a.op(COPY, {imm(7), res(1)});
    a.op(QUIT, {});
    std::vector<uint32_t> got = every_path(a.build(), 2);
    EXPECT_EQ(got[0], 0u);
    EXPECT_EQ(got[1], 7u);
}

// Code shared by two functions, first run (twice, so that it is decoded)
// in the frame with more locals: run in the smaller frame (reached by a
// jump, by falling into it, or as the start of a function called directly),
// a local that lies beyond that frame is fatal, and one within it is read
// as there, the first time and again.
TEST(EngineCode, SharedCodeInASmallerFrameChecksItsLocals)
{
    // branched: a conditional branch, whose target's record is never
    // kept (its block's frame is larger), so that each time it is taken it
    // goes through the stub that looks the target up.
    enum How { jumped, fell_into, called, branched };
    for (How how : {jumped, fell_into, called, branched}) {
        for (uint32_t offset : {0u, 4u}) {
            Asm a(kLayout);
            int big = a.label(), small = a.label(), shared = a.label();
            a.func();
            for (int i = 0; i < 2; i++)
                a.op(CALLF, {addr_of(big), res(1)});
            for (int i = 0; i < 2; i++)
                a.op(CALLF, {addr_of(small), res(2)});
            a.op(QUIT, {});
            a.bind(big);
            a.func(0xC1, {{4, 2}});
            a.op(COPY, {imm(9), loc(0)});
            a.op(COPY, {imm(9), loc(4)});
            a.op(JUMP, {branch_to(shared)});
            a.bind(small);
            a.func(0xC1, {{4, 1}});
            if (how != called) {
                a.op(COPY, {imm(5), loc(0)});
                if (how == jumped)
                    a.op(JUMP, {branch_to(shared)});
                if (how == branched)
                    a.op(JNZ, {loc(0), branch_to(shared)});
            }
            a.bind(shared); // for `called`, the first instruction of small
            a.op(RETURN, {loc(offset)});
            if (offset == 0) {
                std::vector<uint32_t> got = every_path(a.build(), 3);
                EXPECT_EQ(got[1], 9u) << how;
                EXPECT_EQ(got[2], how == called ? 0u : 5u) << how;
            } else {
                EXPECT_FATAL(a.build(), "Local variable outside the current call frame. (4)");
            }
        }
    }
}

// A function already run (and cached) and then bound to an accelerated
// function answers as the accelerated one; unbound again, as its code.
TEST(EngineCode, AccelerationChangesReachCachedFunctions)
{
    Asm a(kLayout);
    int f = a.label(), str = a.label();
    a.func();
    a.op(CALLFI, {addr_of(f), addr_of(str), res(0)});
    a.op(ACCELFUNC, {imm(1), addr_of(f)}); // Z__Region: 3 for a string
    a.op(CALLFI, {addr_of(f), addr_of(str), res(1)});
    a.op(ACCELFUNC, {imm(0), addr_of(f)});
    a.op(CALLFI, {addr_of(f), addr_of(str), res(2)});
    a.op(QUIT, {});
    a.bind(f);
    a.byte(0xC1);
    a.raw({4, 1, 0, 0});
    a.op(RETURN, {imm(77)});
    a.bind(str);
    a.raw({0xE0, 'x', 0});
    std::vector<uint32_t> got = every_path(a.build(), 3);
    EXPECT_EQ(got[0], 77u);
    EXPECT_EQ(got[1], 3u);
    EXPECT_EQ(got[2], 77u);
}

// One call through a local, run again and again, to a different function
// each round from a table: an accelerated one among them, which runs as
// code once the binding is undone midway (which forgets the cached code).
// Every round's result agrees along every path.
TEST(EngineCode, CallsThroughAVariableFollowTheirFunction)
{
    constexpr int kTable = 20, kOut = 40, kRounds = 10;
    Asm a(kLayout);
    int f = a.label(), g = a.label(), h = a.label(), done = a.label(), bound = a.label();
    a.func(0xC1, {{4, 2}});
    a.op(ACCELFUNC, {imm(1), addr_of(h)}); // Z__Region
    const int table[kRounds] = {f, g, f, h, h, g, f, h, f, f};
    for (int i = 0; i < kRounds; i++)
        a.op(COPY, {addr_of(table[i]), res(kTable + i)});
    int top = a.bind_new();
    a.op(JGE, {loc(0), imm(kRounds), branch_to(done)});
    a.op(JNE, {loc(0), imm(5), branch_to(bound)});
    a.op(ACCELFUNC, {imm(0), addr_of(h)});
    a.bind(bound);
    a.op(ALOAD, {imm(slot(kTable)), loc(0), loc(4)});
    a.op(CALLFI, {loc(4), loc(0), stk()});
    a.op(ASTORE, {imm(slot(kOut)), loc(0), stk()});
    a.op(ADD, {loc(0), imm(1), loc(0)});
    a.op(JUMP, {branch_to(top)});
    a.bind(done);
    a.op(QUIT, {});
    a.bind(f);
    a.func(0xC1, {{4, 1}});
    a.op(ADD, {loc(0), imm(100), stk()});
    a.op(RETURN, {stk()});
    a.bind(g);
    a.func(0xC1, {{4, 2}});
    a.op(MUL, {loc(0), imm(2), loc(4)});
    a.op(ADD, {loc(4), imm(1000), stk()});
    a.op(RETURN, {stk()});
    a.bind(h);
    a.func(0xC1, {{4, 1}});
    a.op(ADD, {loc(0), imm(7), stk()});
    a.op(RETURN, {stk()});
    std::vector<uint32_t> got = every_path(a.build(), kOut + kRounds);
    for (uint32_t i = 0; i < kRounds; i++) {
        const int fn = table[i];
        if (fn == f)
            EXPECT_EQ(got[kOut + i], i + 100) << "round " << i;
        else if (fn == g)
            EXPECT_EQ(got[kOut + i], 2 * i + 1000) << "round " << i;
        else if (i >= 5)
            EXPECT_EQ(got[kOut + i], i + 7) << "round " << i << " (unbound)";
        else
            EXPECT_NE(got[kOut + i], i + 7) << "round " << i << " (accelerated)";
    }
}

// Binding a function that has not been called yet leaves the cached calls
// of others as they are, and its own first call asks the table: the
// accelerated answer, then the code again once unbound.
TEST(EngineCode, AccelerationOfAFunctionNotYetCalled)
{
    Asm a(kLayout);
    int f = a.label(), g = a.label(), str = a.label();
    a.func();
    a.op(CALLFI, {addr_of(g), imm(4), res(0)});
    a.op(ACCELFUNC, {imm(1), addr_of(f)}); // Z__Region: 3 for a string
    a.op(CALLFI, {addr_of(f), addr_of(str), res(1)});
    a.op(CALLFI, {addr_of(g), imm(5), res(2)});
    a.op(ACCELFUNC, {imm(0), addr_of(f)});
    a.op(CALLFI, {addr_of(f), addr_of(str), res(3)});
    a.op(QUIT, {});
    a.bind(f);
    a.byte(0xC1);
    a.raw({4, 1, 0, 0});
    a.op(RETURN, {imm(77)});
    a.bind(g);
    a.byte(0xC1);
    a.raw({4, 1, 0, 0});
    a.op(ADD, {loc(0), imm(10), stk()});
    a.op(RETURN, {stk()});
    a.bind(str);
    a.raw({0xE0, 'x', 0});
    std::vector<uint32_t> got = every_path(a.build(), 4);
    EXPECT_EQ(got[0], 14u);
    EXPECT_EQ(got[1], 3u);
    EXPECT_EQ(got[2], 15u);
    EXPECT_EQ(got[3], 77u);
}

// Code that runs once is left to the plain loop and never decoded; code
// that runs again is decoded where it is come back to: a loop from its
// second round, a function from its second call. Results agree along every
// path whatever the number of rounds.
TEST(EngineCode, CodeIsDecodedWhenItRunsAgain)
{
    auto counting = [](uint32_t rounds) {
        Asm a(kLayout);
        int f = a.label(), done = a.label();
        a.func(0xC1, {{4, 1}});
        a.op(COPY, {imm(rounds), loc(0)});
        int top = a.bind_new();
        a.op(JZ, {loc(0), branch_to(done)});
        a.op(CALLFI, {addr_of(f), loc(0), stk()});
        a.op(ADD, {stk(), res(0), res(0)});
        a.op(SUB, {loc(0), imm(1), loc(0)});
        a.op(JUMP, {branch_to(top)});
        a.bind(done);
        a.op(QUIT, {});
        a.bind(f);
        a.func(0xC1, {{4, 1}});
        a.op(MUL, {loc(0), loc(0), stk()});
        a.op(RETURN, {stk()});
        return a.build();
    };
    for (uint32_t rounds : {0u, 1u, 2u, 5u}) {
        std::vector<uint32_t> got = every_path(counting(rounds), 1);
        EXPECT_EQ(got[0], rounds * (rounds + 1) * (2 * rounds + 1) / 6) << rounds << " rounds";
#ifndef VMTEST_PLAIN_LOOP
        // With no round, every instruction runs once; with one, the loop's
        // test runs twice.
        results_of(counting(rounds), 1, Path::lazy);
        if (rounds == 0)
            EXPECT_EQ(cached_code_bytes(), 0u);
        else
            EXPECT_GT(cached_code_bytes(), 0u) << rounds << " rounds";
#endif
    }
}

// A block of straight-line code ends where code that has never run begins:
// the stretch past a branch that every round takes is not decoded with the
// loop, and runs through the plain loop when at last it is reached.
TEST(EngineCode, CodeThatNeverRanIsNotDecodedWithTheCodeBeforeIt)
{
    Asm a(kLayout);
    int body = a.label(), done = a.label();
    a.func(0xC1, {{4, 1}});
    a.op(COPY, {imm(5), loc(0)});
    int top = a.bind_new();
    a.op(JNZ, {loc(0), branch_to(body)});
    for (int i = 0; i < 40; i++)
        a.op(ADD, {res(1), imm(i), res(1)});
    a.op(JUMP, {branch_to(done)});
    a.bind(body);
    a.op(ADD, {res(0), loc(0), res(0)});
    a.op(SUB, {loc(0), imm(1), loc(0)});
    a.op(JUMP, {branch_to(top)});
    a.bind(done);
    a.op(QUIT, {});
    std::vector<uint32_t> got = every_path(a.build(), 2);
    EXPECT_EQ(got[0], 15u);
    EXPECT_EQ(got[1], 780u);
#ifndef VMTEST_PLAIN_LOOP
    results_of(a.build(), 2, Path::lazy);
    EXPECT_LT(cached_instruction_count(), 10u);
#endif
}

// The specialised branches that fused compares chain, each with what it
// tests, and values about both ends of the signed and unsigned orders.
struct ChainOp {
    uint32_t opcode;
    bool constant; // compares with a constant (jz and jnz have none)
    bool (*test)(uint32_t, uint32_t);
};
const ChainOp chain_ops[] = {
    {JZ, false, [](uint32_t x, uint32_t) { return x == 0; }},
    {JNZ, false, [](uint32_t x, uint32_t) { return x != 0; }},
    {JEQ, true, [](uint32_t x, uint32_t y) { return x == y; }},
    {JNE, true, [](uint32_t x, uint32_t y) { return x != y; }},
    {JLT, true, [](uint32_t x, uint32_t y) { return int32_t(x) < int32_t(y); }},
    {JGE, true, [](uint32_t x, uint32_t y) { return int32_t(x) >= int32_t(y); }},
    {JGT, true, [](uint32_t x, uint32_t y) { return int32_t(x) > int32_t(y); }},
    {JLE, true, [](uint32_t x, uint32_t y) { return int32_t(x) <= int32_t(y); }},
    {JLTU, true, [](uint32_t x, uint32_t y) { return x < y; }},
    {JGEU, true, [](uint32_t x, uint32_t y) { return x >= y; }},
    {JGTU, true, [](uint32_t x, uint32_t y) { return x > y; }},
    {JLEU, true, [](uint32_t x, uint32_t y) { return x <= y; }},
};
const uint32_t chain_values[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000001};

// Conditional branches in pairs and threes on one operand (a local, a word
// of memory), which the engine fuses: every chain opcode as the first step
// and as the second (and as the third, after a second of its own), on
// values about both ends of the signed and unsigned orders, and every other
// chain entered in its middle by a branch to the second step. Each round
// multiplies a chain's slot by 4 and adds which step branched (1, 2 or 3;
// 0 when none did).
TEST(EngineCode, FusedComparesAgreeOnEveryPath)
{
    const auto &ops = chain_ops;
    const auto &values = chain_values;
    constexpr int rounds = static_cast<int>(std::size(values));
    constexpr int count = static_cast<int>(std::size(ops));
    const uint32_t middle_value = values[3];
    auto constant_of = [&](int chain, int step) { return values[(chain * (2 * step + 1) + step) % rounds]; };
    for (bool in_memory : {false, true}) {
        for (const ChainOp &first : ops) {
            Asm a(kLayout);
            int table = a.label(), done = a.label();
            a.func(0xC1, {{4, 2}});
            const Operand x = in_memory ? res(40) : loc(4);
            a.op(COPY, {imm(0), loc(0)});
            int top = a.bind_new();
            a.op(JGE, {loc(0), imm(rounds), branch_to(done)});
            a.op(ALOAD, {addr_of(table), loc(0), x});
            // Chains 0 to count - 1 are pairs, the others threes.
            for (int n = 0; n < 2 * count; n++) {
                const ChainOp &second = ops[n % count];
                const int steps = n < count ? 2 : 3;
                int middle = a.label(), next = a.label();
                int taken[3] = {a.label(), a.label(), a.label()};
                a.op(MUL, {res(n), imm(4), res(n)});
                if (n % 2)
                    a.op(JEQ, {x, imm(middle_value), branch_to(middle)});
                for (int step = 0; step < steps; step++) {
                    const ChainOp &op = step == 0 ? first : second;
                    if (step == 1)
                        a.bind(middle);
                    if (op.constant)
                        a.op(op.opcode, {x, imm(constant_of(n, step)), branch_to(taken[step])});
                    else
                        a.op(op.opcode, {x, branch_to(taken[step])});
                }
                a.op(JUMP, {branch_to(next)});
                for (int step = 0; step < steps; step++) {
                    a.bind(taken[step]);
                    a.op(ADD, {res(n), imm(static_cast<uint32_t>(step + 1)), res(n)});
                    a.op(JUMP, {branch_to(next)});
                }
                a.bind(next);
            }
            a.op(ADD, {loc(0), imm(1), loc(0)});
            a.op(JUMP, {branch_to(top)});
            a.bind(done);
            a.op(QUIT, {});
            a.bind(table);
            for (uint32_t v : values)
                a.word(v);
            std::vector<uint32_t> got = every_path(a.build(), 2 * count);
            for (int n = 0; n < 2 * count; n++) {
                const ChainOp &second = ops[n % count];
                const int steps = n < count ? 2 : 3;
                uint32_t want = 0;
                for (uint32_t v : values) {
                    uint32_t outcome = 0;
                    for (int step = n % 2 && v == middle_value ? 1 : 0; step < steps && !outcome; step++)
                        if ((step == 0 ? first : second).test(v, constant_of(n, step)))
                            outcome = static_cast<uint32_t>(step + 1);
                    want = want * 4 + outcome;
                }
                EXPECT_EQ(got[static_cast<size_t>(n)], want)
                    << std::hex << first.opcode << " then " << second.opcode << " in " << steps
                    << (in_memory ? " steps on memory" : " steps on a local");
            }
        }
    }
}

// A fused pair whose steps return (branch offsets 1 and 0) rather than
// jump, and a pair on a word beyond memory, which is fatal at its first
// step with the message of the plain loop.
TEST(EngineCode, FusedComparesReturnAndFault)
{
    Asm a(kLayout);
    int g = a.label();
    a.func();
    for (uint32_t v : {0xFFFFFFFFu, 3u, 9u, 3u, 0xFFFFFFFFu, 9u})
        a.op(CALLFI, {addr_of(g), imm(v), stk()});
    for (int i = 5; i >= 0; i--)
        a.op(COPY, {stk(), res(i)});
    a.op(QUIT, {});
    a.bind(g);
    a.func(0xC1, {{4, 1}});
    a.op(JLT, {loc(0), imm(0), imm(1)});
    a.op(JGT, {loc(0), imm(5), imm(0)});
    a.op(RETURN, {imm(7)});
    std::vector<uint32_t> got = every_path(a.build(), 6);
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 7, 0, 7, 1, 0}));

    Asm b(kLayout);
    b.func();
    int taken = b.label();
    b.op(JLT, {mem(0x3000), imm(0), branch_to(taken)});
    b.op(JLT, {mem(0x3000), imm(5), branch_to(taken)});
    b.bind(taken);
    b.op(QUIT, {});
    EXPECT_FATAL(b.build(), "Memory access out of range (3000)");
}

// A copy from the value stack to a local or a word of memory and a copy
// from there back (a fused tee): the value stays on the stack and lands in
// the operand, for edge values; a branch to the second copy loads what the
// operand holds then; copies through two different operands are no tee.
// Each round runs twice, so that the lazy path runs it through the engine.
TEST(EngineCode, FusedTeesAgreeOnEveryPath)
{
    const uint32_t values[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (bool in_memory : {false, true}) {
        Asm a(kLayout);
        int table = a.label();
        a.func(0xC1, {{4, 3}});
        const Operand x = in_memory ? res(40) : loc(4);
        const Operand other = in_memory ? res(41) : loc(8);
        int slot = 0;
        a.op(COPY, {imm(0), loc(0)});
        int top = a.bind_new();
        int middle = a.label(), after = a.label();
        a.op(ALOAD, {addr_of(table), loc(0), stk()});
        a.op(COPY, {stk(), x});
        a.op(COPY, {x, stk()});
        a.op(ADD, {stk(), imm(1), stk()});
        a.op(COPY, {stk(), res(slot++)});
        a.op(COPY, {x, res(slot++)});
        // The same pair again, entered at its second copy once x has changed.
        a.op(ADD, {x, imm(7), x});
        a.op(JNZ, {loc(0), branch_to(middle)});
        a.op(COPY, {imm(3), stk()});
        a.op(COPY, {stk(), x});
        a.bind(middle);
        a.op(COPY, {x, stk()});
        a.op(COPY, {stk(), res(slot++)});
        // Through x, then back from another operand.
        a.op(COPY, {imm(0x55), other});
        a.op(ALOAD, {addr_of(table), loc(0), stk()});
        a.op(COPY, {stk(), x});
        a.op(COPY, {other, stk()});
        a.op(COPY, {stk(), res(slot++)});
        a.op(COPY, {x, res(slot++)});
        a.bind(after);
        a.op(ADD, {loc(0), imm(1), loc(0)});
        a.op(JLT, {loc(0), imm(2 * std::size(values)), branch_to(top)});
        a.op(QUIT, {});
        a.bind(table);
        for (int repeat = 0; repeat < 2; repeat++)
            for (uint32_t v : values)
                a.word(v);
        std::vector<uint32_t> got = every_path(a.build(), slot);
        const uint32_t v = values[std::size(values) - 1]; // the last round's
        EXPECT_EQ(got, (std::vector<uint32_t>{v + 1, v, v + 7, 0x55, v}))
            << (in_memory ? "through memory" : "through a local");
    }
}

// A fused tee followed by a pair of one chain opcode on its operand (an
// array index's bounds check), which the engine fuses with the tee: every
// chain opcode, on a local and a word of memory, for values about both
// ends of the signed and unsigned orders, each round entered at the first
// copy, the second copy, the first compare or the second. Each round
// multiplies the opcode's slot by 3 and adds which step branched (1 or 2;
// 0 when neither did), and checks that the value is left on the stack and
// in the operand.
TEST(EngineCode, FusedTeesWithComparesAgreeOnEveryPath)
{
    const auto &ops = chain_ops;
    const auto &values = chain_values;
    constexpr int count = static_cast<int>(std::size(ops));
    constexpr int entries = 4;
    constexpr int rounds = static_cast<int>(std::size(values)) * entries;
    // The first compare's constant is 0 or 1, the second's one of the others.
    auto constant_of = [&](int n, int step) { return step == 0 ? values[n % 2] : values[2 + n % 6]; };
    const int stack_slot = count, operand_slot = count + 1;
    for (bool in_memory : {false, true}) {
        Asm a(kLayout);
        int table = a.label(), done = a.label();
        a.func(0xC1, {{4, 5}});
        const Operand x = in_memory ? res(40) : loc(16);
        const Operand v = loc(4), entry = loc(8), left = loc(12);
        a.op(COPY, {imm(0), loc(0)});
        int top = a.bind_new();
        a.op(JGE, {loc(0), imm(rounds), branch_to(done)});
        a.op(DIV, {loc(0), imm(entries), left});
        a.op(ALOAD, {addr_of(table), left, v});
        a.op(MOD, {loc(0), imm(entries), entry});
        for (int n = 0; n < count; n++) {
            const ChainOp &op = ops[n];
            int second_copy = a.label(), first_step = a.label(), second_step = a.label();
            int taken[2] = {a.label(), a.label()}, next = a.label();
            int from[entries - 1] = {a.label(), a.label(), a.label()};
            a.op(MUL, {res(n), imm(3), res(n)});
            for (int e = 1; e < entries; e++)
                a.op(JEQ, {entry, imm(static_cast<uint32_t>(e)), branch_to(from[e - 1])});
            a.op(COPY, {v, stk()});
            a.op(COPY, {stk(), x});
            a.bind(second_copy);
            a.op(COPY, {x, stk()});
            for (int step = 0; step < 2; step++) {
                a.bind(step == 0 ? first_step : second_step);
                if (op.constant)
                    a.op(op.opcode, {x, imm(constant_of(n, step)), branch_to(taken[step])});
                else
                    a.op(op.opcode, {x, branch_to(taken[step])});
            }
            a.op(JUMP, {branch_to(next)});
            const int to[entries - 1] = {second_copy, first_step, second_step};
            for (int e = 1; e < entries; e++) {
                a.bind(from[e - 1]);
                a.op(COPY, {v, x});
                if (e > 1)
                    a.op(COPY, {v, stk()});
                a.op(JUMP, {branch_to(to[e - 1])});
            }
            for (int step = 0; step < 2; step++) {
                a.bind(taken[step]);
                a.op(ADD, {res(n), imm(static_cast<uint32_t>(step + 1)), res(n)});
                a.op(JUMP, {branch_to(next)});
            }
            a.bind(next);
            // What is left on the stack and in x, less the value: 0.
            a.op(SUB, {stk(), v, left});
            a.op(BITOR, {res(stack_slot), left, res(stack_slot)});
            a.op(SUB, {x, v, left});
            a.op(BITOR, {res(operand_slot), left, res(operand_slot)});
        }
        a.op(ADD, {loc(0), imm(1), loc(0)});
        a.op(JUMP, {branch_to(top)});
        a.bind(done);
        a.op(QUIT, {});
        a.bind(table);
        for (uint32_t value : values)
            a.word(value);
        std::vector<uint32_t> got = every_path(a.build(), count + 2);
        for (int n = 0; n < count; n++) {
            uint32_t want = 0;
            for (uint32_t value : values) {
                for (int e = 0; e < entries; e++) {
                    uint32_t outcome = 0;
                    for (int step = e == 3 ? 1 : 0; step < 2 && !outcome; step++)
                        if (ops[n].test(value, constant_of(n, step)))
                            outcome = static_cast<uint32_t>(step + 1);
                    want = want * 3 + outcome;
                }
            }
            EXPECT_EQ(got[static_cast<size_t>(n)], want)
                << std::hex << ops[n].opcode << (in_memory ? " on memory" : " on a local");
        }
        EXPECT_EQ(got[static_cast<size_t>(stack_slot)], 0u);
        EXPECT_EQ(got[static_cast<size_t>(operand_slot)], 0u);
    }
}

// A fused tee (alone or with the compares after it) whose store is fatal
// at its first step, as the plain loop reports it: the value stack empty,
// or the word beyond memory.
TEST(EngineCode, FusedTeesFault)
{
    struct Case {
        bool push;
        Operand x;
        const char *message;
    };
    const Case cases[] = {
        {false, loc(0), "Stack underflow in operand."},
        {false, mem(0x1100), "Stack underflow in operand."},
        {true, mem(0x3000), "Memory access out of range (3000)"},
        {true, mem(0x1FFE), "Memory access out of range (2001)"},
    };
    for (const Case &c : cases) {
        // Alone, and fused with the bounds check that follows.
        for (bool checked : {false, true}) {
            Asm a(kLayout);
            a.func(0xC1, {{4, 1}});
            int taken = a.label();
            if (c.push)
                a.op(COPY, {imm(9), stk()});
            a.op(COPY, {stk(), c.x});
            a.op(COPY, {c.x, stk()});
            if (checked) {
                a.op(JLT, {c.x, imm(0), branch_to(taken)});
                a.op(JLT, {c.x, imm(5), branch_to(taken)});
            }
            a.bind(taken);
            a.op(QUIT, {});
            EXPECT_FATAL(a.build(), c.message);
        }
    }
}

// Fed pairs: a value pushed and at once popped by a branch or a value
// opcode of two loads as its first operand. Every specialised value opcode
// feeds jeq, add feeds every specialised conditional branch and those value
// opcodes feed an add, and the fed one's other operand takes every load kind,
// over values that take the branch and values that do not; code that
// branches to the fed branch from elsewhere pops what it pushed itself; a
// push that overflows is the plain loop's error. Every path must agree.
TEST(EngineCode, FedPairsAgreeOnEveryPath)
{
    const uint32_t values[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    constexpr int rounds = static_cast<int>(std::size(values));
    const uint32_t branches[] = {JZ, JNZ, JEQ, JNE, JLT, JGE, JGT, JLE, JLTU, JGEU, JGTU, JLEU};
    const uint32_t values_ops[] = {ADD, SUB, MUL, DIV, MOD, BITAND, ALOAD, ALOADB, ALOADBIT};
    const Kind others[] = {K1, LOC, STK, MEM};
    Asm a(kLayout);
    a.header.end_mem = 0x2000;
    a.header.ext_start = kRam + 0x1000;
    a.put4(slot(kMemSlot), 2);
    int table = a.label(), done = a.label();
    a.func(0xC1, {{4, 3}});
    a.op(COPY, {imm(0), loc(0)});
    a.op(COPY, {imm(2), loc(8)});
    int top = a.bind_new();
    a.op(JGE, {loc(0), imm(rounds), branch_to(done)});
    a.op(ALOAD, {addr_of(table), loc(0), loc(4)});
    int n = 0;
    // Each result slot gathers one bit a round: whether the branch was taken.
    auto fed_branch = [&](uint32_t branch, Operand other, bool pushed_other, auto &&feed) {
        int taken = a.label(), next = a.label();
        a.op(MUL, {res(n), imm(2), res(n)});
        if (pushed_other)
            a.op(COPY, {imm(2), stk()});
        feed();
        if (branch == JZ || branch == JNZ)
            a.op(branch, {stk(), branch_to(taken)});
        else
            a.op(branch, {stk(), other, branch_to(taken)});
        a.op(JUMP, {branch_to(next)});
        a.bind(taken);
        a.op(ADD, {res(n), imm(1), res(n)});
        a.bind(next);
        n++;
    };
    for (uint32_t op : values_ops)
        fed_branch(JEQ, imm(2), false, [&] {
            if (op == ALOAD || op == ALOADB || op == ALOADBIT)
                a.op(op, {addr_of(table), imm(op == ALOAD ? 1 : 7), stk()});
            else
                a.op(op, {loc(4), imm(3), stk()});
        });
    for (uint32_t op : {NEG, COPY})
        fed_branch(JEQ, imm(1), false, [&] { a.op(op, {loc(4), stk()}); });
    for (uint32_t branch : branches)
        for (Kind other : others) {
            if ((branch == JZ || branch == JNZ) && other != K1)
                continue; // they have no other operand
            fed_branch(branch, other == K1 ? imm(2) : other == LOC ? loc(8) : other == STK ? stk() : mem(slot(kMemSlot)),
                       other == STK, [&] { a.op(ADD, {loc(4), imm(1), stk()}); });
        }
    // Value opcodes of two loads are fed too: each takes the pushed value
    // as its first operand, with a second of each load kind, and pushes its
    // result for an add, which it feeds in turn.
    for (uint32_t op : values_ops)
        for (Kind other : others) {
            if (other == STK)
                a.op(COPY, {imm(2), stk()});
            if (op == ALOAD || op == ALOADB || op == ALOADBIT)
                a.op(COPY, {addr_of(table), stk()});
            else
                a.op(ADD, {loc(4), imm(1), stk()});
            a.op(op, {stk(), other == K1 ? imm(3) : other == LOC ? loc(8) : other == STK ? stk() : mem(slot(kMemSlot)),
                      stk()});
            a.op(ADD, {stk(), res(n), res(n)});
            n++;
        }
    // A branch to the fed branch, with a value of its own on the stack.
    int fed = a.label(), after = a.label(), over = a.label(), out = a.label();
    a.op(JGE, {loc(0), imm(3), branch_to(over)});
    a.op(ADD, {loc(4), imm(1), stk()});
    a.bind(fed);
    a.op(JEQ, {stk(), imm(1), branch_to(after)});
    a.op(ADD, {res(n), imm(1), res(n)});
    a.bind(after);
    a.op(JUMP, {branch_to(out)});
    a.bind(over);
    a.op(COPY, {loc(0), stk()});
    a.op(JLT, {loc(0), imm(5), branch_to(fed)});
    a.op(COPY, {stk(), discard()});
    a.bind(out);
    n++;
    a.op(ADD, {loc(0), imm(1), loc(0)});
    a.op(JUMP, {branch_to(top)});
    a.bind(done);
    a.op(STKCOUNT, {res(n++)});
    a.op(QUIT, {});
    a.bind(table);
    for (uint32_t v : {0x01020304u, 0xFFFFFFFEu, 0x80000000u})
        a.word(v);
    std::vector<uint32_t> got = every_path(a.build(), n);
    EXPECT_EQ(got[static_cast<size_t>(n - 1)], 0u) << "the stack is left empty";

    // The stack fills a word a round; the push of a fed pair overflows.
    Asm b(kLayout);
    int loop = b.label(), never = b.label();
    b.func();
    b.op(COPY, {imm(7), stk()});
    b.bind(loop);
    b.op(STKCOPY, {imm(1)});
    b.op(ADD, {imm(1), imm(2), stk()});
    b.op(JEQ, {stk(), imm(99), branch_to(never)});
    b.op(JUMP, {branch_to(loop)});
    b.bind(never);
    b.op(QUIT, {});
    EXPECT_FATAL(b.build(), "Stack overflow in store operand.");
}

// Popped pairs: a word read from an array (a constant) at an index (a
// local) onto the stack and popped at once by jne or jeq as its second
// operand, compared with a local. Over words about both ends of the orders
// and an index that runs through the table; on odd rounds code branches to
// the compare from elsewhere with a word of its own pushed; branches to
// return 1 and 0 from a function of pairs; a pair followed by a jump; a read past memory, and a
// push onto a full stack, are the plain loop's errors. Every path agrees.
TEST(EngineCode, PoppedPairsAgreeOnEveryPath)
{
    const auto &values = chain_values;
    constexpr uint32_t rounds = static_cast<uint32_t>(std::size(values));
    for (uint32_t op : {JNE, JEQ}) {
        auto taken = [&](uint32_t x, uint32_t y) { return op == JNE ? x != y : x == y; };
        for (uint32_t probe : {values[0], values[3], values[4], values[5]}) {
            Asm a(kLayout);
            int table = a.label(), top = a.label(), compare = a.label(), yes = a.label(), next = a.label();
            int done = a.label(), g = a.label();
            a.func(0xC1, {{4, 3}});
            const Operand i = loc(0), x = loc(4), count = loc(8);
            a.op(COPY, {imm(probe), x});
            a.bind(top);
            a.op(JGE, {i, imm(rounds), branch_to(done)});
            a.op(MUL, {res(1), imm(2), res(1)});
            a.op(BITAND, {i, imm(1), stk()});
            a.op(JZ, {stk(), branch_to(next)});
            a.op(COPY, {imm(probe ^ 0x80000001u), stk()});
            a.op(JUMP, {branch_to(compare)});
            a.bind(next);
            a.op(ALOAD, {addr_of(table), i, stk()});
            a.bind(compare);
            a.op(op, {x, stk(), branch_to(yes)});
            a.op(ADD, {count, imm(1), count});
            a.op(ADD, {i, imm(1), i});
            a.op(JUMP, {branch_to(top)});
            a.bind(yes);
            a.op(ADD, {res(1), imm(1), res(1)});
            a.op(ADD, {i, imm(1), i});
            a.op(JUMP, {branch_to(top)});
            a.bind(done);
            a.op(COPY, {count, res(0)});
            for (uint32_t k = 0; k < rounds; k++)
                a.op(CALLFII, {addr_of(g), imm(k), imm(probe), res(static_cast<int>(2 + k))});
            a.op(STKCOUNT, {res(static_cast<int>(2 + rounds))});
            a.op(QUIT, {});
            a.bind(g);
            a.func(0xC1, {{4, 2}});
            a.op(ALOAD, {addr_of(table), loc(0), stk()});
            a.op(op, {loc(4), stk(), imm(1)});
            a.op(ALOAD, {addr_of(table), loc(0), stk()});
            a.op(op == JNE ? JEQ : JNE, {loc(4), stk(), imm(0)});
            a.op(RETURN, {imm(7)});
            a.bind(table);
            for (uint32_t v : values)
                a.word(v);
            std::vector<uint32_t> got = every_path(a.build(), static_cast<int>(3 + rounds));
            uint32_t count_want = 0, bits = 0;
            for (uint32_t k = 0; k < rounds; k++) {
                const uint32_t word = k % 2 ? probe ^ 0x80000001u : values[k];
                bits = bits * 2 + (taken(probe, word) ? 1 : 0);
                count_want += taken(probe, word) ? 0 : 1;
            }
            EXPECT_EQ(got[0], count_want) << std::hex << op << " " << probe;
            EXPECT_EQ(got[1], bits) << std::hex << op << " " << probe;
            for (uint32_t k = 0; k < rounds; k++)
                EXPECT_EQ(got[2 + k], taken(probe, values[k]) ? 1u : 0u) << std::hex << op << " " << probe << " " << k;
            EXPECT_EQ(got[2 + rounds], 0u) << "the stack is left empty";
        }
    }

    // A pair followed by a jump back to the top of its block, which goes
    // on to the jump's target when the compare does not branch.
    for (uint32_t op : {JNE, JEQ}) {
        for (uint32_t probe : {values[1], values[4]}) {
            Asm a(kLayout);
            int table = a.label(), g = a.label(), top = a.label(), other = a.label(), done = a.label();
            a.func();
            a.op(CALLFII, {addr_of(g), imm(probe), imm(0), res(0)});
            a.op(QUIT, {});
            a.bind(g);
            a.func(0xC1, {{4, 3}});
            const Operand k = loc(0), x = loc(4), n = loc(8);
            a.op(COPY, {imm(0xFFFFFFFF), k});
            a.bind(top);
            a.op(ADD, {k, imm(1), k});
            a.op(JGE, {k, imm(rounds), branch_to(done)});
            a.op(ALOAD, {addr_of(table), k, stk()});
            a.op(op, {x, stk(), branch_to(other)});
            a.op(JUMP, {branch_to(top)});
            a.bind(other);
            a.op(ADD, {n, imm(1), n});
            a.op(JUMP, {branch_to(top)});
            a.bind(done);
            a.op(STKCOUNT, {stk()});
            a.op(MUL, {stk(), imm(0x10000), stk()});
            a.op(ADD, {n, stk(), stk()});
            a.op(RETURN, {stk()});
            a.bind(table);
            for (uint32_t v : values)
                a.word(v);
            uint32_t want = 0;
            for (uint32_t v : values)
                want += (op == JNE ? probe != v : probe == v) ? 1 : 0;
            EXPECT_EQ(every_path(a.build(), 1)[0], want) << std::hex << op << " " << probe << " then a jump";
        }
    }

    Asm b(kLayout);
    int loop = b.label(), never = b.label();
    b.func(0xC1, {{4, 2}});
    b.op(COPY, {imm(0x12345), loc(4)});
    b.bind(loop);
    b.op(ALOAD, {imm(0x1F00), loc(0), stk()});
    b.op(JEQ, {loc(4), stk(), branch_to(never)});
    b.op(ADD, {loc(0), imm(1), loc(0)});
    b.op(JUMP, {branch_to(loop)});
    b.bind(never);
    b.op(QUIT, {});
    EXPECT_FATAL(b.build(), "Memory access out of range (2000)");

    // The stack fills a word a round; the read's push overflows.
    Asm c(kLayout);
    int again = c.label(), out = c.label(), words = c.label();
    c.func(0xC1, {{4, 2}});
    c.bind(again);
    c.op(ALOAD, {addr_of(words), loc(0), stk()});
    c.op(JNE, {loc(4), stk(), branch_to(out)});
    c.bind(out);
    c.op(COPY, {imm(5), stk()});
    c.op(JUMP, {branch_to(again)});
    c.bind(words);
    c.word(1);
    EXPECT_FATAL(c.build(), "Stack overflow in store operand.");
}

// Loop steps (add or sub of a local and a constant into a local) fused with
// what follows on a local: every chain opcode alone, every pair and three of
// them (as in the fused compares' test) and a jump, for steps that wrap
// about both ends of the signed and unsigned orders; a step into another
// local than the one it loads; and on odd chains a branch from before the
// step into the record after it. Each round multiplies a chain's slot by 4
// and adds which step branched (1, 2 or 3; 0 when none did); the rounds
// that no step branched count in a local that a fused step and jump move on.
TEST(EngineCode, FusedLoopStepsAgreeOnEveryPath)
{
    const auto &ops = chain_ops;
    const auto &values = chain_values;
    constexpr int rounds = static_cast<int>(std::size(values));
    constexpr int count = static_cast<int>(std::size(ops));
    constexpr int chains = 2 * count + 1; // the pairs, the threes, the first alone
    const uint32_t middle_value = values[3];
    const uint32_t moves[] = {1, 0xFFFFFFFF, 0x7FFFFFFF, 2, 0x80000000};
    auto move_of = [&](int chain) { return moves[chain % std::size(moves)]; };
    auto constant_of = [&](int chain, int step) { return values[(chain * (2 * step + 1) + step) % rounds]; };
    for (uint32_t step_op : {ADD, SUB}) {
        for (const ChainOp &first : ops) {
            Asm a(kLayout);
            int table = a.label(), done = a.label();
            a.func(0xC1, {{4, 4}});
            const Operand x = loc(4), y = loc(12), missed = loc(8);
            a.op(COPY, {imm(0), loc(0)});
            int top = a.bind_new();
            a.op(JGE, {loc(0), imm(rounds), branch_to(done)});
            a.op(ALOAD, {addr_of(table), loc(0), x});
            for (int n = 0; n < chains; n++) {
                const ChainOp &second = ops[n % count];
                const int steps = n < count ? 2 : n < 2 * count ? 3 : 1;
                int into = a.label(), next = a.label();
                int taken[3] = {a.label(), a.label(), a.label()};
                a.op(MUL, {res(n), imm(4), res(n)});
                if (n % 3 == 2) {
                    a.op(COPY, {x, y});
                    if (n % 2)
                        a.op(JEQ, {x, imm(middle_value), branch_to(into)});
                    a.op(step_op, {x, imm(move_of(n)), y});
                } else {
                    a.op(COPY, {x, y});
                    if (n % 2)
                        a.op(JEQ, {x, imm(middle_value), branch_to(into)});
                    a.op(step_op, {y, imm(move_of(n)), y});
                }
                a.bind(into);
                for (int step = 0; step < steps; step++) {
                    const ChainOp &op = step == 0 ? first : second;
                    if (op.constant)
                        a.op(op.opcode, {y, imm(constant_of(n, step)), branch_to(taken[step])});
                    else
                        a.op(op.opcode, {y, branch_to(taken[step])});
                }
                a.op(step_op, {missed, imm(1), missed});
                a.op(JUMP, {branch_to(next)});
                for (int step = 0; step < steps; step++) {
                    a.bind(taken[step]);
                    a.op(ADD, {res(n), imm(static_cast<uint32_t>(step + 1)), res(n)});
                    a.op(JUMP, {branch_to(next)});
                }
                a.bind(next);
            }
            a.op(ADD, {loc(0), imm(1), loc(0)});
            a.op(JUMP, {branch_to(top)});
            a.bind(done);
            a.op(COPY, {missed, res(chains)});
            a.op(QUIT, {});
            a.bind(table);
            for (uint32_t v : values)
                a.word(v);
            std::vector<uint32_t> got = every_path(a.build(), chains + 1);
            uint32_t missed_rounds = 0;
            for (int n = 0; n < chains; n++) {
                const ChainOp &second = ops[n % count];
                const int steps = n < count ? 2 : n < 2 * count ? 3 : 1;
                uint32_t want = 0;
                for (uint32_t v : values) {
                    uint32_t w = n % 2 && v == middle_value ? v : step_op == ADD ? v + move_of(n) : v - move_of(n);
                    uint32_t outcome = 0;
                    for (int step = 0; step < steps && !outcome; step++)
                        if ((step == 0 ? first : second).test(w, constant_of(n, step)))
                            outcome = static_cast<uint32_t>(step + 1);
                    want = want * 4 + outcome;
                    missed_rounds += outcome == 0;
                }
                EXPECT_EQ(got[static_cast<size_t>(n)], want)
                    << std::hex << step_op << " then " << first.opcode << " then " << second.opcode << " in " << steps;
            }
            EXPECT_EQ(got[chains], step_op == ADD ? missed_rounds : 0 - missed_rounds);
        }
    }
}

// A loop's step as the last record of a block cut at its longest (128
// records), which its link ends: the fused step goes where the link leads,
// to a stub that finds the next block the first time and to the record
// itself after. A function of steps and compares runs three times, so that
// the lazy path runs it through the engine too.
TEST(EngineCode, FusedLoopStepBeforeABlocksLink)
{
    for (uint32_t step_op : {ADD, SUB}) {
        Asm a(kLayout);
        int g = a.label();
        a.func();
        for (uint32_t v : {5u, 0xFFFFFFFFu, 0x7FFFFFFFu})
            a.op(CALLFI, {addr_of(g), imm(v), stk()});
        for (int i = 2; i >= 0; i--)
            a.op(COPY, {stk(), res(i)});
        a.op(QUIT, {});
        a.bind(g);
        a.func(0xC1, {{4, 2}});
        // Steps of one local, each followed by a step (which it does not
        // fuse with), long past the longest block.
        for (int i = 0; i < 300; i++)
            a.op(step_op, {loc(0), imm(3), loc(0)});
        a.op(RETURN, {loc(0)});
        std::vector<uint32_t> got = every_path(a.build(), 3);
        const uint32_t moved = step_op == ADD ? 900u : 0u - 900u;
        EXPECT_EQ(got, (std::vector<uint32_t>{5u + moved, 0xFFFFFFFFu + moved, 0x7FFFFFFFu + moved}));
    }
}

// Copies (a constant, a word of memory into a local) as the last record of
// a block cut at its longest, which its link ends: the copy goes where the
// link leads. A function of copies and sums, shifted by one to three
// records so that each kind of copy comes last, runs three times, so that
// the lazy path runs it through the engine too.
TEST(EngineCode, CopiesBeforeABlocksLink)
{
    for (int shift = 0; shift < 4; shift++) {
        Asm a(kLayout);
        int g = a.label();
        a.func();
        a.op(COPY, {imm(0x1234), res(5)});
        for (uint32_t v : {5u, 0xFFFFFFFFu, 0x7FFFFFFFu})
            a.op(CALLFI, {addr_of(g), imm(v), stk()});
        for (int i = 2; i >= 0; i--)
            a.op(COPY, {stk(), res(i)});
        a.op(QUIT, {});
        a.bind(g);
        a.func(0xC1, {{4, 3}});
        for (int i = 0; i < shift; i++)
            a.op(ADD, {loc(0), loc(0), loc(0)});
        for (uint32_t i = 0; i < 100; i++) {
            a.op(COPY, {imm(i * 3 + 1), loc(4)});
            a.op(ADD, {loc(0), loc(4), loc(0)});
            a.op(COPY, {res(5), loc(8)});
            a.op(ADD, {loc(0), loc(8), loc(0)});
        }
        a.op(RETURN, {loc(0)});
        std::vector<uint32_t> got = every_path(a.build(), 3);
        const uint32_t added = 100 * 0x1234 + 3 * (99 * 100 / 2) + 100;
        for (int i = 0; i < 3; i++) {
            uint32_t v = std::vector<uint32_t>{5u, 0xFFFFFFFFu, 0x7FFFFFFFu}[static_cast<size_t>(i)];
            for (int k = 0; k < shift; k++)
                v *= 2;
            EXPECT_EQ(got[static_cast<size_t>(i)], v + added) << "shifted by " << shift;
        }
    }
}

// Byte reads from an array (a constant) at an index (a local) onto the
// stack, which the engine fuses with what follows on a local as it fuses a
// loop's step: every chain opcode alone, every pair and three of them (as
// in the fused compares' test) and a jump; on odd chains a branch from
// before the read into the record after it, with a byte of its own pushed
// instead. Each round multiplies a chain's slot by 4 and adds which step
// branched (1, 2 or 3; 0 when none did); every path pops the byte pushed
// and adds it into a sum.
TEST(EngineCode, FusedByteReadsAgreeOnEveryPath)
{
    const auto &ops = chain_ops;
    const auto &values = chain_values;
    constexpr int rounds = static_cast<int>(std::size(values));
    constexpr int count = static_cast<int>(std::size(ops));
    constexpr int chains = 3 * count + 1; // the pairs, the threes, each alone, the jump
    const uint8_t bytes[rounds] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0xFE, 0x81};
    const uint32_t middle_value = values[3];
    auto constant_of = [&](int chain, int step) { return values[(chain * (2 * step + 1) + step) % rounds]; };
    auto steps_of = [&](int n) { return n < count ? 2 : n < 2 * count ? 3 : n < 3 * count ? 1 : 0; };
    for (const ChainOp &first : ops) {
        Asm a(kLayout);
        int table = a.label(), byte_table = a.label(), done = a.label();
        a.func(0xC1, {{4, 4}});
        const Operand x = loc(4), sum = loc(8), missed = loc(12);
        a.op(COPY, {imm(0), loc(0)});
        int top = a.bind_new();
        a.op(JGE, {loc(0), imm(rounds), branch_to(done)});
        a.op(ALOAD, {addr_of(table), loc(0), x});
        for (int n = 0; n < chains; n++) {
            const int steps = steps_of(n);
            int into = a.label(), next = a.label(), fell = a.label();
            int taken[3] = {a.label(), a.label(), a.label()};
            a.op(MUL, {res(n), imm(4), res(n)});
            if (n % 2) {
                a.op(COPY, {imm(0x100 + static_cast<uint32_t>(n)), stk()});
                a.op(JEQ, {x, imm(middle_value), branch_to(into)});
                a.op(COPY, {stk(), discard()});
            }
            a.op(ALOADB, {addr_of(byte_table), loc(0), stk()});
            a.bind(into);
            for (int step = 0; step < steps; step++) {
                const ChainOp &op = step == 0 && steps > 1 ? first : ops[n % count];
                if (op.constant)
                    a.op(op.opcode, {x, imm(constant_of(n, step)), branch_to(taken[step])});
                else
                    a.op(op.opcode, {x, branch_to(taken[step])});
            }
            if (steps == 0)
                a.op(JUMP, {branch_to(fell)});
            a.bind(fell);
            a.op(ADD, {missed, imm(1), missed});
            a.op(ADD, {sum, stk(), sum});
            a.op(JUMP, {branch_to(next)});
            for (int step = 0; step < steps; step++) {
                a.bind(taken[step]);
                a.op(ADD, {res(n), imm(static_cast<uint32_t>(step + 1)), res(n)});
                a.op(ADD, {sum, stk(), sum});
                a.op(JUMP, {branch_to(next)});
            }
            a.bind(next);
        }
        a.op(ADD, {loc(0), imm(1), loc(0)});
        a.op(JUMP, {branch_to(top)});
        a.bind(done);
        a.op(COPY, {missed, res(chains)});
        a.op(COPY, {sum, res(chains + 1)});
        a.op(STKCOUNT, {res(chains + 2)});
        a.op(QUIT, {});
        a.bind(table);
        for (uint32_t v : values)
            a.word(v);
        a.bind(byte_table);
        for (uint8_t v : bytes)
            a.byte(v);
        std::vector<uint32_t> got = every_path(a.build(), chains + 3);
        uint32_t missed_rounds = 0, bytes_sum = 0;
        for (int n = 0; n < chains; n++) {
            const int steps = steps_of(n);
            uint32_t want = 0;
            for (int r = 0; r < rounds; r++) {
                const uint32_t v = values[r];
                bytes_sum += n % 2 && v == middle_value ? 0x100 + static_cast<uint32_t>(n) : bytes[r];
                uint32_t outcome = 0;
                for (int step = 0; step < steps && !outcome; step++)
                    if ((step == 0 && steps > 1 ? first : ops[n % count]).test(v, constant_of(n, step)))
                        outcome = static_cast<uint32_t>(step + 1);
                want = want * 4 + outcome;
                missed_rounds += outcome == 0;
            }
            EXPECT_EQ(got[static_cast<size_t>(n)], want)
                << std::hex << "aloadb then " << first.opcode << " then " << ops[n % count].opcode << " in " << steps;
        }
        EXPECT_EQ(got[chains], missed_rounds);
        EXPECT_EQ(got[chains + 1], bytes_sum);
        EXPECT_EQ(got[chains + 2], 0u) << "the stack is left empty";
    }
}

// Fused byte reads before a block's link (a function of them long past the
// longest block, run three times so that the lazy path runs it through the
// engine too), and their faults: a read beyond memory, reached in the third
// round, and a push onto a full stack, each at the read with the plain
// loop's message.
TEST(EngineCode, FusedByteReadsBeforeALinkAndFault)
{
    Asm a(kLayout);
    int g = a.label(), bytes = a.label();
    a.func();
    for (uint32_t v : {0u, 1u, 2u})
        a.op(CALLFI, {addr_of(g), imm(v), stk()});
    for (int i = 2; i >= 0; i--)
        a.op(COPY, {stk(), res(i)});
    a.op(QUIT, {});
    a.bind(g);
    a.func(0xC1, {{4, 1}});
    for (int i = 0; i < 300; i++)
        a.op(ALOADB, {addr_of(bytes), loc(0), stk()});
    for (int i = 1; i < 300; i++)
        a.op(ADD, {stk(), stk(), stk()});
    a.op(RETURN, {stk()});
    a.bind(bytes);
    for (uint8_t v : {0x7Fu, 0xFFu, 0x80u})
        a.byte(v);
    std::vector<uint32_t> got = every_path(a.build(), 3);
    EXPECT_EQ(got, (std::vector<uint32_t>{300u * 0x7F, 300u * 0xFF, 300u * 0x80}));

    Asm b(kLayout);
    b.func(0xC1, {{4, 1}});
    int top = b.bind_new(), never = b.label();
    b.op(ALOADB, {imm(0x1FFE), loc(0), stk()});
    b.op(JGT, {loc(0), imm(100), branch_to(never)});
    b.op(COPY, {stk(), discard()});
    b.op(ADD, {loc(0), imm(1), loc(0)});
    b.op(JUMP, {branch_to(top)});
    b.bind(never);
    b.op(QUIT, {});
    EXPECT_FATAL(b.build(), "Memory access out of range (2000)");

    Asm c(kLayout);
    int loop = c.label(), end = c.label(), table = c.label();
    c.func(0xC1, {{4, 1}});
    c.bind(loop);
    c.op(ALOADB, {addr_of(table), loc(0), stk()});
    c.op(JEQ, {loc(0), imm(99), branch_to(end)});
    c.op(JUMP, {branch_to(loop)});
    c.bind(end);
    c.op(QUIT, {});
    c.bind(table);
    c.byte(5);
    EXPECT_FATAL(c.build(), "Stack overflow in store operand.");
}

// Inform's byte-copying loop with its bounds checks, which the engine
// holds in two pieces: the read and the check of the store's index (whose
// branch past the code that reports a bad index leads to the store), and
// the store, the step and the loop's test (whose last branch leads back
// to the read). Each case: the first index, the end, the check's bound,
// the test's lower and upper bounds, whether the read takes its array from
// a local (no first piece), whether an instruction stands between the
// store and the step (no second piece), and whether the code enters the
// check in its middle with a byte of its own pushed first. Every path is
// followed by a model: the copied bytes, and a count of each way out of
// range.
struct CopyLoop {
    int32_t start, end, check_len, low, high;
    bool read_from_local, store_apart, enter_check;
};

TEST(EngineCode, ByteCopyingLoopsAgreeOnEveryPath)
{
    constexpr int dst_slot = 32, dst_bytes = 32;
    const CopyLoop cases[] = {
        {0, 20, 20, 0, 20, false, false, false},
        {0, 24, 16, 0, 20, false, false, false},
        {-3, 24, 16, 0, 20, false, false, true},
        {2, 30, 30, 4, 28, false, false, false},
        {0, 20, 20, 0, 20, true, false, false},
        {0, 20, 20, 0, 20, false, true, false},
        {-2, 20, 12, 0, 20, true, true, true},
        {5, 3, 20, 0, 20, false, false, false},
    };
    auto src_byte = [](int32_t i) { return static_cast<uint8_t>(i * 37 + 0x7D); };
    for (const CopyLoop &c : cases) {
        Asm a(kLayout);
        int src = a.label(), body = a.label(), check = a.label(), err = a.label(), ok = a.label();
        int after = a.label(), cond = a.label(), below = a.label(), done = a.label();
        a.func(0xC1, {{4, 3}});
        const Operand i = loc(0), errors = loc(4), from = loc(8);
        a.op(COPY, {addr_of(src), from});
        a.op(COPY, {imm(static_cast<uint32_t>(c.start)), i});
        if (c.enter_check) {
            a.op(COPY, {imm(0x99), stk()});
            a.op(JUMP, {branch_to(check)});
        } else {
            a.op(JUMP, {branch_to(cond)});
        }
        a.bind(body);
        a.op(ALOADB, {c.read_from_local ? from : addr_of(src), i, stk()});
        a.bind(check);
        a.op(JLT, {i, imm(0), branch_to(err)});
        a.op(JLT, {i, imm(static_cast<uint32_t>(c.check_len)), branch_to(ok)});
        a.bind(err);
        a.op(COPY, {stk(), discard()});
        a.op(ADD, {errors, imm(1), errors});
        a.op(JUMP, {branch_to(after)});
        a.bind(ok);
        a.op(ASTOREB, {imm(slot(dst_slot)), i, stk()});
        if (c.store_apart)
            a.op(COPY, {errors, errors});
        a.bind(after);
        a.op(ADD, {i, imm(1), i});
        a.op(JUMP, {branch_to(cond)});
        a.bind(cond);
        a.op(JGE, {i, imm(static_cast<uint32_t>(c.end)), branch_to(done)});
        a.op(JLT, {i, imm(static_cast<uint32_t>(c.low)), branch_to(below)});
        a.op(JLT, {i, imm(static_cast<uint32_t>(c.high)), branch_to(body)});
        a.op(ADD, {errors, imm(0x100), errors});
        a.op(JUMP, {branch_to(after)});
        a.bind(below);
        a.op(ADD, {errors, imm(0x10000), errors});
        a.op(JUMP, {branch_to(after)});
        a.bind(done);
        a.op(COPY, {errors, res(0)});
        a.op(STKCOUNT, {res(1)});
        a.op(QUIT, {});
        a.bind(src);
        for (int32_t k = 0; k < c.high; k++)
            a.byte(src_byte(k));
        std::vector<uint32_t> got = every_path(a.build(), dst_slot + dst_bytes / 4);

        uint8_t dst[dst_bytes] = {};
        uint32_t errors_want = 0;
        int32_t at = c.start;
        std::vector<uint8_t> stack;
        enum { to_body, to_check, to_after, to_cond } next = to_cond;
        if (c.enter_check) {
            stack.push_back(0x99);
            next = to_check;
        }
        for (;;) {
            if (next == to_body) {
                stack.push_back(src_byte(at));
                next = to_check;
            } else if (next == to_check) {
                uint8_t byte = stack.back();
                stack.pop_back();
                if (at < 0 || at >= c.check_len)
                    errors_want += 1;
                else
                    dst[at] = byte;
                next = to_after;
            } else if (next == to_after) {
                at++;
                next = to_cond;
            } else {
                if (at >= c.end)
                    break;
                if (at < c.low)
                    errors_want += 0x10000;
                else if (at >= c.high)
                    errors_want += 0x100;
                next = at < c.low || at >= c.high ? to_after : to_body;
            }
        }
        EXPECT_EQ(got[0], errors_want) << "from " << c.start;
        EXPECT_EQ(got[1], 0u) << "the stack is left empty";
        for (int k = 0; k < dst_bytes / 4; k++) {
            const uint32_t word = uint32_t(dst[4 * k]) << 24 | uint32_t(dst[4 * k + 1]) << 16 |
                                  uint32_t(dst[4 * k + 2]) << 8 | dst[4 * k + 3];
            EXPECT_EQ(got[static_cast<size_t>(dst_slot + k)], word) << "from " << c.start << ", word " << k;
        }
    }
}

// The byte-copying loop's faults, at the same step with the plain loop's
// message: a store past the end of memory, reached in a later round, from
// the second piece; and a read past it from the first.
TEST(EngineCode, ByteCopyingLoopsFault)
{
    for (bool read_fails : {false, true}) {
        Asm a(kLayout);
        int src = a.label(), body = a.label(), err = a.label(), ok = a.label(), cond = a.label(), done = a.label();
        a.func(0xC1, {{4, 1}});
        const Operand i = loc(0);
        a.op(JUMP, {branch_to(cond)});
        a.bind(body);
        a.op(ALOADB, {read_fails ? imm(0x1FF0) : addr_of(src), i, stk()});
        a.op(JLT, {i, imm(0), branch_to(err)});
        a.op(JLT, {i, imm(100), branch_to(ok)});
        a.bind(err);
        a.op(QUIT, {});
        a.bind(ok);
        a.op(ASTOREB, {imm(read_fails ? slot(0) : 0x1FF8), i, stk()});
        a.op(ADD, {i, imm(1), i});
        a.op(JUMP, {branch_to(cond)});
        a.bind(cond);
        a.op(JGE, {i, imm(60), branch_to(done)});
        a.op(JLT, {i, imm(0), branch_to(err)});
        a.op(JLT, {i, imm(50), branch_to(body)});
        a.bind(done);
        a.op(QUIT, {});
        a.bind(src);
        for (int k = 0; k < 50; k++)
            a.byte(static_cast<uint8_t>(k));
        EXPECT_FATAL(a.build(), "Memory access out of range (2000)");
    }
}

// Conditional branches of chain opcodes on different operands, which the
// engine fuses in pairs: every chain opcode first, on a local and on a word
// of memory, followed by every one on another local and on another word,
// and by a jump; on values about both ends of the signed and unsigned
// orders (the second operand holds the first's negation), and on odd pairs
// a branch from before into the second. Each round multiplies a pair's slot
// by 4 and adds which branch was taken (1 or 2; 0 when neither was).
TEST(EngineCode, FusedBranchPairsAgreeOnEveryPath)
{
    const auto &ops = chain_ops;
    const auto &values = chain_values;
    constexpr int rounds = static_cast<int>(std::size(values));
    constexpr int count = static_cast<int>(std::size(ops));
    constexpr int pairs = 2 * count + 1; // on a local, on memory, then the jump
    constexpr uint32_t into_round = 3;
    auto constant_of = [&](int pair, int step) { return values[(pair * (2 * step + 1) + step) % rounds]; };
    for (bool first_in_memory : {false, true}) {
        for (const ChainOp &first : ops) {
            Asm a(kLayout);
            int table = a.label(), done = a.label();
            a.func(0xC1, {{4, 3}});
            const Operand x = first_in_memory ? res(60) : loc(4);
            a.op(COPY, {imm(0), loc(0)});
            int top = a.bind_new();
            a.op(JGE, {loc(0), imm(rounds), branch_to(done)});
            a.op(ALOAD, {addr_of(table), loc(0), x});
            a.op(SUB, {imm(0), x, loc(8)});
            a.op(COPY, {loc(8), res(61)});
            for (int n = 0; n < pairs; n++) {
                const ChainOp &second = ops[n % count];
                const Operand y = n < count ? loc(8) : res(61);
                int into = a.label(), next = a.label();
                int taken[2] = {a.label(), a.label()};
                a.op(MUL, {res(n), imm(4), res(n)});
                if (n % 2)
                    a.op(JEQ, {loc(0), imm(into_round), branch_to(into)});
                if (first.constant)
                    a.op(first.opcode, {x, imm(constant_of(n, 0)), branch_to(taken[0])});
                else
                    a.op(first.opcode, {x, branch_to(taken[0])});
                a.bind(into);
                if (n < 2 * count) {
                    if (second.constant)
                        a.op(second.opcode, {y, imm(constant_of(n, 1)), branch_to(taken[1])});
                    else
                        a.op(second.opcode, {y, branch_to(taken[1])});
                }
                a.op(JUMP, {branch_to(next)});
                for (int step = 0; step < 2; step++) {
                    a.bind(taken[step]);
                    a.op(ADD, {res(n), imm(static_cast<uint32_t>(step + 1)), res(n)});
                    a.op(JUMP, {branch_to(next)});
                }
                a.bind(next);
            }
            a.op(ADD, {loc(0), imm(1), loc(0)});
            a.op(JUMP, {branch_to(top)});
            a.bind(done);
            a.op(QUIT, {});
            a.bind(table);
            for (uint32_t v : values)
                a.word(v);
            std::vector<uint32_t> got = every_path(a.build(), pairs);
            for (int n = 0; n < pairs; n++) {
                const ChainOp &second = ops[n % count];
                uint32_t want = 0;
                for (int r = 0; r < rounds; r++) {
                    const uint32_t v = values[r];
                    uint32_t outcome = 0;
                    if (!(n % 2 && r == static_cast<int>(into_round)) && first.test(v, constant_of(n, 0)))
                        outcome = 1;
                    else if (n < 2 * count && second.test(0 - v, constant_of(n, 1)))
                        outcome = 2;
                    want = want * 4 + outcome;
                }
                EXPECT_EQ(got[static_cast<size_t>(n)], want)
                    << std::hex << first.opcode << (first_in_memory ? " on memory" : " on a local") << " then "
                    << (n < 2 * count ? second.opcode : JUMP) << (n < count ? " on a local" : " on memory");
            }
        }
    }

    // A pair whose second branch reads a word beyond memory, reached in the
    // third round (through the engine on every path): fatal at that branch
    // with the plain loop's message.
    Asm b(kLayout);
    b.func(0xC1, {{4, 1}});
    int top = b.bind_new(), skip = b.label();
    b.op(JLT, {loc(0), imm(2), branch_to(skip)});
    b.op(JGT, {mem(0x3000), imm(5), branch_to(skip)});
    b.bind(skip);
    b.op(ADD, {loc(0), imm(1), loc(0)});
    b.op(JUMP, {branch_to(top)});
    EXPECT_FATAL(b.build(), "Memory access out of range (3000)");
}

// Jumps that a block follows: a loop whose jump back leads into code with
// records already, a jump to a jump, a branch from elsewhere to a jump that
// a block follows, and a jump to the block's own first instruction. Every
// path must count the same.
TEST(EngineCode, FollowedJumpsAgree)
{
    Asm a(kLayout);
    int done = a.label(), hop = a.label(), hop2 = a.label(), back = a.label(), tail = a.label();
    a.func(0xC1, {{4, 2}});
    a.op(COPY, {imm(0), loc(0)});
    int top = a.bind_new();
    a.op(JGE, {loc(0), imm(6), branch_to(done)});
    a.op(ADD, {res(0), loc(0), res(0)});
    a.op(JUMP, {branch_to(hop)});
    a.op(COPY, {imm(99), res(5)}); // never runs
    a.bind(hop2);
    a.op(ADD, {res(2), imm(1), res(2)});
    a.op(JUMP, {branch_to(back)});
    a.bind(hop);
    a.op(JUMP, {branch_to(hop2)});
    a.bind(back);
    a.op(ADD, {loc(0), imm(1), loc(0)});
    // Every other round comes to the jump at hop from here.
    a.op(BITAND, {loc(0), imm(1), loc(4)});
    a.op(JNZ, {loc(4), branch_to(tail)});
    a.op(JUMP, {branch_to(top)});
    a.bind(tail);
    a.op(ADD, {res(1), imm(1), res(1)});
    a.op(JNZ, {loc(4), branch_to(hop)});
    a.op(COPY, {imm(99), res(5)}); // never runs
    a.bind(done);
    // A jump to itself would never end; one to the block's first
    // instruction that a count ends.
    a.op(COPY, {imm(4), loc(4)});
    int spin = a.bind_new();
    a.op(SUB, {loc(4), imm(1), loc(4)});
    int out = a.label();
    a.op(JZ, {loc(4), branch_to(out)});
    a.op(ADD, {res(3), imm(1), res(3)});
    a.op(JUMP, {branch_to(spin)});
    a.bind(out);
    a.op(COPY, {loc(0), res(4)});
    a.op(QUIT, {});
    std::vector<uint32_t> got = every_path(a.build(), 6);
    EXPECT_EQ(got[0], 0u + 2 + 4);  // the rounds that begin at top: 0, 2, 4
    EXPECT_EQ(got[1], 3u);          // the rounds that come to hop through tail
    EXPECT_EQ(got[2], 6u);          // every round passes hop2
    EXPECT_EQ(got[3], 3u);
    EXPECT_EQ(got[4], 6u);
    EXPECT_EQ(got[5], 0u);
}

// Functions of several locals formats, each called with three arguments
// (the engine's own call path for a format it keeps whole) and with five
// (the plain call path): every local must hold its argument cut to its
// width, or zero, in both runs. The longest format the engine keeps has 26
// groups (here mostly of no locals); one more goes to the plain path every
// time. Frames of more than 64 bytes (the 26 groups, 24 words) have the
// locals past their first 64 bytes zeroed apart, over words that the calls
// before left on the stack.
TEST(EngineCode, EveryLocalsFormatGetsItsArguments)
{
    using Groups = std::vector<std::pair<uint8_t, uint8_t>>;
    const std::vector<Groups> formats = {
        {{1, 1}, {4, 1}},
        {{2, 1}, {1, 3}, {4, 2}},
        {{1, 2}, {2, 1}, {1, 1}, {2, 2}},
        {{4, 3}},
        // Words one after another, in one group or more (the engine's
        // usual functions): fewer places than arguments, and as many as a
        // call keeps.
        {{4, 1}},
        {{4, 2}, {4, 6}},
        Groups(14, {1, 1}),
        Groups(15, {1, 1}),
        Groups(7, {2, 1}),
        [] { Groups g(25, {1, 0}); g.push_back({4, 2}); return g; }(),
        [] { Groups g(26, {1, 0}); g.push_back({4, 2}); return g; }(),
        {{4, 24}},
    };
    // Three through callfiii; 5 and 8 popped by call in the engine, 9 by the
    // plain path's steps.
    const uint32_t args[] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF01, 0x23456789,
                             0x3456789A, 0x456789AB, 0x56789ABC, 0x6789ABCD};
    const int popped[] = {5, 8, 9};
    constexpr int kCursor = 450; // the next result slot a function writes
    Asm a(kLayout);
    a.header.ext_start = kRam + 0x1000;
    a.func();
    std::vector<int> funcs;
    for (size_t f = 0; f < formats.size(); f++)
        funcs.push_back(a.label());
    for (int fn : funcs) {
        a.op(CALLFIII, {addr_of(fn), imm(args[0]), imm(args[1]), imm(args[2]), discard()});
        for (int argc : popped) {
            for (int i = argc - 1; i >= 0; i--)
                a.op(COPY, {imm(args[i]), stk()});
            a.op(CALL, {addr_of(fn), imm(static_cast<uint32_t>(argc)), discard()});
        }
    }
    a.op(QUIT, {});

    // Each function writes its locals, in order, from the cursor's slot on.
    int slots = 0;
    std::vector<std::vector<uint32_t>> expected;
    for (size_t f = 0; f < formats.size(); f++) {
        a.bind(funcs[f]);
        a.byte(0xC1);
        for (auto [width, count] : formats[f])
            a.raw({width, count});
        a.raw({0, 0});
        uint32_t offset = 0;
        int j = 0;
        for (auto [width, count] : formats[f]) {
            offset = (offset + width - 1) / width * width;
            for (int k = 0; k < count; k++, j++, offset += width) {
                a.op(width == 4 ? COPY : width == 2 ? COPYS : COPYB, {loc(offset), stk()});
                a.op(ADD, {res(kCursor), imm(static_cast<uint32_t>(j)), stk()});
                a.op(ASTORE, {imm(kRam), stk(), stk()});
            }
        }
        a.op(ADD, {res(kCursor), imm(static_cast<uint32_t>(j)), res(kCursor)});
        a.op(RETURN, {imm(0)});
        for (int argc : {3, popped[0], popped[1], popped[2]}) {
            std::vector<uint32_t> e;
            int i = 0;
            for (auto [width, count] : formats[f])
                for (int k = 0; k < count; k++, i++) {
                    uint32_t mask = width == 4 ? 0xFFFFFFFFu : width == 2 ? 0xFFFFu : 0xFFu;
                    e.push_back(i < argc ? args[i] & mask : 0);
                }
            slots += static_cast<int>(e.size());
            expected.push_back(e);
        }
    }
    ASSERT_LT(slots, kCursor);
    std::vector<uint32_t> got = every_path(a.build(), slots);
    int at = 0;
    for (size_t c = 0; c < expected.size(); c++)
        for (size_t i = 0; i < expected[c].size(); i++, at++)
            EXPECT_EQ(got[at], expected[c][i]) << "format " << c / 4 << ", call " << c % 4 << ", local " << i;
}

// saveundo and restoreundo inside a cached loop: after the restore the
// loop's local and the memory it wrote are as they were at the snapshot,
// and execution resumes after the saveundo with -1.
TEST(EngineCode, UndoWhileCachedCodeRuns)
{
    Asm a(kLayout);
    a.func(0xC1, {{4, 2}});
    a.op(COPY, {imm(3), loc(0)});
    a.op(COPY, {imm(5), res(1)});
    a.op(SAVEUNDO, {res(0)});
    int done = a.label();
    a.op(JEQ, {res(0), imm(0xFFFFFFFF), branch_to(done)});
    int loop = a.bind_new();
    a.op(ADD, {loc(0), imm(1), loc(0)});
    a.op(ADD, {res(1), imm(1), res(1)});
    a.op(JLT, {loc(0), imm(10), branch_to(loop)});
    a.op(RESTOREUNDO, {res(2)});
    a.op(COPY, {imm(99), res(3)}); // only when the restore failed
    a.bind(done);
    a.op(COPY, {loc(0), res(4)});
    a.op(QUIT, {});
    std::vector<uint32_t> got = every_path(a.build(), 5);
    EXPECT_EQ(got[0], 0xFFFFFFFFu);
    EXPECT_EQ(got[1], 5u);
    EXPECT_EQ(got[3], 0u);
    EXPECT_EQ(got[4], 3u);
}

// A frame that the engine pushed, taken back by restoreundo to a stack
// whose stub at the same place is another call's: its return follows the
// restored stub (back after the first call, storing where it says), not
// the call the engine made there last.
TEST(EngineCode, ReturnThroughAStubThatUndoPutBack)
{
    Asm a(kLayout);
    int saver = a.label(), restorer = a.label(), done = a.label();
    a.func();
    a.op(CALLF, {addr_of(saver), res(0)});
    a.op(JEQ, {res(5), imm(0xFFFFFFFF), branch_to(done)});
    a.op(CALLF, {addr_of(restorer), res(1)}); // its stub lies where the saver's did
    a.op(COPY, {imm(0xBAD), res(4)});         // only if the return came back here
    a.bind(done);
    a.op(COPY, {imm(7), res(2)});
    a.op(QUIT, {});
    // Returns 10, or 20 once the undo has brought it back.
    a.bind(saver);
    a.func();
    a.op(SAVEUNDO, {res(5)});
    int again = a.label();
    a.op(JEQ, {res(5), imm(0xFFFFFFFF), branch_to(again)});
    a.op(RETURN, {imm(10)});
    a.bind(again);
    a.op(RETURN, {imm(20)});
    a.bind(restorer);
    a.func();
    a.op(RESTOREUNDO, {res(3)});
    a.op(RETURN, {imm(99)});
    std::vector<uint32_t> got = every_path(a.build(), 6);
    EXPECT_EQ(got[0], 20u);
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[2], 7u);
    EXPECT_EQ(got[4], 0u);
    EXPECT_EQ(got[5], 0xFFFFFFFFu);
}

// The cache running out of memory at any of its allocations (a block, a
// function met by a call, accelerated or not) gives up the cache for the
// rest of the run, which the plain loop takes over with the same results;
// the records the running handler still used are gone once the engine has
// returned. Every limit is tried, 16 bytes apart (the arena's grain), up
// to one under which the whole run is cached.
TEST(EngineCode, CacheOutOfMemoryAtAnyAllocation)
{
    Asm a(kLayout);
    int f = a.label(), g = a.label(), str = a.label(), done = a.label();
    a.func(0xC1, {{4, 1}});
    a.op(ACCELFUNC, {imm(1), addr_of(f)}); // Z__Region: 3 for a string
    a.op(COPY, {imm(6), loc(0)});
    int top = a.bind_new();
    a.op(JZ, {loc(0), branch_to(done)});
    a.op(CALLFI, {addr_of(g), loc(0), stk()});
    a.op(ADD, {stk(), res(0), res(0)});
    a.op(CALLFI, {addr_of(f), addr_of(str), stk()});
    a.op(ADD, {stk(), res(1), res(1)});
    a.op(COPY, {loc(0), stk()});
    a.op(CALL, {addr_of(g), imm(1), res(2)});
    a.op(SUB, {loc(0), imm(1), loc(0)});
    a.op(JUMP, {branch_to(top)});
    a.bind(done);
    a.op(QUIT, {});
    a.bind(g);
    a.func(0xC1, {{4, 1}});
    a.op(MUL, {loc(0), loc(0), stk()});
    a.op(RETURN, {stk()});
    a.bind(f);
    a.byte(0xC1);
    a.raw({4, 1, 0, 0});
    a.op(RETURN, {imm(77)});
    a.bind(str);
    a.raw({0xE0, 'x', 0});
    const std::vector<uint8_t> image = a.build();
    const std::vector<uint32_t> plain = results_of(image, 3, Path::plain);
    EXPECT_EQ(plain[0], 91u);
    EXPECT_EQ(plain[1], 18u);
    EXPECT_EQ(plain[2], 1u);
#ifndef VMTEST_PLAIN_LOOP
    for (size_t room = 0;; room += 16) {
        ASSERT_LT(room, 65536u) << "the run is never wholly cached";
        for (Path path : {Path::lazy, Path::eager}) {
            forget_cached_code(); // the room counts from an empty cache
            limit_engine_memory(room);
            EXPECT_EQ(results_of(image, 3, path), plain) << room << " bytes";
            limit_engine_memory(SIZE_MAX);
        }
        // After the eager run: an empty cache when it was given up.
        if (room == 0) {
            EXPECT_EQ(cached_instruction_count(), 0u);
        }
        if (cached_instruction_count() != 0)
            break;
    }
#endif
}

} // namespace
