// The pieces that saved games and undo snapshots share: where the bytes go
// (SaveSink) and come from (SaveSource), the encoders of memory, heap and
// stack, and their decoders.
//
// Decoding never touches the running machine. Every decoder fills in a
// PendingState, which is checked as a whole and only then applied, so a
// damaged file or snapshot leaves the game exactly as it was.
#pragma once

#include <cstddef>

#include "glk/glk.h"

enum SaveKind : int {
    save_kind_stream = 1,
    save_kind_buffer = 2,
};

// Where bytes go. Positions count from the start of this save, so a save
// into a stream that is not at its start is still patched in the right place.
struct SaveSink {
    SaveKind kind;
    strid_t stream;
    glui32 stream_base;      // stream position when the save began
    unsigned char *buffer;   // buffer sinks: owned until taken
    glui32 position;         // bytes written so far, or where a seek put us
    glui32 capacity;         // buffer sinks: bytes allocated
    glui32 length;           // the furthest position written
};

// Where bytes come from.
struct SaveSource {
    SaveKind kind;
    strid_t stream;
    const unsigned char *buffer;
    glui32 buffer_length;    // buffer sources: bytes available
    glui32 position;         // bytes consumed so far
};

void sink_open_stream(SaveSink &sink, strid_t stream);
void sink_open_buffer(SaveSink &sink);
// False when the bytes could not be written (a buffer that cannot grow).
bool sink_write(SaveSink &sink, const void *bytes, glui32 length);
bool sink_write_word(SaveSink &sink, glui32 value);   // big-endian
// The place of the next `length` bytes of a buffer sink, to be filled in by
// the caller; null for a stream sink, or when the buffer cannot grow.
unsigned char *sink_claim(SaveSink &sink, glui32 length);
// Makes room in a buffer sink for `length` more bytes at once (nothing for a
// stream sink); false when the buffer cannot grow.
bool sink_reserve(SaveSink &sink, uint64_t length);
void sink_seek(SaveSink &sink, glui32 position);
// Frees a buffer sink's buffer (if it was not taken).
void sink_release(SaveSink &sink);

void source_open_stream(SaveSource &source, strid_t stream);
void source_open_buffer(SaveSource &source, const unsigned char *buffer, glui32 length);
// False on a short read.
bool source_read(SaveSource &source, void *bytes, glui32 length);
bool source_read_word(SaveSource &source, glui32 &value);   // big-endian
bool source_skip(SaveSource &source, glui32 length);
// Makes `length` bytes available at *data: borrowed from a buffer source,
// read into a new host block (returned in *owned, to be freed with vm_free)
// from a stream. The block grows with what actually arrives, so a length
// claimed by a damaged file does not allocate more than the file holds.
bool source_take(SaveSource &source, glui32 length, const unsigned char **data,
                 unsigned char **owned);

struct PageCopy;

// The state a restore will put in place once all of it has been read and
// checked. Owns its arrays.
struct PendingState {
    bool have_memory;
    glui32 mem_size;          // the memory size to restore
    // The run-length coded difference of RAM from the image (zero beyond
    // EXTSTART), checked to stay inside mem_size; memory_owned holds it when
    // it was read from a stream rather than found in a snapshot.
    const unsigned char *memory_coding;
    glui32 memory_coding_length;
    unsigned char *memory_owned;
    // Or, for a state of the undo chain, the copies of the pages that
    // differed from the image then, in address order (the caller's block),
    // with the record of memory brought up to date since the last store.
    bool memory_held;
    PageCopy *const *held_pages;
    glui32 held_count;
    bool have_heap;
    glui32 *heap;             // heap summary words, host values, in address order
    glui32 heap_words;
    bool have_stack;
    unsigned char *stack;     // host-order stack bytes
    glui32 stack_length;
};

void release_pending_state(PendingState &state);

