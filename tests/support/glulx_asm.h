// The tests' Glulx assembler: an image is laid out byte by byte in memory,
// from the header to the end of the RAM the file stores, with functions,
// instructions in any addressing mode, labels for branches and addresses
// that are patched in when the image is built, strings of every kind,
// decoding tables, and data put anywhere. The image comes out with its
// header and checksum filled in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace glulx_asm {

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
// defaults make the smallest image: no RAM beyond the 0x100 bytes of ROM
// and a 1 KB stack. EXTSTART is the length of the image that is built; a
// start function of 0 is the first function assembled.
struct Header {
    uint32_t version = 0x00030102;
    uint32_t ram_start = 0x100;
    uint32_t ext_start = 0x100;
    uint32_t end_mem = 0x100;
    uint32_t stack_size = 0x400;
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
    RANDOM = 0x110, SETRANDOM = 0x111, QUIT = 0x120, RESTART = 0x122, PROTECT = 0x127, GLK = 0x130,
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

// One operand: an addressing mode and its data. `label` marks a 4-byte
// branch offset or absolute address patched in when the image is built.
struct Operand {
    int mode;
    uint32_t value;
    int label = -1;
    bool absolute = false;
};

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

// The mode of the first of a family of three (5 memory, 9 local, 13 RAM)
// that holds `v` in `bytes` bytes, or in the fewest when `bytes` is 0.
inline int unsigned_mode(int first, uint32_t v, int bytes)
{
    if (bytes == 0)
        bytes = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 4;
    return first + (bytes == 1 ? 0 : bytes == 2 ? 1 : 2);
}

// A load constant in the shortest form (0, 1, 2 or 4 bytes).
inline Operand imm(uint32_t v) { return {constant_mode(v), v}; }
// Any mode with raw data.
inline Operand imm_mode(int mode, uint32_t v) { return {mode, v}; }
// A memory address, a RAM offset, a local's offset in its frame; in
// `bytes` bytes (1, 2 or 4), or in the fewest.
inline Operand mem(uint32_t addr, int bytes = 0) { return {unsigned_mode(5, addr, bytes), addr}; }
inline Operand ram(uint32_t off, int bytes = 0) { return {unsigned_mode(13, off, bytes), off}; }
inline Operand loc(uint32_t off, int bytes = 0) { return {unsigned_mode(9, off, bytes), off}; }
inline Operand stk() { return {8, 0}; }
inline Operand discard() { return {0, 0}; }
inline Operand branch_to(int label) { return {3, 0, label, false}; }
inline Operand addr_of(int label) { return {3, 0, label, true}; }

// A decoding tree described by its leaves: each leaf has a code ("0" left,
// "1" right, first bit first) and its node bytes (type byte and payload).
struct Leaf {
    std::string code;
    std::vector<uint8_t> node;
};

// The bytes of nodes: a word in a node's payload, a node of any type with
// words after it, a character, the end of the string, a Latin-1 and a
// Unicode string.
inline std::vector<uint8_t> word_bytes(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline std::vector<uint8_t> node(uint8_t type, std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out{type};
    for (uint32_t v : words) {
        auto wb = word_bytes(v);
        out.insert(out.end(), wb.begin(), wb.end());
    }
    return out;
}
inline std::vector<uint8_t> char_node(uint8_t ch) { return {0x02, ch}; }
inline std::vector<uint8_t> end_node() { return {0x01}; }
inline std::vector<uint8_t> latin1_node(const std::string &s)
{
    std::vector<uint8_t> out{0x03};
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
    return out;
}
inline std::vector<uint8_t> unicode_node(const std::vector<uint32_t> &s)
{
    std::vector<uint8_t> out{0x05};
    for (uint32_t c : s) {
        auto wb = word_bytes(c);
        out.insert(out.end(), wb.begin(), wb.end());
    }
    auto z = word_bytes(0);
    out.insert(out.end(), z.begin(), z.end());
    return out;
}

// An image being laid out. Bytes go where the cursor is (at `code_start`,
// right after the header unless told otherwise, until org moves it) and
// the cursor moves past them; put1, put4 and put write anywhere without
// moving it. Everything not written is zero.
class Asm {
public:
    Header header;

    explicit Asm(const Header &layout = {}, uint32_t code_start = 36) : header(layout), here_(code_start) {}

    uint32_t here() const { return here_; }
    void org(uint32_t addr) { here_ = addr; }

    void byte(uint32_t b) { put1(here_++, b); }
    void word(uint32_t w)
    {
        put4(here_, w);
        here_ += 4;
    }
    // Raw bytes (malformed code, data); returns where they start.
    uint32_t raw(const std::vector<uint8_t> &data)
    {
        uint32_t at = here_;
        for (uint8_t b : data)
            byte(b);
        return at;
    }

    void put1(uint32_t addr, uint32_t v)
    {
        if (addr >= bytes_.size())
            bytes_.resize(addr + 1, 0);
        bytes_[addr] = static_cast<uint8_t>(v);
    }
    void put4(uint32_t addr, uint32_t v)
    {
        for (uint32_t i = 0; i < 4; i++)
            put1(addr + i, v >> (24 - 8 * i));
    }
    void put(uint32_t addr, const std::vector<uint8_t> &data)
    {
        for (size_t i = 0; i < data.size(); i++)
            put1(addr + static_cast<uint32_t>(i), data[i]);
    }
    uint32_t word_at(uint32_t addr) const
    {
        unsigned char w[4] = {0, 0, 0, 0};
        for (uint32_t i = 0; i < 4 && addr + i < bytes_.size(); i++)
            w[i] = bytes_[addr + i];
        return load_word(w);
    }

    // Labels name addresses before they are known.
    int label()
    {
        labels_.push_back(-1);
        return static_cast<int>(labels_.size()) - 1;
    }
    void bind(int l) { labels_.at(static_cast<size_t>(l)) = here_; }
    int bind_new()
    {
        int l = label();
        bind(l);
        return l;
    }
    uint32_t address(int l) const
    {
        int64_t at = labels_.at(static_cast<size_t>(l));
        if (at < 0)
            throw std::logic_error("a label of the image was never bound");
        return static_cast<uint32_t>(at);
    }

    // A function header with its locals format ((size, count) pairs);
    // returns the function's address.
    uint32_t func(uint8_t type = 0xC1, std::initializer_list<std::pair<uint8_t, uint8_t>> locals = {})
    {
        uint32_t at = here_;
        if (first_func_ == 0)
            first_func_ = at;
        byte(type);
        for (auto [size, count] : locals) {
            byte(size);
            byte(count);
        }
        byte(0);
        byte(0);
        return at;
    }

    // An opcode number in `width` bytes (1, 2 or 4; 0 picks the shortest).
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

    // An instruction: the opcode, the operands' modes two to a byte (the
    // first in the low nibble), then their data, most significant first.
    void op(uint32_t number, std::initializer_list<Operand> operands, int width = 0)
    {
        opcode(number, width);
        std::vector<Operand> ops(operands);
        for (size_t i = 0; i < ops.size(); i += 2) {
            uint32_t lo = static_cast<uint32_t>(ops[i].mode) & 0xF;
            uint32_t hi = i + 1 < ops.size() ? static_cast<uint32_t>(ops[i + 1].mode) & 0xF : 0;
            byte(lo | (hi << 4));
        }
        size_t first_patch = patches_.size();
        for (const Operand &o : ops) {
            if (o.label >= 0)
                patches_.push_back({here_, o.label, o.absolute, 0});
            for (int s = (operand_size(o.mode) - 1) * 8; s >= 0; s -= 8)
                byte(o.value >> s);
        }
        for (size_t p = first_patch; p < patches_.size(); p++)
            patches_[p].instr_end = here_;
    }

    // A Latin-1 string (0xE0); returns its address.
    uint32_t latin1(const std::string &text)
    {
        uint32_t at = here_;
        byte(0xE0);
        for (unsigned char c : text)
            byte(c);
        byte(0);
        return at;
    }
    // A Unicode string (0xE2), its three padding bytes as given.
    uint32_t unicode(const std::vector<uint32_t> &text, std::vector<uint8_t> padding = {0, 0, 0})
    {
        uint32_t at = here_;
        byte(0xE2);
        padding.resize(3, 0);
        raw(padding);
        for (uint32_t c : text)
            word(c);
        word(0);
        return at;
    }
    // A compressed string (0xE1): the codes' bits, bit 0 of each byte first.
    uint32_t compressed(const std::vector<std::string> &codes)
    {
        std::string bits;
        for (const std::string &c : codes)
            bits += c;
        uint32_t at = here_;
        byte(0xE1);
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint32_t b = 0;
            for (size_t j = 0; j < 8 && i + j < bits.size(); j++)
                if (bits[i + j] == '1')
                    b |= 1u << j;
            byte(b);
        }
        return at;
    }

    // A decoding table (its header, then the nodes, the root first and
    // every branch before its subtrees); returns its address.
    uint32_t decoding_table(const std::vector<Leaf> &leaves)
    {
        struct Trie {
            std::unique_ptr<Trie> child[2];
            const Leaf *leaf = nullptr;
            uint32_t addr = 0;
        };
        Trie root;
        for (const Leaf &l : leaves) {
            Trie *t = &root;
            for (char c : l.code) {
                int i = c == '1';
                if (!t->child[i])
                    t->child[i] = std::make_unique<Trie>();
                t = t->child[i].get();
            }
            t->leaf = &l;
        }
        uint32_t table = here_;
        uint32_t next = table + 12;
        uint32_t count = 0;
        std::vector<Trie *> order;
        auto place = [&](auto &self, Trie *t) -> void {
            t->addr = next;
            next += t->leaf ? static_cast<uint32_t>(t->leaf->node.size()) : 9;
            count++;
            order.push_back(t);
            if (!t->leaf) {
                self(self, t->child[0].get());
                self(self, t->child[1].get());
            }
        };
        place(place, &root);
        word(next - table);
        word(count);
        word(root.addr);
        for (Trie *t : order) {
            if (t->leaf) {
                raw(t->leaf->node);
            } else {
                byte(0x00);
                word(t->child[0]->addr);
                word(t->child[1]->addr);
            }
        }
        return table;
    }

    // The image: EXTSTART bytes with the labels patched in, the header
    // written and the checksum summed.
    std::vector<uint8_t> build() const
    {
        std::vector<uint8_t> img = bytes_;
        if (img.size() > header.ext_start)
            throw std::logic_error("the image's contents run past EXTSTART");
        img.resize(header.ext_start, 0);
        if (img.size() < 36)
            throw std::logic_error("the image is shorter than its header");
        for (const Patch &p : patches_) {
            uint32_t target = address(p.label);
            store_word(img.data() + p.pos, p.absolute ? target : target - p.instr_end + 2);
        }
        Header h = header;
        if (h.start_func == 0)
            h.start_func = first_func_;
        write_header(img.data(), h);
        store_word(img.data() + 32, checksum(img.data(), img.size()));
        return img;
    }

private:
    struct Patch {
        uint32_t pos;
        int label;
        bool absolute;
        uint32_t instr_end;
    };
    std::vector<uint8_t> bytes_;
    uint32_t here_;
    uint32_t first_func_ = 0;
    std::vector<int64_t> labels_;
    std::vector<Patch> patches_;
};

inline std::string image_string(const std::vector<uint8_t> &image) { return std::string(image.begin(), image.end()); }

// The smallest image of the header's layout: a start function right after
// the header that quits at once, zeros up to EXTSTART.
inline std::string glulx_image(const Header &h = {})
{
    Asm a(h);
    a.func();
    a.op(opcodes::QUIT, {});
    return image_string(a.build());
}

}  // namespace glulx_asm
