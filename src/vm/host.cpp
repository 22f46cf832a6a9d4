#include "vm/host.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VM_POISON(p, n) ((void)(p), (void)(n))
#define VM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

void *vm_malloc(size_t size) { return std::malloc(size ? size : 1); }

// Zeroed blocks are private anonymous mappings of whole pages. Every byte of
// a mapping past the block's size is zero, so a block that grows within its
// last page is zero there too; fresh pages come zero from the system. Under
// AddressSanitizer the bytes past the size are poisoned, as the C library's
// blocks end, so that a read beyond the end of memory is reported.
namespace {

// No swap is set aside for a mapping: a game that asks for far more memory
// than it uses is not refused for what it never touches.
#if defined(MAP_NORESERVE)
constexpr int map_flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#else
constexpr int map_flags = MAP_PRIVATE | MAP_ANONYMOUS;
#endif

size_t mapped_size(size_t size)
{
    static const size_t page = static_cast<size_t>(getpagesize());
    size = size ? size : 1;
    return (size + page - 1) / page * page;
}

}  // namespace

void *vm_zeroed_alloc(size_t size)
{
    size_t mapped = mapped_size(size);
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, map_flags, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    VM_POISON(static_cast<unsigned char *>(p) + size, mapped - size);
    return p;
}

void *vm_zeroed_alloc_filled(size_t size)
{
#if defined(MAP_POPULATE)
    size_t mapped = mapped_size(size);
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, map_flags | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    VM_POISON(static_cast<unsigned char *>(p) + size, mapped - size);
    return p;
#else
    return vm_zeroed_alloc(size);
#endif
}

void *vm_zeroed_resize(void *ptr, size_t old_size, size_t new_size)
{
    size_t old_mapped = mapped_size(old_size);
    size_t new_mapped = mapped_size(new_size);
    unsigned char *p = static_cast<unsigned char *>(ptr);
    // Only the tail past the size is poisoned; its shadow must not stay so
    // for pages that move or go. The shadow of the rest is left alone, so
    // that a mapping of gigabytes costs no shadow writes either.
    VM_UNPOISON(p + old_size, old_mapped - old_size);
    if (new_mapped != old_mapped) {
#if defined(__linux__)
        void *moved = mremap(p, old_mapped, new_mapped, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            VM_POISON(p + old_size, old_mapped - old_size);
            return nullptr;
        }
        p = static_cast<unsigned char *>(moved);
#else
        void *fresh = mmap(nullptr, new_mapped, PROT_READ | PROT_WRITE, map_flags, -1, 0);
        if (fresh == MAP_FAILED) {
            VM_POISON(p + old_size, old_mapped - old_size);
            return nullptr;
        }
        std::memcpy(fresh, p, old_size < new_size ? old_size : new_size);
        munmap(p, old_mapped);
        p = static_cast<unsigned char *>(fresh);
#endif
    }
    if (new_size < old_size) {
        // What the block gave up in its last page must read as zero when it
        // grows again.
        size_t end = old_size < new_mapped ? old_size : new_mapped;
        std::memset(p + new_size, 0, end - new_size);
    }
    VM_POISON(p + new_size, new_mapped - new_size);
    return p;
}

void vm_zeroed_free(void *ptr, size_t size)
{
    if (!ptr)
        return;
    size_t mapped = mapped_size(size);
    VM_UNPOISON(static_cast<unsigned char *>(ptr) + size, mapped - size);
    munmap(ptr, mapped);
}

namespace {

size_t page_bytes()
{
    static const size_t page = static_cast<size_t>(getpagesize());
    return page;
}

// Whether the file holds `length` bytes from offset: a mapping past its
// end would fault where it is read.
bool file_holds(int fd, uint64_t offset, uint64_t length)
{
    struct stat info;
    return fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
           offset + length <= static_cast<uint64_t>(info.st_size);
}

size_t map_file_pages(void *block, size_t limit, int fd, uint64_t offset, int protection)
{
    size_t page = page_bytes();
    size_t length = limit / page * page;
    if (length == 0 || offset % page != 0 || !file_holds(fd, offset, length) ||
        offset > static_cast<uint64_t>(INT64_MAX))
        return 0;
    void *p = mmap(block, length, protection, MAP_PRIVATE | MAP_FIXED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        // The pages the call may have taken come back zero.
        mmap(block, length, PROT_READ | PROT_WRITE, map_flags | MAP_FIXED, -1, 0);
        return 0;
    }
    return length;
}

}  // namespace

