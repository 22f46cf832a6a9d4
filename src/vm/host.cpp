#include "vm/host.h"

#include <cstdlib>
#include <ctime>

void *vm_malloc(size_t size) { return std::malloc(size ? size : 1); }

void *vm_calloc(size_t size) { return std::calloc(size ? size : 1, 1); }

void *vm_realloc(void *ptr, size_t size) { return std::realloc(ptr, size ? size : 1); }

void vm_free(void *ptr) { std::free(ptr); }

void vm_set_random(glui32 seed)
{
    if (seed == 0)
        seed = static_cast<glui32>(static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr))));
    std::srand(seed);
}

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
