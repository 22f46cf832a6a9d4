// The library's process-wide state: settings, case tables, the object lists,
// the bridge's hook slots, rocks and iteration, the error line and the end of
// the program.
#include <cstdlib>

#include "glk/library.h"

glsi32 screen_width = 80;
glsi32 screen_height = 24;
bool utf8_input = false;
bool utf8_output = false;
bool show_banner = true;
bool screen_width_given = false;
bool utf8_given = false;
bool startup_phase = false;

unsigned char latin1_lower_table[256];
unsigned char latin1_upper_table[256];

FILE *glk_output = nullptr;
FILE *glk_input = nullptr;

Window *root_window = nullptr;
Stream *current_stream = nullptr;
Stream *stream_list = nullptr;
FileRef *fileref_list = nullptr;

RegisterObjectHook hook_register_object = nullptr;
UnregisterObjectHook hook_unregister_object = nullptr;
RetainArrayHook hook_retain_array = nullptr;
UnretainArrayHook hook_unretain_array = nullptr;

static DispatchRock no_rock() {
    DispatchRock rock;
    rock.ptr = nullptr;
    return rock;
}

void build_case_tables() {
    for (int c = 0; c < 256; c++) {
        latin1_lower_table[c] = static_cast<unsigned char>(c);
        latin1_upper_table[c] = static_cast<unsigned char>(c);
    }
    for (int c = 0; c < 256; c++) {
        bool upper = (c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
        if (upper) {
            latin1_lower_table[c] = static_cast<unsigned char>(c + 0x20);
            latin1_upper_table[c + 0x20] = static_cast<unsigned char>(c);
        }
    }
}

strid_t open_startup_stream(const char *path, int text, glui32 rock) {
    if (!startup_phase || !path)
        return nullptr;
    Stream *str = stream_open_path(path, 0, text, rock);
    if (str)
        str->kept = true;
    return str;
}

void glk_library_error(const char *message) {
    terminal_printf("Glk library error: %s\n", message);
}

void library_exit(int status) {
    terminal_flush();
    exit(status);
}

void glk_exit() { library_exit(exit_status_ended); }

void glk_set_interrupt_handler(void (*)()) {}


// ---------------------------------------------------------------------------
// Hooks.

DispatchRock library_register(void *object, glui32 objclass) {
    if (hook_register_object)
        return hook_register_object(object, objclass);
    return no_rock();
}

void library_unregister(void *object, glui32 objclass, DispatchRock &rock) {
    if (hook_unregister_object)
        hook_unregister_object(object, objclass, rock);
    rock = no_rock();
}

DispatchRock library_retain(void *array, glui32 len, const char *typecode) {
    if (hook_retain_array)
        return hook_retain_array(array, len, typecode);
    return no_rock();
}

void library_unretain(void *array, glui32 len, const char *typecode, DispatchRock rock) {
    if (hook_unretain_array)
        hook_unretain_array(array, len, typecode, rock);
}

void install_object_hooks(RegisterObjectHook reg, UnregisterObjectHook unreg) {
    hook_register_object = reg;
    hook_unregister_object = unreg;
    if (!reg)
        return;
    // Objects that already exist get their registration now, class by class
    // in iteration order.
    for (winid_t win = glk_window_iterate(nullptr, nullptr); win;
         win = glk_window_iterate(win, nullptr))
        win->dispatch_rock = reg(win, gidisp_Class_Window);
    for (strid_t str = glk_stream_iterate(nullptr, nullptr); str;
         str = glk_stream_iterate(str, nullptr))
        str->dispatch_rock = reg(str, gidisp_Class_Stream);
    for (frefid_t fref = glk_fileref_iterate(nullptr, nullptr); fref;
         fref = glk_fileref_iterate(fref, nullptr))
        fref->dispatch_rock = reg(fref, gidisp_Class_Fileref);
}

void install_array_hooks(RetainArrayHook retain, UnretainArrayHook unretain) {
    hook_retain_array = retain;
    hook_unretain_array = unretain;
}

// This library never translates retained arrays back to VM addresses, so the
// locator hooks are accepted and not kept.
void install_array_locator_hooks(ArrayLocateHook, ArrayRecreateHook) {}

DispatchRock get_dispatch_rock(void *object, glui32 objclass) {
    if (object) {
        switch (objclass) {
        case gidisp_Class_Window:
            return static_cast<Window *>(object)->dispatch_rock;
        case gidisp_Class_Stream:
            return static_cast<Stream *>(object)->dispatch_rock;
        case gidisp_Class_Fileref:
            return static_cast<FileRef *>(object)->dispatch_rock;
        default:
            break;
        }
    }
    return no_rock();
}

// ---------------------------------------------------------------------------
// Iteration and rocks.

winid_t glk_window_iterate(winid_t win, glui32 *rockptr) {
    if (!win) {
        if (rockptr)
            *rockptr = root_window ? root_window->rock : 0;
        return root_window;
    }
    if (win == root_window) {
        if (rockptr)
            *rockptr = 0;
        return nullptr;
    }
    glk_library_error("window_iterate: invalid id.");
    return nullptr;
}

strid_t glk_stream_iterate(strid_t str, glui32 *rockptr) {
    Stream *next = str ? str->next : stream_list;
    if (rockptr)
        *rockptr = next ? next->rock : 0;
    return next;
}

frefid_t glk_fileref_iterate(frefid_t fref, glui32 *rockptr) {
    FileRef *next = fref ? fref->next : fileref_list;
    if (rockptr)
        *rockptr = next ? next->rock : 0;
    return next;
}

glui32 glk_window_get_rock(winid_t win) {
    if (!win || win != root_window) {
        glk_library_error("window_get_rock: invalid id.");
        return 0;
    }
    return win->rock;
}

glui32 glk_stream_get_rock(strid_t str) {
    if (!str) {
        glk_library_error("stream_get_rock: invalid ref.");
        return 0;
    }
    return str->rock;
}

glui32 glk_fileref_get_rock(frefid_t fref) {
    if (!fref) {
        glk_library_error("fileref_get_rock: invalid ref.");
        return 0;
    }
    return fref->rock;
}
