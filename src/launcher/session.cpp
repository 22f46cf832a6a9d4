// Sessions: one record per layer for each game, entered on the thread that
// runs it, and the start-up that takes a session from a command line to the
// game's first instruction.
#include <new>

#include "bridge/bridge.h"
#include "glk/library.h"
#include "launcher/launcher.h"
#include "persist/persist.h"
#include "vm/fatal.h"
#include "vm/float.h"
#include "vm/host.h"
#include "vm/machine.h"

namespace {

glui32 host_save(glui32 stream_id) { return save_game(stream_for_id(stream_id)); }

glui32 host_restore(glui32 stream_id) { return restore_game(stream_for_id(stream_id)); }

void host_machine_prepared()
{
    prepare_undo_store();
    reset_memory_changes();
}

void host_machine_released()
{
    release_undo_store();
    reset_memory_changes();
}

// What every session's machine is given: the bridge for the glk opcode,
// the persistence layer for saving, restoring and undo.
const MachineHost session_host = {
    call_glk,
    glk_call_waits,
    host_save,
    host_restore,
    push_undo,
    pop_undo,
    host_machine_prepared,
    host_machine_released,
    memory_shrunk,
    clear_memory_from,
};

}  // namespace

Session *session_new()
{
    Session *s = new (std::nothrow) Session;
    if (!s)
        return nullptr;
    s->library = glk_library_new();
    s->machine = machine_new(&session_host);
    s->bridge = bridge_new();
    s->persistence = persistence_new();
    if (!s->library || !s->machine || !s->bridge || !s->persistence) {
        session_delete(s);
        return nullptr;
    }
    session_enter(s);
    return s;
}

void session_enter(Session *s)
{
    tallow = s ? s->library : nullptr;
    vm = s ? s->machine : nullptr;
    bridge = s ? s->bridge : nullptr;
    persist = s ? s->persistence : nullptr;
}

void session_delete(Session *s)
{
    if (!s)
        return;
    // Whatever runs here runs in s: the machine gives its undo chain and
    // page records back to the persistence layer, and the bridge goes before
    // the library, so that closing the library's objects calls nothing back
    // into registries that are gone.
    GlkLibrary *outer_library = tallow;
    Machine *outer_machine = vm;
    Bridge *outer_bridge = bridge;
    Persistence *outer_persistence = persist;
    session_enter(s);
    machine_delete(s->machine);
    vm = nullptr;
    bridge_delete(s->bridge);
    bridge = nullptr;
    persistence_delete(s->persistence);
    persist = nullptr;
    glk_library_delete(s->library);
    tallow = outer_library == s->library ? nullptr : outer_library;
    vm = outer_machine == s->machine ? nullptr : outer_machine;
    bridge = outer_bridge == s->bridge ? nullptr : outer_bridge;
    persist = outer_persistence == s->persistence ? nullptr : outer_persistence;
    delete s;
}

void start_session(Session &s, const GameArgv &args, const StartOptions &options)
{
    tallow->startup_phase = true;
    if (options.game_bytes)
        open_game_bytes(s, options.game_bytes, options.game_length);
    else
        open_game_file(s, args);
    tallow->startup_phase = false;
    if (tallow->show_banner)
        terminal_printf("Welcome to the Tallow Glk Implementation, library version %s.\n\n",
                        library_version);
    if (s.init_error)
        vm_fatal(s.init_error, s.init_error_detail, false, 0);
    check_game_file(s);
    if (options.seed_given)
        vm_seed_random(vm->random, options.seed);
    else
        vm_set_random(vm->random, 0);
    // Neither of these has a message of its own: the session ends as after
    // a fatal error.
    if (!check_float_format() || !install_bridge())
        library_exit(exit_status_fatal);
    if (options.plain_paths) {
        vm->instruction_cache_enabled = false;
        vm->support_routines_enabled = false;
    }
    vm->image_stream = s.game_stream;
    vm->image_start = s.game_file_start;
    vm->image_length = s.game_file_length;
    // The machine maps what it can of the image from the file rather than
    // copying it: from the game file's own descriptor, or from the one that
    // came with bytes in memory, which are then read in place.
    if (options.game_bytes) {
        vm->image_fd = options.game_fd;
        vm->image_fd_sealed = options.game_fd >= 0 && options.game_fd_sealed;
        use_image_buffer(options.game_bytes + s.game_file_start, s.game_file_length);
    } else {
        vm->image_fd = s.game_stream->kind == stream_kind_file && s.game_stream->file ? fileno(s.game_stream->file) : -1;
    }
    if (options.largest_request) {
        unsigned char header[16];
        if (read_image_bytes(8, header, sizeof header) == sizeof header &&
            (load_be4(header + 8) > options.largest_request || load_be4(header + 12) > options.largest_request))
            vm_fatal("The game asks for more memory than this session allows.");
    }
    prepare_machine();
}

void run_session(Session &) { run_loop(); }

namespace {

// How the end of a game leaves play_session: thrown by the library's exit,
// caught where the session was started.
struct SessionEnded {
    int status;
};

[[noreturn]] void end_session(int status) { throw SessionEnded{status}; }

}  // namespace

int play_session(Session &s, const GameArgv &args, const StartOptions &options)
{
    void (*outer)(int) = tallow->exit_handler;
    tallow->exit_handler = end_session;
    tallow->ending = false;
    int status = exit_status_ended;
    try {
        start_session(s, args, options);
        run_session(s);
        glk_exit();
    } catch (const SessionEnded &end) {
        status = end.status;
    }
    tallow->exit_handler = outer;
    return status;
}

bool run_session_to_input(Session &s, const GameArgv *args, const StartOptions *options, int &status,
                          bool &started)
{
    void (*outer)(int) = tallow->exit_handler;
    tallow->exit_handler = end_session;
    bool waiting = false;
    status = exit_status_ended;
    try {
        if (options) {
            started = false;
            start_session(s, *args, *options);
        }
        started = true;
        vm->input_pauses = true;
        vm->paused = false;
        vm->stopped = false;
        tallow->ending = false;
        run_session(s);
        if (vm->paused) {
            waiting = true;
        } else {
            glk_exit();
        }
    } catch (const SessionEnded &end) {
        status = end.status;
    }
    tallow->exit_handler = outer;
    return waiting;
}

bool encode_session_snapshot(std::string &out, const char **error)
{
    return encode_machine_snapshot(out, error) && encode_glk_snapshot(out, error);
}

bool apply_session_snapshot(const unsigned char *bytes, size_t length, const char **error)
{
    size_t used_machine = 0, used_glk = 0;
    MachineSnapshot *machine = decode_machine_snapshot(bytes, length, used_machine, error);
    if (!machine)
        return false;
    GlkSnapshot *glk = decode_glk_snapshot(bytes + used_machine, length - used_machine, used_glk,
                                           machine_snapshot_memory_size(machine), error);
    if (!glk || used_machine + used_glk != length) {
        if (glk)
            *error = "The snapshot is damaged.";
        free_machine_snapshot(machine);
        free_glk_snapshot(glk);
        return false;
    }
    bool applied = apply_machine_snapshot(machine, error);
    free_machine_snapshot(machine);
    if (!applied) {
        free_glk_snapshot(glk);
        return false;
    }
    apply_glk_snapshot(glk);
    free_glk_snapshot(glk);
    vm->stopped = false;
    vm->paused = true;
    tallow->ending = false;
    vm->fatal_message.clear();
    return true;
}
