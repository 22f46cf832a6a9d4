// The library's part of a session snapshot: its window with the pending
// input request, its memory streams with their contents, its file
// references, the current stream, what the game waits for, and the IDs the
// game knows them all by. Putting it back closes every object without
// handing anything back (the game's memory is the snapshot's already) and
// makes each again under its own ID, in the same order.
#include <cstring>
#include <new>
#include <vector>

#include "bridge/arrays.h"
#include "bridge/bridge.h"
#include "bridge/state.h"
#include "glk/library.h"
#include "vm/byte_reader.h"
#include "vm/machine.h"

namespace {

// How a stream of the list is kept.
enum StreamRecord : glui32 {
    record_window = 1,  // the window's own stream: made with the window
    record_memory = 2,  // a memory stream, with its contents
    record_kept = 3,    // the interpreter's own stream (the game file), kept as it is
};

// The flags word of a window.
constexpr glui32 flag_line = 1, flag_line_uni = 2, flag_char = 4, flag_char_uni = 8;

glui32 id_of(void *object, glui32 objclass) { return object_id(object, objclass); }

} // namespace

// The decoded form of a snapshot, filled by decode_glk_snapshot and read by apply_glk_snapshot. It
// holds plain values and IDs, no pointers to library objects, so it can exist while the old
// objects are still open. ID 0 stands for no stream.
struct GlkSnapshot {
    glui32 next_ids[object_class_count] = {};
    glui32 waiting = 0;
    bool prompt_shown = false;
    bool has_window = false;
    glui32 window_id = 0, window_rock = 0, window_flags = 0, line_addr = 0, line_length = 0, echo_id = 0;
    struct StreamPart {
        glui32 kind, id, rock, unicode, readable, writable, read_count, write_count;
        glui32 addr, length, position, extent;
        // Borrowed from the bytes given to decode_glk_snapshot, so those bytes must outlive the
        // last use of the snapshot. Null for an empty memory stream and for the other kinds.
        const unsigned char *contents;  // length elements, in the snapshot's bytes
    };
    std::vector<StreamPart> streams;  // oldest first
    glui32 current_id = 0;
    struct FileRefPart {
        glui32 id, rock, filetype, textmode, temporary;
        std::string name;
    };
    std::vector<FileRefPart> filerefs;  // oldest first
};

