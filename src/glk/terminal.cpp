// The terminal: the one way to standard output. The game's text, the
// library's own lines and the prompts share the C library's buffer of
// library_out(), so they keep their order; the buffer goes out when full and
// at every flush (before each read of standard input and at the end).
//
// On a terminal the game's paragraphs are wrapped at word boundaries. The
// characters of the current line wait in `line` until the line is complete
// or something has to be shown, so that a word that does not fit can still
// move to the next line.
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <stdio_ext.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "glk/library.h"
#include "glk/screen.h"

// The size of the output buffer when standard output is a pipe or a file.
constexpr size_t block_size = 1 << 16;

namespace {

void emit(GlkLibrary &lib, glui32 ch, FILE *out) {
    if (lib.terminal_mode)
        screen_put_story(lib, ch);
    else if (lib.utf8_output)
        utf8_put_char(ch, out);
    else
        putc_unlocked(ch > 0xFF ? '?' : static_cast<int>(ch), out);
}

// Writes the first count pending characters and keeps the rest pending.
// Called again while they are written (the player's terminal pausing at
// [More] among them settles the line, or follows a resize), it leaves them
// to the writing under way.
void write_pending(GlkLibrary &lib, glsi32 count) {
    LineWrap &wrap = lib.wrap;
    if (wrap.writing)
        return;
    FILE *out = library_out(&lib);
    wrap.writing = true;
    for (glsi32 i = 0; i < count; i++)
        emit(lib, wrap.line[i], out);
    wrap.writing = false;
    if (count > 0)
        wrap.written_blank = wrap.line[count - 1] == ' ';
    wrap.pending -= count;
    memmove(wrap.line, wrap.line + count, static_cast<size_t>(wrap.pending) * sizeof(glui32));
}

void new_line(GlkLibrary &lib) {
    LineWrap &wrap = lib.wrap;
    putc_unlocked('\n', library_out(&lib));
    wrap.column = wrap.pending;
    wrap.spaces_beyond = 0;
    wrap.written_blank = false;
    if (lib.terminal_mode)
        screen_story_newline(lib);
}

// The line is full and a character other than a blank must go on: the line
// ends at its last blank, or where the written part ended in one; a word
// longer than the whole line is broken where the line ends.
void break_line(GlkLibrary &lib) {
    LineWrap &wrap = lib.wrap;
    glsi32 blank = wrap.pending - 1;
    while (blank >= 0 && wrap.line[blank] != ' ')
        blank--;
    if (wrap.spaces_beyond > 0) {
        blank = wrap.pending;
    } else if (blank < 0 && wrap.written_blank && wrap.pending < wrap.column) {
        new_line(lib);
        return;
    } else if (blank < 0) {
        write_pending(lib, wrap.pending);
        new_line(lib);
        return;
    }
    glsi32 end = blank;
    while (end > 0 && wrap.line[end - 1] == ' ')
        end--;
    write_pending(lib, end);
    glsi32 blanks = 0;
    while (blanks < wrap.pending && wrap.line[blanks] == ' ')
        blanks++;
    wrap.pending -= blanks;
    memmove(wrap.line, wrap.line + blanks, static_cast<size_t>(wrap.pending) * sizeof(glui32));
    new_line(lib);
}

void put_wrapped(GlkLibrary &lib, glui32 ch) {
    LineWrap &wrap = lib.wrap;
    if (ch == '\n') {
        write_pending(lib, wrap.pending);
        new_line(lib);
        return;
    }
    if (wrap.column >= lib.wrap_width) {
        if (ch == ' ') {
            wrap.spaces_beyond++;
            return;
        }
        break_line(lib);
    }
    wrap.line[wrap.pending++] = ch;
    wrap.column++;
}

// Everything pending goes out as it stands; the column stays where it is.
void write_all_pending(GlkLibrary &lib) {
    if (lib.wrap_width)
        write_pending(lib, lib.wrap.pending);
}

// On the player's terminal a character its character set cannot show goes
// on as its stand-in, wrapped like the game's own text ("?" without one).
void put_shown(GlkLibrary &lib, glui32 ch) {
    // A control character would act on the terminal (an escape begins a
    // sequence that could clear the screen or retitle the window): a tab
    // goes on as a space, any other as "?".
    if (ch != '\n' && (ch < 0x20 || (ch >= 0x7F && ch < 0xA0))) {
        put_wrapped(lib, ch == '\t' ? ' ' : '?');
        return;
    }
    if (ch == '\n' || screen_shows(lib, ch)) {
        put_wrapped(lib, ch);
        return;
    }
    const char *standin = screen_standin(ch);
    if (!*standin)
        standin = "?";
    for (const char *p = standin; *p; p++)
        put_wrapped(lib, static_cast<unsigned char>(*p));
}

}  // namespace

void terminal_put_failed(const GlkLibrary &lib) {
    if (!lib.output_failed)
        terminal_output_failed();
}

void terminal_output_failed() {
    int error = errno ? errno : EIO;
    GlkLibrary &lib = *tallow;
    lib.output_failed = true;
    // What is still buffered would only fail again at the exit.
    __fpurge(library_out(&lib));
    fprintf(stderr, lib.glk_output ? "vellum: cannot write the game's output: %s\n"
                                   : "vellum: cannot write to standard output: %s\n",
            strerror(error));
    fflush(stderr);
    library_exit(exit_status_fatal);
}

void terminal_put_char_coded(glui32 ch) {
    GlkLibrary &lib = *tallow;
    if (lib.terminal_mode)
        put_shown(lib, ch);
    else if (lib.wrap_width)
        put_wrapped(lib, ch);
    else
        emit(lib, ch, library_out(&lib));
    terminal_check(lib, library_out(&lib));
}

