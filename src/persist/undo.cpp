// The undo chain. A state taken by saveundo holds the copies of the pages
// that differed from the image (memstate.cpp) and one host buffer with the
// heap and stack sections; restoreundo puts those copies back as they are,
// and the state is coded as a whole (the memory length and coding, the heap
// length and host-order summary, the stack length and bytes) only when it
// is put into a session snapshot, or restored with too little memory to
// find its copies. A state
// that leaves the chain is released, and the page copies told, once the
// chain is in order again.
#include <cstring>
#include <utility>

#include "persist/persist.h"
#include "persist/savestate.h"
#include "vm/heap.h"
#include "vm/host.h"
#include "vm/machine.h"

namespace {

void release_state(UndoState &state)
{
    // The larger block stays for the next state.
    if (state.bytes_room > persist->spare_bytes_room) {
        std::swap(state.bytes, persist->spare_bytes);
        persist->spare_bytes_room = state.bytes_room;
    }
    vm_free(state.bytes);
    state = UndoState{};
}

// Appends the heap and stack sections, each after its length word: the
// host-order summary and stack bytes, as snapshots keep them. The first length word is
// claimed alone, so that a new block has the sink's room for a word (a
// kilobyte more), and the rest in one piece.
bool encode_heap_and_stack(SaveSink &sink)
{
    glui32 count = 0;
    glui32 *words = nullptr;
    if (heap_snapshot(&count, &words) != 0)
        return false;
    glui32 heap_length = count * 4;
    glui32 heap_at = sink.position;
    uint64_t rest = 4 + uint64_t{heap_length} + vm->stack_ptr;
    unsigned char *at = nullptr;
    if (rest <= 0xFFFFFFFFu && sink_claim(sink, 4))
        at = sink_claim(sink, static_cast<glui32>(rest));
    if (at) {
        store_be4(sink.buffer + heap_at, heap_length);
        if (heap_length > 0)
            std::memcpy(at, words, heap_length);
        store_be4(at + heap_length, vm->stack_ptr);
        std::memcpy(at + 4 + heap_length, vm->stack, vm->stack_ptr);
    }
    vm_free(words);
    return at != nullptr;
}

// Gives up the sink's bytes as a block of their own size, or null.
unsigned char *take_buffer(SaveSink &sink, glui32 &size)
{
    size = sink.position;
    unsigned char *bytes = static_cast<unsigned char *>(vm_realloc(sink.buffer, size ? size : 1));
    if (!bytes) {
        sink_release(sink);
        return nullptr;
    }
    return bytes;
}

}  // namespace

// Releasing first frees the snapshots of an earlier run, and the order matters: release_undo_store
// also zeroes the capacity, so setting it before the call would leave undo switched off.
void prepare_undo_store()
{
    release_undo_store();
    persist->undo_capacity = undo_store_size;
}

void release_undo_store()
{
    for (glui32 i = 0; i < persist->undo_count; i++)
        release_state(persist->undo[i]);
    persist->undo_count = 0;
    persist->undo_capacity = 0;
    memory_pages_released(false);
    vm_free(persist->spare_bytes);
    persist->spare_bytes = nullptr;
    persist->spare_bytes_room = 0;
}

unsigned char *encode_undo_state(glui32 &size)
{
    SaveSink sink;
    sink_open_buffer(sink);
    bool ok = sink_write_word(sink, 0) && encode_memory_state(sink) == 0;
    glui32 mem_length = sink.position - 4;
    if (!ok || !encode_heap_and_stack(sink)) {
        sink_release(sink);
        return nullptr;
    }
    store_be4(sink.buffer, mem_length);
    return take_buffer(sink, size);
}

const unsigned char *undo_state_bytes(const UndoState &state, glui32 &size, unsigned char *&owned)
{
    owned = nullptr;
    if (state.coded) {
        size = state.size;
        return state.bytes;
    }
    // The whole coding in one block, used where it lies and then freed.
    PageCopy **pages;
    glui32 page_count;
    if (!held_memory_pages(state.generation, pages, page_count))
        return nullptr;
    SaveSink sink;
    sink_open_buffer(sink);
    uint64_t bound = 4 + memory_coding_bound(state.mem_size, page_count) + state.size;
    bool ok = (bound > 0xFFFFFFFFu || sink_reserve(sink, bound)) && sink_write_word(sink, 0) &&
              encode_memory_pages(sink, state.mem_size, pages, page_count) == 0;
    vm_free(pages);
    glui32 mem_length = sink.position - 4;
    if (!ok || !sink_write(sink, state.bytes, state.size)) {
        sink_release(sink);
        return nullptr;
    }
    store_be4(sink.buffer, mem_length);
    size = sink.position;
    owned = sink.buffer;
    return owned;
}

