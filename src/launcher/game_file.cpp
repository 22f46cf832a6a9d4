// The interpreter's start-up code: opens the game file, tells a bare Glulx
// image from a Blorb container and records where the image lies. Problems are
// only stored here; the main driver reports them once the library runs.
#include <cstring>

#include "glk/blorb.h"
#include "glk/library.h"
#include "launcher/launcher.h"
#include "vm/fatal.h"

strid_t game_stream = nullptr;
glui32 game_file_start = 0;
glui32 game_file_length = 0;
const char *init_error = nullptr;
const char *init_error_detail = nullptr;

namespace {

bool same_bytes(const unsigned char *bytes, const char *magic) { return std::memcmp(bytes, magic, 4) == 0; }

glui32 read_word(const unsigned char *bytes)
{
    return (glui32(bytes[0]) << 24) | (glui32(bytes[1]) << 16) | (glui32(bytes[2]) << 8) | glui32(bytes[3]);
}

}  // namespace

int vm_startup(const GameArgv &args)
{
    const char *name = nullptr;
    for (int i = 1; i < args.count; i++) {
        if (name) {
            init_error = "You must supply exactly one game file.";
            return 1;
        }
        name = args.texts[i];
    }
    if (!name) {
        init_error = "You must supply the name of a game file.";
        return 1;
    }

    game_stream = open_startup_stream(name, 0, 1);
    if (!game_stream) {
        init_error = "The game file could not be opened.";
        init_error_detail = name;
        return 1;
    }

    // A short file reads as if padded with zero bytes.
    unsigned char buf[12] = {};
    glk_stream_set_position(game_stream, 0, seekmode_Start);
    glui32 count = glk_get_buffer_stream(game_stream, reinterpret_cast<char *>(buf), sizeof buf);
    if (count == 0) {
        init_error = "The data in this stand-alone game is too short to read.";
        return 1;
    }
    if (same_bytes(buf, "Glul")) {
        locate_game_image(0);
        return 1;
    }
    if (same_bytes(buf, "FORM") && same_bytes(buf + 8, "IFRS")) {
        locate_game_image(1);
        return 1;
    }
    init_error = "This is neither a Glulx game file nor a Blorb file which contains one.";
    return 1;
}

int locate_game_image(int is_blorb)
{
    if (!is_blorb) {
        game_file_start = 0;
        glk_stream_set_position(game_stream, 0, seekmode_End);
        game_file_length = glk_stream_get_position(game_stream);
        return 1;
    }
    if (giblorb_set_resource_map(game_stream) != giblorb_err_None) {
        init_error = "This Blorb file seems to be invalid.";
        return 0;
    }
    giblorb_result_t result;
    if (giblorb_load_resource(giblorb_get_resource_map(), giblorb_method_FilePos, &result,
                              giblorb_ID_Exec, 0) != giblorb_err_None) {
        init_error = "This Blorb file does not contain an executable Glulx chunk.";
        return 0;
    }
    if (result.chunktype != giblorb_ID_GLUL) {
        init_error = "This Blorb file contains an executable chunk, but it is not a Glulx file.";
        return 0;
    }
    game_file_start = result.data.startpos;
    game_file_length = result.length;
    return 1;
}

int check_game_file()
{
    unsigned char buf[8] = {};
    glk_stream_set_position(game_stream, static_cast<glsi32>(game_file_start), seekmode_Start);
    glui32 count = glk_get_buffer_stream(game_stream, reinterpret_cast<char *>(buf), sizeof buf);
    if (count < sizeof buf)
        vm_fatal("This is too short to be a valid Glulx file.");
    if (!same_bytes(buf, "Glul"))
        vm_fatal("This is not a valid Glulx file.");
    glui32 version = read_word(buf + 4);
    if (version < GAME_VERSION_MIN)
        vm_fatal("This Glulx file is too old a version to execute.");
    if (version > GAME_VERSION_MAX)
        vm_fatal("This Glulx file is too new a version to execute.");
    return 1;
}
