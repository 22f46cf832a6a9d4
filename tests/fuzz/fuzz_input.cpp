// Fuzz target (d): typed input. The first byte chooses the game and the
// coding: bit 0 UTF-8 input, bit 1 UTF-8 output, bit 2 the demo game
// (parsing commands, with its file prompts) instead of the small game that
// asks in turn for a Latin-1 character, a Unicode character, a Latin-1 line
// and a Unicode line. The other bytes are what the player types.
#include "glk/library.h"
#include "harness.h"

namespace {

constexpr uint64_t typing_budget = 200000;
constexpr uint64_t demo_budget = 2000000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::setup();
    bool demo = (data[0] & 4) != 0;
    std::string path = fuzz::source_path(demo ? "games/demo.ulx" : "tests/fuzz/typing.ulx");
    fuzz::set_typed_input(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
    fuzz::guarded([&] {
        tallow->utf8_input = (data[0] & 1) != 0;
        tallow->utf8_output = (data[0] & 2) != 0;
        fuzz::play_game(path, demo ? demo_budget : typing_budget);
    });
    fuzz::reset();
    return 0;
}
