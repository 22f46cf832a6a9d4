// Undo snapshots and the protected range.
#include "machine_fixture.h"

using namespace persist_test;

namespace {

constexpr glui32 kCounterAddr = kRamStart + 0x20;

class UndoTest : public MachineTest {};

TEST_F(UndoTest, EightSnapshotsAreKeptNewestFirst)
{
    EXPECT_EQ(restore_undo(), 1u);   // nothing to undo yet
    for (glui32 i = 1; i <= 9; i++) {
        mem_write4(kCounterAddr, i);
        stack_push(i * 100);
        ASSERT_EQ(save_undo(), 0u);
        EXPECT_EQ(persist->undo_count, i < 8 ? i : 8);
    }
    mem_write4(kCounterAddr, 10);
    for (glui32 i = 9; i >= 2; i--) {
        ASSERT_EQ(restore_undo(), 0u) << i;
        EXPECT_EQ(mem_read4(kCounterAddr), i);
        EXPECT_EQ(mem_read4(kResultAddr), 0xFFFFFFFFu);
        // The value stack as it was when that snapshot was taken.
        EXPECT_EQ(vm->stack_ptr - vm->values_start, 4 * i);
        EXPECT_EQ(stack_word(vm->stack_ptr - 4), i * 100);
        mem_write4(kResultAddr, 0);
    }
    EXPECT_EQ(restore_undo(), 1u);   // the first snapshot was dropped
    EXPECT_EQ(mem_read4(kCounterAddr), 2u);
}

// Once the chain is full, a new state's heap and stack sections go into the
// block that a released one left: stacks deeper and shallower than before
// come back whole.
TEST_F(UndoTest, StacksOfEveryDepthComeBackWhenTheChainIsFull)
{
    const glui32 depths[] = {1, 40, 3, 200, 2, 90, 5, 300, 1, 60, 4, 250, 0, 120};
    constexpr glui32 count = sizeof depths / sizeof depths[0];
    for (glui32 t = 0; t < count; t++) {
        vm->stack_ptr = vm->values_start;
        for (glui32 j = 0; j < depths[t]; j++)
            stack_push(t * 1000 + j);
        ASSERT_EQ(save_undo(), 0u) << t;
    }
    for (glui32 t = count; t-- > count - 8;) {
        ASSERT_EQ(restore_undo(), 0u) << t;
        ASSERT_EQ(vm->stack_ptr - vm->values_start, 4 * depths[t]) << t;
        for (glui32 j = 0; j < depths[t]; j++)
            ASSERT_EQ(stack_word(vm->values_start + 4 * j), t * 1000 + j) << t << " " << j;
        mem_write4(kResultAddr, 0);
    }
    EXPECT_EQ(restore_undo(), 1u);
}

// The chain shares the copies of the pages that did not change between its
// states: pages written at every turn, written back to the image's bytes
// and written again, a store across a page boundary, memory that grows and
// shrinks, states restored and then taken again, and states that went
// through a session snapshot under newer ones. Every state comes back byte
// for byte.
TEST_F(UndoTest, EveryStateOfTheChainComesBackExactly)
{
    constexpr glui32 kEvery = kRamStart + 0x10;     // written at every turn
    constexpr glui32 kAcross = kRamStart + 0xFE;    // a word across two pages
    constexpr glui32 kBack = kRamStart + 0x220;     // its image's bytes put back now and then
    constexpr glui32 kGrown = kEndMem + 0x400;
    auto turn = [&](glui32 t) {
        mem_write4(kEvery, t);
        if (t % 2)
            mem_write4(kAcross, t * 0x01010101u);
        mem_write1(kBack, t % 3 == 0 ? image_ram_byte(kBack) : t);
        mem_write1(kExtStart + 0x40 + t, t);
        if (t == 4) {
            ASSERT_EQ(resize_memory(kGrown, 0), 0u);
            mem_write4(kEndMem + 0x100 + t, 0xABCD0000u + t);
        }
        if (t == 5)
            mem_write4(kEndMem + 0x1FE, 0x5A5A5A5Au);
        if (t == 7) {
            ASSERT_EQ(resize_memory(kEndMem, 0), 0u);
        }
    };
    std::vector<MachineState> taken(20);
    auto take = [&](glui32 t) {
        turn(t);
        ASSERT_EQ(save_undo(), 0u) << t;
        taken[t] = capture_state();
        // A restored state's stub receives -1.
        store_be4(taken[t].memory.data() + kResultAddr, 0xFFFFFFFF);
    };
    auto back_to = [&](glui32 t) {
        for (glui32 a = kRamStart; a < vm->end_mem; a += 61)
            poke(a, 0xC3);
        ASSERT_EQ(restore_undo(), 0u) << t;
        EXPECT_TRUE(capture_state() == taken[t]) << t;
    };

    for (glui32 t = 1; t <= 10; t++)
        take(t);
    back_to(10);
    back_to(9);
    take(11);

    // The chain through a session snapshot, and a state taken on top.
    std::string snapshot;
    const char *error = nullptr;
    ASSERT_TRUE(encode_machine_snapshot(snapshot, &error)) << error;
    size_t used = 0;
    MachineSnapshot *snap = decode_machine_snapshot(reinterpret_cast<const unsigned char *>(snapshot.data()),
                                                    snapshot.size(), used, &error);
    ASSERT_NE(snap, nullptr) << error;
    ASSERT_TRUE(apply_machine_snapshot(snap, &error)) << error;
    free_machine_snapshot(snap);
    take(12);

    back_to(12);
    back_to(11);
    for (glui32 t = 8; t >= 3; t--)
        back_to(t);
    EXPECT_EQ(restore_undo(), 1u);
}

// Scripts of turns that the chain keeps and gives back, through every way a
// state leaves it or outlives a change around it. Each letter is a step:
//   t  a turn: words written at every turn, every other and every third,
//      one put back to the image's bytes, a word across a page boundary,
//      and words in memory beyond the first size while there is some
//   s  saveundo (the newest eight states are kept)
//   u  restoreundo after a scribble over all of memory: the newest state
//      kept comes back byte for byte, or there is none and it fails
//   v  restoreundo as u, with no scribble first
//   e  words stored at the end of a page, below EXTSTART and above, that
//      change only bytes of the next page (which is not marked)
//   g  memory grows by 16 pages          k  memory shrinks by 12 pages
//   r  restart                           n  the machine through a session snapshot
//   w  the record's generations come to the point where they are numbered again
// A state is held while the page copies of its moment are replaced and cut
// off, and let go of as the oldest of a full chain, as the newest by an
// undo, or with the whole chain by a snapshot.
TEST_F(UndoTest, ScriptsOfTurnsComeBackExactly)
{
    struct Script {
        const char *name;
        const char *steps;
    };
    const Script scripts[] = {
        {"the chain full", "tstststststststststststststststststststs" "uuuuuuuuu"},
        {"undo after undo and new states", "tststststs" "uuu" "tsts" "u" "tststststststs" "uuuu" "ts" "uuuuu"},
        {"undo after restart", "tstsg" "tsts" "r" "tsts" "uuu" "r" "ts" "uuuuu"},
        {"memory grown and shrunk between states", "gtstsgtsktstsktsgts" "uuuu" "ktsgts" "uuuuuu"},
        {"a snapshot with states", "tststs" "n" "tsts" "n" "ts" "u" "tststststststs" "n" "uuuuuuuuu"},
        {"states without a turn between", "ssts" "ss" "u" "s" "tssgs" "uuuuuuuuu"},
        {"generations numbered again", "gtststs" "w" "tsts" "u" "ts" "w" "ktsts" "w" "sts" "uuuuuuuuu"},
        {"stores that change only the next page", "tsts" "ev" "es" "ev" "tses" "e" "vv" "tsts" "ev" "v" "es" "eev" "vvv"},
        {"undo without a scribble after every change", "tsts" "g" "ts" "v" "tsk" "tsts" "v" "n" "tse" "v" "w" "ts" "ev"
                                                       "r" "ts" "gtsktsv" "tststststststststs" "vvvvvvvvv"},
    };
    for (const Script &script : scripts) {
        SCOPED_TRACE(script.name);
        release_undo_store();
        prepare_undo_store();
        restart_machine();
        select_output_system(2, 0);
        std::vector<MachineState> chain;  // newest last
        glui32 t = 0, e = 0;
        for (const char *step = script.steps; *step; step++) {
            SCOPED_TRACE(step - script.steps);
            switch (*step) {
            case 't': {
                t++;
                mem_write4(kRamStart + 0x10, t);
                if (t % 2)
                    mem_write4(kRamStart + 0xFE, t * 0x01010101u);
                if (t % 3 == 0)
                    mem_write4(kRamStart + 0x2F0, t);
                mem_write1(kRamStart + 0x220, t % 4 == 0 ? image_ram_byte(kRamStart + 0x220) : t);
                mem_write1(kExtStart + 0x40 + t % 64, t);
                if (vm->end_mem > kEndMem) {
                    glui32 span = vm->end_mem - kEndMem;
                    mem_write4(kEndMem + (t * 0x130) % span, t);
                    glui32 pages = span / 0x100;
                    if (pages > 1)
                        mem_write4(kEndMem + (t * 5) % (pages - 1) * 0x100 + 0xFE, 0x01000000u + t);
                }
                break;
            }
            case 's': {
                ASSERT_EQ(save_undo(), 0u);
                chain.push_back(capture_state());
                // A restored state's stub receives -1.
                store_be4(chain.back().memory.data() + kResultAddr, 0xFFFFFFFF);
                if (chain.size() > 8)
                    chain.erase(chain.begin());
                break;
            }
            case 'e':
                e++;
                for (glui32 at : {kRamStart + 0x1FE, kExtStart + 0x1FD}) {
                    glui32 kept = at % 0x100 == 0xFE ? 0xFFFF0000u : 0xFFFFFF00u;
                    mem_write4(at, (mem_read4(at) & kept) | ((0x3500u + e) & ~kept));
                }
                break;
            case 'u':
            case 'v': {
                if (*step == 'u')
                    for (glui32 a = kRamStart; a < vm->end_mem; a += 61)
                        poke(a, 0xC3);
                if (chain.empty()) {
                    EXPECT_EQ(restore_undo(), 1u);
                    break;
                }
                ASSERT_EQ(restore_undo(), 0u);
                EXPECT_TRUE(capture_state() == chain.back());
                chain.pop_back();
                mem_write4(kResultAddr, 0);
                break;
            }
            case 'g':
                ASSERT_EQ(resize_memory(vm->end_mem + 0x1000, 0), 0u);
                break;
            case 'k':
                ASSERT_EQ(resize_memory(vm->end_mem - 0xC00 > kEndMem ? vm->end_mem - 0xC00 : kEndMem, 0), 0u);
                break;
            case 'w':
                skip_page_generations(page_generation_limit - 1);
                break;
            case 'r':
                restart_machine();
                select_output_system(2, 0);
                break;
            case 'n': {
                std::string snapshot;
                const char *error = nullptr;
                ASSERT_TRUE(encode_machine_snapshot(snapshot, &error)) << error;
                size_t used = 0;
                MachineSnapshot *snap = decode_machine_snapshot(
                    reinterpret_cast<const unsigned char *>(snapshot.data()), snapshot.size(), used, &error);
                ASSERT_NE(snap, nullptr) << error;
                ASSERT_TRUE(apply_machine_snapshot(snap, &error)) << error;
                free_machine_snapshot(snap);
                break;
            }
            default:
                FAIL() << *step;
            }
        }
        EXPECT_TRUE(chain.empty());
    }
}

// A word stored at the end of a page that changes only its byte in the next
// page, one to three bytes in, below EXTSTART and above: the next page is
// not marked, with no copy yet and then with one.
TEST_F(UndoTest, AWordChangingOnlyTheNextPageIsKept)
{
    for (glui32 boundary : {kRamStart + 0x200, kExtStart + 0x200}) {
        for (glui32 reach = 1; reach <= 3; reach++) {
            for (glui32 twice = 0; twice < 2; twice++) {
                glui32 at = boundary - 4 + reach;
                mem_write4(at, mem_read4(at) ^ (0x5Au + twice));
                ASSERT_EQ(save_undo(), 0u);
                MachineState taken = capture_state();
                store_be4(taken.memory.data() + kResultAddr, 0xFFFFFFFF);
                for (glui32 a = boundary - 8; a < boundary + 8; a++)
                    poke(a, 0xC3);
                ASSERT_EQ(restore_undo(), 0u);
                EXPECT_TRUE(capture_state() == taken) << boundary << " " << reach << " " << twice;
                mem_write4(kResultAddr, 0);
            }
        }
    }
}

TEST_F(UndoTest, UndoAcrossTheHeap)
{
    // Taken with no heap; restored after allocating: no heap, old size.
    ASSERT_EQ(save_undo(), 0u);
    MachineState before = capture_state();
    glui32 a = heap_allocate(100);
    ASSERT_NE(a, 0u);
    ASSERT_NE(heap_allocate(2000), 0u);
    poke(a, 1);
    ASSERT_EQ(restore_undo(), 0u);
    EXPECT_FALSE(heap_in_use());
    EXPECT_EQ(vm->end_mem, kEndMem);
    store_be4(before.memory.data() + kResultAddr, 0xFFFFFFFF);
    EXPECT_TRUE(capture_state() == before);

    // Taken with blocks; restored after freeing one and growing the heap.
    glui32 b = heap_allocate(16);
    glui32 c = heap_allocate(24);
    poke(c + 23, 0x77);
    ASSERT_EQ(save_undo(), 0u);
    before = capture_state();
    heap_release(b);
    ASSERT_NE(heap_allocate(5000), 0u);
    poke(c + 23, 0);
    ASSERT_EQ(restore_undo(), 0u);
    store_be4(before.memory.data() + kResultAddr, 0xFFFFFFFF);
    EXPECT_TRUE(capture_state() == before);
    EXPECT_EQ(heap_origin(), kEndMem);
}

TEST_F(UndoTest, SnapshotsSurviveRestart)
{
    mem_write4(kCounterAddr, 5);
    ASSERT_EQ(save_undo(), 0u);
    restart_machine();
    select_output_system(2, 0);
    EXPECT_EQ(mem_read4(kCounterAddr), load_be4(reinterpret_cast<const unsigned char *>(image_.data()) + kCounterAddr));
    ASSERT_EQ(restore_undo(), 0u);
    EXPECT_EQ(mem_read4(kCounterAddr), 5u);
}

TEST_F(UndoTest, ReleaseEmptiesTheChain)
{
    ASSERT_EQ(save_undo(), 0u);
    ASSERT_EQ(save_undo(), 0u);
    release_undo_store();
    EXPECT_EQ(persist->undo_count, 0u);
    EXPECT_EQ(persist->undo_capacity, 0u);
    EXPECT_EQ(save_undo(), 1u);
    EXPECT_EQ(restore_undo(), 1u);
    prepare_undo_store();
    EXPECT_EQ(save_undo(), 0u);
}

// The protected range survives every state-restoring operation, and only
// those; a length of 0 removes it.
TEST_F(UndoTest, ProtectedRange)
{
    constexpr glui32 p = kRamStart + 0x40;
    auto scribble = [&] {
        for (glui32 a = p - 2; a < p + 6; a++)
            poke(a, 0xEE);
    };
    auto check = [&](const char *what, bool kept) {
        EXPECT_EQ(vm->memory[p - 1], image_ram_byte(p - 1)) << what;
        for (glui32 a = p; a < p + 4; a++)
            EXPECT_EQ(vm->memory[a], kept ? 0xEE : image_ram_byte(a)) << what << " " << a;
        EXPECT_EQ(vm->memory[p + 4], image_ram_byte(p + 4)) << what;
    };

    set_protected_range(p, 4);
    EXPECT_EQ(vm->protect_start, p);
    EXPECT_EQ(vm->protect_end, p + 4);

    ASSERT_EQ(save_undo(), 0u);
    scribble();
    ASSERT_EQ(restore_undo(), 0u);
    check("restoreundo", true);

    scribble();
    restart_machine();
    select_output_system(2, 0);
    check("restart", true);

    // Above EXTSTART, restart clears memory except the protected bytes.
    set_protected_range(kExtStart + 8, 2);
    for (glui32 a = kExtStart + 7; a < kExtStart + 10; a++)
        poke(a, 0x31);
    restart_machine();
    select_output_system(2, 0);
    EXPECT_EQ(vm->memory[kExtStart + 7], 0);
    EXPECT_EQ(vm->memory[kExtStart + 8], 0x31);
    EXPECT_EQ(vm->memory[kExtStart + 9], 0x31);

    set_protected_range(p, 0);
    EXPECT_EQ(vm->protect_start, 0u);
    EXPECT_EQ(vm->protect_end, 0u);
    ASSERT_EQ(save_undo(), 0u);
    scribble();
    ASSERT_EQ(restore_undo(), 0u);
    check("unprotected restoreundo", false);
}

// restoreundo puts back the pages a state holds and the image's bytes in the
// pages changed since; the protected bytes stay as they are in either kind
// of page, below EXTSTART and above, within a page and across a boundary.
TEST_F(UndoTest, ProtectedBytesStayInPagesHeldAndChangedSince)
{
    struct Case {
        const char *name;
        glui32 start, length;
    };
    const Case cases[] = {
        {"within a page below EXTSTART", kRamStart + 0x150, 4},
        {"across a page boundary below EXTSTART", kRamStart + 0x1FD, 6},
        {"across EXTSTART", kExtStart - 3, 5},
        {"across a page boundary above EXTSTART", kExtStart + 0x1FE, 3},
        {"a whole page and more", kRamStart + 0x100, 0x102},
    };
    for (const Case &c : cases) {
        for (bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", held" : ", changed since"));
            set_protected_range(0, 0);
            restart_machine();
            select_output_system(2, 0);
            release_undo_store();
            prepare_undo_store();
            if (held) {
                // The pages around the range differ from the image when the
                // state is taken, and so do the bytes in it.
                mem_write1(c.start - 1, 0x61);
                mem_write1(c.start + c.length, 0x62);
                for (glui32 a = c.start; a < c.start + c.length; a++)
                    mem_write1(a, 0x70 + (a & 0xF));
            }
            set_protected_range(c.start, c.length);
            ASSERT_EQ(save_undo(), 0u);
            MachineState taken = capture_state();
            store_be4(taken.memory.data() + kResultAddr, 0xFFFFFFFF);
            for (glui32 a = c.start - 8; a < c.start + c.length + 8; a++)
                poke(a, 0xC3);
            for (glui32 a = kRamStart; a < vm->end_mem; a += 61)
                poke(a, 0xC3);
            for (glui32 a = c.start; a < c.start + c.length; a++)
                taken.memory[a] = 0xC3;
            ASSERT_EQ(restore_undo(), 0u);
            EXPECT_TRUE(capture_state() == taken);
            // And the same state taken again comes back as well.
            mem_write4(kResultAddr, 0);
            ASSERT_EQ(save_undo(), 0u);
            taken = capture_state();
            store_be4(taken.memory.data() + kResultAddr, 0xFFFFFFFF);
            poke(c.start - 1, 0x5D);
            ASSERT_EQ(restore_undo(), 0u);
            EXPECT_TRUE(capture_state() == taken);
        }
    }
    set_protected_range(0, 0);
}

