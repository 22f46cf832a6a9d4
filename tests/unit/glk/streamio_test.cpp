// Writing characters to each kind of stream and reading them back.
#include <cstring>

#include "iff_bytes.h"
#include "glk_fixture.h"

using StreamIO = GlkTest;

// The same kinds of call run twice, first with plain output and then with utf8_output on. In plain
// output a character above 0xFF becomes '?'. output() hands over only what was printed since its
// last call, so each expectation covers its own half.
TEST_F(StreamIO, WindowOutputInLatin1AndUtf8) {
    winid_t win = open_window();
    glk_set_window(win);
    glk_put_char(0xE9);
    glk_put_char_uni(0x263A);
    glk_put_buffer(const_cast<char *>("a\xFF"), 2);
    EXPECT_EQ(output(), "\xE9?a\xFF");

    tallow->utf8_output = true;
    glk_put_char(0xE9);
    glk_put_char_uni(0x263A);
    glk_put_char_uni(0x1F600);
    // 0x200000 lies past the last Unicode character, 0x10FFFF, and does not fit a four-byte UTF-8
    // sequence, so it becomes '?' even here.
    glk_put_char_uni(0x200000);
    glk_put_buffer(const_cast<char *>("a\xFF"), 2);
    EXPECT_EQ(output(), "\xC3\xA9\xE2\x98\xBA\xF0\x9F\x98\x80?a\xC3\xBF");
    // The count is of characters, not bytes, and runs on across both halves: the second adds 1 + 1
    // + 1 + 1 + 2 = 6 although it printed 13 bytes.
    EXPECT_EQ(win->stream->write_count, 4u + 6u);
}

TEST_F(StreamIO, PendingLineRequestRefusesOutputButCountsIt) {
    winid_t win = open_window();
    char echo_buf[16] = {};
    strid_t echo = glk_stream_open_memory(echo_buf, 16, filemode_Write, 0);
    glk_window_set_echo_stream(win, echo);
    glk_set_window(win);
    char line[8];
    glk_request_line_event(win, line, 8, 0);

    // A Unicode string goes out one character at a time, so "abc" draws three errors, while "yz"
    // goes out as one buffer and draws one.
    glui32 text[] = {'a', 'b', 'c', 0};
    glk_put_string_uni(text);
    glk_put_char('x');
    glk_put_string(const_cast<char *>("yz"));
    std::string refused = error_line("put_char_uni: window has pending line request");
    EXPECT_EQ(output(), refused + refused + refused +
                            error_line("put_char: window has pending line request") +
                            error_line("put_buffer: window has pending line request"));
    // Refused characters still count, 3 + 1 + 2 = 6, but none of them gets as far as the echo
    // stream.
    EXPECT_EQ(win->stream->write_count, 6u);
    EXPECT_EQ(echo->write_count, 0u);

    // A pending character request does not block output.
    glk_cancel_line_event(win, nullptr);
    glk_request_char_event(win);
    glk_put_string(const_cast<char *>("ok"));
    EXPECT_EQ(output(), "ok");
    EXPECT_EQ(std::string(echo_buf), "ok");
}

TEST_F(StreamIO, WindowOutputIsCopiedToTheEchoStream) {
    winid_t win = open_window();
    glui32 echo_buf[8] = {};
    strid_t echo = glk_stream_open_memory_uni(echo_buf, 8, filemode_Write, 0);
    glk_window_set_echo_stream(win, echo);
    glk_set_window(win);
    glk_put_char('a');
    glk_put_buffer(const_cast<char *>("bc"), 2);
    glk_put_char_uni(0x3A9);
    // The window narrows 0x3A9 to '?' for its own output only; the echo stream is handed the
    // original character and has the room to keep it.
    EXPECT_EQ(output(), "abc?");
    EXPECT_EQ(echo->write_count, 4u);
    EXPECT_EQ(echo_buf[3], 0x3A9u);
    EXPECT_EQ(echo_buf[0], 'a');
}

