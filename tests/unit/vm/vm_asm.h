// The machine's tests run images of the tests' assembler in this process
// and inspect the machine's state afterwards.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "glulx_asm.h"
#include "test_files.h"
#include "glk/library.h"
#include "test_session.h"
#include "vm/engine.h"
#include "vm/fatal.h"
#include "vm/machine.h"

namespace vmtest {

// Images of this suite: code from right after the header, RAM from 0x1000
// with 0x100 bytes of it in the image, 8 KB of memory and a 2 KB stack.
// Results are stored in the first words of RAM.
constexpr uint32_t kRam = 0x1000;
constexpr glulx_asm::Header kLayout = {.ram_start = kRam, .ext_start = kRam + 0x100, .end_mem = 0x2000,
                                       .stack_size = 0x800};
inline uint32_t slot(int i) { return kRam + 4 * static_cast<uint32_t>(i); }

using namespace glulx_asm;
using namespace glulx_asm::opcodes;

inline Operand res(int i) { return mem(slot(i)); } // result slot i

// Follows a branch to `taken`: result slot i becomes 1 when the branch is
// taken and 0 when it falls through.
inline void store_branch_taken(Asm &a, int taken, int i)
{
    int next = a.label();
    a.op(COPY, {imm(0), res(i)});
    a.op(JUMP, {branch_to(next)});
    a.bind(taken);
    a.op(COPY, {imm(1), res(i)});
    a.bind(next);
}

// The image of the machine now running; it must outlive the machine.
inline std::vector<uint8_t> &current_image()
{
    static std::vector<uint8_t> image;
    return image;
}

// Whether the engine decodes code the first time it runs. The suite's
// images mostly run their code once, which the interpreter leaves to the
// plain loop: the suite decodes at once, so that its code runs through the
// engine's handlers; the engine's own tests also run images as the
// interpreter does.
inline bool &decode_at_first_run()
{
    static bool eager = true;
    return eager;
}

// Sets up the machine on the image and runs it until it stops.
inline void run_image(const std::vector<uint8_t> &image)
{
    release_machine();
#ifdef VMTEST_PLAIN_LOOP
    vm->instruction_cache_enabled = false;
#endif
    vm->decode_at_first_run = decode_at_first_run();
    current_image() = image;
    use_image_buffer(current_image().data(), static_cast<glui32>(current_image().size()));
    prepare_machine();
    run_loop();
}

// Runs an image that must stop with an error: library output goes to
// standard error, where death tests look for it.
inline void run_to_fatal(const std::vector<uint8_t> &image)
{
    std::fflush(stdout);
    tallow->glk_output = stderr;
    run_image(image);
    std::fprintf(stderr, "(the machine stopped without an error)\n");
    std::exit(3);
}

// Runs the image and returns what the library printed (warnings, text).
inline std::string run_capturing(const std::vector<uint8_t> &image)
{
    FILE *capture = std::tmpfile();
    tallow->glk_output = capture;
    run_image(image);
    std::string text = test_files::stream_text(capture);
    tallow->glk_output = nullptr;
    std::fclose(capture);
    return text;
}

inline uint32_t result(int i) { return mem_read4(slot(i)); }

using test_files::literally;

} // namespace vmtest

// The image stops with exactly this fatal error line, exit status 2.
#define EXPECT_FATAL(image, message)                                                       \
    EXPECT_EXIT(vmtest::run_to_fatal(image), ::testing::ExitedWithCode(2),                 \
                vmtest::literally(std::string("Vellum fatal error: ") + (message) + "\n"))
