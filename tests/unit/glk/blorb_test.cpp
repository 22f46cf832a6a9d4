// The Blorb resource map over files held in memory streams.
#include "iff_bytes.h"
#include "glk_fixture.h"

using iff_bytes::chunk;
using iff_bytes::form;
using iff_bytes::put_word;
using iff_bytes::resource_index;

// Fixture that turns a byte string into a readable memory stream and builds a resource map from
// it.
class Blorb : public GlkTest {
protected:
    // A stream over the bytes; they must outlive it.
    strid_t stream_over(const std::string &bytes) {
        files_.push_back(bytes);
        std::string &kept = files_.back();
        return glk_stream_open_memory(kept.data(), static_cast<glui32>(kept.size()), filemode_Read, 0);
    }

    // Returns the library's error code and passes the map back through the pointer, so a test can
    // check both.
    giblorb_err_t create(const std::string &bytes, giblorb_map_t **map) {
        return giblorb_create_map(stream_over(bytes), map);
    }

    std::vector<std::string> files_;
};

TEST_F(Blorb, MalformedFilesGiveErrorCodes) {
    // An 8-byte header and 4 bytes of data. The optional length given to chunk and form is what
    // the header claims, which lets a case claim more than it holds.
    std::string glul = chunk("GLUL", "abcd", 4);
    struct Case {
        const char *what;
        std::string bytes;
        giblorb_err_t expected;
    };
    // Index offsets count from the start of the file. After the 12-byte FORM header a one-entry
    // RIdx takes 24 bytes, so the next chunk starts at 36; an entry of 26 points into the RIdx
    // itself. In the last case the count 0x05555555 agrees with the claimed length, 4 + 12 *
    // 0x05555555 = 0x40000000, so only reading the entries can fail.
    std::vector<Case> cases = {
        {"empty", "", giblorb_err_Read},
        {"short", std::string("FORM\0\0\0\4IFR", 11), giblorb_err_Read},
        {"not a FORM", std::string("FROM\0\0\0\4IFRS", 12), giblorb_err_Format},
        {"not IFRS", form("IFRS", "").replace(8, 4, "IFZS"), giblorb_err_Format},
        {"chunk past the FORM end", form("IFRS", chunk("GLUL", "abcd", 40), 16), giblorb_err_Format},
        {"chunk header past the file", form("IFRS", glul, 100), giblorb_err_Read},
        {"RIdx of the wrong length",
         form("IFRS", chunk("RIdx", std::string("\0\0\0\1", 4) + std::string(8, 'x'), 12)), giblorb_err_Format},
        {"RIdx shorter than its count", form("IFRS", chunk("RIdx", "\0\0", 2)), giblorb_err_Format},
        {"RIdx entry between chunk headers", form("IFRS", resource_index({{"Exec", 0, 26}}) + glul),
         giblorb_err_Format},
        {"RIdx entry past every chunk", form("IFRS", resource_index({{"Exec", 0, 400}}) + glul), giblorb_err_Format},
        {"RIdx entries out of file order",
         form("IFRS", resource_index({{"Data", 1, 48}, {"Exec", 0, 36}}) + glul + chunk("TEXT", "hi", 2)),
         giblorb_err_Format},
        {"two RIdx chunks", form("IFRS", resource_index({}) + resource_index({})), giblorb_err_Format},
        {"RIdx larger than the file holds",
         form("IFRS", chunk("RIdx", std::string("\x05\x55\x55\x55", 4), 0x40000000), 12 + 0x40000000),
         giblorb_err_Read},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as a non-null pointer that is never followed, so the null check below proves that
        // a failed creation clears it.
        giblorb_map_t *map = reinterpret_cast<giblorb_map_t *>(&files_);
        EXPECT_EQ(create(c.bytes, &map), c.expected);
        EXPECT_EQ(map, nullptr);
    }
    // Errors are reported through the return code alone; nothing is printed.
    EXPECT_EQ(output(), "");
}

