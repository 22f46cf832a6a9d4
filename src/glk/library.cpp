// The library's record: making and freeing it, the case tables, the
// bridge's hook slots, rocks and iteration, the error line and the end of
// the program.
#include <cstdlib>
#include <new>

#include "glk/blorb.h"
#include "glk/library.h"

// Holds the per-thread library pointer that the rest of the code works through: set it before
// calling in, since apart from deletion and the exit paths these functions dereference it
// unchecked. Objects get their dispatch rock from the bridge's hook when they are made, or later
// when the hooks are installed, and lose it when unregistered. Errors and normal endings meet in
// library_exit, which marks the record as ending, flushes, and leaves through the handler or the
// process exit. Deleting a record makes it current for a while, because the teardown calls act on
// the current one.
thread_local constinit GlkLibrary *tallow = nullptr;

// Starts from the identity, then changes one side of each pair: for 'A' (0x41) the lower table
// maps 0x41 to 0x61, the upper table 0x61 to 0x41. The highest index written is 0xDE + 0x20 =
// 0xFE, inside the table.
static constexpr std::array<unsigned char, 256> latin1_case_table(bool lower) {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; c++)
        table[c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 256; c++) {
        // 0xD7 is the multiplication sign and 0xF7, 0x20 above it, the division sign, so they are
        // no case pair. 0xDF and 0xFF have no partner within Latin-1 and stay as they are.
        bool upper = (c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
        if (!upper)
            continue;
        if (lower)
            table[c] = static_cast<unsigned char>(c + 0x20);
        else
            table[c + 0x20] = static_cast<unsigned char>(c);
    }
    return table;
}

// The extern declarations in library.h give both tables external linkage, which constexpr alone
// would not.
constexpr std::array<unsigned char, 256> latin1_lower_table = latin1_case_table(true);
constexpr std::array<unsigned char, 256> latin1_upper_table = latin1_case_table(false);

GlkLibrary *glk_library_new() { return new (std::nothrow) GlkLibrary; }

void glk_library_delete(GlkLibrary *lib) {
    if (!lib)
        return;
    GlkLibrary *previous = tallow;
    tallow = lib;
    // Set before any teardown, so that under strict an error raised below is only reported and
    // does not enter library_exit with the record half freed.
    lib->ending = true;
    // The session is over: nothing is handed back to the bridge, whose
    // records may be gone already.
    lib->hook_register_object = nullptr;
    lib->hook_unregister_object = nullptr;
    lib->hook_retain_array = nullptr;
    lib->hook_unretain_array = nullptr;
    // Must come before the streams are deleted, while the saved games left open are still in the
    // list to be judged.
    stream_settle_replacements(lib);
    if (lib->root_window)
        glk_window_close(lib->root_window, nullptr);
    // Each deletion unlinks the head, so the loop ends when the list is empty; saving a next
    // pointer would gain nothing.
    while (lib->stream_list)
        stream_delete(lib->stream_list);
    while (lib->released_streams)
        stream_delete(lib->released_streams);
    while (lib->fileref_list)
        glk_fileref_destroy(lib->fileref_list);
    // Only after the streams are gone, since resource streams read from this map.
    if (lib->resource_map)
        giblorb_destroy_map(lib->resource_map);
    fileref_remove_temp_files(lib);
    // A plain pointer that the record's own destructor would leave allocated.
    free(lib->wrap.line);
    delete lib;
    // Restoring the pointer to the deleted record would leave it dangling, and the exit routine
    // would then use freed memory.
    tallow = previous == lib ? nullptr : previous;
}

// Looks up the library when the process exits, not when the routine was registered: it settles the
// record current on the exiting thread, and does nothing when there is none.
static void settle_current_library() {
    if (GlkLibrary *lib = tallow) {
        stream_settle_replacements(lib);
        fileref_remove_temp_files(lib);
    }
}

void settle_files_at_exit() {
    // Registered once for the process, whichever library asks first.
    static const bool registered = atexit(settle_current_library) == 0;
    (void)registered;
}

static DispatchRock no_rock() {
    DispatchRock rock;
    rock.ptr = nullptr;
    return rock;
}

strid_t open_startup_stream(const char *path, int text, glui32 rock) {
    if (!tallow->startup_phase || !path)
        return nullptr;
    Stream *str = stream_open_path(path, 0, text, rock);
    // Marks the stream as the interpreter's own, so that a close by the game does not take it from
    // the VM.
    if (str)
        str->kept = true;
    return str;
}

