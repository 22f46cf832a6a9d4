// The one text-buffer window: opening rules, queries, keyboard requests and
// the calls it refuses.
#include <functional>

#include "glk_fixture.h"

using Windows = GlkTest;

// There is room for one window at a time, and it must be a text buffer. Each refusal is a null
// result without a message, so a caller learns of it only from the return value.
TEST_F(Windows, OnlyOneTextBufferRootCanBeOpened) {
    EXPECT_EQ(glk_window_open(nullptr, 0, 0, wintype_TextGrid, 1), nullptr);
    EXPECT_EQ(glk_window_open(nullptr, 0, 0, wintype_Graphics, 1), nullptr);
    winid_t win = open_window();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(glk_window_get_root(), win);
    EXPECT_EQ(glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 1), nullptr);
    // Splitting the existing window is refused too, so the root never gets a parent or a sibling.
    EXPECT_EQ(glk_window_open(win, winmethod_Below | winmethod_Fixed, 3, wintype_TextBuffer, 0), nullptr);
    EXPECT_EQ(output(), "");
    // Opening does not make it current.
    EXPECT_EQ(glk_stream_get_current(), nullptr);

    glk_window_close(win, nullptr);
    EXPECT_EQ(glk_window_get_root(), nullptr);
    // Closing the root frees its place, so a new window can be opened afterwards.
    winid_t again = open_window();
    EXPECT_NE(again, nullptr);
}

TEST_F(Windows, QueriesOnTheWindow) {
    tallow->screen_width = 100;
    tallow->screen_height = 30;
    winid_t win = open_window();
    EXPECT_EQ(glk_window_get_type(win), wintype_TextBuffer);
    EXPECT_EQ(glk_window_get_parent(win), nullptr);
    EXPECT_EQ(glk_window_get_sibling(win), nullptr);
    EXPECT_EQ(glk_window_get_stream(win), win->stream);
    glui32 w = 0, h = 0;
    glk_window_get_size(win, &w, &h);
    EXPECT_EQ(w, 100u);
    EXPECT_EQ(h, 30u);
    // Either size pointer may be null when the caller wants only the other value.
    glk_window_get_size(win, nullptr, &h);
    glk_window_get_size(win, &w, nullptr);
    EXPECT_EQ(output(), "");
}

