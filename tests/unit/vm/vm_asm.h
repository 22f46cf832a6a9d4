// A tiny Glulx assembler and runner for the machine's tests: images are built
// byte by byte (header, functions, instructions with any addressing mode),
// run in this process, and inspected through the machine's state afterwards.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "glulx_code.h"
#include "test_files.h"
#include "glk/library.h"
#include "test_session.h"
#include "vm/engine.h"
#include "vm/fatal.h"
#include "vm/machine.h"

namespace vmtest {

// A fresh library of the console Glk library's around every test.

// Where results are stored: the first bytes of RAM.
constexpr uint32_t kRam = 0x1000;
inline uint32_t slot(int i) { return kRam + 4 * static_cast<uint32_t>(i); }

// One operand: an addressing mode and its data. `label` marks a branch
// offset or an absolute address patched in when the image is built.
struct Opnd {
    int mode;
    uint32_t value;
    int label = -1;
    bool absolute = false;
};

// A load constant in the shortest form (0, 1, 2 or 4 bytes).
inline Opnd imm(uint32_t v) { return {glulx_code::constant_mode(v), v}; }
inline Opnd imm_mode(int mode, uint32_t v) { return {mode, v}; } // any mode with raw data
inline Opnd mem(uint32_t addr) { return {addr <= 0xFF ? 5 : addr <= 0xFFFF ? 6 : 7, addr}; }
inline Opnd ram(uint32_t off) { return {off <= 0xFF ? 13 : off <= 0xFFFF ? 14 : 15, off}; }
inline Opnd loc(uint32_t off) { return {off <= 0xFF ? 9 : off <= 0xFFFF ? 10 : 11, off}; }
inline Opnd stk() { return {8, 0}; }
inline Opnd discard() { return {0, 0}; }
inline Opnd res(int i) { return mem(slot(i)); } // result slot i
inline Opnd branch_to(int label) { return {3, 0, label, false}; }
inline Opnd addr_of(int label) { return {3, 0, label, true}; }

struct Asm {
    uint32_t ram_start = kRam;
    uint32_t ext_extra = 0x100; // RAM bytes stored in the image
    uint32_t end_mem = 0x2000;
    uint32_t stack_size = 0x800;
    uint32_t decoding_table = 0;
    int start_label = -1;       // the start function (default: the first function)
    std::vector<uint8_t> rom = std::vector<uint8_t>(36, 0);
    std::vector<uint8_t> ram_init; // initial RAM contents from ram_start

    struct Patch {
        uint32_t pos;
        int label;
        bool absolute;
        uint32_t instr_end;
    };
    std::vector<int64_t> labels;
    std::vector<Patch> patches;

    uint32_t here() const { return static_cast<uint32_t>(rom.size()); }
    int label()
    {
        labels.push_back(-1);
        return static_cast<int>(labels.size()) - 1;
    }
    void bind(int l) { labels[l] = here(); }
    int bind_new()
    {
        int l = label();
        bind(l);
        return l;
    }

    void byte(uint32_t b) { rom.push_back(static_cast<uint8_t>(b)); }
    void word(uint32_t w)
    {
        for (int s = 24; s >= 0; s -= 8)
            byte(w >> s);
    }

    // A function header; returns the function's label.
    int func(uint8_t type = 0xC1, std::initializer_list<std::pair<uint8_t, uint8_t>> locals = {})
    {
        int l = bind_new();
        if (start_label < 0)
            start_label = l;
        byte(type);
        for (auto [size, count] : locals) {
            byte(size);
            byte(count);
        }
        byte(0);
        byte(0);
        return l;
    }

    // Emits an opcode number in `width` bytes (1, 2 or 4).
    void opcode(uint32_t number, int width = 0)
    {
        glulx_code::emit_opcode([this](uint32_t b) { byte(b); }, number, width);
    }

    void op(uint32_t number, std::initializer_list<Opnd> operands, int width = 0)
    {
        auto emit = [this](uint32_t b) { byte(b); };
        opcode(number, width);
        std::vector<Opnd> ops(operands);
        glulx_code::emit_modes(emit, ops.size(), [&ops](size_t i) { return ops[i].mode; });
        std::vector<size_t> pending;
        for (const Opnd &o : ops) {
            if (o.label >= 0)
                patches.push_back({here(), o.label, o.absolute, 0}), pending.push_back(patches.size() - 1);
            glulx_code::emit_data(emit, o.mode, o.value);
        }
        for (size_t p : pending)
            patches[p].instr_end = here();
    }

    // Raw bytes of an instruction (for malformed code).
    void raw(std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes)
            byte(b);
    }

    // A Latin-1 string object (0xE0); returns its label.
    int string(const char *text)
    {
        int l = bind_new();
        byte(0xE0);
        for (const char *p = text; *p; p++)
            byte(static_cast<uint8_t>(*p));
        byte(0);
        return l;
    }

    std::vector<uint8_t> build()
    {
        std::vector<uint8_t> img = rom;
        for (const Patch &p : patches) {
            uint32_t target = static_cast<uint32_t>(labels[p.label]);
            uint32_t v = p.absolute ? target : target - p.instr_end + 2;
            glulx_code::store_word(img.data() + p.pos, v);
        }
        if (img.size() > ram_start) {
            ADD_FAILURE() << "code runs into RAM";
            img.resize(ram_start);
        }
        img.resize(ram_start, 0);
        std::vector<uint8_t> ramb = ram_init;
        ramb.resize(ext_extra, 0);
        img.insert(img.end(), ramb.begin(), ramb.end());
        glulx_code::Header h;
        h.ram_start = ram_start;
        h.ext_start = static_cast<uint32_t>(img.size());
        h.end_mem = end_mem;
        h.stack_size = stack_size;
        h.start_func = static_cast<uint32_t>(labels[start_label]);
        h.decoding_table = decoding_table;
        glulx_code::write_header(img.data(), h);
        return img;
    }
};

using namespace glulx_code::opcodes;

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

// Sets up the machine on the image and runs it until it stops.
inline void run_image(const std::vector<uint8_t> &image)
{
    release_machine();
#ifdef VMTEST_PLAIN_LOOP
    vm->instruction_cache_enabled = false;
#endif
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
