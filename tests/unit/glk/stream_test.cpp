// Streams: opening in each mode, closing with counts, the current stream,
// positions, and files that switch between reading and writing.
#include <cstring>

#include "glk_fixture.h"

using Streams = GlkTest;

// Makes a reference by name, with data files as the default usage. The usage decides the suffix
// the tests then look for on disk: "data" becomes data.glkdata, while a transcript named "t"
// becomes t.txt. The cast is there because the Glk call takes a non-const char pointer.
static frefid_t named(const char *name, glui32 usage = fileusage_Data) {
    return glk_fileref_create_by_name(usage, const_cast<char *>(name), 0);
}

// The extent is how much of the buffer counts as filled. A write stream starts with nothing
// filled, so its extent is 0; the two modes that can read treat the whole buffer as content, so
// theirs is 8, the seven letters and the terminator.
TEST_F(Streams, MemoryModesDecideReadingAndWriting) {
    char buf[8] = "abcdefg";
    struct Case {
        glui32 mode;
        bool readable, writable;
        glui32 extent;
    };
    for (Case c : {Case{filemode_Write, false, true, 0}, Case{filemode_Read, true, false, 8},
                   Case{filemode_ReadWrite, true, true, 8}}) {
        SCOPED_TRACE(c.mode);
        strid_t str = glk_stream_open_memory(buf, 8, c.mode, 0);
        ASSERT_NE(str, nullptr);
        EXPECT_EQ(str->readable, c.readable);
        EXPECT_EQ(str->writable, c.writable);
        EXPECT_EQ(str->extent, c.extent);
        glk_stream_close(str, nullptr);
    }
    // Memory streams have no append mode, and 0 is no mode at all. Both give null and a message,
    // and the mode is checked even when there is no buffer, as the third call shows.
    EXPECT_EQ(glk_stream_open_memory(buf, 8, filemode_WriteAppend, 0), nullptr);
    EXPECT_EQ(glk_stream_open_memory(buf, 8, 0, 0), nullptr);
    EXPECT_EQ(glk_stream_open_memory_uni(nullptr, 0, filemode_WriteAppend, 0), nullptr);
    EXPECT_EQ(output(), error_line("stream_open_memory: illegal filemode") +
                            error_line("stream_open_memory: illegal filemode") +
                            error_line("stream_open_memory_uni: illegal filemode"));
}

// The write count is what the game sent, not what was stored: 12 characters of "hello, world" plus
// the 'x' make 13, although only the first 5 reach the buffer. The counts are handed over by the
// close, so the result is read only after it.
TEST_F(Streams, WritesAreCountedEvenWhenTheyDoNotFit) {
    char buf[5];
    memset(buf, '-', sizeof buf);
    strid_t str = glk_stream_open_memory(buf, 5, filemode_Write, 0);
    glk_put_string_stream(str, const_cast<char *>("hello, world"));
    glk_put_char_stream(str, 'x');
    stream_result_t result;
    glk_stream_close(str, &result);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(result.writecount, 13u);
    EXPECT_EQ(result.readcount, 0u);

    // No buffer at all: everything is counted and dropped; reading ends at once.
    strid_t none = glk_stream_open_memory(nullptr, 10, filemode_ReadWrite, 0);
    glk_put_string_stream(none, const_cast<char *>("abc"));
    // With no buffer there is nothing to read in spite of the length of 10, and a read that meets
    // the end is not counted.
    EXPECT_EQ(glk_get_char_stream(none), -1);
    glk_stream_close(none, &result);
    EXPECT_EQ(result.writecount, 3u);
    EXPECT_EQ(result.readcount, 0u);
}

