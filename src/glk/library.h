// Internals of the console Glk library ("Tallow"): the library's record of
// state and settings, the object records, the start-up stream, the error
// line and the character coding routines. Other subsystems include this
// where they need more than the Glk API itself (the launcher sets the
// settings, the VM reads the game file through a stream, the bridge reads
// the records' rocks).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdio>
#include <string>

#include "glk/glk.h"

// ---------------------------------------------------------------------------
// The library's state. Everything the library keeps between calls lives in
// one record, and a call works on the record of the session running on its
// thread: the library runs one game per record, and records on different
// threads share nothing that changes.

struct BlorbMap;
struct TerminalScreen;

// What a game driven by a program waits for.
enum class InputWait { none, line, key };

// The wrapping of the game's paragraphs (terminal.cpp).
struct LineWrap {
    glui32 *line = nullptr;    // the current line's characters not yet written (wrap_width at most)
    glsi32 pending = 0;        // how many of them there are
    glsi32 column = 0;         // characters on the current line, written or pending
    glsi32 spaces_beyond = 0;  // blanks past the width, held back: a break drops them
    bool written_blank = false;  // the written part of the line ends in a blank
    bool input_echoed = false;   // standard input is a terminal, which echoes typed lines
    // Pending characters are being written: a pause for [More] among them
    // may settle the line or follow a resize, and the writing goes on.
    bool writing = false;
};

struct GlkLibrary {
    // The terminal, read for every character of the game's text.
    bool utf8_output = false;  // -u, -uo: standard output is UTF-8
    // The column at which the game's paragraphs wrap, at word boundaries; 0
    // (nothing wraps) unless standard output is a terminal.
    glsi32 wrap_width = 0;
    // Where the terminal traffic goes: null means standard output and
    // standard input. Two records in use on two threads at once need
    // outputs of their own.
    FILE *glk_output = nullptr;
    FILE *glk_input = nullptr;
    LineWrap wrap;             // used while wrap_width is set
    // A write to the output failed: the session is ending, and nothing more
    // is written there.
    bool output_failed = false;

    // The player's terminal (screen.h): set by terminal_start when standard
    // input and standard output are both terminals, and never by a mode that
    // drives the library through a program. It brings the status window,
    // line editing, single keys, styles, paging and the stand-ins; the
    // screen record is owned, and null without the mode.
    bool terminal_mode = false;
    TerminalScreen *screen = nullptr;

    // Settings, written by the command-line scan before the interpreter runs.
    glsi32 screen_width = 80;   // -w, more than 7
    glsi32 screen_height = 24;  // -h, more than 1
    bool screen_height_given = false;
    bool paging = true;         // cleared by -m: a terminal never pauses at [More]
    bool utf8_input = false;    // -u, -ui: standard input is UTF-8
    bool show_banner = true;    // cleared by -q
    bool strict = false;        // --strict: every library error is fatal
    // Set once the session is ending (library_exit, glk_library_delete):
    // an error then is printed only, even with strict.
    bool ending = false;
    // Whether the command line named the width, or any of -u, -ui, -uo: the
    // terminal's own width and the locale's character set then do not count.
    bool screen_width_given = false;
    bool utf8_given = false;
    // Set only while the interpreter's start-up code runs; named files can
    // be opened through open_startup_stream only then.
    bool startup_phase = false;

    // Called by library_exit, once the output is flushed, instead of ending
    // the process; it must not return (it throws, or ends the thread's
    // session some other way). Null: the process ends.
    void (*exit_handler)(int status) = nullptr;
    // Called each time the library is about to read a line of input (a
    // command, a key, a file name), with everything written before it
    // flushed to the output: the transcript checks cut a session's output
    // there. Null: nothing is called.
    void (*input_wanted)(void *context) = nullptr;
    void *input_wanted_context = nullptr;

    // Input from a program in the same process (the program interface)
    // instead of standard input. The game never blocks: when it asks for
    // input that has not been sent, the machine pauses before the call
    // (library_input_waits tells it to) and the call runs again once the
    // input is there. The line (its bytes, without a line end) or key sent
    // for the request that waits, and what waits.
    bool program_input = false;
    bool line_sent = false;
    std::string sent_line;
    bool key_sent = false;
    glui32 sent_key = 0;
    InputWait waiting = InputWait::none;
    // The file-name prompt of the call that waits has been printed; the call
    // does not print it again when it runs.
    bool prompt_shown = false;
    // Where library errors go instead of the output when set (the program
    // interface reports them apart from the game's text); it may end the
    // session as glk_library_error does with strict.
    void (*error_report)(void *context, const char *message) = nullptr;
    void *error_report_context = nullptr;