// Appends the records to out in exactly the order decode_glk_snapshot reads them, so a change to
// one needs the same change in the other. On failure error is set and out may already hold part of
// a snapshot, which the caller must discard.
bool encode_glk_snapshot(std::string &out, const char **error)
{
    GlkLibrary &lib = *tallow;
    // This runs before anything is written. It also guarantees that a stream reaching the loop
    // below is kept, a window's or a memory stream, which the choice of record kind there relies
    // on.
    for (Stream *s = lib.stream_list; s; s = s->next) {
        if (s->kind == stream_kind_window || s->kind == stream_kind_memory || s->kept)
            continue;
        *error = "The game has a file open (a transcript or a data file, say): a snapshot cannot carry it.";
        return false;
    }
    for (const ClassRegistry &reg : bridge->registries)
        put_word(out, reg.next_id);
    put_word(out, static_cast<glui32>(lib.waiting));
    put_word(out, lib.prompt_shown ? 1 : 0);

    Window *win = lib.root_window;
    put_word(out, win ? 1 : 0);
    if (win) {
        glui32 flags = (win->line_request ? flag_line : 0) | (win->line_request_uni ? flag_line_uni : 0) |
                       (win->char_request ? flag_char : 0) | (win->char_request_uni ? flag_char_uni : 0);
        glui32 line_addr = 0;
        // Without a line request the length stays 0 and so does the address; the decoder refuses a
        // length that comes without flag_line.
        glui32 line_length = win->line_request && win->line_buffer ? win->line_buffer_length : 0;
        // The window holds a host copy of the game's array, and a host pointer would mean nothing
        // after a restore. The game address is stored instead, so the copy can be made anew.
        if (line_length && !retained_array_address(win->line_buffer, line_addr)) {
            *error = "The game's input request cannot be taken into a snapshot.";
            return false;
        }
        put_word(out, id_of(win, gidisp_Class_Window));
        put_word(out, win->rock);
        put_word(out, flags);
        put_word(out, line_addr);
        put_word(out, line_length);
        put_word(out, id_of(win->echo_stream, gidisp_Class_Stream));
    }

    std::vector<Stream *> streams;
    for (Stream *s = lib.stream_list; s; s = s->next)
        streams.push_back(s);
    put_word(out, static_cast<glui32>(streams.size()));
    // The library's list runs from newest to oldest, so walking it backwards writes the oldest
    // first. The same is done for the file references below.
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
        Stream *s = *it;
        // The kept test comes first, so a kept stream gets record_kept whatever its own kind is.
        glui32 kind = s->kept ? record_kept : s->kind == stream_kind_window ? record_window : record_memory;
        put_word(out, kind);
        put_word(out, id_of(s, gidisp_Class_Stream));
        put_word(out, s->rock);
        put_word(out, s->read_count);
        put_word(out, s->write_count);
        // The other two kinds end here, after five words. That makes 20 bytes the shortest stream
        // record, the figure the decoder uses to bound the count.
        if (kind != record_memory)
            continue;
        glui32 addr = 0;
        const void *buffer = s->unicode ? static_cast<const void *>(s->buffer_uni) : s->buffer;
        if (s->buffer_length && !retained_array_address(buffer, addr)) {
            *error = "A memory stream of the game cannot be taken into a snapshot.";
            return false;
        }
        put_word(out, s->unicode ? 1 : 0);
        put_word(out, s->readable ? 1 : 0);
        put_word(out, s->writable ? 1 : 0);
        put_word(out, addr);
        put_word(out, s->buffer_length);
        put_word(out, s->position);
        put_word(out, s->extent);
        // The elements are copied just as they lie in memory, and applying copies them back the
        // same way. Ten Unicode elements add 40 bytes, ten Latin-1 elements add 10.
        if (s->buffer_length)
            out.append(static_cast<const char *>(buffer), size_t{s->buffer_length} * (s->unicode ? 4 : 1));
    }
    put_word(out, id_of(lib.current_stream, gidisp_Class_Stream));

    std::vector<FileRef *> filerefs;
    for (FileRef *f = lib.fileref_list; f; f = f->next)
        filerefs.push_back(f);
    put_word(out, static_cast<glui32>(filerefs.size()));
    for (auto it = filerefs.rbegin(); it != filerefs.rend(); ++it) {
        FileRef *f = *it;
        put_word(out, id_of(f, gidisp_Class_Fileref));
        put_word(out, f->rock);
        put_word(out, f->filetype);
        put_word(out, f->textmode ? 1 : 0);
        put_word(out, f->temporary ? 1 : 0);
        size_t n = std::strlen(f->filename);
        put_word(out, static_cast<glui32>(n));
        out.append(f->filename, n);
    }
    return true;
}

