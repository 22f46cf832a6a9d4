// verify: the game file's image, read again from the stream it was loaded
// from, against the checksum in its header.
#include "vm/machine.h"
#include "vm/search.h"

namespace {

bool read_word(glui32 *word)
{
    unsigned char b[4];
    if (glk_get_buffer_stream(vm->image_stream, (char *)b, 4) != 4)
        return false;
    *word = ((glui32)b[0] << 24) | ((glui32)b[1] << 16) | ((glui32)b[2] << 8) | (glui32)b[3];
    return true;
}

} // namespace

glui32 verify_game_file()
{
    glui32 length = vm->image_length;
    if (!vm->image_stream || length < 256 || (length & 0xFF) != 0)
        return 1;
    glk_stream_set_position(vm->image_stream, (glsi32)vm->image_start, seekmode_Start);

    glui32 sum = 0, checksum = 0;
    for (glui32 i = 0; i < 9; i++) {
        glui32 word;
        if (!read_word(&word))
            return 1;
        if (i == 3 && word != length)
            return 1;
        if (i == 8)
            checksum = word;
        else
            sum += word;
    }
    // The rest of the image, a block at a time.
    unsigned char block[4096];
    glui32 left = length - 36;
    while (left) {
        glui32 n = left < sizeof(block) ? left : (glui32)sizeof(block);
        if (glk_get_buffer_stream(vm->image_stream, (char *)block, n) != n)
            return 1;
        for (glui32 i = 0; i < n; i += 4)
            sum += ((glui32)block[i] << 24) | ((glui32)block[i + 1] << 16) |
                   ((glui32)block[i + 2] << 8) | (glui32)block[i + 3];
        left -= n;
    }
    return sum == checksum ? 0 : 1;
}
