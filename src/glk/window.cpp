// The story's text-buffer window and, on the player's terminal, the status
// window (a text grid) above it with the pair window that holds both:
// opening and closing, their queries, the echo stream, keyboard requests,
// and the screen features they refuse.
#include <cstdlib>

#include "glk/library.h"
#include "glk/screen.h"

// Keeps at most three windows, reached through the library's root_window, status_window and
// pair_window pointers, and answers the Glk window calls about them. The story window must be
// opened first; splitting it adds the status window and the pair together, and they are also
// removed together, so one stands exactly when the other does. An id is compared with those
// pointers before any field behind it is read, and null is refused first because an unset pointer
// is null too and would match. A keyboard request is only flags and buffer fields in its window,
// and a window holds one at a time, of either kind.
static bool is_window(const GlkLibrary *lib, winid_t win) {
    return win && (win == lib->root_window || win == lib->status_window || win == lib->pair_window);
}

// True, after the error line with message, when win is not a window with a
// stream (the story's or the status window).
static bool bad_window(winid_t win, const char *message) {
    // The test for null comes first: with no status window open, status_window is null, and a null
    // id would otherwise pass as a window.
    if (win && (win == tallow->root_window || win == tallow->status_window))
        return false;
    glk_library_error(message);
    return true;
}

// As bad_window, the pair window also being good.
static bool bad_any_window(winid_t win, const char *message) {
    if (is_window(tallow, win))
        return false;
    glk_library_error(message);
    return true;
}

// Returns null after an error line when memory or the stream is lacking, and then nothing stays
// registered. calloc leaves the requests off and the echo stream and grid arrays null, which
// window_free relies on.
static Window *window_new(glui32 type, bool with_stream, glui32 rock) {
    Window *win = static_cast<Window *>(calloc(1, sizeof(Window)));
    // No stream is asked for when the window itself failed, so the failure path has only the
    // window to free. A pair passes with_stream false, and its null stream is then not a failure.
    Stream *str = win && with_stream ? stream_new(stream_kind_window, false, true, 0) : nullptr;
    if (!win || (with_stream && !str)) {
        free(win);
        glk_library_error("window_open: unable to create window.");
        return nullptr;
    }
    win->rock = rock;
    win->type = type;
    win->stream = str;
    if (str)
        str->window = win;
    // The stream was registered inside stream_new, before the window.
    win->dispatch_rock = library_register(win, gidisp_Class_Window);
    return win;
}

// Releases the window and its stream but leaves the library's pointers alone: the caller must
// clear root_window, status_window or pair_window itself.
static void window_free(Window *win) {
    // A line request still open holds the caller's buffer retained, so it is ended while the
    // buffer's fields can still be read.
    if (win->line_request)
        window_end_line_request(win);
    library_unregister(win, gidisp_Class_Window, win->dispatch_rock);
    if (win->stream)
        stream_delete(win->stream);
    win->stream = nullptr;
    free(win->grid_chars);
    free(win->grid_styles);
    free(win);
}

// The status window above the story window (split), a fixed number of
// rows: only on the player's terminal, one at a time.
static winid_t open_status(GlkLibrary *lib, winid_t split, glui32 method, glui32 size, glui32 wintype,
                           glui32 rock) {
    // Any other split is refused with null and no error line. The masks look only at direction and
    // division, so further bits in method neither matter nor are kept.
    if (!screen_has_grid(*lib) || lib->status_window || split != lib->root_window ||
        wintype != wintype_TextGrid || (method & winmethod_DirMask) != winmethod_Above ||
        (method & winmethod_DivisionMask) != winmethod_Fixed)
        return nullptr;
    Window *grid = window_new(wintype_TextGrid, true, rock);
    if (!grid)
        return nullptr;
    // Both windows must exist before either is stored in the library. If the pair fails, the grid
    // is freed with its stream and the story window stands alone as before.
    Window *pair = window_new(wintype_Pair, false, 0);
    if (!pair) {
        window_free(grid);
        return nullptr;
    }
    lib->status_window = grid;
    lib->pair_window = pair;
    grid_open(*lib, grid, size);
    return grid;
}