// Each call runs with a wrong pointer and then with null, and must print its own message and leave
// everything else alone. The _uni requests report under the name of the Latin-1 call.
TEST_F(Windows, EveryCallRefusesAWindowThatIsNotTheRoot) {
    winid_t win = open_window();
    // A pointer that is not the window: the calls check identity only.
    winid_t bogus = reinterpret_cast<winid_t>(win->stream);
    struct Case {
        std::function<void(winid_t)> call;
        const char *message;
    };
    event_t ev;
    // The starting values 5 and 6 are checked at the end to show that the refused size query wrote
    // nothing.
    glui32 w = 5, h = 6;
    char buf[4];
    std::vector<Case> cases = {
        {[&](winid_t x) { glk_window_close(x, nullptr); }, "window_close: invalid id."},
        {[&](winid_t x) { EXPECT_EQ(glk_window_get_type(x), 0u); }, "window_get_type: invalid id."},
        {[&](winid_t x) { glk_window_get_parent(x); }, "window_get_parent: invalid id."},
        {[&](winid_t x) { glk_window_get_sibling(x); }, "window_get_sibling: invalid id."},
        {[&](winid_t x) { EXPECT_EQ(glk_window_get_stream(x), nullptr); }, "window_get_stream: invalid id."},
        {[&](winid_t x) { glk_window_set_echo_stream(x, nullptr); }, "window_set_echo_stream: invalid window id."},
        {[&](winid_t x) { glk_window_get_echo_stream(x); }, "window_get_echo_stream: invalid id."},
        {[&](winid_t x) { glk_set_window(x); }, "set_window: invalid id."},
        {[&](winid_t x) { glk_window_get_size(x, &w, &h); }, "window_get_size: invalid id."},
        {[&](winid_t x) { glk_window_clear(x); }, "window_clear: invalid id."},
        {[&](winid_t x) { glk_window_move_cursor(x, 1, 1); }, "window_move_cursor: invalid id."},
        {[&](winid_t x) { glk_window_get_arrangement(x, nullptr, nullptr, nullptr); }, "window_get_arrangement: invalid id."},
        {[&](winid_t x) { glk_window_set_arrangement(x, 0, 0, nullptr); }, "window_set_arrangement: invalid id."},
        {[&](winid_t x) { glk_request_char_event(x); }, "request_char_event: invalid id"},
        {[&](winid_t x) { glk_request_char_event_uni(x); }, "request_char_event: invalid id"},
        {[&](winid_t x) { glk_request_line_event(x, buf, 4, 0); }, "request_line_event: invalid id"},
        {[&](winid_t x) { glk_request_line_event_uni(x, nullptr, 0, 0); }, "request_line_event: invalid id"},
        {[&](winid_t x) { glk_cancel_char_event(x); }, "cancel_char_event: invalid id"},
        {[&](winid_t x) { glk_cancel_line_event(x, &ev); }, "cancel_line_event: invalid id"},
        {[&](winid_t x) { glk_request_mouse_event(x); }, "request_mouse_event: invalid id"},
        {[&](winid_t x) { glk_cancel_mouse_event(x); }, "cancel_mouse_event: invalid id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        c.call(bogus);
        // Reading the output also empties it, so the null call below is checked against its own
        // message alone.
        EXPECT_EQ(output(), error_line(c.message));
        // Null is a legal argument for glk_set_window: it leaves no current stream and prints
        // nothing, so this case is left out of the null round.
        if (std::string(c.message) != "set_window: invalid id.") {
            c.call(nullptr);
            EXPECT_EQ(output(), error_line(c.message));
        }
    }
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(h, 6u);
    // The refused requests must not have landed on the real window either.
    EXPECT_FALSE(win->char_request || win->line_request);
    EXPECT_EQ(glk_window_get_root(), win);
}

TEST_F(Windows, ScreenCallsAreRefusedOnTheValidWindow) {
    winid_t win = open_window();
    // The 9s and the window itself are markers: the refused arrangement query must leave all three
    // outputs as they were.
    glui32 method = 9, size = 9;
    winid_t key = win;
    glk_window_move_cursor(win, 0, 0);
    glk_window_get_arrangement(win, &method, &size, &key);
    glk_window_set_arrangement(win, 0, 0, nullptr);
    EXPECT_EQ(output(), error_line("window_move_cursor: cannot move cursor in a TextBuffer window.") +
                            error_line("window_get_arrangement: not a Pair window.") +
                            error_line("window_set_arrangement: not a Pair window."));
    EXPECT_EQ(method, 9u);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(key, win);
    // Mouse requests on the window are accepted silently.
    glk_request_mouse_event(win);
    glk_cancel_mouse_event(win);
    EXPECT_EQ(output(), "");
}

TEST_F(Windows, UnsupportedFeaturesPrintTheirMessage) {
    winid_t win = open_window();
    glui32 w = 3, h = 4;
    // One signature has to fit every call, so the lambdas around calls without a result return 0u
    // themselves. The check for 0 below therefore tells something only about the three image
    // calls.
    struct Case {
        std::function<glui32()> call;
        const char *message;
    };
    std::vector<Case> cases = {
        {[&] { return glk_image_draw(win, 1, 0, 0); }, "image_draw: graphics not supported."},
        {[&] { return glk_image_draw_scaled(win, 1, 0, 0, 5, 5); }, "image_draw_scaled: graphics not supported."},
        {[&] { return glk_image_get_info(1, &w, &h); }, "image_get_info: graphics not supported."},
        {[&] { glk_window_flow_break(win); return 0u; }, "window_flow_break: graphics not supported."},
        {[&] { glk_window_erase_rect(win, 0, 0, 1, 1); return 0u; }, "window_erase_rect: graphics not supported."},
        {[&] { glk_window_fill_rect(win, 0, 0, 0, 1, 1); return 0u; }, "window_fill_rect: graphics not supported."},
        {[&] { glk_window_set_background_color(win, 0); return 0u; }, "window_set_background_color: graphics not supported."},
        {[&] { glk_set_hyperlink(1); return 0u; }, "set_hyperlink: hyperlinks not supported."},
        {[&] { glk_set_hyperlink_stream(win->stream, 1); return 0u; }, "set_hyperlink_stream: hyperlinks not supported."},
        {[&] { glk_request_hyperlink_event(win); return 0u; }, "request_hyperlink_event: hyperlinks not supported."},
        {[&] { glk_cancel_hyperlink_event(win); return 0u; }, "cancel_hyperlink_event: hyperlinks not supported."},
        {[&] { glk_set_echo_line_event(win, 0); return 0u; }, "set_echo_line_event: not supported."},
        {[&] { glk_set_terminators_line_event(win, nullptr, 0); return 0u; }, "set_terminators_line_event: not supported."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.call(), 0u);
        EXPECT_EQ(output(), error_line(c.message));
    }
    // The refused image query leaves the caller's width and height untouched.
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 4u);
}

