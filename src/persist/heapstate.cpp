// The heap summary as saved games and snapshots keep it: words big-endian in
// files, in host order in snapshots (which undo's own coder writes).
#include <cstring>

#include "persist/savestate.h"
#include "vm/heap.h"
#include "vm/host.h"
#include "vm/machine.h"

int encode_heap_state(SaveSink &sink, glui32 &length)
{
    length = 0;
    glui32 count = 0;
    glui32 *words = nullptr;
    if (heap_snapshot(&count, &words) != 0)
        return 1;
    bool ok = true;
    for (glui32 i = 0; ok && i < count; i++)
        ok = sink_write_word(sink, words[i]);
    if (words)
        vm_free(words);
    if (!ok)
        return 1;
    length = count * 4;
    return 0;
}

// Orders blocks by their first word, the start address. It compares instead of subtracting, since
// an unsigned difference squeezed into an int could have the wrong sign.
static int compare_blocks(const void *a, const void *b)
{
    glui32 x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? -1 : x > y ? 1 : 0;
}

int decode_heap_state(SaveSource &source, glui32 length, bool big_endian, PendingState &state)
{
    if (state.have_heap || length % 4 != 0)
        return 1;
    // Set before the empty case returns, so an empty summary also counts as given and a second one
    // is refused.
    state.have_heap = true;
    if (length == 0)
        return 0;
    const unsigned char *data;
    unsigned char *owned;
    if (!source_take(source, length, &data, &owned))
        return 1;
    glui32 count = length / 4;
    glui32 *words = static_cast<glui32 *>(vm_malloc(length));
    if (!words) {
        if (owned)
            vm_free(owned);
        return 1;
    }
    for (glui32 i = 0; i < count; i++) {
        if (big_endian)
            words[i] = load_be4(data + 4 * i);
        else
            std::memcpy(&words[i], data + 4 * i, 4);
    }
    if (owned)
        vm_free(owned);
    // Files may list the blocks in any order; snapshots are already sorted.
    if (big_endian && count >= 2 && count % 2 == 0)
        vm_sort(words + 2, (count - 2) / 2, 8, compare_blocks);
    // The pending state now holds the array. Only its shape has been looked at so far;
    // heap_summary_valid judges the values.
    state.heap = words;
    state.heap_words = count;
    return 0;
}

bool heap_summary_valid(const glui32 *words, glui32 count, glui32 mem_size, glui32 initial_size)
{
    if (count == 0)
        return true;
    if (count < 2 || count % 2 != 0)
        return false;
    glui32 base = words[0];
    glui32 blocks = words[1];
    // Two words of heading, then two per block: six words must announce 2 blocks.
    if (blocks != (count - 2) / 2)
        return false;
    // An active heap always holds a block: freeing the last one ends it.
    if (base == 0 || blocks == 0)
        return base == 0 && blocks == 0;
    if (base % 256 != 0 || base < initial_size || base > mem_size)
        return false;
    glui32 cursor = base;
    for (glui32 k = 0; k < blocks; k++) {
        glui32 start = words[2 + 2 * k];
        glui32 len = words[3 + 2 * k];
        // Blocks may leave gaps but not overlap. Testing start first keeps mem_size - start from
        // wrapping, and start + len is never formed unchecked. With mem_size 0x1000 and start
        // 0xF00, a len of 0x100 fits and 0x101 does not.
        if (start < cursor || start > mem_size || len == 0 || len > mem_size - start)
            return false;
        cursor = start + len;
    }
    return true;
}