// Does nothing without a status window, so the closing of the story can call it in every case. The
// grid is closed before its window is freed, since grid_close still receives it.
static void close_status(GlkLibrary *lib) {
    if (!lib->status_window)
        return;
    grid_close(*lib, lib->status_window);
    window_free(lib->status_window);
    window_free(lib->pair_window);
    lib->status_window = nullptr;
    lib->pair_window = nullptr;
}

// Must be called while a line request is open. The buffer is given back with the same address,
// length, type code and rock it was retained with, so that call comes before the fields are
// cleared.
void window_end_line_request(Window *win) {
    library_unretain(win->line_buffer, win->line_buffer_length,
                     win->line_request_uni ? typecode_unicode : typecode_latin1, win->line_buffer_rock);
    win->line_request = false;
    win->line_request_uni = false;
    win->line_buffer = nullptr;
    win->line_buffer_length = 0;
}

winid_t glk_window_get_root() {
    GlkLibrary *lib = tallow;
    // Opening the status window moves the root from the story window to the pair; closing it moves
    // the root back.
    return lib->pair_window ? lib->pair_window : lib->root_window;
}

winid_t glk_window_open(winid_t split, glui32 method, glui32 size, glui32 wintype, glui32 rock) {
    GlkLibrary *lib = tallow;
    // Once a story window exists, a call without split gets null. So does a split of the pair or
    // the status window, because open_status accepts only the story window.
    if (lib->root_window)
        return split ? open_status(lib, split, method, size, wintype, rock) : nullptr;
    if (split || wintype != wintype_TextBuffer)
        return nullptr;
    Window *win = window_new(wintype_TextBuffer, true, rock);
    if (win)
        lib->root_window = win;
    return win;
}

void glk_window_close(winid_t win, stream_result_t *result) {
    GlkLibrary *lib = tallow;
    if (bad_any_window(win, "window_close: invalid id."))
        return;
    // The counts are copied before anything is freed. The pair has no stream and reports 0 for
    // both.
    if (result) {
        result->readcount = win->stream ? win->stream->read_count : 0;
        result->writecount = win->stream ? win->stream->write_count : 0;
    }
    // Only the status window and the pair go; the story window stays open with its stream and its
    // requests.
    if (win == lib->status_window) {
        close_status(lib);
        return;
    }
    // The story window or the pair: the whole tree goes.
    close_status(lib);
    // When win was the pair it has already been freed by now, so the story is reached through
    // root_window and win is not read again. The pointer is cleared before the window is freed, so
    // that it never names freed memory.
    if (Window *story = lib->root_window) {
        lib->root_window = nullptr;
        window_free(story);
    }
}

glui32 glk_window_get_type(winid_t win) {
    if (bad_any_window(win, "window_get_type: invalid id."))
        return 0;
    return win->type;
}

winid_t glk_window_get_parent(winid_t win) {
    if (bad_any_window(win, "window_get_parent: invalid id."))
        return nullptr;
    // Both children share the pair as parent. Without a status window pair_window is null, which
    // is the right answer for a story window standing alone.
    return win == tallow->pair_window ? nullptr : tallow->pair_window;
}

winid_t glk_window_get_sibling(winid_t win) {
    GlkLibrary *lib = tallow;
    // The id is checked first, so a bad id gives the error line even without a pair, while a lone
    // story window quietly gets null.
    if (bad_any_window(win, "window_get_sibling: invalid id.") || !lib->pair_window)
        return nullptr;
    if (win == lib->root_window)
        return lib->status_window;
    if (win == lib->status_window)
        return lib->root_window;
    return nullptr;
}

