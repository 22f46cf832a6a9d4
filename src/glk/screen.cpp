// The player's terminal: the screen's layout (the status window above a
// scrolling region for the story), the status window's text grid, styles
// as attributes, paging, resizing, the stand-ins, and putting the terminal
// back on every way out. See screen.h.
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>

#include "glk/library.h"
#include "glk/screen.h"
#include "glk/terminfo.h"

namespace {

#include "glk/unicode_tables/standins.inc"

// ---------------------------------------------------------------------------
// What a signal handler needs, process-wide: one terminal per process. The
// modes the terminal had when the session began, and the bytes that put
// its screen back (the whole screen scrolling, plain attributes), kept up
// to date as the layout changes, since nothing can be formatted in a handler.

struct termios saved_modes;
volatile sig_atomic_t modes_saved = 0;
char reset_bytes[256];
volatile sig_atomic_t reset_length = 0;
volatile sig_atomic_t size_changed = 0;
// The program was stopped (Ctrl-Z) and goes on: the screen's layout is to
// be set up again and the status window drawn, as after a resize.
volatile sig_atomic_t redraw_due = 0;
struct sigaction previous_actions[NSIG];
// SIGWINCH is blocked but while the player's input is waited for (ppoll
// with waiting_mask): a resize then ends the wait, and never a write to
// the terminal half done, nor anything else.
sigset_t waiting_mask;

void put_back_terminal() {
    if (reset_length > 0) {
        ssize_t ignored = write(STDOUT_FILENO, reset_bytes, static_cast<size_t>(reset_length));
        (void)ignored;
    }
    if (modes_saved)
        tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_modes);
}

void on_fatal_signal(int sig) {
    put_back_terminal();
    modes_saved = 0;
    reset_length = 0;
    // The previous handler (the removal of unfinished saved games) runs
    // next; without one the signal ends the process as it would have.
    struct sigaction &previous = previous_actions[sig];
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(sig, &plain, nullptr);
    raise(sig);
}

void on_resize(int) { size_changed = 1; }

// Ctrl-Z: the terminal as it was for the shell while the program is
// stopped; then the modes it had, and the layout drawn again.
void on_stop(int) {
    int saved_errno = errno;
    termios current{};
    bool have_current = tcgetattr(STDIN_FILENO, &current) == 0;
    put_back_terminal();
    struct sigaction plain = {}, mine = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(SIGTSTP, &plain, &mine);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    // Going on (SIGCONT).
    sigaction(SIGTSTP, &mine, nullptr);
    if (have_current)
        tcsetattr(STDIN_FILENO, TCSADRAIN, &current);
    redraw_due = 1;
    size_changed = 1;
    errno = saved_errno;
}

void at_process_exit() { put_back_terminal(); }

void watch_signals() {
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    const int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    struct sigaction act = {};
    act.sa_handler = on_fatal_signal;
    sigemptyset(&act.sa_mask);
    for (int sig : ending)
        sigaddset(&act.sa_mask, sig);
    for (int sig : ending) {
        struct sigaction old;
        // A signal the process ignores (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &act, &previous_actions[sig]);
    }
    struct sigaction stopping = {}, old_stopping;
    stopping.sa_handler = on_stop;
    sigemptyset(&stopping.sa_mask);
    stopping.sa_flags = SA_RESTART;
    if (sigaction(SIGTSTP, nullptr, &old_stopping) == 0 && old_stopping.sa_handler != SIG_IGN)
        sigaction(SIGTSTP, &stopping, nullptr);
    struct sigaction resize = {};
    resize.sa_handler = on_resize;
    sigemptyset(&resize.sa_mask);
    resize.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &resize, nullptr);
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &winch, &waiting_mask);
    sigdelset(&waiting_mask, SIGWINCH);
    atexit(at_process_exit);
}

// ---------------------------------------------------------------------------

FILE *out_of(const GlkLibrary &lib) { return library_out(&lib); }

