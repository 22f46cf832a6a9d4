// Memory as saved games and snapshots keep it: the memory size, then one
// difference byte per address from ram_start (the byte XOR the game file's
// byte below EXTSTART, the byte itself above), run-length coded.
#include <cstring>

#include "persist/savestate.h"
#include "vm/fatal.h"
#include "vm/host.h"
#include "vm/machine.h"

// The game file's image is read in blocks of this size.
static constexpr glui32 image_block = 8192;

// Reads `length` bytes of the game file's image at `offset`; false when the
// file ends first.
static bool image_read(glui32 offset, unsigned char *buf, glui32 length)
{
    return read_image_bytes(offset, buf, length) == length;
}

void run_begin(RunEncoder &enc)
{
    enc.zeros = 0;
    enc.used = 0;
}

static bool run_flush(RunEncoder &enc, SaveSink &sink)
{
    bool ok = sink_write(sink, enc.out, enc.used);
    enc.used = 0;
    return ok;
}

static bool run_emit(RunEncoder &enc, SaveSink &sink, unsigned char b)
{
    if (enc.used == sizeof enc.out && !run_flush(enc, sink))
        return false;
    enc.out[enc.used++] = b;
    return true;
}

bool run_put(RunEncoder &enc, SaveSink &sink, const unsigned char *diffs, glui32 count)
{
    for (glui32 i = 0; i < count; i++) {
        unsigned char d = diffs[i];
        if (d == 0) {
            // Unchanged bytes come in long runs: step over them eight at a time.
            glui32 j = i + 1;
            for (uint64_t word; count - j >= 8; j += 8) {
                std::memcpy(&word, diffs + j, 8);
                if (word != 0)
                    break;
            }
            while (j < count && diffs[j] == 0)
                j++;
            enc.zeros += j - i;
            i = j - 1;
            continue;
        }
        while (enc.zeros > 0) {
            glui32 k = enc.zeros < 256 ? enc.zeros : 256;
            if (!run_emit(enc, sink, 0) || !run_emit(enc, sink, static_cast<unsigned char>(k - 1)))
                return false;
            enc.zeros -= k;
        }
        if (!run_emit(enc, sink, d))
            return false;
    }
    return true;
}

bool run_end(RunEncoder &enc, SaveSink &sink)
{
    // Unchanged memory at the end costs nothing.
    enc.zeros = 0;
    return run_flush(enc, sink);
}

int encode_memory_state(SaveSink &sink)
{
    if (!sink_write_word(sink, end_mem))
        return 1;
    RunEncoder enc;
    run_begin(enc);
    unsigned char block[image_block];
    glui32 addr = ram_start;
    // Below EXTSTART: the difference from the game file.
    while (addr < ext_start) {
        glui32 n = ext_start - addr < image_block ? ext_start - addr : image_block;
        if (!image_read(addr, block, n))
            vm_fatal("The game file ended unexpectedly while saving.");
        for (glui32 i = 0; i < n; i++)
            block[i] ^= vm_memory[addr + i];
        if (!run_put(enc, sink, block, n))
            return 1;
        addr += n;
    }
    // From EXTSTART on: the bytes themselves.
    if (end_mem > addr && !run_put(enc, sink, vm_memory + addr, end_mem - addr))
        return 1;
    return run_end(enc, sink) ? 0 : 1;
}

int decode_memory_state(SaveSource &source, glui32 length, PendingState &state)
{
    if (state.have_memory || length < 4)
        return 1;
    const unsigned char *data;
    unsigned char *owned;
    if (!source_take(source, length, &data, &owned))
        return 1;
    int result = 1;
    glui32 new_size = load_be4(data);
    // A size that memory could never have had is a damaged file, not a
    // reason to stop the game.
    if (new_size >= initial_end_mem && (new_size & 0xFF) == 0) {
        glui32 span = new_size - ram_start;
        // First pass: the coding must stay inside the chunk and inside memory.
        uint64_t extent = 0;
        bool ok = true;
        for (glui32 i = 4; i < length;) {
            if (extent >= span) {
                ok = false;
                break;
            }
            unsigned char b = data[i++];
            if (b != 0) {
                extent++;
                continue;
            }
            if (i >= length) {
                ok = false;
                break;
            }
            extent += static_cast<glui32>(data[i++]) + 1;
        }
        if (ok) {
            if (extent > span)
                extent = span;
            glui32 base = ext_start - ram_start;
            glui32 held = extent > base ? static_cast<glui32>(extent) : base;
            unsigned char *ram = static_cast<unsigned char *>(vm_malloc(held ? held : 1));
            if (ram) {
                for (glui32 done = 0; done < base;) {
                    glui32 n = base - done < image_block ? base - done : image_block;
                    if (!image_read(ram_start + done, ram + done, n))
                        vm_fatal("The game file ended unexpectedly while restoring.");
                    done += n;
                }
                if (held > base)
                    std::memset(ram + base, 0, held - base);
                glui32 at = 0;
                for (glui32 i = 4; i < length;) {
                    unsigned char b = data[i++];
                    if (b != 0)
                        ram[at++] ^= b;
                    else
                        at += static_cast<glui32>(data[i++]) + 1;
                }
                state.have_memory = true;
                state.mem_size = new_size;
                state.ram = ram;
                state.ram_length = held;
                result = 0;
            }
        }
    }
    if (owned)
        vm_free(owned);
    return result;
}
