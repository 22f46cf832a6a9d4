// verify: the image is read again from the game stream and checked
// against the checksum in its header.
#include "vm_harness.h"

#include <algorithm>

#include "launcher/launcher.h"
#include "vm/machine.h"
#include "vm/search.h"

using namespace vmtest;

namespace {

// Runs verify over `file`, whose image starts at `start` and is `length`
// bytes long, as the launcher would have located it.
glui32 verify_file(std::vector<uint8_t> file, glui32 start, glui32 length)
{
    strid_t str = glk_stream_open_memory(reinterpret_cast<char *>(file.data()), static_cast<glui32>(file.size()),
                                         filemode_Read, 0);
    vm->image_stream = str;
    vm->image_start = start;
    vm->image_length = length;
    glui32 result = verify_game_file();
    glk_stream_close(str, nullptr);
    vm->image_stream = nullptr;
    vm->image_start = 0;
    vm->image_length = 0;
    return result;
}

std::vector<uint8_t> intact_image()
{
    Asm img = new_image();
    img.func();
    img.op(QUIT, {});
    img.latin1("Some text in the image.");
    img.put4(ram_base + 40, 0xDEADBEEF);
    return img.build();
}

TEST(Verify, IntactImagePassesAndAnyChangedByteFails)
{
    std::vector<uint8_t> image = intact_image();
    EXPECT_EQ(verify_file(image, 0, static_cast<glui32>(image.size())), 0u);
    for (glui32 at : {0u, 4u, 12u, 31u, 36u, 0x100u, ram_base + 41, ext_end - 1}) {
        std::vector<uint8_t> damaged = image;
        damaged[at] ^= 0x20;
        EXPECT_EQ(verify_file(damaged, 0, static_cast<glui32>(damaged.size())), 1u) << std::hex << at;
    }
    std::vector<uint8_t> wrong_sum = image;
    wrong_sum[35] ^= 1;
    EXPECT_EQ(verify_file(wrong_sum, 0, static_cast<glui32>(wrong_sum.size())), 1u);
}

TEST(Verify, ImageInsideALargerFileIsReadFromItsStart)
{
    std::vector<uint8_t> image = intact_image();
    std::vector<uint8_t> file(60 + image.size() + 20, 'y');
    std::fill(file.begin(), file.begin() + 60, 'x');
    std::copy(image.begin(), image.end(), file.begin() + 60);
    EXPECT_EQ(verify_file(file, 60, static_cast<glui32>(image.size())), 0u);
}

TEST(Verify, BadLengthsAndShortFilesFail)
{
    std::vector<uint8_t> image = intact_image();
    glui32 n = static_cast<glui32>(image.size());
    EXPECT_EQ(verify_file(image, 0, n - 256), 1u); // EXTSTART disagrees with the length
    EXPECT_EQ(verify_file(image, 0, n - 4), 1u);   // not a multiple of 256
    EXPECT_EQ(verify_file(std::vector<uint8_t>(image.begin(), image.begin() + 200), 0, 200), 1u);
    std::vector<uint8_t> cut(image.begin(), image.end() - 100);
    EXPECT_EQ(verify_file(cut, 0, n), 1u);          // the stream ends early
    EXPECT_EQ(verify_file(image, 0x10, n), 1u);     // the image does not start there
}

} // namespace