void put_text(const GlkLibrary &lib, const std::string &text) {
    if (!text.empty())
        fwrite_unlocked(text.data(), 1, text.size(), out_of(lib));
}

bool can_address(const TerminalScreen &screen) { return !screen.cup.empty() && !screen.csr.empty(); }

void move_to(const GlkLibrary &lib, int row, int column) {
    put_text(lib, terminfo_format(lib.screen->cup, row, column));
}

// The bytes of the reset, for the handlers and the end: the whole screen
// scrolls again (the cursor kept where it is) and attributes are plain.
void prepare_reset(const TerminalScreen &screen) {
    std::string bytes;
    if (screen.status_height > 0 && can_address(screen))
        bytes += screen.save_cursor + terminfo_format(screen.csr, 0, screen.rows - 1) + screen.restore_cursor;
    if (screen.styles)
        bytes += screen.normal;
    reset_length = 0;
    size_t length = std::min(bytes.size(), sizeof reset_bytes);
    memcpy(reset_bytes, bytes.data(), length);
    reset_length = static_cast<sig_atomic_t>(length);
}

void code_char(const GlkLibrary &lib, glui32 ch, std::string &bytes) {
    switch (lib.screen->charset) {
    case Charset::utf8:
        if (ch < 0x80) {
            bytes += static_cast<char>(ch);
        } else if (ch < 0x800) {
            bytes += static_cast<char>(0xC0 | (ch >> 6));
            bytes += static_cast<char>(0x80 | (ch & 0x3F));
        } else if (ch < 0x10000) {
            if (ch >= 0xD800 && ch <= 0xDFFF) {
                bytes += '?';
                return;
            }
            bytes += static_cast<char>(0xE0 | (ch >> 12));
            bytes += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (ch & 0x3F));
        } else if (ch <= 0x10FFFF) {
            bytes += static_cast<char>(0xF0 | (ch >> 18));
            bytes += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (ch & 0x3F));
        } else {
            bytes += '?';
        }
        return;
    case Charset::latin1:
        bytes += ch > 0xFF ? '?' : static_cast<char>(ch);
        return;
    case Charset::ascii:
        bytes += ch > 0x7F ? '?' : static_cast<char>(ch);
        return;
    }
}

const std::string &style_attribute(const TerminalScreen &screen, glui32 style) {
    static const std::string none;
    switch (style) {
    case style_Emphasized:
        return screen.italic.empty() ? screen.underline : screen.italic;
    case style_Header:
    case style_Subheader:
    case style_Input:
        return screen.bold;
    case style_Alert:
        return screen.bold.empty() ? screen.reverse : screen.bold;
    default:
        return none;
    }
}

void send_style(const GlkLibrary &lib, glui32 style) {
    const TerminalScreen &screen = *lib.screen;
    if (!screen.styles)
        return;
    put_text(lib, screen.normal);
    put_text(lib, style_attribute(screen, style));
}

// The grid's cells for a new size, its text kept where it fits.
bool grid_resize(Window *grid, glui32 width, glui32 height) {
    size_t cells = static_cast<size_t>(width) * height;
    glui32 *chars = static_cast<glui32 *>(malloc(std::max<size_t>(cells, 1) * sizeof(glui32)));
    unsigned char *styles = static_cast<unsigned char *>(malloc(std::max<size_t>(cells, 1)));
    if (!chars || !styles) {
        free(chars);
        free(styles);
        return false;
    }
    for (glui32 y = 0; y < height; y++) {
        for (glui32 x = 0; x < width; x++) {
            bool kept = grid->grid_chars && x < grid->grid_width && y < grid->grid_height;
            size_t from = static_cast<size_t>(y) * grid->grid_width + x;
            chars[y * width + x] = kept ? grid->grid_chars[from] : ' ';
            styles[y * width + x] = kept ? grid->grid_styles[from] : 0;
        }
    }
    free(grid->grid_chars);
    free(grid->grid_styles);
    grid->grid_chars = chars;
    grid->grid_styles = styles;
    grid->grid_width = width;
    grid->grid_height = height;
    return true;
}

