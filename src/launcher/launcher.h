// The launcher: the command line, the session that holds a game's every
// layer, its start-up, and the location of the Glulx image inside the game
// file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "glk/glk.h"

struct Bridge;
struct GlkLibrary;
struct Machine;
struct Persistence;
struct Session;

// ---------------------------------------------------------------------------
// Command line.

// How many arguments a game_options row takes.
enum GameOptionKind : int {
    option_end = 0,               // ends the table
    option_value_follows = 1,     // the name, then always the next argument
};

// One argument the interpreter takes. An empty name stands for every
// argument that does not begin with "-".
struct GameOption {
    const char *name;
    GameOptionKind kind;
    const char *description;
};

// The version of the console Glk library, shown in its banner.
constexpr char library_version[] = "1.0.4";

// The interpreter's table: the game file name, then the end row.
extern const GameOption game_options[];

// The arguments the game_options rows took, after the program name.
struct GameArgv {
    int count;
    char **texts;  // texts[0] is the program name; count entries, then null
};

// What the command line asked for besides playing: set by --help or
// --version, which end the scan where they stand.
enum class InfoRequest { none, help, version };

// -s SEED: the random-number seed at start-up, in place of a fresh one.
// plain_paths: every instruction through the plain loop and every support
// routine through its own code (a test build compares its output byte for
// byte with the engine's).
// largest_request: when not 0, a game whose header asks for more memory or
// stack than this many bytes is refused at start-up with a fatal error.
struct StartOptions {
    glui32 seed = 0;
    bool seed_given = false;
    bool plain_paths = false;
    glui32 largest_request = 0;
    // The game file's bytes, when they are in memory rather than named in
    // the arguments; they must outlive the session.
    const unsigned char *game_bytes = nullptr;
    size_t game_length = 0;
    // A descriptor of a file with exactly those bytes, from which the
    // machine may map them; -1 when there is none. It must stay open as
    // long as the session.
    int game_fd = -1;
    bool game_fd_sealed = false; // game_fd is a sealed memory file
};

// What a scan found besides the library's settings. The texts array is
// owned (release_command_line frees it); its entries are the caller's.
struct CommandLine {
    GameArgv args = {0, nullptr};
    StartOptions start;
    InfoRequest info = InfoRequest::none;
    // --check TESTFILE: the test file to run against the game; null to play.
    const char *check_path = nullptr;
    // --json: the game driven by JSON requests, its events as JSON.
    bool json = false;
};

// Scans the arguments after the program name into the current library's
// settings and `line`, printing the message of the first error it meets.
// Returns true when the command line is good. Settings not named keep their
// values.
bool scan_command_line(int argc, char **argv, const GameOption *options, CommandLine &line);
void release_command_line(CommandLine &line);

// Prints the usage text for the program name and the option table: the
// short form a wrong command line gets, after the line that says what was
// wrong; its last line points to --help.
void print_usage(const char *program, const GameOption *options);
// The option table's rows, as the usage text lists them.
void print_game_options(const GameOption *options);
// The --help text: every option on a line of its own, with its default.
void print_help(const char *program);
// The --version text: the program's version and the library's.
void print_version(const char *version);

// The process entry: the command line, then one session that plays the
// game: the one given (a caller may have set its library up), or a new one.
// Returns the exit status (1 for a wrong command line); a game's end may
// also end the process inside it, through glk_exit. plain_paths: see
// StartOptions.
int library_main(int argc, char **argv, Session *session = nullptr, bool plain_paths = false);

// ---------------------------------------------------------------------------
// Transcript checks (--check; the file format is in check_file.h).

struct CheckFile;

// The exit status when a check failed.
constexpr int exit_status_failed_checks = 3;

// Reads the whole test file: false with the reason (strerror's text).
bool read_check_file(const char *path, std::string &text, std::string &reason);
// Plays each test in a session of its own with home's settings (seed 1
// unless -s gave one) and reports on standard output each test passed or
// failed, then "N passed, N failed". Returns 0 when every test passed, 3
// when one failed, 2 (after the fatal error's message) when the game could
// not run. home is entered again afterwards.
int run_check_file(Session &home, const CheckFile &file, const CommandLine &line);

// ---------------------------------------------------------------------------
// JSON lines (--json; the events and requests are listed in json_mode.cpp).

