// The Blorb layer: a resource map over a Blorb file open as a Glk stream,
// loading chunks by number, by type and by resource usage and number.
// Every call returns a giblorb error code; nothing here prints.
#pragma once

#include "glk/glk.h"

typedef glui32 giblorb_err_t;

constexpr giblorb_err_t giblorb_err_None = 0;
constexpr giblorb_err_t giblorb_err_CompileTime = 1;
constexpr giblorb_err_t giblorb_err_Alloc = 2;
constexpr giblorb_err_t giblorb_err_Read = 3;
constexpr giblorb_err_t giblorb_err_NotAMap = 4;
constexpr giblorb_err_t giblorb_err_Format = 5;
constexpr giblorb_err_t giblorb_err_NotFound = 6;

constexpr glui32 giblorb_method_DontLoad = 0;
constexpr glui32 giblorb_method_Memory = 1;
constexpr glui32 giblorb_method_FilePos = 2;

constexpr glui32 giblorb_make_id(char a, char b, char c, char d) {
    return (glui32(static_cast<unsigned char>(a)) << 24) |
           (glui32(static_cast<unsigned char>(b)) << 16) |
           (glui32(static_cast<unsigned char>(c)) << 8) | glui32(static_cast<unsigned char>(d));
}

constexpr glui32 giblorb_ID_Exec = giblorb_make_id('E', 'x', 'e', 'c');
constexpr glui32 giblorb_ID_Data = giblorb_make_id('D', 'a', 't', 'a');
constexpr glui32 giblorb_ID_Snd = giblorb_make_id('S', 'n', 'd', ' ');
constexpr glui32 giblorb_ID_Pict = giblorb_make_id('P', 'i', 'c', 't');
constexpr glui32 giblorb_ID_FORM = giblorb_make_id('F', 'O', 'R', 'M');
constexpr glui32 giblorb_ID_IFRS = giblorb_make_id('I', 'F', 'R', 'S');
constexpr glui32 giblorb_ID_RIdx = giblorb_make_id('R', 'I', 'd', 'x');
constexpr glui32 giblorb_ID_GLUL = giblorb_make_id('G', 'L', 'U', 'L');
constexpr glui32 giblorb_ID_TEXT = giblorb_make_id('T', 'E', 'X', 'T');
constexpr glui32 giblorb_ID_BINA = giblorb_make_id('B', 'I', 'N', 'A');

// The map record is the library's own; callers hold it by pointer.
struct BlorbMap;
typedef BlorbMap giblorb_map_t;

struct giblorb_result_t {
    glui32 chunknum;
    union {
        void *ptr;        // giblorb_method_Memory: the loaded data
        glui32 startpos;  // giblorb_method_FilePos: the data's file position
    } data;
    glui32 length;
    glui32 chunktype;
};

giblorb_err_t giblorb_create_map(strid_t file, giblorb_map_t **newmap);
giblorb_err_t giblorb_destroy_map(giblorb_map_t *map);
giblorb_err_t giblorb_load_chunk_by_type(giblorb_map_t *map, glui32 method, giblorb_result_t *res,
                                         glui32 chunktype, glui32 count);
giblorb_err_t giblorb_load_chunk_by_number(giblorb_map_t *map, glui32 method,
                                           giblorb_result_t *res, glui32 chunknum);
giblorb_err_t giblorb_unload_chunk(giblorb_map_t *map, glui32 chunknum);
giblorb_err_t giblorb_load_resource(giblorb_map_t *map, glui32 method, giblorb_result_t *res,
                                    glui32 usage, glui32 resnum);
giblorb_err_t giblorb_count_resources(giblorb_map_t *map, glui32 usage, glui32 *num,
                                      glui32 *min, glui32 *max);

// The library's current map, used by the resource streams. Installing a map
// builds it from the stream; on failure there is no current map.
giblorb_err_t giblorb_set_resource_map(strid_t file);
giblorb_map_t *giblorb_get_resource_map();