TEST_F(Streams, MemoryPositionsStayWithinWhatWasWritten) {
    char buf[20];
    strid_t str = glk_stream_open_memory(buf, 20, filemode_Write, 0);
    // Nothing has been written yet, so the extent is 0 and a request for position 5 is cut back to
    // 0, not to the buffer's size of 20.
    glk_stream_set_position(str, 5, seekmode_Start);
    EXPECT_EQ(glk_stream_get_position(str), 0u);
    glk_put_string_stream(str, const_cast<char *>("0123456789"));
    struct Case {
        glsi32 pos;
        glui32 mode, expected;
    };
    // The order of the cases matters, since the relative ones start where the case before left
    // off: 10 - 3 is 7, then 7 + 2 is 9, then 9 - 1000 stops at 0. Adding 0x7FFFFFFF to the end at
    // 10 would overflow a signed 32-bit sum, yet must stop at 10. The unknown mode 77 counts from
    // the start. It comes last and leaves position 4, where the 'X' below is written.
    for (Case c : {Case{5, seekmode_Start, 5}, Case{-3, seekmode_End, 7}, Case{2, seekmode_Current, 9},
                   Case{-1000, seekmode_Current, 0}, Case{1000, seekmode_Start, 10},
                   Case{0x7FFFFFFF, seekmode_End, 10}, Case{4, 77, 4}}) {
        SCOPED_TRACE(c.pos);
        glk_stream_set_position(str, c.pos, c.mode);
        EXPECT_EQ(glk_stream_get_position(str), c.expected);
    }
    // Overwriting in the middle keeps the extent.
    glk_put_char_stream(str, 'X');
    // Seeking to the end shows the extent: still 10, because the 'X' replaced the '4' and added
    // nothing.
    glk_stream_set_position(str, 0, seekmode_End);
    EXPECT_EQ(glk_stream_get_position(str), 10u);
    EXPECT_EQ(std::string(buf, 10), "0123X56789");
}

TEST_F(Streams, NullStreamCallsReportTheirMessage) {
    // Filled with 7 beforehand, so that a close that fails can be seen to leave the caller's
    // counts alone.
    stream_result_t result = {7, 7};
    glk_stream_close(nullptr, &result);
    glk_stream_set_position(nullptr, 0, 0);
    EXPECT_EQ(glk_stream_get_position(nullptr), 0u);
    EXPECT_EQ(glk_stream_open_file(nullptr, filemode_Read, 0), nullptr);
    EXPECT_EQ(glk_stream_open_file_uni(nullptr, filemode_Read, 0), nullptr);
    // The messages come in the order of the calls. The Unicode open reports under the same name as
    // the plain one, so the last two lines are equal.
    EXPECT_EQ(output(), error_line("stream_close: invalid ref.") +
                            error_line("stream_set_position: invalid ref") +
                            error_line("stream_get_position: invalid ref") +
                            error_line("stream_open_file: invalid fileref id.") +
                            error_line("stream_open_file: invalid fileref id."));
    EXPECT_EQ(result.readcount, 7u);
}

TEST_F(Streams, WindowStreamCannotBeClosedOrPositioned) {
    winid_t win = open_window();
    glk_set_window(win);
    glk_stream_close(win->stream, nullptr);
    // Each call of output() gives only what was printed since the call before, so the later check
    // sees the window's text without this message.
    EXPECT_EQ(output(), error_line("stream_close: cannot close window stream"));
    // Positioning a window stream is ignored without a message, and its position reads as 0.
    glk_stream_set_position(win->stream, 5, seekmode_Start);
    EXPECT_EQ(glk_stream_get_position(win->stream), 0u);
    glk_put_string(const_cast<char *>("still here"));
    EXPECT_EQ(output(), "still here");
}

TEST_F(Streams, ClosingCurrentOrEchoStreamClearsTheReference) {
    winid_t win = open_window();
    char buf[8];
    strid_t mem = glk_stream_open_memory(buf, 8, filemode_Write, 0);
    glk_stream_set_current(mem);
    EXPECT_EQ(glk_stream_get_current(), mem);
    glk_stream_close(mem, nullptr);
    EXPECT_EQ(glk_stream_get_current(), nullptr);
    // With no current stream the text is dropped silently: no message, and nothing in the window.
    glk_put_string(const_cast<char *>("nowhere"));
    EXPECT_EQ(output(), "");

    strid_t echo = glk_stream_open_memory(buf, 8, filemode_Write, 0);
    glk_window_set_echo_stream(win, echo);
    glk_stream_close(echo, nullptr);
    EXPECT_EQ(glk_window_get_echo_stream(win), nullptr);
    glk_set_window(win);
    // The window must have let go of the closed echo stream, or this print would still be copied
    // to it.
    glk_put_string(const_cast<char *>("ok"));
    EXPECT_EQ(output(), "ok");
}