glui32 push_undo()
{
    if (persist->undo_capacity == 0)
        return 1;
    UndoState state{};
    SaveSink sink;
    sink_open_buffer(sink);
    // The sections go into the block a released state left, kept at its room.
    sink.buffer = persist->spare_bytes;
    sink.capacity = persist->spare_bytes_room;
    persist->spare_bytes = nullptr;
    persist->spare_bytes_room = 0;
    if (!encode_heap_and_stack(sink)) {
        sink_release(sink);
        return 1;
    }
    state.bytes = sink.buffer;
    state.size = sink.position;
    state.bytes_room = sink.capacity;
    if (!hold_memory_pages(state.mem_size, state.generation)) {
        vm_free(state.bytes);
        return 1;
    }

    bool full = persist->undo_count == persist->undo_capacity;
    if (full)
        release_state(persist->undo[--persist->undo_count]);
    std::memmove(persist->undo + 1, persist->undo, persist->undo_count * sizeof persist->undo[0]);
    persist->undo[0] = state;
    persist->undo_count++;
    if (full)
        memory_pages_released(false);
    return 0;
}

int decode_undo_state(const unsigned char *snapshot, glui32 size, PendingState &state)
{
    SaveSource source;
    source_open_buffer(source, snapshot, size);
    glui32 length;
    if (!source_read_word(source, length) || decode_memory_state(source, length, state) != 0)
        return 1;
    if (!source_read_word(source, length) || decode_heap_state(source, length, false, state) != 0)
        return 1;
    if (!source_read_word(source, length) || decode_stack_state(source, length, false, state) != 0)
        return 1;
    if (source.position != size)
        return 1;
    return check_pending_state(state) ? 0 : 1;
}

// Puts a state that holds page copies in place straight from them: 0, 1
// when it could not be (the game as it was), or -1 when memory ran out
// before the copies were found, for the coding to be tried.
int restore_held_state(const UndoState &held)
{
    PendingState state{};
    SaveSource source;
    source_open_buffer(source, held.bytes, held.size);
    glui32 length;
    if (!source_read_word(source, length) || decode_heap_state(source, length, false, state) != 0 ||
        !source_read_word(source, length) || decode_stack_state(source, length, false, state) != 0 ||
        source.position != held.size) {
        release_pending_state(state);
        return 1;
    }
    state.have_memory = true;
    state.mem_size = held.mem_size;
    PageCopy **pages;
    glui32 page_count;
    if (!current_memory_pages(held, pages, page_count)) {
        release_pending_state(state);
        return -1;
    }
    state.memory_held = true;
    state.held_pages = pages;
    state.held_count = page_count;
    int result = check_pending_state(state) ? apply_pending_state(state) : 1;
    release_pending_state(state);
    vm_free(pages);
    return result;
}

glui32 pop_undo()
{
    if (persist->undo_capacity == 0 || persist->undo_count == 0)
        return 1;
    int result = persist->undo[0].coded ? -1 : restore_held_state(persist->undo[0]);
    if (result < 0) {
        glui32 size;
        unsigned char *owned;
        const unsigned char *bytes = undo_state_bytes(persist->undo[0], size, owned);
        if (!bytes)
            return 1;
        PendingState state{};
        result = decode_undo_state(bytes, size, state);
        if (result == 0)
            result = apply_pending_state(state);
        release_pending_state(state);
        vm_free(owned);
    }
    if (result != 0)
        return 1;
    release_state(persist->undo[0]);
    persist->undo_count--;
    std::memmove(persist->undo, persist->undo + 1, persist->undo_count * sizeof persist->undo[0]);
    persist->undo[persist->undo_count] = UndoState{};
    memory_pages_released(true);
    return 0;
}
