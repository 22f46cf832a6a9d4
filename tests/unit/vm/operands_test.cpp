// Operand decoding: addressing modes, widths, order, encodings of the opcode
// number, and the errors of malformed operands.
#include "vm_asm.h"
#include "vm/operands.h"

using namespace vmtest;

namespace {

// Assembles small Glulx programs whose operands are stored into result slots at the start of RAM,
// runs them, and compares the slots with the values that correct decoding gives. result() reads
// the memory of the machine that ran last, so it must follow run_image and come before the next
// run. Programs with malformed operands go through EXPECT_FATAL, which runs them in a child
// process and expects one exact error line. The last two tests run no program: they look up opcode
// numbers in the decoder's table and check operand patterns and flags.
TEST(Operands, LoadModes)
{
    Asm a(kLayout);
    a.put(kRam + 0x80, {0xCA, 0xFE, 0xBA, 0xBE}); // data at RAM offset 0x80, above the result slots
    a.func(0xC1, {{4, 2}});
    a.op(COPY, {imm_mode(1, 0xFF), res(2)});        // sign-extended byte
    a.op(COPY, {imm_mode(2, 0x8000), res(3)});      // sign-extended 16 bits
    a.op(COPY, {imm_mode(3, 0x89ABCDEF), res(4)});
    a.op(COPY, {imm_mode(5, 0xFF), res(5)});        // the word at address 0xFF
    a.op(COPY, {imm_mode(6, kRam + 0x80), res(6)});
    a.op(COPY, {imm_mode(13, 0x80), res(7)});       // RAM-relative, 1-byte offset
    a.op(COPY, {imm_mode(14, 0x80), res(8)});
    a.op(COPY, {imm_mode(15, 0x80), res(9)});
    a.op(COPY, {imm(0x55), loc(4)});
    a.op(COPY, {imm_mode(9, 4), res(10)});          // locals by 1, 2, 4-byte offsets
    a.op(COPY, {imm_mode(10, 4), res(11)});
    a.op(COPY, {imm_mode(11, 4), res(12)});
    a.op(COPY, {imm_mode(0, 0), res(13)});
    a.op(QUIT, {});
    std::vector<uint8_t> image = a.build();
    run_image(image);
    EXPECT_EQ(result(2), 0xFFFFFFFFu);
    EXPECT_EQ(result(3), 0xFFFF8000u);
    EXPECT_EQ(result(4), 0x89ABCDEFu);
    // 0xFF is the highest address a one-byte operand can name. It lies below kRam, where the
    // program stores nothing, so the image's own bytes still equal memory. They are joined most
    // significant first, as the machine reads a word.
    EXPECT_EQ(result(5), (uint32_t(image[0xFF]) << 24) | (uint32_t(image[0x100]) << 16) |
                             (uint32_t(image[0x101]) << 8) | image[0x102]);
    for (int i = 6; i <= 9; i++)
        EXPECT_EQ(result(i), 0xCAFEBABEu) << i;
    for (int i = 10; i <= 12; i++)
        EXPECT_EQ(result(i), 0x55u) << i;
    EXPECT_EQ(result(13), 0u);
}

TEST(Operands, NarrowLoadsAndStores)
{
    Asm a(kLayout);
    a.put(kRam + 0x80, {0xAB, 0xCD, 0xEF, 0x01});
    a.func(0xC1, {{4, 1}});
    // Fills the slot with ones so that the next store shows its width: two bytes written over it
    // leave 0xABCDFFFF.
    a.op(COPY, {imm(0xFFFFFFFF), res(2)});
    a.op(COPYS, {mem(kRam + 0x80), mem(slot(2))});    // reads 2 bytes, writes 2 bytes
    a.op(COPYS, {imm(0x12345), stk()});            // a constant is not narrowed until stored
    a.op(COPY, {stk(), res(3)});
    // Reads the second data byte, 0xCD, and writes it to the lowest byte of slot 4. The other
    // three bytes stay zero, so the whole word reads 0xCD.
    a.op(COPYB, {mem(kRam + 0x81), mem(slot(4) + 3)});
    a.op(COPY, {imm(0x11223344), loc(0)});
    a.op(COPYS, {loc(0), res(5)});                 // a local read as 16 bits (host order)
    a.op(COPYB, {imm(0x1FF), loc(0)});             // one byte of the local replaced
    a.op(COPY, {loc(0), res(6)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(result(2), 0xABCDFFFFu);
    EXPECT_EQ(result(3), 0x2345u);
    EXPECT_EQ(result(4), 0xCDu);
    // Locals are kept in host byte order, so the expected values are built with memcpy instead of
    // being written out. A little-endian host gives 0x3344 here and 0x112233FF for the patched
    // local; a big-endian one gives 0x1122 and 0xFF223344.
    uint16_t low16;
    uint32_t local = 0x11223344;
    std::memcpy(&low16, &local, 2);
    EXPECT_EQ(mem_read2(slot(5)), low16);
    unsigned char bytes[4];
    std::memcpy(bytes, &local, 4);
    bytes[0] = 0xFF;
    uint32_t patched;
    std::memcpy(&patched, bytes, 4);
    EXPECT_EQ(result(6), patched);
}

TEST(Operands, StackLoadsPopInOperandOrder)
{
    Asm a(kLayout);
    a.func();
    // Subtraction makes the order visible: with 10 pushed below 3, popping the operands the other
    // way round would give 7 instead of -7.
    a.op(COPY, {imm(10), stk()});
    a.op(COPY, {imm(3), stk()});
    a.op(SUB, {stk(), stk(), stk()}); // 3 - 10: the first pop is the first operand
    a.op(COPY, {stk(), res(0)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(result(0), static_cast<uint32_t>(-7));
}

TEST(Operands, OpcodeNumbersInLongerForms)
{
    Asm a(kLayout);
    a.func();
    // The last argument is the number of bytes used for the opcode number. The two-byte form adds
    // 0x8000 to it and the four-byte form adds 0xC0000000, and decoding must take that off again
    // to reach the same opcode.
    a.op(ADD, {imm(2), imm(3), res(0)}, 2);     // 80 10
    a.op(ADD, {imm(4), imm(5), res(1)}, 4);     // C0 00 00 10
    a.op(COPY, {imm(6), res(2)}, 4);
    a.op(QUIT, {}, 4);
    run_image(a.build());
    EXPECT_EQ(result(0), 5u);
    EXPECT_EQ(result(1), 9u);
    EXPECT_EQ(result(2), 6u);
}

TEST(Operands, OddOperandCountIgnoresTheLastNibble)
{
    // add with three operands has two mode bytes; the fourth nibble is junk.
    Asm a(kLayout);
    a.func();
    // Modes are read low nibble first: 0x11 gives two one-byte constants, 2 and 3, and the 7 of
    // 0xF7 a store to a four-byte address. If the F were decoded too, it would consume four more
    // bytes and the quit after them would be lost.
    a.raw({0x10, 0x11, 0xF7, 0x02, 0x03});
    a.word(slot(0));
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(result(0), 5u);
}

TEST(Operands, LocalsOutsideTheFrameAreFatal)
{
    struct Case {
        bool store;
        uint32_t offset;
        const char *value;
    };
    // With 8 bytes of locals, offset 8 starts just past the end, and a four-byte read at 6 would
    // cover bytes 6 to 9. Offset 0xFFFFFFFC plus 4 wraps to 0 in 32 bits, so a check of the end
    // alone would accept it; the message prints it as a signed number.
    for (const Case &c : {Case{false, 8, "8"}, Case{false, 6, "6"}, Case{true, 8, "8"}, Case{true, 0xFFFFFFFC, "-4"}}) {
        Asm a(kLayout);
        a.func(0xC1, {{4, 2}}); // 8 bytes of locals
        if (c.store)
            a.op(COPY, {imm(1), loc(c.offset)});
        else
            a.op(COPY, {loc(c.offset), res(0)});
        a.op(QUIT, {});
        // A program that got as far as its quit would leave run_to_fatal with status 3, not 2, so
        // a missing error fails the test.
        EXPECT_FATAL(a.build(), std::string("Local variable outside the current call frame. (") + c.value + ")");
    }
    // A 2-byte local read at the last two bytes is inside.
    Asm ok(kLayout);
    // Offset 6 is in the padding after the three locals. It still counts as part of the frame, and
    // it reads as zero.
    ok.func(0xC1, {{2, 3}}); // 6 bytes, padded to 8
    ok.op(COPYS, {loc(6), res(0)});
    ok.op(QUIT, {});
    run_image(ok.build());
    EXPECT_EQ(result(0), 0u);
}

TEST(Operands, MalformedOperandsAreFatal)
{
    struct Case {
        std::vector<uint8_t> code;
        const char *message;
    };
    // In the byte after copy (0x40), the low nibble is the load mode and the high nibble the store
    // mode, so 0x04 is a bad load and 0x40 a bad store. Address 0x10 is below kRam and so
    // read-only. Unknown opcodes are reported by decoded number, in hexadecimal: 81 05 is 0x8105
    // less 0x8000, or 105.
    const std::vector<Case> cases = {
        {{0x40, 0x04}, "Unknown addressing mode in load operand."},
        {{0x40, 0x0C}, "Unknown addressing mode in load operand."},
        {{0x40, 0x40}, "Unknown addressing mode in store operand."},
        {{0x40, 0xC0}, "Unknown addressing mode in store operand."},
        {{0x40, 0x10, 0x05}, "Constant addressing mode in store operand."},
        {{0x40, 0x20, 0x00, 0x05}, "Constant addressing mode in store operand."},
        {{0x40, 0x30, 0, 0, 0, 5}, "Constant addressing mode in store operand."},
        {{0x40, 0x51, 0x07, 0x10}, "Memory write to read-only address (10)"},
        {{0x06}, "Encountered unknown opcode. (6)"},
        {{0x81, 0x05}, "Encountered unknown opcode. (105)"},
        {{0xC0, 0x12, 0x34, 0x56}, "Encountered unknown opcode. (123456)"},
        {{0xCF, 0xFF, 0xFF, 0xFF}, "Encountered unknown opcode. (FFFFFFF)"},
    };
    for (const Case &c : cases) {
        Asm a(kLayout);
        a.func();
        a.raw({0x40, 0x01, 0x07}); // copy 7 to the discard first: the machine runs
        for (uint8_t b : c.code)
            a.byte(b);
        a.op(QUIT, {});
        EXPECT_FATAL(a.build(), c.message);
    }
}

TEST(Operands, StoreErrorComesBeforeAnyEffect)
{
    // add pops two values, then its store operand is a constant: fatal at
    // decoding, before anything is stored.
    Asm a(kLayout);
    a.func();
    // 0x88 pops both loads from the stack, and the 1 in the next byte makes the store operand a
    // constant. Nothing has been pushed here, so the first pop fails before the store mode is
    // looked at.
    a.raw({0x10, 0x88, 0x01, 0x05});
    a.op(QUIT, {});
    EXPECT_FATAL(a.build(), "Stack underflow in operand.");
    Asm b(kLayout);
    b.func();
    // With two values pushed, the same bytes get past both pops, and the store operand is what
    // fails.
    b.op(COPY, {imm(1), stk()});
    b.op(COPY, {imm(2), stk()});
    b.raw({0x10, 0x88, 0x01, 0x05});
    b.op(QUIT, {});
    EXPECT_FATAL(b.build(), "Constant addressing mode in store operand.");
}

TEST(OpcodeTable, EveryOpcodeHasItsPatternAndNoOthersDo)
{
    // A few representative rows, one per pattern.
    struct Row {
        // forms has one letter per operand, in order: L for a load, S for a store. arg_size is the
        // operand width in bytes, 4 except for the two narrow copies, 0x41 and 0x42.
        uint32_t number;
        int count, arg_size;
        const char *forms;
    };
    const Row rows[] = {
        {0x00, 0, 4, ""},         {0x50, 1, 4, "S"},         {0x20, 1, 4, "L"},
        {0x22, 2, 4, "LL"},       {0x24, 3, 4, "LLL"},       {0x1C0, 4, 4, "LLLL"},
        {0x40, 2, 4, "LS"},       {0x41, 2, 2, "LS"},        {0x42, 2, 1, "LS"},
        {0x10, 3, 4, "LLS"},      {0x162, 4, 4, "LLLS"},     {0x163, 5, 4, "LLLLS"},
        {0x152, 7, 4, "LLLLLLS"}, {0x150, 8, 4, "LLLLLLLS"}, {0x32, 2, 4, "SL"},
        {0x148, 2, 4, "SS"},      {0x1A4, 4, 4, "LLSS"},     {0x4C, 3, 4, "LLL"},
        {0x48, 3, 4, "LLS"},
    };
    for (const Row &r : rows) {
        const OperandPattern *p = pattern_for_opcode(r.number);
        // Must be an ASSERT: the lines below dereference p, so the test has to stop on a null
        // pattern.
        ASSERT_NE(p, nullptr) << std::hex << r.number;
        EXPECT_EQ(p->count, r.count) << std::hex << r.number;
        EXPECT_EQ(p->arg_size, r.arg_size) << std::hex << r.number;
        for (int i = 0; i < r.count; i++)
            EXPECT_EQ(p->forms[i], r.forms[i] == 'S' ? operand_store : operand_load) << std::hex << r.number;
    }
    EXPECT_EQ(opcode_table_size, 116);
    int known = 0;
    // Counts the numbers below 0x400 that have a pattern. A row that repeats a number, or whose
    // number is outside this range, would leave the count short of the table size.
    for (uint32_t n = 0; n < 0x400; n++)
        known += pattern_for_opcode(n) != nullptr;
    EXPECT_EQ(known, opcode_table_size);
    // 0x8010 is the two-byte encoding of add, not its number. The lookup takes decoded numbers, so
    // it finds nothing.
    for (uint32_t n : {0x01u, 0x21u, 0x35u, 0x43u, 0x55u, 0x74u, 0x128u, 0x1C6u, 0x8010u, 0xFFFFFFFFu})
        EXPECT_EQ(pattern_for_opcode(n), nullptr) << std::hex << n;
}

TEST(OpcodeTable, FlagsByNumber)
{
    using namespace opcode_flags;
    struct Row {
        glui32 number;
        unsigned flags;
    };
    // A conditional branch such as jz has branches without ends, because control may fall through.
    // jumpabs has ends without branches, because its operand is an address and not a branch
    // offset.
    const Row rows[] = {
        {op_jump, ends | branches | specialised}, {op_jz, branches | specialised},
        {op_jumpabs, ends},                       {op_return, ends | unwinds | specialised},
        {op_catch, branches | stack},             {op_tailcall, ends | calls | stack | unwinds},
        {op_callfiii, calls | specialised},       {op_call, calls | stack | specialised},
        {op_restart, ends | unwinds},             {op_jisinf, branches},
        {op_mod, specialised},                    {op_nop, none},
        {op_restoreundo, unwinds},                {op_throw, ends | stack | unwinds},
        {op_streamstr, specialised},              {op_bitor, none},
    };
    for (const Row &r : rows)
        EXPECT_EQ(flags_of_opcode(r.number), r.flags) << std::hex << r.number;
    for (glui32 n : {0x01u, 0x1FFu, 0x200u, 0x10000u, 0xFFFFFFFFu})
        EXPECT_EQ(flags_of_opcode(n), none) << std::hex << n;
    // Every row's flags are those found by its number, and agree with its
    // operands: a branch offset is a load, and so is a called function.
    for (int i = 0; i < opcode_table_size; i++) {
        const OpcodeInfo &row = opcode_table[i];
        EXPECT_EQ(row.flags, flags_of_opcode(row.number)) << row.name;
        const OperandPattern &p = *row.pattern;
        // An opcode without operands has no last form, so the count is tested before indexing.
        bool last_is_load = p.count > 0 && p.forms[p.count - 1] == operand_load;
        if (row.flags & branches) {
            EXPECT_TRUE(last_is_load) << row.name;
        }
        if (row.flags & calls) {
            EXPECT_EQ(p.forms[0], operand_load) << row.name;
        }
    }
}

} // namespace
