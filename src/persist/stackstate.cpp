// The stack as saved games and snapshots keep it. Files hold it big-endian,
// converted frame by frame; snapshots hold the host-order bytes as they are.
#include <cstring>

#include "persist/savestate.h"
#include "vm/fatal.h"
#include "vm/frame.h"
#include "vm/host.h"
#include "vm/machine.h"

namespace {

// Reads a word in the order the bytes are in now, and writes it in the
// other order.
struct WordOrder {
    bool to_file;
    glui32 read4(const unsigned char *p) const
    {
        if (to_file) {
            glui32 v;
            std::memcpy(&v, p, 4);
            return v;
        }
        return load_be4(p);
    }
    void flip4(unsigned char *p) const
    {
        if (to_file) {
            glui32 v;
            std::memcpy(&v, p, 4);
            store_be4(p, v);
        } else {
            glui32 v = load_be4(p);
            std::memcpy(p, &v, 4);
        }
    }
    void flip2(unsigned char *p) const
    {
        if (to_file) {
            uint16_t v;
            std::memcpy(&v, p, 2);
            store_be2(p, v);
        } else {
            uint16_t v = static_cast<uint16_t>(load_be2(p));
            std::memcpy(p, &v, 2);
        }
    }
};

}  // namespace

bool convert_stack(unsigned char *bytes, glui32 length, bool to_file, glui32 *top_frame)
{
    WordOrder order{to_file};
    if (length % 4 != 0)
        return false;
    glui32 end = length;
    bool newest = true;
    while (end > 0) {
        // Every frame's values end in the call stub of the frame above it,
        // which names the frame's start; the frame lies below that stub.
        if (end < stub_size)
            return false;
        glui32 top = end - stub_size;
        glui32 fs = order.read4(bytes + top + stub_frame_ptr);
        if (!frame_start_fits(fs, top))
            return false;
        FrameHeader header{order.read4(bytes + fs + frame_length_at), order.read4(bytes + fs + locals_pos_at)};
        if (!frame_header_fits(header, fs, top))
            return false;
        order.flip4(bytes + fs + frame_length_at);
        order.flip4(bytes + fs + locals_pos_at);

        // The format list must fill the space up to the locals, padding
        // included, and the locals the space up to the values.
        glui32 list_end = fs + header.locals_pos;
        auto read_pair = [bytes, list_end](glui32 at, glui32 &width, glui32 &count) {
            if (list_end - at < 2)
                return false;
            width = bytes[at];
            count = bytes[at + 1];
            return true;
        };
        const LocalsFormat format = read_locals_format(fs + frame_header_size, read_pair, no_groups);
        if (format.status != LocalsFormat::complete || format.locals_pos() != header.locals_pos ||
            format.locals_bytes != header.frame_length - header.locals_pos)
            return false;

        // The locals in the other order, each by its width; the gaps between
        // groups and the padding become zero.
        unsigned char *locals = bytes + list_end;
        glui32 done = 0;
        read_locals_format(fs + frame_header_size, read_pair, [&](uint64_t offset, glui32 width, glui32 count) {
            while (done < offset)
                locals[done++] = 0;
            for (glui32 i = 0; i < count; i++, done += width) {
                if (width == 4)
                    order.flip4(locals + done);
                else if (width == 2)
                    order.flip2(locals + done);
            }
        });
        while (done < format.locals_bytes)
            locals[done++] = 0;
        glui32 frame_end = fs + header.frame_length;

        // The frame's values, up to the next frame (or the stack pointer).
        for (glui32 w = frame_end; w < end; w += 4)
            order.flip4(bytes + w);
        if (newest && top_frame)
            *top_frame = fs;
        newest = false;
        end = fs;
    }
    return true;
}

int encode_stack_state(SaveSink &sink)
{
    if (vm->stack_ptr == 0)
        return 0;
    unsigned char *copy = static_cast<unsigned char *>(vm_malloc(vm->stack_ptr));
    if (!copy)
        return 1;
    std::memcpy(copy, vm->stack, vm->stack_ptr);
    if (!convert_stack(copy, vm->stack_ptr, true, nullptr)) {
        vm_free(copy);
        vm_fatal("Inconsistent stack frame during save.");
    }
    bool ok = sink_write(sink, copy, vm->stack_ptr);
    vm_free(copy);
    return ok ? 0 : 1;
}

int decode_stack_state(SaveSource &source, glui32 length, bool big_endian, PendingState &state)
{
    if (state.have_stack || length > vm->stack_size || length % 4 != 0)
        return 1;
    unsigned char *bytes = static_cast<unsigned char *>(vm_malloc(length ? length : 1));
    if (!bytes)
        return 1;
    if (!source_read(source, bytes, length) ||
        (big_endian && !convert_stack(bytes, length, false, nullptr))) {
        vm_free(bytes);
        return 1;
    }
    state.have_stack = true;
    state.stack = bytes;
    state.stack_length = length;
    return 0;
}
