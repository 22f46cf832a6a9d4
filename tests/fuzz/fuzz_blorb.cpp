// Fuzz target (b): a Blorb file. The start-up code opens it and looks for
// the game in it, as for the program; then every chunk is loaded by number
// and by type in each method and unloaded again, resources are counted and
// loaded, and every data resource is read through resource streams, in
// Latin-1 and Unicode, by character, buffer and line, with positions set.
#include "glk/blorb.h"
#include "glk/library.h"
#include "harness.h"

namespace {

// No chunk beyond this many is visited, and no resource number beyond this
// many past the lowest, however many the file claims.
constexpr glui32 chunk_limit = 64;
constexpr glui32 resource_limit = 16;

const glui32 chunk_types[] = {giblorb_ID_RIdx, giblorb_ID_GLUL, giblorb_ID_TEXT,
                              giblorb_ID_BINA, giblorb_ID_FORM, giblorb_make_id('I', 'F', 'm', 'd')};
const glui32 usages[] = {giblorb_ID_Exec, giblorb_ID_Data, giblorb_ID_Pict, giblorb_ID_Snd};

void read_stream(strid_t str)
{
    char bytes[40];
    glui32 words[40];
    glk_get_char_stream(str);
    glk_get_char_stream_uni(str);
    glk_get_buffer_stream(str, bytes, 7);
    glk_get_buffer_stream_uni(str, words, 5);
    glk_get_line_stream(str, bytes, sizeof bytes);
    glk_get_line_stream_uni(str, words, 40);
    glk_stream_set_position(str, -3, seekmode_End);
    glk_get_buffer_stream_uni(str, words, 40);
    glk_stream_set_position(str, 1, seekmode_Start);
    glk_stream_set_position(str, 2, seekmode_Current);
    glk_stream_get_position(str);
    while (glk_get_line_stream(str, bytes, sizeof bytes) > 0) {
    }
    glk_stream_set_position(str, 0, seekmode_Start);
    while (glk_get_char_stream_uni(str) >= 0) {
    }
    glk_put_char_stream(str, 'x');  // refused: resource streams are read-only
    stream_result_t result;
    glk_stream_close(str, &result);
}

void explore(giblorb_map_t *map)
{
    giblorb_result_t res;
    for (glui32 n = 0; n < chunk_limit; n++) {
        if (giblorb_load_chunk_by_number(map, giblorb_method_DontLoad, &res, n) != giblorb_err_None)
            break;
        giblorb_load_chunk_by_number(map, giblorb_method_FilePos, &res, n);
        giblorb_load_chunk_by_number(map, giblorb_method_Memory, &res, n);
        giblorb_load_chunk_by_number(map, giblorb_method_Memory, &res, n);
        if (n % 2)
            giblorb_unload_chunk(map, n);
    }
    giblorb_unload_chunk(map, chunk_limit);
    for (glui32 type : chunk_types) {
        for (glui32 count = 0; count < 3; count++)
            giblorb_load_chunk_by_type(map, giblorb_method_Memory, &res, type, count);
    }
    for (glui32 usage : usages) {
        glui32 num = 0, min = 0, max = 0;
        giblorb_count_resources(map, usage, &num, &min, &max);
        giblorb_count_resources(map, usage, nullptr, nullptr, nullptr);
        for (glui32 k = 0; k < resource_limit && k < num; k++) {
            glui32 number = min + k;
            giblorb_load_resource(map, giblorb_method_FilePos, &res, usage, number);
            if (usage != giblorb_ID_Data)
                continue;
            if (strid_t str = glk_stream_open_resource(number, k))
                read_stream(str);
            if (strid_t str = glk_stream_open_resource_uni(number, k))
                read_stream(str);
        }
    }
    glk_stream_open_resource(0xFFFFFFFF, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::setup();
    std::string path = fuzz::scratch_file("story.gblorb", data, size);
    fuzz::guarded([&] {
        fuzz::open_game(path);
        if (giblorb_map_t *map = giblorb_get_resource_map()) {
            explore(map);
        } else if (strid_t str = stream_open_path(path.c_str(), 0, 0, 0)) {
            // Not taken for a Blorb file at start-up: the map is made of it
            // all the same, as a game could have it made.
            giblorb_map_t *own = nullptr;
            if (giblorb_create_map(str, &own) == giblorb_err_None) {
                explore(own);
                giblorb_destroy_map(own);
            }
            glk_stream_close(str, nullptr);
        }
    });
    fuzz::reset();
    return 0;
}