// Returns to the caller unless strict or the report callback ends the session, so callers still
// need a result for the failed call.
void glk_library_error(const char *message) {
    if (GlkLibrary *lib = tallow; lib->error_report)
        lib->error_report(lib->error_report_context, message);
    else
        terminal_printf("Glk library error: %s\n", message);
    // --strict: the error ends the session, unless it is ending already
    // (an error in settling its files at the end).
    GlkLibrary *lib = tallow;
    if (lib->strict && !lib->ending)
        library_exit(exit_status_fatal);
}

void library_exit(int status) {
    if (GlkLibrary *lib = tallow) {
        // Comes first, so that an error during the flush or in the handler cannot start a second
        // exit through strict.
        lib->ending = true;
        terminal_flush();
        if (lib->exit_handler)
            lib->exit_handler(status);
    }
    // A handler that came back: the process ends after all.
    exit(status);
}

void glk_exit() { library_exit(exit_status_ended); }

void glk_set_interrupt_handler(void (*)()) {}


// ---------------------------------------------------------------------------
// Hooks.

DispatchRock library_register(void *object, glui32 objclass) {
    if (RegisterObjectHook hook = tallow->hook_register_object)
        return hook(object, objclass);
    // Without a hook the object carries a null rock until install_object_hooks registers it.
    return no_rock();
}

void library_unregister(void *object, glui32 objclass, DispatchRock &rock) {
    if (UnregisterObjectHook hook = tallow->hook_unregister_object)
        hook(object, objclass, rock);
    // Cleared through the reference even when no hook ran, so the record keeps no rock that the
    // bridge has already given up.
    rock = no_rock();
}

DispatchRock library_retain(void *array, glui32 len, const char *typecode) {
    if (RetainArrayHook hook = tallow->hook_retain_array)
        return hook(array, len, typecode);
    return no_rock();
}

void library_unretain(void *array, glui32 len, const char *typecode, DispatchRock rock) {
    if (UnretainArrayHook hook = tallow->hook_unretain_array)
        hook(array, len, typecode, rock);
}

void install_object_hooks(RegisterObjectHook reg, UnregisterObjectHook unreg) {
    GlkLibrary *lib = tallow;
    lib->hook_register_object = reg;
    lib->hook_unregister_object = unreg;
    // A null hook stops registration from here on; rocks already given to existing objects stay in
    // their records.
    if (!reg)
        return;
    // Objects that already exist get their registration now, class by class
    // in iteration order.
    for (winid_t win = glk_window_iterate(nullptr, nullptr); win;
         win = glk_window_iterate(win, nullptr))
        win->dispatch_rock = reg(win, gidisp_Class_Window);
    // Covers the streams in stream_list only; those the game has closed but the interpreter keeps
    // are in released_streams and get no rock.
    for (strid_t str = glk_stream_iterate(nullptr, nullptr); str;
         str = glk_stream_iterate(str, nullptr))
        str->dispatch_rock = reg(str, gidisp_Class_Stream);
    for (frefid_t fref = glk_fileref_iterate(nullptr, nullptr); fref;
         fref = glk_fileref_iterate(fref, nullptr))
        fref->dispatch_rock = reg(fref, gidisp_Class_Fileref);
}

void install_array_hooks(RetainArrayHook retain, UnretainArrayHook unretain) {
    GlkLibrary *lib = tallow;
    lib->hook_retain_array = retain;
    lib->hook_unretain_array = unretain;
}

// This library never translates retained arrays back to VM addresses, so the
// locator hooks are accepted and not kept.
void install_array_locator_hooks(ArrayLocateHook, ArrayRecreateHook) {}

// The class decides the cast, so objclass must match the object's real type; a null object or
// another class gives the null rock.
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
    Window *root_window = tallow->root_window;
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

// Null starts at the newest stream. The link is read from str itself, so a caller that closes
// streams while iterating must fetch the next one first.
strid_t glk_stream_iterate(strid_t str, glui32 *rockptr) {
    Stream *next = str ? str->next : tallow->stream_list;
    if (rockptr)
        *rockptr = next ? next->rock : 0;
    return next;
}

frefid_t glk_fileref_iterate(frefid_t fref, glui32 *rockptr) {
    FileRef *next = fref ? fref->next : tallow->fileref_list;
    if (rockptr)
        *rockptr = next ? next->rock : 0;
    return next;
}

glui32 glk_window_get_rock(winid_t win) {
    // The null test is needed besides the comparison: with no window open, root_window is null too
    // and would match.
    if (!win || win != tallow->root_window) {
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
