// The heap allocator. The heap does not exist until the first allocation;
// it then begins at the memory size of that moment and grows by enlarging
// VM memory, at least doubling each time. Segments tile the heap in address
// order; adjacent free segments are merged lazily by the next allocation
// that walks over them, so that mfree is only a search and a flag change.
#include "vm/heap.h"

#include <cstdint>

#include "vm/fatal.h"
#include "vm/host.h"
#include "vm/machine.h"

// A stretch of the heap in a doubly linked list running from heap_first to heap_last of the
// current machine. The record is host memory, start is a VM address, and start + length is where
// the next segment begins. Merging, growing and splitting all rely on that, because they only add
// or subtract lengths.
struct HeapSegment {
    glui32 start;
    glui32 length;
    bool is_free;
    HeapSegment *next;
    HeapSegment *prev;
};

namespace {

// Never returns null, so callers use the result unchecked: failing to get a record is fatal,
// whereas failing to enlarge VM memory makes heap_allocate return 0.
HeapSegment *new_segment(glui32 start, glui32 length, bool is_free)
{
    HeapSegment *seg = (HeapSegment *)vm_malloc(sizeof(HeapSegment));
    if (!seg)
        vm_fatal("Unable to allocate record for heap block.");
    seg->start = start;
    seg->length = length;
    seg->is_free = is_free;
    seg->next = nullptr;
    seg->prev = nullptr;
    return seg;
}

// Does no sorting or merging: the caller must pass a segment that begins where the last one ends.
void append_segment(HeapSegment *seg)
{
    Machine &machine = *vm;
    seg->prev = machine.heap_last;
    seg->next = nullptr;
    if (machine.heap_last)
        machine.heap_last->next = seg;
    else
        machine.heap_first = seg;
    machine.heap_last = seg;
}

void free_segments()
{
    Machine &machine = *vm;
    HeapSegment *seg = machine.heap_first;
    while (seg) {
        // The link is read before its record is freed.
        HeapSegment *next = seg->next;
        vm_free(seg);
        seg = next;
    }
    machine.heap_first = nullptr;
    machine.heap_last = nullptr;
}

} // namespace

bool heap_in_use() { return vm->heap_base != 0; }

glui32 heap_origin() { return vm->heap_base; }

// Takes the first free segment that is long enough, in address order, and enlarges memory only
// when the walk finds none. Addresses are not aligned: a 300-byte first request grows memory by
// 512, returns the old memory size and leaves 212 free bytes starting 300 bytes further on.
glui32 heap_allocate(glui32 length)
{
    Machine &machine = *vm;
    if (length == 0)
        vm_fatal("Heap allocation length must be positive.");

    HeapSegment *seg = machine.heap_first;
    while (seg) {
        if (seg->is_free && seg->length >= length)
            break;
        // Reached only when this free segment is too short, so it absorbs its free neighbour and
        // the loop tests it again without advancing. With three free segments of 100 bytes, a
        // request for 250 merges twice and settles on 300.
        if (seg->is_free && seg->next && seg->next->is_free) {
            HeapSegment *other = seg->next;
            seg->length += other->length;
            seg->next = other->next;
            if (other->next)
                other->next->prev = seg;
            // The absorbed record is about to be freed; heap_last must not keep pointing at it, as
            // the growth step below extends that segment.
            if (machine.heap_last == other)
                machine.heap_last = seg;
            vm_free(other);
            continue;
        }
        seg = seg->next;
    }

    if (!seg) {
        // Grow by the larger of the heap's size and the request, at least
        // 256 bytes, rounded up to a multiple of 256.
        uint64_t heap_size = machine.heap_base ? (uint64_t)(machine.end_mem - machine.heap_base) : 0;
        uint64_t growth = heap_size > length ? heap_size : (uint64_t)length;
        if (growth < 256)
            growth = 256;
        growth = (growth + 255) & ~(uint64_t)255;
        uint64_t new_size = (uint64_t)machine.end_mem + growth;
        // The sum is made in 64 bits, so a huge request cannot wrap round to a small size. Giving
        // up here changes no size, though merges already made remain.
        if (new_size > 0xFFFFFF00u)
            return 0;
        glui32 old_size = machine.end_mem;
        if (resize_memory((glui32)new_size, 1) != 0)
            return 0;
        // Set only after the resize succeeds, so a failed first allocation leaves the heap
        // inactive.
        if (!machine.heap_base)
            machine.heap_base = old_size;
        // The new bytes directly follow a free last segment, so they extend it. Growth is at least
        // the request, so the segment now fits either way.
        if (machine.heap_last && machine.heap_last->is_free) {
            machine.heap_last->length += (glui32)growth;
            seg = machine.heap_last;
        } else {
            seg = new_segment(old_size, (glui32)growth, true);
            append_segment(seg);
        }
    }

    // An exact fit is used whole, which keeps zero-length segments out of the list.
    if (seg->length != length) {
        HeapSegment *rest = new_segment(seg->start + length, seg->length - length, true);
        rest->prev = seg;
        rest->next = seg->next;
        if (seg->next)
            seg->next->prev = rest;
        else
            machine.heap_last = rest;
        seg->next = rest;
        seg->length = length;
    }
    seg->is_free = false;
    machine.heap_block_count++;
    return seg->start;
}

