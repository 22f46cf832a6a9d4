// The event loop: lines and characters typed on standard input answer the
// window's keyboard request.
#include <cstring>

#include "glk_fixture.h"

class Events : public GlkTest {
protected:
    void SetUp() override {
        GlkTest::SetUp();
        win_ = open_window();
    }

    // Requests a character, types the bytes and returns the delivered value.
    glui32 char_for(const std::string &typed, bool uni) {
        type(typed);
        if (uni)
            glk_request_char_event_uni(win_);
        else
            glk_request_char_event(win_);
        event_t ev;
        glk_select(&ev);
        EXPECT_EQ(ev.type, evtype_CharInput);
        EXPECT_EQ(ev.win, win_);
        EXPECT_FALSE(win_->char_request);
        return ev.val1;
    }

    winid_t win_ = nullptr;
};

TEST_F(Events, CharacterInput) {
    struct Case {
        const char *typed;
        bool utf8, uni;
        glui32 expected;
    };
    for (Case c : std::vector<Case>{
             {"yes\n", false, false, 'y'},
             {"\n", false, false, keycode_Return},
             {"\n", true, false, keycode_Return},
             {"\r\n", false, true, keycode_Return},
             {"\t\n", false, false, 9},
             {"\xE9t\n", false, false, 0xE9},
             {"\xE9t\n", false, true, 0xE9},
             {"\xC3\xA9\n", true, false, 0xE9},
             {"\xE2\x82\xAC\n", true, true, 0x20AC},
             {"\xE2\x82\xAC\n", true, false, '?'},
             {"\x80" "b\n", true, true, 'b'},
             {"\xC3\n", true, true, keycode_Return},
             {"x", false, false, 'x'},
         }) {
        SCOPED_TRACE(c.typed);
        utf8_input = c.utf8;
        EXPECT_EQ(char_for(c.typed, c.uni), c.expected);
    }
    output();
}

TEST_F(Events, RestOfTheLineIsGoneAfterACharacter) {
    type("yes\nno\n");
    glk_request_char_event(win_);
    event_t ev;
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 'y');
    char buf[8];
    glk_request_line_event(win_, buf, 8, 0);
    glk_select(&ev);
    EXPECT_EQ(ev.type, evtype_LineInput);
    EXPECT_EQ(ev.val1, 2u);
    EXPECT_EQ(std::string(buf, 2), "no");
}

TEST_F(Events, LineInputIsCutToTheBufferWithoutTerminator) {
    install_array_hooks(test_retain, test_unretain);
    type("abcdefghijklm\r\n");
    char buf[12];
    memset(buf, '#', sizeof buf);
    glk_request_line_event(win_, buf, 10, 0);
    event_t ev;
    glk_select(&ev);
    EXPECT_EQ(ev.type, evtype_LineInput);
    EXPECT_EQ(ev.win, win_);
    EXPECT_EQ(ev.val1, 10u);
    EXPECT_EQ(ev.val2, 0u);
    EXPECT_EQ(std::string(buf, 12), "abcdefghij##");
    EXPECT_FALSE(win_->line_request);
    EXPECT_EQ(win_->line_buffer, nullptr);
    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[1].what, "unretain");
    EXPECT_EQ(hook_calls[1].object, buf);
    EXPECT_EQ(hook_calls[1].number, 10u);
    // The typed line is not shown by the library.
    EXPECT_EQ(output(), "");
}

TEST_F(Events, OnlyOneLineEndIsDropped) {
    type("ab\r\r\n");
    char buf[8];
    glk_request_line_event(win_, buf, 8, 0);
    event_t ev;
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 4u);
    EXPECT_EQ(std::string(buf, 4), "ab\r\r");
}

