// A small Glulx assembler and a runner for the services tests: images are
// built byte by byte in memory, loaded through the machine's image buffer
// and run in this process. Text printed through the Glk output system is
// caught in a Unicode memory stream; text given to a filter function is
// recorded by the filter in RAM.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "glulx_code.h"
#include "glk/glk.h"
#include "glk/library.h"
#include "test_session.h"
#include "vm/machine.h"

namespace vmtest {

// A fresh library of the console Glk library's around every test.

// Memory map of the test images.
constexpr uint32_t code_start = 0x100;
constexpr uint32_t ram_base = 0x2000;
constexpr uint32_t ext_end = 0x4000;
constexpr uint32_t stack_bytes = 0x2000;
// RAM cells the fixtures use.
constexpr uint32_t rec_count = 0x2000; // number of words the filter recorded
constexpr uint32_t counter = 0x2004;   // bumped by functions reached from strings
constexpr uint32_t scratch = 0x2010;   // free words for the tests
constexpr uint32_t rec_buffer = 0x2100; // the recorded words

// One operand: its addressing mode and its value.
struct Arg {
    uint8_t mode;
    uint32_t value;
};
inline Arg k(uint32_t v) { return {static_cast<uint8_t>(glulx_code::constant_mode(v)), v}; }
inline Arg mem(uint32_t addr) { return {7, addr}; }
inline Arg sp() { return {8, 0}; }
inline Arg loc(uint32_t n) { return {9, 4 * n}; }
inline Arg discard() { return {0, 0}; }

using namespace glulx_code::opcodes;

class Image {
public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(ext_end, 0);
    uint32_t here = code_start;
    uint32_t start_func = 0;
    uint32_t decoding_table = 0;

    void put1(uint32_t addr, uint32_t v) { bytes.at(addr) = static_cast<uint8_t>(v); }
    void put4(uint32_t addr, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            bytes.at(addr + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    void b(uint32_t v) { put1(here++, v); }
    void w(uint32_t v)
    {
        put4(here, v);
        here += 4;
    }
    uint32_t align(uint32_t to)
    {
        here = (here + to - 1) / to * to;
        return here;
    }

    void op(uint32_t opcode, std::initializer_list<Arg> args)
    {
        auto emit = [this](uint32_t v) { b(v); };
        glulx_code::emit_opcode(emit, opcode);
        std::vector<Arg> list(args);
        glulx_code::emit_modes(emit, list.size(), [&list](size_t i) { return list[i].mode; });
        for (const Arg &a : list)
            glulx_code::emit_data(emit, a.mode, a.value);
    }

    // A function with `locals` 4-byte locals that receive its arguments.
    uint32_t func(int locals)
    {
        uint32_t addr = here;
        b(0xC1);
        if (locals) {
            b(4);
            b(locals);
        }
        b(0);
        b(0);
        return addr;
    }

    uint32_t e0(const std::string &text)
    {
        uint32_t addr = here;
        b(0xE0);
        for (unsigned char c : text)
            b(c);
        b(0);
        return addr;
    }
    // A Unicode string; its padding bytes are filled with junk on purpose.
    uint32_t e2(const std::vector<uint32_t> &text)
    {
        uint32_t addr = here;
        b(0xE2);
        b(0xFF);
        b(0x13);
        b(0x7F);
        for (uint32_t c : text)
            w(c);
        w(0);
        return addr;
    }
    uint32_t raw(const std::vector<uint8_t> &data)
    {
        uint32_t addr = here;
        for (uint8_t c : data)
            b(c);
        return addr;
    }

    // The image with its header and checksum.
    std::vector<uint8_t> finish() const
    {
        std::vector<uint8_t> out = bytes;
        glulx_code::Header h;
        h.ram_start = ram_base;
        h.ext_start = ext_end;
        h.end_mem = ext_end;
        h.stack_size = stack_bytes;
        h.start_func = start_func;
        h.decoding_table = decoding_table;
        glulx_code::write_header(out.data(), h);
        glulx_code::write_checksum(out.data(), out.size());
        return out;
    }
};

// A decoding tree described by its leaves: each leaf has a code ("0" left,
// "1" right, first bit first) and its node bytes (type byte and payload).
struct Leaf {
    std::string code;
    std::vector<uint8_t> node;
};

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

// Writes the table (header and nodes) at img.here; returns its address.
inline uint32_t decoding_table(Image &img, const std::vector<Leaf> &leaves)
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
    uint32_t table = img.here;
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
    img.put4(table, next - table);
    img.put4(table + 4, count);
    img.put4(table + 8, root.addr);
    for (Trie *t : order) {
        img.here = t->addr;
        if (t->leaf) {
            img.raw(t->leaf->node);
        } else {
            img.b(0x00);
            img.w(t->child[0]->addr);
            img.w(t->child[1]->addr);
        }
    }
    img.here = next;
    return table;
}

// A compressed string: 0xE1, then the codes' bits, bit 0 of each byte first.
inline uint32_t compressed(Image &img, const std::vector<std::string> &codes)
{
    std::string bits;
    for (const std::string &c : codes)
        bits += c;
    uint32_t addr = img.here;
    img.b(0xE1);
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint32_t byte = 0;
        for (size_t j = 0; j < 8 && i + j < bits.size(); j++)
            if (bits[i + j] == '1')
                byte |= 1u << j;
        img.b(byte);
    }
    return addr;
}

// Loads the image and runs it to its end, with a Unicode memory stream as
// the current Glk stream. Returns what reached that stream.
struct GameRun {
    std::vector<uint8_t> image;
    std::vector<glui32> glk_text;

    void start(const Image &img)
    {
        image = img.finish();
        use_image_buffer(image.data(), static_cast<glui32>(image.size()));
        vm->stopped = false;
        prepare_machine();
    }
    // Sets the machine up on an image whose start function only quits, so
    // that a test can call the services directly.
    void start_idle()
    {
        Image img;
        img.start_func = img.func(0);
        img.op(QUIT, {});
        start(img);
    }
    void go(const Image &img)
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
inline uint32_t recording_filter(Image &img)
{
    uint32_t f = img.func(1);
    img.op(ASTORE, {k(rec_buffer), mem(rec_count), loc(0)});
    img.op(ADD, {mem(rec_count), k(1), mem(rec_count)});
    img.op(RETURN, {k(0)});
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