// Plays the game named in line.args in a session of the library interface,
// with line.start's seed and the window size and file directory of
// settings (the library the command line was scanned into): its events as
// JSON objects on standard output, one a line, its requests read the same
// way from standard input. Returns the exit status, that of the end event.
int play_json(const CommandLine &line, const GlkLibrary &settings);

// ---------------------------------------------------------------------------
// Sessions: every layer's record for one game. A thread runs one session at
// a time, the one entered last; sessions share nothing.

struct Session {
    GlkLibrary *library = nullptr;
    Machine *machine = nullptr;
    Bridge *bridge = nullptr;
    Persistence *persistence = nullptr;
    // The open game file and where the Glulx image lies in it.
    strid_t game_stream = nullptr;
    glui32 game_file_start = 0;
    glui32 game_file_length = 0;
    // The start-up error, reported when the game would start; null when
    // there is none. The detail (the file name when it could not be opened)
    // is shown with it.
    const char *init_error = nullptr;
    const char *init_error_detail = nullptr;
    // A game file that is a pipe, read whole at start-up: the game stream
    // reads these bytes.
    std::vector<unsigned char> piped_game;
};

// A session with every record made and nothing loaded, entered on this
// thread; null when memory runs out.
Session *session_new();
// Releases everything the session holds: the machine, the bridge, the
// library with its windows, streams and files. Leaves this thread with no
// session when it was the one entered.
void session_delete(Session *s);
// Makes s the session that runs on this thread.
void session_enter(Session *s);

// Start-up: opens the game file named in args (exactly one), finds the
// image, checks it, seeds the random numbers, installs the bridge and sets
// the machine up at the start function. Every problem is a fatal error,
// which ends the session through the library's exit.
void start_session(Session &s, const GameArgv &args, const StartOptions &options);
// Runs the game until it quits or its main routine returns.
void run_session(Session &s);
// For a program that drives the game (the library's program_input set):
// starts the session first when options is not null, then runs the game
// until it waits for input not yet sent (true) or ends (false, with the
// exit status in status). started tells whether start-up got as far as the
// game's first instruction. s must be entered.
bool run_session_to_input(Session &s, const GameArgv *args, const StartOptions *options, int &status,
                          bool &started);
// A snapshot of the session entered, which waits for input (run_session_to_input
// returned true): the machine's part, then the library's, appended to out.
// False with the reason when the library holds what a snapshot cannot carry
// (a file stream open).
bool encode_session_snapshot(std::string &out, const char **error);
// Puts such a snapshot back into the session entered, which then waits as
// it waited when the snapshot was taken (an ended session too); false with
// the reason for a damaged snapshot or one of another game, the session
// left as it was.
bool apply_session_snapshot(const unsigned char *bytes, size_t length, const char **error);
// Plays the game to its end inside this call: start-up, the game and its
// end (glk_exit, a fatal error, the end of input), which ends the session
// instead of the process. Returns the exit status. s must be entered.
int play_session(Session &s, const GameArgv &args, const StartOptions &options);

// ---------------------------------------------------------------------------
// Game file.

constexpr glui32 GAME_VERSION_MIN = 0x00020000;  // 2.0.0
constexpr glui32 GAME_VERSION_MAX = 0x000301FF;  // 3.1.255

// A game file that is a FIFO (a named one, or the /dev/fd/N that a shell's
// <(...) gives) cannot be read in place, since the game file is read again
// from its start: it is read whole into bytes. It is read only when
// something writes to it as it is opened, however long the writer then
// takes; one that nothing writes to ends the start-up at once (no_writer)
// instead of waiting for a writer that may never come. not_a_pipe for any
// other kind of file.
enum class PipeRead { not_a_pipe, read, no_writer, failed, too_large };
PipeRead read_game_pipe(const char *name, std::vector<unsigned char> &bytes);
// Opens the game file named in the argument list and locates the image, or
// stores init_error.
void open_game_file(Session &s, const GameArgv &args);
// The same for a game file's bytes in memory, read through a stream of the
// library that the session keeps.
void open_game_bytes(Session &s, const unsigned char *bytes, size_t length);
// Tells a bare image from a Blorb file in the open game stream and locates
// the image, or stores init_error.
void classify_game_stream(Session &s);
// Finds the image in the game stream (bare or inside Blorb): true, or false
// after storing init_error.
bool locate_game_image(Session &s, bool is_blorb);
// Checks the image's magic number and version; anything wrong is fatal.
void check_game_file(Session &s);