int grid_columns(const GlkLibrary &lib) {
    int columns = lib.screen->columns;
    if (lib.screen_width_given && lib.screen_width < columns)
        columns = lib.screen_width;
    return columns;
}

// The status window's rows: at most all but two of the screen's.
int clamp_height(const TerminalScreen &screen, glui32 size) {
    int most = screen.rows - 2;
    if (most < 0)
        most = 0;
    return size > static_cast<glui32>(most) ? most : static_cast<int>(size);
}

// The scrolling region below the status window, the cursor back on the
// story's last row at the column the story had reached.
void set_region(GlkLibrary &lib) {
    TerminalScreen &screen = *lib.screen;
    terminal_settle_line();
    put_text(lib, terminfo_format(screen.csr, screen.status_height, screen.rows - 1));
    move_to(lib, screen.rows - 1, lib.wrap.column < screen.columns ? lib.wrap.column : screen.columns - 1);
    prepare_reset(screen);
}

void draw_grid(GlkLibrary &lib) {
    TerminalScreen &screen = *lib.screen;
    Window *grid = lib.status_window;
    screen.status_dirty = false;
    if (!grid || screen.status_height == 0 || !can_address(screen))
        return;
    put_text(lib, screen.save_cursor);
    std::string bytes;
    for (int y = 0; y < screen.status_height && y < static_cast<int>(grid->grid_height); y++) {
        bytes = terminfo_format(screen.cup, y, 0);
        bytes += screen.normal;
        bytes += screen.reverse;
        unsigned char style = 0;
        for (glui32 x = 0; x < grid->grid_width; x++) {
            size_t cell = static_cast<size_t>(y) * grid->grid_width + x;
            if (screen.styles && grid->grid_styles[cell] != style) {
                style = grid->grid_styles[cell];
                bytes += screen.normal;
                bytes += screen.reverse;
                const std::string &attribute = style_attribute(screen, style);
                if (&attribute != &screen.reverse)
                    bytes += attribute;
            }
            glui32 ch = grid->grid_chars[cell];
            if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0))
                ch = ' ';
            if (!screen_shows(lib, ch)) {
                // One cell, one character: the stand-in's first.
                const char *standin = screen_standin(ch);
                ch = standin[0] ? static_cast<unsigned char>(standin[0]) : '?';
            }
            code_char(lib, ch, bytes);
        }
        bytes += screen.normal;
        put_text(lib, bytes);
    }
    put_text(lib, screen.restore_cursor);
    send_style(lib, screen.story_style);
}

// Follows a change of the terminal's size: the new width wraps from the
// next line on (unless -w fixed it), the status window takes the new width.
void follow_resize(GlkLibrary &lib) {
    TerminalScreen &screen = *lib.screen;
    size_changed = 0;
    bool redraw = redraw_due;
    redraw_due = 0;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col <= 7 || size.ws_row < 2)
        return;
    if (size.ws_col == screen.columns && size.ws_row == screen.rows) {
        if (redraw && lib.status_window && can_address(screen)) {
            set_region(lib);
            screen.status_dirty = true;
        }
        return;
    }
    screen.rows = size.ws_row;
    screen.columns = size.ws_col;
    if (!lib.screen_width_given) {
        lib.screen_width = screen.columns;
        terminal_resize_wrap(screen.columns);
    }
    if (!lib.screen_height_given)
        lib.screen_height = screen.rows;
    if (Window *grid = lib.status_window) {
        screen.status_height = clamp_height(screen, screen.status_size);
        grid_resize(grid, static_cast<glui32>(grid_columns(lib)), static_cast<glui32>(screen.status_height));
        if (can_address(screen)) {
            set_region(lib);
            screen.status_dirty = true;
        }
        screen.arrange_pending = true;
    }
    prepare_reset(screen);
}

