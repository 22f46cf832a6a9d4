// Saved games: an IFF FORM of type "IFZS" holding "IFhd" (the first 128
// bytes of memory, which identify the game), "CMem" (memory as a difference
// from the game file), "MAll" (the heap summary) and "Stks" (the stack,
// big-endian frame by frame).
#include <cstring>

#include "glk/library.h"
#include "persist/persist.h"
#include "persist/savestate.h"
#include "vm/fatal.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/output.h"

namespace {

constexpr glui32 id(const char (&s)[5])
{
    return (static_cast<glui32>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<glui32>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<glui32>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<glui32>(static_cast<unsigned char>(s[3]));
}

constexpr glui32 id_form = id("FORM");
constexpr glui32 id_ifzs = id("IFZS");
constexpr glui32 id_ifhd = id("IFhd");
constexpr glui32 id_cmem = id("CMem");
constexpr glui32 id_mall = id("MAll");
constexpr glui32 id_stks = id("Stks");

// The identifying bytes at the start of memory.
constexpr glui32 ident_length = 128;

void require_glk_output()
{
    glui32 mode = 0, rock = 0;
    report_output_system(&mode, &rock);
    if (mode != 2)
        vm_fatal("Streams are only available in Glk I/O system.");
}

// Starts a chunk: its type and a length to be filled in later. `mark` is
// the position after the placeholder.
bool begin_chunk(SaveSink &sink, glui32 type, glui32 &mark)
{
    if (!sink_write_word(sink, type) || !sink_write_word(sink, 0))
        return false;
    mark = sink.position;
    return true;
}

// Ends a chunk whose body began at `mark`: its length, and a pad byte when
// the length is odd (the length does not count it).
bool end_chunk(SaveSink &sink, glui32 mark, glui32 &length)
{
    length = sink.position - mark;
    if (length % 2 != 0) {
        unsigned char pad = 0;
        if (!sink_write(sink, &pad, 1))
            return false;
    }
    return true;
}

bool patch(SaveSink &sink, glui32 mark, glui32 length)
{
    sink_seek(sink, mark - 4);
    return sink_write_word(sink, length);
}

int write_save(SaveSink &sink)
{
    glui32 form_mark, mem_mark, heap_mark, stack_mark;
    glui32 mem_length, heap_length, stack_length;
    if (!begin_chunk(sink, id_form, form_mark) || !sink_write_word(sink, id_ifzs))
        return 1;
    if (!sink_write_word(sink, id_ifhd) || !sink_write_word(sink, ident_length) ||
        !sink_write(sink, vm->memory, ident_length))
        return 1;

    if (!begin_chunk(sink, id_cmem, mem_mark) || encode_memory_state(sink) != 0 ||
        !end_chunk(sink, mem_mark, mem_length))
        return 1;
    if (!begin_chunk(sink, id_mall, heap_mark) ||
        encode_heap_state(sink, heap_length) != 0)
        return 1;
    if (!begin_chunk(sink, id_stks, stack_mark) || encode_stack_state(sink) != 0 ||
        !end_chunk(sink, stack_mark, stack_length))
        return 1;

    glui32 total = sink.position;
    // A stream that took fewer bytes than were written to it (one that is
    // not writable, or a memory stream that ran out of room) holds no save.
    if (glk_stream_get_position(sink.stream) != sink.stream_base + total)
        return 1;
    if (!patch(sink, mem_mark, mem_length) || !patch(sink, heap_mark, heap_length) ||
        !patch(sink, stack_mark, stack_length) || !patch(sink, form_mark, total - 8))
        return 1;
    // Leave the stream after the save, so that nothing written to it later
    // lands inside the saved game.
    sink_seek(sink, total);
    return 0;
}

// Reads the whole file into `state`, checking every chunk. Nothing in the
// running game changes here.
int read_save(SaveSource &source, PendingState &state)
{
    glui32 form, form_length, form_type;
    if (!source_read_word(source, form) || form != id_form)
        return 1;
    if (!source_read_word(source, form_length) || !source_read_word(source, form_type) ||
        form_type != id_ifzs || form_length < 4)
        return 1;
    uint64_t form_end = 8 + static_cast<uint64_t>(form_length);
    bool have_ident = false;
    while (source.position < form_end) {
        glui32 type, length;
        if (form_end - source.position < 8)
            return 1;
        if (!source_read_word(source, type) || !source_read_word(source, length))
            return 1;
        glui32 mark = source.position;
        if (length > form_end - mark)
            return 1;
        int bad = 0;
        if (type == id_ifhd) {
            unsigned char ident[ident_length];
            bad = have_ident || length != ident_length || !source_read(source, ident, ident_length) ||
                  std::memcmp(ident, vm->memory, ident_length) != 0;
            have_ident = true;
        } else if (type == id_cmem) {
            bad = decode_memory_state(source, length, state);
        } else if (type == id_mall) {
            bad = decode_heap_state(source, length, true, state);
        } else if (type == id_stks) {
            bad = decode_stack_state(source, length, true, state);
        } else {
            bad = !source_skip(source, length);
        }
        if (bad || source.position != mark + length)
            return 1;
        if (length % 2 != 0 && source.position < form_end) {
            unsigned char pad;
            if (!source_read(source, &pad, 1))
                return 1;
        }
    }
    if (!have_ident || !check_pending_state(state))
        return 1;
    return 0;
}

}  // namespace

glui32 save_game(strid_t stream)
{
    require_glk_output();
    if (!stream || !stream_writable(stream) || stream_kind(stream) == stream_kind_window)
        return 1;
    SaveSink sink;
    sink_open_stream(sink, stream);
    int result = write_save(sink);
    // A write that the file did not take (a full disk) shows only once the
    // buffered bytes are pushed out and synced, and a save written beside
    // its target is done only once it has the target's name: the game is
    // told of success only with the save in place.
    if (result == 0 && !stream_commit(stream))
        result = 1;
    if (result != 0)
        stream_mark_broken(stream);
    return result == 0 ? 0 : 1;
}

glui32 restore_game(strid_t stream)
{
    require_glk_output();
    if (!stream || !stream_readable(stream))
        return 1;
    SaveSource source;
    source_open_stream(source, stream);
    PendingState state{};
    int result = read_save(source, state);
    if (result == 0)
        result = apply_pending_state(state);
    release_pending_state(state);
    return result == 0 ? 0 : 1;
}