    // The story window (or null), the current output stream, and the lists
    // of all streams and file references, newest first. In terminal mode a
    // status window (a text grid) may be split off above the story window:
    // the pair window that holds both is then the root of the tree.
    Window *root_window = nullptr;
    Window *status_window = nullptr;
    Window *pair_window = nullptr;
    Stream *current_stream = nullptr;
    Stream *stream_list = nullptr;
    FileRef *fileref_list = nullptr;
    // The interpreter's own streams that the game has closed: no longer
    // the game's, still open for the interpreter, freed with the record.
    Stream *released_streams = nullptr;

    // Hook slots installed by the bridge; null until then.
    RegisterObjectHook hook_register_object = nullptr;
    UnregisterObjectHook hook_unregister_object = nullptr;
    RetainArrayHook hook_retain_array = nullptr;
    UnretainArrayHook hook_unretain_array = nullptr;

    // The Blorb map the resource streams read from.
    BlorbMap *resource_map = nullptr;

    // The directory in front of names built by name and relative prompt
    // answers; not owned.
    const char *base_directory = ".";
    // -R: the real path of the directory to which every file the game
    // names is confined (base_directory is then this text); empty when the
    // game's files are not confined.
    std::string file_root;
    // The private directory of temporary file references, made on first
    // use, the process that made it, and how many names were given out.
    std::string temp_dir;
    pid_t temp_owner = 0;
    unsigned temp_count = 0;
    // The process that opened the newest saved game written beside its
    // target: only it settles such streams (a forked child shares the
    // records, not the files' fate).
    pid_t replacing_process = 0;
    // Whether a saved game being written may be a file without a name until
    // it is complete, where the file system allows it; the tests clear it
    // to see the named kind that other file systems get.
    bool unnamed_replacements = true;
};

// The library of the session running on this thread; every call of the
// library works on it. Null until one is made current.
extern thread_local constinit GlkLibrary *tallow;

// A record with the library's defaults, or null without memory. It is not
// made current.
GlkLibrary *glk_library_new();
// Frees the record and everything it owns: the window, every stream (its
// file closed; a saved game left open settled as at the end of the
// process), every file reference, the resource map, the wrapping buffer and
// the temporary files (removed). The bridge's hooks are not called, and
// nothing is written. The record need not be current; when it is, no
// record is current afterwards.
void glk_library_delete(GlkLibrary *lib);

// Latin-1 case tables, the same for every library.
extern const std::array<unsigned char, 256> latin1_lower_table;
extern const std::array<unsigned char, 256> latin1_upper_table;

// Opens a named file for reading as a file stream (text or binary mode),
// only while startup_phase is set; null otherwise or when it cannot be opened.
strid_t open_startup_stream(const char *path, int text, glui32 rock);

inline FILE *library_out(const GlkLibrary *lib) { return lib->glk_output ? lib->glk_output : stdout; }
inline FILE *library_in(const GlkLibrary *lib) { return lib->glk_input ? lib->glk_input : stdin; }
inline FILE *library_out() { return library_out(tallow); }
inline FILE *library_in() { return library_in(tallow); }

// ---------------------------------------------------------------------------
// The terminal: everything the library writes to standard output goes
// through these, into the C library's buffer of library_out(). It reaches
// standard output in blocks, and at every flush: before each read of
// standard input, at the file-name prompt and at the end of the program.

// A write to the output that failed (a closed pipe, no room, an I/O error)
// ends the session at once: one line on standard error, then the library's
// exit with exit_status_fatal. Output after that is dropped.
[[noreturn]] void terminal_output_failed();
inline void terminal_check(const GlkLibrary &lib, FILE *out) {
    if (__builtin_expect(ferror_unlocked(out) != 0, 0) && !lib.output_failed)
        terminal_output_failed();
}
// A character that the C library could not take (putc gave EOF: the block
// it completed failed to go out) ends the session, unless it is already
// ending for that reason.
void terminal_put_failed(const GlkLibrary &lib);