TEST_F(StreamIO, MemoryStreamsStoreBytesOrWords) {
    char bytes[4] = {};
    glui32 words[4] = {};
    strid_t b = glk_stream_open_memory(bytes, 4, filemode_Write, 0);
    strid_t w = glk_stream_open_memory_uni(words, 4, filemode_Write, 0);
    // Each stream is sent 1 + 1 + 4 = 6 characters for 4 places. The last two, 'y' and 'z', are
    // dropped but still counted, while the position stops at the end of the buffer.
    for (strid_t s : {b, w}) {
        glk_put_char_stream_uni(s, 0x3A9);
        glk_put_char_stream(s, 0xE9);
        glk_put_buffer_stream(s, const_cast<char *>("\xFFxyz"), 4);
    }
    EXPECT_EQ(std::string(bytes, 4), "?\xE9\xFFx");
    EXPECT_EQ(words[0], 0x3A9u);
    EXPECT_EQ(words[1], 0xE9u);
    // The byte has to be widened as unsigned: a sign-extended char would arrive as 0xFFFFFFFF.
    EXPECT_EQ(words[2], 0xFFu);
    EXPECT_EQ(words[3], 'x');
    EXPECT_EQ(b->write_count, 6u);
    EXPECT_EQ(w->position, 4u);
}

TEST_F(StreamIO, ReadingNarrowsWordsAndWidensBytes) {
    glui32 words[] = {0x263A, 'a', 'b', '\n'};
    strid_t w = glk_stream_open_memory_uni(words, 4, filemode_Read, 0);
    EXPECT_EQ(glk_get_char_stream(w), '?');
    // Going back to the start lets the same word be read both ways, narrowed and whole.
    glk_stream_set_position(w, 0, seekmode_Start);
    EXPECT_EQ(glk_get_char_stream_uni(w), 0x263A);
    char narrow[4];
    EXPECT_EQ(glk_get_buffer_stream(w, narrow, 4), 3u);
    EXPECT_EQ(std::string(narrow, 3), "ab\n");
    EXPECT_EQ(glk_get_char_stream_uni(w), -1);
    // The word read twice counts twice and the read at the end adds nothing: 1 + 1 + 3 = 5.
    // Seeking does not reset the count.
    EXPECT_EQ(w->read_count, 5u);

    char bytes[] = "\xE9z";
    strid_t b = glk_stream_open_memory(bytes, 2, filemode_Read, 0);
    glui32 wide[3] = {7, 7, 7};
    EXPECT_EQ(glk_get_buffer_stream_uni(b, wide, 3), 2u);
    EXPECT_EQ(wide[0], 0xE9u);
    EXPECT_EQ(wide[1], 'z');
    // The 7 still in place shows that a buffer read adds no terminator, unlike a line read.
    EXPECT_EQ(wide[2], 7u);
}

