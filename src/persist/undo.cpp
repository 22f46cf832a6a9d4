// Undo snapshots: one host buffer each, holding the memory length and data,
// the heap length and host-order summary, and the stack length and bytes.
#include <cstring>

#include "persist/persist.h"
#include "persist/savestate.h"
#include "vm/host.h"
#include "vm/machine.h"

void prepare_undo_store()
{
    release_undo_store();
    persist->undo_capacity = undo_store_size;
}

void release_undo_store()
{
    for (glui32 i = 0; i < persist->undo_count; i++) {
        vm_free(persist->undo_snapshots[i]);
        persist->undo_snapshots[i] = nullptr;
    }
    persist->undo_count = 0;
    persist->undo_capacity = 0;
}

// Fills in a section's length, written as a placeholder at `at`.
static void fill_length(unsigned char *buffer, glui32 at, glui32 length)
{
    store_be4(buffer + at, length);
}

unsigned char *encode_undo_state(glui32 &size)
{
    SaveSink sink;
    sink_open_buffer(sink);
    glui32 mem_at, heap_at, stack_at, heap_length;
    bool ok = true;
    mem_at = sink.position;
    ok = sink_write_word(sink, 0) && encode_memory_state(sink) == 0;
    glui32 mem_length = sink.position - mem_at - 4;
    heap_at = sink.position;
    ok = ok && sink_write_word(sink, 0) && encode_heap_state(sink, false, heap_length) == 0;
    stack_at = sink.position;
    ok = ok && sink_write_word(sink, 0) && encode_stack_state(sink, false) == 0;
    if (!ok) {
        sink_release(sink);
        return nullptr;
    }
    size = sink.position;
    unsigned char *snapshot = static_cast<unsigned char *>(vm_realloc(sink.buffer, size));
    if (!snapshot) {
        sink_release(sink);
        return nullptr;
    }
    fill_length(snapshot, mem_at, mem_length);
    fill_length(snapshot, heap_at, heap_length);
    fill_length(snapshot, stack_at, vm->stack_ptr);
    return snapshot;
}

glui32 push_undo()
{
    if (persist->undo_capacity == 0)
        return 1;
    glui32 size = 0;
    unsigned char *snapshot = encode_undo_state(size);
    if (!snapshot)
        return 1;

    if (persist->undo_count == persist->undo_capacity) {
        vm_free(persist->undo_snapshots[persist->undo_count - 1]);
        persist->undo_snapshots[persist->undo_count - 1] = nullptr;
        persist->undo_count--;
    }
    std::memmove(persist->undo_snapshots + 1, persist->undo_snapshots, persist->undo_count * sizeof persist->undo_snapshots[0]);
    std::memmove(persist->undo_sizes + 1, persist->undo_sizes, persist->undo_count * sizeof persist->undo_sizes[0]);
    persist->undo_snapshots[0] = snapshot;
    persist->undo_sizes[0] = size;
    persist->undo_count++;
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

glui32 pop_undo()
{
    if (persist->undo_capacity == 0 || persist->undo_count == 0)
        return 1;
    PendingState state{};
    int result = decode_undo_state(persist->undo_snapshots[0], persist->undo_sizes[0], state);
    if (result == 0)
        result = apply_pending_state(state);
    release_pending_state(state);
    if (result != 0)
        return 1;
    vm_free(persist->undo_snapshots[0]);
    persist->undo_count--;
    std::memmove(persist->undo_snapshots, persist->undo_snapshots + 1, persist->undo_count * sizeof persist->undo_snapshots[0]);
    std::memmove(persist->undo_sizes, persist->undo_sizes + 1, persist->undo_count * sizeof persist->undo_sizes[0]);
    persist->undo_snapshots[persist->undo_count] = nullptr;
    return 0;
}
