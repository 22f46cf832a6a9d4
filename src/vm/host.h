// Host services: memory, pseudo-random numbers and sorting, behind thin
// wrappers so that the rest of the interpreter stays independent of the
// run-time and so that the game's random numbers are made in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

typedef uint32_t glui32;

// The host's allocation; the memory is not cleared. Null on failure.
void *vm_malloc(size_t size);
// Memory for the machine's image: whole pages straight from the system,
// zero without being written, so memory that is never used costs nothing.
// `size` bytes are usable. Null on failure.
void *vm_zeroed_alloc(size_t size);
// The same for a block whose every page is about to be used (a hash table
// is written all over): its pages are had from the system in one go rather
// than one fault at a time.
void *vm_zeroed_alloc_filled(size_t size);
// Resizes a block of vm_zeroed_alloc from old_size to new_size bytes,
// keeping the bytes both sizes share (the block may move). The bytes it
// adds are zero, however the block was used before it shrank, and nothing
// is written to make them so beyond the tail of one page. On failure the
// block is unchanged and null is returned.
void *vm_zeroed_resize(void *ptr, size_t old_size, size_t new_size);
// Gives a block of vm_zeroed_alloc of `size` bytes back to the system.
void vm_zeroed_free(void *ptr, size_t size);

// File pages in place of copies. A block of vm_zeroed_alloc may begin with
// pages of a file: vm_map_file_prefix puts the file's bytes from `offset`
// (a multiple of the page size) over the block's first whole pages below
// `limit`, read-only, and returns how many bytes it mapped: 0 (and the
// block unchanged) when the file is not that long or the system refuses.
// The bytes stay the file's: a store into them is a fault, so only bytes
// nothing writes are mapped. Such a block is resized with
// vm_mapped_resize (the same as vm_zeroed_resize, the mapped prefix kept,
// mapped again where the block moves) and freed with vm_zeroed_free.
size_t vm_map_file_prefix(void *block, size_t limit, int fd, uint64_t offset);
// The same, but the pages are the block's own to write: each becomes a
// private copy when it is first stored into, and reads the file's bytes
// until then. Only for a file that cannot change while the block lives (a
// sealed memory file).
size_t vm_map_file_copy_on_write(void *block, size_t limit, int fd, uint64_t offset);
// Such pages may follow the read-only prefix, up to `shared_end` (the
// prefix's own end when there are none); where the block moves they become
// a copy of their own.
void *vm_mapped_resize(void *ptr, size_t old_size, size_t new_size, size_t prefix, size_t shared_end, int fd,
                       uint64_t offset);
// `length` bytes of a file from `offset` (any offset), read-only, or null
// when the file is not that long or the system refuses; freed with
// vm_unmap_file(p, length).
const unsigned char *vm_map_file(int fd, uint64_t offset, size_t length);
void vm_unmap_file(const unsigned char *p, size_t length);
// The host's reallocation; on failure the old block is unchanged and still
// owned by the caller, and null is returned.
void *vm_realloc(void *ptr, size_t size);
void vm_free(void *ptr);

// A generator of the run-time's kind (the same sequence for the same seed),
// one per machine. Its state points into itself: it is never copied.
struct RandomState {
    random_data data;
    char table[128];
};

// Seeds the generator; 0 seeds it afresh, from the system's random source,
// so that no two runs share a sequence.
void vm_set_random(RandomState &r, glui32 seed);
// Seeds the generator with exactly this value, 0 included (-s SEED).
void vm_seed_random(RandomState &r, glui32 seed);
// The next random word, built from three 15-bit draws. A generator that
// was never seeded is seeded with 1 first.
glui32 vm_random(RandomState &r);

// The generator's whole state as random_state_bytes bytes, and back (false,
// leaving r as it was, for bytes no generator could have).
constexpr size_t random_state_bytes = 128 + 8 * 4;
void random_to_bytes(const RandomState &r, unsigned char *out);
bool random_from_bytes(RandomState &r, const unsigned char *in);

// The host's in-place sort.
void vm_sort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *));
