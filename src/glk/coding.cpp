// Character coding of the terminal: UTF-8 output of one character and the
// decoding of typed lines, with a message for every bad sequence.
#include "glk/library.h"

// Converts single code points to UTF-8 on a stdio stream, and UTF-8 byte buffers back to code
// points. The encoder chooses one to four bytes by the size of the value and writes a question
// mark for surrogates and values above 0x10FFFF. The decoder chooses the sequence length from the
// lead byte and reports bad input through glk_library_error. The two directions share no state.
void utf8_put_char(glui32 ch, FILE *file) {
    if (ch < 0x80) {
        putc(static_cast<int>(ch), file);
    } else if (ch < 0x800) {
        putc(static_cast<int>(0xC0 | ((ch >> 6) & 0x1F)), file);
        putc(static_cast<int>(0x80 | (ch & 0x3F)), file);
    } else if (ch >= 0xD800 && ch <= 0xDFFF) {
        // A surrogate is no character of its own: its bytes would not be UTF-8.
        putc('?', file);
    } else if (ch < 0x10000) {
        putc(static_cast<int>(0xE0 | ((ch >> 12) & 0x0F)), file);
        putc(static_cast<int>(0x80 | ((ch >> 6) & 0x3F)), file);
        putc(static_cast<int>(0x80 | (ch & 0x3F)), file);
    } else if (ch <= 0x10FFFF) {
        putc(static_cast<int>(0xF0 | ((ch >> 18) & 0x07)), file);
        putc(static_cast<int>(0x80 | ((ch >> 12) & 0x3F)), file);
        putc(static_cast<int>(0x80 | ((ch >> 6) & 0x3F)), file);
        putc(static_cast<int>(0x80 | (ch & 0x3F)), file);
    } else {
        putc('?', file);
    }
}

static inline bool continuation(glui32 b) { return (b & 0xC0) == 0x80; }

// Returns how many code points were stored, at most max. An incomplete or malformed multi-byte
// sequence ends decoding, and the characters stored before it still count. Bytes left over when
// out is full are dropped without a message.
glui32 utf8_decode(const unsigned char *bytes, glui32 length, glui32 *out, glui32 max) {
    glui32 p = 0, n = 0;
    while (n < max && p < length) {
        glui32 b0 = bytes[p++];
        // Bytes remaining after the lead byte; each branch checks it before reading its
        // continuation bytes.
        glui32 left = length - p;
        if (b0 < 0x80) {
            out[n++] = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            if (left < 1) {
                glk_library_error("incomplete two-byte character");
                break;
            }
            glui32 b1 = bytes[p++];
            if (!continuation(b1)) {
                glk_library_error("malformed two-byte character");
                break;
            }
            // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
            out[n++] = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
        } else if ((b0 & 0xF0) == 0xE0) {
            if (left < 2) {
                glk_library_error("incomplete three-byte character");
                break;
            }
            glui32 b1 = bytes[p++], b2 = bytes[p++];
            if (!continuation(b1) || !continuation(b2)) {
                glk_library_error("malformed three-byte character");
                break;
            }
            out[n++] = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        } else if ((b0 & 0xF0) == 0xF0) {
            // Lead bytes F8 to FF also reach this branch and are refused here.
            if ((b0 & 0xF8) != 0xF0) {
                glk_library_error("malformed four-byte character");
                break;
            }
            if (left < 3) {
                glk_library_error("incomplete four-byte character");
                break;
            }
            glui32 b1 = bytes[p++], b2 = bytes[p++], b3 = bytes[p++];
            if (!continuation(b1) || !continuation(b2) || !continuation(b3)) {
                glk_library_error("malformed four-byte character");
                break;
            }
            out[n++] = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
        } else {
            // Only a stray continuation byte, 80 to BF, gets here. It is skipped and decoding goes
            // on with the next byte.
            glk_library_error("malformed character");
        }
    }
    return n;
}
