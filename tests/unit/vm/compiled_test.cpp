// A game compiled from Inform 6 with inline assembly, run to its quit; its
// results array is found in memory by the marker word it starts with.
#include "vm_asm.h"

using namespace vmtest;

namespace {

std::vector<uint8_t> read_fixture(const char *name)
{
    return test_files::read_bytes(std::string(VELLUM_SOURCE_DIR) + "/tests/unit/vm/fixtures/" + name);
}

TEST(CompiledGame, OpcodeEdgeCases)
{
    std::vector<uint8_t> image = read_fixture("opcodes.ulx");
    ASSERT_GT(image.size(), 256u);
    run_image(image);
    ASSERT_TRUE(vm->stopped);
    glui32 at = 0;
    for (glui32 addr = vm->ram_start; addr + 4 <= vm->end_mem; addr += 4) {
        if (mem_read4(addr) == 0x56454C4D) {
            at = addr;
            break;
        }
    }
    ASSERT_NE(at, 0u) << "results array not found";
    auto r = [&](int i) { return mem_read4(at + 4 * static_cast<glui32>(i)); };
    auto s = [](int32_t v) { return static_cast<uint32_t>(v); };
    EXPECT_EQ(r(1), 0x80000000u);
    EXPECT_EQ(r(2), s(-3));
    EXPECT_EQ(r(3), s(-1));
    EXPECT_EQ(r(4), 1u);
    EXPECT_EQ(r(5), 0u);
    EXPECT_EQ(r(6), 0u);
    EXPECT_EQ(r(7), 0xFFFFFFFFu);
    EXPECT_EQ(r(8), 1u);
    EXPECT_EQ(r(9), 2u);   // c a b, top first: b a c
    EXPECT_EQ(r(10), 1u);
    EXPECT_EQ(r(11), 3u);
    EXPECT_EQ(r(12), 1u);  // b c a, top first: a c b
    EXPECT_EQ(r(13), 3u);
    EXPECT_EQ(r(14), 2u);
    EXPECT_EQ(r(15), 6u);
    EXPECT_EQ(r(16), 109u);
    EXPECT_EQ(r(17), 205u);
    EXPECT_EQ(r(18), 77u);
    EXPECT_NE(r(19), 0u);
    EXPECT_EQ(r(19) % 4, 0u);
    EXPECT_EQ(r(20), 0u);
    EXPECT_EQ(r(21), 1005u);
    EXPECT_EQ(r(22), 0x3F800000u); // 7 fmod 2: r 1, q 3
    EXPECT_EQ(r(23), 0x40400000u);
    EXPECT_EQ(r(24), 0xBF800000u); // -7 fmod 2: r -1, q -3
    EXPECT_EQ(r(25), 0xC0400000u);
    EXPECT_EQ(r(26), 0x7FFFFFFFu);
    EXPECT_EQ(r(27), 0x80000000u);
    EXPECT_EQ(r(28), 3u);
    EXPECT_EQ(r(29), s(-3));
    EXPECT_EQ(r(30), 1u);
    EXPECT_EQ(r(31), 0u);
    EXPECT_EQ(r(32), 0x00030102u);
}

} // namespace
