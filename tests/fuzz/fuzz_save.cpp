// Fuzz target (c): a saved game restored into the demo game. The demo is
// set up as the program sets it up, with its window and the restore's
// stream under the rocks the game's library looks for; a restore that
// fails must leave memory and stack as they were. A state that was
// restored must survive a round trip: saved, restored from that save, it
// is the same state, and saved again it gives the same bytes. Then the
// game goes on from the restored state for a while, with a few typed
// commands (among them another save and undo).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge/bridge.h"
#include "glk/library.h"
#include "harness.h"
#include "persist/persist.h"
#include "vm/heap.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/output.h"

namespace {

constexpr uint64_t instruction_budget_per_run = 300000;
// The rocks the demo's library gives its main window and the stream it
// restores from, by which it finds them again after a restore.
constexpr glui32 main_window_rock = 201;
constexpr glui32 save_stream_rock = 301;

const char typed_commands[] = "look\ninventory\nsave\nagain\nundo\nscore\nrestore\nagain\nquit\ny\n";

// Memories up to this size go through the round trip; a larger one (a save
// may claim nearly 4 GB) would cost its whole size in every copy.
constexpr glui32 round_trip_limit = 16u << 20;

struct MachineCopy {
    std::vector<unsigned char> memory, stack;
    std::vector<glui32> heap;
    glui32 end, sp, fp, pc_at;
    bool operator==(const MachineCopy &) const = default;
};

MachineCopy copy_machine()
{
    MachineCopy copy{std::vector<unsigned char>(vm->memory, vm->memory + vm->end_mem),
                     std::vector<unsigned char>(vm->stack, vm->stack + vm->stack_ptr),
                     {},
                     vm->end_mem,
                     vm->stack_ptr,
                     vm->frame_ptr,
                     vm->pc};
    glui32 count = 0;
    glui32 *words = nullptr;
    if (heap_snapshot(&count, &words) == 0 && words) {
        copy.heap.assign(words, words + count);
        std::free(words);
    }
    return copy;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// Saves the running state into the scratch file at path; its bytes.
std::string save_into(const std::string &path)
{
    strid_t out = stream_open_path(path.c_str(), 1, 0, 0);
    if (!out)
        fail("a scratch file cannot be written");
    if (save_game(out) != 0)
        fail("a restored state could not be saved");
    glk_stream_close(out, nullptr);
    return fuzz::file_bytes(path);
}

// Restored, saved, restored from that save and saved again: the same state,
// and the same bytes.
void check_round_trip()
{
    MachineCopy restored = copy_machine();
    std::string path = fuzz::scratch_file("again.glksave", nullptr, 0);
    std::string first = save_into(path);
    strid_t in = stream_open_path(path.c_str(), 0, 0, 0);
    if (!in || restore_game(in) != 0)
        fail("a save of a restored state could not be restored");
    glk_stream_close(in, nullptr);
    if (!(copy_machine() == restored))
        fail("a save of a restored state restored another state");
    if (save_into(path) != first)
        fail("saving the same state twice gave different bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    const std::string &demo = fuzz::source_file("games/demo.ulx");
    std::string path = fuzz::scratch_file("restore.glksave", data, size);
    fuzz::set_typed_input(typed_commands);
    fuzz::guarded([&] {
        use_image_buffer(reinterpret_cast<const unsigned char *>(demo.data()), static_cast<glui32>(demo.size()));
        vm_set_random(vm->random, 0x5EED);
        install_bridge();
        prepare_machine();
        select_output_system(2, 0);
        glk_set_window(glk_window_open(nullptr, 0, 0, wintype_TextBuffer, main_window_rock));
        strid_t str = stream_open_path(path.c_str(), 0, 0, save_stream_rock);
        bool restored;
        {
            // Gone before the game runs on: a run that ends the program
            // leaves through exit and would leak it.
            MachineCopy before = copy_machine();
            restored = restore_game(str) == 0;
            if (!restored && !(copy_machine() == before)) {
                std::fputs("a failed restore changed the running game\n", stderr);
                std::abort();
            }
        }
        if (!restored)
            return;
        if (vm->end_mem <= round_trip_limit)
            check_round_trip();
        pop_stub(0xFFFFFFFF);
#ifdef VELLUM_INSTRUCTION_BUDGET
        vm->instruction_budget = instruction_budget_per_run;
#endif
        run_loop();
    });
    fuzz::reset();
    return 0;
}
