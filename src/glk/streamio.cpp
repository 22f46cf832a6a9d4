// Writing characters to streams and reading them back: the three writing
// cores, the three reading cores, and the glk_put_* and glk_get_* calls on top.
#include <cerrno>
#include <climits>
#include <cstring>

#include "glk/library.h"
#include "glk/screen.h"

// Moves characters between streams and their windows, files, memory buffers and resources, as
// bytes or as 32-bit words. Single characters go out through write_code and byte runs through
// write_bytes. Reading goes through read_char, read_buffer and read_line, which copy straight from
// a file or buffer where the widths allow and otherwise take characters from next_char. The glk_
// calls check their reference or pick the current stream, then hand on. A file stream must pass
// switch_file_direction, with 1 to write or 2 to read, before its file is touched. Position,
// extent and the two counts live in the stream and are shared with the seeking and closing code.
static inline unsigned char narrow(glui32 ch) {
    // 0xFF is the last value that fits: 0xE9 stays 0xE9, while 0x100 or 0x20AC becomes '?'.
    return ch > 0xFF ? static_cast<unsigned char>('?') : static_cast<unsigned char>(ch);
}

// The high byte goes first whatever the host's byte order, so 0x1F600 is written as 00 01 F6 00.
// next_char rebuilds it in the same order, and glk_stream_set_position relies on exactly four
// bytes to a character.
static void put_word_be(FILE *file, glui32 ch) {
    putc(static_cast<int>((ch >> 24) & 0xFF), file);
    putc(static_cast<int>((ch >> 16) & 0xFF), file);
    putc(static_cast<int>((ch >> 8) & 0xFF), file);
    putc(static_cast<int>(ch & 0xFF), file);
}

// The window stream refuses output while its window waits for a line, and
// hands everything it writes on to the window's echo stream. The window's
// own stream set as its echo, or an echo stream that is busy passing output
// on, is skipped, so echo never feeds on itself.
static bool window_refuses(Stream *str, const char *message) {
    if (str->window->line_request) {
        glk_library_error(message);
        return true;
    }
    return false;
}

// Works only together with the busy flag, which the writers hold on a stream while they pass its
// output on.
static Stream *echo_target(Stream *str) {
    Stream *echo = str->window->echo_stream;
    return echo && echo != str && !echo->busy ? echo : nullptr;
}

// ---------------------------------------------------------------------------
// Writers.

// One character in either width: a byte through write_char passes narrow
// unchanged. Message names the call for the window's refusal, on the echo too.
static void write_code(const GlkLibrary &lib, Stream *str, glui32 ch, const char *message) {
    if (!str || !str->writable)
        return;
    // Counted before the character is delivered: one refused by a window or falling past the end
    // of a memory buffer still counts. For a file that fails, stream_write_failed lowers the count
    // again, except for a saved game.
    str->write_count++;
    switch (str->kind) {
    case stream_kind_window: {
        if (window_refuses(str, message))
            return;
        if (str->window->type == wintype_TextGrid)
            grid_put_char(str->window, ch);
        else
            terminal_put_char(lib, ch);
        if (Stream *echo = echo_target(str)) {
            // With two windows echoing to each other, A writes to B, and B finds A busy and stops,
            // so each shows the character once. Without the flag the calls would recurse without
            // end.
            str->busy = true;
            write_code(lib, echo, ch, message);
            str->busy = false;
        }
        return;
    }
    case stream_kind_file:
        // C requires a flush or a seek between reading and writing one FILE, and this call does
        // it. While the direction stays the same it costs only a comparison, so it can run for
        // each character.
        switch_file_direction(str, 1);
        if (str->unicode)
            put_word_be(str->file, ch);
        else
            putc(narrow(ch), str->file);
        // The error flag is sticky, so one test covers all four bytes of a word. As stdio buffers
        // its output, the failure may belong to characters written earlier. Repeated reports are
        // harmless: stream_write_failed acts only on the first.
        if (ferror(str->file))
            stream_write_failed(str, errno);
        return;
    case stream_kind_memory:
        // Position counts elements, not bytes. A buffer of 4 given 6 characters ends with position
        // 4 and a write count of 6. A stream opened without a buffer has length 0, so this test
        // also keeps the null pointer from being used.
        if (str->position < str->buffer_length) {
            if (str->unicode)
                str->buffer_uni[str->position] = ch;
            else
                str->buffer[str->position] = narrow(ch);
            str->position++;
            // Extent only grows. After seeking back and overwriting, it still marks the furthest
            // element written, which is where seekmode_End leads.
            if (str->position > str->extent)
                str->extent = str->position;
        }
        return;
    case stream_kind_resource:
        return;
    }
}

