// Putting a decoded state in place. Everything that can fail is checked or
// allocated before the first byte of the running game changes.
#include <cstring>

#include "persist/savestate.h"
#include "vm/fatal.h"
#include "vm/heap.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/veneer.h"

void release_pending_state(PendingState &state)
{
    if (state.ram)
        vm_free(state.ram);
    if (state.heap)
        vm_free(state.heap);
    if (state.stack)
        vm_free(state.stack);
    state = PendingState{};
}

bool check_pending_state(const PendingState &state)
{
    if (!state.have_memory || !state.have_stack)
        return false;
    if (state.have_heap &&
        !heap_summary_valid(state.heap, state.heap_words, state.mem_size, initial_end_mem))
        return false;
    // The newest frame ends with the stub that the save pushed; restoring
    // pops it and stores -1 through it.
    glui32 len = state.stack_length;
    if (len < 24 || len % 4 != 0)
        return false;
    const unsigned char *s = state.stack;
    glui32 fs, type, addr, frame_length, locals_pos;
    std::memcpy(&fs, s + len - 4, 4);
    std::memcpy(&type, s + len - 16, 4);
    std::memcpy(&addr, s + len - 12, 4);
    if (fs % 4 != 0 || fs > len - 24)
        return false;
    std::memcpy(&frame_length, s + fs, 4);
    std::memcpy(&locals_pos, s + fs + 4, 4);
    if (locals_pos > frame_length || frame_length > len - fs - 16)
        return false;
    if (type > 3)
        return false;
    // A result stored into a local must land inside the frame's locals.
    if (type == 2) {
        glui32 locals = frame_length - locals_pos;
        if (locals < 4 || addr > locals - 4)
            return false;
    }
    return true;
}

int apply_pending_state(PendingState &state)
{
    glui32 old_size = end_mem;

    // The protected bytes keep the values they have now.
    glui32 keep_lo = protect_start > ram_start ? protect_start : ram_start;
    glui32 keep_hi = protect_end < old_size ? protect_end : old_size;
    unsigned char *kept = nullptr;
    if (keep_lo < keep_hi) {
        kept = static_cast<unsigned char *>(vm_malloc(keep_hi - keep_lo));
        if (!kept)
            return 1;
        std::memcpy(kept, vm_memory + keep_lo, keep_hi - keep_lo);
    }

    // Dropping the heap gives memory back; if the new size then cannot be
    // had, the old heap and its bytes go back in place.
    glui32 heap_count = 0;
    glui32 *heap_words = nullptr;
    unsigned char *heap_bytes = nullptr;
    glui32 heap_base = 0;
    if (heap_in_use()) {
        heap_base = heap_origin();
        if (heap_snapshot(&heap_count, &heap_words) != 0 ||
            !(heap_bytes = static_cast<unsigned char *>(vm_malloc(old_size - heap_base + 1)))) {
            if (heap_words)
                vm_free(heap_words);
            if (kept)
                vm_free(kept);
            return 1;
        }
        std::memcpy(heap_bytes, vm_memory + heap_base, old_size - heap_base);
    }

    heap_reset();
    if (resize_memory(state.mem_size, 0) != 0) {
        if (heap_words) {
            if (resize_memory(old_size, 0) != 0)
                vm_fatal("Memory could not be returned to its size before the restore.");
            std::memcpy(vm_memory + heap_base, heap_bytes, old_size - heap_base);
            heap_apply_summary(heap_count, heap_words);
        }
        vm_free(heap_words);
        vm_free(heap_bytes);
        vm_free(kept);
        return 1;
    }
    vm_free(heap_words);
    vm_free(heap_bytes);

    glui32 span = state.mem_size - ram_start;
    glui32 held = state.ram_length < span ? state.ram_length : span;
    std::memcpy(vm_memory + ram_start, state.ram, held);
    if (span > held)
        std::memset(vm_memory + ram_start + held, 0, span - held);
    if (kept) {
        glui32 hi = keep_hi < state.mem_size ? keep_hi : state.mem_size;
        if (keep_lo < hi)
            std::memcpy(vm_memory + keep_lo, kept, hi - keep_lo);
        vm_free(kept);
    }

    // The summary was checked against this memory size above, so the heap
    // accepts it.
    if (state.have_heap && state.heap_words > 0 && state.heap[0] != 0 &&
        heap_apply_summary(state.heap_words, state.heap) != 0)
        vm_fatal("The heap of the restored game could not be rebuilt.");

    std::memcpy(vm_stack, state.stack, state.stack_length);
    stack_ptr = state.stack_length;
    frame_ptr = 0;
    locals_start = 0;
    values_start = 0;
    // The support routines recognised are checked again.
    recheck_support_routines();
    return 0;
}
