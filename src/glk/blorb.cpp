// The Blorb resource map: the chunk directory and resource index of a Blorb
// file open as a stream, and the loading of chunks from it. Every read is
// checked against the file's real length before anything is allocated.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "glk/blorb.h"
#include "glk/library.h"

// Maps a chunked FORM file held in a Glk stream and hands out its chunks as memory or file
// positions. giblorb_create_map checks the header, walks the chunk headers into an array, then has
// read_resource_index turn the index chunk into records that point at chunks by array index.
// Lookups by type or by resource end in giblorb_load_chunk_by_number, which reads data on first
// demand and keeps it in the map. The map owns that data until the chunk is unloaded or the map
// destroyed, and the stream must stay open for as long as chunks may still be read.
struct BlorbChunk {
    glui32 type;
    glui32 length;
    glui32 chunk_pos;  // file position of the 8-byte chunk header
    glui32 data_pos;
    unsigned char *data;  // loaded data, or null
};

// One index entry, with its file position already resolved: chunk_num is a subscript into the
// map's chunks array.
struct BlorbResource {
    glui32 usage;
    glui32 number;
    glui32 chunk_num;
};

// The map owns chunks, resources and sorted, but giblorb_destroy_map leaves the stream open.
// sorted holds pointers into resources, so the two arrays must be replaced or freed together.
struct BlorbMap {
    glui32 marker;
    strid_t stream;
    glui32 file_length;  // bytes actually in the stream
    glui32 chunk_count;
    BlorbChunk *chunks;
    glui32 resource_count;
    BlorbResource *resources;
    BlorbResource **sorted;  // by usage, then number
};

constexpr glui32 map_marker = 0xB7012BED;
// Highest position that fits the signed 32-bit argument of glk_stream_set_position; a larger one
// would turn negative in the cast.
constexpr uint64_t max_position = 0x7FFFFFFF;

// Reads a big-endian word whatever the host's byte order: bytes 00 00 01 02 give 258.
static glui32 word_at(const unsigned char *p) {
    return (glui32(p[0]) << 24) | (glui32(p[1]) << 16) | (glui32(p[2]) << 8) | glui32(p[3]);
}

// Reads exactly len bytes at pos; false for a position the stream cannot
// reach or a short read.
static bool read_at(strid_t file, uint64_t pos, void *buf, glui32 len) {
    if (pos > max_position)
        return false;
    glk_stream_set_position(file, static_cast<glsi32>(pos), seekmode_Start);
    return glk_get_buffer_stream(file, static_cast<char *>(buf), len) == len;
}

// The chunks test holds even for a file without chunks, because giblorb_create_map allocates room
// for eight before it reads one.
static bool live(const giblorb_map_t *map) { return map && map->marker == map_marker && map->chunks; }

// Orders the sorted array and also steers the binary search in giblorb_load_resource, so a change
// here affects both in step.
static bool resource_less(const BlorbResource *a, const BlorbResource *b) {
    if (a->usage != b->usage)
        return a->usage < b->usage;
    return a->number < b->number;
}

// A file without an index chunk succeeds with zero resources, while a second index chunk is a
// format error. Error returns leave the loaded index data attached to its chunk, and the caller
// releases it by destroying the map.
static giblorb_err_t read_resource_index(giblorb_map_t *map) {
    bool seen = false;
    for (glui32 i = 0; i < map->chunk_count; i++) {
        if (map->chunks[i].type != giblorb_ID_RIdx)
            continue;
        if (seen)
            return giblorb_err_Format;
        seen = true;
        giblorb_result_t res;
        giblorb_err_t err = giblorb_load_chunk_by_number(map, giblorb_method_Memory, &res, i);
        if (err != giblorb_err_None)
            return err;
        const unsigned char *data = static_cast<const unsigned char *>(res.data.ptr);
        // The count word needs four bytes, so this test must come before word_at.
        if (res.length < 4)
            return giblorb_err_Format;
        glui32 count = word_at(data);
        if (count != 0) {
            // The chunk must be exactly a count word plus 12 bytes an entry: two entries need 4 +
            // 24 = 28 bytes. The 64-bit sum keeps a huge count from wrapping round to a matching
            // length.
            if (uint64_t(4) + uint64_t(12) * count != res.length)
                return giblorb_err_Format;
            BlorbResource *records = static_cast<BlorbResource *>(malloc(sizeof(BlorbResource) * count));
            BlorbResource **sorted = static_cast<BlorbResource **>(malloc(sizeof(BlorbResource *) * count));
            if (!records || !sorted) {
                free(records);
                free(sorted);
                return giblorb_err_Alloc;
            }
            // The entries name their chunks in ascending file order: the
            // cursor over the chunks only moves forward.
            glui32 cursor = 0;
            for (glui32 j = 0; j < count; j++) {
                const unsigned char *entry = data + 4 + size_t(12) * j;
                glui32 pos = word_at(entry + 8);
                // The cursor stops on an equal position and stays there, so consecutive entries
                // may name the same chunk.
                while (cursor < map->chunk_count && map->chunks[cursor].chunk_pos < pos)
                    cursor++;
                if (cursor >= map->chunk_count || map->chunks[cursor].chunk_pos != pos) {
                    free(records);
                    free(sorted);
                    return giblorb_err_Format;
                }
                records[j].usage = word_at(entry);
                records[j].number = word_at(entry + 4);
                records[j].chunk_num = cursor;
                sorted[j] = &records[j];
            }
            std::sort(sorted, sorted + count, resource_less);
            map->resource_count = count;
            map->resources = records;
            map->sorted = sorted;
        }
        // The entries have been copied into records, so the raw index bytes can go.
        giblorb_unload_chunk(map, i);
    }
    return giblorb_err_None;
}

