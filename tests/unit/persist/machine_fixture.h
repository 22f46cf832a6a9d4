// A small machine for tests of saved games and undo: a Glulx image with RAM
// that differs from zero, three functions with different locals, loaded
// from a memory stream that stands in for the game file.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "glulx_asm.h"
#include "glk/library.h"
#include "launcher/launcher.h"
#include "persist/persist.h"
#include "persist/savestate.h"
#include "vm/heap.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/output.h"

namespace persist_test {

constexpr glui32 kRamStart = 0x100;
constexpr glui32 kExtStart = 0x400;
constexpr glui32 kEndMem = 0x800;
constexpr glui32 kStackSize = 0x1000;
// Locals (4, 2), (1, 1): a padded format list, locals at 16, frame length 28.
constexpr glui32 kStartFunc = 0x24;
// Locals (2, 3), (4, 1): a 2-byte gap before the 4-byte local.
constexpr glui32 kMixedFunc = 0x40;
// Arguments on the stack, locals (1, 3).
constexpr glui32 kStackFunc = 0x50;
// Where tests let the save's result be stored: above EXTSTART, so that the
// 0 of a successful save leaves memory as it was.
constexpr glui32 kResultAddr = 0x500;

// RAM in the game file: a pattern with zeros in it.
inline unsigned char image_ram_byte(glui32 addr) { return static_cast<unsigned char>((addr * 37 + 11) % 251); }

// The game file: the three functions, each of which only quits, and RAM.
inline std::string test_image()
{
    using namespace glulx_asm;
    Asm a({.ram_start = kRamStart, .ext_start = kExtStart, .end_mem = kEndMem, .stack_size = kStackSize,
           .start_func = kStartFunc});
    a.func(0xC1, {{4, 2}, {1, 1}});
    a.op(opcodes::QUIT, {});
    a.org(kMixedFunc);
    a.func(0xC1, {{2, 3}, {4, 1}});
    a.op(opcodes::QUIT, {});
    a.org(kStackFunc);
    a.func(0xC0, {{1, 3}});
    a.op(opcodes::QUIT, {});
    for (glui32 addr = kRamStart; addr < kExtStart; addr++)
        a.put1(addr, image_ram_byte(addr));
    return image_string(a.build());
}

// Everything a restore may change, for comparing before and after.
struct MachineState {
    std::vector<unsigned char> memory;
    std::vector<unsigned char> stack;
    std::vector<glui32> heap;
    glui32 stack_ptr, frame_ptr, locals_start, values_start;
    bool operator==(const MachineState &) const = default;
};

inline MachineState capture_state()
{
    MachineState s;
    s.memory.assign(vm->memory, vm->memory + vm->end_mem);
    s.stack.assign(vm->stack, vm->stack + vm->stack_ptr);
    glui32 count = 0;
    glui32 *words = nullptr;
    EXPECT_EQ(heap_snapshot(&count, &words), 0);
    s.heap.assign(words, words + count);
    vm_free(words);
    s.stack_ptr = vm->stack_ptr;
    s.frame_ptr = vm->frame_ptr;
    s.locals_start = vm->locals_start;
    s.values_start = vm->values_start;
    return s;
}

// A store into memory behind the game's back, marking its page as every
// store into memory must.
inline void poke(glui32 addr, unsigned char value) { *mark_written(addr, 1) = value; }

inline glui32 be4(const std::string &s, size_t at)
{
    return load_be4(reinterpret_cast<const unsigned char *>(s.data() + at));
}

// A fatal error ends the process (with status 2) through exit, which a
// test runner could take for the end of the tests. While a test runs, such an exit is
// turned into a failure; death tests that expect it call expect_exit().
inline bool test_running = false;
inline void fail_on_exit()
{
    if (test_running) {
        std::fputs("the program ended inside a test\n", stderr);
        _exit(1);
    }
}
inline void expect_exit() { test_running = false; }

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool registered = (std::atexit(fail_on_exit), true);
        (void)registered;
        test_running = true;
        out_ = std::tmpfile();
        tallow->glk_output = out_;
        load(test_image());
    }

    void TearDown() override
    {
        test_running = false;
        release_machine();
        close_all_streams();
        tallow->glk_output = nullptr;
        std::fclose(out_);
    }

    // Loads an image as the game file and sets the machine up on it; the
    // start function's frame is on the stack and output goes to Glk.
    void load(std::string image)
    {
        image_ = std::move(image);
        vm->image_stream = glk_stream_open_memory(image_.data(), static_cast<glui32>(image_.size()),
                                                  filemode_Read, 0);
        vm->image_start = 0;
        vm->image_length = static_cast<glui32>(image_.size());
        prepare_machine();
        select_output_system(2, 0);
    }

    static void close_all_streams()
    {
        while (tallow->stream_list)
            glk_stream_close(tallow->stream_list, nullptr);
        vm->image_stream = nullptr;
    }

    // Saves into a fresh memory stream and returns the file's bytes. The
    // save's result stub is pushed and popped as the save opcode does.
    std::string save_to_string(glui32 *result = nullptr, size_t room = 1 << 16)
    {
        std::string buf(room, '\0');
        strid_t str = glk_stream_open_memory(buf.data(), static_cast<glui32>(room), filemode_Write, 0);
        push_stub(1, kResultAddr);
        glui32 r = save_game(str);
        pop_stub(r);
        glui32 written = glk_stream_get_position(str);
        glk_stream_close(str, nullptr);
        if (result)
            *result = r;
        buf.resize(written);
        return buf;
    }

    // Restores from the bytes; on success pops the restored stub with -1 as
    // the restore opcode does.
    glui32 restore_from_string(std::string file)
    {
        strid_t str = glk_stream_open_memory(file.data(), static_cast<glui32>(file.size()),
                                             filemode_Read, 0);
        glui32 r = restore_game(str);
        glk_stream_close(str, nullptr);
        if (r == 0)
            pop_stub(0xFFFFFFFF);
        return r;
    }

    // saveundo: the stub for the result, the snapshot, the result.
    glui32 save_undo()
    {
        push_stub(1, kResultAddr);
        glui32 r = push_undo();
        pop_stub(r);
        return r;
    }
    // restoreundo: on success the snapshot's stub receives -1.
    glui32 restore_undo()
    {
        glui32 r = pop_undo();
        if (r == 0)
            pop_stub(0xFFFFFFFF);
        return r;
    }

    std::string image_;
    std::FILE *out_ = nullptr;
};

}  // namespace persist_test
