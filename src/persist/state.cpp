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

namespace {

// Reads a memory coding in order: a byte other than zero is a difference,
// a zero and a count n stand for n + 1 unchanged bytes. The coding was
// checked when it was read: a count follows every zero, and every byte it
// gives lies inside the memory it restores.
struct CodingCursor {
    const unsigned char *at;
    const unsigned char *end;
    glui32 zeros;  // unchanged bytes still due from the current run
};

// The next n differences; past the end of the coding memory is unchanged.
// Says whether any of them is not zero.
bool take_differences(CodingCursor &c, unsigned char *out, glui32 n)
{
    // Unchanged bytes first; they are written out only if a change follows.
    glui32 i = 0;
    for (;;) {
        if (c.zeros >= n - i) {
            c.zeros -= n - i;
            return false;
        }
        i += c.zeros;
        c.zeros = 0;
        if (c.at == c.end)
            return false;
        if (*c.at != 0)
            break;
        c.zeros = static_cast<glui32>(c.at[1]) + 1;
        c.at += 2;
    }
    std::memset(out, 0, i);
    while (i < n) {
        if (c.zeros > 0) {
            glui32 k = c.zeros < n - i ? c.zeros : n - i;
            std::memset(out + i, 0, k);
            c.zeros -= k;
            i += k;
        } else if (c.at == c.end) {
            std::memset(out + i, 0, n - i);
            break;
        } else if (*c.at != 0) {
            out[i++] = *c.at++;
        } else {
            c.zeros = static_cast<glui32>(c.at[1]) + 1;
            c.at += 2;
        }
    }
    return true;
}

// Writes the rest of the coding's bytes, from addr on, over memory that is
// zero there; each stretch of changed bytes is written and marked at once.
void write_coded_bytes(CodingCursor &c, glui32 addr)
{
    addr += c.zeros;
    while (c.at != c.end) {
        if (*c.at == 0) {
            addr += static_cast<glui32>(c.at[1]) + 1;
            c.at += 2;
            continue;
        }
        const unsigned char *run = c.at;
        while (c.at != c.end && *c.at != 0)
            c.at++;
        glui32 n = static_cast<glui32>(c.at - run);
        write_unprotected(addr, run, n);
        addr += n;
    }
}

// Puts in place memory as the coding describes it, outside the protected
// range.
void apply_memory_coding(const PendingState &state)
{
    // Below EXTSTART memory is the image's RAM changed by the coding: only
    // the pages that differ are written (and marked), so that the next
    // snapshot codes what the restore changed rather than all of RAM.
    CodingCursor cursor{state.memory_coding, state.memory_coding + state.memory_coding_length, 0};
    unsigned char page[page_size];
    for (glui32 addr = vm->ram_start; addr < vm->ext_start;) {
        glui32 n = page_size - addr % page_size;
        if (n > vm->ext_start - addr)
            n = vm->ext_start - addr;
        const unsigned char *image = vm->original_ram + (addr - vm->ram_start);
        const unsigned char *want = image;
        if (take_differences(cursor, page, n)) {
            for (glui32 i = 0; i < n; i++)
                page[i] ^= image[i];
            want = page;
        }
        if (vm->protect_start < vm->protect_end && addr < vm->protect_end && addr + n > vm->protect_start) {
            if (want == image) {
                std::memcpy(page, image, n);
                want = page;
            }
            glui32 lo = vm->protect_start > addr ? vm->protect_start : addr;
            glui32 hi = vm->protect_end < addr + n ? vm->protect_end : addr + n;
            std::memcpy(page + (lo - addr), vm->memory + lo, hi - lo);
        }
        if (std::memcmp(vm->memory + addr, want, n) != 0)
            std::memcpy(mark_written(addr, n), want, n);
        addr += n;
    }
    // From EXTSTART on memory is zero but for the bytes the coding gives, so
    // a long stretch of unchanged memory is stepped over in one go.
    clear_memory_from(vm->ext_start);
    write_coded_bytes(cursor, vm->ext_start);
}

}  // namespace

void release_pending_state(PendingState &state)
{
    if (state.memory_owned)
        vm_free(state.memory_owned);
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
        !heap_summary_valid(state.heap, state.heap_words, state.mem_size, vm->initial_end_mem))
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
    // Memory takes the restored size straight away, heap or no heap (the
    // size was checked when it was read); if it cannot, nothing has changed.
    if (resize_memory(state.mem_size, 1) != 0)
        return 1;
    heap_discard();

    // No byte of the protected range is written: the protected bytes that
    // existed keep their values, and those that did not are zero, as all
    // memory that grows.
    if (state.memory_held)
        restore_memory_pages(state.held_pages, state.held_count);
    else
        apply_memory_coding(state);

    // The summary was checked against this memory size above, so the heap
    // accepts it.
    if (state.have_heap && state.heap_words > 0 && state.heap[0] != 0 &&
        heap_apply_summary(state.heap_words, state.heap) != 0)
        vm_fatal("The heap of the restored game could not be rebuilt.");

    std::memcpy(vm->stack, state.stack, state.stack_length);
    vm->stack_ptr = state.stack_length;
    vm->frame_ptr = 0;
    vm->locals_start = 0;
    vm->values_start = 0;
    // The support routines recognised are checked again.
    recheck_support_routines();
    return 0;
}