size_t vm_map_file_prefix(void *block, size_t limit, int fd, uint64_t offset)
{
    return map_file_pages(block, limit, fd, offset, PROT_READ);
}

size_t vm_map_file_copy_on_write(void *block, size_t limit, int fd, uint64_t offset)
{
    return map_file_pages(block, limit, fd, offset, PROT_READ | PROT_WRITE);
}

void *vm_mapped_resize(void *ptr, size_t old_size, size_t new_size, size_t prefix, size_t shared_end, int fd,
                       uint64_t offset)
{
    if (prefix == 0)
        return vm_zeroed_resize(ptr, old_size, new_size);
    // The file's pages lie below both sizes: the part after them is an
    // anonymous mapping of its own, which is resized in place when it can be.
    unsigned char *p = static_cast<unsigned char *>(ptr);
    size_t old_mapped = mapped_size(old_size);
    size_t new_mapped = mapped_size(new_size);
    if (new_mapped == old_mapped || (new_mapped > old_mapped && old_mapped > shared_end &&
        mremap(p + shared_end, old_mapped - shared_end, new_mapped - shared_end, 0) != MAP_FAILED)) {
        VM_UNPOISON(p + old_size, old_mapped - old_size);
        if (new_size < old_size)
            std::memset(p + new_size, 0, old_size - new_size);
        VM_POISON(p + new_size, new_mapped - new_size);
        return p;
    }
    if (new_mapped < old_mapped) {
        VM_UNPOISON(p + old_size, old_mapped - old_size);
        munmap(p + new_mapped, old_mapped - new_mapped);
        std::memset(p + new_size, 0, new_mapped - new_size);
        VM_POISON(p + new_size, new_mapped - new_size);
        return p;
    }
    // A new block, its prefix mapped again from the file, the pages shared
    // with the file copied, and the anonymous rest moved rather than copied
    // (a memory of gigabytes that the game never wrote costs nothing).
    unsigned char *fresh = static_cast<unsigned char *>(vm_zeroed_alloc(new_size));
    if (!fresh)
        return nullptr;
    if (vm_map_file_prefix(fresh, prefix, fd, offset) != prefix) {
        vm_zeroed_free(fresh, new_size);
        return nullptr;
    }
#if defined(__linux__)
    if (old_mapped > shared_end && shared_end % page_bytes() == 0) {
        VM_UNPOISON(p + old_size, old_mapped - old_size);
        if (mremap(p + shared_end, old_mapped - shared_end, old_mapped - shared_end, MREMAP_MAYMOVE | MREMAP_FIXED,
                   fresh + shared_end) != MAP_FAILED) {
            std::memcpy(fresh + prefix, p + prefix, shared_end - prefix);
            munmap(p, shared_end);
            return fresh;
        }
        VM_POISON(p + old_size, old_mapped - old_size);
    }
#endif
    std::memcpy(fresh + prefix, p + prefix, old_size - prefix);
    vm_zeroed_free(p, old_size);
    return fresh;
}

const unsigned char *vm_map_file(int fd, uint64_t offset, size_t length)
{
    size_t page = page_bytes();
    uint64_t base = offset / page * page;
    size_t skip = static_cast<size_t>(offset - base);
    if (length == 0 || !file_holds(fd, offset, length) || base > static_cast<uint64_t>(INT64_MAX))
        return nullptr;
    void *p = mmap(nullptr, length + skip, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(base));
    if (p == MAP_FAILED)
        return nullptr;
    return static_cast<const unsigned char *>(p) + skip;
}

