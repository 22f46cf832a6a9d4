// The interpreter's error reporting.
#pragma once

#include "glk/glk.h"

// Prints "Vellum fatal error: ", the message, optionally " (detail value)",
// and a newline into the error window, then ends the session through the
// library's exit with status 2: the process, unless the library has an exit
// handler.
[[noreturn]] void vm_fatal(const char *message, const char *detail, bool has_value, glui32 value);
// The same with "Vellum warning: "; keeps the current stream and returns.
void vm_warning(const char *message, const char *detail, bool has_value, glui32 value);

// Shorthands for the two common forms.
[[noreturn]] inline void vm_fatal(const char *message) { vm_fatal(message, nullptr, false, 0); }
[[noreturn]] inline void vm_fatal_value(const char *message, glui32 value)
{
    vm_fatal(message, nullptr, true, value);
}

// Prints the value (taken as signed) in upper-case hexadecimal, with a minus
// sign when negative, through glk_put_char to the current stream.
void print_hex(glui32 value);

// The error window, opened on first use (null when no window could be opened).
winid_t open_error_window();
