// The memory coding kept page by page from the write marks against the one
// made by walking all of memory: after every kind of store, equal byte for
// byte, and an undo snapshot taken from it brings memory back exactly.
#include <functional>

#include "machine_fixture.h"

using namespace persist_test;

namespace {

std::string coded(int (*encode)(SaveSink &))
{
    SaveSink sink;
    sink_open_buffer(sink);
    EXPECT_EQ(encode(sink), 0);
    std::string s(reinterpret_cast<const char *>(sink.buffer), sink.length);
    sink_release(sink);
    return s;
}

class PageCodingTest : public MachineTest {
protected:
    void expect_codings_agree(const char *step)
    {
        EXPECT_EQ(coded(encode_memory_state), coded(encode_memory_reference)) << step;
    }
    // Snapshot, scribble over every page of memory, roll back: memory is as
    // it was at the snapshot.
    void expect_undo_exact(const char *step)
    {
        std::vector<unsigned char> before(vm->memory, vm->memory + vm->end_mem);
        push_stub(0, 0);
        glui32 r = push_undo();
        pop_stub(r);
        ASSERT_EQ(r, 0u) << step;
        for (glui32 a = kRamStart; a < vm->end_mem; a += 97)
            mem_write1(a, 0xA5);
        ASSERT_EQ(pop_undo(), 0u) << step;
        pop_stub(0xFFFFFFFF);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), vm->memory)) << step;
    }
};

TEST_F(PageCodingTest, EveryKindOfStoreIsCodedAsTheFullWalkCodesIt)
{
    constexpr glui32 kBoundary = kRamStart + 0x100;   // a page boundary below EXTSTART
    struct Step {
        const char *name;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"a word across a page boundary", [] { mem_write4(kBoundary - 2, 0x01020304); }},
        {"a byte into the next page's middle", [] { mem_write1(kBoundary + 5, 0x77); }},
        {"a word across the boundary again, the next page already differing",
         [] { mem_write4(kBoundary - 1, 0xF0E0D0C0); }},
        {"a word across the boundary that puts the image's bytes back in the next page",
         [] {
             glui32 v = 0xAB000000u | image_ram_byte(kBoundary) << 16 | image_ram_byte(kBoundary + 1) << 8 |
                        image_ram_byte(kBoundary + 2);
             mem_write4(kBoundary - 1, v);
         }},
        {"every changed byte put back to the image's",
         [] {
             for (glui32 a = kBoundary - 2; a < kBoundary + 6; a++)
                 mem_write1(a, image_ram_byte(a));
         }},
        {"a block across EXTSTART",
         [] { std::memset(mark_written(kExtStart - 300, 600), 0x5C, 600); }},
        {"a word at the end of memory", [] { mem_write4(kEndMem - 4, 0xFFFFFFFF); }},
        {"memory grown and written at its new end",
         [] {
             ASSERT_EQ(resize_memory(kEndMem + 0x300, 0), 0u);
             mem_write2(kEndMem + 0x2FE, 0x1234);
             mem_write1(kEndMem + 0x100, 9);
         }},
        {"memory shrunk through a changed page",
         [] { ASSERT_EQ(resize_memory(kEndMem + 0x100, 0), 0u); }},
        {"memory shrunk back to its first size", [] { ASSERT_EQ(resize_memory(kEndMem, 0), 0u); }},
        {"memory grown again: zero", [] { ASSERT_EQ(resize_memory(kEndMem + 0x300, 0), 0u); }},
        {"a restart", [] {
             restart_machine();
             select_output_system(2, 0);
         }},
    };
    for (const Step &s : steps) {
        s.act();
        expect_codings_agree(s.name);
        expect_undo_exact(s.name);
        expect_codings_agree(s.name);
    }
    EXPECT_EQ(vm->end_mem, kEndMem);
    // After the restart memory is the image's again: the size word alone.
    EXPECT_EQ(coded(encode_memory_state).size(), 4u);
}

#ifndef NDEBUG
// Debug builds check every coding against the full walk: a store that
// bypasses the marks stops the program with the internal error.
using PageCodingDeathTest = PageCodingTest;

TEST_F(PageCodingDeathTest, AStoreThatDidNotMarkItsPageIsCaughtInDebugBuilds)
{
    EXPECT_DEATH(
        {
            vm->memory[kRamStart + 0x180] ^= 0xFF;
            push_stub(0, 0);
            push_undo();
        },
        "a store into memory did not mark its page");
}
#endif

}  // namespace
