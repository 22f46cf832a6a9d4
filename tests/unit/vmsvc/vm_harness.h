// A runner for the services tests: images of the tests' assembler are
// loaded through the machine's image buffer and run in this process. Text
// printed through the Glk output system is caught in a Unicode memory
// stream; text given to a filter function is recorded by the filter in RAM.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "glulx_asm.h"
#include "glk/glk.h"
#include "glk/library.h"
#include "test_session.h"
#include "vm/machine.h"

namespace vmtest {

// Memory map of the test images: code from 0x100, RAM from 0x2000, all of
// it in the image, and an 8 KB stack.
constexpr uint32_t code_start = 0x100;
constexpr uint32_t ram_base = 0x2000;
constexpr uint32_t ext_end = 0x4000;
constexpr glulx_asm::Header layout = {.ram_start = ram_base, .ext_start = ext_end, .end_mem = ext_end,
                                      .stack_size = 0x2000};
// RAM cells the fixtures use.
constexpr uint32_t rec_count = 0x2000; // number of words the filter recorded
constexpr uint32_t counter = 0x2004;   // bumped by functions reached from strings
constexpr uint32_t scratch = 0x2010;   // free words for the tests
constexpr uint32_t rec_buffer = 0x2100; // the recorded words

using namespace glulx_asm;
using namespace glulx_asm::opcodes;

// An image of this suite's memory map, its code starting at code_start.
inline Asm new_image() { return Asm(layout, code_start); }

// Loads the image and runs it to its end, with a Unicode memory stream as
// the current Glk stream. Returns what reached that stream.
struct GameRun {
    std::vector<uint8_t> image;
    std::vector<glui32> glk_text;

    void start(const Asm &img)
    {
        image = img.build();
        use_image_buffer(image.data(), static_cast<glui32>(image.size()));
        vm->stopped = false;
        prepare_machine();
    }
    // Sets the machine up on an image whose start function only quits, so
    // that a test can call the services directly.
    void start_idle()
    {
        Asm img = new_image();
        img.func();
        img.op(QUIT, {});
        start(img);
    }
    void go(const Asm &img)
    {
        std::vector<glui32> buf(4096, 0);
        strid_t str = glk_stream_open_memory_uni(buf.data(), static_cast<glui32>(buf.size()), filemode_Write, 0);
        glk_stream_set_current(str);
        start(img);
        run_loop();
        stream_result_t result = {0, 0};
        glk_stream_close(str, &result);
        glk_text.assign(buf.begin(), buf.begin() + result.writecount);
    }
    // The words the recording filter function saw.
    std::vector<glui32> recorded() const
    {
        std::vector<glui32> out;
        glui32 n = mem_read4(rec_count);
        for (glui32 i = 0; i < n; i++)
            out.push_back(mem_read4(rec_buffer + 4 * i));
        return out;
    }
    ~GameRun()
    {
        release_machine();
        use_image_buffer(nullptr, 0);
    }
};

// A filter function that appends its argument to the record in RAM.
inline uint32_t recording_filter(Asm &img)
{
    uint32_t f = img.func(0xC1, {{4, 1}});
    img.op(ASTORE, {imm(rec_buffer), mem(rec_count, 4), loc(0)});
    img.op(ADD, {mem(rec_count, 4), imm(1), mem(rec_count, 4)});
    img.op(RETURN, {imm(0)});
    return f;
}

inline std::vector<glui32> text32(const std::string &s)
{
    std::vector<glui32> out;
    for (unsigned char c : s)
        out.push_back(c);
    return out;
}

// Fatal errors print into the error window; death tests send the library's
// terminal output to standard error, where they can be matched.
inline void to_stderr() { tallow->glk_output = stderr; }

} // namespace vmtest