void heap_release(glui32 addr)
{
    Machine &machine = *vm;
    HeapSegment *seg = machine.heap_first;
    while (seg && seg->start != addr)
        seg = seg->next;
    // The start of a free segment is still found by the search, so the flag is what catches a
    // second release of the same block.
    if (!seg || seg->is_free)
        vm_fatal_value("Attempt to free unallocated address from heap.", addr);
    seg->is_free = true;
    machine.heap_block_count--;
    // Releasing the last block ends the heap; the next allocation begins a new one at the memory
    // size of that time.
    if (machine.heap_block_count <= 0)
        heap_reset();
}

void heap_reset()
{
    Machine &machine = *vm;
    free_segments();
    // heap_base is still needed here as the size to return to, so it is cleared only afterwards.
    // Without a heap there is nothing to resize.
    if (machine.heap_base != 0) {
        if (resize_memory(machine.heap_base, 1) != 0)
            vm_fatal_value("Unable to revert memory size when deactivating heap.", machine.heap_base);
    }
    machine.heap_base = 0;
    machine.heap_block_count = 0;
}

// With heap_base back at 0, heap_apply_summary can run afterwards.
void heap_discard()
{
    Machine &machine = *vm;
    free_segments();
    machine.heap_base = 0;
    machine.heap_block_count = 0;
}

int heap_snapshot(glui32 *word_count, glui32 **summary)
{
    Machine &machine = *vm;
    *word_count = 0;
    *summary = nullptr;
    if (!machine.heap_base)
        return 0;
    glui32 words = 2 + 2 * (glui32)machine.heap_block_count;
    glui32 *arr = (glui32 *)vm_malloc(sizeof(glui32) * words);
    if (!arr)
        return 1;
    arr[0] = machine.heap_base;
    arr[1] = (glui32)machine.heap_block_count;
    glui32 pairs = 0;
    for (HeapSegment *seg = machine.heap_first; seg; seg = seg->next) {
        if (seg->is_free)
            continue;
        // Stops before writing past the array if more blocks are in use than counted; the extra
        // increment makes the check below fail.
        if (pairs >= (glui32)machine.heap_block_count) {
            pairs++;
            break;
        }
        arr[2 + 2 * pairs] = seg->start;
        arr[3 + 2 * pairs] = seg->length;
        pairs++;
    }
    if (pairs != (glui32)machine.heap_block_count) {
        vm_free(arr);
        vm_fatal("Wrong number of active blocks in heap");
    }
    *word_count = words;
    *summary = arr;
    return 0;
}

int heap_apply_summary(glui32 word_count, const glui32 *summary)
{
    Machine &machine = *vm;
    if (machine.heap_base)
        vm_fatal("Heap active when heap_apply_summary called");
    // No words, or a zero start with a zero count, stands for an inactive heap and succeeds
    // without creating one.
    if (word_count == 0 || !summary || (word_count == 2 && summary[0] == 0 && summary[1] == 0))
        return 0;

    // Everything is checked before anything changes, so that a summary that
    // does not fit this memory leaves the heap inactive.
    if (word_count % 2 != 0)
        return 1;
    glui32 pairs = (word_count - 2) / 2;
    for (glui32 k = 1; k < pairs; k++) {
        // Compares each start with that of the pair before; equal or descending starts are fatal
        // instead of returning 1.
        if (summary[2 + 2 * k] <= summary[2 * k])
            vm_fatal("Heap block summary is out of order.");
    }
    glui32 base = summary[0];
    if (summary[1] != pairs || pairs == 0)
        return 1;
    if (base == 0 || base < machine.initial_end_mem || (base & 0xFF) != 0 || base > machine.end_mem)
        return 1;
    uint64_t cursor = base;
    for (glui32 k = 0; k < pairs; k++) {
        glui32 start = summary[2 + 2 * k];
        glui32 length = summary[3 + 2 * k];
        // The cursor is the end of the previous block, at first the heap's start, so this rejects
        // both overlaps and blocks below the heap.
        if (start < cursor || length == 0 || (uint64_t)start + length > machine.end_mem)
            return 1;
        cursor = (uint64_t)start + length;
    }

    machine.heap_base = base;
    machine.heap_block_count = (glsi32)pairs;
    glui32 pos = base;
    glui32 k = 0;
    // Free segments are not in the summary, so gaps between blocks and the space up to end_mem
    // become free ones. With base 0x1000, end_mem 0x1200 and one block (0x1010, 0x20), the list
    // becomes 0x10 free, 0x20 used and 0x1D0 free bytes.
    while (k < pairs || pos < machine.end_mem) {
        HeapSegment *seg;
        if (k < pairs && summary[2 + 2 * k] > pos) {
            seg = new_segment(pos, summary[2 + 2 * k] - pos, true);
        } else if (k < pairs) {
            seg = new_segment(summary[2 + 2 * k], summary[3 + 2 * k], false);
            k++;
        } else {
            seg = new_segment(pos, machine.end_mem - pos, true);
        }
        append_segment(seg);
        pos = seg->start + seg->length;
    }
    return 0;
}
