// Lines typed on the player's terminal, through libedit: the cursor keys,
// Home and End, word motions, the Emacs control keys, and Up and Down
// through this session's earlier commands (kept in memory only). The line
// reaches the game as the bytes typed, exactly as a plain read gives them.
#include <histedit.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <string>

#include "glk/library.h"
#include "glk/screen.h"

namespace {

constexpr int history_size = 500;

const char *prompt(EditLine *el) {
    void *data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return data ? static_cast<TerminalScreen *>(data)->prompt.c_str() : "";
}

// The editor's reading of one character, coded as the locale codes it: as
// its own, but the wait is the screen's, which a resize ends (-1, errno
// EINTR). A byte that begins no character is dropped.
int read_char(EditLine *, wchar_t *ch) {
    char bytes[MB_LEN_MAX];
    size_t length = 0;
    for (;;) {
        if (screen_wait_input(-1) < 0)
            return -1;
        unsigned char byte;
        ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 0)
            return 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        bytes[length++] = static_cast<char>(byte);
        while (length > 0) {
            mbstate_t state{};
            wchar_t decoded = 0;
            size_t used = mbrtowc(&decoded, bytes, length, &state);
            if (used == static_cast<size_t>(-2) && length < sizeof bytes)
                break;  // the rest is still to come
            if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
                memmove(bytes, bytes + 1, --length);
                continue;
            }
            *ch = decoded;
            return 1;
        }
    }
}

bool make_editor(GlkLibrary &lib) {
    TerminalScreen &screen = *lib.screen;
    if (screen.editor)
        return true;
    // Making the editor sets the terminal's usual modes, echo on, until a
    // read sets its own: the quiet ones come back at once, so that what is
    // typed ahead of the first read is not echoed by the terminal.
    termios modes{};
    bool have_modes = tcgetattr(STDIN_FILENO, &modes) == 0;
    screen.editor = el_init("vellum", library_in(&lib), library_out(&lib), stderr);
    if (have_modes)
        tcsetattr(STDIN_FILENO, TCSANOW, &modes);
    if (!screen.editor)
        return false;
    EditLine *el = screen.editor;
    screen.commands = history_init();
    if (screen.commands) {
        HistEvent event;
        history(screen.commands, &event, H_SETSIZE, history_size);
        history(screen.commands, &event, H_SETUNIQUE, 1);
        el_set(el, EL_HIST, history, screen.commands);
    }
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_GETCFN, read_char);
    el_set(el, EL_SIGNAL, 0);
    el_set(el, EL_CLIENTDATA, &screen);
    el_set(el, EL_PROMPT, prompt);
    // What players expect of these keys in a shell.
    const char *bindings[][2] = {
        {"^W", "ed-delete-prev-word"},   {"^U", "vi-kill-line-prev"},
        {"\033[H", "ed-move-to-beg"},    {"\033[F", "ed-move-to-end"},
        {"\033OH", "ed-move-to-beg"},    {"\033OF", "ed-move-to-end"},
        {"\033[1~", "ed-move-to-beg"},   {"\033[4~", "ed-move-to-end"},
        {"\033[7~", "ed-move-to-beg"},   {"\033[8~", "ed-move-to-end"},
        {"\033[3~", "ed-delete-next-char"},
        {"\033[1;5D", "ed-prev-word"},   {"\033[1;5C", "em-next-word"},
        {"\033[1;3D", "ed-prev-word"},   {"\033[1;3C", "em-next-word"},
    };
    for (const auto &binding : bindings)
        el_set(el, EL_BIND, binding[0], binding[1], nullptr);
    return true;
}

}  // namespace

void line_editor_make(GlkLibrary &lib) { make_editor(lib); }

bool line_editor_read(GlkLibrary &lib, char *raw, bool command, bool *resized) {
    TerminalScreen &screen = *lib.screen;
    FILE *out = library_out(&lib);
    // The editor sets the terminal's modes of its own choosing (when made,
    // and for each line): the ones before come back after it.
    termios modes{};
    bool have_modes = tcgetattr(STDIN_FILENO, &modes) == 0;
    if (!make_editor(lib)) {
        // No editor: the terminal's own line discipline.
        if (!fgets(raw, typed_line_size, library_in(&lib)))
            return false;
        return true;
    }
    // The editor draws the row from its start, the text already on it
    // being its prompt; the row and what is typed on it are in the input
    // style. (The editor would show an attribute inside its prompt only in
    // the place of a character.)
    screen.prompt = screen.row_text;
    fputs_unlocked("\r", out);
    if (screen.styles) {
        fputs_unlocked(screen.normal.c_str(), out);
        fputs_unlocked(screen.bold.c_str(), out);
    }
    fflush(out);
    el_resize(screen.editor);
    if (!screen.keys_ahead.empty()) {
        // Typed right after a single key: the start of this line.
        el_push(screen.editor, screen.keys_ahead.c_str());
        screen.keys_ahead.clear();
    }
    int count = 0;
    bool interrupted = false;
    const char *line = el_gets(screen.editor, &count);
    while (!line && count < 0 && errno == EINTR) {
        // A resize stopped the read: the status window follows it, and the
        // line goes on with what was typed so far.
        const LineInfo *typed = el_line(screen.editor);
        std::string so_far(typed->buffer, static_cast<size_t>(typed->lastchar - typed->buffer));
        screen_refresh(lib);
        if (resized && screen.arrange_pending) {
            // The game is told first (and redraws its status window); the
            // text typed so far starts the line when it reads on.
            screen.keys_ahead = so_far;
            interrupted = true;
            break;
        }
        fputs_unlocked("\r", out);
        fflush(out);
        el_resize(screen.editor);
        // The editor starts each read with an empty line: the text comes
        // back as typed input (the cursor at its end).
        if (!so_far.empty())
            el_push(screen.editor, so_far.c_str());
        line = el_gets(screen.editor, &count);
    }
    if (have_modes)
        tcsetattr(STDIN_FILENO, TCSADRAIN, &modes);
    if (screen.styles) {
        fputs(screen.normal.c_str(), out);
        screen.story_style = style_Normal;
        if (lib.root_window)
            screen_set_style(lib, lib.root_window, lib.root_window->style);
    }
    screen.lines_since_input = 0;
    screen.page_full = false;
    if (interrupted) {
        // The row keeps its text: the prompt the editor draws again.
        *resized = true;
        return false;
    }
    screen.row_text.clear();
    if (!line || count <= 0)
        return false;
    size_t length = static_cast<size_t>(count);
    if (length > typed_line_size - 1)
        length = typed_line_size - 1;
    memcpy(raw, line, length);
    raw[length] = 0;
    if (command && screen.commands) {
        std::string entry(line, static_cast<size_t>(count));
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r'))
            entry.pop_back();
        if (entry.find_first_not_of(' ') != std::string::npos) {
            HistEvent event;
            history(screen.commands, &event, H_ENTER, entry.c_str());
        }
    }
    return true;
}

void line_editor_delete(TerminalScreen &screen) {
    if (screen.editor)
        el_end(screen.editor);
    if (screen.commands)
        history_end(screen.commands);
    screen.editor = nullptr;
    screen.commands = nullptr;
}