// The game's text: a character (as UTF-8 with utf8_output, otherwise as one
// byte, "?" beyond Latin-1) or a run of Latin-1 bytes.
void terminal_put_char_coded(glui32 ch);
inline void terminal_put_char(const GlkLibrary &lib, glui32 ch) {
    if (lib.utf8_output || lib.wrap_width) {
        terminal_put_char_coded(ch);
        return;
    }
    if (__builtin_expect(putc_unlocked(ch > 0xFF ? '?' : static_cast<int>(ch), library_out(&lib)) == EOF, 0))
        terminal_put_failed(lib);
}
inline void terminal_put_char(glui32 ch) { terminal_put_char(*tallow, ch); }
void terminal_put_bytes(const unsigned char *buf, glui32 len);
// The library's own text (error lines, the prompt, the end of input), as
// the format gives it: not coded and not wrapped.
void terminal_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sends everything written so far on to standard output.
void terminal_flush();
// The player has typed a line; on a terminal its echo ended the line.
void terminal_line_typed();
// Everything the wrapping holds for the current line goes out as it stands
// (before an attribute or a move of the cursor).
void terminal_settle_line();
// The terminal's new width (a resize): lines wrap at it from now on.
void terminal_resize_wrap(glsi32 width);

// Called once before the game runs. When standard output is a terminal:
// the terminal's width unless -w was given, UTF-8 when the locale's
// character set is UTF-8 unless a -u option was given, and wrapping at the
// window's width. Otherwise (a pipe or a file) nothing changes but the size
// of the output blocks.
void terminal_start();
// Wrapping at the width (more than 0), or none (0); echoed tells whether
// standard input is a terminal, which ends the line when a line is typed.
void terminal_set_wrap(glsi32 width, bool echoed = false);
// Whether the locale that LC_ALL, LC_CTYPE or LANG name uses UTF-8.
bool locale_is_utf8();
// Standard input has ended while the game waits: "<end of input>", then
// the game ends as glk_exit ends it.
[[noreturn]] void end_of_input();
// The first of LC_ALL, LC_CTYPE and LANG that is set, or null.
const char *locale_name();
// A codeset's name ("UTF-8", "iso8859_1@euro") in capitals without '-',
// '_' and what follows '@': "UTF8", "ISO88591".
std::string plain_codeset(const char *codeset);

// Exit statuses: the game ended (it quit, its main routine returned, or
// standard input ended while it waited), a wrong command line, and a fatal
// error of the interpreter.
constexpr int exit_status_ended = 0;
constexpr int exit_status_usage = 1;
constexpr int exit_status_fatal = 2;

// Ends the program with the status, after everything written for standard
// output has gone out: through the library's exit_handler when it has one,
// otherwise by ending the process. glk_exit is library_exit(exit_status_ended).
[[noreturn]] void library_exit(int status);

// Prints "Glk library error: %s\n" to standard output (never through a
// stream); with strict, the session then ends with exit_status_fatal.
void glk_library_error(const char *message);
// The error about a file that could not be opened: message as it is, and
// in terminal mode with the system's reason for it (error, an errno; none
// when 0) before its final full stop.
void glk_library_file_error(const char *message, int error);

// The check at the head of most calls: true, after the error line with
// message, when the object handed in is null.
inline bool library_null_ref(const void *object, const char *message) {
    if (object)
        return false;
    glk_library_error(message);
    return true;
}

// ---------------------------------------------------------------------------
// Object records.

enum StreamKind : int {
    stream_kind_file = 1,
    stream_kind_window = 2,
    stream_kind_memory = 3,
    stream_kind_resource = 4,
};

struct Window {
    glui32 rock;
    DispatchRock dispatch_rock;
    glui32 type;           // wintype_TextBuffer; in terminal mode also TextGrid or Pair
    glui32 style;          // the style its stream writes in
    // Text grids: the characters and their styles, row by row, and the cursor.
    glui32 grid_width;
    glui32 grid_height;
    glui32 *grid_chars;
    unsigned char *grid_styles;
    glui32 cursor_x;
    glui32 cursor_y;
    Stream *stream;        // the window stream, owned by the window
    Stream *echo_stream;   // copy of all output and completed input lines
    bool line_request;
    bool line_request_uni;
    bool char_request;
    bool char_request_uni;
    void *line_buffer;     // bytes, or glui32 words for a Unicode request
    glui32 line_buffer_length;
    DispatchRock line_buffer_rock;
};