// Memory: the size word, then the difference from the image, run-length
// coded. Shared by files and snapshots. The encoder codes the copies it
// keeps of the pages that differ from the image; encode_memory_reference
// makes the same bytes from a walk over all of memory, for checking it.
int encode_memory_state(SaveSink &sink);
int encode_memory_reference(SaveSink &sink);
// An undo state's memory: the record of the pages that differ from the
// image, brought up to date and held under its generation (false when
// memory runs out); the chain's word that it let go of its oldest state,
// of its newest (`newest`), or of all of them, so that the copies no state
// holds any more go; and the copies that stood in the record at a
// generation, in address order, in a new block (vm_free; false when memory
// runs out), to be coded by encode_memory_pages as encode_memory_state
// coded them for a memory of `size` bytes.
bool hold_memory_pages(glui32 &size, glui32 &generation);
void memory_pages_released(bool newest);
bool held_memory_pages(glui32 generation, PageCopy **&copies, glui32 &count);
int encode_memory_pages(SaveSink &sink, glui32 size, PageCopy *const *copies, glui32 count);
// The record brought up to date with memory (which may number the
// generations again), and then held_memory_pages's copies for the state's
// generation; false when memory runs out. After a resize to the state's
// memory size, restore_memory_pages puts those copies' bytes in place, and
// the image's (zero from EXTSTART on) in every other page the record lists,
// except in the protected range; it writes and marks only the pages that
// change.
struct UndoState;
bool current_memory_pages(const UndoState &state, PageCopy **&copies, glui32 &count);
void restore_memory_pages(PageCopy *const *copies, glui32 count);
// The record's generations are numbered again, small, before one reaches
// this; skip_page_generations moves the record's generation on to `to` when
// it is below, as that many changes would (only their order counts), so
// that tests can come to the limit.
constexpr glui32 page_generation_limit = 0xFFFFFFF0u;
void skip_page_generations(glui32 to);
// At least the length of that coding.
uint64_t memory_coding_bound(glui32 size, glui32 count);
int decode_memory_state(SaveSource &source, glui32 length, PendingState &state);
// Writes n bytes at addr (zeros when bytes is null) and marks them written,
// except where they fall in the protected range, which is left as it is.
void write_unprotected(glui32 addr, const unsigned char *bytes, glui32 n);

// Heap summary words, big-endian for files, host order for snapshots. The
// encoder writes the file's form (undo states and snapshots are coded by
// undo's own coder) and reports how many bytes it wrote.
int encode_heap_state(SaveSink &sink, glui32 &length);
int decode_heap_state(SaveSource &source, glui32 length, bool big_endian, PendingState &state);

// The stack from offset 0 to the stack pointer: converted frame by frame to
// big-endian for files, copied as it is for snapshots. The encoder writes
// the file's form.
int encode_stack_state(SaveSink &sink);
int decode_stack_state(SaveSource &source, glui32 length, bool big_endian, PendingState &state);

// Converts stack bytes between host order and big-endian in place, newest
// frame first, checking every frame: its start, length, locals position and
// format list must stay inside the bytes given. `to_file` is true for host
// to big-endian. On success *top_frame holds the newest frame's start.
// Pure: touches nothing but the bytes.
bool convert_stack(unsigned char *bytes, glui32 length, bool to_file, glui32 *top_frame);

// Whether the words are a heap summary that fits a memory of mem_size bytes
// with the given initial size: an even count of at least 2, the right block
// count, a 256-aligned base not below the initial size, and blocks in
// strictly increasing, non-overlapping order inside [base, mem_size). An
// empty summary (no words, or base and count both 0) is valid. Pure.
bool heap_summary_valid(const glui32 *words, glui32 count, glui32 mem_size,
                        glui32 initial_size);

// Whether the pending state can be applied: memory and stack present, the
// heap summary fitting the memory size, and the stack ending with a call
// stub that stores a result (destination types 0 to 3).
bool check_pending_state(const PendingState &state);

// Replaces RAM (outside the protected range), the memory size, the heap and
// the stack with the pending state. 0 on success; 1 when memory could not
// be resized, in which case the game is left as it was.
int apply_pending_state(PendingState &state);

// An undo state: the memory coding, the heap summary and the stack, each
// after its length word, in one host block (vm_free), or null when memory
// runs out; and its decoding, checked as a whole (0, or 1 when damaged).
// A state of the chain is coded so when it is restored or put into a
// session snapshot (undo_state_bytes; its block is the state's own when
// owned is null).
unsigned char *encode_undo_state(glui32 &size);
struct UndoState;
const unsigned char *undo_state_bytes(const UndoState &state, glui32 &size, unsigned char *&owned);
int decode_undo_state(const unsigned char *snapshot, glui32 size, PendingState &state);

// Run-length coding of difference bytes. A non-zero byte stands for itself;
// (0, n) stands for n + 1 zero bytes. A run at the very end is not written.
struct RunEncoder {
    glui32 zeros;              // zero bytes waiting to be written
    unsigned char out[4096];   // staged output
    glui32 used;
};
void run_begin(RunEncoder &enc);
bool run_put(RunEncoder &enc, SaveSink &sink, const unsigned char *diffs, glui32 count);
bool run_end(RunEncoder &enc, SaveSink &sink);