TEST_F(Blorb, ChunksArePaddedAndNestedFormsKeepTheirHeader) {
    std::string nested = "FORM";
    put_word(nested, 8);
    nested += "AIFFdata";
    // The 12-byte FORM header and the 48-byte index put GLUL at 60. Its 10 bytes lead to TEXT at
    // 70, and TEXT's 8 + 3 bytes and one pad byte lead to the nested FORM at 82.
    std::string body = resource_index({{"Exec", 0, 60}, {"Data", 3, 70}, {"Snd ", 1, 82}}) +
                       chunk("GLUL", "ab") + chunk("TEXT", "xyz") + nested;
    giblorb_map_t *map = nullptr;
    ASSERT_EQ(create(form("IFRS", body), &map), giblorb_err_None);

    giblorb_result_t res;
    ASSERT_EQ(giblorb_load_resource(map, giblorb_method_FilePos, &res, giblorb_ID_Exec, 0), giblorb_err_None);
    // The RIdx is chunk 0, so GLUL is chunk 1. Its data starts after the 8-byte header, at 60 + 8
    // = 68.
    EXPECT_EQ(res.chunknum, 1u);
    EXPECT_EQ(res.data.startpos, 68u);
    EXPECT_EQ(res.length, 2u);
    EXPECT_EQ(res.chunktype, giblorb_ID_GLUL);

    ASSERT_EQ(giblorb_load_resource(map, giblorb_method_Memory, &res, giblorb_ID_Data, 3), giblorb_err_None);
    // The length is 3: the pad byte is not part of the data.
    EXPECT_EQ(std::string(static_cast<char *>(res.data.ptr), res.length), "xyz");

    ASSERT_EQ(giblorb_load_resource(map, giblorb_method_Memory, &res, giblorb_ID_Snd, 1), giblorb_err_None);
    EXPECT_EQ(res.chunktype, giblorb_ID_FORM);
    // For a nested FORM the 8 header bytes count as data, so 8 + 8 = 16.
    EXPECT_EQ(res.length, 16u);
    EXPECT_EQ(std::string(static_cast<char *>(res.data.ptr), res.length), nested);

    EXPECT_EQ(giblorb_load_resource(map, giblorb_method_Memory, &res, giblorb_ID_Data, 4), giblorb_err_NotFound);
    // Usage and number must both match: Data 3 exists, but Pict 3 does not.
    EXPECT_EQ(giblorb_load_resource(map, giblorb_method_Memory, &res, giblorb_ID_Pict, 3), giblorb_err_NotFound);
    EXPECT_EQ(giblorb_destroy_map(map), giblorb_err_None);
}

TEST_F(Blorb, MemoryLoadsShareOneBufferUntilUnloaded) {
    giblorb_map_t *map = nullptr;
    ASSERT_EQ(create(iff_bytes::blorb({{"TEXT", "one"}, {"TEXT", "two"}, {"BINA", "3"}},
                                       {{"Data", 1, 0}, {"Data", 2, 1}, {"Data", 9, 2}}),
                     &map),
              giblorb_err_None);
    giblorb_result_t first, second;
    ASSERT_EQ(giblorb_load_chunk_by_number(map, giblorb_method_Memory, &first, 1), giblorb_err_None);
    ASSERT_EQ(giblorb_load_chunk_by_number(map, giblorb_method_Memory, &second, 1), giblorb_err_None);
    // The second load returns the buffer of the first, so a single unload ends the use of both
    // pointers.
    EXPECT_EQ(first.data.ptr, second.data.ptr);
    EXPECT_EQ(giblorb_unload_chunk(map, 1), giblorb_err_None);
    EXPECT_EQ(giblorb_unload_chunk(map, 99), giblorb_err_NotFound);
    // The RIdx and three chunks have the numbers 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(giblorb_load_chunk_by_number(map, giblorb_method_Memory, &first, 4), giblorb_err_NotFound);

    // The last argument counts from 0 among the chunks of that type, so 1 is the second TEXT
    // chunk.
    ASSERT_EQ(giblorb_load_chunk_by_type(map, giblorb_method_Memory, &first, giblorb_ID_TEXT, 1), giblorb_err_None);
    EXPECT_EQ(std::string(static_cast<char *>(first.data.ptr), first.length), "two");
    EXPECT_EQ(giblorb_load_chunk_by_type(map, giblorb_method_DontLoad, &first, giblorb_ID_TEXT, 2),
              giblorb_err_NotFound);
    ASSERT_EQ(giblorb_load_chunk_by_type(map, giblorb_method_DontLoad, &first, giblorb_ID_BINA, 0), giblorb_err_None);
    EXPECT_EQ(first.chunknum, 3u);
    EXPECT_EQ(first.length, 1u);

    glui32 count = 0, low = 0, high = 0;
    EXPECT_EQ(giblorb_count_resources(map, giblorb_ID_Data, &count, &low, &high), giblorb_err_None);
    // The numbers 1, 2 and 9 have a gap: low and high are the extremes, not a range that is
    // filled.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(low, 1u);
    EXPECT_EQ(high, 9u);
    // With no match, low is reset from its earlier 1 to 0. A null pointer for an output that is
    // not wanted is accepted.
    EXPECT_EQ(giblorb_count_resources(map, giblorb_ID_Exec, &count, &low, nullptr), giblorb_err_None);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(giblorb_destroy_map(map), giblorb_err_None);
}