struct Stream {
    glui32 rock;
    DispatchRock dispatch_rock;
    Stream *next;          // towards older streams
    Stream *prev;          // towards newer streams
    StreamKind kind;
    bool unicode;
    glui32 read_count;
    glui32 write_count;
    bool readable;
    bool writable;
    Window *window;        // window streams: the owner
    FILE *file;            // file streams
    int last_access;       // file streams: 0 none, 1 write, 2 read
    bool binary;           // resource streams: BINA or FORM chunk
    // Memory and resource streams. A Unicode memory stream keeps words in
    // buffer_uni; every other kind keeps bytes in buffer.
    unsigned char *buffer;
    glui32 *buffer_uni;
    glui32 buffer_length;  // capacity in elements
    glui32 position;       // next element, 0 <= position <= extent
    glui32 extent;         // end of the data written so far
    DispatchRock buffer_rock;
    bool busy;             // set while the stream hands output to its echo
    bool kept;             // the interpreter's own (the game file): a close by
                           // the game takes it from the game, not from the VM
    bool released;         // a kept stream the game has closed: in released_streams
    // File streams writing a saved game beside its target: the file being
    // written (for one made without a name, the pattern of the name it takes
    // when closed), and the target it replaces once closed with every byte
    // written; both null for every other stream.
    char *temp_path;
    char *target_path;
    bool temp_unnamed;     // the replacement has no name until it is closed
    bool synced;           // stream_sync found every byte written so far on disk,
    glui32 synced_count;   // when write_count was this
    bool broken;           // its writer gave up part-way (stream_mark_broken)
    // File streams: the file type of the reference they were opened from;
    // whether a write failed, which ended the stream's writing; and the
    // mark, write_count and the file's position at the last reposition,
    // from which what reached the file is counted after a failure.
    glui32 usage;
    bool write_failed;
    glui32 mark_count;
    off_t mark_offset;
};

struct FileRef {
    glui32 rock;
    DispatchRock dispatch_rock;
    FileRef *next;         // towards older references
    FileRef *prev;         // towards newer references
    char *filename;        // full host path, owned
    glui32 filetype;       // usage & fileusage_TypeMask
    bool textmode;         // usage has fileusage_TextMode
    bool temporary;        // a name in the library's temporary directory
};

// The lists are linked both ways through next and prev: a new record goes
// in at the head; an unlinked one keeps its own links.
template <typename Record>
void list_push(Record *rec, Record *&head) {
    rec->next = head;
    if (head)
        head->prev = rec;
    head = rec;
}

template <typename Record>
void list_unlink(Record *rec, Record *&head) {
    if (rec->prev)
        rec->prev->next = rec->next;
    else
        head = rec->next;
    if (rec->next)
        rec->next->prev = rec->prev;
}

// Type codes handed to the array retention hooks.
inline constexpr const char *typecode_latin1 = "&+#!Cn";
inline constexpr const char *typecode_unicode = "&+#!Iu";

// Registration helpers: call the hook when it is installed.
DispatchRock library_register(void *object, glui32 objclass);
void library_unregister(void *object, glui32 objclass, DispatchRock &rock);
DispatchRock library_retain(void *array, glui32 len, const char *typecode);
void library_unretain(void *array, glui32 len, const char *typecode, DispatchRock rock);

// ---------------------------------------------------------------------------
// Streams.

// A new stream at the head of stream_list, registered; null without memory.
Stream *stream_new(StreamKind kind, bool readable, bool writable, glui32 rock);
// Clears the current and echo references, closes the file or hands the
// buffer back, unregisters, unlinks and frees.
void stream_delete(Stream *str);
// Opens a host path as a file stream ("w" or "r", "b" unless text); null
// without a message when the file cannot be opened. Reading never waits at
// the open: a FIFO or a socket is refused (errno ENXIO).
Stream *stream_open_path(const char *path, int write, int text, glui32 rock);
// Repositions a file between reads and writes; op 1 write, 2 read.
void switch_file_direction(Stream *str, int op);
// Pushes a file stream's buffered bytes to its file (a saved game's also to
// the disk) and tells whether every byte written to it so far got there;
// true for streams of the other kinds. A saved game that the process leaves
// open is kept at its end only when nothing was written after a good sync;
// one whose sync failed is dropped when closed, as a broken one is.
bool stream_sync(Stream *str);
// For a save about to be reported done: stream_sync, then a replacement
// written beside its target takes the target's name at once, the stream
// staying open on it (what is written after goes to the file in place).
// False, with the stream marked broken and the target as it was, when any
// step fails; true for file streams that replace nothing and for the others.
bool stream_commit(Stream *str);
// Marks a stream whose writer failed part-way, a save that could not be
// completed: a saved game being written beside its target is then dropped
// when closed, and the target stays as it was.
void stream_mark_broken(Stream *str);
// A write to a file stream that the file did not take (errno in error): the
// count drops to what reached the file and the stream writes no more; one
// library error line tells it, except for a saved game, whose save tells it.
void stream_write_failed(Stream *str, int error);
// What other subsystems ask of a stream: its kind, and whether it was
// opened for reading and for writing.
inline StreamKind stream_kind(const Stream *str) { return str->kind; }
inline bool stream_readable(const Stream *str) { return str->readable; }
inline bool stream_writable(const Stream *str) { return str->writable; }
// Saved games the library left open, as at its end: one whose last sync
// found it whole, with nothing written since, replaces its target; any
// other is dropped. Only the process that opened them settles them.
void stream_settle_replacements(GlkLibrary *lib);

