// The event loop: lines and characters typed on standard input answer the
// window's keyboard request.
#include <cstring>

#include "glk_fixture.h"

// Drives glk_select and glk_select_poll with input supplied by type() and checks the event, the
// buffer and the text printed. SetUp opens one window, shared by the tests through win_. A test
// types its input, places a character or line request on that window and then selects; the select
// reads a line, delivers what the request asked for and clears the request, so the next one can be
// made. Cases that end the input run in a child process, which leaves the requests of the test
// itself pending.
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
    // Without utf8 each byte is one character, so E9 arrives as 0xE9. With it, E2 82 AC decodes to
    // 0x20AC, which a plain character request cannot hold and gets as a question mark. A line that
    // yields no character at all, empty or just a broken C3, counts as the Return key.
    for (Case c : std::vector<Case>{
             {"yes\n", false, false, 'y'},
             {"\n", false, false, keycode_Return},
             {"\n", true, false, keycode_Return},
             {"\r\n", false, true, keycode_Return},
             {"\r\n", true, true, keycode_Return},
             {"y\r\n", true, false, 'y'},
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
        tallow->utf8_input = c.utf8;
        EXPECT_EQ(char_for(c.typed, c.uni), c.expected);
    }
    // Takes away whatever the malformed rows printed; their messages are not checked here.
    output();
}

TEST_F(Events, RestOfTheLineIsGoneAfterACharacter) {
    // The y answers the request and "es" is dropped with its line, so the line request that
    // follows gets "no" and not the rest of the first answer.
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
    // The hooks go in before the request, so that both calls are recorded: one when the buffer is
    // handed over and one when the line completes.
    install_array_hooks(test_retain, test_unretain);
    type("abcdefghijklm\r\n");
    char buf[12];
    // The buffer is two bytes longer than the length given to the request. The marks in those two
    // places show that 13 typed characters are cut to 10 and that no terminator is written after
    // them.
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
    // The release must name the same address and the same length as the request (10), not the size
    // of the array.
    EXPECT_EQ(hook_calls[1].number, 10u);
    // The typed line is not shown by the library.
    EXPECT_EQ(output(), "");
}

// One line end is dropped: CR LF, LF or a lone CR; anything before it
// reaches the game as typed.
TEST_F(Events, LineEndsAreDropped) {
    struct Case {
        std::string typed, delivered;
    };
    // Only the last line end goes: "ab\r\r\n" loses its CR LF and keeps the first CR. The row
    // "ab\n\r\n" leaves an empty line unread, so type() has to replace old input, or that line
    // would answer the next pass.
    for (const Case &c : std::vector<Case>{
             {"score\r\n", "score"},
             {"score\n", "score"},
             {"score\r", "score"},
             {"score", "score"},
             {"ab\r\r\n", "ab\r"},
             {"ab\n\r\n", "ab"},  // an empty line follows
             {"\r\n", ""},
         }) {
        SCOPED_TRACE(c.typed);
        for (bool utf8 : {false, true}) {
            tallow->utf8_input = utf8;
            type(c.typed);
            char buf[8];
            glk_request_line_event(win_, buf, 8, 0);
            event_t ev;
            glk_select(&ev);
            EXPECT_EQ(std::string(buf, ev.val1), c.delivered);
        }
    }
}

