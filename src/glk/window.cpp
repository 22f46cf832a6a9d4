// The one text-buffer window: opening and closing, its queries, the echo
// stream, keyboard requests, and the screen features it refuses.
#include <cstdlib>

#include "glk/library.h"

// True, after the error line with message, when win is not the window.
static bool bad_window(winid_t win, const char *message) {
    // The null test stands apart because root_window is itself null while no window is open; a
    // bare comparison would then accept a null win.
    if (win && win == tallow->root_window)
        return false;
    glk_library_error(message);
    return true;
}

// Ends the pending line request for both closing and cancelling. It does not test line_request, so
// callers must do that first, or library_unretain would be handed a buffer that was never
// requested.
void window_end_line_request(Window *win) {
    // The pointer, length, type code and rock must be those request_line gave the retain hook, so
    // this call comes before the fields it reads are reset.
    library_unretain(win->line_buffer, win->line_buffer_length,
                     win->line_request_uni ? typecode_unicode : typecode_latin1, win->line_buffer_rock);
    win->line_request = false;
    win->line_request_uni = false;
    win->line_buffer = nullptr;
    win->line_buffer_length = 0;
}

winid_t glk_window_get_root() { return tallow->root_window; }

winid_t glk_window_open(winid_t split, glui32, glui32, glui32 wintype, glui32 rock) {
    GlkLibrary *lib = tallow;
    // A second window is refused in two ways: one is already open, or split names a window to
    // divide. Both return null without an error line.
    if (lib->root_window || split)
        return nullptr;
    if (wintype != wintype_TextBuffer)
        return nullptr;
    // Zeroed memory is the starting state the rest relies on: no keyboard request pending and no
    // echo stream.
    Window *win = static_cast<Window *>(calloc(1, sizeof(Window)));
    Stream *str = win ? stream_new(stream_kind_window, false, true, 0) : nullptr;
    // Either allocation may have failed. When calloc failed no stream was made, and free accepts
    // null, so one path serves both cases.
    if (!win || !str) {
        free(win);
        glk_library_error("window_open: unable to create window.");
        return nullptr;
    }
    win->rock = rock;
    win->stream = str;
    // Window and stream point at each other: output finds its window through the stream, and
    // closing finds the stream through the window.
    str->window = win;
    // The stream was registered inside stream_new, before the window.
    win->dispatch_rock = library_register(win, gidisp_Class_Window);
    // From here on bad_window accepts win, so this is set only once the stream and the dispatch
    // rock are in place.
    lib->root_window = win;
    return win;
}

void glk_window_close(winid_t win, stream_result_t *result) {
    if (bad_window(win, "window_close: invalid id."))
        return;
    // The counts live in the stream, so they are copied out before stream_delete. A null result
    // means the caller does not want them.
    if (result) {
        result->readcount = win->stream->read_count;
        result->writecount = win->stream->write_count;
    }
    // The caller's line buffer is given back while the window still holds its address and rock;
    // after the free below nothing would remember them.
    if (win->line_request)
        window_end_line_request(win);
    library_unregister(win, gidisp_Class_Window, win->dispatch_rock);
    stream_delete(win->stream);
    win->stream = nullptr;
    // With the root null again, old handles fail bad_window and glk_window_open can make a new
    // window.
    tallow->root_window = nullptr;
    free(win);
}

glui32 glk_window_get_type(winid_t win) {
    if (bad_window(win, "window_get_type: invalid id."))
        return 0;
    return wintype_TextBuffer;
}

winid_t glk_window_get_parent(winid_t win) {
    // The call is made only for its error line; the answer is null for a good window too, since a
    // lone window has no parent.
    bad_window(win, "window_get_parent: invalid id.");
    return nullptr;
}

winid_t glk_window_get_sibling(winid_t win) {
    bad_window(win, "window_get_sibling: invalid id.");
    return nullptr;
}

strid_t glk_window_get_stream(winid_t win) {
    if (bad_window(win, "window_get_stream: invalid id."))
        return nullptr;
    return win->stream;
}

void glk_window_set_echo_stream(winid_t win, strid_t str) {
    if (bad_window(win, "window_set_echo_stream: invalid window id."))
        return;
    // The handle is stored without a check, and null leaves the window with no echo stream.
    win->echo_stream = str;
}

strid_t glk_window_get_echo_stream(winid_t win) {
    if (bad_window(win, "window_get_echo_stream: invalid id."))
        return nullptr;
    return win->echo_stream;
}

void glk_set_window(winid_t win) {
    // Null is a valid request here, meaning no current stream, so it must be handled before
    // bad_window would report it as an error.
    if (!win) {
        tallow->current_stream = nullptr;
        return;
    }
    if (bad_window(win, "set_window: invalid id."))
        return;
    tallow->current_stream = win->stream;
}

void glk_window_get_size(winid_t win, glui32 *widthptr, glui32 *heightptr) {
    if (bad_window(win, "window_get_size: invalid id."))
        return;
    // Either pointer may be null when the caller wants only one of the sizes.
    if (widthptr)
        *widthptr = static_cast<glui32>(tallow->screen_width);
    if (heightptr)
        *heightptr = static_cast<glui32>(tallow->screen_height);
}

void glk_window_clear(winid_t win) {
    if (bad_window(win, "window_clear: invalid id."))
        return;
    if (win->line_request) {
        glk_library_error("window_clear: window has pending line request");
        return;
    }
    // Clearing is done by scrolling: a screen_height of 24 sends 24 newlines, and zero or less
    // sends none.
    for (glsi32 i = 0, lines = tallow->screen_height; i < lines; i++)
        terminal_put_char('\n');
}