void check_resize(GlkLibrary &lib) {
    if (size_changed)
        follow_resize(lib);
}

// The story's rows are full of text the player has not seen: [More] on the
// last row until a key, then the row is clear again.
void page_pause(GlkLibrary &lib) {
    TerminalScreen &screen = *lib.screen;
    screen.page_full = false;
    screen.lines_since_input = 0;
    if (screen.status_dirty)
        draw_grid(lib);
    FILE *out = out_of(lib);
    send_style(lib, style_Normal);
    put_text(lib, screen.reverse);
    fputs_unlocked("[More]", out);
    put_text(lib, screen.normal);
    fflush(out);
    glui32 key;
    bool resized = false;
    while (!read_key(lib, key, resized) && resized) {
        resized = false;
        check_resize(lib);
        if (screen.status_dirty)
            draw_grid(lib);
        fflush(out);
    }
    fputs_unlocked("\r", out);
    if (!screen.clear_line.empty())
        put_text(lib, screen.clear_line);
    else
        fputs_unlocked("      \r", out);
    send_style(lib, screen.story_style);
}

// The character set of the locale that LC_ALL, LC_CTYPE or LANG names: the
// C library's answer when the locale is installed, otherwise the codeset
// part of its name ("de_DE.ISO-8859-1"); ASCII for C and POSIX.
Charset locale_charset(bool installed) {
    std::string plain;
    if (installed) {
        plain = plain_codeset(nl_langinfo(CODESET));
    } else {
        const char *name = locale_name();
        const char *dot = name ? strchr(name, '.') : nullptr;
        plain = plain_codeset(dot ? dot + 1 : "");
    }
    if (plain == "UTF8")
        return Charset::utf8;
    if (plain == "ISO88591" || plain == "LATIN1")
        return Charset::latin1;
    return Charset::ascii;
}

}  // namespace

// ---------------------------------------------------------------------------
// Waiting for input.

int screen_wait_input(int milliseconds) {
    pollfd waiting = {STDIN_FILENO, POLLIN, 0};
    timespec limit = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    int ready = ppoll(&waiting, 1, milliseconds < 0 ? nullptr : &limit, &waiting_mask);
    if (ready < 0 && errno == EINTR && !size_changed)
        return screen_wait_input(milliseconds);
    return ready;
}

// ---------------------------------------------------------------------------
// Start and end.

bool screen_start(GlkLibrary &lib) {
    if (lib.program_input || lib.glk_output || lib.glk_input || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return false;
    TerminalScreen *screen = new (std::nothrow) TerminalScreen;
    if (!screen)
        return false;
    lib.screen = screen;
    lib.terminal_mode = true;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 7 && size.ws_row >= 2) {
        screen->columns = size.ws_col;
        screen->rows = size.ws_row;
    } else {
        screen->columns = lib.screen_width;
        screen->rows = lib.screen_height;
    }
    if (!lib.screen_height_given)
        lib.screen_height = screen->rows;

    // The locale's character set (also what the line editor decodes with).
    bool installed = setlocale(LC_CTYPE, "") != nullptr;
    if (lib.utf8_given) {
        screen->charset = lib.utf8_output ? Charset::utf8 : Charset::latin1;
    } else {
        screen->charset = locale_charset(installed);
        lib.utf8_input = lib.utf8_output = screen->charset == Charset::utf8;
    }

    const char *term = getenv("TERM");
    bool dumb = !term || !*term || strcmp(term, "dumb") == 0;
    if (!dumb && terminfo_setup(STDOUT_FILENO)) {
        screen->cup = terminfo_string("cup");
        screen->csr = terminfo_string("csr");
        screen->clear_line = terminfo_string("el");
        screen->save_cursor = terminfo_string("sc");
        screen->restore_cursor = terminfo_string("rc");
        screen->normal = terminfo_string("sgr0");
        screen->reverse = terminfo_string("rev");
        if (screen->save_cursor.empty() || screen->restore_cursor.empty() || screen->clear_line.empty())
            screen->csr.clear();
        const char *no_color = getenv("NO_COLOR");
        if (!(no_color && *no_color) && !screen->normal.empty()) {
            screen->styles = true;
            screen->bold = terminfo_string("bold");
            screen->italic = terminfo_string("sitm");
            screen->underline = terminfo_string("smul");
        }
        // Reverse video marks the status window and [More] even without
        // styles; it is cleared with sgr0.
        if (screen->normal.empty())
            screen->reverse.clear();
    }

    if (tcgetattr(STDIN_FILENO, &saved_modes) == 0) {
        modes_saved = 1;
        // What is typed ahead is shown by the line editor when it reads it,
        // not echoed into the game's text as it arrives.
        termios quiet = saved_modes;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        tcsetattr(STDIN_FILENO, TCSADRAIN, &quiet);
    }
    // Made now, before the first prompt, since making it changes the
    // terminal's modes for a moment.
    line_editor_make(lib);
    watch_signals();
    prepare_reset(*screen);
    return true;
}

