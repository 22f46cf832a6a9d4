// What the fuzz targets share: one process runs the interpreter on input
// after input. In fuzzing builds (VELLUM_FUZZ) every end of the program
// (glk_exit, a fatal error, the end of typed input) comes back to the
// harness, which then empties the library, the bridge and the machine for
// the next input. In the normal builds the same targets run the committed
// corpus and reproducers once each, one child process per input (replay.cpp),
// where an end of the program simply ends the child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "glk/glk.h"

struct Session;

namespace fuzz {

// Once per process: a private scratch directory for the files games create
// (the library's base directory), output to nowhere, and a library, current.
void setup();

// Runs body until it returns or the program ends inside it. True when it
// returned; false after an end of the program.
bool run_guarded(void (*body)(void *), void *context);
template <typename Body>
bool guarded(Body &&body)
{
    return run_guarded([](void *p) { (*static_cast<Body *>(p))(); }, &body);
}

// What standard input holds for the next run: these bytes, then its end.
void set_typed_input(const std::string &bytes);

// Writes bytes as a file in the scratch directory; returns its path.
std::string scratch_file(const char *name, const uint8_t *data, size_t size);
// The bytes of a file (empty when it cannot be read).
std::string file_bytes(const std::string &path);

// A file of the source tree (e.g. "games/demo.ulx"): its full path, and its
// bytes, read once.
std::string source_path(const char *path);
const std::string &source_file(const char *path);

// Opens the file as the game file, as the start-up code does: the game
// stream and the image's place in it, or the session's init_error.
void open_game(const std::string &path);

// Starts the game in the file as the program does, with a fixed random seed
// and no banner, and runs it for at most `budget` instructions (fuzzing
// builds only; the normal builds run until the game ends).
void play_game(const std::string &path, uint64_t budget);

// For a target that keeps sessions from input to input: a new session,
// entered, with the harness's directory and output, whose input comes from
// the target (the library's program_input) rather than standard input.
Session *program_session();
// Removes the files made in the scratch directory.
void empty_scratch();

// Replaces the session with a fresh one and removes the files made in the
// scratch directory, so that the next input finds the process as it started.
void reset();

}  // namespace fuzz