// Builds the map in two stages: the directory goes into a local array first, and only then is a
// map made to own it. *newmap stays null unless both stages succeed.
giblorb_err_t giblorb_create_map(strid_t file, giblorb_map_t **newmap) {
    if (!newmap)
        return giblorb_err_NotAMap;
    *newmap = nullptr;
    if (!file)
        return giblorb_err_Read;
    // The position after seeking to the end is the stream's real length, which later bounds every
    // load into memory.
    glk_stream_set_position(file, 0, seekmode_End);
    glui32 file_length = glk_stream_get_position(file);

    unsigned char header[12];
    if (!read_at(file, 0, header, 12))
        return giblorb_err_Read;
    if (word_at(header) != giblorb_ID_FORM || word_at(header + 8) != giblorb_ID_IFRS)
        return giblorb_err_Format;
    // The FORM length leaves out its own 8-byte header, so a stored length of 100 puts the end at
    // position 108. 64 bits hold the sum for the largest stored length.
    uint64_t end = uint64_t(word_at(header + 4)) + 8;

    glui32 capacity = 8, count = 0;
    BlorbChunk *chunks = static_cast<BlorbChunk *>(malloc(sizeof(BlorbChunk) * capacity));
    if (!chunks)
        return giblorb_err_Alloc;
    uint64_t pos = 12;
    giblorb_err_t err = giblorb_err_None;
    while (pos < end) {
        unsigned char chunk_header[8];
        if (!read_at(file, pos, chunk_header, 8)) {
            err = giblorb_err_Read;
            break;
        }
        glui32 type = word_at(chunk_header);
        glui32 stored = word_at(chunk_header + 4);
        if (count == capacity) {
            // The result goes into a separate pointer because a failed realloc leaves the old
            // block allocated, and it is still freed below.
            BlorbChunk *grown = static_cast<BlorbChunk *>(realloc(chunks, sizeof(BlorbChunk) * capacity * 2));
            if (!grown) {
                err = giblorb_err_Alloc;
                break;
            }
            chunks = grown;
            capacity *= 2;
        }
        BlorbChunk &chunk = chunks[count++];
        chunk.type = type;
        // The cast loses nothing, since read_at has already refused a position above max_position.
        chunk.chunk_pos = static_cast<glui32>(pos);
        chunk.data = nullptr;
        if (type == giblorb_ID_FORM) {
            // A nested FORM's data is the whole FORM, header included.
            if (uint64_t(stored) + 8 > 0xFFFFFFFF) {
                err = giblorb_err_Format;
                break;
            }
            chunk.data_pos = static_cast<glui32>(pos);
            chunk.length = stored + 8;
        } else {
            chunk.data_pos = static_cast<glui32>(pos + 8);
            chunk.length = stored;
        }
        // Chunks start at even positions. A chunk at 12 with 5 data bytes ends at 25, so the next
        // one starts at 26.
        pos += 8 + uint64_t(stored);
        if (pos & 1)
            pos++;
        if (pos > end) {
            err = giblorb_err_Format;
            break;
        }
    }
    if (err != giblorb_err_None) {
        free(chunks);
        return err;
    }

    // Zeroed memory leaves the resource fields null and the count 0, so giblorb_destroy_map works
    // on a map whose index could not be read.
    giblorb_map_t *map = static_cast<giblorb_map_t *>(calloc(1, sizeof(giblorb_map_t)));
    if (!map) {
        free(chunks);
        return giblorb_err_Alloc;
    }
    map->marker = map_marker;
    map->stream = file;
    map->file_length = file_length;
    map->chunk_count = count;
    map->chunks = chunks;
    err = read_resource_index(map);
    if (err != giblorb_err_None) {
        giblorb_destroy_map(map);
        return err;
    }
    *newmap = map;
    return giblorb_err_None;
}

giblorb_err_t giblorb_destroy_map(giblorb_map_t *map) {
    if (!live(map))
        return giblorb_err_NotAMap;
    // Drops the library's current-map pointer before the memory goes, so that it cannot dangle.
    if (tallow && tallow->resource_map == map)
        tallow->resource_map = nullptr;
    for (glui32 i = 0; i < map->chunk_count; i++)
        free(map->chunks[i].data);
    free(map->chunks);
    free(map->resources);
    free(map->sorted);
    map->chunks = nullptr;
    map->resources = nullptr;
    map->sorted = nullptr;
    map->marker = 0;
    map->stream = nullptr;
    free(map);
    return giblorb_err_None;
}

