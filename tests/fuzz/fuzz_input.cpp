// Fuzz target (d): typed input. The first byte chooses the game and the
// coding: bit 0 UTF-8 input, bit 1 UTF-8 output, bit 2 the demo game
// (parsing commands, with its file prompts) instead of the small game that
// asks in turn for a Latin-1 character, a Unicode character, a Latin-1 line
// and a Unicode line. The other bytes, cut at each line feed, are what the
// player sends: each piece a line where the game waits for a line (a file
// name at a prompt too), or a key where it waits for a key (its first
// character in the input's coding; Return for an empty piece; ESC and a
// byte for a special key).
//
// Each game runs once per process to its first wait, as the program
// interface runs a session, and is taken into a snapshot there; every input
// starts from that snapshot, so no input pays for the game's start-up.
#include <string>

#include "glk/library.h"
#include "harness.h"
#include "launcher/launcher.h"
#include "vm/machine.h"

namespace {

constexpr uint64_t typing_budget = 200000;
constexpr uint64_t demo_budget = 2000000;
// Enough for the start-up of either game, which runs once.
constexpr uint64_t start_budget = 50000000;

struct Started {
    Session *session = nullptr;
    std::string snapshot;
};

// The game's session, waiting at its first prompt, and the snapshot taken
// there; made on first use.
Started &started(bool demo)
{
    static Started games[2];
    Started &game = games[demo];
    if (game.session)
        return game;
    static std::string path;
    path = fuzz::source_path(demo ? "games/demo.ulx" : "tests/fuzz/typing.ulx");
    static char program[] = "vellum";
    char *texts[] = {program, path.data(), nullptr};
    GameArgv args{2, texts};
    StartOptions options;
    options.seed = 0x5EED;
    options.seed_given = true;
    game.session = fuzz::program_session();
    vm->instruction_budget = start_budget;
    int status = 0;
    bool began = false;
    const char *error = "the game did not reach its first prompt";
    if (!run_session_to_input(*game.session, &args, &options, status, began) ||
        !encode_session_snapshot(game.snapshot, &error)) {
        std::fprintf(stderr, "fuzz: %s: %s\n", path.c_str(), error);
        std::abort();
    }
    return game;
}

// The key a piece of input stands for.
glui32 key_of(const std::string &piece)
{
    if (piece.empty())
        return keycode_Return;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(piece.data());
    if (bytes[0] == 0x1B && piece.size() > 1)
        return 0xFFFFFFFFu - bytes[1] % keycode_MAXVAL;
    if (!tallow->utf8_input || bytes[0] < 0x80)
        return bytes[0];
    glui32 ch = 0;
    if (utf8_decode(bytes, static_cast<glui32>(piece.size()), &ch, 1) != 1)
        return '?';
    return ch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::setup();
    bool demo = (data[0] & 4) != 0;
    Started &game = started(demo);
    session_enter(game.session);
    const char *error = nullptr;
    if (!apply_session_snapshot(reinterpret_cast<const unsigned char *>(game.snapshot.data()),
                                game.snapshot.size(), &error)) {
        std::fprintf(stderr, "fuzz: the first prompt's snapshot cannot be put back: %s\n", error);
        std::abort();
    }
    tallow->utf8_input = (data[0] & 1) != 0;
    tallow->utf8_output = (data[0] & 2) != 0;
    vm->instruction_budget = demo ? demo_budget : typing_budget;

    const char *at = reinterpret_cast<const char *>(data) + 1;
    const char *end = reinterpret_cast<const char *>(data) + size;
    while (at < end) {
        const char *stop = at;
        while (stop < end && *stop != '\n')
            stop++;
        std::string piece(at, stop);
        at = stop < end ? stop + 1 : end;
        if (tallow->waiting == InputWait::key) {
            tallow->sent_key = key_of(piece);
            tallow->key_sent = true;
        } else {
            tallow->sent_line = piece;
            tallow->line_sent = true;
        }
        int status = 0;
        bool began = true;
        if (!run_session_to_input(*game.session, nullptr, nullptr, status, began))
            break;
    }
    fuzz::empty_scratch();
    return 0;
}