void screen_finish(GlkLibrary &lib) {
    if (!lib.terminal_mode || !lib.screen)
        return;
    TerminalScreen &screen = *lib.screen;
    if (lib.output_failed) {
        put_back_terminal();
    } else {
        terminal_settle_line();
        FILE *out = out_of(lib);
        fflush(out);
        put_back_terminal();
    }
    reset_length = 0;
    screen.status_height = 0;
}

void screen_delete(GlkLibrary &lib) {
    if (!lib.screen)
        return;
    line_editor_delete(*lib.screen);
    delete lib.screen;
    lib.screen = nullptr;
}

// ---------------------------------------------------------------------------
// The story's text.

const char *screen_standin(glui32 ch) {
    const StandIn *end = standin_table + standin_count;
    const StandIn *found =
        std::lower_bound(standin_table, end, ch, [](const StandIn &entry, glui32 code) { return entry.code < code; });
    return found != end && found->code == ch ? found->text : "";
}

bool screen_shows(const GlkLibrary &lib, glui32 ch) {
    switch (lib.screen->charset) {
    case Charset::utf8:
        return ch <= 0x10FFFF && (ch < 0xD800 || ch > 0xDFFF);
    case Charset::latin1:
        return ch <= 0xFF;
    case Charset::ascii:
        return ch <= 0x7F;
    }
    return false;
}

void screen_put_story(GlkLibrary &lib, glui32 ch) {
    TerminalScreen &screen = *lib.screen;
    if (screen.page_full)
        page_pause(lib);
    std::string bytes;
    code_char(lib, ch, bytes);
    fwrite_unlocked(bytes.data(), 1, bytes.size(), out_of(lib));
    screen.row_text += bytes;
}

void screen_story_newline(GlkLibrary &lib) {
    TerminalScreen &screen = *lib.screen;
    screen.row_text.clear();
    screen.lines_since_input++;
    if (lib.paging && screen.lines_since_input >= screen_story_rows(lib) - 1)
        screen.page_full = true;
    check_resize(lib);
}

void screen_story_text(GlkLibrary &lib, const char *text, size_t length) {
    TerminalScreen &screen = *lib.screen;
    const char *line_end = static_cast<const char *>(memrchr(text, '\n', length));
    if (!line_end) {
        screen.row_text.append(text, length);
        return;
    }
    for (const char *p = text; p <= line_end; p++) {
        if (*p == '\n')
            screen.lines_since_input++;
    }
    screen.row_text.assign(line_end + 1, text + length);
}