// Reads and checks everything without touching the library, so a damaged snapshot is refused while
// the running session is still whole. The caller owns the result and gives it to
// free_glk_snapshot. On failure the result is null, error is set and used is left alone.
GlkSnapshot *decode_glk_snapshot(const unsigned char *bytes, size_t length, size_t &used, glui32 mem_size,
                                 const char **error)
{
    GlkSnapshot *snap = new (std::nothrow) GlkSnapshot;
    if (!snap) {
        *error = "There is not enough memory to restore the snapshot.";
        return nullptr;
    }
    ByteReader in{bytes, bytes + length};
    bool ok = true;
    // Failure is sticky: once ok is false nothing more is read and the variables keep their
    // initial values. A run of words can therefore be read first and checked once at its end.
    auto word = [&](glui32 &v) {
        ok = ok && in.word(v);
        return ok;
    };
    // An array of count elements of size bytes at addr, in writable memory.
    auto fits = [&](glui32 addr, glui32 count, glui32 size) {
        // The sum is made in 64 bits so that it cannot wrap. Two words at 0xFFFFFFFC end at
        // 0x100000004, which is past any memory size; in 32 bits the end would come out as 4 and
        // pass.
        uint64_t end = uint64_t{addr} + uint64_t{count} * size;
        // An empty array passes with any address, since no memory is used for it.
        return count == 0 || (addr >= vm->ram_start && end <= mem_size);
    };
    std::vector<glui32> stream_ids, window_ids, fileref_ids;
    // Accepts an ID once per list and notes it. Zero is refused because it means no object; a
    // repeated ID would make lookups by ID ambiguous.
    auto unique = [](std::vector<glui32> &seen, glui32 id) {
        if (id == 0)
            return false;
        for (glui32 s : seen)
            if (s == id)
                return false;
        seen.push_back(id);
        return true;
    };

    for (glui32 &id : snap->next_ids)
        word(id);
    glui32 prompt = 0, has_window = 0, count = 0;
    word(snap->waiting);
    word(prompt);
    word(has_window);
    // The bound on waiting matters because the value is later cast straight to InputWait.
    ok = ok && snap->waiting <= 2 && prompt <= 1 && has_window <= 1;
    snap->prompt_shown = prompt == 1;
    snap->has_window = has_window == 1;
    if (ok && snap->has_window) {
        word(snap->window_id);
        word(snap->window_rock);
        word(snap->window_flags);
        word(snap->line_addr);
        word(snap->line_length);
        word(snap->echo_id);
        glui32 size = snap->window_flags & flag_line_uni ? 4 : 1;
        // Flags below 16 leave only the four known bits. A line and a character request together
        // are refused, as applying the snapshot makes one or the other.
        ok = ok && snap->window_flags < 16 && unique(window_ids, snap->window_id) &&
             fits(snap->line_addr, snap->line_length, size) &&
             ((snap->window_flags & flag_line) || snap->line_length == 0) &&
             !((snap->window_flags & flag_line) && (snap->window_flags & flag_char));
    }
    word(count);
    // Bounds the count by the bytes that remain, at 20 for the shortest record: with 100 bytes
    // left, at most 5 streams can follow. A wild count is refused before the loop starts.
    ok = ok && count <= static_cast<size_t>(in.end - in.at) / 20;
    bool window_stream = false;
    for (glui32 i = 0; ok && i < count; i++) {
        GlkSnapshot::StreamPart part{};
        word(part.kind);
        word(part.id);
        word(part.rock);
        word(part.read_count);
        word(part.write_count);
        ok = ok && part.kind >= record_window && part.kind <= record_kept && unique(stream_ids, part.id);
        if (ok && part.kind == record_window) {
            // Opening the window makes exactly one stream, so there may be one such record at
            // most, and only with a window. The check after the loop covers the opposite case, a
            // window without its stream.
            ok = snap->has_window && !window_stream;
            window_stream = true;
        }
        if (ok && part.kind == record_memory) {
            word(part.unicode);
            word(part.readable);
            word(part.writable);
            word(part.addr);
            word(part.length);
            word(part.position);
            word(part.extent);
            glui32 size = part.unicode ? 4 : 1;
            // Applying sets position and extent directly on the stream, so their order within the
            // length has to be proved here. A stream neither readable nor writable is refused, as
            // it has no matching file mode.
            ok = ok && part.unicode <= 1 && part.readable <= 1 && part.writable <= 1 &&
                 (part.readable || part.writable) && fits(part.addr, part.length, size) &&
                 part.position <= part.extent && part.extent <= part.length;
            if (ok && part.length)
                ok = (part.contents = in.take(size_t{part.length} * size)) != nullptr;
        }
        // A record that failed its checks is added too, but the loop then stops and the whole
        // snapshot is deleted.
        snap->streams.push_back(part);
    }
    ok = ok && window_stream == snap->has_window;
    word(snap->current_id);
    auto known_stream = [&](glui32 id) {
        for (glui32 s : stream_ids)
            if (s == id)
                return true;
        return id == 0;
    };
    // The echo stream's ID was read before the streams were, so it can be checked only now that
    // all their IDs are known.
    ok = ok && known_stream(snap->current_id) && known_stream(snap->echo_id);
    word(count);
    // A file reference takes at least six words, 24 bytes, before its name.
    ok = ok && count <= static_cast<size_t>(in.end - in.at) / 24;
    for (glui32 i = 0; ok && i < count; i++) {
        GlkSnapshot::FileRefPart part{};
        glui32 n = 0;
        word(part.id);
        word(part.rock);
        word(part.filetype);
        word(part.textmode);
        word(part.temporary);
        word(n);
        const unsigned char *name = ok ? in.take(n) : nullptr;
        // A zero byte inside the name is refused because the name is later passed on as a C string
        // and would be cut short there. The type must lie within the type mask, since text mode
        // travels in a word of its own.
        ok = ok && name && unique(fileref_ids, part.id) && part.textmode <= 1 && part.temporary <= 1 &&
             part.filetype <= fileusage_TypeMask && !std::memchr(name, 0, n);
        if (ok)
            part.name.assign(reinterpret_cast<const char *>(name), n);
        snap->filerefs.push_back(std::move(part));
    }
    if (!ok) {
        delete snap;
        *error = "The snapshot is damaged.";
        return nullptr;
    }
    // Tells the caller where this part ends; bytes after it are not examined.
    used = static_cast<size_t>(in.at - bytes);
    return snap;
}