TEST_F(Streams, FileModesCreateReadAppendAndRefuse) {
    // Reading a missing file fails; read-write creates it empty.
    frefid_t fref = named("data");
    EXPECT_EQ(glk_stream_open_file(fref, filemode_Read, 0), nullptr);
    EXPECT_EQ(output(), error_line("stream_open_file: unable to open file."));
    strid_t rw = glk_stream_open_file(fref, filemode_ReadWrite, 0);
    ASSERT_NE(rw, nullptr);
    EXPECT_TRUE(rw->readable && rw->writable);
    EXPECT_EQ(glk_stream_get_position(rw), 0u);
    EXPECT_EQ(glk_fileref_does_file_exist(fref), 1u);
    glk_stream_close(rw, nullptr);
    EXPECT_EQ(file_contents("data.glkdata"), "");

    strid_t w = glk_stream_open_file(fref, filemode_Write, 0);
    glk_put_string_stream(w, const_cast<char *>("old"));
    glk_stream_close(w, nullptr);

    strid_t app = glk_stream_open_file(fref, filemode_WriteAppend, 0);
    ASSERT_NE(app, nullptr);
    EXPECT_FALSE(app->readable);
    // The append stream starts at the end of the file, so nothing has to seek before writing.
    glk_put_string_stream(app, const_cast<char *>("new"));
    // A read from a stream that is not readable gives -1 and does not disturb the append.
    EXPECT_EQ(glk_get_char_stream(app), -1);
    glk_stream_close(app, nullptr);
    EXPECT_EQ(file_contents("data.glkdata"), "oldnew");

    // A mode that is none of the four opens nothing.
    EXPECT_EQ(glk_stream_open_file(fref, 4, 0), nullptr);
    EXPECT_EQ(glk_stream_open_file(fref, 0, 0), nullptr);
    EXPECT_EQ(output(), error_line("stream_open_file: unable to open file.") +
                            error_line("stream_open_file: unable to open file."));
    // A refused mode must fail before it touches the file, so the earlier content is still whole.
    EXPECT_EQ(file_contents("data.glkdata"), "oldnew");

    // Write mode truncates.
    w = glk_stream_open_file(fref, filemode_Write, 0);
    glk_stream_close(w, nullptr);
    EXPECT_EQ(file_contents("data.glkdata"), "");
}

// C's stdio requires a flush or a seek between writing and reading on one file, and the test makes
// neither, so the library has to. Position by position: 'a' is read at 0, 'B' written at 1, 'c',
// 'd' and 'e' read at 2 to 4, "EF" written at 5 and 6, and 'h' read at 7, which leaves position 8
// with 5 reads and 3 writes.
TEST_F(Streams, ReadAfterWriteRepositionsByItself) {
    write_file("rw.glkdata", "abcdefgh");
    frefid_t fref = named("rw");
    strid_t str = glk_stream_open_file(fref, filemode_ReadWrite, 0);
    EXPECT_EQ(glk_get_char_stream(str), 'a');
    glk_put_char_stream(str, 'B');
    EXPECT_EQ(glk_get_char_stream(str), 'c');
    char buf[3];
    EXPECT_EQ(glk_get_buffer_stream(str, buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "de");
    glk_put_string_stream(str, const_cast<char *>("EF"));
    EXPECT_EQ(glk_get_char_stream(str), 'h');
    EXPECT_EQ(glk_stream_get_position(str), 8u);
    stream_result_t result;
    glk_stream_close(str, &result);
    EXPECT_EQ(result.readcount, 5u);
    EXPECT_EQ(result.writecount, 3u);
    EXPECT_EQ(file_contents("rw.glkdata"), "aBcdeEFh");
}

// A Unicode file stores each character as four bytes, highest first, and positions count
// characters, so the four written here make 16 bytes. The byte E9 in the plain string is taken as
// Latin-1 and becomes one character, U+00E9.
TEST_F(Streams, UnicodeFilePositionsCountCharacters) {
    frefid_t fref = named("uni");
    strid_t str = glk_stream_open_file_uni(fref, filemode_Write, 0);
    ASSERT_NE(str, nullptr);
    glk_put_char_stream(str, 'A');
    glk_put_char_stream_uni(str, 0x1F600);
    glk_put_string_stream(str, const_cast<char *>("\xE9z"));
    EXPECT_EQ(glk_stream_get_position(str), 4u);
    glk_stream_close(str, nullptr);
    EXPECT_EQ(file_contents("uni.glkdata"),
              std::string("\0\0\0A\0\x01\xF6\x00\0\0\0\xE9\0\0\0z", 16));

    str = glk_stream_open_file_uni(fref, filemode_Read, 0);
    glk_stream_set_position(str, 3, seekmode_Start);
    // Character 3 starts at byte 3 * 4 = 12 of the file underneath.
    EXPECT_EQ(ftell(str->file), 12);
    EXPECT_EQ(glk_stream_get_position(str), 3u);
    EXPECT_EQ(glk_get_char_stream_uni(str), 'z');
    glk_stream_set_position(str, 1, seekmode_Start);
    EXPECT_EQ(glk_get_char_stream_uni(str), 0x1F600);
    glk_stream_set_position(str, 1, seekmode_Start);
    // U+1F600 does not fit in the single byte this call can return, so it gives '?' instead.
    EXPECT_EQ(glk_get_char_stream(str), '?');
    // One character back from the end is byte 16 - 4 = 12, the 'z' again; the read after it meets
    // the end.
    glk_stream_set_position(str, -1, seekmode_End);
    EXPECT_EQ(glk_get_char_stream_uni(str), 'z');
    EXPECT_EQ(glk_get_char_stream_uni(str), -1);
}

// Six bytes hold one whole character and half of the next. The half is neither counted nor
// returned, and the stream is then at its end.
TEST_F(Streams, TruncatedUnicodeCharacterIsLost) {
    write_file("short.glkdata", std::string("\0\0\0A\0\0", 6));
    strid_t str = glk_stream_open_file_uni(named("short"), filemode_Read, 0);
    glui32 buf[4];
    EXPECT_EQ(glk_get_buffer_stream_uni(str, buf, 4), 1u);
    EXPECT_EQ(buf[0], 'A');
    EXPECT_EQ(glk_get_char_stream_uni(str), -1);
}

TEST_F(Streams, TextModeReferenceOpensInTextMode) {
    // On this host text and binary mode store the same bytes.
    frefid_t fref = named("t", fileusage_Transcript | fileusage_TextMode);
    EXPECT_TRUE(fref->textmode);
    strid_t str = glk_stream_open_file(fref, filemode_Write, 0);
    glk_put_string_stream(str, const_cast<char *>("line\n"));
    glk_stream_close(str, nullptr);
    EXPECT_EQ(file_contents("t.txt"), "line\n");
}

TEST_F(Streams, PathStreamsOpenWithoutMessages) {
    // Unlike glk_stream_open_file, which prints an error for a missing file, this gives only null,
    // so reporting is left to the caller.
    EXPECT_EQ(stream_open_path("missing", 0, 0, 0), nullptr);
    EXPECT_EQ(output(), "");
    strid_t w = stream_open_path("p.bin", 1, 0, 3);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->readable);
    // The length is given because the data holds a zero byte, where a string call would stop after
    // "ab".
    glk_put_buffer_stream(w, const_cast<char *>("ab\0c"), 4);
    glk_stream_close(w, nullptr);
    EXPECT_EQ(file_contents("p.bin"), std::string("ab\0c", 4));
}