void screen_set_style(GlkLibrary &lib, Window *win, glui32 style) {
    if (style >= style_NUMSTYLES)
        style = style_Normal;
    win->style = style;
    if (win != lib.root_window || !lib.screen->styles || lib.screen->story_style == style)
        return;
    terminal_settle_line();
    lib.screen->story_style = style;
    send_style(lib, style);
}

int screen_story_rows(const GlkLibrary &lib) {
    int rows = lib.screen->rows - lib.screen->status_height;
    return rows < 1 ? 1 : rows;
}

// ---------------------------------------------------------------------------
// The status window.

bool screen_has_grid(const GlkLibrary &lib) {
    return lib.terminal_mode && lib.screen && can_address(*lib.screen) && lib.screen->rows >= 4;
}

void grid_open(GlkLibrary &lib, Window *grid, glui32 size) {
    TerminalScreen &screen = *lib.screen;
    grid->type = wintype_TextGrid;
    screen.status_size = size;
    screen.status_height = clamp_height(screen, size);
    grid_resize(grid, static_cast<glui32>(grid_columns(lib)), static_cast<glui32>(screen.status_height));
    // The story starts afresh below the status window, on its last row.
    terminal_settle_line();
    put_text(lib, terminfo_format(screen.csr, 0, screen.rows - 1));
    for (int row = 0; row < screen.rows; row++) {
        move_to(lib, row, 0);
        put_text(lib, screen.clear_line);
    }
    screen.row_text.clear();
    lib.wrap.column = 0;
    set_region(lib);
    screen.lines_since_input = 0;
    screen.status_dirty = true;
}

void grid_close(GlkLibrary &lib, Window *grid) {
    TerminalScreen &screen = *lib.screen;
    free(grid->grid_chars);
    free(grid->grid_styles);
    grid->grid_chars = nullptr;
    grid->grid_styles = nullptr;
    if (screen.status_height > 0 && can_address(screen) && !lib.output_failed && !lib.ending) {
        terminal_settle_line();
        put_text(lib, screen.save_cursor);
        for (int row = 0; row < screen.status_height; row++) {
            move_to(lib, row, 0);
            put_text(lib, screen.clear_line);
        }
        put_text(lib, screen.restore_cursor);
        screen.status_height = 0;
        set_region(lib);
    }
    screen.status_height = 0;
    screen.status_size = 0;
    prepare_reset(screen);
}

void grid_set_height(GlkLibrary &lib, glui32 size) {
    TerminalScreen &screen = *lib.screen;
    Window *grid = lib.status_window;
    if (!grid)
        return;
    int height = clamp_height(screen, size);
    if (!grid_resize(grid, grid->grid_width, static_cast<glui32>(height)))
        return;
    screen.status_size = size;
    int old_height = screen.status_height;
    screen.status_height = height;
    if (screen.status_height == old_height)
        return;
    terminal_settle_line();
    put_text(lib, screen.save_cursor);
    for (int row = screen.status_height; row < old_height; row++) {
        move_to(lib, row, 0);
        put_text(lib, screen.clear_line);
    }
    put_text(lib, screen.restore_cursor);
    set_region(lib);
    screen.status_dirty = true;
}

void grid_put_char(Window *grid, glui32 ch) {
    if (!grid->grid_chars)
        return;
    tallow->screen->status_dirty = true;
    if (ch == '\n') {
        grid->cursor_x = 0;
        grid->cursor_y++;
        return;
    }
    if (grid->cursor_x >= grid->grid_width) {
        // Past the end of a row: on at the start of the next.
        grid->cursor_x = 0;
        grid->cursor_y++;
    }
    if (grid->cursor_y >= grid->grid_height)
        return;
    size_t cell = static_cast<size_t>(grid->cursor_y) * grid->grid_width + grid->cursor_x;
    grid->grid_chars[cell] = ch;
    grid->grid_styles[cell] = static_cast<unsigned char>(grid->style);
    grid->cursor_x++;
}