void free_glk_snapshot(GlkSnapshot *snap) { delete snap; }

namespace {

// The next object of a class made gets this ID.
void next_id(glui32 objclass, glui32 id) { bridge->registries[objclass].next_id = id; }

// Leaves the library with only its kept streams and the bridge with no records. The hooks are put
// back before returning, because the objects made afterwards must register and retain their arrays
// as usual.
void close_every_object(GlkLibrary &lib)
{
    // Nothing goes back to the bridge, whose records are dropped whole below:
    // no copy is written back into memory that is the snapshot's now.
    RegisterObjectHook reg = lib.hook_register_object;
    UnregisterObjectHook unreg = lib.hook_unregister_object;
    RetainArrayHook retain = lib.hook_retain_array;
    UnretainArrayHook unretain = lib.hook_unretain_array;
    lib.hook_register_object = nullptr;
    lib.hook_unregister_object = nullptr;
    lib.hook_retain_array = nullptr;
    lib.hook_unretain_array = nullptr;
    if (lib.root_window)
        glk_window_close(lib.root_window, nullptr);
    for (Stream *s = lib.stream_list; s;) {
        // Read before the deletion, after which s must not be used.
        Stream *older = s->next;
        if (!s->kept)
            stream_delete(s);
        s = older;
    }
    while (lib.fileref_list)
        glk_fileref_destroy(lib.fileref_list);
    lib.current_stream = nullptr;
    // Kept streams survive this, but their dispatch rocks now point at freed entries. The caller
    // must register each again or clear its rock.
    free_registry_entries(*bridge);
    for (ClassRegistry &r : bridge->registries)
        for (RegistryEntry *&head : r.buckets)
            head = nullptr;
    free_array_copies(*bridge);
    bridge->grabbed_arrays = nullptr;
    lib.hook_register_object = reg;
    lib.hook_unregister_object = unreg;
    lib.hook_retain_array = retain;
    lib.hook_unretain_array = unretain;
}

} // namespace