TEST_F(Events, LongLinesArriveIn254ByteReads) {
    std::string line(300, 'x');
    line[253] = 'A';
    line[254] = 'B';
    type(line + "\n");
    char buf[400];
    glk_request_line_event(win_, buf, 400, 0);
    event_t ev;
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 254u);
    EXPECT_EQ(buf[253], 'A');
    glk_request_line_event(win_, buf, 400, 0);
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 46u);
    EXPECT_EQ(buf[0], 'B');
}

TEST_F(Events, UnicodeLineRequests) {
    type("\xE9t\xE9\n");
    glui32 wide[8];
    glk_request_line_event_uni(win_, wide, 8, 0);
    event_t ev;
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 3u);
    EXPECT_EQ(wide[0], 0xE9u);
    EXPECT_EQ(wide[2], 0xE9u);

    utf8_input = true;
    type("a\xE2\x82\xAC" "b\n");
    glk_request_line_event_uni(win_, wide, 8, 0);
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 3u);
    EXPECT_EQ(wide[1], 0x20ACu);
    type("a\xE2\x82\xAC" "b\n");
    char narrow[8];
    glk_request_line_event(win_, narrow, 8, 0);
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 3u);
    EXPECT_EQ(std::string(narrow, 3), "a?b");
    EXPECT_EQ(output(), "");
}

TEST_F(Events, MalformedUtf8DeliversWhatCameBefore) {
    utf8_input = true;
    type("ab\xC3" "Acd\n");
    char buf[8];
    glk_request_line_event(win_, buf, 8, 0);
    event_t ev;
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 2u);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(output(), error_line("malformed two-byte character"));
}

TEST_F(Events, CompletedLineIsEchoedWithANewline) {
    char echo_buf[16] = {};
    strid_t echo = glk_stream_open_memory(echo_buf, 16, filemode_Write, 0);
    glk_window_set_echo_stream(win_, echo);
    type("look\n");
    char buf[8];
    glk_request_line_event(win_, buf, 8, 0);
    event_t ev;
    glk_select(&ev);
    EXPECT_EQ(echo->write_count, 5u);
    EXPECT_STREQ(echo_buf, "look\n");

    glui32 wide[8];
    utf8_input = true;
    type("\xCE\xA9!\n");
    glk_request_line_event_uni(win_, wide, 8, 0);
    glk_select(&ev);
    EXPECT_EQ(echo->write_count, 8u);
    EXPECT_STREQ(echo_buf, "look\n?!\n");
}

TEST_F(Events, PollNeverReadsInput) {
    type("x\n");
    glk_request_char_event(win_);
    event_t ev = {5, win_, 5, 5};
    glk_select_poll(&ev);
    EXPECT_EQ(ev.type, evtype_None);
    EXPECT_EQ(ev.win, nullptr);
    EXPECT_EQ(ev.val1, 0u);
    EXPECT_EQ(ev.val2, 0u);
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 'x');
}

TEST_F(Events, SelectFlushesOutputFirst) {
    glk_set_window(win_);
    glk_put_string(const_cast<char *>("prompt>"));
    type("x\n");
    glk_request_char_event(win_);
    event_t ev;
    glk_select(&ev);
    // The pending output reached the file before input was read.
    long where = ftell(out_);
    EXPECT_EQ(where, 7);
}

TEST_F(Events, EndOfInputWhileWaitingEndsTheProgram) {
    char buf[8];
    type("");
    glk_request_line_event(win_, buf, 8, 0);
    output();
    EXPECT_EXIT(glk_select(nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(output(), "\n<end of input>\n");

    glk_cancel_line_event(win_, nullptr);
    glk_request_char_event(win_);
    EXPECT_EXIT(glk_select(nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(output(), "\n<end of input>\n");
}

TEST_F(Events, SelectWithNothingToWaitForEndsAtTheEndOfInput) {
    type("ignored\nlines\n");
    output();
    EXPECT_EXIT(glk_select(nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(output(), "\n<end of input>\n");
    glk_window_close(win_, nullptr);
    EXPECT_EXIT(glk_select(nullptr), ::testing::ExitedWithCode(0), "");
}