void grid_clear(Window *grid) {
    size_t cells = static_cast<size_t>(grid->grid_width) * grid->grid_height;
    for (size_t i = 0; i < cells; i++) {
        grid->grid_chars[i] = ' ';
        grid->grid_styles[i] = 0;
    }
    grid->cursor_x = grid->cursor_y = 0;
    tallow->screen->status_dirty = true;
}

void grid_move_cursor(Window *grid, glui32 x, glui32 y) {
    grid->cursor_x = x;
    grid->cursor_y = y;
}

void screen_clear_story(GlkLibrary &lib) {
    TerminalScreen &screen = *lib.screen;
    terminal_settle_line();
    if (!can_address(screen)) {
        for (int i = 0; i < screen.rows; i++)
            terminal_put_char('\n');
        return;
    }
    for (int row = screen.status_height; row < screen.rows; row++) {
        move_to(lib, row, 0);
        put_text(lib, screen.clear_line);
    }
    move_to(lib, screen.rows - 1, 0);
    lib.wrap.column = 0;
    lib.wrap.spaces_beyond = 0;
    lib.wrap.written_blank = false;
    screen.row_text.clear();
    screen.lines_since_input = 0;
    screen.page_full = false;
}

void screen_refresh(GlkLibrary &lib) {
    check_resize(lib);
    if (lib.screen->status_dirty)
        draw_grid(lib);
}

// ---------------------------------------------------------------------------
// The event loop.

// The arrangement changed (the terminal was resized): the game is told, and
// the pending request stays.
static void arrange_event(GlkLibrary &lib, event_t *event) {
    lib.screen->arrange_pending = false;
    event->type = evtype_Arrange;
    event->win = lib.pair_window;
}

void screen_select(event_t *event) {
    GlkLibrary &lib = *tallow;
    TerminalScreen &screen = *lib.screen;
    // The prompt before the input goes out without a pause: what the
    // player types next scrolls no unseen text away.
    screen.page_full = false;
    terminal_flush();
    screen_refresh(lib);
    Window *win = nullptr;
    for (Window *candidate : {lib.root_window, lib.status_window}) {
        if (candidate && (candidate->char_request || candidate->line_request)) {
            win = candidate;
            break;
        }
    }
    if (screen.arrange_pending && lib.status_window) {
        // The game redraws its status window at the new size; the request
        // stays pending.
        arrange_event(lib, event);
        return;
    }
    if (!win) {
        // Nothing can ever answer: keys are read and dropped until the input ends.
        glui32 key;
        bool resized = false;
        terminal_flush();
        while (read_key(lib, key, resized) || resized)
            resized = false;
        end_of_input();
    }
    if (win->line_request) {
        // As read_typed_line reads on this terminal, but a resize while the
        // line is typed is an arrange event first (the request stays).
        if (lib.input_wanted)
            lib.input_wanted(lib.input_wanted_context);
        char raw[typed_line_size];
        bool resized = false;
        if (!line_editor_read(lib, raw, lib.root_window && lib.root_window->line_request, &resized)) {
            if (resized) {
                arrange_event(lib, event);
                return;
            }
            end_of_input();
        }
        terminal_line_typed();
        deliver_line(win, event, raw);
        return;
    }
    if (lib.input_wanted)
        lib.input_wanted(lib.input_wanted_context);
    terminal_flush();
    glui32 key = 0;
    bool resized = false;
    screen.lines_since_input = 0;
    screen.page_full = false;
    if (!read_key(lib, key, resized)) {
        if (resized) {
            follow_resize(lib);
            if (screen.arrange_pending && lib.status_window)
                arrange_event(lib, event);
            // Otherwise an event of no type: the game asks again.
            return;
        }
        end_of_input();
    }
    if (key < 0xFFFFFFE4 && !win->char_request_uni && key > 0xFF)
        key = '?';
    win->char_request = false;
    event->type = evtype_CharInput;
    event->win = win;
    event->val1 = key;
}