void write_char(Stream *str, unsigned char ch) {
    write_code(*tallow, str, ch, "put_char: window has pending line request");
}

void write_char_uni(Stream *str, glui32 ch) {
    write_code(*tallow, str, ch, "put_char_uni: window has pending line request");
}

// The run counterpart of write_code: same cases and same echo rule, but the count, the refusal and
// the error test happen once for the run.
void write_bytes(Stream *str, const unsigned char *buf, glui32 len) {
    if (!str || !str->writable)
        return;
    str->write_count += len;
    if (!buf)
        return;
    switch (str->kind) {
    case stream_kind_window: {
        // A waiting window gives one message for the whole run, where write_code would give one
        // for each character.
        if (window_refuses(str, "put_buffer: window has pending line request"))
            return;
        if (str->window->type == wintype_TextGrid) {
            for (glui32 i = 0; i < len; i++)
                grid_put_char(str->window, buf[i]);
        } else {
            terminal_put_bytes(buf, len);
        }
        if (Stream *echo = echo_target(str)) {
            str->busy = true;
            write_bytes(echo, buf, len);
            str->busy = false;
        }
        return;
    }
    case stream_kind_file:
        switch_file_direction(str, 1);
        // Each byte has to be widened to a four-byte word here, so the block cannot be written as
        // it stands.
        if (str->unicode) {
            for (glui32 i = 0; i < len; i++)
                put_word_be(str->file, buf[i]);
        } else {
            fwrite(buf, 1, len, str->file);
        }
        if (ferror(str->file))
            stream_write_failed(str, errno);
        return;
    case stream_kind_memory: {
        if (str->position >= str->buffer_length)
            return;
        // Cannot wrap, as position is below the length by now. With length 10, position 7 and len
        // 5, room is 3: three bytes are stored, position becomes 10, and the write count has still
        // risen by 5.
        glui32 room = str->buffer_length - str->position;
        glui32 n = len < room ? len : room;
        if (str->unicode) {
            for (glui32 i = 0; i < n; i++)
                str->buffer_uni[str->position + i] = buf[i];
        } else {
            memcpy(str->buffer + str->position, buf, n);
        }
        str->position += n;
        if (str->position > str->extent)
            str->extent = str->position;
        return;
    }
    case stream_kind_resource:
        return;
    }
}

// ---------------------------------------------------------------------------
// Character sources.