strid_t glk_window_get_stream(winid_t win) {
    // The pair is refused here with the error line, although it is a window, because it has no
    // stream.
    if (bad_window(win, "window_get_stream: invalid id."))
        return nullptr;
    return win->stream;
}

void glk_window_set_echo_stream(winid_t win, strid_t str) {
    if (bad_window(win, "window_set_echo_stream: invalid window id."))
        return;
    win->echo_stream = str;
}

strid_t glk_window_get_echo_stream(winid_t win) {
    if (bad_window(win, "window_get_echo_stream: invalid id."))
        return nullptr;
    return win->echo_stream;
}

void glk_set_window(winid_t win) {
    // Null is a valid request here, not a bad id: it leaves no current stream.
    if (!win) {
        tallow->current_stream = nullptr;
        return;
    }
    if (bad_window(win, "set_window: invalid id."))
        return;
    tallow->current_stream = win->stream;
}

void glk_window_get_size(winid_t win, glui32 *widthptr, glui32 *heightptr) {
    GlkLibrary *lib = tallow;
    if (bad_any_window(win, "window_get_size: invalid id."))
        return;
    // The whole screen is the answer for the pair and for a story window on its own; the branches
    // below narrow it for the other cases.
    glui32 width = static_cast<glui32>(lib->screen_width);
    glui32 height = static_cast<glui32>(lib->screen_height);
    if (win == lib->status_window) {
        width = win->grid_width;
        height = static_cast<glui32>(lib->screen->status_height);
    } else if (win == lib->root_window && lib->status_window) {
        // The story gets the rows the status window leaves, but at least one. On 24 rows a status
        // height of 3 gives 21, while a height of 24 gives 0, raised to 1. The difference is kept
        // signed so that a negative one is caught before the cast.
        int rows = lib->screen_height - lib->screen->status_height;
        height = static_cast<glui32>(rows < 1 ? 1 : rows);
    }
    if (widthptr)
        *widthptr = width;
    if (heightptr)
        *heightptr = height;
}

void glk_window_clear(winid_t win) {
    if (bad_window(win, "window_clear: invalid id."))
        return;
    // Only a line request blocks clearing; a pending character request does not.
    if (win->line_request) {
        glk_library_error("window_clear: window has pending line request");
        return;
    }
    if (win == tallow->status_window) {
        grid_clear(win);
        return;
    }
    if (tallow->terminal_mode) {
        screen_clear_story(*tallow);
        return;
    }
    // Without the player's terminal there is no screen to erase, so one newline per screen row
    // pushes the old text out of view: 24 rows give 24 newlines.
    for (glsi32 i = 0, lines = tallow->screen_height; i < lines; i++)
        terminal_put_char('\n');
}

void glk_window_move_cursor(winid_t win, glui32 xpos, glui32 ypos) {
    if (bad_window(win, "window_move_cursor: invalid id."))
        return;
    if (win == tallow->status_window) {
        grid_move_cursor(win, xpos, ypos);
        return;
    }
    glk_library_error("window_move_cursor: cannot move cursor in a TextBuffer window.");
}

void glk_window_get_arrangement(winid_t win, glui32 *methodptr, glui32 *sizeptr, winid_t *keywinptr) {
    GlkLibrary *lib = tallow;
    if (bad_any_window(win, "window_get_arrangement: invalid id."))
        return;
    if (win != lib->pair_window) {
        glk_library_error("window_get_arrangement: not a Pair window.");
        return;
    }
    // The method is constant because open_status admits no other and glk_window_set_arrangement
    // cannot change it. Each pointer may be null when the caller does not want that value.
    if (methodptr)
        *methodptr = winmethod_Above | winmethod_Fixed;
    if (sizeptr)
        *sizeptr = lib->screen->status_size;
    if (keywinptr)
        *keywinptr = lib->status_window;
}

