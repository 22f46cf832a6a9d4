// The heap: growth, reuse, lazy merging, deactivation, and its summary.
#include "vm_harness.h"

#include "vm/heap.h"
#include "vm/host.h"

using namespace vmtest;

namespace {

// Drives the heap through direct C++ calls on a machine whose game only quits, checking returned
// addresses against the memory size. The heap sits above the game's own memory: the first
// allocation starts it at M and extends memory, and releasing the last block ends it and shrinks
// memory back to M. Its blocks can be saved as an array of words and rebuilt later on a machine
// with no active heap. Calls that must stop the machine run in child processes, from a table of
// cases.
constexpr glui32 M = ext_end; // the memory size of the test images

// Each test begins with memory ending at exactly M and no heap, so expected addresses can be
// written as offsets from M.
class Heap : public ::testing::Test {
protected:
    Asm img = new_image();
    GameRun run;
    void SetUp() override
    {
        img.func();
        img.op(QUIT, {});
        run.start(img);
        ASSERT_EQ(vm->end_mem, M);
    }
};

TEST_F(Heap, GrowsFromTheMemorySizeAndShrinksBackWhenEmpty)
{
    EXPECT_FALSE(heap_in_use());
    glui32 a = heap_allocate(1);
    EXPECT_EQ(a, M);
    EXPECT_EQ(vm->end_mem, M + 256);
    EXPECT_EQ(heap_origin(), M);
    // Selector 8 answers with the heap's start while it is active and with 0 once it is gone.
    EXPECT_EQ(answer_gestalt(8, 0), M);
    glui32 b = heap_allocate(1);
    // The first growth added 256 bytes for a one-byte request, and blocks are packed with no
    // header or alignment between them.
    EXPECT_EQ(b, M + 1);
    EXPECT_EQ(vm->end_mem, M + 256);
    heap_release(a);
    EXPECT_TRUE(heap_in_use());
    heap_release(b);
    EXPECT_FALSE(heap_in_use());
    EXPECT_EQ(vm->end_mem, M);
    EXPECT_EQ(answer_gestalt(8, 0), 0u);
}

TEST_F(Heap, GrowthIsTheHeapSizeOrTheRequestRoundedUp)
{
    ASSERT_EQ(heap_allocate(256), M);
    EXPECT_EQ(heap_allocate(10), M + 256);
    EXPECT_EQ(vm->end_mem, M + 512); // grew by the heap's size
    glui32 rest = heap_allocate(246);
    EXPECT_EQ(rest, M + 266);
    EXPECT_EQ(vm->end_mem, M + 512);
    // The heap's size is 512 by now, too little for 1000 bytes, so the request decides the growth:
    // 1000 rounds up to 1024, leaving 24 bytes free at M + 1512.
    glui32 big = heap_allocate(1000);
    EXPECT_EQ(big, M + 512);
    EXPECT_EQ(vm->end_mem, M + 512 + 1024); // the request rounded up
    // The free tail of the last growth is used before memory grows again.
    EXPECT_EQ(heap_allocate(24), M + 1512);
    EXPECT_EQ(vm->end_mem, M + 1536);
}

TEST_F(Heap, FreedNeighboursAreMergedByTheNextLargeAllocation)
{
    glui32 a = heap_allocate(16), b = heap_allocate(16), c = heap_allocate(16);
    vm->memory[a] = 0xAB;
    heap_release(a);
    heap_release(b);
    glui32 size = vm->end_mem;
    // Neither 16-byte hole is enough alone, yet 208 free bytes follow c. Getting a back shows that
    // the search joins the two holes before it settles for the tail.
    glui32 merged = heap_allocate(32);
    EXPECT_EQ(merged, a);
    EXPECT_EQ(vm->end_mem, size);
    EXPECT_EQ(vm->memory[merged], 0xAB); // a reused block is not cleared
    EXPECT_EQ(heap_allocate(8), c + 16);
}

TEST_F(Heap, AllocationFailsCleanlyWhenMemoryCannotGrowThatFar)
{
    glui32 a = heap_allocate(16);
    // M + 0xFFFFFFF0 does not fit in 32 bits. Failure is a return of 0, and the heap stays usable.
    EXPECT_EQ(heap_allocate(0xFFFFFFF0u), 0u);
    EXPECT_EQ(vm->end_mem, M + 256);
    EXPECT_EQ(heap_allocate(16), a + 16);
}

TEST_F(Heap, SummaryListsBlocksAndRebuildsTheFreeStretches)
{
    glui32 a = heap_allocate(16), gap = heap_allocate(16), b = heap_allocate(8);
    heap_release(gap);
    ASSERT_EQ(b, M + 32);
    glui32 words = 0, *summary = nullptr;
    // The words are the heap's origin, the number of blocks, then address and length of each block
    // in use. Free stretches are left out, and the caller releases the array with vm_free.
    ASSERT_EQ(heap_snapshot(&words, &summary), 0);
    std::vector<glui32> got(summary, summary + words);
    EXPECT_EQ(got, (std::vector<glui32>{M, 2, a, 16, M + 32, 8}));

    heap_reset();
    EXPECT_EQ(vm->end_mem, M);
    // The reset took memory back to M, and applying a summary does not extend it, so room for the
    // blocks must exist first.
    ASSERT_EQ(resize_memory(M + 256, 0), 0u);
    EXPECT_EQ(heap_apply_summary(words, summary), 0);
    vm_free(summary);
    EXPECT_EQ(heap_origin(), M);
    EXPECT_EQ(heap_allocate(16), M + 16);  // the gap between the blocks
    EXPECT_EQ(heap_allocate(200), M + 40); // the stretch up to the end
    EXPECT_EQ(vm->end_mem, M + 256);
}

TEST_F(Heap, InactiveHeapHasAnEmptySummary)
{
    // Junk starting values show that both outputs are written even when there is nothing to save.
    glui32 words = 9, *summary = reinterpret_cast<glui32 *>(1);
    EXPECT_EQ(heap_snapshot(&words, &summary), 0);
    EXPECT_EQ(words, 0u);
    EXPECT_EQ(summary, nullptr);
    EXPECT_EQ(heap_apply_summary(0, nullptr), 0);
    glui32 zeros[2] = {0, 0};
    EXPECT_EQ(heap_apply_summary(2, zeros), 0);
    EXPECT_FALSE(heap_in_use());
}

TEST_F(Heap, SummariesThatDoNotFitThisMemoryAreRefused)
{
    // With the end at M + 512, the 16-byte block at M + 500 reaches M + 516 and is four bytes too
    // long.
    ASSERT_EQ(resize_memory(M + 512, 0), 0u);
    struct Case {
        const char *what;
        std::vector<glui32> words;
    } cases[] = {
        {"odd word count", {M, 1, M}},
        {"count disagrees with the pairs", {M, 2, M, 16}},
        {"no blocks but a base", {M, 0}},
        {"overlapping blocks", {M, 2, M, 32, M + 16, 8}},
        {"block past the end", {M, 1, M + 500, 16}},
        {"block below the base", {M + 256, 1, M, 16}},
        {"empty block", {M, 1, M, 0}},
        {"base below the initial memory", {M - 256, 1, M, 16}},
        {"base off a page boundary", {M + 8, 1, M + 8, 16}},
        {"zero base with blocks", {0, 1, M, 16}},
    };
    for (const Case &c : cases) {
        // Refusal is a return of 1 that leaves no heap active, so the cases can share one machine.
        EXPECT_EQ(heap_apply_summary(static_cast<glui32>(c.words.size()), c.words.data()), 1) << c.what;
        EXPECT_FALSE(heap_in_use()) << c.what;
    }
    EXPECT_EQ(vm->end_mem, M + 512);
}

struct HeapFatal {
    const char *name;
    const char *pattern;
    void (*act)();
};

class HeapFatalTest : public ::testing::TestWithParam<HeapFatal> {};

TEST_P(HeapFatalTest, StopsWithItsMessage)
{
    EXPECT_EXIT(
        {
            to_stderr();
            GameRun run;
            run.start_idle();
            GetParam().act();
        },
        ::testing::ExitedWithCode(2), GetParam().pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeapFatalTest,
    ::testing::Values(
        HeapFatal{"ZeroLength", "Vellum fatal error: Heap allocation length must be positive\\.\n",
                  [] { heap_allocate(0); }},
        HeapFatal{"DoubleFree", "Vellum fatal error: Attempt to free unallocated address from heap\\. \\(4000\\)\n",
                  [] {
                      glui32 a = heap_allocate(8);
                      // A second block keeps the heap active after the first release, so the
                      // repeated release meets a live heap.
                      heap_allocate(8);
                      heap_release(a);
                      heap_release(a);
                  }},
        HeapFatal{"InsideABlock",
                  "Vellum fatal error: Attempt to free unallocated address from heap\\. \\(4004\\)\n",
                  [] {
                      heap_allocate(8);
                      heap_release(M + 4);
                  }},
        HeapFatal{"OutOfOrderSummary", "Vellum fatal error: Heap block summary is out of order\\.\n",
                  [] {
                      resize_memory(M + 256, 0);
                      // Descending addresses stop the machine, whereas the ascending but
                      // overlapping blocks above are merely refused.
                      glui32 words[] = {M, 2, M + 32, 8, M, 16};
                      heap_apply_summary(6, words);
                  }},
        HeapFatal{"SummaryOverActiveHeap", "Vellum fatal error: Heap active when heap_apply_summary called\n",
                  [] {
                      heap_allocate(8);
                      // This summary is well formed and fits, so the live heap is the only
                      // objection.
                      glui32 words[] = {M, 1, M, 8};
                      heap_apply_summary(4, words);
                  }}),
    [](const ::testing::TestParamInfo<HeapFatal> &p) { return std::string(p.param.name); });

} // namespace