TEST_F(StreamIO, LinesFromMemory) {
    char text[] = "ab\ncd";
    strid_t str = glk_stream_open_memory(text, 5, filemode_Read, 0);
    char buf[10];
    // The filler makes the terminator visible: a 0 found behind the text must have been written by
    // the call.
    memset(buf, '#', sizeof buf);
    // The count includes the newline but not the terminator, so "ab\n" gives 3 and the 0 stands at
    // buf[3].
    EXPECT_EQ(glk_get_line_stream(str, buf, 10), 3u);
    EXPECT_EQ(std::string(buf, 4), std::string("ab\n\0", 4));
    EXPECT_EQ(glk_get_line_stream(str, buf, 10), 2u);
    EXPECT_EQ(std::string(buf, 3), std::string("cd\0", 3));
    EXPECT_EQ(glk_get_line_stream(str, buf, 10), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(str->read_count, 5u);

    // The length bounds the characters and leaves room for the terminator.
    glk_stream_set_position(str, 0, seekmode_Start);
    buf[1] = '#';
    // A length of 1 has room for the terminator alone. Neither this call nor the one with length 0
    // moves the stream, since the read after them still starts at 'a'.
    EXPECT_EQ(glk_get_line_stream(str, buf, 1), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
    EXPECT_EQ(glk_get_line_stream(str, buf, 0), 0u);
    EXPECT_EQ(glk_get_line_stream(str, buf, 2), 1u);
    EXPECT_EQ(std::string(buf, 2), std::string("a\0", 2));

    glui32 words[] = {'x', '\n', 'y'};
    strid_t w = glk_stream_open_memory_uni(words, 3, filemode_Read, 0);
    glui32 wbuf[5];
    EXPECT_EQ(glk_get_line_stream_uni(w, wbuf, 5), 2u);
    EXPECT_EQ(wbuf[1], '\n');
    EXPECT_EQ(wbuf[2], 0u);
}

TEST_F(StreamIO, LinesFromFiles) {
    // The explicit length, 14, keeps the bytes after the embedded 0, where a C string would end.
    write_file("lines.glkdata", std::string("one\ntw\0o\nthree", 14));
    frefid_t fref = glk_fileref_create_by_name(fileusage_Data, const_cast<char *>("lines"), 0);
    strid_t str = glk_stream_open_file(fref, filemode_Read, 0);
    char buf[16];
    EXPECT_EQ(glk_get_line_stream(str, buf, 16), 4u);
    EXPECT_STREQ(buf, "one\n");
    // A 0 byte inside the line shortens the count.
    EXPECT_EQ(glk_get_line_stream(str, buf, 16), 2u);
    // The line holding the 0 was consumed up to its newline although it counted as 2, so this read
    // starts at "three". Length 3 takes "th" and leaves "ree" for the wide read.
    EXPECT_EQ(glk_get_line_stream(str, buf, 3), 2u);
    EXPECT_STREQ(buf, "th");
    glui32 wbuf[8];
    EXPECT_EQ(glk_get_line_stream_uni(str, wbuf, 8), 3u);
    EXPECT_EQ(wbuf[0], 'r');
    EXPECT_EQ(wbuf[3], 0u);
    EXPECT_EQ(glk_get_line_stream(str, buf, 16), 0u);
    // The sum is 11, although all 14 bytes of the file have been read.
    EXPECT_EQ(str->read_count, 4u + 2u + 2u + 3u);
}

TEST_F(StreamIO, NullAndWrongDirectionStreams) {
    char buf[4];
    glui32 wbuf[4];
    EXPECT_EQ(glk_get_char_stream(nullptr), -1);
    EXPECT_EQ(glk_get_char_stream_uni(nullptr), -1);
    // Buffer and line reads answer a null stream with -1 as an unsigned value, which cannot be
    // mistaken for the 0 of an empty read.
    EXPECT_EQ(glk_get_buffer_stream(nullptr, buf, 4), 0xFFFFFFFFu);
    EXPECT_EQ(glk_get_buffer_stream_uni(nullptr, wbuf, 4), 0xFFFFFFFFu);
    EXPECT_EQ(glk_get_line_stream(nullptr, buf, 4), 0xFFFFFFFFu);
    EXPECT_EQ(glk_get_line_stream_uni(nullptr, wbuf, 4), 0xFFFFFFFFu);
    // The Unicode calls report under the Latin-1 names and the buffer calls as put_string_stream,
    // hence the repeated messages below.
    glk_put_char_stream(nullptr, 'a');
    glk_put_char_stream_uni(nullptr, 'a');
    glk_put_string_stream(nullptr, buf);
    glk_put_buffer_stream(nullptr, buf, 1);
    glk_put_string_stream_uni(nullptr, wbuf);
    glk_put_buffer_stream_uni(nullptr, wbuf, 1);
    glk_set_style_stream(nullptr, style_Emphasized);
    EXPECT_EQ(output(), error_line("get_char_stream: invalid ref") +
                            error_line("get_char_stream_uni: invalid ref") +
                            error_line("get_buffer_stream: invalid ref") +
                            error_line("get_buffer_stream_uni: invalid ref") +
                            error_line("get_line_stream: invalid ref") +
                            error_line("get_line_stream_uni: invalid ref") +
                            error_line("put_char_stream: invalid ref") +
                            error_line("put_char_stream: invalid ref") +
                            error_line("put_string_stream: invalid ref") +
                            error_line("put_string_stream: invalid ref") +
                            error_line("put_string_stream: invalid ref") +
                            error_line("put_string_stream: invalid ref") +
                            error_line("set_style_stream: invalid ref"));

    // Reading the window stream or writing a read-only stream is silent.
    winid_t win = open_window();
    // These are the results of a stream at its end, -1 and 0, not the 0xFFFFFFFF of a null one.
    EXPECT_EQ(glk_get_char_stream(win->stream), -1);
    EXPECT_EQ(glk_get_line_stream(win->stream, buf, 4), 0u);
    EXPECT_EQ(win->stream->read_count, 0u);
    char ro[2] = {'q', 'r'};
    strid_t str = glk_stream_open_memory(ro, 2, filemode_Read, 0);
    glk_put_string_stream(str, const_cast<char *>("zz"));
    // Unlike text refused because of a pending line request, text sent to a read-only stream is
    // not counted.
    EXPECT_EQ(str->write_count, 0u);
    EXPECT_EQ(ro[0], 'q');
    EXPECT_EQ(output(), "");
}

// Resource streams read data chunks of the Blorb file that is the current map.
class Resources : public GlkTest {
protected:
    void install(const std::string &file) {
        // The stream reads from this memory for as long as the map is in use, so the bytes are
        // kept in the fixture and not in a local.
        blorb_ = file;
        strid_t str = glk_stream_open_memory(blorb_.data(), static_cast<glui32>(blorb_.size()),
                                             filemode_Read, 0);
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(giblorb_set_resource_map(str), giblorb_err_None);
    }
    std::string blorb_;
};

TEST_F(Resources, MissingMapOrResourceGivesNullSilently) {
    EXPECT_EQ(glk_stream_open_resource(1, 0), nullptr);
    // A resource entry gives usage, number and chunk index. Number 2 exists, but as a Pict, so it
    // is not found as data.
    install(iff_bytes::blorb({{"TEXT", "hi"}, {"PNG ", "img"}}, {{"Data", 1, 0}, {"Pict", 2, 1}}));
    EXPECT_EQ(glk_stream_open_resource(2, 0), nullptr);
    EXPECT_EQ(glk_stream_open_resource_uni(9, 0), nullptr);
    EXPECT_EQ(output(), "");
    strid_t str = glk_stream_open_resource(1, 5);
    ASSERT_NE(str, nullptr);
    EXPECT_FALSE(str->writable);
    EXPECT_FALSE(str->binary);
    char buf[4];
    EXPECT_EQ(glk_get_buffer_stream(str, buf, 4), 2u);
    EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST_F(Resources, UnicodeTextResourcesDecodeUtf8Silently) {
    // The first literal is split because 'A' is a hex digit and would join the \xA9 escape. Its 7
    // bytes hold four characters: 0xE9 in two bytes, 'A', a newline and 0x20AC in three.
    install(iff_bytes::blorb({{"TEXT", "\xC3\xA9" "A\n\xE2\x82\xAC"}, {"TEXT", "\x80Z"}, {"TEXT", "\xE2\x82"}},
                              {{"Data", 1, 0}, {"Data", 2, 1}, {"Data", 3, 2}}));
    strid_t str = glk_stream_open_resource_uni(1, 0);
    EXPECT_EQ(glk_get_char_stream_uni(str), 0xE9);
    EXPECT_EQ(glk_get_char_stream_uni(str), 'A');
    glui32 line[8];
    EXPECT_EQ(glk_get_line_stream_uni(str, line, 8), 1u);
    char narrow[4];
    EXPECT_EQ(glk_get_buffer_stream(str, narrow, 4), 1u);
    EXPECT_EQ(narrow[0], '?');
    EXPECT_EQ(glk_get_char_stream_uni(str), -1);
    // Positions count bytes.
    glk_stream_set_position(str, 2, seekmode_Start);
    EXPECT_EQ(glk_get_char_stream_uni(str), 'A');

    strid_t bad = glk_stream_open_resource_uni(2, 0);
    // 0x80 cannot begin a UTF-8 sequence. The read gives -1, as at the end of the stream, even
    // though 'Z' follows.
    EXPECT_EQ(glk_get_char_stream_uni(bad), -1);
    strid_t cut = glk_stream_open_resource_uni(3, 0);
    EXPECT_EQ(glk_get_char_stream_uni(cut), -1);
    // The third byte of the sequence is missing, and the two that are there are consumed all the
    // same.
    EXPECT_EQ(cut->position, 2u);
    EXPECT_EQ(output(), "");

    // The same bytes through a Latin-1 resource stream.
    strid_t latin = glk_stream_open_resource(1, 0);
    EXPECT_EQ(glk_get_char_stream(latin), 0xC3);
}

TEST_F(Resources, BinaryResourcesHoldBigEndianWords) {
    // The length is needed because of the zeros. The 10 bytes split as 00 00 26 3A, 00 00 00 42
    // ('B') and a remainder of 00 01.
    install(iff_bytes::blorb({{"BINA", std::string("\0\0\x26\x3A\0\0\0B\0\x01", 10)}}, {{"Data", 4, 0}}));
    strid_t str = glk_stream_open_resource_uni(4, 0);
    ASSERT_NE(str, nullptr);
    EXPECT_TRUE(str->binary);
    glui32 buf[4];
    EXPECT_EQ(glk_get_buffer_stream_uni(str, buf, 4), 2u);
    EXPECT_EQ(buf[0], 0x263Au);
    EXPECT_EQ(buf[1], 'B');
    // The two bytes left over are consumed and give no character.
    EXPECT_EQ(str->position, 10u);
    EXPECT_EQ(str->read_count, 2u);
}
