// Instruction encoding for the tests' Glulx assemblers: opcode numbers in
// their one-, two- or four-byte forms, operand mode bytes and operand data,
// load constants in their shortest form, big-endian words and the header
// with its checksum. The assemblers emit through a callback taking one byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace glulx_code {

// The addressing mode (0 to 3) that stores a load constant in the fewest
// bytes: 0 for zero, then one, two or four signed bytes.
inline int constant_mode(uint32_t v)
{
    int32_t s = static_cast<int32_t>(v);
    if (v == 0)
        return 0;
    if (s >= -128 && s <= 127)
        return 1;
    if (s >= -32768 && s <= 32767)
        return 2;
    return 3;
}

// The number of data bytes an operand of this addressing mode carries.
inline int operand_size(int mode)
{
    switch (mode) {
    case 1: case 5: case 9: case 13: return 1;
    case 2: case 6: case 10: case 14: return 2;
    case 3: case 7: case 11: case 15: return 4;
    default: return 0;
    }
}

// An opcode number in `width` bytes (1, 2 or 4; 0 picks the shortest).
template <class Emit>
void emit_opcode(Emit &&byte, uint32_t number, int width = 0)
{
    if (width == 0)
        width = number < 0x80 ? 1 : number < 0x4000 ? 2 : 4;
    if (width == 1) {
        byte(number & 0xFF);
    } else if (width == 2) {
        byte((0x80 + (number >> 8)) & 0xFF);
        byte(number & 0xFF);
    } else {
        byte((0xC0 + (number >> 24)) & 0xFF);
        byte((number >> 16) & 0xFF);
        byte((number >> 8) & 0xFF);
        byte(number & 0xFF);
    }
}

// The mode bytes for `count` operands, two to a byte, the first in the low
// nibble; `mode(i)` gives the i-th operand's mode.
template <class Emit, class Mode>
void emit_modes(Emit &&byte, size_t count, Mode &&mode)
{
    for (size_t i = 0; i < count; i += 2) {
        uint32_t lo = static_cast<uint32_t>(mode(i)) & 0xF;
        uint32_t hi = i + 1 < count ? static_cast<uint32_t>(mode(i + 1)) & 0xF : 0;
        byte(lo | (hi << 4));
    }
}

// An operand's data bytes, most significant first.
template <class Emit>
void emit_data(Emit &&byte, int mode, uint32_t value)
{
    for (int s = (operand_size(mode) - 1) * 8; s >= 0; s -= 8)
        byte((value >> s) & 0xFF);
}

inline void store_word(unsigned char *at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

inline uint32_t load_word(const unsigned char *at)
{
    return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | uint32_t(at[3]);
}

// The header's words after the magic number, but for the checksum. The
// defaults make the smallest image: no RAM beyond the 0x100 bytes of ROM,
// a 1 KB stack, the start function right after the header.
struct Header {
    uint32_t version = 0x00030102;
    uint32_t ram_start = 0x100;
    uint32_t ext_start = 0x100;
    uint32_t end_mem = 0x100;
    uint32_t stack_size = 0x400;
    uint32_t start_func = 0x24;
    uint32_t decoding_table = 0;
};

// Writes "Glul" and the header words into the first 36 bytes; the checksum
// word is left 0.
inline void write_header(unsigned char *image, const Header &h)
{
    const uint32_t fields[9] = {0x476C756C, h.version, h.ram_start, h.ext_start, h.end_mem,
                                h.stack_size, h.start_func, h.decoding_table, 0};
    for (int f = 0; f < 9; f++)
        store_word(image + 4 * f, fields[f]);
}

// The sum of the image's words, the checksum word counted as 0 and a short
// last word padded with zeros.
inline uint32_t checksum(const unsigned char *image, size_t size)
{
    uint32_t sum = 0;
    for (size_t pos = 0; pos < size; pos += 4) {
        if (pos == 32)
            continue;
        unsigned char w[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < 4 && pos + i < size; i++)
            w[i] = image[pos + i];
        sum += load_word(w);
    }
    return sum;
}

// Fills in the checksum word of an image of at least 36 bytes.
inline void write_checksum(unsigned char *image, size_t size)
{
    store_word(image + 32, checksum(image, size));
}

// Opcode numbers used by the tests.
namespace opcodes {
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
    STREAMCHAR = 0x70, STREAMNUM = 0x71, STREAMSTR = 0x72, STREAMUNICHAR = 0x73,
    GESTALT = 0x100, DEBUGTRAP = 0x101, GETMEMSIZE = 0x102, SETMEMSIZE = 0x103, JUMPABS = 0x104,
    RANDOM = 0x110, SETRANDOM = 0x111, QUIT = 0x120, RESTART = 0x122, PROTECT = 0x127,
    GETSTRINGTBL = 0x140, SETSTRINGTBL = 0x141, GETIOSYS = 0x148, SETIOSYS = 0x149,
    LINEARSEARCH = 0x150, BINARYSEARCH = 0x151, LINKEDSEARCH = 0x152,
    CALLF = 0x160, CALLFI = 0x161, CALLFII = 0x162, CALLFIII = 0x163,
    MZERO = 0x170, MCOPY = 0x171, MALLOC = 0x178, MFREE = 0x179,
    ACCELFUNC = 0x180, ACCELPARAM = 0x181,
    NUMTOF = 0x190, FTONUMZ = 0x191, FTONUMN = 0x192, CEIL = 0x198, FLOOR = 0x199,
    FADD = 0x1A0, FSUB = 0x1A1, FMUL = 0x1A2, FDIV = 0x1A3, FMOD = 0x1A4, SQRT = 0x1A8,
    JFEQ = 0x1C0, JFNE = 0x1C1, JFLT = 0x1C2, JFLE = 0x1C3, JFGT = 0x1C4, JFGE = 0x1C5,
    JISNAN = 0x1C8, JISINF = 0x1C9,
};
}  // namespace opcodes

}  // namespace glulx_code