// The writing and reading cores behind the glk_put_* and glk_get_* calls.
void write_char(Stream *str, unsigned char ch);
void write_char_uni(Stream *str, glui32 ch);
void write_bytes(Stream *str, const unsigned char *buf, glui32 len);
glsi32 read_char(Stream *str, bool uni);
glui32 read_buffer(Stream *str, void *buf, glui32 len, bool words);
glui32 read_line(Stream *str, void *buf, glui32 len, bool words);

// Saved games written afresh (replace.cpp). The file a name leads to through
// its symbolic links, each read relative to its own directory: false when
// they do not end (or cannot be read). What writing a saved game over the
// file does: it is replaced (a regular file, or none yet: mode is then the
// permissions the new one gets), a character device is written as it is,
// anything else is refused.
enum class SaveTarget { replace, device, refused };
bool follow_links(const char *path, std::string &file);
SaveTarget save_target(const char *path, std::string &target, mode_t &mode);
// A new file beside target to replace it, with the permissions mode: its
// descriptor, or -1 with errno. Without a name where the file system allows
// it (unnamed set; temp is then the pattern of the name it takes at the
// end), otherwise under the name in temp.
int open_replacement(const std::string &target, mode_t mode, std::string &temp, bool &unnamed);
// A named replacement's name, as the stream keeps it: from replacement_named
// to replacement_gone, a SIGINT, SIGTERM or SIGHUP removes the file before
// the process ends.
void replacement_named(char *temp);
void replacement_gone(char *temp);
// Gives the unnamed replacement open as fd a name of pattern temp beside
// its target (temp is rewritten to it, and counts as named): 0, or errno.
int link_replacement(int fd, char *temp);

// ---------------------------------------------------------------------------
// Windows and events.

// Hands a pending line request's buffer back and clears the request.
void window_end_line_request(Window *win);
// An event with no type, no window and zero values.
void clear_event(event_t *event);

// A line the player typed: at most 254 bytes of it and its terminator.
constexpr int typed_line_size = 255;
// Reads one typed line into raw (typed_line_size bytes, 0-terminated); the
// tail of a longer line is read and dropped. At the end of standard input it
// prints "\n<end of input>\n" and ends the program.
void read_typed_line(char *raw);
// The typed line's length without its line end (CR LF, LF or a lone CR).
glui32 typed_line_length(const char *raw);
// Hands a typed line (as read_typed_line gives it) to the window's line
// request and fills in the event.
void deliver_line(Window *win, event_t *event, const char *raw);

// With program_input: whether the Glk call would wait for input that has not
// been sent (glk_select with a pending request, or a file-name prompt), in
// which case it is not to run yet. Records in `waiting` what it waits for;
// a prompt is printed now, and not again when the call runs. usage and
// fmode are the prompt's arguments.
bool library_select_waits();
bool library_prompt_waits(glui32 usage, glui32 fmode);

// Echo of a completed input line: the characters, then a newline.
void echo_line(Stream *str, const unsigned char *buf, glui32 count);
void echo_line_uni(Stream *str, const glui32 *buf, glui32 count);

// ---------------------------------------------------------------------------
// File references.

// Removes the library's temporary files and their directory (in the process
// that made them only).
void fileref_remove_temp_files(GlkLibrary *lib);
// Has the saved games left open and the temporary files of the current
// library settled when the process ends; the first call arranges it.
void settle_files_at_exit();
// Whether the game may open the path: always, unless -R confined its files
// to a directory (file_root), which the path must not leave: it is relative,
// has no ".." and reaches nothing outside through a symbolic link.
bool path_allowed(const char *path);
inline bool fileref_allowed(const FileRef *fref) { return fref->temporary || path_allowed(fref->filename); }
// ".glkdata", ".glksave", ".txt" or "" by file type.
const char *extension_for_usage(glui32 filetype);
// A new reference with a copy of name, linked and registered; null without memory.
FileRef *fileref_new(const char *name, glui32 usage, glui32 rock);

// ---------------------------------------------------------------------------
// Character coding.

// Writes ch as UTF-8; a value that is no Unicode scalar value (a surrogate,
// U+D800 to U+DFFF, or anything above U+10FFFF) as "?".
void utf8_put_char(glui32 ch, FILE *file);
// Decodes at most length bytes into at most max characters; reports bad
// sequences through glk_library_error. Returns the number stored.
glui32 utf8_decode(const unsigned char *bytes, glui32 length, glui32 *out, glui32 max);
