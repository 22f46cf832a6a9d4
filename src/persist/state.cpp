// Putting a decoded state in place. Everything that can fail is checked or
// allocated before the first byte of the running game changes.
#include <cstring>

#include "persist/persist.h"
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

    // The protected bytes that exist now keep the values they have.
    glui32 keep_lo = protect_start > ram_start ? protect_start : ram_start;
    glui32 keep_hi = protect_end < old_size ? protect_end : old_size;
    unsigned char *kept = nullptr;
    if (keep_lo < keep_hi) {
        kept = static_cast<unsigned char *>(vm_malloc(keep_hi - keep_lo));
        if (!kept)
            return 1;
        std::memcpy(kept, vm_memory + keep_lo, keep_hi - keep_lo);
    }

    // Memory takes the restored size straight away, heap or no heap (the
    // size was checked when it was read); if it cannot, nothing has changed.
    if (resize_memory(state.mem_size, 1) != 0) {
        vm_free(kept);
        return 1;
    }
    heap_discard();

    glui32 span = state.mem_size - ram_start;
    glui32 held = state.ram_length < span ? state.ram_length : span;
    // Only the pages that change are written (and marked), so that the next
    // snapshot codes what the restore changed rather than all of RAM.
    for (glui32 at = 0; at < held;) {
        glui32 addr = ram_start + at;
        glui32 n = page_size - addr % page_size;
        if (n > held - at)
            n = held - at;
        if (std::memcmp(vm_memory + addr, state.ram + at, n) != 0)
            std::memcpy(mark_written(addr, n), state.ram + at, n);
        at += n;
    }
    // The rest lies above EXTSTART: zero.
    clear_memory_from(ram_start + held);
    if (kept) {
        glui32 hi = keep_hi < state.mem_size ? keep_hi : state.mem_size;
        if (keep_lo < hi)
            std::memcpy(mark_written(keep_lo, hi - keep_lo), kept, hi - keep_lo);
        vm_free(kept);
    }
    // Protected bytes that did not exist before the restore are as all
    // memory that grows: zero.
    glui32 grown_lo = protect_start > old_size ? protect_start : old_size;
    glui32 grown_hi = protect_end < state.mem_size ? protect_end : state.mem_size;
    if (grown_lo < grown_hi)
        std::memset(mark_written(grown_lo, grown_hi - grown_lo), 0, grown_hi - grown_lo);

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