TEST_F(Blorb, ChunkReachingPastTheFileIsNotLoaded) {
    // The FORM and the chunk both claim a gigabyte; the file holds 4 bytes of it.
    std::string bytes = form("IFRS", chunk("TEXT", "abcd", 0x40000000), 12 + 0x40000000);
    giblorb_map_t *map = nullptr;
    // Creation succeeds because the chunk fits inside the length that the FORM claims; the chunk's
    // data is not read yet.
    ASSERT_EQ(create(bytes, &map), giblorb_err_None);
    giblorb_result_t res;
    EXPECT_EQ(giblorb_load_chunk_by_number(map, giblorb_method_Memory, &res, 0), giblorb_err_Read);
    // A file position needs no read, so the claimed length comes back unchecked, and a caller must
    // expect the data to end earlier.
    EXPECT_EQ(giblorb_load_chunk_by_number(map, giblorb_method_FilePos, &res, 0), giblorb_err_None);
    EXPECT_EQ(res.length, 0x40000000u);
    EXPECT_EQ(giblorb_destroy_map(map), giblorb_err_None);
}

TEST_F(Blorb, MapsAreCheckedBeforeUse) {
    EXPECT_EQ(giblorb_destroy_map(nullptr), giblorb_err_NotAMap);
    giblorb_result_t res;
    EXPECT_EQ(giblorb_load_resource(nullptr, giblorb_method_Memory, &res, giblorb_ID_Data, 0), giblorb_err_NotAMap);
    // With a null stream and a null map pointer the call has to return before it writes through
    // the pointer.
    EXPECT_EQ(giblorb_create_map(nullptr, nullptr), giblorb_err_NotAMap);
}

TEST_F(Blorb, ResourceMapIsReplacedOrClearedByInstalling) {
    std::string good = iff_bytes::blorb({{"GLUL", "x"}}, {{"Exec", 0, 0}});
    EXPECT_EQ(giblorb_set_resource_map(stream_over(good)), giblorb_err_None);
    giblorb_map_t *map = giblorb_get_resource_map();
    ASSERT_NE(map, nullptr);
    // Four bytes are less than a FORM header, so creation fails, and the failure leaves no map
    // installed instead of keeping the earlier one.
    EXPECT_EQ(giblorb_set_resource_map(stream_over("Glul")), giblorb_err_Read);
    EXPECT_EQ(giblorb_get_resource_map(), nullptr);
    // Replacing a map does not destroy it; whoever installed it still has to, which is why the
    // pointer was fetched before the second call.
    EXPECT_EQ(giblorb_destroy_map(map), giblorb_err_None);
}

TEST_F(Blorb, MapOverAGameFileStream) {
    std::string bytes = iff_bytes::blorb({{"GLUL", "Glul-image"}, {"TEXT", "t"}}, {{"Exec", 0, 0}, {"Data", 1, 1}});
    write_file("game.gblorb", bytes);
    // The flag is raised only around the opening of the game file and is lowered again before the
    // map is installed.
    tallow->startup_phase = true;
    strid_t game = open_startup_stream("game.gblorb", 0, 1);
    tallow->startup_phase = false;
    ASSERT_EQ(giblorb_set_resource_map(game), giblorb_err_None);
    giblorb_result_t res;
    ASSERT_EQ(giblorb_load_resource(giblorb_get_resource_map(), giblorb_method_FilePos, &res, giblorb_ID_Exec, 0),
              giblorb_err_None);
    // The position counts from the start of the file, so it indexes the original bytes directly.
    EXPECT_EQ(bytes.substr(res.data.startpos, res.length), "Glul-image");
    // No map is passed: the call finds Data resource 1 through the installed map.
    strid_t text = glk_stream_open_resource(1, 0);
    EXPECT_EQ(glk_get_char_stream(text), 't');
}
