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

// The header's nine words after the magic number: version, RAMSTART,
// EXTSTART, ENDMEM, stack size, start function, decoding table, checksum.
struct Header {
    uint32_t version = 0x00030102;
    uint32_t ram_start = 0;
    uint32_t ext_start = 0;
    uint32_t end_mem = 0;
    uint32_t stack_size = 0;
    uint32_t start_func = 0;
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

}  // namespace glulx_code
