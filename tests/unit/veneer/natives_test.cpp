// The stand-ins against their routines' own code, on the same arguments and
// the same memory: every call a stand-in does must give the result, the
// memory and the (empty) output that the VM code gives, with no more stack
// than it was given. The comparisons run in a child process, since VM code
// that faults ends the process; a child that ends early fails the test.
#include "veneer_harness.h"

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "vm/accel.h"

using namespace veneertest;

namespace {

// Arguments worth trying on the fixture: objects, classes, metaclasses,
// things that are not objects, addresses at the edges of memory, property
// numbers of every sort (common, individual, class-qualified, out of range).
struct Pools {
    glui32 stop = 0; // the code of Stop, which quits
    std::vector<glui32> objects, classes, ids, bases, indexes, words;
};

glui32 class_number(const Symbols &s, glui32 cla)
{
    glui32 table = s("constant", "#classes_table");
    for (glui32 i = 0; i < 64; i++) {
        if (mem_read4(table + 4 * i) == cla)
            return i;
    }
    ADD_FAILURE() << "class not in the table";
    return 0;
}

Pools pools(TestMachine &m, const Symbols &s)
{
    Pools p;
    auto obj = [&](const char *n) { return s("object", n); };
    auto cls = [&](const char *n) { return s("class", n); };
    auto prop = [&](const char *n) { return s("property", n); };
    p.stop = s("routine", "Stop") + 3; // after the header C1 00 00
    glui32 text = m.vm_call(s("routine", "RV__Pr"), {obj("Dog"), prop("sound")}, 2048, p.stop);
    glui32 routine = s("routine", "Main");
    p.objects = {0, 1, 35, 36, obj("Dog"), obj("Cat"), obj("Rock"), obj("Box"), cls("Animal"), cls("Pet"),
                 cls("Class"), cls("Object"), cls("Routine"), cls("String"), routine, text, vm->ram_start - 4,
                 s("array", "bytes"), vm->end_mem - 1, vm->end_mem - 4, vm->end_mem, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                 obj("Dog") + 1};
    p.classes = {0, cls("Animal"), cls("Pet"), cls("Class"), cls("Object"), cls("Routine"), cls("String"),
                 obj("Dog"), routine, text, 35, vm->end_mem - 4, 0xFFFFFFFF};
    glui32 first = s("constant", "INDIV_PROP_START");
    glui32 animal = class_number(s, cls("Animal")), pet = class_number(s, cls("Pet"));
    p.ids = {0, 1, 2, 3, prop("weight"), prop("colour"), prop("sound"), prop("legs"), prop("list"),
             prop("secret"), prop("describe"), prop("reveal"), prop("owner"), prop("name"), first, first + 5,
             first + 6, first + 7, first + 8, 0x7FFF, 0xFFFF, 0x10000, prop("sound") << 16 | animal,
             prop("legs") << 16 | animal, prop("owner") << 16 | pet, prop("secret") << 16 | animal,
             prop("sound") << 16 | 0xFFFF, 0xFFFFFFFF, 0x80000000};
    p.bases = {0, 8, s("array", "bytes"), s("array", "words"), vm->ram_start, vm->ram_start - 4, vm->ram_start - 1,
               vm->end_mem - 8, vm->end_mem - 4, vm->end_mem - 1, vm->end_mem, 0xFFFFFFFC};
    p.indexes = {0, 1, 2, 3, 0xFFFFFFFF, 0xFFFFFFFC, 0x3FFFFFFF, 0x40000000, 0x80000000};
    p.words = {0, 1, 2, 0x12345678, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    return p;
}

using Args = std::vector<glui32>;

// The calls to try on one routine; fewer or more arguments than it takes
// among them.
std::vector<Args> calls_for(const std::string &name, const Pools &p)
{
    std::vector<Args> out = {{}};
    if (name == "Z__Region") {
        for (glui32 o : p.objects)
            out.push_back({o});
        for (glui32 b : p.bases)
            out.push_back({b, 7});
    } else if (name == "OC__Cl") {
        for (glui32 o : p.objects)
            for (glui32 c : p.classes)
                out.push_back({o, c});
    } else if (name == "Unsigned__Compare") {
        for (glui32 x : p.words)
            for (glui32 y : p.words)
                out.push_back({x, y});
        out.push_back({1});
    } else if (name == "WV__Pr" || name == "RT__ChPS") {
        for (glui32 o : p.objects)
            for (glui32 id : p.ids)
                out.push_back({o, id, 0x5EED});
    } else if (name.rfind("RT__Ch", 0) == 0) { // the array routines
        for (glui32 b : p.bases)
            for (glui32 i : p.indexes)
                out.push_back({b, i, 0xA5A5A5A5});
        out.push_back({p.bases[2]});
    } else { // CP__Tab, RA__Pr, RL__Pr, RV__Pr, OP__Pr
        for (glui32 o : p.objects)
            for (glui32 id : p.ids)
                out.push_back({o, id});
        out.push_back({p.objects[4]});
        if (name == "RA__Pr" || name == "RL__Pr") {
            // A third argument lands in the local that a class-qualified
            // id sets: it lets a class object show all its properties.
            for (glui32 o : p.objects)
                for (glui32 id : p.ids)
                    out.push_back({o, id, 1, 9, 9, 9});
        }
    }
    return out;
}

struct Tally {
    long calls = 0, done = 0;
};

std::string describe(const std::string &name, const Args &args, glui32 room)
{
    std::string text = name + "(";
    for (size_t i = 0; i < args.size(); i++)
        text += (i ? ", " : "") + std::to_string(args[i]);
    return text + ") with " + std::to_string(room) + " bytes of stack";
}

// One call through the stand-in and, when it did the work, through the VM
// code from the same state. Ends the child process on any difference.
bool compare(TestMachine &m, const Pools &p, const std::string &name, glui32 addr, const Args &args, glui32 room,
             Tally &t)
{
    std::vector<uint8_t> before(vm->memory, vm->memory + vm->end_mem);
    glui32 printed = m.printed();
    glui32 native_result = 0;
    t.calls++;
    bool done = m.native_call(addr, args, room, p.stop, &native_result);
    std::vector<uint8_t> after_native(vm->memory, vm->memory + vm->end_mem);
    auto fail = [&](const char *why) {
        std::fprintf(stderr, "%s: %s\n", describe(name, args, room).c_str(), why);
        std::fflush(stderr);
        _exit(1);
    };
    if (m.printed() != printed)
        fail("the stand-in printed");
    if (!done) {
        if (after_native != before)
            fail("the stand-in gave up after changing memory");
        return false;
    }
    t.done++;
    std::memcpy(vm->memory, before.data(), before.size());
    glui32 vm_result = m.vm_call(addr, args, room, p.stop);
    if (vm_result != native_result) {
        std::fprintf(stderr, "results %u (stand-in) and %u (code)\n", native_result, vm_result);
        fail("the results differ");
    }
    if (m.printed() != printed)
        fail("the code printed where the stand-in did not");
    if (std::vector<uint8_t>(vm->memory, vm->memory + vm->end_mem) != after_native)
        fail("the memory differs");
    std::memcpy(vm->memory, before.data(), before.size());
    return true;
}

// Runs every call on every stand-in of the machine; every 16th call that a
// stand-in does is also tried with every stack room up to 320 bytes.
void compare_all(TestMachine &m, const Symbols &s, const Pools &p, Tally &t, int every = 1)
{
    for (const auto &[name, addr] : s.table.at("routine")) {
        if (!support_routine_at(addr))
            continue;
        int n = 0, done = 0;
        for (const Args &args : calls_for(name, p)) {
            if (n++ % every)
                continue;
            if (compare(m, p, name, addr, args, 2048, t) && done++ % 16 == 0) {
                for (glui32 room = 0; room <= 320; room += 4)
                    compare(m, p, name, addr, args, room, t);
            }
        }
    }
}

void agree_in_every_form()
{
    tallow->glk_output = stderr;
    Tally t;
    for (const std::string &form : fixture_forms()) {
        TestMachine m(form + ".ulx");
        Symbols s(form);
        Pools p = pools(m, s);
        compare_all(m, s, p, t);
    }
    std::fprintf(stderr, "agreed: %ld of %ld calls done by the stand-ins\n", t.done, t.calls);
    // The stand-ins must take on most calls, or this compares nothing.
    _exit(t.done * 3 > t.calls ? 0 : 2);
}

TEST(StandIns, AgreeWithTheirCodeInEveryFormOfTheFixture)
{
    EXPECT_EXIT(agree_in_every_form(), ::testing::ExitedWithCode(0), "agreed: ");
}

// With any one byte of a routine changed, it is either not recognised or
// its stand-in still agrees with its (changed) code: the holes of the
// patterns cover only values the stand-ins take as parameters.
void agree_with_any_byte_changed()
{
    tallow->glk_output = stderr;
    std::vector<uint8_t> image = test_files::read_bytes(fixture_path("veneer.ulx"));
    Symbols s("veneer");
    Pools p;
    {
        TestMachine m(image);
        p = pools(m, s);
    }
    Tally t;
    long changed = 0, still = 0;
    for (const auto &[name, addr] : s.table.at("routine")) {
        {
            TestMachine m(image);
            if (!support_routine_at(addr))
                continue;
        }
        for (glui32 offset = 0; offset < s.length.at(name); offset++) {
            std::vector<uint8_t> copy = image;
            copy[addr + offset] ^= 0x01;
            TestMachine m(copy);
            changed++;
            if (!support_routine_at(addr))
                continue;
            still++;
            for (const Args &args : calls_for(name, p)) {
                if (t.calls % 7 == 0)
                    compare(m, p, name, addr, args, 2048, t);
                else
                    t.calls++;
            }
        }
    }
    std::fprintf(stderr, "agreed: %ld of %ld changed routines still recognised\n", still, changed);
    _exit(0);
}

TEST(StandIns, AgreeWithTheirCodeWithAnyByteChanged)
{
    EXPECT_EXIT(agree_with_any_byte_changed(), ::testing::ExitedWithCode(0), "agreed: ");
}

// Where the fixture's routines hold INDIV_PROP_START (plus a constant), as
// signed 2-byte operands.
struct PropStartOperand {
    const char *routine;
    glui32 offset, addend;
};
constexpr PropStartOperand prop_start_operands[] = {
    {"RA__Pr", 95, 0}, {"RA__Pr", 102, 8}, {"RL__Pr", 95, 0}, {"RL__Pr", 102, 8}, {"RV__Pr", 29, 0},
    {"OP__Pr", 25, 6}, {"OP__Pr", 32, 7},  {"OP__Pr", 47, 5}, {"OP__Pr", 61, 0},  {"OP__Pr", 68, 8},
};

// The routines compare property numbers as signed numbers. With
// INDIV_PROP_START changed in their code to values where that matters (the
// class properties running through 0, no common property at all), the
// stand-ins still agree with the code.
void agree_at_odd_property_starts()
{
    tallow->glk_output = stderr;
    std::vector<uint8_t> image = test_files::read_bytes(fixture_path("veneer.ulx"));
    Symbols s("veneer");
    const glui32 first = s("constant", "INDIV_PROP_START");
    Pools p;
    {
        TestMachine m(image);
        p = pools(m, s);
    }
    Tally t;
    for (glui32 start : {0xFFFFFFFDu, 0xFFFF8000u, 0u, 1u, 0x7FF7u}) {
        std::vector<uint8_t> copy = image;
        for (const PropStartOperand &o : prop_start_operands) {
            uint8_t *at = copy.data() + s("routine", o.routine) + o.offset;
            if (static_cast<glui32>((at[0] << 8) | at[1]) != first + o.addend) {
                std::fprintf(stderr, "%s holds no INDIV_PROP_START at %u\n", o.routine, o.offset);
                _exit(1);
            }
            at[0] = static_cast<uint8_t>((start + o.addend) >> 8);
            at[1] = static_cast<uint8_t>(start + o.addend);
        }
        TestMachine m(copy);
        for (const char *routine : {"RA__Pr", "RL__Pr", "RV__Pr", "OP__Pr", "OC__Cl"}) {
            if (!support_routine_at(s("routine", routine))) {
                std::fprintf(stderr, "%s is not recognised with INDIV_PROP_START %u\n", routine, start);
                _exit(1);
            }
        }
        Pools odd = p;
        for (glui32 d = 0; d <= 9; d++)
            odd.ids.push_back(start - 1 + d);
        long before = t.done;
        compare_all(m, s, odd, t);
        if (t.done == before)
            _exit(2);
    }
    std::fprintf(stderr, "agreed: %ld of %ld calls done by the stand-ins\n", t.done, t.calls);
    _exit(0);
}

TEST(StandIns, AgreeWithTheirCodeAtOddPropertyStarts)
{
    EXPECT_EXIT(agree_at_odd_property_starts(), ::testing::ExitedWithCode(0), "agreed: ");
}

// Dog's property table moved to the end of memory: lying wholly inside it,
// ending there exactly, running past it by a part of its last entry or by
// more, with its entries in order and reversed. The stand-ins that look
// properties up agree with their code wherever they take the call on.
void agree_on_tables_at_the_end_of_memory()
{
    tallow->glk_output = stderr;
    TestMachine m(std::string("veneer.ulx"));
    Symbols s("veneer");
    Pools p = pools(m, s);
    const glui32 dog = s("object", "Dog");
    // The word of Dog's header that holds its table: the one a little below
    // the entry of weight that holds a whole number of entries.
    glui32 entry = m.vm_call(s("routine", "CP__Tab"), {dog, s("property", "weight")}, 2048, p.stop);
    glui32 field = 0, table = 0;
    for (glui32 at = dog + 4; at < dog + 40 && !table; at += 4) {
        glui32 t = mem_read4(at);
        if (t + 4 <= entry && (entry - t - 4) % 10 == 0 && mem_read4(t) > (entry - t - 4) / 10)
            field = at, table = t;
    }
    if (!table) {
        std::fprintf(stderr, "no property table found\n");
        _exit(1);
    }
    const glui32 count = mem_read4(table);
    std::vector<uint8_t> entries(vm->memory + table + 4, vm->memory + table + 4 + 10 * count);
    for (glui32 i = 0; i < count; i++)
        p.ids.push_back((entries[10 * i] << 8) | entries[10 * i + 1]);
    p.objects = {dog};
    const std::vector<uint8_t> original(vm->memory, vm->memory + vm->end_mem);
    Tally t;
    for (bool reversed : {false, true}) {
        for (glui32 past : {0u, 1u, 6u, 8u, 9u, 10u, 11u, 25u}) {
            std::memcpy(vm->memory, original.data(), original.size());
            const glui32 start = vm->end_mem - 10 * count + past, at = start - 4;
            for (glui32 i = 0; i < count; i++) {
                glui32 from = reversed ? count - 1 - i : i;
                for (glui32 b = 0; b < 10; b++) {
                    if (start + 10 * i + b < vm->end_mem)
                        vm->memory[start + 10 * i + b] = entries[10 * from + b];
                }
            }
            store_be4(vm->memory + at, count);
            store_be4(vm->memory + field, at);
            for (const char *name : {"CP__Tab", "RA__Pr", "RL__Pr", "RV__Pr", "OP__Pr", "WV__Pr", "OC__Cl"}) {
                glui32 addr = s("routine", name);
                if (!support_routine_at(addr))
                    continue;
                for (const Args &args : calls_for(name, p))
                    compare(m, p, name, addr, args, 2048, t);
            }
        }
    }
    std::fprintf(stderr, "agreed: %ld of %ld calls done by the stand-ins\n", t.done, t.calls);
    _exit(t.done * 3 > t.calls ? 0 : 2);
}

TEST(StandIns, AgreeWithTheirCodeOnPropertyTablesAtTheEndOfMemory)
{
    EXPECT_EXIT(agree_on_tables_at_the_end_of_memory(), ::testing::ExitedWithCode(0), "agreed: ");
}

class StandIn : public ::testing::Test {
protected:
    Symbols s{"veneer"};
    TestMachine m{std::string("veneer.ulx")};
    glui32 stop = s("routine", "Stop") + 3;
    glui32 dog = s("object", "Dog"), weight = s("property", "weight");

    bool native(const char *name, const Args &args, glui32 *result, glui32 room = 2048)
    {
        return m.native_call(s("routine", name), args, room, stop, result);
    }
};

TEST_F(StandIn, GivesUpWhenARoutineItWouldCallIsAccelerated)
{
    glui32 r;
    ASSERT_TRUE(native("RV__Pr", {dog, weight}, &r));
    EXPECT_EQ(r, 30u);
    bind_accelerated(3, s("routine", "RA__Pr"));
    EXPECT_FALSE(native("RV__Pr", {dog, weight}, &r));
    EXPECT_FALSE(native("OP__Pr", {dog, weight}, &r));
    EXPECT_TRUE(native("CP__Tab", {dog, weight}, &r)); // calls only Z__Region
    bind_accelerated(0, s("routine", "RA__Pr"));
    EXPECT_TRUE(native("RV__Pr", {dog, weight}, &r));
    // OC__Cl, which RA__Pr calls for a class-qualified id only: a lookup
    // that may reach it is left to the VM code, whatever the id.
    bind_accelerated(5, s("routine", "OC__Cl"));
    EXPECT_FALSE(native("RA__Pr", {dog, weight}, &r));
    EXPECT_FALSE(native("RV__Pr", {dog, weight}, &r));
    EXPECT_TRUE(native("CP__Tab", {dog, weight}, &r));
    bind_accelerated(0, s("routine", "OC__Cl"));
    EXPECT_TRUE(native("RA__Pr", {dog, weight}, &r));
    bind_accelerated(1, s("routine", "Z__Region"));
    EXPECT_FALSE(native("CP__Tab", {dog, weight}, &r));
    EXPECT_FALSE(native("RV__Pr", {dog, weight}, &r)); // through RA__Pr and CP__Tab
    EXPECT_TRUE(native("Unsigned__Compare", {1, 2}, &r));
}

// The stand-ins that write store their byte or word as the checked accessors
// do, into a page that no store has marked yet (the first since a save, out
// of line), one marked, and one already writable: the same bytes, and the
// page marked as a store through the accessors marks it.
TEST_F(StandIn, WritesMarkTheirPagesAsTheCheckedAccessorsDo)
{
    glui32 r, value_at;
    ASSERT_TRUE(native("RA__Pr", {dog, weight}, &value_at));
    const glui32 bytes = s("array", "bytes"), words = s("array", "words");
    struct Case {
        const char *name;
        Args args; // the value last
        glui32 addr, length, answer;
    } cases[] = {
        {"RT__ChSTB", {bytes, 1, 0x1A5}, bytes + 1, 1, 1},
        {"RT__ChSTW", {words, 1, 0xA1B2C3D4}, words + 4, 4, 1},
        {"WV__Pr", {dog, weight, 0x5EED1234}, value_at, 4, 0},
        {"RT__ChPS", {dog, weight, 0x600DF00D}, value_at, 4, 0},
    };
    for (const Case &c : cases) {
        unsigned char &mark = vm->page_marks[c.addr >> page_shift];
        for (unsigned char before : {static_cast<unsigned char>(0), page_marked, page_writable}) {
            // What the checked accessors make of the store.
            mark = before;
            const glui32 value = c.args.back() ^ before;
            c.length == 1 ? mem_write1(c.addr, value ^ 0xFF) : mem_write4(c.addr, ~value);
            const unsigned char after = mark;
            mark = before;
            Args args = c.args;
            args.back() = value;
            r = 0xDEAD;
            ASSERT_TRUE(native(c.name, args, &r)) << c.name;
            EXPECT_EQ(r, c.answer) << c.name;
            EXPECT_EQ(c.length == 1 ? mem_read1(c.addr) : mem_read4(c.addr), c.length == 1 ? value & 0xFF : value)
                << c.name << " " << int{before};
            EXPECT_EQ(mark, after) << c.name << " " << int{before};
            EXPECT_NE(mark, 0) << c.name;
        }
    }
}

// However the bindings change (before the stand-ins are recognised, by a
// restore's table, by its release), a stand-in gives up exactly while a
// routine it would call is bound.
TEST(StandInBindings, FollowEveryChangeOfTheTable)
{
    Symbols s("veneer");
    TestMachine m(std::string("veneer.ulx"));
    glui32 stop = s("routine", "Stop") + 3, ra = s("routine", "RA__Pr"), zr = s("routine", "Z__Region");
    glui32 dog = s("object", "Dog"), weight = s("property", "weight");
    auto rv = [&](glui32 *r) { return m.native_call(s("routine", "RV__Pr"), {dog, weight}, 2048, stop, r); };
    glui32 r = 0;
    bind_accelerated(3, ra); // before RV__Pr is recognised
    EXPECT_FALSE(rv(&r));
    bind_accelerated(0, ra);
    ASSERT_TRUE(rv(&r));
    EXPECT_EQ(r, 30u);
    const glui32 pairs[] = {7, zr, 1, ra};
    ASSERT_TRUE(replace_accel_bindings(pairs, 1)); // Z__Region, which RA__Pr's lookup calls
    EXPECT_FALSE(rv(&r));
    ASSERT_TRUE(replace_accel_bindings(pairs + 2, 1)); // RA__Pr alone
    EXPECT_FALSE(rv(&r));
    glui32 cp;
    EXPECT_TRUE(m.native_call(s("routine", "CP__Tab"), {dog, weight}, 2048, stop, &cp));
    release_accel_table();
    EXPECT_TRUE(rv(&r));
    bind_accelerated(1, zr);
    EXPECT_FALSE(rv(&r));
    ASSERT_TRUE(replace_accel_bindings(nullptr, 0));
    EXPECT_TRUE(rv(&r));
    EXPECT_EQ(r, 30u);
}

TEST_F(StandIn, TheGamesOwnAccelerationComesFirst)
{
    // The game binds RA__Pr's address to the native Z__Region: calls run
    // that, not RA__Pr's stand-in.
    glui32 ra = s("routine", "RA__Pr");
    bind_accelerated(1, ra);
    m.push_call_stub(stop, 2048);
    glui32 args[2] = {dog, weight};
    begin_call(ra, 2, args);
    vm->stopped = false;
    run_loop();
    EXPECT_EQ(stack_pop(), 1u);
}

TEST_F(StandIn, NoStackRoomNoStandIn)
{
    glui32 r;
    for (const auto &[name, addr] : s.table.at("routine")) {
        if (support_routine_at(addr)) {
            EXPECT_FALSE(native(name.c_str(), {dog, weight, 1}, &r, 0)) << name;
        }
    }
}

// What a call of a routine of the fixture, with `room` bytes of stack above
// its call stub, comes to when the engine runs it (and every call it makes
// to a support routine) in a child process: its result and the length of
// its text, or the status of a fatal error such as a stack overflow.
std::string run_with_room(const char *routine, glui32 room, bool stand_ins)
{
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        Symbols s("veneer");
        TestMachine m(std::string("veneer.ulx"));
        vm->support_routines_enabled = stand_ins;
        m.push_call_stub(s("routine", "Stop") + 3, room);
        begin_call(s("routine", routine), 0, nullptr);
        run_loop();
        std::string text = std::to_string(stack_pop()) + " after " + std::to_string(m.printed()) + " characters";
        _exit(write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text + " [status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]";
}

// Calls from the engine's own code, at every room near the stack's end: a
// stand-in works only where the VM code's frames, above the call stub that
// the engine has not pushed, would fit, so that an overflow is reported
// where it would be.
TEST(StandIns, CalledByTheEngineOverflowAsTheirCodeWould)
{
    for (const char *routine : {"Objects", "Arrays", "Writes"}) {
        bool overflowed = false, ran = false;
        for (glui32 room = 0; room <= 320; room += 4) {
            std::string on = run_with_room(routine, room, true);
            EXPECT_EQ(on, run_with_room(routine, room, false)) << routine << " with " << room << " bytes";
            (on.ends_with("[status 0]") ? ran : overflowed) = true;
        }
        // The rooms reach from an overflow to a whole run.
        EXPECT_TRUE(overflowed && ran) << routine;
    }
}

// The reads that the engine does itself, in place of the stand-ins of
// RT__ChLDB and RT__ChLDW (which the other tests hold against the VM
// code): what support_read_of says of them is what the stand-ins do, at
// the end of memory, with wrapping addresses, missing arguments and every
// room near the need.
void reads_as_said()
{
    tallow->glk_output = stderr;
    int reads = 0;
    for (const std::string &form : fixture_forms()) {
        TestMachine m(form + ".ulx");
        Symbols s(form);
        glui32 stop = s("routine", "Stop") + 3, end = vm->end_mem;
        for (const char *name : {"RT__ChLDB", "RT__ChLDW"}) {
            if (!s.has("routine", name))
                continue;
            NativeRoutine native = support_routine_at(s("routine", name));
            SupportRead read = support_read_of(native);
            if (!native || read.width == 0) {
                std::fprintf(stderr, "%s: %s is no read\n", form.c_str(), name);
                _exit(1);
            }
            reads++;
            const std::vector<std::vector<glui32>> calls = {
                {}, {end - 4}, {end - 4, 0}, {end - 3, 0}, {end - 1, 0}, {end, 0}, {0, end / read.width - 1},
                {end - 8, 1}, {end - 8, 2}, {0xFFFFFFFFu, 1}, {0xFFFFFFFCu, 1}, {8, 0xFFFFFFFFu}, {36, 2, 7}};
            for (const std::vector<glui32> &args : calls) {
                for (glui32 room = *read.need - 8; room <= *read.need + 8; room += 4) {
                    glui32 at = (args.size() > 0 ? args[0] : 0) + read.width * (args.size() > 1 ? args[1] : 0);
                    bool said = room > *read.need && uint64_t{at} + read.width <= vm->end_mem;
                    glui32 result = 0;
                    bool done = m.native_call(s("routine", name), args, room, stop, &result);
                    glui32 value = !said ? 0 : read.width == 1 ? vm->memory[at] : mem_read4(at);
                    if (done != said || (done && result != value)) {
                        std::fprintf(stderr, "%s: %s %s\n", form.c_str(), name,
                                     describe(name, args, room).c_str());
                        _exit(1);
                    }
                }
            }
        }
        if (support_read_of(support_routine_at(s("routine", "RA__Pr"))).width != 0)
            _exit(1);
    }
    std::fprintf(stderr, "reads: %d\n", reads);
    _exit(reads > 0 ? 0 : 2);
}

TEST(StandIns, TheReadsTheEngineDoesItselfAreAsTheirStandInsDoThem)
{
    EXPECT_EXIT(reads_as_said(), ::testing::ExitedWithCode(0), "reads: ");
}

TEST(TracedPropertyWrite, GivesUpWhenDebugFlagAsksForTracing)
{
    Symbols s("veneer-debug");
    TestMachine m(std::string("veneer-debug.ulx"));
    glui32 stop = s("routine", "Stop") + 3, chps = s("routine", "RT__ChPS");
    glui32 flag = s("global", "debug_flag");
    glui32 weight_addr = m.vm_call(s("routine", "RA__Pr"), {s("object", "Dog"), s("property", "weight")}, 2048, stop);
    for (glui32 value : {0u, 0x10u, 1u, 8u}) {
        mem_write4(flag, value);
        glui32 r = 7;
        bool done = m.native_call(chps, {s("object", "Dog"), s("property", "weight"), 99}, 2048, stop, &r);
        EXPECT_EQ(done, (value & 15) == 0) << value;
        if (done) {
            EXPECT_EQ(r, 0u);
            EXPECT_EQ(mem_read4(weight_addr), 99u);
            mem_write4(weight_addr, 30);
        } else {
            EXPECT_EQ(mem_read4(weight_addr), 30u);
        }
    }
}

} // namespace
