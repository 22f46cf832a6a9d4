// In-process benchmark of saveundo: a game with 100 KB of RAM (the size of
// the Inform 7 runtime's) takes a snapshot after every turn, a turn being
// the stores that a turn of that runtime makes: 6 word stores into each of
// 19 pages of 256 bytes, out of a working set of 64 pages of 12 words, so
// that 3 KB of RAM differ from the image in all. The chain fills to its 8
// snapshots and then drops the oldest at every turn, as in play.
//
//   bm_turn_stores           the turn's stores alone
//   bm_saveundo              the stores and the snapshot
//   bm_saveundo_restoreundo  the stores, a snapshot and rolling back to it
//
// The cost of a snapshot is bm_saveundo less bm_turn_stores.
#include <benchmark/benchmark.h>

#include <vector>

#include "persist/persist.h"
#include "vm/machine.h"

namespace {

constexpr glui32 rom_size = 0x10000;
constexpr glui32 ram_size = 0x19800;  // 104 KB
constexpr glui32 stack_bytes = 0x10000;
constexpr glui32 hot_pages = 64;
constexpr glui32 pages_per_turn = 19;
constexpr glui32 words_per_page = 12;
constexpr glui32 stores_per_page = 6;

void put_word(std::vector<unsigned char> &image, glui32 at, glui32 value)
{
    store_be4(image.data() + at, value);
}

// A header, a start function without locals that returns at once, and RAM
// filled with a pattern that has zeros in it.
std::vector<unsigned char> bench_image()
{
    std::vector<unsigned char> image(rom_size + ram_size, 0);
    const unsigned char magic[] = {'G', 'l', 'u', 'l'};
    std::copy(magic, magic + 4, image.begin());
    put_word(image, 4, 0x00030102);
    put_word(image, 8, rom_size);
    put_word(image, 12, rom_size + ram_size);
    put_word(image, 16, rom_size + ram_size);
    put_word(image, 20, stack_bytes);
    put_word(image, 24, 0x40);
    const unsigned char function[] = {0xC1, 0x00, 0x00, 0x31, 0x00};  // return 0
    std::copy(function, function + sizeof function, image.begin() + 0x40);
    glui32 seed = 12345;
    for (glui32 a = rom_size; a < rom_size + ram_size; a++) {
        seed = seed * 1103515245u + 12345u;
        image[a] = (seed >> 16) % 3 == 0 ? 0 : static_cast<unsigned char>(seed >> 24);
    }
    return image;
}

struct Machine {
    std::vector<unsigned char> image = bench_image();
    glui32 turn = 0;

    Machine()
    {
        use_image_buffer(image.data(), static_cast<glui32>(image.size()));
        prepare_machine();
        // A few frames' worth of stack, as a game has in the middle of a turn.
        for (int i = 0; i < 80; i++)
            stack_push(static_cast<glui32>(i));
    }
    ~Machine()
    {
        release_machine();
        use_image_buffer(nullptr, 0);
    }

    // One turn's stores: new values into half the words of 19 pages of the
    // working set.
    void play_turn()
    {
        for (glui32 k = 0; k < pages_per_turn; k++) {
            glui32 page = (turn * 7 + k * 3) % hot_pages;
            glui32 base = rom_size + page * (ram_size / hot_pages / 256) * 256;
            for (glui32 s = 0; s < stores_per_page; s++) {
                glui32 word = (turn + 2 * s) % words_per_page;
                mem_write4(base + 20 * word, 0x9E3779B9u * (turn + s + 1));
            }
        }
        turn++;
    }

    void save_undo()
    {
        push_stub(0, 0);
        pop_stub(push_undo());
    }
};

void bm_turn_stores(benchmark::State &state)
{
    Machine m;
    for (auto _ : state)
        m.play_turn();
}

void bm_saveundo(benchmark::State &state)
{
    Machine m;
    for (int i = 0; i < 16; i++) {
        m.play_turn();
        m.save_undo();
    }
    for (auto _ : state) {
        m.play_turn();
        m.save_undo();
    }
}

void bm_saveundo_restoreundo(benchmark::State &state)
{
    Machine m;
    for (auto _ : state) {
        m.play_turn();
        m.save_undo();
        if (pop_undo() == 0)
            pop_stub(0xFFFFFFFFu);
    }
}

}  // namespace

BENCHMARK(bm_turn_stores)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_saveundo)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_saveundo_restoreundo)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