void vm_unmap_file(const unsigned char *p, size_t length)
{
    if (!p)
        return;
    size_t page = page_bytes();
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = at / page * page;
    munmap(reinterpret_cast<void *>(base), length + (at - base));
}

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
    static std::atomic<uint64_t> calls{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    x ^= (static_cast<uint64_t>(getpid()) << 32) ^ (++calls * 0x9E3779B97F4A7C15u);
    // The finalising mix of splitmix64: every input bit reaches the low word.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return static_cast<glui32>(x ^ (x >> 31));
}

// The C library's additive generator with a state of its own: what rand()
// gives after srand(seed), without the process-wide state. Setting the
// state up seeds it.
void vm_seed_random(RandomState &r, glui32 seed)
{
    r.data = random_data{};
    initstate_r(seed, r.table, sizeof r.table, &r.data);
}

void vm_set_random(RandomState &r, glui32 seed) { vm_seed_random(r, seed ? seed : fresh_seed()); }

// Each draw is cut to 15 bits, whatever range the generator has.
static glui32 draw15(RandomState &r)
{
    int32_t v = 0;
    random_r(&r.data, &v);
    return static_cast<glui32>(v) & 0x7FFF;
}

glui32 vm_random(RandomState &r)
{
    // A generator nobody has seeded starts as the C library's does.
    if (!r.data.state)
        vm_seed_random(r, 1);
    glui32 r1 = draw15(r);
    glui32 r2 = draw15(r);
    glui32 r3 = draw15(r);
    return (r1 << 24) ^ (r2 << 12) ^ r3;
}

void vm_sort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *))
{
    if (count > 1)
        std::qsort(base, count, size, compare);
}

// The state's words: seeded, then the offsets of the front, rear, state and
// end pointers into the table, then the type, degree and separation.
constexpr glui32 random_words = 8;

void random_to_bytes(const RandomState &r, unsigned char *out)
{
    glui32 words[random_words] = {};
    const random_data &d = r.data;
    auto offset = [&](const int32_t *p) {
        return p ? static_cast<glui32>(reinterpret_cast<const char *>(p) - r.table) : 0u;
    };
    words[0] = d.state ? 1 : 0;
    if (d.state) {
        words[1] = offset(d.fptr);
        words[2] = offset(d.rptr);
        words[3] = offset(d.state);
        words[4] = offset(d.end_ptr);
        words[5] = static_cast<glui32>(d.rand_type);
        words[6] = static_cast<glui32>(d.rand_deg);
        words[7] = static_cast<glui32>(d.rand_sep);
    }
    std::memcpy(out, r.table, sizeof r.table);
    std::memcpy(out + sizeof r.table, words, sizeof words);
}

bool random_from_bytes(RandomState &r, const unsigned char *in)
{
    glui32 words[random_words];
    std::memcpy(words, in + sizeof r.table, sizeof words);
    RandomState next{};
    std::memcpy(next.table, in, sizeof next.table);
    if (words[0] == 0) {
        r = next;
        return true;
    }
    if (words[0] != 1)
        return false;
    // Every pointer lies inside the table on a word, the end at most at its end.
    for (int i = 1; i <= 4; i++) {
        glui32 limit = i == 4 ? sizeof next.table : sizeof next.table - 4;
        if (words[i] % 4 != 0 || words[i] > limit)
            return false;
    }
    // The C library keeps its state behind the table's first word.
    if (words[3] != 4 || words[3] + 4 * words[6] != words[4] || words[1] >= words[4] || words[2] >= words[4] || words[3] > words[1] || words[3] > words[2] ||
        words[5] > 4 || words[6] > 63 || words[7] > 63)
        return false;
    r = next;
    auto at = [&](glui32 off) { return reinterpret_cast<int32_t *>(r.table + off); };
    r.data.fptr = at(words[1]);
    r.data.rptr = at(words[2]);
    r.data.state = at(words[3]);
    r.data.end_ptr = at(words[4]);
    r.data.rand_type = static_cast<int>(words[5]);
    r.data.rand_deg = static_cast<int>(words[6]);
    r.data.rand_sep = static_cast<int>(words[7]);
    return true;
}