// A window holds one keyboard request, of either kind. A second one is refused with an error and
// the first stays as it was; it has to be cancelled before another can be made.
TEST_F(Windows, KeyboardRequestsExcludeEachOther) {
    winid_t win = open_window();
    char buf[8];
    glk_request_char_event(win);
    glk_request_line_event(win, buf, 8, 0);
    glk_request_char_event_uni(win);
    EXPECT_EQ(output(), error_line("request_line_event: window already has keyboard request") +
                            error_line("request_char_event: window already has keyboard request"));
    EXPECT_TRUE(win->char_request);
    // The refused Unicode request must not turn the pending Latin-1 request into a Unicode one.
    EXPECT_FALSE(win->char_request_uni);
    EXPECT_FALSE(win->line_request);

    glk_cancel_char_event(win);
    // The length of a Unicode request counts words, not bytes: the 8 bytes of buf hold 2 words of
    // 4 bytes.
    glk_request_line_event_uni(win, reinterpret_cast<glui32 *>(buf), 2, 0);
    glk_request_char_event(win);
    EXPECT_EQ(output(), error_line("request_char_event: window already has keyboard request"));
    EXPECT_TRUE(win->line_request);
    EXPECT_TRUE(win->line_request_uni);
    EXPECT_EQ(win->line_buffer_length, 2u);
}

TEST_F(Windows, CancelLineEventReportsWhatWasPending) {
    install_array_hooks(test_retain, test_unretain);
    winid_t win = open_window();
    // The event starts with values that no cancel reports, so the checks below show that it is
    // overwritten even when nothing was pending.
    event_t ev = {99, win, 5, 5};
    glk_cancel_line_event(win, &ev);
    EXPECT_EQ(ev.type, evtype_None);
    EXPECT_EQ(ev.win, nullptr);
    EXPECT_EQ(ev.val1, 0u);
    // With no request there is no buffer held, so the hooks must not run.
    EXPECT_TRUE(hook_calls.empty());

    char buf[10];
    // The request says that 3 characters are already in the buffer, yet the cancelled event
    // reports a length of 0.
    glk_request_line_event(win, buf, 10, 3);
    glk_cancel_line_event(win, &ev);
    EXPECT_EQ(ev.type, evtype_LineInput);
    EXPECT_EQ(ev.win, win);
    EXPECT_EQ(ev.val1, 0u);
    EXPECT_EQ(ev.val2, 0u);
    EXPECT_FALSE(win->line_request);
    // One request and its cancel make exactly two hook calls, the second of them handing the
    // buffer back.
    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[1].what, "unretain");

    // A null event still cancels.
    glk_request_line_event(win, buf, 10, 0);
    glk_cancel_line_event(win, nullptr);
    EXPECT_FALSE(win->line_request);
    EXPECT_EQ(output(), "");
}

