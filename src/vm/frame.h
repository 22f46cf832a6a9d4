// The layout of call stubs and call frames on the VM stack. Internal to the
// machine and to the saved games' conversion of the stack.
//
// A call stub is four words: the destination type and address of the
// result, the pc to go on at, and the frame pointer of the caller's frame.
//
// A call frame begins with two words, its length (up to its value stack)
// and the position of its locals, both counted from the frame's start.
// Then comes the locals format as the function gives it, (width, count)
// pairs ended by (0, 0), padded to a word with another (0, 0); then the
// locals, each group aligned to its width and the whole padded to a word;
// then the frame's value stack. The stack holds its words in host order.
#pragma once

#include <cstdint>
#include <cstring>

#include "glk/glk.h"

// ---- Words of the stack --------------------------------------------------------

[[gnu::always_inline]] inline glui32 frame_word(const unsigned char *p)
{
    glui32 v;
    std::memcpy(&v, p, 4);
    return v;
}
[[gnu::always_inline]] inline void put_frame_word(unsigned char *p, glui32 v) { std::memcpy(p, &v, 4); }

// ---- Call stubs ---------------------------------------------------------------

inline constexpr glui32 stub_size = 16;
// The byte offsets of a stub's words.
inline constexpr glui32 stub_dest_type = 0;
inline constexpr glui32 stub_dest_addr = 4;
inline constexpr glui32 stub_pc = 8;
inline constexpr glui32 stub_frame_ptr = 12;

struct CallStub {
    glui32 dest_type;
    glui32 dest_addr;
    glui32 pc;
    glui32 frame_ptr;
};

[[gnu::always_inline]] inline void write_stub(unsigned char *p, const CallStub &s)
{
    put_frame_word(p + stub_dest_type, s.dest_type);
    put_frame_word(p + stub_dest_addr, s.dest_addr);
    put_frame_word(p + stub_pc, s.pc);
    put_frame_word(p + stub_frame_ptr, s.frame_ptr);
}

[[gnu::always_inline]] inline CallStub read_stub(const unsigned char *p)
{
    return CallStub{frame_word(p + stub_dest_type), frame_word(p + stub_dest_addr), frame_word(p + stub_pc),
                    frame_word(p + stub_frame_ptr)};
}

// ---- Frame headers ------------------------------------------------------------

// The byte offsets of a frame's two words; the locals format follows them.
inline constexpr glui32 frame_length_at = 0;
inline constexpr glui32 locals_pos_at = 4;
inline constexpr glui32 frame_header_size = 8;

struct FrameHeader {
    glui32 frame_length; // from the frame's start to its value stack
    glui32 locals_pos;   // from the frame's start to its locals
};

[[gnu::always_inline]] inline void write_frame_header(unsigned char *p, const FrameHeader &h)
{
    put_frame_word(p + frame_length_at, h.frame_length);
    put_frame_word(p + locals_pos_at, h.locals_pos);
}

[[gnu::always_inline]] inline FrameHeader read_frame_header(const unsigned char *p)
{
    return FrameHeader{frame_word(p + frame_length_at), frame_word(p + locals_pos_at)};
}

// A frame can begin at `frame` below `top`: at a word, with room for its header.
[[gnu::always_inline]] inline bool frame_start_fits(glui32 frame, uint64_t top)
{
    return (frame & 3) == 0 && frame + uint64_t{frame_header_size} <= top;
}

// The header of a frame at `frame` is in order: words, its locals after its
// header and no later than its value stack, the frame wholly below `top`.
[[gnu::always_inline]] inline bool frame_header_fits(const FrameHeader &h, glui32 frame, uint64_t top)
{
    return ((h.frame_length | h.locals_pos) & 3) == 0 && h.locals_pos >= frame_header_size &&
           h.locals_pos <= h.frame_length && frame + uint64_t{h.frame_length} <= top;
}

// ---- Locals formats -------------------------------------------------------------

// A locals format as read by read_locals_format.
struct LocalsFormat {
    enum Status : unsigned char {
        complete,   // read up to its (0, 0)
        bad_width,  // a width other than 0, 1, 2 and 4
        unreadable, // the reader could not give a pair
    };
    Status status;
    glui32 pairs;          // the pairs read, (0, 0) included
    glui32 end;            // the address after its (0, 0)
    glui32 format_bytes;   // as a frame keeps it: padded to a word
    uint64_t locals_bytes; // the locals, aligned by width and padded to a word

    glui32 locals_pos() const { return frame_header_size + format_bytes; }
    uint64_t frame_length() const { return locals_pos() + locals_bytes; }
};

// Reads the locals format that begins at `at` (the byte after a function's
// type). read_pair(at, width, count) gives the pair at `at`, or returns false
// when there is none to read (the status is then unreadable). Each group of
// locals is handed to group(offset, width, count), with its offset from the
// start of the locals. A width that is not 1, 2 or 4 ends the format with
// bad_width.
template <class ReadPair, class Group>
[[gnu::always_inline]] inline LocalsFormat read_locals_format(glui32 at, ReadPair &&read_pair, Group &&group)
{
    LocalsFormat f{};
    uint64_t size = 0;
    for (;;) {
        glui32 width, count;
        if (!read_pair(at, width, count)) {
            f.status = LocalsFormat::unreadable;
            return f;
        }
        at += 2;
        f.pairs++;
        if (width == 0)
            break;
        if (width != 1 && width != 2 && width != 4) {
            f.status = LocalsFormat::bad_width;
            return f;
        }
        size = (size + width - 1) & ~uint64_t{width - 1};
        group(size, width, count);
        size += static_cast<uint64_t>(width) * count;
    }
    f.status = LocalsFormat::complete;
    f.end = at;
    f.format_bytes = 2 * (f.pairs + (f.pairs & 1));
    f.locals_bytes = (size + 3) & ~uint64_t{3};
    return f;
}

// For a read_locals_format that wants only the totals.
inline constexpr auto no_groups = [](uint64_t, glui32, glui32) {};

// Copies a format of `pairs` pairs, (0, 0) included, as a frame keeps it.
inline void copy_locals_format(unsigned char *dst, const unsigned char *src, glui32 pairs)
{
    std::memcpy(dst, src, 2 * pairs);
    if (pairs & 1) {
        dst[2 * pairs] = 0;
        dst[2 * pairs + 1] = 0;
    }
}

// ---- Locals ---------------------------------------------------------------------

// A local of 1, 2 or 4 bytes, zero-extended.
[[gnu::always_inline]] inline glui32 read_local(const unsigned char *p, glui32 width)
{
    if (width == 4)
        return frame_word(p);
    if (width == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    return *p;
}

// Stores the low `width` bytes of value in a local of 1, 2 or 4 bytes.
[[gnu::always_inline]] inline void write_local(unsigned char *p, glui32 width, glui32 value)
{
    if (width == 4) {
        put_frame_word(p, value);
    } else if (width == 2) {
        uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(p, &v, 2);
    } else {
        *p = static_cast<unsigned char>(value);
    }
}
