// The terminal: the one way to standard output. The game's text, the
// library's own lines and the prompts share the C library's buffer of
// library_out(), so they keep their order; the buffer goes out when full and
// at every flush (before each read of standard input and at the end).
//
// On a terminal the game's paragraphs are wrapped at word boundaries. The
// characters of the current line wait in `line` until the line is complete
// or something has to be shown, so that a word that does not fit can still
// move to the next line.
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "glk/library.h"

// The size of the output buffer when standard output is a pipe or a file.
constexpr size_t block_size = 1 << 16;

glsi32 wrap_width = 0;

namespace {

struct LineWrap {
    glui32 *line;          // the current line's characters not yet written (wrap_width at most)
    glsi32 pending;        // how many of them there are
    glsi32 column;         // characters on the current line, written or pending
    glsi32 spaces_beyond;  // blanks past the width, held back: a break drops them
    bool written_blank;    // the written part of the line ends in a blank
    bool input_echoed;     // standard input is a terminal, which echoes typed lines
};

LineWrap wrap = {nullptr, 0, 0, 0, false, false};

void emit(glui32 ch, FILE *out) {
    if (utf8_output)
        utf8_put_char(ch, out);
    else
        putc_unlocked(ch > 0xFF ? '?' : static_cast<int>(ch), out);
}

// Writes the first count pending characters and keeps the rest pending.
void write_pending(glsi32 count) {
    FILE *out = library_out();
    for (glsi32 i = 0; i < count; i++)
        emit(wrap.line[i], out);
    if (count > 0)
        wrap.written_blank = wrap.line[count - 1] == ' ';
    wrap.pending -= count;
    memmove(wrap.line, wrap.line + count, static_cast<size_t>(wrap.pending) * sizeof(glui32));
}

void new_line() {
    putc_unlocked('\n', library_out());
    wrap.column = wrap.pending;
    wrap.spaces_beyond = 0;
    wrap.written_blank = false;
}

// The line is full and a character other than a blank must go on: the line
// ends at its last blank, or where the written part ended in one; a word
// longer than the whole line is broken where the line ends.
void break_line() {
    glsi32 blank = wrap.pending - 1;
    while (blank >= 0 && wrap.line[blank] != ' ')
        blank--;
    if (wrap.spaces_beyond > 0) {
        blank = wrap.pending;
    } else if (blank < 0 && wrap.written_blank && wrap.pending < wrap.column) {
        new_line();
        return;
    } else if (blank < 0) {
        write_pending(wrap.pending);
        new_line();
        return;
    }
    glsi32 end = blank;
    while (end > 0 && wrap.line[end - 1] == ' ')
        end--;
    write_pending(end);
    glsi32 blanks = 0;
    while (blanks < wrap.pending && wrap.line[blanks] == ' ')
        blanks++;
    wrap.pending -= blanks;
    memmove(wrap.line, wrap.line + blanks, static_cast<size_t>(wrap.pending) * sizeof(glui32));
    new_line();
}

void put_wrapped(glui32 ch) {
    if (ch == '\n') {
        write_pending(wrap.pending);
        new_line();
        return;
    }
    if (wrap.column >= wrap_width) {
        if (ch == ' ') {
            wrap.spaces_beyond++;
            return;
        }
        break_line();
    }
    wrap.line[wrap.pending++] = ch;
    wrap.column++;
}

// Everything pending goes out as it stands; the column stays where it is.
void write_all_pending() {
    if (wrap_width)
        write_pending(wrap.pending);
}

// The codeset part of a locale name ("en_GB.UTF-8@euro" gives "UTF-8"),
// compared without case, '-' and '_'.
bool names_utf8(const char *name) {
    const char *dot = strchr(name, '.');
    if (!dot)
        return false;
    std::string codeset;
    for (const char *p = dot + 1; *p && *p != '@'; p++)
        if (*p != '-' && *p != '_')
            codeset += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return codeset == "utf8";
}

}  // namespace

void terminal_put_char_coded(glui32 ch) {
    if (wrap_width)
        put_wrapped(ch);
    else
        emit(ch, library_out());
}

void terminal_put_bytes(const unsigned char *buf, glui32 len) {
    if (wrap_width || utf8_output) {
        for (glui32 i = 0; i < len; i++)
            terminal_put_char_coded(buf[i]);
    } else {
        fwrite_unlocked(buf, 1, len, library_out());
    }
}

void terminal_printf(const char *format, ...) {
    write_all_pending();
    FILE *out = library_out();
    char text[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        return;
    if (length >= static_cast<int>(sizeof text)) {
        // Longer than any of the library's own lines: formatted straight
        // into the output, and the column counts from the copy's end.
        va_start(args, format);
        vfprintf(out, format, args);
        va_end(args);
        length = static_cast<int>(sizeof text) - 1;
    } else {
        fwrite_unlocked(text, 1, static_cast<size_t>(length), out);
    }
    if (!wrap_width || length == 0)
        return;
    const char *line_end = static_cast<const char *>(memrchr(text, '\n', static_cast<size_t>(length)));
    if (line_end)
        wrap.column = static_cast<glsi32>(text + length - line_end - 1);
    else
        wrap.column += length;
    wrap.spaces_beyond = 0;
    wrap.written_blank = text[length - 1] == ' ';
}

void terminal_flush() {
    write_all_pending();
    fflush(library_out());
}

void terminal_line_typed() {
    if (wrap_width && wrap.input_echoed && wrap.pending == 0) {
        wrap.column = 0;
        wrap.spaces_beyond = 0;
        wrap.written_blank = false;
    }
}

void terminal_set_wrap(glsi32 width, bool echoed) {
    free(wrap.line);
    wrap = LineWrap{nullptr, 0, 0, 0, false, echoed};
    wrap_width = 0;
    if (width <= 0)
        return;
    wrap.line = static_cast<glui32 *>(malloc(static_cast<size_t>(width) * sizeof(glui32)));
    if (wrap.line)
        wrap_width = width;
}

bool locale_is_utf8() {
    const char *name = nullptr;
    for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = getenv(variable);
        if (value && *value) {
            name = value;
            break;
        }
    }
    if (!name)
        return false;
    // The C library's answer when it has the locale; the name's own codeset
    // when the locale is not installed.
    std::string saved = setlocale(LC_CTYPE, nullptr);
    if (!setlocale(LC_CTYPE, ""))
        return names_utf8(name);
    bool utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    setlocale(LC_CTYPE, saved.c_str());
    return utf8;
}

void terminal_start() {
    if (glk_output)
        return;
    if (!isatty(STDOUT_FILENO)) {
        setvbuf(stdout, nullptr, _IOFBF, block_size);
        return;
    }
    winsize size{};
    if (!screen_width_given && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 7)
        screen_width = size.ws_col;
    if (!utf8_given && locale_is_utf8())
        utf8_input = utf8_output = true;
    terminal_set_wrap(screen_width, isatty(STDIN_FILENO));
}