TEST_F(UndoTest, ProtectedBytesInTheHeapAreKeptAcrossUndo)
{
    // The range lies in heap memory that undo gives back and takes again.
    ASSERT_NE(heap_allocate(256), 0u);
    ASSERT_EQ(save_undo(), 0u);
    glui32 q = kEndMem + 10;
    set_protected_range(q, 2);
    poke(q, 0x12);
    poke(q + 1, 0x34);
    poke(q + 2, 0x56);
    ASSERT_NE(heap_allocate(4000), 0u);
    ASSERT_EQ(restore_undo(), 0u);
    EXPECT_EQ(vm->memory[q], 0x12);
    EXPECT_EQ(vm->memory[q + 1], 0x34);
    EXPECT_EQ(vm->memory[q + 2], 0);
}

// Memory grows, the game writes into the new part and protects some of it,
// then memory shrinks back. Whatever rolls memory back to the larger size
// brings the unprotected bytes back and the protected ones as zero: they
// did not exist when memory rolled back, and memory that grows is zero.
TEST_F(UndoTest, ProtectedBytesBeyondShrunkMemoryComeBackZero)
{
    constexpr glui32 kGrown = kEndMem + 0x800;
    constexpr glui32 kKept = kEndMem + 0x300;        // unprotected, in the new part
    constexpr glui32 kGuarded = kEndMem + 0x4FE;     // protected, across a page boundary
    enum class Way { undo, restore, restart };
    struct Case {
        const char *name;
        Way way;
    };
    const Case cases[] = {{"restoreundo", Way::undo}, {"restore", Way::restore}, {"restart", Way::restart}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_protected_range(0, 0);
        restart_machine();
        select_output_system(2, 0);
        ASSERT_EQ(resize_memory(kGrown, 0), 0u);
        mem_write4(kKept, 0xCAFEF00D);
        mem_write4(kGuarded, 0x11223344);
        set_protected_range(kGuarded, 4);
        std::string file;
        if (c.way == Way::undo) {
            ASSERT_EQ(save_undo(), 0u);
        } else if (c.way == Way::restore) {
            file = save_to_string();
        }
        ASSERT_EQ(resize_memory(kEndMem, 0), 0u);

        if (c.way == Way::undo) {
            ASSERT_EQ(restore_undo(), 0u);
        } else if (c.way == Way::restore) {
            ASSERT_EQ(restore_from_string(file), 0u);
        } else {
            // Restart leaves memory at its first size; grown again, it is zero.
            restart_machine();
            select_output_system(2, 0);
            ASSERT_EQ(resize_memory(kGrown, 0), 0u);
        }
        ASSERT_EQ(vm->end_mem, kGrown);
        EXPECT_EQ(mem_read4(kKept), c.way == Way::restart ? 0u : 0xCAFEF00Du);
        EXPECT_EQ(mem_read4(kGuarded), 0u);
        for (glui32 a = kEndMem; a < kGrown; a++) {
            if (a < kKept || a >= kKept + 4) {
                ASSERT_EQ(vm->memory[a], 0) << a;
            }
        }

        // The protected bytes that exist are kept as ever.
        mem_write4(kGuarded, 0x55667788);
        if (c.way == Way::undo) {
            ASSERT_EQ(save_undo(), 0u);
            mem_write4(kGuarded, 1);
            ASSERT_EQ(restore_undo(), 0u);
            EXPECT_EQ(mem_read4(kGuarded), 1u);
        }
    }
}

}  // namespace
