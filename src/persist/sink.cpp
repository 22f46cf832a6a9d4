// Byte sinks and sources for saved games and undo snapshots.
#include <cstring>

#include "persist/savestate.h"
#include "vm/host.h"
#include "vm/machine.h"

// The base is taken from where the stream stands now, so the caller must have put the stream at
// its starting place first. Nothing is written here.
void sink_open_stream(SaveSink &sink, strid_t stream)
{
    sink = SaveSink{};
    sink.kind = save_kind_stream;
    sink.stream = stream;
    sink.stream_base = glk_stream_get_position(stream);
}

// Starts with no buffer at all; the first write or reservation allocates it. The whole sink is
// overwritten, so a buffer it still held must be released or taken beforehand.
void sink_open_buffer(SaveSink &sink)
{
    sink = SaveSink{};
    sink.kind = save_kind_buffer;
}

// Makes room in a buffer sink for everything up to `end`.
static bool buffer_room(SaveSink &sink, glui32 end)
{
    if (end <= sink.capacity)
        return true;
    // Keeps `end` + 1024 within 32 bits, so only the growth by half can pass the limit and be cut
    // back below.
    if (end > 0xFFFFFFFFu - 1024)
        return false;
    // Grows by half again, so that a long coding written a little at a
    // time is not copied over and over.
    uint64_t want = uint64_t{sink.capacity} + sink.capacity / 2;
    // The floor governs small buffers: an empty sink asked for 4 bytes gets 1028. From 4096 bytes,
    // asking for 4097 gives 6144, since half again is then the larger.
    if (want < uint64_t{end} + 1024)
        want = uint64_t{end} + 1024;
    glui32 grown = want > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<glui32>(want);
    // The result is held apart, so that a failure leaves the sink's buffer and capacity as they
    // were, for sink_release to free.
    void *p = vm_realloc(sink.buffer, grown);
    if (!p)
        return false;
    sink.buffer = static_cast<unsigned char *>(p);
    sink.capacity = grown;
    return true;
}

bool sink_reserve(SaveSink &sink, uint64_t length)
{
    if (sink.kind == save_kind_stream)
        return true;
    uint64_t end = uint64_t{sink.position} + length;
    return end <= 0xFFFFFFFFu && buffer_room(sink, static_cast<glui32>(end));
}

// `length` keeps the furthest end when a seek goes back: after 100 bytes, patching a word at 4
// leaves position 8 and length 100.
static void advance(SaveSink &sink, glui32 end)
{
    sink.position = end;
    if (end > sink.length)
        sink.length = end;
}

bool sink_write(SaveSink &sink, const void *bytes, glui32 length)
{
    if (length == 0)
        return true;
    // Compared by subtraction, because position + length could wrap round to a small end.
    if (length > 0xFFFFFFFFu - sink.position)
        return false;
    glui32 end = sink.position + length;
    if (sink.kind == save_kind_stream) {
        // This call returns no result, so a short write goes unnoticed here; write_save finds it
        // by comparing stream positions at the end.
        glk_put_buffer_stream(sink.stream, static_cast<char *>(const_cast<void *>(bytes)), length);
    } else {
        if (!buffer_room(sink, end))
            return false;
        std::memcpy(sink.buffer + sink.position, bytes, length);
    }
    advance(sink, end);
    return true;
}

// The position moves past the claimed bytes at once, so the caller must fill all of them. The
// pointer holds only until the buffer next grows, which may move it.
unsigned char *sink_claim(SaveSink &sink, glui32 length)
{
    if (sink.kind != save_kind_buffer || length > 0xFFFFFFFFu - sink.position)
        return nullptr;
    glui32 end = sink.position + length;
    if (!buffer_room(sink, end))
        return nullptr;
    unsigned char *at = sink.buffer + sink.position;
    advance(sink, end);
    return at;
}

bool sink_write_word(SaveSink &sink, glui32 value)
{
    unsigned char b[4];
    store_be4(b, value);
    return sink_write(sink, b, 4);
}

void sink_seek(SaveSink &sink, glui32 position)
{
    sink.position = position;
    if (sink.kind == save_kind_stream)
        glk_stream_set_position(sink.stream, static_cast<glsi32>(sink.stream_base + position),
                                seekmode_Start);
}

// Position and length are left alone, so the sink must be opened again before reuse. A second
// release does nothing.
void sink_release(SaveSink &sink)
{
    if (sink.buffer)
        vm_free(sink.buffer);
    sink.buffer = nullptr;
    sink.capacity = 0;
}

void source_open_stream(SaveSource &source, strid_t stream)
{
    source = SaveSource{};
    source.kind = save_kind_stream;
    source.stream = stream;
}

void source_open_buffer(SaveSource &source, const unsigned char *buffer, glui32 length)
{
    source = SaveSource{};
    source.kind = save_kind_buffer;
    source.buffer = buffer;
    source.buffer_length = length;
}

// True when a buffer source has length more bytes at its position.
static bool buffer_holds(const SaveSource &source, glui32 length)
{
    // The first test keeps the subtraction from wrapping.
    return source.position <= source.buffer_length && length <= source.buffer_length - source.position;
}

bool source_read(SaveSource &source, void *bytes, glui32 length)
{
    if (length == 0)
        return true;
    if (source.kind == save_kind_stream) {
        // A short read has already consumed stream bytes without moving `position`, so the caller
        // must give up rather than retry.
        glui32 got = glk_get_buffer_stream(source.stream, static_cast<char *>(bytes), length);
        if (got != length)
            return false;
    } else {
        // Snapshots are this program's own, but a bound costs one compare.
        if (!buffer_holds(source, length))
            return false;
        std::memcpy(bytes, source.buffer + source.position, length);
    }
    source.position += length;
    return true;
}

bool source_read_word(SaveSource &source, glui32 &value)
{
    unsigned char b[4];
    if (!source_read(source, b, 4))
        return false;
    value = load_be4(b);
    return true;
}

bool source_skip(SaveSource &source, glui32 length)
{
    if (source.kind == save_kind_buffer) {
        if (!buffer_holds(source, length))
            return false;
        source.position += length;
        return true;
    }
    // A stream is skipped by reading, so a file that ends early is noticed: 2500 bytes go as 1024,
    // 1024 and 452.
    unsigned char scratch[1024];
    while (length > 0) {
        glui32 n = length < sizeof scratch ? length : static_cast<glui32>(sizeof scratch);
        if (!source_read(source, scratch, n))
            return false;
        length -= n;
    }
    return true;
}

bool source_take(SaveSource &source, glui32 length, const unsigned char **data,
                 unsigned char **owned)
{
    *data = nullptr;
    *owned = nullptr;
    if (source.kind == save_kind_buffer) {
        if (!buffer_holds(source, length))
            return false;
        *data = source.buffer + source.position;
        source.position += length;
        return true;
    }
    // Read in growing steps: never allocate much more than has arrived.
    unsigned char *block = nullptr;
    glui32 have = 0;
    glui32 room = 0;
    while (have < length) {
        if (have == room) {
            // Room doubles after the first step: 200000 bytes are read with room for 65536,
            // 131072, then 200000.
            glui32 step = room < 65536 ? 65536 : room;
            glui32 want = length - have < step ? length : have + step;
            void *p = vm_realloc(block, want);
            if (!p) {
                vm_free(block);
                return false;
            }
            block = static_cast<unsigned char *>(p);
            room = want;
        }
        if (!source_read(source, block + have, room - have)) {
            vm_free(block);
            return false;
        }
        have = room;
    }
    *data = block;
    *owned = block;
    // A zero length from a stream succeeds with both pointers null.
    return true;
}