void terminal_put_bytes(const unsigned char *buf, glui32 len) {
    GlkLibrary &lib = *tallow;
    FILE *out = library_out(&lib);
    if (lib.terminal_mode) {
        for (glui32 i = 0; i < len; i++)
            put_shown(lib, buf[i]);
    } else if (lib.wrap_width) {
        for (glui32 i = 0; i < len; i++)
            put_wrapped(lib, buf[i]);
    } else if (lib.utf8_output) {
        for (glui32 i = 0; i < len; i++)
            utf8_put_char(buf[i], out);
    } else if (len <= 8) {
        // Shorter than the call that copies a block.
        for (glui32 i = 0; i < len; i++)
            if (__builtin_expect(putc_unlocked(buf[i], out) == EOF, 0))
                terminal_put_failed(lib);
    } else {
        fwrite_unlocked(buf, 1, len, out);
    }
    terminal_check(lib, out);
}

void terminal_printf(const char *format, ...) {
    GlkLibrary &lib = *tallow;
    if (lib.output_failed)
        return;
    write_all_pending(lib);
    FILE *out = library_out(&lib);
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
    terminal_check(lib, out);
    if (lib.terminal_mode && length > 0)
        screen_story_text(lib, text, static_cast<size_t>(length));
    if (!lib.wrap_width || length == 0)
        return;
    LineWrap &wrap = lib.wrap;
    const char *line_end = static_cast<const char *>(memrchr(text, '\n', static_cast<size_t>(length)));
    if (line_end)
        wrap.column = static_cast<glsi32>(text + length - line_end - 1);
    else
        wrap.column += length;
    wrap.spaces_beyond = 0;
    wrap.written_blank = text[length - 1] == ' ';
}

void terminal_flush() {
    GlkLibrary &lib = *tallow;
    if (lib.output_failed)
        return;
    write_all_pending(lib);
    FILE *out = library_out(&lib);
    fflush(out);
    terminal_check(lib, out);
}

void terminal_settle_line() { write_all_pending(*tallow); }

void terminal_resize_wrap(glsi32 width) {
    GlkLibrary &lib = *tallow;
    LineWrap &wrap = lib.wrap;
    if (width <= 0 || !lib.wrap_width || width == lib.wrap_width)
        return;
    glui32 *line = static_cast<glui32 *>(realloc(wrap.line, static_cast<size_t>(
        width > lib.wrap_width ? width : lib.wrap_width) * sizeof(glui32)));
    if (!line)
        return;
    // (The line only grows: characters being written stay where they are.)
    wrap.line = line;
    // What waits beyond the new width goes out as it stands: the new width
    // counts from the next line.
    if (wrap.pending > width)
        write_pending(lib, wrap.pending);
    lib.wrap_width = width;
}

void terminal_line_typed() {
    GlkLibrary &lib = *tallow;
    LineWrap &wrap = lib.wrap;
    if (lib.wrap_width && wrap.input_echoed && wrap.pending == 0) {
        wrap.column = 0;
        wrap.spaces_beyond = 0;
        wrap.written_blank = false;
    }
}

void terminal_set_wrap(glsi32 width, bool echoed) {
    GlkLibrary &lib = *tallow;
    free(lib.wrap.line);
    lib.wrap = LineWrap{};
    lib.wrap.input_echoed = echoed;
    lib.wrap_width = 0;
    if (width <= 0)
        return;
    lib.wrap.line = static_cast<glui32 *>(malloc(static_cast<size_t>(width) * sizeof(glui32)));
    if (lib.wrap.line)
        lib.wrap_width = width;
}

const char *locale_name() {
    for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = getenv(variable);
        if (value && *value)
            return value;
    }
    return nullptr;
}

std::string plain_codeset(const char *codeset) {
    std::string plain;
    for (const char *p = codeset; *p && *p != '@'; p++)
        if (*p != '-' && *p != '_')
            plain += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return plain;
}

bool locale_is_utf8() {
    const char *name = locale_name();
    if (!name)
        return false;
    // The name's own codeset, or the C library's answer when it has the
    // locale (a name without a codeset). The locale is looked at on its own,
    // and the process's locale is left alone. A C library linked into the
    // program may not load the locales installed for the shared one, and
    // then answers with the codeset of "C": the name still counts.
    const char *dot = strchr(name, '.');
    if (dot && plain_codeset(dot + 1) == "UTF8")
        return true;
    locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (!locale)
        return false;
    bool utf8 = strcmp(nl_langinfo_l(CODESET, locale), "UTF-8") == 0;
    freelocale(locale);
    return utf8;
}

void terminal_start() {
    GlkLibrary &lib = *tallow;
    if (lib.glk_output)
        return;
    // A standard output that is not open takes nothing, and its number
    // would go to the first file opened: the session ends before that.
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        errno = EBADF;
        terminal_output_failed();
    }
    if (!isatty(STDOUT_FILENO)) {
        setvbuf(stdout, nullptr, _IOFBF, block_size);
        return;
    }
    winsize size{};
    if (!lib.screen_width_given && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 7)
        lib.screen_width = size.ws_col;
    // Standard input a terminal too: the player's own (screen.h), unless a
    // mode that drives the library through a program has it off.
    if (isatty(STDIN_FILENO) && screen_start(lib)) {
        terminal_set_wrap(lib.screen_width, true);
        return;
    }
    if (!lib.utf8_given && locale_is_utf8())
        lib.utf8_input = lib.utf8_output = true;
    terminal_set_wrap(lib.screen_width, isatty(STDIN_FILENO));
}
