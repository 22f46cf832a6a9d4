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

#include "glk/library.h"
#include "vm/fatal.h"
#include "vm/machine.h"

namespace vmtest {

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
inline Opnd imm(uint32_t v)
{
    int32_t s = static_cast<int32_t>(v);
    if (v == 0)
        return {0, 0};
    if (s >= -128 && s <= 127)
        return {1, v};
    if (s >= -32768 && s <= 32767)
        return {2, v};
    return {3, v};
}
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
        if (width == 0)
            width = number < 0x80 ? 1 : number < 0x4000 ? 2 : 4;
        if (width == 1) {
            byte(number);
        } else if (width == 2) {
            byte(0x80 + (number >> 8));
            byte(number);
        } else {
            byte(0xC0 + (number >> 24));
            byte(number >> 16);
            byte(number >> 8);
            byte(number);
        }
    }

    void op(uint32_t number, std::initializer_list<Opnd> operands, int width = 0)
    {
        opcode(number, width);
        std::vector<Opnd> ops(operands);
        for (size_t i = 0; i < ops.size(); i += 2) {
            uint32_t lo = static_cast<uint32_t>(ops[i].mode) & 0xF;
            uint32_t hi = i + 1 < ops.size() ? static_cast<uint32_t>(ops[i + 1].mode) & 0xF : 0;
            byte(lo | (hi << 4));
        }
        std::vector<size_t> pending;
        for (const Opnd &o : ops) {
            int len = 0;
            switch (o.mode) {
            case 1: case 5: case 9: case 13: len = 1; break;
            case 2: case 6: case 10: case 14: len = 2; break;
            case 3: case 7: case 11: case 15: len = 4; break;
            default: len = 0;
            }
            if (o.label >= 0)
                patches.push_back({here(), o.label, o.absolute, 0}), pending.push_back(patches.size() - 1);
            for (int s = (len - 1) * 8; s >= 0; s -= 8)
                byte(o.value >> s);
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
            for (int i = 0; i < 4; i++)
                img[p.pos + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        }
        if (img.size() > ram_start) {
            ADD_FAILURE() << "code runs into RAM";
            img.resize(ram_start);
        }
        img.resize(ram_start, 0);
        std::vector<uint8_t> ramb = ram_init;
        ramb.resize(ext_extra, 0);
        img.insert(img.end(), ramb.begin(), ramb.end());
        uint32_t ext = static_cast<uint32_t>(img.size());
        uint32_t start = static_cast<uint32_t>(labels[start_label]);
        uint32_t fields[9] = {0x476C756C, 0x00030102, ram_start, ext, end_mem, stack_size, start, decoding_table, 0};
        for (int f = 0; f < 9; f++)
            for (int i = 0; i < 4; i++)
                img[4 * f + i] = static_cast<uint8_t>(fields[f] >> (24 - 8 * i));
        return img;
    }
};

// Opcode numbers used by the tests.
enum : uint32_t {
    NOP = 0x00, ADD = 0x10, SUB = 0x11, MUL = 0x12, DIV = 0x13, MOD = 0x14, NEG = 0x15,
    BITAND = 0x18, BITOR = 0x19, BITXOR = 0x1A, BITNOT = 0x1B, SHIFTL = 0x1C, SSHIFTR = 0x1D, USHIFTR = 0x1E,
    JUMP = 0x20, JZ = 0x22, JNZ = 0x23, JEQ = 0x24, JNE = 0x25, JLT = 0x26, JGE = 0x27, JGT = 0x28,
    JLE = 0x29, JLTU = 0x2A, JGEU = 0x2B, JGTU = 0x2C, JLEU = 0x2D,
    CALL = 0x30, RETURN = 0x31, CATCH = 0x32, THROW = 0x33, TAILCALL = 0x34,
    COPY = 0x40, COPYS = 0x41, COPYB = 0x42, SEXS = 0x44, SEXB = 0x45,
    ALOAD = 0x48, ALOADS = 0x49, ALOADB = 0x4A, ALOADBIT = 0x4B,
    ASTORE = 0x4C, ASTORES = 0x4D, ASTOREB = 0x4E, ASTOREBIT = 0x4F,
    STKCOUNT = 0x50, STKPEEK = 0x51, STKSWAP = 0x52, STKROLL = 0x53, STKCOPY = 0x54,
    GESTALT = 0x100, DEBUGTRAP = 0x101, GETMEMSIZE = 0x102, SETMEMSIZE = 0x103, JUMPABS = 0x104,
    RANDOM = 0x110, SETRANDOM = 0x111, QUIT = 0x120, RESTART = 0x122, PROTECT = 0x127,
    CALLF = 0x160, CALLFI = 0x161, CALLFII = 0x162, CALLFIII = 0x163,
    MZERO = 0x170, MCOPY = 0x171, MALLOC = 0x178, MFREE = 0x179,
    NUMTOF = 0x190, FTONUMZ = 0x191, FTONUMN = 0x192, CEIL = 0x198, FLOOR = 0x199,
    FADD = 0x1A0, FSUB = 0x1A1, FMUL = 0x1A2, FDIV = 0x1A3, FMOD = 0x1A4, SQRT = 0x1A8,
    JFEQ = 0x1C0, JFNE = 0x1C1, JFLT = 0x1C2, JFLE = 0x1C3, JFGT = 0x1C4, JFGE = 0x1C5,
    JISNAN = 0x1C8, JISINF = 0x1C9,
};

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
    glk_output = stderr;
    run_image(image);
    std::fprintf(stderr, "(the machine stopped without an error)\n");
    std::exit(3);
}

// Runs the image and returns what the library printed (warnings, text).
inline std::string run_capturing(const std::vector<uint8_t> &image)
{
    FILE *capture = std::tmpfile();
    glk_output = capture;
    run_image(image);
    std::fflush(capture);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;)
        text += static_cast<char>(c);
    glk_output = nullptr;
    std::fclose(capture);
    return text;
}

inline uint32_t result(int i) { return mem_read4(slot(i)); }

// Escapes a text for the death-test regular expression.
inline std::string literally(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace vmtest

// The image stops with exactly this fatal error line, exit status 0.
#define EXPECT_FATAL(image, message)                                                       \
    EXPECT_EXIT(vmtest::run_to_fatal(image), ::testing::ExitedWithCode(0),                 \
                vmtest::literally(std::string("Vellum fatal error: ") + (message) + "\n"))