// A typed line is one command: the part beyond one read (254 bytes) is
// dropped, however the line ends.
TEST_F(Events, TheTailOfALongLineIsDropped) {
    struct Case {
        std::string line;
        glui32 delivered;
    };
    // With 254 characters the read is full before the LF, which must still be thrown away or it
    // would answer the next request as an empty line. With 253 and CR LF the read ends between the
    // CR and the LF, and the CR must not be delivered. The 2000 characters take more than one
    // further read to discard.
    for (const Case &c : std::vector<Case>{
             {std::string(300, 'x') + "\n", 254},
             {std::string(300, 'x') + "\r\n", 254},
             {std::string(254, 'x') + "\n", 254},
             {std::string(253, 'x') + "\r\n", 253},
             {std::string(253, 'x') + "\n", 253},
             {std::string(2000, 'x') + "\n", 254},
         }) {
        SCOPED_TRACE(c.line.size());
        for (bool utf8 : {false, true}) {
            tallow->utf8_input = utf8;
            type(c.line + "next\n");
            // Larger than one read, so that the cut at 254 comes from the reading and not from the
            // buffer.
            char buf[400];
            event_t ev;
            glk_request_line_event(win_, buf, 400, 0);
            glk_select(&ev);
            EXPECT_EQ(ev.val1, c.delivered);
            glk_request_line_event(win_, buf, 400, 0);
            glk_select(&ev);
            EXPECT_EQ(std::string(buf, ev.val1), "next");
        }
    }
    // A long answer to a character request is gone too, and so is the tail
    // of a long last line that has no line end.
    type(std::string(300, 'y') + "\nnext\n");
    glk_request_char_event(win_);
    event_t ev;
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 'y');
    char buf[8];
    glk_request_line_event(win_, buf, 8, 0);
    glk_select(&ev);
    EXPECT_EQ(std::string(buf, ev.val1), "next");

    // Eight characters fill the buffer. The other 292 must not answer the second request, which
    // finds the end of input and ends the program.
    type(std::string(300, 'z'));
    glk_request_line_event(win_, buf, 8, 0);
    glk_select(&ev);
    EXPECT_EQ(ev.val1, 8u);
    glk_request_line_event(win_, buf, 8, 0);
    output();
    EXPECT_EXIT(glk_select(nullptr), ::testing::ExitedWithCode(0), "");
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

    tallow->utf8_input = true;
    // Five bytes make three characters. The literal is split before b, which would otherwise be
    // read as a hex digit of the escape.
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
    // The character too wide for a byte still takes one place, so the count stays 3.
    EXPECT_EQ(std::string(narrow, 3), "a?b");
    EXPECT_EQ(output(), "");
}

TEST_F(Events, MalformedUtf8DeliversWhatCameBefore) {
    tallow->utf8_input = true;
    // C3 needs a continuation byte and A is none, so decoding stops there. The line still
    // completes with the two characters before it, and "Acd" is lost.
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
    // Four characters and the newline, which the typed line itself does not deliver to the buffer.
    EXPECT_EQ(echo->write_count, 5u);
    EXPECT_STREQ(echo_buf, "look\n");

    glui32 wide[8];
    tallow->utf8_input = true;
    type("\xCE\xA9!\n");
    glk_request_line_event_uni(win_, wide, 8, 0);
    glk_select(&ev);
    // CE A9 is the single character 0x3A9, echoed to this byte stream as a question mark. With the
    // exclamation mark and the newline that adds 3 to the 5 before.
    EXPECT_EQ(echo->write_count, 8u);
    EXPECT_STREQ(echo_buf, "look\n?!\n");
}

TEST_F(Events, PollNeverReadsInput) {
    type("x\n");
    glk_request_char_event(win_);
    // Filled with values other than zero, so that the checks show the poll clearing each field.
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
    // Empties the captured output, so that the comparison below sees only what the ending program
    // printed.
    output();
    EXPECT_EXIT(glk_select(nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(output(), "\n<end of input>\n");

    // The exit took place in the child process, so here the line request is still pending and has
    // to be cancelled before a character can be requested.
    glk_cancel_line_event(win_, nullptr);
    glk_request_char_event(win_);
    EXPECT_EXIT(glk_select(nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(output(), "\n<end of input>\n");
}

TEST_F(Events, SelectWithNothingToWaitForEndsAtTheEndOfInput) {
    type("ignored\nlines\n");
    output();
    // With no request pending, both typed lines are read and answer nothing, until the end of
    // input ends the program.
    EXPECT_EXIT(glk_select(nullptr), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(output(), "\n<end of input>\n");
    glk_window_close(win_, nullptr);
    EXPECT_EXIT(glk_select(nullptr), ::testing::ExitedWithCode(0), "");
}
