// linearsearch, binarysearch and linkedsearch, called as the opcodes call
// them, over tables in the memory of a small image.
#include "vm_harness.h"

#include <sys/wait.h>

#include "vm/search.h"

using namespace vmtest;

namespace {

constexpr glui32 KI = search_key_indirect, ZT = search_zero_key_terminates, RI = search_return_index;
constexpr glui32 NONE = 0xFFFFFFFFu;

// Structures of 6 bytes: a 2-byte key at offset 1, sorted by key.
constexpr glui32 table = 0x1000;
const uint16_t keys[] = {0x0003, 0x0010, 0x1234, 0x1299, 0x8000, 0x0000, 0x4444};
constexpr glui32 sorted_count = 5; // the first five are in ascending order
// A linked chain: 4-byte key at 0, next pointer at 4.
constexpr glui32 chain = 0x1100;
// Key bytes for indirect keys.
constexpr glui32 keybytes = 0x1200;
// Structures of 8 bytes with 6-byte keys.
constexpr glui32 wide = 0x1300;

class Search : public ::testing::Test {
protected:
    Asm img = new_image();
    GameRun run;
    void SetUp() override
    {
        for (glui32 i = 0; i < 7; i++) {
            img.put1(table + 6 * i, 0xEE);
            img.put1(table + 6 * i + 1, keys[i] >> 8);
            img.put1(table + 6 * i + 2, keys[i] & 0xFF);
        }
        // chain: 0x1100 (key 7) -> 0x1110 (key 0) -> 0x1120 (key 9) -> end
        img.put4(chain, 7);
        img.put4(chain + 4, chain + 0x10);
        img.put4(chain + 0x10, 0);
        img.put4(chain + 0x14, chain + 0x20);
        img.put4(chain + 0x20, 9);
        img.put4(chain + 0x24, 0);
        img.put1(keybytes, 0x12);
        img.put1(keybytes + 1, 0x99);
        for (int i = 0; i < 6; i++)
            img.put1(keybytes + 4 + i, "WIDEKY"[i]);
        for (int s = 0; s < 3; s++)
            for (int i = 0; i < 6; i++)
                img.put1(wide + 8 * s + 2 + i, (s == 2 ? "WIDEKY" : "WIDEKX")[i]);
        img.func();
        img.op(QUIT, {});
        run.start(img);
    }
};

TEST_F(Search, LinearSearchOptions)
{
    struct Case {
        glui32 key, size, count, options, want;
    } cases[] = {
        {0x1234, 2, 7, 0, table + 12},
        {0x00041234, 2, 7, 0, table + 12}, // a direct key is its low bytes
        {0x1234, 2, 7, RI, 2},
        {0x4444, 2, 7, 0, table + 36},
        {0x4444, 2, 7, ZT, 0},             // the zero key at index 5 ends the search
        {0x4444, 2, 7, ZT | RI, NONE},
        {0x0000, 2, 7, ZT | RI, 5},        // equality is tested before the zero key
        {0x5555, 2, 7, 0, 0},
        {0x5555, 2, 7, RI, NONE},
        {0x1234, 2, 0, 0, 0},              // no structures
        {0x1234, 2, 0, RI, NONE},
        {keybytes, 2, 7, KI | RI, 3},      // indirect 2-byte key 0x1299
    };
    for (const Case &c : cases)
        EXPECT_EQ(search_linear(c.key, c.size, table + 0, 6, c.count, 1, c.options), c.want)
            << std::hex << c.key << " options " << c.options << " count " << c.count;
}

TEST_F(Search, StructureSizeZeroRepeatsTheFirstStructureForAnyCount)
{
    // Every structure is the one at the start: the answer is that of the
    // first, also for the largest count (which must not take 2^32 steps).
    struct Case {
        glui32 key, options, want;
    } cases[] = {
        {0x0003, 0, table}, {0x0003, RI, 0}, {0x1234, 0, 0}, {0x1234, RI, NONE}, {0x1234, ZT | RI, NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(search_linear(c.key, 2, table, 0, NONE, 1, c.options), c.want)
            << std::hex << c.key << " options " << c.options;
}

TEST_F(Search, BinarySearchOverTheSortedPart)
{
    for (glui32 i = 0; i < sorted_count; i++) {
        EXPECT_EQ(search_binary(keys[i], 2, table, 6, sorted_count, 1, 0), table + 6 * i) << i;
        EXPECT_EQ(search_binary(keys[i], 2, table, 6, sorted_count, 1, RI), i) << i;
    }
    for (glui32 missing : {0x0001u, 0x0011u, 0x1235u, 0xFFFFu}) {
        EXPECT_EQ(search_binary(missing, 2, table, 6, sorted_count, 1, 0), 0u) << missing;
        EXPECT_EQ(search_binary(missing, 2, table, 6, sorted_count, 1, RI), NONE) << missing;
    }
    EXPECT_EQ(search_binary(0x8000, 2, table, 6, 0, 1, RI), NONE);
    EXPECT_EQ(search_binary(0x0003, 2, table, 6, 1, 1, RI), 0u);
    EXPECT_EQ(search_binary(0x0010, 2, table, 6, 1, 1, RI), NONE);
    // Bytes compare unsigned: 0x8000 sorts above 0x1299.
    EXPECT_EQ(search_binary(keybytes, 2, table, 6, sorted_count, 1, KI), table + 18);
}

TEST_F(Search, LinkedSearchFollowsTheChain)
{
    EXPECT_EQ(search_linked(9, 4, chain, 0, 4, 0), chain + 0x20);
    EXPECT_EQ(search_linked(9, 4, chain, 0, 4, ZT), 0u); // stopped by the zero key
    EXPECT_EQ(search_linked(0, 4, chain, 0, 4, ZT), chain + 0x10);
    EXPECT_EQ(search_linked(5, 4, chain, 0, 4, 0), 0u);
    EXPECT_EQ(search_linked(7, 4, 0, 0, 4, 0), 0u);
    EXPECT_EQ(search_linked(7, 4, chain, 0, 4, RI), chain); // ReturnIndex is ignored
}

TEST_F(Search, LinkedSearchWalksALongChainToItsEnd)
{
    // 2048 nodes of one word each, every word pointing at the next; the
    // key is the pointer's high byte, which is 0 in every node.
    for (glui32 a = ram_base; a < ext_end; a += 4)
        store_be4(vm->memory + a, a + 4 < ext_end ? a + 4 : 0);
    EXPECT_EQ(search_linked(0xFF, 1, ram_base, 0, 0, 0), 0u);
    EXPECT_EQ(search_linked(0x00, 1, ram_base, 0, 0, 0), ram_base);
    EXPECT_EQ(search_linked(ext_end - 4, 4, ram_base, 0, 0, 0), ext_end - 8);
}

TEST_F(Search, LinkedSearchFindsAKeyInsideALoop)
{
    store_be4(vm->memory + chain + 0x24, chain); // the last node points back at the first
    EXPECT_EQ(search_linked(9, 4, chain, 0, 4, 0), chain + 0x20);
    EXPECT_EQ(search_linked(0, 4, chain, 0, 4, ZT), chain + 0x10);
}

TEST_F(Search, LongIndirectKeysAreComparedFromMemory)
{
    EXPECT_EQ(search_linear(keybytes + 4, 6, wide, 8, 3, 2, KI), wide + 16);
    EXPECT_EQ(search_linear(keybytes + 4, 6, wide, 8, 3, 2, KI | RI), 2u);
    EXPECT_EQ(search_binary(keybytes + 4, 6, wide, 8, 3, 2, KI | RI), 2u);
    EXPECT_EQ(search_linear(keybytes + 4, 5, wide, 8, 3, 2, KI | RI), 0u); // "WIDEK" matches the first
}

TEST(SearchFatal, DirectKeyOfThreeBytes)
{
    EXPECT_EXIT(
        {
            to_stderr();
            GameRun run;
            run.start_idle();
            search_linear(1, 3, 0x1000, 4, 0, 0, 0);
        },
        ::testing::ExitedWithCode(2), "Vellum fatal error: Direct search key must hold one, two, or four bytes\\.\n");
}

TEST(SearchFatal, ReadPastTheEndOfMemory)
{
    EXPECT_EXIT(
        {
            to_stderr();
            GameRun run;
            run.start_idle();
            search_linear(0x7777, 2, ext_end - 8, 4, NONE, 0, 0);
        },
        ::testing::ExitedWithCode(2), "Vellum fatal error: Memory access out of range \\(4000\\)\n");
}

// A long key whose structure runs past the end of memory: a byte inside
// memory that differs decides, and a key that matches up to the end stops
// the machine at the first byte beyond it.
TEST(SearchFatal, LongKeyRunningPastTheEndOfMemory)
{
    auto search = [](const char *tail) {
        GameRun run;
        run.start_idle();
        const glui32 key = ext_end - 16, at = ext_end - 3;
        for (glui32 i = 0; i < 6; i++)
            mem_write1(key + i, static_cast<unsigned char>("WIDEKY"[i]));
        for (glui32 i = 0; i < 3; i++)
            mem_write1(at + i, static_cast<unsigned char>(tail[i]));
        return search_linear(key, 6, at, 4, 1, 0, KI | RI);
    };
    EXPECT_EQ(search("WAD"), NONE);
    EXPECT_EXIT(
        {
            to_stderr();
            search("WID");
        },
        ::testing::ExitedWithCode(2), "Vellum fatal error: Memory access out of range \\(4000\\)\n");
}

// A chain that comes back on itself is fatal once it has visited more
// nodes than memory has addresses, instead of spinning forever.
TEST(SearchFatal, LinkedListThatLoops)
{
    struct Case {
        const char *name;
        glui32 key, options, back_to;
    } cases[] = {
        {"back to the head", 5, 0, chain},
        {"onto itself", 5, 0, chain + 0x20},
        {"zero keys do not end it", 5, ZT, chain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                to_stderr();
                Asm img = new_image();
                img.put4(chain, 7);
                img.put4(chain + 4, chain + 0x10);
                img.put4(chain + 0x10, 8);
                img.put4(chain + 0x14, chain + 0x20);
                img.put4(chain + 0x20, 9);
                img.put4(chain + 0x24, c.back_to);
                img.func();
                img.op(QUIT, {});
                GameRun run;
                run.start(img);
                search_linked(c.key, 4, chain, 0, 4, c.options);
            },
            [](int status) { return WIFEXITED(status); }, "Vellum fatal error: linkedsearch: the list loops\\.\n");
    }
}

} // namespace