// A Unicode text resource: one UTF-8 sequence, with no messages. Every byte
// examined stays consumed; a broken sequence ends the reading.
static bool next_resource_utf8(Stream *str, glui32 *out) {
    auto take = [str](glui32 *byte) {
        if (str->position >= str->buffer_length)
            return false;
        *byte = str->buffer[str->position++];
        return true;
    };
    // The byte is taken before it is tested, so one that is no continuation is consumed too, and
    // the next read starts after it.
    auto take_cont = [&take](glui32 *byte) { return take(byte) && (*byte & 0xC0) == 0x80; };
    glui32 b0, b1, b2, b3;
    if (!take(&b0))
        return false;
    if (b0 < 0x80) {
        *out = b0;
        return true;
    }
    // Every lead byte from 0x80 up needs at least one continuation, so the first is read before
    // the length of the sequence is worked out.
    if (!take_cont(&b1))
        return false;
    // Two bytes: C3 A9 gives (3 << 6) | 0x29, which is 0xE9.
    if ((b0 & 0xE0) == 0xC0) {
        *out = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
        return true;
    }
    if (!take_cont(&b2))
        return false;
    // Three bytes: E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is 0x20AC.
    if ((b0 & 0xF0) == 0xE0) {
        *out = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        return true;
    }
    if ((b0 & 0xF0) == 0xF0) {
        if (!take_cont(&b3))
            return false;
        *out = ((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F);
        return true;
    }
    // Only a lead byte from 0x80 to 0xBF gets this far, a continuation byte with no sequence
    // before it. It and the two bytes after it are consumed.
    return false;
}

// One character from any readable stream; false at the end. File streams
// must have been switched to reading by the caller.
static bool next_char(Stream *str, glui32 *out) {
    switch (str->kind) {
    case stream_kind_file:
        if (str->unicode) {
            glui32 ch = 0;
            for (int i = 0; i < 4; i++) {
                // Kept as an int so that EOF stays distinct from the byte 0xFF. A file that ends
                // inside a word yields no character for the odd bytes.
                int b = getc(str->file);
                if (b == EOF)
                    return false;
                ch = (ch << 8) | static_cast<glui32>(b);
            }
            *out = ch;
            return true;
        } else {
            int b = getc(str->file);
            if (b == EOF)
                return false;
            *out = static_cast<glui32>(b);
            return true;
        }
    case stream_kind_memory:
        // Testing against the length suits readable streams: open_memory starts their extent at
        // the full length.
        if (str->position >= str->buffer_length)
            return false;
        *out = str->unicode ? str->buffer_uni[str->position] : str->buffer[str->position];
        str->position++;
        return true;
    case stream_kind_resource:
        if (!str->unicode) {
            if (str->position >= str->buffer_length)
                return false;
            *out = str->buffer[str->position++];
            return true;
        }
        // A binary resource holds big-endian words. Position counts bytes here, unlike in a
        // Unicode memory stream, and so moves by 4.
        if (str->binary) {
            // One to three bytes left over make no character. With length 10, two words are read,
            // then position jumps from 8 to 10 and the stream is at its end.
            if (str->buffer_length - str->position < 4) {
                str->position = str->buffer_length;
                return false;
            }
            const unsigned char *p = str->buffer + str->position;
            *out = (glui32(p[0]) << 24) | (glui32(p[1]) << 16) | (glui32(p[2]) << 8) | glui32(p[3]);
            str->position += 4;
            return true;
        }
        return next_resource_utf8(str, out);
    case stream_kind_window:
        break;
    }
    return false;
}

// Index counts elements, so words must match the real type behind buf.
static inline void store(void *buf, bool words, glui32 index, glui32 ch) {
    if (words)
        static_cast<glui32 *>(buf)[index] = ch;
    else
        static_cast<unsigned char *>(buf)[index] = narrow(ch);
}

// Memory streams and byte resources hand out elements straight from their
// buffer.
static bool element_source(const Stream *str) {
    // Unicode resources are left out because one character there spans several bytes and has to be
    // decoded by next_char.
    return str->kind == stream_kind_memory || (str->kind == stream_kind_resource && !str->unicode);
}

// Does no range check: callers first limit the index to what lies between position and the
// buffer's length.
static glui32 element_at(const Stream *str, glui32 index) {
    return (str->kind == stream_kind_memory && str->unicode) ? str->buffer_uni[index] : str->buffer[index];
}

// ---------------------------------------------------------------------------
// Readers.

glsi32 read_char(Stream *str, bool uni) {
    if (!str || !str->readable)
        return -1;
    // Must come before next_char: it pushes out pending writes and repositions the file, without
    // which reading after writing is undefined.
    if (str->kind == stream_kind_file)
        switch_file_direction(str, 2);
    glui32 ch;
    if (!next_char(str, &ch))
        return -1;
    str->read_count++;
    // A byte caller gets '?' for a character above 0xFF, so the result is then 0 to 255 and cannot
    // be mistaken for -1.
    return static_cast<glsi32>(uni ? ch : narrow(ch));
}

glui32 read_buffer(Stream *str, void *buf, glui32 len, bool words) {
    if (!str || !str->readable || !buf)
        return 0;
    glui32 n = 0;
    if (str->kind == stream_kind_file) {
        switch_file_direction(str, 2);
        // Bytes to bytes need no conversion, so fread takes the block and returns fewer than len
        // at the end. Other files fall through to the next_char loop below.
        if (!str->unicode && !words) {
            n = static_cast<glui32>(fread(buf, 1, len, str->file));
            str->read_count += n;
            return n;
        }
    }
    if (element_source(str)) {
        glui32 avail = str->position < str->buffer_length ? str->buffer_length - str->position : 0;
        n = len < avail ? len : avail;
        bool uni_source = str->kind == stream_kind_memory && str->unicode;
        if (n == 0) {
            // Nothing left; the buffer may not even exist.
        } else if (uni_source && words) {
            // n counts elements and memcpy counts bytes. The product is formed in size_t, not in
            // 32 bits.
            memcpy(buf, str->buffer_uni + str->position, size_t(n) * sizeof(glui32));
        } else if (!uni_source && !words) {
            memcpy(buf, str->buffer + str->position, n);
        } else {
            for (glui32 i = 0; i < n; i++)
                store(buf, words, i, element_at(str, str->position + i));
        }
        str->position += n;
    } else {
        glui32 ch;
        // The room is tested first. In the other order a full buffer would still cost the stream
        // one character, consumed and then lost.
        while (n < len && next_char(str, &ch))
            store(buf, words, n++, ch);
    }
    str->read_count += n;
    return n;
}

// Len includes the terminator, so at most len - 1 characters are read. A newline is kept and
// counted, the terminator is not. A len of 0 is turned away at once, since len - 1 would wrap to
// 0xFFFFFFFF.
glui32 read_line(Stream *str, void *buf, glui32 len, bool words) {
    if (!str || !str->readable || !buf || len == 0)
        return 0;
    glui32 n = 0;
    if (str->kind == stream_kind_file) {
        switch_file_direction(str, 2);
        if (!str->unicode && !words) {
            char *text = static_cast<char *>(buf);
            // fgets takes an int, so a larger len is capped. A longer line is then returned in
            // pieces.
            int size = len > glui32(INT_MAX) ? INT_MAX : static_cast<int>(len);
            if (!fgets(text, size, str->file))
                return 0;
            n = static_cast<glui32>(strlen(text));
            str->read_count += n;
            return n;
        }
    }
    if (element_source(str)) {
        glui32 avail = str->position < str->buffer_length ? str->buffer_length - str->position : 0;
        // With len 5 and 10 elements left, the limit is 4, leaving index 4 for the terminator.
        glui32 limit = len - 1 < avail ? len - 1 : avail;
        while (n < limit) {
            glui32 ch = element_at(str, str->position + n);
            store(buf, words, n++, ch);
            if (ch == '\n')
                break;
        }
        // Moved only after the loop, because element_at is given position + n while n grows.
        str->position += n;
    } else {
        glui32 ch;
        while (n < len - 1 && next_char(str, &ch)) {
            store(buf, words, n++, ch);
            if (ch == '\n')
                break;
        }
    }
    // Both branches stop with n at len - 1 or less, so the terminator fits.
    store(buf, words, n, 0);
    str->read_count += n;
    return n;
}

void echo_line(Stream *str, const unsigned char *buf, glui32 count) {
    write_bytes(str, buf, count);
    write_char(str, '\n');
}

// write_bytes takes only bytes, so the words go one by one. The newline fits in a byte and needs
// no wide call.
void echo_line_uni(Stream *str, const glui32 *buf, glui32 count) {
    for (glui32 i = 0; i < count; i++)
        write_char_uni(str, buf[i]);
    write_char(str, '\n');
}

// ---------------------------------------------------------------------------
// The Glk calls.

static const unsigned char *bytes(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

void glk_put_char(unsigned char ch) {
    // No current stream is no error: write_code drops the character silently.
    const GlkLibrary &lib = *tallow;
    write_code(lib, lib.current_stream, ch, "put_char: window has pending line request");
}

void glk_put_char_stream(strid_t str, unsigned char ch) {
    if (library_null_ref(str, "put_char_stream: invalid ref"))
        return;
    write_char(str, ch);
}

void glk_put_string(char *s) {
    if (s)
        write_bytes(tallow->current_stream, bytes(s), static_cast<glui32>(strlen(s)));
}

void glk_put_string_stream(strid_t str, char *s) {
    if (library_null_ref(str, "put_string_stream: invalid ref"))
        return;
    if (s)
        write_bytes(str, bytes(s), static_cast<glui32>(strlen(s)));
}

void glk_put_buffer(char *buf, glui32 len) { write_bytes(tallow->current_stream, bytes(buf), len); }

void glk_put_buffer_stream(strid_t str, char *buf, glui32 len) {
    if (library_null_ref(str, "put_string_stream: invalid ref"))
        return;
    write_bytes(str, bytes(buf), len);
}

// A story window's stream without an echo, while its window takes output, and a
// memory stream take a run as one write; file streams and everything else
// get the characters one by one, so that refusals and write errors are
// reported for each character as before.
void put_latin1_run(const unsigned char *buf, glui32 len) {
    GlkLibrary &lib = *tallow;
    Stream *str = lib.current_stream;
    if (!str)
        return;
    if (str->kind == stream_kind_window && str->window->type != wintype_TextGrid && !str->window->line_request &&
        !echo_target(str)) {
        // This path goes round write_bytes and write_code, so it has to make the writable test and
        // keep the count itself.
        if (!str->writable)
            return;
        str->write_count += len;
        // Up to 8 bytes on plain output go through the loop below; a run of 9, or any terminal
        // mode, wrapping or UTF-8 output, needs terminal_put_bytes.
        if (lib.terminal_mode || lib.wrap_width || lib.utf8_output || len > 8) {
            terminal_put_bytes(buf, len);
            return;
        }
        // Shorter than the call that copies a block.
        FILE *out = library_out(&lib);
        // putc_unlocked skips the lock that putc takes for each character.
        for (glui32 i = 0; i < len; i++)
            if (__builtin_expect(putc_unlocked(buf[i], out) == EOF, 0))
                terminal_put_failed(lib);
        terminal_check(lib, out);
        return;
    }
    // The result matches writing one by one: what does not fit is dropped but counted.
    if (str->kind == stream_kind_memory) {
        write_bytes(str, buf, len);
        return;
    }
    // When a file other than a saved game fails, stream_write_failed makes it unwritable, so the
    // rest of the run is neither written nor counted.
    for (glui32 i = 0; i < len; i++)
        write_code(lib, str, buf[i], "put_char: window has pending line request");
}

void glk_put_char_uni(glui32 ch) {
    const GlkLibrary &lib = *tallow;
    write_code(lib, lib.current_stream, ch, "put_char_uni: window has pending line request");
}

void glk_put_char_stream_uni(strid_t str, glui32 ch) {
    if (library_null_ref(str, "put_char_stream: invalid ref"))
        return;
    write_char_uni(str, ch);
}

static void put_string_uni(Stream *str, const glui32 *s) {
    if (!s)
        return;
    // The string ends at the first zero word, not at a zero byte.
    for (; *s; s++)
        write_char_uni(str, *s);
}

static void put_buffer_uni(Stream *str, const glui32 *buf, glui32 len) {
    if (!buf)
        return;
    for (glui32 i = 0; i < len; i++)
        write_char_uni(str, buf[i]);
}

void glk_put_string_uni(glui32 *s) {
    // Without a current stream the string is not walked at all.
    if (Stream *str = tallow->current_stream)
        put_string_uni(str, s);
}

void glk_put_string_stream_uni(strid_t str, glui32 *s) {
    if (library_null_ref(str, "put_string_stream: invalid ref"))
        return;
    put_string_uni(str, s);
}

void glk_put_buffer_uni(glui32 *buf, glui32 len) {
    if (Stream *str = tallow->current_stream)
        put_buffer_uni(str, buf, len);
}

void glk_put_buffer_stream_uni(strid_t str, glui32 *buf, glui32 len) {
    if (library_null_ref(str, "put_string_stream: invalid ref"))
        return;
    put_buffer_uni(str, buf, len);
}

glsi32 glk_get_char_stream(strid_t str) {
    if (library_null_ref(str, "get_char_stream: invalid ref"))
        return -1;
    return read_char(str, false);
}

glsi32 glk_get_char_stream_uni(strid_t str) {
    if (library_null_ref(str, "get_char_stream_uni: invalid ref"))
        return -1;
    return read_char(str, true);
}

// A bad reference gives 0xFFFFFFFF, which sets it apart from the 0 of a stream at its end.
glui32 glk_get_buffer_stream(strid_t str, char *buf, glui32 len) {
    if (library_null_ref(str, "get_buffer_stream: invalid ref"))
        return 0xFFFFFFFF;
    return read_buffer(str, buf, len, false);
}

glui32 glk_get_buffer_stream_uni(strid_t str, glui32 *buf, glui32 len) {
    if (library_null_ref(str, "get_buffer_stream_uni: invalid ref"))
        return 0xFFFFFFFF;
    return read_buffer(str, buf, len, true);
}

glui32 glk_get_line_stream(strid_t str, char *buf, glui32 len) {
    if (library_null_ref(str, "get_line_stream: invalid ref"))
        return 0xFFFFFFFF;
    return read_line(str, buf, len, false);
}

glui32 glk_get_line_stream_uni(strid_t str, glui32 *buf, glui32 len) {
    if (library_null_ref(str, "get_line_stream_uni: invalid ref"))
        return 0xFFFFFFFF;
    return read_line(str, buf, len, true);
}

// Styles take effect on the player's terminal only, in a window's stream.
static void set_style(Stream *str, glui32 style) {
    // A style for a file, memory or resource stream is ignored without a message, as is one set
    // with no current stream.
    GlkLibrary &lib = *tallow;
    if (lib.terminal_mode && str && str->kind == stream_kind_window && str->window)
        screen_set_style(lib, str->window, style);
}

void glk_set_style(glui32 style) { set_style(tallow->current_stream, style); }

void glk_set_style_stream(strid_t str, glui32 style) {
    if (!str) {
        glk_library_error("set_style_stream: invalid ref");
        return;
    }
    set_style(str, style);
}
