// In-process benchmark of the execution loop: runs bench/loop.ulx, a game
// without Glk calls, from a host buffer, set-up and release included.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "vm/machine.h"

namespace {

// An unopenable file and an empty one both give an empty vector, which run_image takes as failure.
std::vector<unsigned char> load_file(const char *path)
{
    std::vector<unsigned char> bytes;
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return bytes;
    unsigned char buffer[65536];
    size_t n;
    // A file of 70000 bytes arrives as 65536, then 4464; the next read returns 0 and ends the
    // loop.
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

void run_image(benchmark::State &state, const char *path)
{
    std::vector<unsigned char> image = load_file(path);
    if (image.empty()) {
        state.SkipWithError("cannot read the image");
        return;
    }
    use_image_buffer(image.data(), static_cast<glui32>(image.size()));
    for (auto _ : state) {
        prepare_machine();
        run_loop();
        release_machine();
    }
    // Withdrawn while the vector still exists, since its bytes are freed on return.
    use_image_buffer(nullptr, 0);
}

void bm_vm_loop(benchmark::State &state)
{
    // The macro must expand to a string literal, as the compiler joins it to the path.
    run_image(state, VELLUM_SOURCE_DIR "/bench/loop.ulx");
}

}  // namespace

BENCHMARK(bm_vm_loop)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