// Expects a snapshot that passed decoding, with its source bytes still in place and the game's
// memory already restored. It does not free the snapshot. An object that cannot be made is
// skipped.
void apply_glk_snapshot(GlkSnapshot *snap)
{
    GlkLibrary &lib = *tallow;
    std::vector<Stream *> kept;
    for (Stream *s = lib.stream_list; s; s = s->next)
        if (s->kept)
            kept.push_back(s);
    close_every_object(lib);
    vm->error_window = nullptr;

    std::vector<Stream *> order;
    Window *win = nullptr;
    glui32 window_stream_id = 0;
    for (const GlkSnapshot::StreamPart &p : snap->streams)
        if (p.kind == record_window)
            window_stream_id = p.id;
    for (const GlkSnapshot::StreamPart &p : snap->streams) {
        Stream *str = nullptr;
        if (p.kind == record_window) {
            // One call opens both the window and its stream, and each takes the next ID of its
            // class, so both counters have to be set beforehand.
            next_id(gidisp_Class_Stream, window_stream_id);
            next_id(gidisp_Class_Window, snap->window_id);
            win = glk_window_open(nullptr, 0, 0, wintype_TextBuffer, snap->window_rock);
            str = win ? win->stream : nullptr;
        } else if (p.kind == record_kept) {
            // The game file: the same stream under the snapshot's ID. A
            // snapshot of another session may name more kept streams than
            // this one has; those stay closed.
            if (!kept.empty()) {
                // The kept list was gathered newest first, so its back is the oldest, matching the
                // records, which come oldest first.
                str = kept.back();
                kept.pop_back();
                next_id(gidisp_Class_Stream, p.id);
                str->dispatch_rock = library_register(str, gidisp_Class_Stream);
            }
        } else {
            next_id(gidisp_Class_Stream, p.id);
            glui32 fmode = p.readable && p.writable ? filemode_ReadWrite
                           : p.readable             ? filemode_Read
                                                    : filemode_Write;
            if (p.unicode) {
                // The contents come from the snapshot and not from the game's memory, because the
                // stream works on a host copy that the game's array may not reflect yet.
                glui32 *buf = p.length ? grab_word_array(p.addr, p.length, false) : nullptr;
                if (buf)
                    std::memcpy(buf, p.contents, size_t{p.length} * 4);
                str = glk_stream_open_memory_uni(buf, p.length, fmode, p.rock);
                // Released only after the open, which gives the library its chance to retain the
                // copy. A retained copy stays on the bridge's list.
                release_word_array(buf, p.addr, p.length, false);
            } else {
                char *buf = p.length ? grab_byte_array(p.addr, p.length, false) : nullptr;
                if (buf)
                    std::memcpy(buf, p.contents, p.length);
                str = glk_stream_open_memory(buf, p.length, fmode, p.rock);
                release_byte_array(buf, p.addr, p.length, false);
            }
            if (str) {
                // Opening starts the stream afresh, so its place is set afterwards.
                str->position = p.position;
                str->extent = p.extent;
            }
        }
        if (!str)
            continue;
        // Set for all three kinds, since the window's stream and a kept stream were not given the
        // recorded rock on the way here.
        str->rock = p.rock;
        str->read_count = p.read_count;
        str->write_count = p.write_count;
        order.push_back(str);
    }
    // The list as it was: newest first. Kept streams the snapshot did not
    // name are the game's no longer.
    for (Stream *s : kept) {
        // The rock still points at an entry that was freed with the registries. Putting the stream
        // at the front of the order makes it older than all the recorded ones.
        s->dispatch_rock.ptr = nullptr;
        order.insert(order.begin(), s);
    }
    // Kept streams never left the list, so the new ones were added around them in the wrong order.
    // Pushing from oldest to newest puts it right: A, B, C gives a list that starts at C.
    lib.stream_list = nullptr;
    for (Stream *s : order) {
        s->prev = nullptr;
        list_push(s, lib.stream_list);
    }

    if (win) {
        // Only the address and length of the line buffer were stored, so the array is grabbed
        // again from the restored memory. The final 0 asks for no text already typed.
        if (snap->window_flags & flag_line) {
            glui32 n = snap->line_length;
            if (snap->window_flags & flag_line_uni) {
                glui32 *buf = n ? grab_word_array(snap->line_addr, n, true) : nullptr;
                glk_request_line_event_uni(win, buf, n, 0);
                release_word_array(buf, snap->line_addr, n, false);
            } else {
                char *buf = n ? grab_byte_array(snap->line_addr, n, true) : nullptr;
                glk_request_line_event(win, buf, n, 0);
                release_byte_array(buf, snap->line_addr, n, false);
            }
        } else if (snap->window_flags & flag_char) {
            if (snap->window_flags & flag_char_uni)
                glk_request_char_event_uni(win);
            else
                glk_request_char_event(win);
        }
        // This and the current stream are looked up by ID, so they must wait until every stream is
        // registered again.
        win->echo_stream = stream_for_id(snap->echo_id);
    }
    lib.current_stream = stream_for_id(snap->current_id);

    for (const GlkSnapshot::FileRefPart &p : snap->filerefs) {
        next_id(gidisp_Class_Fileref, p.id);
        FileRef *f = fileref_new(p.name.c_str(), p.filetype | (p.textmode ? fileusage_TextMode : 0), p.rock);
        // A temporary file of another session is not this one's to remove.
        if (f)
            f->temporary = p.temporary && !lib.temp_dir.empty() &&
                           p.name.compare(0, lib.temp_dir.size(), lib.temp_dir) == 0;
    }
    // Comes after the last object is made, as each one moved its class's counter. If the last
    // stream made had ID 3 while others run up to 8, new streams could otherwise receive IDs
    // already in use.
    for (glui32 c = 0; c < object_class_count; c++)
        bridge->registries[c].next_id = snap->next_ids[c];
    lib.waiting = static_cast<InputWait>(snap->waiting);
    lib.prompt_shown = snap->prompt_shown;
    // Input sent before the restore belongs to the state just dropped and must not answer the
    // restored request.
    lib.line_sent = false;
    lib.key_sent = false;
    lib.sent_line.clear();
}