void glk_window_set_arrangement(winid_t win, glui32 method, glui32 size, winid_t keywin) {
    GlkLibrary *lib = tallow;
    if (bad_any_window(win, "window_set_arrangement: invalid id."))
        return;
    if (win != lib->pair_window) {
        glk_library_error("window_set_arrangement: not a Pair window.");
        return;
    }
    // A null keywin is accepted and means the key window stays as it is; the story window is
    // refused even though it is a child of the pair.
    if (keywin && keywin != lib->status_window) {
        glk_library_error("window_set_arrangement: keywin must be a descendant.");
        return;
    }
    // The status window stays above, in fixed rows; only the count changes.
    if ((method & winmethod_DirMask) != winmethod_Above || (method & winmethod_DivisionMask) != winmethod_Fixed)
        return;
    grid_set_height(*lib, size);
}

// ---------------------------------------------------------------------------
// Keyboard requests.

static void request_char(winid_t win, bool uni) {
    if (bad_window(win, "request_char_event: invalid id"))
        return;
    // A second request of either kind is refused and the first one stays in force unchanged.
    if (win->char_request || win->line_request) {
        glk_library_error("request_char_event: window already has keyboard request");
        return;
    }
    win->char_request = true;
    win->char_request_uni = uni;
}


void glk_request_char_event(winid_t win) { request_char(win, false); }
void glk_request_char_event_uni(winid_t win) { request_char(win, true); }

// The window keeps the caller's pointer, not a copy, so the buffer must stay valid until
// window_end_line_request. It holds bytes or glui32 characters according to line_request_uni, and
// the length counts characters.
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
    // The rock the hook returns must be handed back when the request ends, with the type code
    // chosen the same way. Without a hook the rock keeps its former value.
    if (RetainArrayHook retain = tallow->hook_retain_array)
        win->line_buffer_rock = retain(buf, maxlen, uni ? typecode_unicode : typecode_latin1);
}

void glk_request_line_event(winid_t win, char *buf, glui32 maxlen, glui32) {
    request_line(win, buf, maxlen, false);
}

void glk_request_line_event_uni(winid_t win, glui32 *buf, glui32 maxlen, glui32) {
    request_line(win, buf, maxlen, true);
}

void glk_cancel_char_event(winid_t win) {
    if (bad_window(win, "cancel_char_event: invalid id"))
        return;
    // Cancelling when no character request is pending is harmless and gives no error.
    win->char_request = false;
}

void glk_cancel_line_event(winid_t win, event_t *event) {
    event_t scratch;
    // A caller that passes null still cancels the request; the event is then written to scratch
    // and dropped.
    if (!event)
        event = &scratch;
    // Clearing comes before the checks, so the caller gets a cleared event, not leftovers, when
    // the id is bad or no line request is open.
    clear_event(event);
    if (bad_window(win, "cancel_line_event: invalid id"))
        return;
    if (!win->line_request)
        return;
    window_end_line_request(win);
    event->type = evtype_LineInput;
    event->win = win;
}

void glk_request_mouse_event(winid_t win) {
    // Only the id is checked, for its error line. Nothing is recorded, so no request is left
    // pending.
    bad_window(win, "request_mouse_event: invalid id");
}

void glk_cancel_mouse_event(winid_t win) {
    bad_window(win, "cancel_mouse_event: invalid id");
}

// ---------------------------------------------------------------------------
// Graphics, hyperlinks and line-input options are not offered.

glui32 glk_image_draw(winid_t, glui32, glsi32, glsi32) {
    glk_library_error("image_draw: graphics not supported.");
    return 0;
}

// The window id is not looked at, so a bad one gets this same message; the 0 tells the game that
// nothing was drawn.
glui32 glk_image_draw_scaled(winid_t, glui32, glsi32, glsi32, glui32, glui32) {
    glk_library_error("image_draw_scaled: graphics not supported.");
    return 0;
}

// The width and height pointers are left unwritten, so the caller must test the result before
// using them.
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
