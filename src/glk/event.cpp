// The event loop: one line of standard input answers the window's pending
// character or line request. Also the small calls around it.
#include <cstring>

#include "glk/library.h"
#include "glk/screen.h"

constexpr glui32 decoded_line_size = 256;

[[noreturn]] void end_of_input() {
    terminal_printf("\n<end of input>\n");
    glk_exit();
}

void clear_event(event_t *event) {
    event->type = evtype_None;
    event->win = nullptr;
    event->val1 = 0;
    event->val2 = 0;
}

// A line sent by a program, cut as fgets cuts a typed one: at most
// typed_line_size - 1 bytes, the line end only when it fits.
static void take_sent_line(char *raw) {
    GlkLibrary &lib = *tallow;
    size_t n = lib.sent_line.size();
    if (n > typed_line_size - 1)
        n = typed_line_size - 1;
    memcpy(raw, lib.sent_line.data(), n);
    if (n < typed_line_size - 1)
        raw[n++] = '\n';
    raw[n] = 0;
    lib.line_sent = false;
    lib.sent_line.clear();
    lib.waiting = InputWait::none;
    lib.prompt_shown = false;
}

void read_typed_line(char *raw) {
    if (tallow->program_input) {
        if (!tallow->line_sent)
            end_of_input();
        take_sent_line(raw);
        return;
    }
    FILE *in = library_in();
    // fgets writes its terminator into the last byte only when it filled the
    // whole buffer, so a marker there tells a cut line from a short one.
    raw[typed_line_size - 1] = 1;
    if (tallow->input_wanted)
        tallow->input_wanted(tallow->input_wanted_context);
    if (tallow->terminal_mode) {
        // The player's terminal: through the line editor.
        if (!line_editor_read(*tallow, raw, tallow->root_window && tallow->root_window->line_request))
            end_of_input();
        terminal_line_typed();
        return;
    }
    if (!fgets(raw, typed_line_size, in))
        end_of_input();
    terminal_line_typed();
    if (raw[typed_line_size - 1] == 0 && raw[typed_line_size - 2] != '\n') {
        // A line the player typed is one command: the tail of a line longer
        // than the buffer is read and dropped, so it never runs as the next.
        int c;
        while ((c = getc(in)) != EOF && c != '\n') {
        }
    }
}

glui32 typed_line_length(const char *raw) {
    glui32 length = static_cast<glui32>(strlen(raw));
    if (length >= 2 && raw[length - 2] == '\r' && raw[length - 1] == '\n')
        return length - 2;
    if (length > 0 && (raw[length - 1] == '\n' || raw[length - 1] == '\r'))
        return length - 1;
    return length;
}

// Whether a key value is one of the special key codes.
static bool special_key(glui32 ch) { return ch > 0xFFFFFFFFu - keycode_MAXVAL; }

static void deliver_key(Window *win, event_t *event, glui32 ch) {
    if (ch == '\r' || ch == '\n')
        ch = keycode_Return;
    else if (!win->char_request_uni && ch > 0xFF && !special_key(ch))
        ch = '?';
    win->char_request = false;
    event->type = evtype_CharInput;
    event->win = win;
    event->val1 = ch;
}

static void deliver_char(Window *win, event_t *event, const char *raw) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(raw);
    glui32 ch;
    if (!tallow->utf8_input) {
        ch = bytes[0];
    } else {
        glui32 decoded;
        glui32 length = typed_line_length(raw);
        if (utf8_decode(bytes, length, &decoded, 1) == 1)
            ch = decoded;
        else
            ch = '\n';
    }
    if (ch == '\r' || ch == '\n')
        ch = keycode_Return;
    else if (!win->char_request_uni && ch > 0xFF)
        ch = '?';
    win->char_request = false;
    event->type = evtype_CharInput;
    event->win = win;
    event->val1 = ch;
}

void deliver_line(Window *win, event_t *event, const char *raw) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(raw);
    glui32 length = typed_line_length(raw);
    glui32 capacity = win->line_buffer ? win->line_buffer_length : 0;
    bool uni = win->line_request_uni;
    unsigned char *line8 = static_cast<unsigned char *>(win->line_buffer);
    glui32 *line32 = static_cast<glui32 *>(win->line_buffer);
    glui32 n;
    if (!tallow->utf8_input) {
        n = length < capacity ? length : capacity;
        if (uni) {
            for (glui32 i = 0; i < n; i++)
                line32[i] = bytes[i];
        } else if (n) {
            memcpy(line8, bytes, n);
        }
    } else {
        glui32 decoded[decoded_line_size];
        glui32 count = utf8_decode(bytes, length, decoded, decoded_line_size);
        n = count < capacity ? count : capacity;
        for (glui32 i = 0; i < n; i++) {
            if (uni)
                line32[i] = decoded[i];
            else
                line8[i] = decoded[i] > 0xFF ? '?' : static_cast<unsigned char>(decoded[i]);
        }
    }
    if (win->echo_stream) {
        if (uni)
            echo_line_uni(win->echo_stream, line32, n);
        else
            echo_line(win->echo_stream, line8, n);
    }
    window_end_line_request(win);
    event->type = evtype_LineInput;
    event->win = win;
    event->val1 = n;
}

void glk_select(event_t *event) {
    event_t scratch;
    if (!event)
        event = &scratch;
    clear_event(event);
    if (tallow->terminal_mode) {
        screen_select(event);
        return;
    }
    terminal_flush();
    Window *win = tallow->root_window;
    if (!win || (!win->char_request && !win->line_request)) {
        // Nothing can ever answer: input is read and dropped, and once it
        // ends the program ends instead of waiting forever. A program's
        // input has nothing to drop.
        if (!tallow->program_input) {
            FILE *in = library_in();
            while (getc(in) != EOF) {
            }
        }
        end_of_input();
    }
    if (tallow->program_input && win->char_request) {
        GlkLibrary &lib = *tallow;
        if (!lib.key_sent)
            end_of_input();
        lib.key_sent = false;
        lib.waiting = InputWait::none;
        deliver_key(win, event, lib.sent_key);
        return;
    }
    char raw[typed_line_size];
    read_typed_line(raw);
    if (win->char_request)
        deliver_char(win, event, raw);
    else
        deliver_line(win, event, raw);
}

bool library_select_waits() {
    GlkLibrary &lib = *tallow;
    Window *win = lib.root_window;
    if (!win || (!win->char_request && !win->line_request))
        return false;  // nothing can answer: the call ends the game
    if (win->char_request ? lib.key_sent : lib.line_sent)
        return false;
    lib.waiting = win->char_request ? InputWait::key : InputWait::line;
    return true;
}

void glk_select_poll(event_t *event) {
    if (event)
        clear_event(event);
}

void glk_request_timer_events(glui32) {}

unsigned char glk_char_to_lower(unsigned char ch) { return latin1_lower_table[ch]; }

unsigned char glk_char_to_upper(unsigned char ch) { return latin1_upper_table[ch]; }