TEST_F(Streams, ClosingTheGameFileStreamLeavesItToTheInterpreter) {
    // A game can reach the game file's stream by iteration and close it; the
    // game loses it (no ID, not iterated, counts reported) but the
    // interpreter still reads its image through it.
    write_file("game.ulx", "Glulx");
    tallow->startup_phase = true;
    strid_t game = open_startup_stream("game.ulx", 0, 1);
    tallow->startup_phase = false;
    ASSERT_NE(game, nullptr);
    install_object_hooks(test_register, test_unregister);
    char buf[4];
    // A second stream, so that iteration has something left to find once the game file's stream is
    // gone from it.
    strid_t mem = glk_stream_open_memory(buf, 4, filemode_Write, 2);
    EXPECT_EQ(glk_get_char_stream(game), 'G');
    glk_stream_set_current(game);
    // Forgets the calls made so far, so that the one counted below can only come from the close.
    hook_calls.clear();

    stream_result_t result;
    glk_stream_close(game, &result);
    EXPECT_EQ(result.readcount, 1u);
    EXPECT_EQ(output(), "");
    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(hook_calls[0].what, "unregister");
    EXPECT_EQ(hook_calls[0].object, game);
    EXPECT_EQ(glk_stream_get_current(), nullptr);
    EXPECT_EQ(glk_stream_iterate(nullptr, nullptr), mem);
    EXPECT_EQ(glk_stream_iterate(mem, nullptr), nullptr);
    glk_stream_close(game, nullptr);  // a second close changes nothing
    EXPECT_EQ(glk_stream_iterate(nullptr, nullptr), mem);
    EXPECT_EQ(hook_calls.size(), 1u);

    // The 'G' read earlier moved the stream on, so it goes back to the start to read all five
    // bytes. The sixth byte of the image stays zero and ends the string for the comparison.
    glk_stream_set_position(game, 0, seekmode_Start);
    char image[6] = {};
    EXPECT_EQ(glk_get_buffer_stream(game, image, 5), 5u);
    EXPECT_STREQ(image, "Glulx");
    // The library still owns it: it is freed with the library.
}
