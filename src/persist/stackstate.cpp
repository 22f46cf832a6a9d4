// The stack as saved games and snapshots keep it. Files hold it big-endian,
// converted frame by frame; snapshots hold the host-order bytes as they are.
#include <cstring>

#include "persist/savestate.h"
#include "vm/fatal.h"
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

// The call stub at the top of every frame's values is 16 bytes; its last
// word is the start of the frame it belongs to.
constexpr glui32 stub_size = 16;

}  // namespace

bool convert_stack(unsigned char *bytes, glui32 length, bool to_file, glui32 *top_frame)
{
    WordOrder order{to_file};
    if (length % 4 != 0)
        return false;
    glui32 end = length;
    bool newest = true;
    while (end > 0) {
        glui32 fs = order.read4(bytes + end - 4);
        // The frame lies below the stub whose last word named it.
        if (fs % 4 != 0 || fs > end || end - fs < 8 + stub_size)
            return false;
        glui32 room = end - fs;
        glui32 frame_length = order.read4(bytes + fs);
        glui32 locals_pos = order.read4(bytes + fs + 4);
        if (frame_length % 4 != 0 || locals_pos % 4 != 0 || locals_pos < 8 ||
            locals_pos > frame_length || frame_length > room - stub_size)
            return false;
        order.flip4(bytes + fs);
        order.flip4(bytes + fs + 4);

        // The format list: pairs up to (0, 0), padded to whole words.
        glui32 list_end = fs + locals_pos;
        glui32 p = fs + 8;
        glui32 pairs = 0;
        for (;;) {
            if (list_end - p < 2)
                return false;
            unsigned char type = bytes[p];
            p += 2;
            pairs++;
            if (type == 0)
                break;
            if (type != 1 && type != 2 && type != 4)
                return false;
        }
        if (pairs % 2 != 0) {
            if (list_end - p < 2)
                return false;
            p += 2;
        }
        if (p != list_end)
            return false;

        // The locals, each group aligned to its own size; gaps become zero.
        glui32 frame_end = fs + frame_length;
        glui32 q = list_end;
        for (glui32 f = fs + 8; bytes[f] != 0; f += 2) {
            glui32 size = bytes[f];
            glui32 count = bytes[f + 1];
            while (q % size != 0) {
                if (q >= frame_end)
                    return false;
                bytes[q++] = 0;
            }
            if (frame_end - q < size * count)
                return false;
            for (glui32 i = 0; i < count; i++, q += size) {
                if (size == 4)
                    order.flip4(bytes + q);
                else if (size == 2)
                    order.flip2(bytes + q);
            }
        }
        while (q % 4 != 0) {
            if (q >= frame_end)
                return false;
            bytes[q++] = 0;
        }
        if (q != frame_end)
            return false;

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

int encode_stack_state(SaveSink &sink, bool big_endian)
{
    if (!big_endian)
        return sink_write(sink, vm->stack, vm->stack_ptr) ? 0 : 1;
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