// Fills the result from the directory and touches the stream only for the memory method. With a
// method that is neither memory nor file position, res->data is left as the caller had it.
giblorb_err_t giblorb_load_chunk_by_number(giblorb_map_t *map, glui32 method,
                                           giblorb_result_t *res, glui32 chunknum) {
    if (!live(map))
        return giblorb_err_NotAMap;
    if (chunknum >= map->chunk_count)
        return giblorb_err_NotFound;
    giblorb_result_t scratch;
    // Callers may pass a null result, for instance just to bring the data into memory.
    if (!res)
        res = &scratch;
    BlorbChunk &chunk = map->chunks[chunknum];
    if (method == giblorb_method_Memory) {
        // Data loaded earlier is reused, so repeated loads return the same pointer, owned by the
        // map.
        if (!chunk.data) {
            // The data must lie inside the file before memory is spent on it.
            if (uint64_t(chunk.data_pos) + chunk.length > map->file_length)
                return giblorb_err_Read;
            // An empty chunk still gets one byte, so its pointer is non-null and null keeps
            // meaning "not loaded".
            unsigned char *data = static_cast<unsigned char *>(malloc(chunk.length ? chunk.length : 1));
            if (!data)
                return giblorb_err_Alloc;
            if (chunk.length && !read_at(map->stream, chunk.data_pos, data, chunk.length)) {
                free(data);
                return giblorb_err_Read;
            }
            chunk.data = data;
        }
        res->data.ptr = chunk.data;
    } else if (method == giblorb_method_FilePos) {
        res->data.startpos = chunk.data_pos;
    }
    res->chunknum = chunknum;
    res->length = chunk.length;
    res->chunktype = chunk.type;
    return giblorb_err_None;
}

// count is a zero-based position among the chunks of this type, in file order: 0 picks the first,
// 2 the third.
giblorb_err_t giblorb_load_chunk_by_type(giblorb_map_t *map, glui32 method, giblorb_result_t *res,
                                         glui32 chunktype, glui32 count) {
    if (!live(map))
        return giblorb_err_NotAMap;
    for (glui32 i = 0; i < map->chunk_count; i++) {
        if (map->chunks[i].type != chunktype)
            continue;
        if (count == 0)
            return giblorb_load_chunk_by_number(map, method, res, i);
        count--;
    }
    return giblorb_err_NotFound;
}

// Pointers handed out by earlier memory loads of this chunk become invalid here. Unloading a chunk
// that was not loaded does nothing, and a later load reads it from the stream again.
giblorb_err_t giblorb_unload_chunk(giblorb_map_t *map, glui32 chunknum) {
    if (!live(map))
        return giblorb_err_NotAMap;
    if (chunknum >= map->chunk_count)
        return giblorb_err_NotFound;
    free(map->chunks[chunknum].data);
    map->chunks[chunknum].data = nullptr;
    return giblorb_err_None;
}

// Binary search over sorted in the half-open range low to high. With no resources the range starts
// empty, so the null array is not read.
giblorb_err_t giblorb_load_resource(giblorb_map_t *map, glui32 method, giblorb_result_t *res,
                                    glui32 usage, glui32 resnum) {
    if (!live(map))
        return giblorb_err_NotAMap;
    BlorbResource key{usage, resnum, 0};
    glui32 low = 0, high = map->resource_count;
    while (low < high) {
        glui32 middle = low + (high - low) / 2;
        const BlorbResource *probe = map->sorted[middle];
        if (resource_less(probe, &key))
            low = middle + 1;
        else if (resource_less(&key, probe))
            high = middle;
        else
            return giblorb_load_chunk_by_number(map, method, res, probe->chunk_num);
    }
    return giblorb_err_NotFound;
}

// Scans the unsorted records. Numbers 3, 7 and 5 under one usage give count 3, min 3 and max 7; a
// usage with no entries gives three zeros. Each output pointer may be null.
giblorb_err_t giblorb_count_resources(giblorb_map_t *map, glui32 usage, glui32 *num, glui32 *min,
                                      glui32 *max) {
    if (!live(map))
        return giblorb_err_NotAMap;
    glui32 count = 0, lowest = 0, highest = 0;
    for (glui32 i = 0; i < map->resource_count; i++) {
        const BlorbResource &r = map->resources[i];
        if (r.usage != usage)
            continue;
        if (count == 0 || r.number < lowest)
            lowest = r.number;
        if (count == 0 || r.number > highest)
            highest = r.number;
        count++;
    }
    if (num)
        *num = count;
    if (min)
        *min = lowest;
    if (max)
        *max = highest;
    return giblorb_err_None;
}

giblorb_err_t giblorb_set_resource_map(strid_t file) {
    // An earlier map is not destroyed: resource streams may still read from
    // the data it holds.
    giblorb_map_t *map = nullptr;
    giblorb_err_t err = giblorb_create_map(file, &map);
    tallow->resource_map = err == giblorb_err_None ? map : nullptr;
    return err;
}

giblorb_map_t *giblorb_get_resource_map() { return tallow->resource_map; }
