// The launcher: the command line, the library's start-up sequence and the
// location of the Glulx image inside the game file.
#pragma once

#include "glk/glk.h"

// ---------------------------------------------------------------------------
// Command line.

// How many arguments a game_options row takes.
enum GameOptionKind : int {
    option_end = 0,               // ends the table
    option_value_follows = 1,     // the name, then always the next argument
    option_no_value = 2,          // the name alone
    option_value_can_follow = 3,  // the name, and the next argument unless it begins with "-"
    option_number_value = 4,      // "NAME123", or the name and a number as the next argument
};

// One argument the interpreter takes. An empty name stands for every
// argument that does not begin with "-".
struct GameOption {
    const char *name;
    GameOptionKind kind;
    const char *description;
};

// The interpreter's table: the game file name, then the end row.
extern const GameOption game_options[];

// The arguments the game_options rows took, after the program name.
struct GameArgv {
    int count;
    char **texts;  // texts[0] is the program name; count entries, then null
};
extern GameArgv game_argv;

// -s SEED: the random-number seed at start-up, in place of a fresh one.
extern glui32 startup_seed;
extern bool startup_seed_given;

// What the command line asked for besides playing: set by --help or
// --version, which end the scan where they stand.
enum class InfoRequest { none, help, version };
extern InfoRequest info_request;

// Scans the arguments after the program name into the library settings and
// game_argv, printing the message of the first error it meets. Returns true
// when the command line is good. Settings not named keep their values.
bool scan_command_line(int argc, char **argv, const GameOption *options);

// Prints the usage text for the program name and the option table: the
// short form a wrong command line gets.
void print_usage(const char *program, const GameOption *options);
// The --help text: every option on a line of its own, with its default.
void print_help(const char *program);
// The --version text: the program's version and the library's.
void print_version(const char *library_version);

// The process entry: returns 1 for a wrong command line; otherwise the
// process ends inside it through glk_exit.
int library_main(int argc, char **argv);

// ---------------------------------------------------------------------------
// Game file.

constexpr glui32 GAME_VERSION_MIN = 0x00020000;  // 2.0.0
constexpr glui32 GAME_VERSION_MAX = 0x000301FF;  // 3.1.255

// The open game file and where the Glulx image lies in it.
extern strid_t game_stream;
extern glui32 game_file_start;
extern glui32 game_file_length;
// The start-up error, reported by the main driver; null when there is none.
// The detail (the file name when it could not be opened) is shown with it.
extern const char *init_error;
extern const char *init_error_detail;

// The interpreter's start-up code: opens the game file named in the argument
// list and locates the image, or stores init_error. Always returns 1.
int vm_startup(const GameArgv &args);
// Finds the image in game_stream (bare or inside Blorb): 1, or 0 after
// storing init_error.
int locate_game_image(int is_blorb);
// Checks the image's magic number and version: 1, or a fatal error.
int check_game_file();