TEST_F(Windows, ClearWritesScreenHeightNewlinesUnlessALineIsPending) {
    winid_t win = open_window();
    glk_window_clear(win);
    // Clearing prints one newline for each row of the screen, 24 unless it is changed. They do not
    // pass through the window stream's count, which stays at 0.
    EXPECT_EQ(output(), std::string(24, '\n'));
    EXPECT_EQ(win->stream->write_count, 0u);
    // The height is looked up at each clear, so a change made after the window was opened takes
    // effect.
    tallow->screen_height = 2;
    glk_window_clear(win);
    EXPECT_EQ(output(), "\n\n");
    char buf[4];
    glk_request_line_event(win, buf, 4, 0);
    // With a line pending the error is all that is printed; no newlines follow it.
    glk_window_clear(win);
    EXPECT_EQ(output(), error_line("window_clear: window has pending line request"));
}

TEST_F(Windows, CloseReportsCountsAndHandsBackAPendingBuffer) {
    install_array_hooks(test_retain, test_unretain);
    winid_t win = open_window();
    glk_set_window(win);
    // The text has to go out before the line request is made, since a pending line would refuse
    // it.
    glk_put_string(const_cast<char *>("hello"));
    glui32 line[4];
    glk_request_line_event_uni(win, line, 4, 0);
    // The 9s must be overwritten: readcount with 0 and writecount with 5, the length of "hello".
    stream_result_t result = {9, 9};
    glk_window_close(win, &result);
    EXPECT_EQ(result.readcount, 0u);
    EXPECT_EQ(result.writecount, 5u);
    EXPECT_EQ(output(), "hello");
    // The caller's array is retained while the line request is pending, so closing the window has
    // to release it, with the same element count of 4 words as in the request.
    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[1].what, "unretain");
    EXPECT_EQ(hook_calls[1].typecode, "&+#!Iu");
    EXPECT_EQ(hook_calls[1].number, 4u);
    // The window stream was current and is gone with it.
    EXPECT_EQ(glk_stream_get_current(), nullptr);
    // With no current stream, output is dropped without an error.
    glk_put_string(const_cast<char *>("lost"));
    EXPECT_EQ(output(), "");
}

TEST_F(Windows, SetWindowNullSilencesCurrentStreamOutput) {
    winid_t win = open_window();
    glk_set_window(win);
    glk_put_char('a');
    glk_set_window(nullptr);
    // Having no current stream is not an error, whereas passing a null stream to the _stream calls
    // is. The text is lost, not held back: selecting the window again prints only 'b'.
    glk_put_string(const_cast<char *>("gone"));
    glk_put_char_uni(0x263A);
    EXPECT_EQ(output(), "a");
    glk_set_window(win);
    glk_put_char('b');
    EXPECT_EQ(output(), "b");
}

TEST_F(Windows, EchoIntoItsOwnStreamDoesNotLoop) {
    winid_t win = open_window();
    // The link is accepted and stored, as the getter shows, so it is the writing that has to stop
    // the echo from feeding itself. Each character must be printed and counted once: 1 + 2 + 1 =
    // 4.
    glk_window_set_echo_stream(win, win->stream);
    EXPECT_EQ(glk_window_get_echo_stream(win), win->stream);
    glk_set_window(win);
    glk_put_char('a');
    glk_put_string(const_cast<char *>("bc"));
    glk_put_char_uni('d');
    EXPECT_EQ(output(), "abcd");
    EXPECT_EQ(win->stream->write_count, 4u);
}
