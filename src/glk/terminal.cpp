// The terminal: the one way to standard output. The game's text, the
// library's own lines and the prompts share the C library's buffer of
// library_out(), so they keep their order; the buffer goes out when full and
// at every flush (before each read of standard input and at the end).
#include <unistd.h>

#include <cstdarg>

#include "glk/library.h"

// The size of the output buffer when standard output is a pipe or a file.
constexpr size_t block_size = 1 << 16;

void terminal_put_char_coded(glui32 ch) {
    FILE *out = library_out();
    if (utf8_output)
        utf8_put_char(ch, out);
    else
        putc_unlocked(ch > 0xFF ? '?' : static_cast<int>(ch), out);
}

void terminal_put_bytes(const unsigned char *buf, glui32 len) {
    FILE *out = library_out();
    if (utf8_output) {
        for (glui32 i = 0; i < len; i++)
            utf8_put_char(buf[i], out);
    } else {
        fwrite_unlocked(buf, 1, len, out);
    }
}

void terminal_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(library_out(), format, args);
    va_end(args);
}

void terminal_flush() { fflush(library_out()); }

void terminal_start() {
    if (!glk_output && !isatty(STDOUT_FILENO))
        setvbuf(stdout, nullptr, _IOFBF, block_size);
}
