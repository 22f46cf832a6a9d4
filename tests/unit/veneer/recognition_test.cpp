// Recognition of the compiler's support routines by their bytes: in every
// form of the fixture game, in the benchmark games, and not when a byte of
// the code differs, when the code reaches beyond ROM or when a routine it
// calls is not the routine it expects.
#include "veneer_harness.h"

#include <set>

#include "persist/persist.h"

using namespace veneertest;

namespace {

// The routines each form of the fixture has stand-ins for.
std::set<std::string> supported(const std::string &form)
{
    std::set<std::string> names = {"Z__Region", "CP__Tab", "RA__Pr", "RL__Pr", "OC__Cl",
                                   "RV__Pr", "OP__Pr", "WV__Pr", "Unsigned__Compare"};
    if (form == "veneer" || form == "veneer-debug" || form == "veneer-own") {
        for (const char *n : {"RT__ChLDB", "RT__ChLDW", "RT__ChSTB", "RT__ChSTW", "RT__ChPS"})
            names.insert(n);
    }
    return names;
}

// The names of the stand-ins found at every address of ROM.
std::multiset<std::string> recognised_in_rom()
{
    std::multiset<std::string> names;
    for (glui32 addr = 0; addr < vm->ram_start; addr++) {
        if (NativeRoutine native = support_routine_at(addr))
            names.insert(support_routine_name(native));
    }
    return names;
}

TEST(Recognition, EveryRoutineOfEveryFormOfTheFixture)
{
    for (const std::string &form : fixture_forms()) {
        SCOPED_TRACE(form);
        TestMachine m(form + ".ulx");
        Symbols s(form);
        std::set<std::string> want = supported(form);
        int found = 0;
        for (const auto &[name, addr] : s.table["routine"]) {
            NativeRoutine native = support_routine_at(addr);
            if (want.count(name)) {
                ASSERT_NE(native, nullptr) << name;
                EXPECT_STREQ(support_routine_name(native), name.c_str());
                found++;
            } else {
                // CA__Pr, RT__Err, Meta__class, the game's own routines...
                EXPECT_EQ(native, nullptr) << name;
            }
        }
        EXPECT_EQ(found, static_cast<int>(want.size()));
        // Nowhere else in ROM: no routine is found twice or inside another.
        std::multiset<std::string> everywhere = recognised_in_rom();
        EXPECT_EQ(everywhere, std::multiset<std::string>(want.begin(), want.end()));
    }
}

TEST(Recognition, TheBenchmarkGames)
{
    {
        TestMachine m(std::string("parser.ulx"));
        std::multiset<std::string> want = {"Z__Region", "CP__Tab", "RA__Pr", "RL__Pr", "OC__Cl",
                                           "RV__Pr", "OP__Pr", "WV__Pr", "Unsigned__Compare", "RT__ChLDB",
                                           "RT__ChLDW", "RT__ChSTB", "RT__ChSTW", "RT__ChPS"};
        EXPECT_EQ(recognised_in_rom(), want);
    }
    {
        // The Inform 7 runtime brings its own Unsigned__Compare, RT__ChLDB
        // and RT__ChLDW, and asks for acceleration of the first seven.
        TestMachine m(std::string("i7.ulx"));
        std::multiset<std::string> want = {"Z__Region", "CP__Tab", "RA__Pr", "RL__Pr", "OC__Cl",
                                           "RV__Pr", "OP__Pr", "WV__Pr", "Unsigned__Compare", "RT__ChLDB",
                                           "RT__ChLDW", "RT__ChSTB", "RT__ChSTW", "RT__ChPS"};
        EXPECT_EQ(recognised_in_rom(), want);
    }
}

// Flips one byte of a routine in a copy of the fixture.
std::vector<uint8_t> with_byte_changed(glui32 addr, uint8_t flip)
{
    std::vector<uint8_t> image = test_files::read_bytes(fixture_path("veneer.ulx"));
    image.at(addr) ^= flip;
    return image;
}

TEST(Recognition, NotWhenAFixedByteDiffers)
{
    Symbols s("veneer");
    for (const std::string &name : supported("veneer")) {
        glui32 addr = s("routine", name), length = s.length.at(name);
        // The type byte, the locals format, the first opcode and mode byte,
        // the last byte of the code.
        for (glui32 offset : {0u, 1u, 2u, 3u, 4u, 5u, 6u, length - 1}) {
            for (uint8_t flip : {0x01, 0x80}) {
                TestMachine m(with_byte_changed(addr + offset, flip));
                EXPECT_EQ(support_routine_at(addr), nullptr) << name << " +" << offset << " ^" << int(flip);
            }
        }
    }
}

TEST(Recognition, NotWhenACalledRoutineIsNotTheOneItExpects)
{
    Symbols s("veneer");
    // Z__Region changed: nothing that calls it, directly or through others,
    // is recognised; the routines that do not call it still are.
    TestMachine m(with_byte_changed(s("routine", "Z__Region") + 5, 0x01));
    for (const char *name : {"Z__Region", "CP__Tab", "RA__Pr", "RL__Pr", "OC__Cl", "RV__Pr", "OP__Pr", "WV__Pr",
                             "RT__ChPS"})
        EXPECT_EQ(support_routine_at(s("routine", name)), nullptr) << name;
    for (const char *name : {"Unsigned__Compare", "RT__ChLDB", "RT__ChLDW", "RT__ChSTB", "RT__ChSTW"})
        EXPECT_NE(support_routine_at(s("routine", name)), nullptr) << name;
}

TEST(Recognition, OnlyCodeWhollyInRom)
{
    TestMachine m(std::string("veneer.ulx"));
    Symbols s("veneer");
    glui32 addr = s("routine", "Z__Region"), length = s.length.at("Z__Region");
    glui32 real_ram_start = vm->ram_start;
    struct {
        glui32 ram;
        bool recognised;
    } cases[] = {
        {addr + length, true},      // ends right at the end of ROM
        {addr + length - 1, false}, // its last byte in RAM
        {addr + 1, false},
        {addr, false},              // wholly in RAM
    };
    for (const auto &c : cases) {
        vm->ram_start = c.ram;
        set_memory_bounds(*vm);
        reset_support_routines();
        EXPECT_EQ(support_routine_at(addr) != nullptr, c.recognised) << c.ram - addr;
    }
    vm->ram_start = real_ram_start;
    set_memory_bounds(*vm);
    reset_support_routines();
}

TEST(Recognition, KeptUntilTheMachineIsSetUpAgain)
{
    Symbols s("veneer");
    glui32 addr = s("routine", "RA__Pr");
    {
        TestMachine m(std::string("veneer.ulx"));
        ASSERT_NE(support_routine_at(addr), nullptr);
        // Worked out once: a later change to the bytes is not looked at
        // (ROM does not change while a machine runs).
        vm->memory[addr + 5] ^= 1;
        EXPECT_NE(support_routine_at(addr), nullptr);
    }
    // A new machine on an image where the routine differs.
    TestMachine m(with_byte_changed(addr + 5, 0x01));
    EXPECT_EQ(support_routine_at(addr), nullptr);
}

// Calls a stand-in handed out earlier, as a call from Stop would.
bool call_kept(TestMachine &m, const Symbols &s, NativeRoutine native, const std::vector<glui32> &args, glui32 *result)
{
    m.push_call_stub(s("routine", "Stop") + 3, 2048);
    bool done = native(static_cast<glui32>(args.size()), args.data(), 2048, result);
    vm->stack_ptr -= 16;
    return done;
}

TEST(Recognition, CheckedAgainAfterRestartAndRestore)
{
    Symbols s("veneer");
    glui32 addr = s("routine", "RA__Pr");
    const std::vector<glui32> args = {s("object", "Dog"), s("property", "weight")};
    TestMachine m(std::string("veneer.ulx"));
    NativeRoutine kept = support_routine_at(addr);
    ASSERT_NE(kept, nullptr);
    glui32 r = 0;

    // A restart of the same image keeps what was recognised: a stand-in
    // handed out before still does its work.
    restart_machine();
    EXPECT_TRUE(call_kept(m, s, kept, args, &r));
    EXPECT_EQ(support_routine_at(addr), kept);

    // A restart that finds the routine changed forgets everything: the
    // stand-in handed out before gives up, and the address is no longer
    // recognised; it is again once the routine is back as it was. (A
    // restart leaves ROM as it is, which no store reaches; the change is
    // made in memory directly.)
    vm->memory[addr + 5] ^= 1;
    restart_machine();
    EXPECT_FALSE(call_kept(m, s, kept, args, &r));
    EXPECT_EQ(support_routine_at(addr), nullptr);
    vm->memory[addr + 5] ^= 1;
    restart_machine();
    EXPECT_EQ(support_routine_at(addr), kept);
    EXPECT_TRUE(call_kept(m, s, kept, args, &r));

    // The same on a restore (here of an undo snapshot).
    push_stub(0, 0);
    ASSERT_EQ(push_undo(), 0u);
    pop_stub(0);
    vm->memory[addr + 5] ^= 1;
    ASSERT_EQ(pop_undo(), 0u);
    pop_stub(0xFFFFFFFFu);
    EXPECT_FALSE(call_kept(m, s, kept, args, &r));
    EXPECT_EQ(support_routine_at(addr), nullptr);
    vm->memory[addr + 5] ^= 1;
    ASSERT_EQ(pop_undo(), 1u); // no snapshot left: nothing is restored
    EXPECT_EQ(support_routine_at(addr), nullptr); // nor looked at again
    push_stub(0, 0);
    ASSERT_EQ(push_undo(), 0u);
    pop_stub(0);
    ASSERT_EQ(pop_undo(), 0u);
    pop_stub(0xFFFFFFFFu);
    EXPECT_EQ(support_routine_at(addr), kept);
    EXPECT_TRUE(call_kept(m, s, kept, args, &r));
    EXPECT_EQ(mem_read4(r), 30u); // the address of Dog.weight
}

} // namespace
