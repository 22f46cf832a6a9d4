#include "vm/host.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

void *vm_malloc(size_t size) { return std::malloc(size ? size : 1); }

void *vm_calloc(size_t size) { return std::calloc(size ? size : 1, 1); }

void *vm_realloc(void *ptr, size_t size) { return std::realloc(ptr, size ? size : 1); }

void vm_free(void *ptr) { std::free(ptr); }

// A seed that differs between processes and between runs, even for many
// sessions started at the same moment: the system's random source, or when
// that fails a nanosecond clock mixed with the process ID and a counter.
static glui32 fresh_seed()
{
    glui32 seed;
    if (getentropy(&seed, sizeof seed) == 0)
        return seed;
    static uint64_t calls = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    x ^= (static_cast<uint64_t>(getpid()) << 32) ^ (++calls * 0x9E3779B97F4A7C15u);
    // The finalising mix of splitmix64: every input bit reaches the low word.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return static_cast<glui32>(x ^ (x >> 31));
}

void vm_seed_random(glui32 seed) { std::srand(seed); }

void vm_set_random(glui32 seed) { vm_seed_random(seed ? seed : fresh_seed()); }

// Each draw is cut to 15 bits, whatever range the run-time's generator has.
static glui32 draw15() { return static_cast<glui32>(std::rand()) & 0x7FFF; }

glui32 vm_random()
{
    glui32 r1 = draw15();
    glui32 r2 = draw15();
    glui32 r3 = draw15();
    return (r1 << 24) ^ (r2 << 12) ^ r3;
}

void vm_sort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *))
{
    if (count > 1)
        std::qsort(base, count, size, compare);
}
