// Fuzz target (a): a game file, bare or in Blorb. The start-up checks and
// the loading run as for the program; the game then runs at most a fixed
// number of instructions, with a few typed commands (saving, restoring,
// undoing and a transcript among them) as its input.
#include "harness.h"

namespace {

constexpr uint64_t instruction_budget_per_run = 200000;

const char typed_commands[] =
    "look\n"
    "x me\n"
    "save\n"
    "fuzz\n"
    "undo\n"
    "restore\n"
    "fuzz\n"
    "script\n"
    "fuzz\n"
    "inventory\n"
    "unscript\n"
    "restart\n"
    "y\n"
    "quit\n"
    "y\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    std::string path = fuzz::scratch_file("game", data, size);
    fuzz::set_typed_input(typed_commands);
    fuzz::guarded([&] {
        fuzz::play_game(path, instruction_budget_per_run);
    });
    fuzz::reset();
    return 0;
}
