// Function acceleration: the native routines against Inform's own run-time
// routines in a compiled game, the binding table, and printing through an
// accelerated filter or reference, which returns inside the call.
#include "vm_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include "test_files.h"
#include "bridge/bridge.h"
#include "vm/accel.h"
#include "vm/search.h"

using namespace vmtest;

namespace {

// Runs a compiled game in a child process, as the main driver would, and
// returns what it printed.
std::string run_game(const std::vector<uint8_t> &image)
{
    FILE *out = tmpfile();
    pid_t pid = fork();
    if (pid == 0) {
        tallow->glk_output = out;
        if (!install_bridge())
            _exit(3);
        use_image_buffer(image.data(), static_cast<glui32>(image.size()));
        vm->stopped = false;
        prepare_machine();
        run_loop();
        release_machine();
        fflush(out);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text = test_files::stream_text(out);
    fclose(out);
    return text;
}

TEST(AcceleratedRoutines, MatchInformsOwnRoutines)
{
    std::vector<uint8_t> image = test_files::read_bytes(VELLUM_SOURCE_DIR "/tests/unit/vmsvc/fixtures/accel.ulx");
    ASSERT_GT(image.size(), 256u);
    std::string out = run_game(image);

    size_t split = out.find("--\n"), misuse = out.find("==\n"), unbound = out.find("==\n", misuse + 3);
    ASSERT_NE(split, std::string::npos) << out;
    ASSERT_NE(unbound, std::string::npos) << out;
    std::string vm_half = out.substr(0, split), native_half = out.substr(split + 3, misuse - split - 3);
    EXPECT_EQ(native_half, vm_half);
    // Spot checks that the halves say what the object model says.
    EXPECT_NE(vm_half.find("values: woof meow 30 5 0 4 7 42 1\n"), std::string::npos) << vm_half;
    EXPECT_NE(vm_half.find("lengths: 12 4 0 0\n"), std::string::npos) << vm_half;

    EXPECT_EQ(out.substr(misuse + 3, unbound - misuse - 3),
              "\n[** Programming error: tried to read (something) **]\n"
              "\n[** Programming error: tried to apply 'ofclass' with non-class **]\n"
              "\n[** Programming error: tried to find the \".\" of (something) **]\n"
              "done\n");
    // Unbound again, RV__Pr runs its VM code, which words its error its own way.
    std::string tail = out.substr(unbound + 3);
    EXPECT_EQ(tail.find("tried to read (something)"), std::string::npos) << tail;
    EXPECT_NE(tail.find("[** Programming error:"), std::string::npos) << tail;
    EXPECT_EQ(tail.substr(tail.size() - 4), "end\n");
}

class Binding : public ::testing::Test {
protected:
    Asm img = new_image();
    GameRun run;
    uint32_t function = 0, twin = 0, text = 0, rom_object = 0x1800, ram_object = 0x2800;
    void SetUp() override
    {
        img.func();
        img.op(QUIT, {});
        function = img.func(0xC1, {{4, 1}});
        img.op(RETURN, {imm(0)});
        text = img.latin1("not a function");
        img.org(function + accel_bucket_count); // shares the function's bucket
        twin = img.func();
        img.op(RETURN, {imm(0)});
        img.put1(rom_object, 0x70);
        img.put1(ram_object, 0x70);
        run.start(img);
    }
    // Accelerated function `number` on two arguments.
    static glui32 call(glui32 number, glui32 a, glui32 b)
    {
        glui32 args[2] = {a, b};
        return accel_function_by_index(number)(2, args);
    }
    static bool bucket_holds(glui32 addr)
    {
        for (AccelBinding *b = vm->accel_bindings[addr % accel_bucket_count]; b; b = b->next)
            if (b->addr == addr)
                return true;
        return false;
    }
};

TEST_F(Binding, BindUnbindAndUnknownNumbers)
{
    EXPECT_EQ(find_accelerated(function), nullptr);
    bind_accelerated(8, function);
    ASSERT_NE(vm->accel_bindings, nullptr);
    EXPECT_FALSE(bucket_holds(function)); // an unknown number binds nothing
    bind_accelerated(2, function);
    EXPECT_EQ(find_accelerated(function), accel_function_by_index(2));
    bind_accelerated(0, function);
    EXPECT_EQ(find_accelerated(function), nullptr);
    EXPECT_TRUE(bucket_holds(function)); // the record stays, with no routine
    bind_accelerated(1, twin);
    EXPECT_EQ(find_accelerated(function), nullptr);
    EXPECT_EQ(find_accelerated(twin), accel_function_by_index(1));
    bind_accelerated(3, function);
    EXPECT_EQ(find_accelerated(function), accel_function_by_index(3));
    EXPECT_EQ(find_accelerated(twin), accel_function_by_index(1));
}

TEST_F(Binding, GestaltKnowsTheSevenRoutines)
{
    for (glui32 n = 0; n <= 12; n++)
        EXPECT_EQ(answer_gestalt(10, n), (n >= 1 && n <= 7) ? 1u : 0u) << n;
}

TEST_F(Binding, ZRegionClassifiesAddresses)
{
    AccelRoutine z_region = accel_function_by_index(1);
    struct Case {
        glui32 addr, want;
    } cases[] = {
        {35, 0}, {vm->end_mem, 0}, {0xFFFFFFFF, 0}, {rom_object, 0}, {ram_object, 1},
        {function, 2}, {text, 3}, {ram_object + 1, 0},
    };
    for (const Case &c : cases) {
        glui32 arg = c.addr;
        EXPECT_EQ(z_region(1, &arg), c.want) << std::hex << c.addr;
    }
    EXPECT_EQ(z_region(0, nullptr), 0u); // a missing argument reads as 0
}

// A property table whose last entry begins on the last byte of memory:
// CP__Tab finds what the binarysearch opcode finds, and stops where the
// opcode would stop, on the first byte of the key it cannot read.
TEST_F(Binding, PropertyTableAtTheEndOfMemorySearchedAsTheOpcodeSearches)
{
    const glui32 table = ext_end - 1 - 4 - 20, entries = table + 4;
    ASSERT_EQ(vm->end_mem, ext_end);
    mem_write4(ram_object + 16, table);
    mem_write4(table, 3);
    mem_write2(entries, 0x0010);
    mem_write2(entries + 10, 0x0020);
    mem_write1(ext_end - 1, 0x00); // the third entry's first key byte
    for (glui32 id : {0x10u, 0x20u, 0x05u, 0x15u, 0x0130u, 0xFF00u, 0x70010u})
        EXPECT_EQ(call(2, ram_object, id), search_binary(id, 2, entries, 10, 3, 0, 0)) << std::hex << id;
    EXPECT_EQ(call(2, ram_object, 0x20), entries + 10);
    for (glui32 id : {0x30u, 0x00FFu}) { // the first byte matches: the second is read
        EXPECT_EXIT(
            {
                to_stderr();
                search_binary(id, 2, entries, 10, 3, 0, 0);
            },
            ::testing::ExitedWithCode(2), "Memory access out of range \\(4000\\)\n");
        EXPECT_EXIT(
            {
                to_stderr();
                call(2, ram_object, id);
            },
            ::testing::ExitedWithCode(2), "Memory access out of range \\(4000\\)\n");
    }
}

// A property table whose last entry ends on the last byte of memory, with
// its keys out of order: CP__Tab probes the entries the binarysearch opcode
// probes, so that both find the same entry or none.
TEST_F(Binding, PropertyTableEndingAtTheEndOfMemoryProbedAsTheOpcodeProbes)
{
    const glui32 keys[] = {0x30, 0x10, 0x20, 0x05, 0x40, 0x0130};
    const glui32 count = std::size(keys);
    const glui32 table = ext_end - 4 - 10 * count, entries = table + 4;
    ASSERT_EQ(vm->end_mem, ext_end);
    mem_write4(ram_object + 16, table);
    mem_write4(table, count);
    for (glui32 i = 0; i < count; i++)
        mem_write2(entries + 10 * i, keys[i]);
    for (glui32 id : {0x30u, 0x10u, 0x20u, 0x05u, 0x40u, 0x0130u, 0x00u, 0x15u, 0x35u, 0x50u, 0x70010u})
        EXPECT_EQ(call(2, ram_object, id), search_binary(id, 2, entries, 10, count, 0, 0)) << std::hex << id;
    EXPECT_EQ(call(2, ram_object, 0x0130), entries + 10 * (count - 1));
    EXPECT_EQ(call(2, ram_object, 0x10), 0u); // out of order: never probed
}

// A table wholly in memory with keys at the edges of their 16 bits: CP__Tab
// compares them as the unsigned numbers the binarysearch opcode compares.
TEST_F(Binding, PropertyKeysAtTheEdgesOfTheirSixteenBitsSearchedAsTheOpcodeSearches)
{
    const glui32 keys[] = {0x0000, 0x0001, 0x00FF, 0x0100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
    const glui32 count = std::size(keys);
    const glui32 table = ext_end - 4 - 10 * count - 40, entries = table + 4;
    mem_write4(ram_object + 16, table);
    mem_write4(table, count);
    for (glui32 i = 0; i < count; i++)
        mem_write2(entries + 10 * i, keys[i]);
    for (glui32 i = 0; i < count; i++)
        EXPECT_EQ(call(2, ram_object, keys[i]), entries + 10 * i) << std::hex << keys[i];
    for (glui32 id : {0x0002u, 0x7FFEu, 0x8001u, 0xFFFDu, 0x1FFFFu, 0xFFFF8000u, 0x10000u})
        EXPECT_EQ(call(2, ram_object, id), search_binary(id & 0xFFFF, 2, entries, 10, count, 0, 0)) << std::hex << id;
    EXPECT_EQ(call(2, ram_object, 0xFFFF8000u), entries + 10 * 5);
}

// Tables wholly in memory of every length up to 40, their keys sorted,
// repeated, out of order or all alike: CP__Tab finds the entry (or none)
// that the binarysearch opcode finds, whichever of several equal keys it
// reaches first.
TEST_F(Binding, TablesOfAnyOrderSearchedAsTheOpcodeSearches)
{
    const glui32 table = 0x3000, entries = table + 4;
    mem_write4(ram_object + 16, table);
    uint32_t seed = 0x2545F491;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    enum Order { sorted, repeated, shuffled, alike };
    for (glui32 count = 0; count <= 40; count++) {
        for (Order order : {sorted, repeated, shuffled, alike}) {
            mem_write4(table, count);
            for (glui32 i = 0; i < count; i++) {
                glui32 key = order == sorted     ? 3 * i + 1
                             : order == repeated ? i / 3 * 2 + 1
                             : order == alike    ? 0x8001
                                                 : next() >> 24;
                mem_write2(entries + 10 * i, key);
            }
            for (glui32 id = 0; id <= 0x100; id++)
                ASSERT_EQ(call(2, ram_object, id), search_binary(id, 2, entries, 10, count, 0, 0))
                    << count << " " << order << " " << id;
            for (glui32 id : {0x8000u, 0x8001u, 0x18001u, 0xFFFFu})
                ASSERT_EQ(call(2, ram_object, id), search_binary(id & 0xFFFF, 2, entries, 10, count, 0, 0))
                    << count << " " << order << " " << id;
        }
    }
}

// OC__Cl reads an object's class list a word at a time up to the first
// match: a list wholly in memory, and one that runs past the end of memory,
// where a match before the end answers and a search past it stops the
// machine at the first word outside.
TEST_F(Binding, ClassListsReadAsFarAsTheFirstMatch)
{
    const glui32 klass = 0x2900, metaclass = 0x2A00, self_at = 0x2B00, table = 0x2C00;
    set_accel_param(1, 0x100);     // the first individual property
    set_accel_param(2, metaclass); // Class
    set_accel_param(6, self_at);
    set_accel_param(7, 7);         // attribute bytes: the parent at 20
    mem_write1(klass, 0x70);
    mem_write1(metaclass, 0x70);
    mem_write4(klass + 20, metaclass);
    mem_write4(ram_object + 16, table);
    mem_write4(table, 1);
    mem_write2(table + 4, 2); // property 2, the class list
    const glui32 others[] = {0x2D00, 0x2D40, 0x2D80};
    for (glui32 other : others) {
        mem_write1(other, 0x70);
        mem_write4(other + 20, metaclass);
    }
    struct Case {
        glui32 list;
        glui32 words[3];
        glui32 count;
        glui32 want;
    } cases[] = {
        {0x2E00, {klass, others[0], others[1]}, 3, 1},
        {0x2E00, {others[0], others[1], klass}, 3, 1},
        {0x2E00, {others[0], others[1], others[2]}, 3, 0},
        {0x2E00, {others[0]}, 0, 0},
        {ext_end - 12, {others[0], others[1], klass}, 3, 1}, // ends on the last byte
        {ext_end - 8, {others[0], klass, 0}, 3, 1},          // the match before the end
    };
    for (const Case &c : cases) {
        mem_write2(table + 6, c.count);
        mem_write4(table + 8, c.list);
        for (glui32 i = 0; i < c.count && c.list + 4 * i < ext_end; i++)
            mem_write4(c.list + 4 * i, c.words[i]);
        EXPECT_EQ(call(5, ram_object, klass), c.want) << std::hex << c.list << " " << c.words[0];
        for (glui32 i = 0; i < c.count && c.list + 4 * i < ext_end; i++)
            mem_write4(c.list + 4 * i, 0);
    }
    for (glui32 list : {ext_end - 8, ext_end - 6}) {
        mem_write2(table + 6, 3);
        mem_write4(table + 8, list);
        char message[64];
        snprintf(message, sizeof message, "Memory access out of range \\(%X\\)\n", list == ext_end - 8 ? ext_end : ext_end + 1);
        EXPECT_EXIT(
            {
                to_stderr();
                call(5, ram_object, klass);
            },
            ::testing::ExitedWithCode(2), message);
    }
}

// A read that runs past the end of memory names the last byte it wanted, as
// the checked accessors do; one that begins past the end names its start.
TEST_F(Binding, ReadsOutsideMemoryStopTheMachineAsTheCheckedAccessorsDo)
{
    struct Case {
        glui32 parent_at; // the parent word of ram_object
        const char *message;
    } cases[] = {
        {ext_end - 2, "Memory access out of range \\(4001\\)\n"},
        {ext_end + 8, "Memory access out of range \\(4008\\)\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                to_stderr();
                set_accel_param(7, c.parent_at - ram_object - 13); // the attribute bytes
                set_accel_param(2, 0x1234);                         // Class
                call(5, ram_object, 0x1234);                        // OC__Cl(ram_object, Class)
            },
            ::testing::ExitedWithCode(2), c.message);
    }
}

TEST_F(Binding, NonFunctionIsFatalWithItsAddress)
{
    char pattern[96];
    snprintf(pattern, sizeof pattern, "Vellum fatal error: Attempt to accelerate non-function\\. \\(%X\\)\n", text);
    EXPECT_EXIT(
        {
            to_stderr();
            bind_accelerated(2, text);
        },
        ::testing::ExitedWithCode(2), pattern);
}

// An accelerated function returns inside begin_call, so its stub resumes
// printing before the call that started it has returned. A long string
// must not need host stack for every character.
TEST(AcceleratedPrinting, LongStringsThroughAnAcceleratedFilterOrReference)
{
    constexpr uint32_t big = 0x40000, text_at = 0x10000, table_ram = 0x3000;
    Asm img = new_image();
    uint32_t filter = recording_filter(img);
    img.org(table_ram);
    img.decoding_table({{"0", end_node()}, {"1", node(0x08, {filter})}});
    // 0x3400..0x3FFF: a compressed string of 24000 references and its end.
    img.org(0x3400);
    uint32_t refs = img.compressed({std::string(24000, '1'), "0"});

    img.org(0x600);
    img.header.start_func = img.func();
    img.op(ACCELFUNC, {imm(1), imm(filter)});
    img.op(SETMEMSIZE, {imm(text_at + big + 0x100), discard()});
    img.op(ASTOREB, {imm(text_at - 1), imm(0), imm(0xE0)});
    img.op(ASTOREB, {imm(text_at), imm(0), imm('a')});
    for (uint32_t n = 1; n < big; n *= 2)
        img.op(MCOPY, {imm(n), imm(text_at), imm(text_at + n)});
    img.op(SETIOSYS, {imm(1), imm(filter)});
    img.op(STREAMSTR, {imm(text_at - 1)});
    img.op(SETSTRINGTBL, {imm(table_ram)});
    img.op(STREAMSTR, {imm(refs)});
    img.op(SETIOSYS, {imm(2), imm(0)});
    img.op(STREAMCHAR, {imm('k')});
    img.op(QUIT, {});

    GameRun run;
    run.go(img);
    EXPECT_EQ(run.glk_text, text32("k"));
    EXPECT_EQ(mem_read4(rec_count), 0u); // the filter's VM code never ran
    EXPECT_EQ(vm->stack_ptr, vm->values_start);  // every stub was popped again
}

} // namespace
