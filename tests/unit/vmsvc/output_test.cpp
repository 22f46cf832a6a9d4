// Output systems and string printing, run as VM code: the same text must
// come out of the Glk system and of a filter function, whether compressed
// strings are decoded through the ROM cache or from a table in RAM, and
// when a filter function switches decoders in the middle of a string.
#include "vm_harness.h"

#include <functional>

#include "vm/output.h"

using namespace vmtest;

namespace {

// The first address lies in ROM, below ram_base, and the second in RAM. The game can store to the
// second table but not to the first.
constexpr uint32_t table_rom = 0x1000;
constexpr uint32_t table_ram = 0x3000;
constexpr uint32_t tables_cell = scratch;       // two words: ROM table, RAM table
constexpr uint32_t tick_cell = scratch + 8;     // holds the address of `tick`
// The nested string is encoded with the codes of the tree that refers to it. Going through this
// cell lets the tree be built before the string has an address.
constexpr uint32_t nested_cell = scratch + 12;  // holds the address of the nested string

enum class Table { rom, ram };
enum class System { null, filter, toggling_filter, glk };

// Every kind of node, a tree deep enough for nested cache tables.
std::vector<Leaf> all_leaves(uint32_t hi_string, uint32_t show)
{
    // The codes are prefix-free and fill the tree completely, so any run of bits leads to a leaf.
    // The callers pick leaves by position in this list, so a new leaf belongs at the end. Nodes
    // 0x08 and 0x0A hold the address of what they refer to. Nodes 0x09 and 0x0B hold the address
    // of a cell that contains it.
    return {
        {"00", end_node()},
        {"010", char_node('a')},
        {"011", char_node('b')},
        {"100", latin1_node("xyz")},
        {"1010", node(0x04, {0x263A})},
        {"1011", unicode_node({0x3B1, 0x3B2})},
        {"1100", node(0x08, {hi_string})},
        {"1101", node(0x09, {tick_cell})},
        {"11100", node(0x0A, {show, 2, 7, 0xFFFFFFFD})},
        {"11101", node(0x0B, {nested_cell, 1, 55})},
        {"11110", char_node('c')},
        {"111110", char_node('d')},
        {"1111110", char_node('e')},
        {"11111110", char_node('f')},
        {"11111111", char_node('g')},
    };
}

// An image ready to run, with the characters it should print. The list stays empty for the null
// system.
struct StringGame {
    Asm img = new_image();
    std::vector<glui32> expected;
};

StringGame string_game(System system, Table table)
{
    StringGame g;
    Asm &img = g.img;

    uint32_t filter = recording_filter(img);
    // A filter that records its character and then selects a table by the parity of the new count.
    // After the first character the count is 1, so the word at tables_cell + 4 selects the RAM
    // table. After the second it is 2, and the ROM table comes back.
    uint32_t toggling = img.func(0xC1, {{4, 1}});
    img.op(ASTORE, {imm(rec_buffer), mem(rec_count, 4), loc(0)});
    img.op(ADD, {mem(rec_count, 4), imm(1), mem(rec_count, 4)});
    img.op(BITAND, {mem(rec_count, 4), imm(1), stk()});
    img.op(ALOAD, {imm(tables_cell), stk(), stk()});
    img.op(SETSTRINGTBL, {stk()});
    img.op(RETURN, {imm(0)});

    // The tree calls this function without arguments. It prints from inside a string, so the
    // decoder has to suspend the string and take it up again at the right bit.
    uint32_t tick = img.func();
    img.op(ADD, {mem(counter, 4), imm(1), mem(counter, 4)});
    img.op(STREAMCHAR, {imm('!')});
    img.op(RETURN, {imm(0)});

    // Takes two 4-byte arguments, at local offsets 0 and 4. With the node's 7 and 0xFFFFFFFD it
    // prints "<7,-3>", since numbers print as signed.
    uint32_t show = img.func(0xC1, {{4, 2}});
    img.op(ADD, {mem(counter, 4), imm(1), mem(counter, 4)});
    img.op(STREAMCHAR, {imm('<')});
    img.op(STREAMNUM, {loc(0)});
    img.op(STREAMCHAR, {imm(',')});
    img.op(STREAMNUM, {loc(4)});
    img.op(STREAMCHAR, {imm('>')});
    // The 99 must vanish: nothing in the expected text accounts for a function's result.
    img.op(RETURN, {imm(99)});

    img.org(0x800);
    // This string has to be laid down before the leaves are made, because the 0x08 node contains
    // its address.
    uint32_t hi = img.latin1("hi");
    uint32_t e0 = img.latin1("Plain.");
    uint32_t e2 = img.unicode({'U', 0x3A9, 0x1F600}, {0xFF, 0x13, 0x7F}); // junk in the padding
    std::vector<Leaf> leaves = all_leaves(hi, show);
    auto code = [&](int i) { return leaves[i].code; };
    // Prints "ab". The 55 passed along by the 0x0B node has no effect on a string.
    uint32_t nested = img.compressed({code(1), code(2), code(0)});
    // Uses each leaf at least once. Plain characters stand between the references, so a decoder
    // that resumes at a wrong bit after one of them spoils the text that follows.
    uint32_t message = img.compressed({code(1), code(3), code(2), code(4), code(5), code(6), code(10), code(7),
                                       code(11), code(8), code(12), code(9), code(13), code(14), code(1), code(0)});

    // Both tables give the same leaf the same code. A bit position therefore means the same in
    // either, and changing tables between two characters cannot alter the text.
    img.org(table_rom);
    img.decoding_table(leaves);
    img.org(table_ram);
    img.decoding_table(leaves);
    img.put4(tables_cell, table_rom);
    img.put4(tables_cell + 4, table_ram);
    img.put4(tick_cell, tick);
    img.put4(nested_cell, nested);

    img.org(0x600);
    img.header.start_func = img.func();
    switch (system) {
    // Only mode 1 makes use of the second operand, as the address of the function to call for each
    // character.
    case System::null: img.op(SETIOSYS, {imm(0), imm(0)}); break;
    case System::filter: img.op(SETIOSYS, {imm(1), imm(filter)}); break;
    case System::toggling_filter: img.op(SETIOSYS, {imm(1), imm(toggling)}); break;
    case System::glk: img.op(SETIOSYS, {imm(2), imm(0)}); break;
    }
    img.op(SETSTRINGTBL, {imm(table == Table::rom ? table_rom : table_ram)});
    img.op(STREAMSTR, {imm(message)});
    // The most negative number has no positive counterpart in 32 bits, so negating it as a signed
    // value would overflow. It must print as -2147483648, and the 0 after it as a single digit.
    img.op(STREAMNUM, {imm(0x80000000u)});
    img.op(STREAMNUM, {imm(0)});
    // Only the low byte of the operand counts: 0x141 prints as 0x41, 'A'.
    img.op(STREAMCHAR, {imm(0x141)});
    img.op(STREAMUNICHAR, {imm(0x263A)});
    img.op(STREAMSTR, {imm(e2)});
    img.op(STREAMSTR, {imm(e0)});
    img.op(QUIT, {});

    // The null system prints nothing, but the functions in the string still run, which the test
    // checks through the counter.
    if (system != System::null) {
        for (const char *part : {"a", "xyz", "b"}) {
            for (glui32 c : text32(part))
                g.expected.push_back(c);
        }
        g.expected.insert(g.expected.end(), {0x263A, 0x3B1, 0x3B2});
        // In order: "hi", c, tick's '!', d, show's "<7,-3>", e, the nested "ab", f, g, a, then the
        // two numbers run together and the 'A'.
        for (glui32 c : text32("hic!d<7,-3>eabfga-21474836480A"))
            g.expected.push_back(c);
        g.expected.insert(g.expected.end(), {0x263A, 'U', 0x3A9, 0x1F600});
        for (glui32 c : text32("Plain."))
            g.expected.push_back(c);
    }
    return g;
}

struct Combination {
    System system;
    Table table;
};

class StringOutput : public ::testing::TestWithParam<Combination> {};

TEST_P(StringOutput, EveryNodeKindPrintsTheSameText)
{
    StringGame g = string_game(GetParam().system, GetParam().table);
    GameRun run;
    run.go(g.img);
    bool filtered = GetParam().system == System::filter || GetParam().system == System::toggling_filter;
    if (filtered) {
        EXPECT_TRUE(run.glk_text.empty());
        // One filter call per character, the number's sign first.
        EXPECT_EQ(run.recorded(), g.expected);
    } else {
        // This branch also serves the null system, where both sides are empty. The zero count
        // shows that no filter was called.
        EXPECT_EQ(run.glk_text, g.expected);
        EXPECT_EQ(mem_read4(rec_count), 0u);
    }
    // The referenced functions ran once each, in every system.
    EXPECT_EQ(mem_read4(counter), 2u);
    // Every stub of the print operations has been popped again.
    EXPECT_EQ(vm->frame_ptr, 0u);
    EXPECT_EQ(vm->stack_ptr, vm->values_start);
    // Both tables have every node within them: both are cached.
    if (GetParam().system != System::toggling_filter) {
        EXPECT_TRUE(decoding_cache_active());
    }
}

// The four systems with each of the two tables. For the toggling filter the table is only the one
// it starts with.
INSTANTIATE_TEST_SUITE_P(SystemsAndTables, StringOutput,
                         ::testing::Values(Combination{System::glk, Table::rom}, Combination{System::glk, Table::ram},
                                           Combination{System::filter, Table::rom},
                                           Combination{System::filter, Table::ram},
                                           Combination{System::toggling_filter, Table::rom},
                                           Combination{System::toggling_filter, Table::ram},
                                           Combination{System::null, Table::rom},
                                           Combination{System::null, Table::ram}));

// The image with a start function at 0x600 that selects the Glk system and
// a table, then prints the string at `str` and the character 'x'.
Asm print_game(Asm img, uint32_t table, uint32_t str)
{
    // The image came in by value, so the caller's copy stays as it was. Callers must keep the
    // space from 0x600 free for this code; their strings start at 0x800 or later. The closing 'x'
    // proves that the machine went on after the string.
    img.org(0x600);
    img.header.start_func = img.func();
    img.op(SETIOSYS, {imm(2), imm(0)});
    img.op(SETSTRINGTBL, {imm(table)});
    img.op(STREAMSTR, {imm(str)});
    img.op(STREAMCHAR, {imm('x')});
    img.op(QUIT, {});
    return img;
}

std::vector<glui32> print_in(const Asm &img, uint32_t table, uint32_t str)
{
    GameRun run;
    run.go(print_game(img, table, str));
    return run.glk_text;
}

TEST(StringTables, RootLeafInRomPrintsNothingAndRootEndIsEmptyEverywhere)
{
    for (uint32_t table : {table_rom, table_ram}) {
        Asm img = new_image();
        img.org(table);
        // An empty code makes the end node the root itself, so the string is over before a bit can
        // choose a branch.
        img.decoding_table({{"", end_node()}});
        img.org(0x800);
        uint32_t s = img.compressed({"0101"});
        EXPECT_EQ(print_in(img, table, s), text32("x")) << std::hex << table;
    }
    Asm img = new_image();
    img.org(table_rom);
    // A character at the root is accepted only in ROM. The same table in RAM is fatal, as the case
    // LeafAtTheRootUncached shows.
    img.decoding_table({{"", char_node('q')}});
    img.org(0x800);
    uint32_t s = img.compressed({"0101"});
    EXPECT_EQ(print_in(img, table_rom, s), text32("x"));
}

TEST(StringTables, LoopingTreeInRomIsDecodedWithoutTheCache)
{
    // root: branch(left = branch('a', end), right = root itself).
    Asm img = new_image();
    uint32_t t = table_rom;
    // The header is three words: length, number of nodes, and address of the root. A branch takes
    // 9 bytes, a type and two addresses, which puts the second branch at t + 21, 'a' at t + 30 and
    // the end node at t + 32.
    img.put4(t, 34);
    img.put4(t + 4, 4);
    img.put4(t + 8, t + 12);
    img.org(t + 12);
    img.raw(node(0x00, {t + 21, t + 12}));
    img.raw(node(0x00, {t + 30, t + 32}));
    img.raw(char_node('a'));
    img.raw(end_node());
    img.org(0x800);
    // Each "1" stays at the root. "00" goes left twice to 'a', and "01" goes left and then right
    // to the end node. An endless run of ones never reaches a leaf, so the tree cannot be unrolled
    // into a finite cache.
    uint32_t s = img.compressed({"1", "00", "1", "1", "00", "01"});
    EXPECT_EQ(print_in(img, t, s), text32("aax"));
    EXPECT_FALSE(decoding_cache_active());
}

TEST(StringTables, SharedSubtreesThatWouldNeedHugeCacheAreDecodedWithoutIt)
{
    // Forty levels whose two children are the same node: 2^40 paths.
    Asm img = new_image();
    uint32_t t = table_rom;
    img.put4(t + 8, t + 12);
    img.org(t + 12);
    for (int level = 0; level < 40; level++) {
        // A branch is 9 bytes long, so this is the address of the node written next.
        uint32_t child = img.here() + 9;
        img.raw(node(0x00, {child, child}));
    }
    uint32_t last = img.here();
    img.raw(node(0x00, {last + 9, last + 11}));
    img.raw(char_node('q'));
    img.raw(end_node());
    // The length is known only now that all nodes are in place.
    img.put4(t, img.here() - t);
    img.org(0x800);
    std::string zeros(40, '0'), mixed;
    // The pattern 011011... takes another path than the zeros but arrives at the same last branch.
    // There the 41st bit decides: 0 prints 'q' and 1 ends the string.
    for (int i = 0; i < 40; i++)
        mixed += (i % 3) ? '1' : '0';
    uint32_t s = img.compressed({zeros, "0", mixed, "0", zeros, "1"});
    EXPECT_EQ(print_in(img, t, s), text32("qqx"));
    EXPECT_FALSE(decoding_cache_active());
}

TEST(StringTables, RomTableWithANodeInRamIsDecodedWithoutTheCache)
{
    Asm img = new_image();
    uint32_t t = table_rom;
    img.put4(t, 21);
    img.put4(t + 8, t + 12);
    img.org(t + 12);
    // Bit 0 leads to the end node just behind the root, bit 1 to a character node in RAM. The game
    // could change that node although the table itself is in ROM.
    img.raw(node(0x00, {t + 21, table_ram}));
    img.raw(end_node());
    img.org(table_ram);
    img.raw(char_node('r'));
    img.org(0x800);
    uint32_t s = img.compressed({"1", "1", "0"});
    EXPECT_EQ(print_in(img, t, s), text32("rrx"));
    EXPECT_FALSE(decoding_cache_active());
}

TEST(StringTables, StringEndingInTheLastByteOfMemoryDecodesUnderBothDecoders)
{
    for (uint32_t table : {table_rom, table_ram}) {
        Asm img = new_image();
        img.org(table);
        img.decoding_table({{"00", end_node()}, {"01", char_node('m')}, {"1", char_node('n')}});
        // 0xE1 then one byte whose last bit ends the string.
        img.org(ext_end - 2);
        // The codes add up to exactly eight bits, 01 1 1 01 00, so they fill the last byte of
        // memory. A decoder that fetches ahead must not touch the byte after it.
        uint32_t s = img.compressed({"01", "1", "1", "01", "00"});
        EXPECT_EQ(print_in(img, table, s), text32("mnnmx")) << std::hex << table;
    }
}

// A table in RAM that the game changes between two prints of a string in
// ROM prints the new text: through each kind of store, a change undone by
// restoreundo, a change followed by saveundo (which clears the write marks
// that the cache looks at), and a store beside the table that changes
// nothing of it.
TEST(StringTables, ChangesToACachedTableInRamReachTheNextPrint)
{
    enum Change { byte_store, word_store, copy, zeroed, undone, then_saveundo, beside };
    constexpr uint32_t SAVEUNDO = 0x125, RESTOREUNDO = 0x126;
    constexpr uint32_t undo_result = scratch + 16;
    for (Change change : {byte_store, word_store, copy, zeroed, undone, then_saveundo, beside}) {
        Asm img = new_image();
        img.org(table_ram);
        // The root at +12, the end node at +21, the 'a' node at +22.
        img.decoding_table({{"0", end_node()}, {"1", char_node('a')}});
        // The character byte of the 'a' node. Its type byte is at value - 1, and value + 1 is the
        // first byte after the table.
        const uint32_t value = table_ram + 23;
        img.org(0x800);
        uint32_t s = img.compressed({"1", "1", "0"});
        uint32_t b = img.latin1("b");
        img.org(0x600);
        img.header.start_func = img.func();
        img.op(SETIOSYS, {imm(2), imm(0)});
        img.op(SETSTRINGTBL, {imm(table_ram)});
        img.op(STREAMSTR, {imm(s)});
        int after_restore = img.label();
        // saveundo stores 0 when the state is saved, and the game goes on to change the table.
        // After restoreundo it continues here once more with 0xFFFFFFFF as the result, and the
        // jump skips the change that was just undone.
        if (change == undone) {
            img.op(SAVEUNDO, {mem(undo_result, 4)});
            img.op(JEQ, {mem(undo_result, 4), imm(0xFFFFFFFFu), branch_to(after_restore)});
        }
        switch (change) {
        case byte_store:
        case undone:
        case then_saveundo: img.op(ASTOREB, {imm(value), imm(0), imm('b')}); break;
        // The root's last byte (of the address of the 'a' node), the end
        // node, the 'a' node's type, and 'b'.
        case word_store: img.op(ASTORE, {imm(value - 3), imm(0), imm(((table_ram + 22) & 0xFF) << 24 | 0x010262)}); break;
        // Skips the string's type byte at b to copy the letter itself.
        case copy: img.op(MCOPY, {imm(1), imm(b + 1), imm(value)}); break;
        // The 'a' node becomes an end node: the string ends at its first bit.
        case zeroed: img.op(MZERO, {imm(2), imm(value - 1)}); img.op(ASTOREB, {imm(value - 1), imm(0), imm(1)}); break;
        case beside: img.op(ASTOREB, {imm(value + 1), imm(0), imm('q')}); break;
        }
        if (change == then_saveundo)
            img.op(SAVEUNDO, {mem(undo_result, 4)});
        img.op(STREAMSTR, {imm(s)});
        if (change == undone)
            img.op(RESTOREUNDO, {mem(undo_result, 4)});
        img.bind(after_restore);
        img.op(STREAMSTR, {imm(s)});
        img.op(STREAMCHAR, {imm('x')});
        img.op(QUIT, {});
        GameRun run;
        run.go(img);
        // The string is printed before the change, after it, and once more at the end. Only the
        // undone case returns to "aa" for the third print. The zeroed case prints nothing in the
        // last two.
        const char *want = change == zeroed ? "aax" : change == beside ? "aaaaaax" : change == undone ? "aabbaax" : "aabbbbx";
        EXPECT_EQ(run.glk_text, text32(want)) << change;
        EXPECT_TRUE(decoding_cache_active()) << change;
    }
}

TEST(StringTables, SelectingTheCurrentTableAgainKeepsTheCache)
{
    Asm img = new_image();
    img.org(table_rom);
    img.decoding_table({{"0", end_node()}, {"1", char_node('a')}});
    uint32_t leaf = table_rom + 12 + 9 + 1; // the 'a' node, after the root and the end node
    img.org(0x800);
    uint32_t s = img.compressed({"1", "0"});
    // With the table named in the header, starting the machine already selects it and builds its
    // cache, before any opcode runs.
    img.header.decoding_table = table_rom;
    img.org(0x600);
    img.header.start_func = img.func();
    img.op(QUIT, {});

    std::vector<glui32> buf(16, 0);
    // The test calls the print functions directly instead of running the game, so it supplies its
    // own stream to collect the text.
    strid_t str = glk_stream_open_memory_uni(buf.data(), 16, filemode_Write, 0);
    glk_stream_set_current(str);
    GameRun run;
    run.start(img);
    ASSERT_TRUE(decoding_cache_active());
    ASSERT_EQ(vm->memory[leaf + 1], 'a');
    select_output_system(2, 0);
    // Written straight into memory, so that memory and cache differ. The next print shows which of
    // them was used: 'a' comes from the cache, 'z' from memory.
    vm->memory[leaf + 1] = 'z'; // behind the game's back: ROM never changes
    select_decoding_table(table_rom);
    stream_string(s, 0, 0);
    // Deselecting drops the cache, so the selection that follows has to read the table again and
    // finds the 'z'.
    select_decoding_table(0);
    EXPECT_FALSE(decoding_cache_active());
    select_decoding_table(table_rom);
    stream_string(s, 0, 0);
    stream_result_t result;
    glk_stream_close(str, &result);
    EXPECT_EQ(std::vector<glui32>(buf.begin(), buf.begin() + result.writecount), text32("az"));
}

TEST(OutputSystems, SelectionKeepsTheRockOnlyForTheFilter)
{
    // An unknown mode such as 7 falls back to the null system, and its rock is dropped too.
    struct Case {
        glui32 mode, rock, want_mode, want_rock;
    } cases[] = {{7, 99, 0, 0}, {2, 5, 2, 0}, {1, 0x1234, 1, 0x1234}, {0, 5, 0, 0}};
    for (const Case &c : cases) {
        select_output_system(c.mode, c.rock);
        // The rock starts at a value that no case wants, so a report that left it alone would
        // fail.
        glui32 mode = 1, rock = 1;
        report_output_system(&mode, &rock);
        EXPECT_EQ(mode, c.want_mode) << c.mode;
        EXPECT_EQ(rock, c.want_rock) << c.mode;
    }
}

// Position 2 means that both digits of 42 are out, so the call goes straight to popping a stub and
// meets the one of type 0x10 pushed just before.
TEST(OutputSystems, NumberEndingOnAStringStubIsFatal)
{
    // The end of a resumed number must find the print operation's own
    // terminator, not the stub of an interrupted compressed string.
    EXPECT_EXIT(
        {
            to_stderr();
            GameRun run;
            run.start_idle();
            push_stub(0x10, 3);
            print_number(42, 1, 2);
        },
        ::testing::ExitedWithCode(2), "Vellum fatal error: String-on-string call stub while printing number\\.\n");
}

// A string that must stop the machine. The build function also leaves the table's address in the
// word after the string's, with 0 for no table.
struct FatalCase {
    const char *name;
    const char *message;
    std::function<void(Asm &)> build; // sets up the table and leaves the string's address in scratch
};

class StringFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(StringFatal, StopsWithItsMessage)
{
    Asm img = new_image();
    GetParam().build(img);
    // Both words are read from the image under construction, as no machine is running yet.
    uint32_t table = img.word_at(scratch + 4);
    uint32_t str = img.word_at(scratch);
    std::string pattern = "Vellum fatal error: ";
    // The message becomes a regular expression, where bare parentheses would form a group:
    // "(cached)" has to turn into "\(cached\)". The full stop and newline added at the end keep
    // the uncached message from matching the cached one.
    for (const char *c = GetParam().message; *c; c++) {
        if (*c == '(' || *c == ')')
            pattern += '\\';
        pattern += *c;
    }
    EXPECT_EXIT(
        {
            to_stderr();
            GameRun run;
            run.go(print_game(img, table, str));
        },
        ::testing::ExitedWithCode(2), pattern + "\\.\n");
}

void set_case(Asm &img, uint32_t str, uint32_t table)
{
    // The order must agree with StopsWithItsMessage, which reads the string from the first word
    // and the table from the second.
    img.put4(scratch, str);
    img.put4(scratch + 4, table);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringFatal,
    ::testing::Values(
        FatalCase{"NullAddress", "Called stream_string with null address",
                  [](Asm &img) { set_case(img, 0, 0); }},
        FatalCase{"UnknownType", "Attempt to print unknown type of string",
                  [](Asm &img) {
                      // 0xE3 lies among the string types, but only 0xE0, 0xE1 and 0xE2 exist,
                      // hence a different message from that for a non-string.
                      img.org(0x800);
                      set_case(img, img.raw({0xE3, 'a', 0}), 0);
                  }},
        FatalCase{"NonString", "Attempt to print non-string",
                  [](Asm &img) {
                      // 0xC1 is the type byte of a function.
                      img.org(0x800);
                      set_case(img, img.raw({0xC1, 0, 0}), 0);
                  }},
        FatalCase{"NoTable", "Attempted to print a compressed string with no table set",
                  [](Asm &img) {
                      img.org(0x800);
                      set_case(img, img.compressed({"0"}), 0);
                  }},
        FatalCase{"UnknownNodeUncached", "Unknown entity in string decoding",
                  [](Asm &img) {
                      // The table is in RAM, and the message without "(cached)" shows that its
                      // nodes are read directly from memory.
                      img.org(table_ram);
                      img.decoding_table({{"0", end_node()}, {"1", {0x06}}});
                      img.org(0x800);
                      set_case(img, img.compressed({"1", "0"}), table_ram);
                  }},
        FatalCase{"UnknownNodeCached", "Unknown entity in string decoding (cached)",
                  [](Asm &img) {
                      // The ROM counterpart: the unknown node gets into the cache and is reported
                      // only when the string reaches it.
                      img.org(table_rom);
                      img.decoding_table({{"0", end_node()}, {"1", {0x0C}}});
                      img.org(0x800);
                      set_case(img, img.compressed({"1", "0"}), table_rom);
                  }},
        FatalCase{"LeafAtTheRootUncached", "Unknown entity in string decoding",
                  [](Asm &img) {
                      img.org(table_ram);
                      img.decoding_table({{"", char_node('q')}});
                      img.org(0x800);
                      set_case(img, img.compressed({"0"}), table_ram);
                  }},
        FatalCase{"ReferenceToNonObject", "Unknown object while decoding string indirect reference",
                  [](Asm &img) {
                      // The object comes first because the node needs its address. Its type byte
                      // 0x70 marks neither a string nor a function, so the reference can be
                      // neither printed nor called.
                      img.org(0x900);
                      uint32_t obj = img.raw({0x70, 0, 0, 0});
                      img.org(table_rom);
                      img.decoding_table({{"0", end_node()}, {"1", node(0x08, {obj})}});
                      img.org(0x800);
                      set_case(img, img.compressed({"1", "0"}), table_rom);
                  }}),
    [](const ::testing::TestParamInfo<FatalCase> &p) { return std::string(p.param.name); });

} // namespace
