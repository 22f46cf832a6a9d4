#include "vm/fatal.h"

#include <cstdio>
#include <string>

#include "glk/library.h"
#include "vm/machine.h"

winid_t open_error_window()
{
    // The game may have closed the window since it was remembered; in this
    // one-window library the error window, while it exists, is the root.
    if (vm->error_window && vm->error_window == glk_window_get_root())
        return vm->error_window;
    vm->error_window = nullptr;
    winid_t root = glk_window_get_root();
    winid_t win;
    if (!root) {
        win = glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 1);
    } else {
        win = glk_window_open(root, winmethod_Below | winmethod_Fixed, 3, wintype_TextBuffer, 0);
        if (!win)
            win = root;
    }
    vm->error_window = win;
    return win;
}

void print_hex(glui32 value)
{
    if (value == 0) {
        glk_put_char('0');
        return;
    }
    if (value & 0x80000000u) {
        glk_put_char('-');
        value = 0u - value;
    }
    char digits[8];
    int count = 0;
    while (value) {
        glui32 nibble = value & 0xF;
        digits[count++] = static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
        value >>= 4;
    }
    while (count > 0)
        glk_put_char(static_cast<unsigned char>(digits[--count]));
}

// The text of a report: the message, then the detail and the value in
// brackets when there are any.
static std::string report_text(const char *message, const char *detail, bool has_value, glui32 value)
{
    std::string text = message;
    if (detail || has_value) {
        text += " (";
        if (detail)
            text += detail;
        if (detail && has_value)
            text += ' ';
        if (has_value) {
            if (value & 0x80000000u) {
                text += '-';
                value = 0u - value;
            }
            char digits[9];
            std::snprintf(digits, sizeof digits, "%X", value);
            text += digits;
        }
        text += ')';
    }
    return text;
}

// The message line shared by fatal errors and warnings.
static void print_report(const char *prefix, const char *message, const char *detail, bool has_value,
                         glui32 value)
{
    glk_put_string(const_cast<char *>(prefix));
    glk_put_string(const_cast<char *>(report_text(message, detail, has_value, value).c_str()));
    glk_put_char('\n');
}

void vm_fatal(const char *message, const char *detail, bool has_value, glui32 value)
{
    // A program that drives the session is told the message apart, with the
    // end of the session; the game's text does not carry it.
    const bool apart = tallow && tallow->error_report;
    if (winid_t win = apart ? nullptr : open_error_window()) {
        // A window waiting for a line refuses output, which would swallow
        // the message. The process ends here, so the request is simply
        // dropped: its buffer is not handed back (that write-back into the
        // game's memory may be the very thing that failed).
        win->line_request = false;
        glk_set_window(win);
        print_report("Vellum fatal error: ", message, detail, has_value, value);
    }
    if (vm)
        vm->fatal_message = report_text(message, detail, has_value, value);
    library_exit(exit_status_fatal);
}

void vm_warning(const char *message, const char *detail, bool has_value, glui32 value)
{
    winid_t win = open_error_window();
    if (!win)
        return;
    strid_t noted = glk_stream_get_current();
    glk_set_window(win);
    print_report("Vellum warning: ", message, detail, has_value, value);
    glk_stream_set_current(noted);
}