void glk_window_move_cursor(winid_t win, glui32, glui32) {
    if (bad_window(win, "window_move_cursor: invalid id."))
        return;
    glk_library_error("window_move_cursor: cannot move cursor in a TextBuffer window.");
}

void glk_window_get_arrangement(winid_t win, glui32 *, glui32 *, winid_t *) {
    if (bad_window(win, "window_get_arrangement: invalid id."))
        return;
    // Even the valid window ends in an error, and the output arguments are left unwritten.
    glk_library_error("window_get_arrangement: not a Pair window.");
}

void glk_window_set_arrangement(winid_t win, glui32, glui32, winid_t) {
    if (bad_window(win, "window_set_arrangement: invalid id."))
        return;
    glk_library_error("window_set_arrangement: not a Pair window.");
}

// ---------------------------------------------------------------------------
// Keyboard requests.

static void request_char(winid_t win, bool uni) {
    if (bad_window(win, "request_char_event: invalid id"))
        return;
    // One keyboard request at a time, of either kind: a pending line request blocks a character
    // request, and the reverse holds in request_line.
    if (win->char_request || win->line_request) {
        glk_library_error("request_char_event: window already has keyboard request");
        return;
    }
    win->char_request = true;
    win->char_request_uni = uni;
}

void glk_request_char_event(winid_t win) { request_char(win, false); }
void glk_request_char_event_uni(winid_t win) { request_char(win, true); }

static void request_line(winid_t win, void *buf, glui32 maxlen, bool uni) {
    if (bad_window(win, "request_line_event: invalid id"))
        return;
    if (win->char_request || win->line_request) {
        glk_library_error("request_line_event: window already has keyboard request");
        return;
    }
    // A buffer that is not there has no room.
    if (!buf)
        maxlen = 0;
    win->line_request = true;
    win->line_request_uni = uni;
    win->line_buffer = buf;
    win->line_buffer_length = maxlen;
    // The hook is optional. Its return value is kept because window_end_line_request must hand it
    // back with the same buffer.
    if (RetainArrayHook retain = tallow->hook_retain_array)
        win->line_buffer_rock = retain(buf, maxlen, uni ? typecode_unicode : typecode_latin1);
}

// The unnamed last argument is ignored; only the buffer and its capacity reach request_line.
void glk_request_line_event(winid_t win, char *buf, glui32 maxlen, glui32) {
    request_line(win, buf, maxlen, false);
}

void glk_request_line_event_uni(winid_t win, glui32 *buf, glui32 maxlen, glui32) {
    request_line(win, buf, maxlen, true);
}

void glk_cancel_char_event(winid_t win) {
    if (bad_window(win, "cancel_char_event: invalid id"))
        return;
    // Harmless when nothing is pending. char_request_uni may stay set, as the next request
    // overwrites it.
    win->char_request = false;
}

void glk_cancel_line_event(winid_t win, event_t *event) {
    event_t scratch;
    if (!event)
        event = &scratch;
    // The event is cleared before any check, so a bad window or no pending request still leaves
    // the caller a cleared event. The scratch event spares the code below a null test.
    clear_event(event);
    if (bad_window(win, "cancel_line_event: invalid id"))
        return;
    if (!win->line_request)
        return;
    window_end_line_request(win);
    event->type = evtype_LineInput;
    event->win = tallow->root_window;
}

void glk_request_mouse_event(winid_t win) {
    // A good window is accepted silently, but no request is recorded.
    bad_window(win, "request_mouse_event: invalid id");
}

void glk_cancel_mouse_event(winid_t win) {
    bad_window(win, "cancel_mouse_event: invalid id");
}

// ---------------------------------------------------------------------------
// Graphics, hyperlinks and line-input options are not offered.

glui32 glk_image_draw(winid_t, glui32, glsi32, glsi32) {
    // The refused features report an error without looking at the window, and those with a result
    // return 0 for failure.
    glk_library_error("image_draw: graphics not supported.");
    return 0;
}

glui32 glk_image_draw_scaled(winid_t, glui32, glsi32, glsi32, glui32, glui32) {
    glk_library_error("image_draw_scaled: graphics not supported.");
    return 0;
}

glui32 glk_image_get_info(glui32, glui32 *, glui32 *) {
    glk_library_error("image_get_info: graphics not supported.");
    return 0;
}

void glk_window_flow_break(winid_t) {
    glk_library_error("window_flow_break: graphics not supported.");
}

void glk_window_erase_rect(winid_t, glsi32, glsi32, glui32, glui32) {
    glk_library_error("window_erase_rect: graphics not supported.");
}

void glk_window_fill_rect(winid_t, glui32, glsi32, glsi32, glui32, glui32) {
    glk_library_error("window_fill_rect: graphics not supported.");
}

void glk_window_set_background_color(winid_t, glui32) {
    glk_library_error("window_set_background_color: graphics not supported.");
}

void glk_set_hyperlink(glui32) { glk_library_error("set_hyperlink: hyperlinks not supported."); }

void glk_set_hyperlink_stream(strid_t, glui32) {
    glk_library_error("set_hyperlink_stream: hyperlinks not supported.");
}

void glk_request_hyperlink_event(winid_t) {
    glk_library_error("request_hyperlink_event: hyperlinks not supported.");
}

void glk_cancel_hyperlink_event(winid_t) {
    glk_library_error("cancel_hyperlink_event: hyperlinks not supported.");
}

void glk_set_echo_line_event(winid_t, glui32) {
    glk_library_error("set_echo_line_event: not supported.");
}

void glk_set_terminators_line_event(winid_t, glui32 *, glui32) {
    glk_library_error("set_terminators_line_event: not supported.");
}
