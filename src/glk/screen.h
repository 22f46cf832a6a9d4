// The player's terminal (screen.cpp, keys.cpp, line_editor.cpp): what the
// library does when standard input and standard output are both a terminal
// and no other mode asked for the plain streams. It is decided once, at
// start-up (terminal_start), and kept in GlkLibrary::terminal_mode; with it
// off nothing here is called and the output is the plain one.
//
// On the screen the status window, a text grid of a few lines, sits at the
// top in reverse video, and the story scrolls in the rows below it (a
// scrolling region), its cursor always on the last row. Lines are read
// through libedit, keys in raw mode; styles become terminal attributes,
// long output pauses at [More], a resize takes the new width from the next
// line on, and characters beyond the terminal's character set print as
// ASCII stand-ins.
#pragma once

#include <string>

#include "glk/glk.h"

struct GlkLibrary;
struct editline;
struct history;

// The character set the terminal shows.
enum class Charset { utf8, latin1, ascii };

struct TerminalScreen {
    int rows = 24;        // the terminal's size
    int columns = 80;
    Charset charset = Charset::ascii;
    // Capabilities from terminfo: cursor addressing and a scrolling region
    // (what the status window needs), and the attributes the styles use.
    // Empty when the terminal lacks one (or TERM is dumb or unknown).
    std::string cup;      // tparm pattern
    std::string csr;      // tparm pattern
    std::string clear_line, save_cursor, restore_cursor;
    std::string reverse, normal;           // normal: sgr0
    std::string bold, italic, underline;   // empty with NO_COLOR or TERM=dumb
    bool styles = false;                   // attributes are used at all
    // Lines written to the story since the player's last input, and whether
    // the story's rows are full of them, so that the next character waits
    // for a key behind [More].
    int lines_since_input = 0;
    bool page_full = false;
    // The bytes on the story's current row, from its start: given to the
    // line editor as its prompt, which redraws them.
    std::string row_text;
    // The story's style last sent to the terminal.
    glui32 story_style = style_Normal;
    // The status window's split: the rows the game asked for, the rows it
    // has (what fits on the screen, also its grid's height), and whether
    // it is drawn.
    glui32 status_size = 0;
    int status_height = 0;
    bool status_dirty = false;
    // A resize was seen (SIGWINCH) and is not yet followed; and one the game
    // has not yet been told of through an arrange event.
    bool arrange_pending = false;
    // The line editor, made on the first line read.
    struct editline *editor = nullptr;
    struct history *commands = nullptr;
    std::string prompt;   // what the editor draws before the typed text
    // Bytes read after a key that belong to the next one (a key typed
    // right after Escape): the next key read, or the start of the next line.
    std::string keys_ahead;
};

// Decides the mode: true when standard input and standard output are both
// terminals (and the library writes to the process's own streams). Sets up
// the screen record, the character set and the signal handlers that put the
// terminal back.
bool screen_start(GlkLibrary &lib);
// Puts the terminal back as it was (scrolling region, attributes, modes);
// called at the end of the session, whatever ends it. Safe to call twice.
void screen_finish(GlkLibrary &lib);
// Frees the record (the line editor, the history).
void screen_delete(GlkLibrary &lib);

// The game's text on the story's rows: a character the wrapping has placed
// (coded for the terminal), and the end of a row. A character the character
// set cannot show is taken apart into its stand-in before wrapping
// (screen_standin).
void screen_put_story(GlkLibrary &lib, glui32 ch);
void screen_story_newline(GlkLibrary &lib);
// The library's own text went out on the story's rows.
void screen_story_text(GlkLibrary &lib, const char *text, size_t length);
// Whether ch can be shown as it is; if not, its stand-in (empty: none, "?"
// is printed).
bool screen_shows(const GlkLibrary &lib, glui32 ch);
const char *screen_standin(glui32 ch);
// The style of text the story window writes from now on.
void screen_set_style(GlkLibrary &lib, Window *win, glui32 style);

// The status window. Its grid holds the rows it has on the screen, so
// a game that asks for more rows than there are is told of fewer.
bool screen_has_grid(const GlkLibrary &lib);
void grid_open(GlkLibrary &lib, Window *grid, glui32 size);
void grid_close(GlkLibrary &lib, Window *grid);
void grid_set_height(GlkLibrary &lib, glui32 size);
void grid_put_char(Window *grid, glui32 ch);
void grid_clear(Window *grid);
void grid_move_cursor(Window *grid, glui32 x, glui32 y);
// The story window cleared: its rows blank, the cursor on its last row.
void screen_clear_story(GlkLibrary &lib);
// The status window drawn if it changed; a resize followed.
void screen_refresh(GlkLibrary &lib);
// The size of the story's rows.
int screen_story_rows(const GlkLibrary &lib);

// The event loop in this mode: a pending resize as an arrange event, a
// key without Enter, a line through the line editor.
void screen_select(event_t *event);
// Reads one line through libedit into raw (typed_line_size bytes,
// 0-terminated, ending in "\n" as typed); false at the end of input.
// Commands go into this session's history, file names do not. Given
// resized, a resize the game is to be told of ends the read too (false,
// *resized set), the text typed so far kept for the next read.
bool line_editor_read(GlkLibrary &lib, char *raw, bool command, bool *resized = nullptr);
// Makes the line editor, if it is not made yet, keeping the terminal's
// modes: done when the screen starts, before the game shows a prompt.
void line_editor_make(GlkLibrary &lib);
void line_editor_delete(TerminalScreen &screen);

// Waits up to milliseconds (forever when negative) for input: > 0 when
// some is there (or the input has ended), 0 when none came, -1 with errno
// EINTR when the terminal was resized meanwhile. Resizes are seen only in
// this wait.
int screen_wait_input(int milliseconds);

// Keys. Reads one key in raw mode: a character (decoded as the input's
// coding), or a Glk key code; keycode_Unknown for a sequence that names no
// key; false at the end of input, or when a resize interrupted the wait
// (resized is then set).
bool read_key(GlkLibrary &lib, glui32 &key, bool &resized);
// The key a complete sequence of bytes names (an escape sequence, a control
// character, a character coded as the input is): its Glk code or character,
// keycode_Unknown when it names none. Exposed for the tests.
glui32 decode_key(const unsigned char *bytes, size_t length, bool utf8);
// Whether the bytes so far are the start of a longer escape sequence.
bool key_sequence_incomplete(const unsigned char *bytes, size_t length);
