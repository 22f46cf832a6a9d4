// The memory image: header checks, range checks, resizing, restart and
// protection, block operations and arrays.
#include "vm_asm.h"

#include <unistd.h>

#include <cstring>

#include "persist/persist.h"

using namespace vmtest;

namespace {

void set_word(std::vector<uint8_t> &img, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        img[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::vector<uint8_t> quitting_image()
{
    Asm a(kLayout);
    a.func();
    a.op(COPY, {imm(1), res(0)});
    a.op(QUIT, {});
    return a.build();
}

TEST(Header, ImpossibleLayoutsAreFatal)
{
    struct Case {
        size_t field;
        uint32_t value;
        const char *message;
    };
    const Case cases[] = {
        {8, 0xFF, "The segment boundaries in the header are in an impossible order."},
        {8, 0x1200, "The segment boundaries in the header are in an impossible order."}, // ram > ext
        {16, 0x1000, "The segment boundaries in the header are in an impossible order."}, // endmem < ext
        {20, 0xFF, "The stack size in the header is too small."},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> img = quitting_image();
        set_word(img, c.field, c.value);
        EXPECT_FATAL(img, c.message);
    }
    std::vector<uint8_t> shorter = quitting_image();
    shorter.resize(20);
    EXPECT_FATAL(shorter, "The game file header is too short.");
}

TEST(Header, SmallestRamStartLoads)
{
    Asm a(kLayout);
    a.header.ram_start = 0x100;
    a.header.ext_start = 0x200;
    a.func();
    a.op(COPY, {imm(0x77), mem(0x100)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(mem_read4(0x100), 0x77u);
}

TEST(Header, WarningsLetTheGameRun)
{
    std::vector<uint8_t> img = quitting_image();
    // EXTSTART off a 256-byte boundary: the alignment warning, then the
    // length warning as well, since the image no longer ends there.
    set_word(img, 12, static_cast<uint32_t>(img.size()) - 0x10);
    std::string out = run_capturing(img);
    EXPECT_EQ(out,
              "Vellum warning: One of the segment boundaries in the header is not 256-byte aligned.\n"
              "Vellum warning: The gamefile length does not match the header endgamefile length.\n");
    EXPECT_EQ(result(0), 1u);

    // A file longer than EXTSTART: only the length warning.
    std::vector<uint8_t> longer = quitting_image();
    longer.resize(longer.size() + 0x100, 0);
    EXPECT_EQ(run_capturing(longer),
              "Vellum warning: The gamefile length does not match the header endgamefile length.\n");

    // A file shorter than EXTSTART ends while loading.
    std::vector<uint8_t> cut = quitting_image();
    cut.resize(cut.size() - 0x80);
    EXPECT_EXIT(run_to_fatal(cut), ::testing::ExitedWithCode(2),
                literally("Vellum warning: The gamefile length does not match the header endgamefile length.\n"
                          "Vellum fatal error: The game file ended unexpectedly.\n"));
}

TEST(MemoryRange, ReportsTheFirstByteOutside)
{
    // end_mem is 0x2000.
    struct Case {
        std::vector<uint8_t> code;
        const char *message;
    };
    const Case cases[] = {
        // copy the word at 0x1FFE: its last byte is 0x2001
        {{0x40, 0x07, 0x00, 0x00, 0x1F, 0xFE}, "Memory access out of range (2001)"},
        {{0x40, 0x07, 0x00, 0x00, 0x20, 0x00}, "Memory access out of range (2000)"},
        {{0x40, 0x07, 0xFF, 0xFF, 0xFF, 0xFF}, "Memory access out of range (-1)"},
        // copy 0 to 0x0FFF (the byte below RAM)
        {{0x40, 0x70, 0x00, 0x00, 0x0F, 0xFF}, "Memory write to read-only address (FFF)"},
        // jumpabs past the end of memory: the next opcode fetch fails
        {{0x81, 0x04, 0x03, 0x00, 0x00, 0x2F, 0x40}, "Memory access out of range (2F40)"},
    };
    for (const Case &c : cases) {
        Asm a(kLayout);
        a.func();
        for (uint8_t b : c.code)
            a.byte(b);
        a.op(QUIT, {});
        EXPECT_FATAL(a.build(), c.message);
    }
    // The last word of memory, and the byte below RAM, can be read.
    Asm ok(kLayout);
    ok.func();
    ok.op(COPY, {imm(0xA5), mem(0x1FFC)});
    ok.op(COPY, {mem(0x1FFC), res(0)});
    ok.op(COPYB, {mem(0x0FFF), res(1)});
    ok.op(QUIT, {});
    run_image(ok.build());
    EXPECT_EQ(result(0), 0xA5u);
}

// Runs image with the engine and through the plain loop: it must stop
// with `message`, or, with none, end and pass check.
template <typename Check>
void on_both_paths(const std::vector<uint8_t> &image, const std::string &trace, const char *message, Check check)
{
    for (bool cached : {true, false}) {
        SCOPED_TRACE(trace + (cached ? " cached" : " plain"));
        bool saved = vm->instruction_cache_enabled;
        vm->instruction_cache_enabled = cached;
        if (message) {
            EXPECT_FATAL(image, message);
        } else {
            run_image(image);
            check();
        }
        vm->instruction_cache_enabled = saved;
    }
}

// Stores of each width, through a store operand and through the array
// opcodes, at the edges of RAM as memory is, grown and shrunk again: the
// last that fits is made and marks its page and region, the first beyond is
// fatal with the plain loop's message, whether the engine or the plain loop
// runs it.
TEST(MemoryRange, StoresAtTheEdgesOfRam)
{
    struct Case {
        uint32_t opcode;
        int width;
        uint32_t addr;
        uint32_t memory_size; // after setmemsize; end_mem is 0x2000 at first
        const char *message;  // null: the store is made
    };
    const Case cases[] = {
        {COPY, 4, 0x1FFC, 0x2000, nullptr},
        {COPY, 4, 0x1FFD, 0x2000, "Memory access out of range (2000)"},
        {COPY, 4, 0x1000, 0x2000, nullptr},
        {COPY, 4, 0x0FFF, 0x2000, "Memory write to read-only address (FFF)"},
        {COPY, 4, 0xFFFFFFFE, 0x2000, "Memory access out of range (-2)"},
        {COPYS, 2, 0x1FFE, 0x2000, nullptr},
        {COPYS, 2, 0x1FFF, 0x2000, "Memory access out of range (2000)"},
        {COPYB, 1, 0x1FFF, 0x2000, nullptr},
        {COPYB, 1, 0x2000, 0x2000, "Memory access out of range (2000)"},
        {COPYB, 1, 0x0FFF, 0x2000, "Memory write to read-only address (FFF)"},
        {ASTORE, 4, 0x20FC, 0x2100, nullptr},
        {ASTORE, 4, 0x20FE, 0x2100, "Memory access out of range (2101)"},
        {ASTORE, 4, 0x20FC, 0x2000, "Memory access out of range (20FC)"}, // grown, then shrunk again
        {ASTORE, 4, 0x0FFC, 0x2000, "Memory write to read-only address (FFC)"},
        {ASTORES, 2, 0x20FE, 0x2100, nullptr},
        {ASTORES, 2, 0x1FFF, 0x2000, "Memory access out of range (2000)"},
        {ASTOREB, 1, 0x20FF, 0x2100, nullptr},
        {ASTOREB, 1, 0x2100, 0x2100, "Memory access out of range (2100)"},
        {ASTOREB, 1, 0x1000, 0x2000, nullptr},
    };
    for (const Case &c : cases) {
        Asm a(kLayout);
        a.func();
        a.op(SETMEMSIZE, {imm(0x2100), res(1)});
        a.op(SETMEMSIZE, {imm(c.memory_size), res(1)});
        const uint32_t value = 0xA1B2C3D4;
        if (c.opcode == COPY || c.opcode == COPYS || c.opcode == COPYB) {
            a.op(c.opcode, {imm(value), mem(c.addr)});
        } else {
            // The address as a base and an index in elements.
            uint32_t index = 5;
            a.op(c.opcode, {imm(c.addr - index * static_cast<uint32_t>(c.width)), imm(index), imm(value)});
        }
        a.op(QUIT, {});
        std::vector<uint8_t> image = a.build();
        on_both_paths(image, std::to_string(c.opcode) + " at " + std::to_string(c.addr), c.message, [&] {
            uint32_t got = 0;
            for (int i = 0; i < c.width; i++)
                got = got << 8 | mem_read1(c.addr + static_cast<uint32_t>(i));
            EXPECT_EQ(got, value & (0xFFFFFFFFu >> (32 - 8 * c.width)));
            EXPECT_NE(vm->page_marks[c.addr >> page_shift], 0);
            EXPECT_NE(vm->region_marks[c.addr >> region_shift], 0);
        });
    }
}

// A page that a store has made writable (stores into it need no range
// check), with memory then shrunk to the page's end or below it, is checked
// again: a store beyond the new end is fatal, one within it is made; and
// grown again, the page takes stores to its end. On both paths.
TEST(MemoryRange, StoresAfterMemoryShrinksToAWrittenPage)
{
    struct Case {
        std::vector<uint32_t> sizes; // after the first store into page 0x20, with 0x2200 bytes of memory
        uint32_t addr;               // of the second store
        const char *message;         // null: made
    };
    const Case cases[] = {
        {{0x2100}, 0x20FC, nullptr},
        {{0x2100}, 0x20FE, "Memory access out of range (2101)"},
        {{0x2100}, 0x2100, "Memory access out of range (2100)"},
        {{0x2000}, 0x2000, "Memory access out of range (2000)"},
        {{0x2000, 0x2100}, 0x20FE, "Memory access out of range (2101)"},
        {{0x2100, 0x2200}, 0x20FE, nullptr},
    };
    for (const Case &c : cases) {
        Asm a(kLayout);
        a.func();
        a.op(SETMEMSIZE, {imm(0x2200), res(1)});
        a.op(COPY, {imm(0x01020304), mem(0x2010)});
        for (uint32_t size : c.sizes)
            a.op(SETMEMSIZE, {imm(size), res(1)});
        a.op(COPY, {imm(0xA1B2C3D4), mem(c.addr)});
        a.op(QUIT, {});
        std::vector<uint8_t> image = a.build();
        on_both_paths(image, std::to_string(c.addr), c.message,
                      [&] { EXPECT_EQ(mem_read4(c.addr), 0xA1B2C3D4u); });
    }
}

TEST(MemoryRange, ArrayChecks)
{
    run_image(quitting_image()); // end_mem 0x2000
    check_array_range(0x1FFF, 0, 4);
    check_array_range(0x1000, 0x400, 4);
    check_array_range(0, 0x2000, 1);
    struct Case {
        glui32 addr, count, size;
        const char *message;
    };
    const Case cases[] = {
        {0x2000, 0, 4, "Memory access out of range (2000)"},
        {0x1000, 0x40000001, 4, "Memory access way too long (1000)"},
        {0x1000, 0x2001, 1, "Memory access much too long (1000)"},
        {0x1000, 0x401, 4, "Memory access too long (1000)"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT((tallow->glk_output = stderr, check_array_range(c.addr, c.count, c.size)), ::testing::ExitedWithCode(2),
                    literally(std::string("Vellum fatal error: ") + c.message + "\n"));
}

TEST(MemorySize, GrowShrinkAndRegrowReadsZero)
{
    Asm a(kLayout);
    a.func();
    a.op(GETMEMSIZE, {res(0)});
    a.op(SETMEMSIZE, {imm(0x2000), res(1)});         // the current size: nothing to do
    a.op(SETMEMSIZE, {imm(0x2100), res(2)});
    a.op(GETMEMSIZE, {res(3)});
    a.op(COPY, {imm(0xDEADBEEF), mem(0x20FC)});
    a.op(SETMEMSIZE, {imm(0x2000), res(4)});
    a.op(SETMEMSIZE, {imm(0x2100), res(5)});
    a.op(COPY, {mem(0x20FC), res(6)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(result(0), 0x2000u);
    EXPECT_EQ(result(1), 0u);
    EXPECT_EQ(result(2), 0u);
    EXPECT_EQ(result(3), 0x2100u);
    EXPECT_EQ(result(4), 0u);
    EXPECT_EQ(result(5), 0u);
    EXPECT_EQ(result(6), 0u);
    EXPECT_EQ(vm->end_mem, 0x2100u);
}

TEST(MemorySize, InvalidRequestsAreFatal)
{
    struct Case {
        bool with_heap;
        uint32_t size;
        const char *message;
    };
    const Case cases[] = {
        {false, 0x1F00, "Cannot resize Glulx memory space smaller than it started."},
        {false, 0x2080, "Can only resize Glulx memory space to a 256-byte boundary."},
        {true, 0x3000, "Cannot resize Glulx memory space while heap is active."},
    };
    for (const Case &c : cases) {
        Asm a(kLayout);
        a.func();
        if (c.with_heap)
            a.op(MALLOC, {imm(16), res(0)});
        a.op(SETMEMSIZE, {imm(c.size), res(1)});
        a.op(QUIT, {});
        EXPECT_FATAL(a.build(), c.message);
    }
}

TEST(Restart, ReloadsTheImageButKeepsTheProtectedRange)
{
    // The first run marks memory and restarts; the second run sees what was kept.
    Asm a(kLayout);
    a.put(kRam + 0x20, {0x11, 0x22, 0x33, 0x44});
    a.func();
    int second = a.label();
    a.op(JNZ, {mem(slot(0)), branch_to(second)});
    a.op(COPY, {imm(1), res(0)});                      // protected: the run counter
    a.op(COPY, {imm(0xAAAAAAAA), mem(kRam + 0x20)});    // loaded RAM, two bytes protected
    a.op(COPY, {imm(0xCCCCCCCC), mem(kRam + 0x300)});   // zero RAM, not protected
    a.op(COPY, {imm(7), stk()});
    a.op(PROTECT, {imm(kRam + 0x300), imm(4)});
    a.op(PROTECT, {imm(0), imm(0)});                   // length 0 removes that range
    a.op(PROTECT, {imm(kRam), imm(0x22)});             // keeps the counter and bytes 0x20, 0x21
    a.op(RESTART, {});
    a.bind(second);
    a.op(STKCOUNT, {res(1)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(result(0), 1u);
    EXPECT_EQ(result(1), 0u);                           // the stack was emptied
    EXPECT_EQ(mem_read4(kRam + 0x20), 0xAAAA3344u);     // bytes 0x20, 0x21 kept
    EXPECT_EQ(mem_read4(kRam + 0x300), 0u);

    // A range in zero-filled RAM survives too.
    Asm b(kLayout);
    b.func();
    int again = b.label();
    b.op(JNZ, {mem(kRam + 0x200), branch_to(again)});
    b.op(COPY, {imm(0xBBBBBBBB), mem(kRam + 0x200)});
    b.op(PROTECT, {imm(kRam + 0x200), imm(4)});
    b.op(RESTART, {});
    b.bind(again);
    b.op(QUIT, {});
    run_image(b.build());
    EXPECT_EQ(mem_read4(kRam + 0x200), 0xBBBBBBBBu);
    EXPECT_EQ(vm->protect_start, kRam + 0x200);
}

TEST(Restart, ClearsWhatTheGameWroteOutsideTheProtectedRange)
{
    // RAM written all over, then a restart: the image's RAM is reloaded and
    // the rest cleared, except the protected bytes, wherever the range lies
    // against the end of the image and the end of memory.
    Asm a(kLayout);
    a.header.end_mem = 0x10000;
    a.func();
    a.op(QUIT, {});
    const std::vector<uint8_t> image = a.build();
    const glui32 ext = a.header.ext_start;
    struct Case {
        glui32 start, length;
    };
    const Case cases[] = {
        {0, 0},
        {0x2FFE, 4},           // across a 4 KB boundary
        {kRam + 0x80, 0x100},  // from the image's RAM into the cleared part
        {0xF001, 0x20000},     // past the end of memory
        {ext, 0x10000 - ext},  // everything that is cleared
        {0x5000, 1},
    };
    for (const Case &c : cases) {
        run_image(image);
        std::memset(mark_written(kRam, vm->end_mem - kRam), 0xAB, vm->end_mem - kRam);
        set_protected_range(c.start, c.length);
        restart_machine();
        run_loop();
        glui32 wrong = 0;
        for (glui32 addr = kRam; addr < vm->end_mem; addr++) {
            bool kept = addr >= vm->protect_start && addr < vm->protect_end;
            if (vm->memory[addr] != (kept ? 0xAB : 0) && wrong++ == 0)
                ADD_FAILURE() << std::hex << "range " << c.start << "+" << c.length << ": byte " << addr << " is "
                              << int(vm->memory[addr]);
        }
        set_protected_range(0, 0);
    }
}

TEST(MemorySize, HugeMemoryIsUsable)
{
    // Nearly 4 GB of memory asked for in the header: the game reads and
    // writes its top.
    Asm a(kLayout);
    a.header.end_mem = 0xFFFFFF00;
    a.func();
    a.op(COPY, {mem(0xFFFFFEFC), res(0)});
    a.op(COPY, {imm(0x12345678), mem(0xFFFFFEFC)});
    a.op(COPY, {mem(0xFFFFFEFC), res(1)});
    a.op(COPY, {mem(0x80000000), res(2)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(vm->end_mem, 0xFFFFFF00u);
    EXPECT_EQ(result(0), 0u);
    EXPECT_EQ(result(1), 0x12345678u);
    EXPECT_EQ(result(2), 0u);
    release_machine();
}

TEST(BlockMemory, ZeroAndOverlappingCopies)
{
    Asm a(kLayout);
    std::vector<uint8_t> pattern(0x80);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = static_cast<uint8_t>(i + 1);
    a.put(kRam + 0x80, pattern);
    a.func();
    a.op(MCOPY, {imm(0x10), imm(kRam + 0x80), imm(kRam + 0x84)});   // forward overlap
    a.op(MCOPY, {imm(0x10), imm(kRam + 0xC4), imm(kRam + 0xC0)});   // backward overlap
    a.op(MZERO, {imm(3), imm(kRam + 0xF0)});
    a.op(MZERO, {imm(0), imm(0)});                                  // nothing, nothing checked
    a.op(MCOPY, {imm(0), imm(0xFFFFFFF0), imm(0)});
    a.op(QUIT, {});
    run_image(a.build());
    std::vector<uint8_t> want = pattern;
    std::vector<uint8_t> tmp(want.begin(), want.begin() + 0x10);
    std::copy(tmp.begin(), tmp.end(), want.begin() + 4);
    tmp.assign(want.begin() + 0x44, want.begin() + 0x54);
    std::copy(tmp.begin(), tmp.end(), want.begin() + 0x40);
    std::fill(want.begin() + 0x70, want.begin() + 0x73, 0);
    std::vector<uint8_t> got(vm->memory + kRam + 0x80, vm->memory + kRam + 0x100);
    EXPECT_EQ(got, want);
}

TEST(BlockMemory, FirstBadByteIsReported)
{
    struct Case {
        uint32_t opcode, count, a, b;
        const char *message;
    };
    const Case cases[] = {
        {MZERO, 4, 0x0FFE, 0, "Memory write to read-only address (FFE)"},
        {MZERO, 4, 0x1FFE, 0, "Memory access out of range (2000)"},
        {MCOPY, 4, 0x1FFE, 0x1000, "Memory access out of range (2000)"},
        {MCOPY, 4, 0x1000, 0x0FFE, "Memory write to read-only address (FFE)"},
        {MCOPY, 4, 0x1000, 0x1FFE, "Memory access out of range (2001)"}, // copied downwards
    };
    for (const Case &c : cases) {
        Asm a(kLayout);
        a.func();
        if (c.opcode == MZERO)
            a.op(MZERO, {imm(c.count), imm(c.a)});
        else
            a.op(MCOPY, {imm(c.count), imm(c.a), imm(c.b)});
        a.op(QUIT, {});
        EXPECT_FATAL(a.build(), c.message);
    }
}

TEST(Arrays, LoadsStoresAndBits)
{
    Asm a(kLayout);
    a.func();
    a.op(ASTORE, {imm(kRam + 0x40), imm(1), imm(0x01020304)});
    a.op(ASTORES, {imm(kRam + 0x40), imm(4), imm(0xAABBCCDD)});   // 16 bits at +8
    a.op(ASTOREB, {imm(kRam + 0x40), imm(10), imm(0x1EE)});       // 8 bits at +10
    a.op(ALOAD, {imm(kRam + 0x44), imm(0xFFFFFFFF), res(0)});     // index -1 wraps to +0x40
    a.op(ALOADS, {imm(kRam + 0x40), imm(4), res(1)});
    a.op(ALOADB, {imm(kRam + 0x40), imm(10), res(2)});
    a.op(ALOAD, {imm(kRam + 0x40), imm(1), res(3)});
    a.op(ASTOREBIT, {imm(kRam + 0x50), imm(0xFFFFFFFF), imm(5)}); // bit 7 of the byte before
    a.op(ASTOREBIT, {imm(kRam + 0x50), imm(9), imm(1)});          // bit 1 of the byte after
    a.op(ASTOREBIT, {imm(kRam + 0x50), imm(0), imm(1)});
    a.op(ASTOREBIT, {imm(kRam + 0x50), imm(0), imm(0)});          // and cleared again
    a.op(ALOADBIT, {imm(kRam + 0x50), imm(0xFFFFFFFF), res(4)});
    a.op(ALOADBIT, {imm(kRam + 0x50), imm(0xFFFFFFFE), res(5)});
    a.op(ALOADBIT, {imm(kRam + 0x50), imm(9), res(6)});
    a.op(QUIT, {});
    run_image(a.build());
    EXPECT_EQ(result(0), 0u);
    EXPECT_EQ(result(1), 0xCCDDu);
    EXPECT_EQ(result(2), 0xEEu);
    EXPECT_EQ(result(3), 0x01020304u);
    EXPECT_EQ(mem_read1(kRam + 0x4F), 0x80u);
    EXPECT_EQ(mem_read1(kRam + 0x50), 0u);
    EXPECT_EQ(mem_read1(kRam + 0x51), 0x02u);
    EXPECT_EQ(result(4), 1u);
    EXPECT_EQ(result(5), 0u);
    EXPECT_EQ(result(6), 1u);
}

} // namespace

#include <sys/resource.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitsWork = false; // the sanitizer reserves far more address space
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLimitsWork = false;
#else
constexpr bool kLimitsWork = true;
#endif
#else
constexpr bool kLimitsWork = true;
#endif

// Runs the image with the process's address space capped, so that large
// host allocations fail.
void run_limited(const std::vector<uint8_t> &image)
{
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 1024u * 1024u * 1024u;
    setrlimit(RLIMIT_AS, &limit);
    run_to_fatal(image);
}

TEST(HostMemory, AllocationFailures)
{
    if (!kLimitsWork)
        GTEST_SKIP() << "address-space limits do not apply under the sanitizer";
    {
        std::vector<uint8_t> img = quitting_image();
        set_word(img, 16, 0xFFFFFF00); // ENDMEM: 4 GB
        EXPECT_EXIT(run_limited(img), ::testing::ExitedWithCode(2),
                    literally("Vellum fatal error: Unable to allocate Glulx memory space.\n"));
    }
    {
        std::vector<uint8_t> img = quitting_image();
        set_word(img, 20, 0xFFFFFF00); // stack size: 4 GB
        EXPECT_EXIT(run_limited(img), ::testing::ExitedWithCode(2),
                    literally("Vellum fatal error: Unable to allocate Glulx stack space.\n"));
    }
    {
        // setmemsize reports a failed host allocation as the result 1 and
        // leaves memory as it was.
        Asm a(kLayout);
        a.func();
        a.op(SETMEMSIZE, {imm(0xFFFFFF00), res(0)});
        a.op(GETMEMSIZE, {res(1)});
        a.op(DEBUGTRAP, {mem(slot(0))});
        EXPECT_EXIT(run_limited(a.build()), ::testing::ExitedWithCode(2),
                    literally("Vellum fatal error: user debugtrap encountered. (1)\n"));
    }
}

} // namespace

namespace {

// Runs the image as the program runs a game file: ROM mapped from the file
// (the image at `offset` in it), the rest read. The file is left open
// while the machine lives; release_machine comes before it is closed.
void run_from_file(const std::vector<uint8_t> &image, size_t offset, FILE *file, bool sealed = false,
                   glui32 *shared_end = nullptr)
{
    std::vector<uint8_t> bytes(offset, 0xEE);
    bytes.insert(bytes.end(), image.begin(), image.end());
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fflush(file), 0);
    release_machine();
    vm->decode_at_first_run = decode_at_first_run();
    current_image() = image;
    use_image_buffer(current_image().data(), static_cast<glui32>(current_image().size()));
    vm->image_fd = fileno(file);
    vm->image_start = static_cast<glui32>(offset);
    vm->image_fd_sealed = sealed;
    prepare_machine();
    if (shared_end)
        *shared_end = vm->memory_shared_end;
    run_loop();
}

}  // namespace

// ROM is the file's own pages where the image starts at a page of the file:
// the same bytes as the image, kept where memory grows (and moves) and
// shrinks, with RAM as the game left it; elsewhere ROM is copied.
TEST(MappedRom, KeptThroughResizingAndOnlyAtAPageBoundary)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Asm a(kLayout);
    a.func();
    a.op(COPY, {imm(0x1234), res(1)});
    a.op(SETMEMSIZE, {imm(0x4002000), res(2)}); // 64 MB more: the block is likely to move
    a.op(COPY, {imm(0x5678), mem(0x4001FFC)});
    a.op(COPY, {mem(kRam + 4), res(3)});
    a.op(SETMEMSIZE, {imm(0x3000), res(4)});
    a.op(SETMEMSIZE, {imm(0x4002000), res(5)});
    a.op(COPY, {mem(0x4001FFC), res(6)});
    a.op(QUIT, {});
    const std::vector<uint8_t> image = a.build();
    for (size_t offset : {size_t{0}, page, size_t{0x100}}) {
        SCOPED_TRACE(offset);
        FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        run_from_file(image, offset, file);
        EXPECT_EQ(vm->memory_mapped, offset % page == 0 ? kRam / page * page : 0u);
        EXPECT_EQ(std::memcmp(vm->memory, image.data(), kRam), 0);
        EXPECT_EQ(result(1), 0x1234u);
        EXPECT_EQ(result(2), 0u);
        EXPECT_EQ(result(3), 0x1234u);
        EXPECT_EQ(result(4), 0u);
        EXPECT_EQ(result(5), 0u);
        EXPECT_EQ(result(6), 0u);
        EXPECT_EQ(vm->end_mem, 0x4002000u);
        // The original RAM that restart and saves work from is the image's.
        EXPECT_EQ(std::memcmp(vm->original_ram, image.data() + kRam, 0x100), 0);
        release_machine();
        vm->image_fd = -1;
        vm->image_start = 0;
        std::fclose(file);
    }
}

// Memory that the game asks for but never writes stays unbacked when the
// block moves to grow: a damaged snapshot or a game asking for gigabytes
// must not make them resident (they were copied page by page).
TEST(MappedRom, MemoryThatGrowsAndMovesIsNotCopied)
{
    auto resident_mb = [] {
        long pages = 0, resident = 0;
        FILE *statm = std::fopen("/proc/self/statm", "r");
        if (statm) {
            if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            std::fclose(statm);
        }
        return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    };
    Asm a(kLayout);
    a.func();
    a.op(SETMEMSIZE, {imm(0x20000000), res(1)}); // 512 MB
    a.op(COPY, {imm(0x5678), mem(0x1FFFFFFC)});
    a.op(SETMEMSIZE, {imm(0x40000000), res(2)}); // 1 GB: the block is likely to move
    a.op(COPY, {mem(0x1FFFFFFC), res(3)});
    a.op(QUIT, {});
    const std::vector<uint8_t> image = a.build();
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const long before = resident_mb();
    run_from_file(image, 0, file);
    EXPECT_NE(vm->memory_mapped, 0u);
    EXPECT_EQ(result(1), 0u);
    EXPECT_EQ(result(2), 0u);
    EXPECT_EQ(result(3), 0x5678u);
    EXPECT_LT(resident_mb() - before, 64) << "megabytes made resident by growing";
    release_machine();
    vm->image_fd = -1;
    vm->image_start = 0;
    std::fclose(file);
}

// From a file that cannot change, RAM's whole pages are the file's too until
// the game stores into them: what the game reads is the image's, what it
// stores stays its own (the file is not written), through memory that
// grows and moves; an unsealed file gives only ROM.
TEST(MappedRom, RamPagesOfASealedFileAreCopiedWhenWritten)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const glui32 ram_pages = static_cast<glui32>(3 * page);
    glulx_asm::Header layout = kLayout;
    layout.ext_start = kRam + ram_pages;
    layout.end_mem = kRam + ram_pages + 0x1000;
    Asm a(layout);
    a.func();
    a.op(COPY, {mem(kRam + ram_pages - 4), res(1)});        // never written: the file's bytes
    a.op(COPY, {imm(0x5678), mem(kRam + ram_pages / 2)});   // a page becomes the game's
    a.op(SETMEMSIZE, {imm(0x4002000), res(2)});
    a.op(COPY, {mem(kRam + ram_pages / 2), res(3)});
    a.op(COPY, {mem(kRam + ram_pages - 4), res(4)});
    a.op(QUIT, {});
    std::vector<uint8_t> image = a.build();
    ASSERT_GE(image.size(), size_t{kRam + ram_pages});
    set_word(image, kRam + ram_pages - 4, 0xCAFEF00D);
    for (bool sealed : {true, false}) {
        SCOPED_TRACE(sealed);
        FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        glui32 shared_end = 0;
        run_from_file(image, 0, file, sealed, &shared_end);
        if (kRam % page == 0) {
            EXPECT_EQ(shared_end, sealed ? kRam + ram_pages : kRam);
        }
        EXPECT_EQ(result(1), 0xCAFEF00Du);
        EXPECT_EQ(result(2), 0u);
        EXPECT_EQ(result(3), 0x5678u);
        EXPECT_EQ(result(4), 0xCAFEF00Du);
        EXPECT_EQ(std::memcmp(vm->original_ram, image.data() + kRam, ram_pages), 0);
        std::vector<uint8_t> on_disk(image.size());
        ASSERT_EQ(pread(fileno(file), on_disk.data(), on_disk.size(), 0), static_cast<ssize_t>(on_disk.size()));
        EXPECT_EQ(on_disk, image);
        release_machine();
        vm->image_fd = -1;
        vm->image_fd_sealed = false;
        std::fclose(file);
    }
}
