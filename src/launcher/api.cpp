// The C interface (vellum.h): sessions as values for programs that play
// games. Each vellum_session holds a Session whose library takes its input
// from the caller and writes its output into the session's own buffer; a
// call enters the session on the calling thread, runs the game to its next
// wait and leaves the thread as it found it.
#include "vellum.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/bridge.h"
#include "glk/library.h"
#include "launcher/launcher.h"
#include "launcher/snapshot_frame.h"
#include "persist/persist.h"
#include "vm/host.h"
#include "vm/machine.h"

namespace {

// ---------------------------------------------------------------------------
// Game bytes, shared by every session of the same file in the process.

// A bare Glulx file is mapped, read-only, and its descriptor kept, so that
// each session maps the game's ROM from it rather than copying it; a Blorb
// file, or bytes from the caller, are copied once. Never written once made,
// so that sessions on any thread read them.
struct GameBytes {
    // The game's name in the cache, kept here so that GameBytesRelease can find the entry again
    // when the bytes go.
    std::string key;
    // Filled when mapped is null: by game_from_bytes, and by game_from_file when the file could
    // not be mapped.
    std::vector<unsigned char> copy;
    const unsigned char *mapped = nullptr;
    size_t mapped_length = 0;
    // Once game_from_file returns a game, this is either the sealed memory file behind mapped or
    // -1; the descriptor of the file on disk is closed in both cases.
    int fd = -1;
    bool sealed = false; // fd is the sealed copy
    const unsigned char *data() const { return mapped ? mapped : copy.data(); }
    size_t size() const { return mapped ? mapped_length : copy.size(); }
    ~GameBytes()
    {
        if (mapped)
            vm_unmap_file(mapped, mapped_length);
        if (fd >= 0)
            close(fd);
    }
};

// Maps a key to the game it names. The pointers are weak, so the sessions alone keep a game's
// bytes alive and the cache does not. Hold lock for each look at or change to games.
struct GameCache {
    std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<GameBytes>> games;
};

GameCache &game_cache()
{
    // Made on the first call; C++ has other threads wait for that, so two threads opening their
    // first sessions get the same cache.
    static GameCache cache;
    return cache;
}

// Drops the cache's entry once the last session of a game has gone.
struct GameBytesRelease {
    void operator()(GameBytes *game) const
    {
        GameCache &cache = game_cache();
        {
            std::lock_guard<std::mutex> hold(cache.lock);
            auto it = cache.games.find(game->key);
            // The count can reach zero before this thread has the lock, and another thread may
            // meanwhile have stored new bytes under the same key. That entry is not expired, so it
            // stays. The same test spares the entry of other bytes that share this key.
            if (it != cache.games.end() && it->second.expired())
                cache.games.erase(it);
        }
        // Done after the lock is let go, so unmapping or freeing a large game does not hold up
        // other threads that are opening one.
        delete game;
    }
};

std::shared_ptr<GameBytes> game_from_bytes(const void *bytes, size_t length);

// A sealed memory file holding the length bytes of fd from its start, or -1.
int sealed_copy(int fd, size_t length)
{
    // MFD_ALLOW_SEALING has to be asked for here, or the F_ADD_SEALS below would be refused.
    int copy = memfd_create("vellum-game", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0)
        return -1;
    unsigned char block[65536];
    size_t done = 0;
    while (done < length) {
        // pread leaves the offset of fd at 0, which the plain read loop in game_from_file needs if
        // it has to take over. The min keeps a file that has grown from giving more than length:
        // 150000 bytes come as 65536, 65536 and 18928.
        ssize_t n = pread(fd, block, std::min(sizeof block, length - done), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero here means that the file has become shorter than length; done then falls short and
        // the copy is given up below.
        if (n <= 0)
            break;
        ssize_t put = 0;
        // A write may take part of a block, so this goes on from where the last one stopped.
        while (put < n) {
            ssize_t w = write(copy, block + put, static_cast<size_t>(n - put));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            put += w;
        }
        if (put < n)
            break;
        done += static_cast<size_t>(n);
    }
    // The seals come last because F_SEAL_WRITE stops further writes. F_SEAL_SEAL fixes the set, so
    // no later call can change which seals apply.
    if (done != length ||
        fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(copy);
        return -1;
    }
    return copy;
}

// The bytes of the file at path, from the cache when the same file (the same
// device, inode, size and time of change) is open already; null with the
// reason otherwise.
std::shared_ptr<GameBytes> game_from_file(const char *path, std::string &reason)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    // Tested before open, which on a FIFO would block until something writes to it. What is read
    // from a pipe is used up, so it is shared by its contents and not by the inode.
    if (S_ISFIFO(info.st_mode)) {
        // A pipe is read as the program reads one, then shared as bytes.
        std::vector<unsigned char> bytes;
        switch (read_game_pipe(path, bytes)) {
        case PipeRead::read:
            if (std::shared_ptr<GameBytes> game = game_from_bytes(bytes.data(), bytes.size()))
                return game;
            reason = "out of memory";
            return nullptr;
        case PipeRead::no_writer:
            reason = "a pipe that nothing writes to";
            return nullptr;
        case PipeRead::too_large:
            reason = "too large";
            return nullptr;
        case PipeRead::not_a_pipe:
        case PipeRead::failed:
            reason = "the file could not be read";
            return nullptr;
        }
    }
    // A file rewritten with a new size or modification time gets a new key, so the next session
    // reads the new contents while running sessions keep the old ones. A key looks like
    // "file:2049:1311:4096:1700000000.000000005".
    char key[160];
    std::snprintf(key, sizeof key, "file:%llu:%llu:%lld:%lld.%09ld", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size),
                  static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
    GameCache &cache = game_cache();
    // Held from the lookup to the store at the end, so two threads opening the same file do not
    // both read it: the second waits and finds the first one's entry.
    std::unique_lock<std::mutex> hold(cache.lock);
    auto it = cache.games.find(key);
    // An entry may have expired without being erased yet; lock() then gives null, and the game is
    // read again and stored over the dead entry.
    if (it != cache.games.end())
        if (std::shared_ptr<GameBytes> game = it->second.lock())
            return game;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    std::shared_ptr<GameBytes> game(new (std::nothrow) GameBytes, GameBytesRelease{});
    if (!game) {
        close(fd);
        reason = "out of memory";
        return nullptr;
    }
    game->key = key;
    game->fd = fd;
    // A bare image (a regular file that begins with the Glulx magic) is
    // copied once into sealed memory of its own, which every session maps:
    // the sessions share its pages, and a game file rewritten or cut short
    // while they run (an author compiling again) cannot change or take away
    // the bytes under them. Anything else, or where that memory cannot be
    // had, is read.
    unsigned char magic[4] = {};
    // pread again leaves the offset at 0, so a file that fails this test is read below from its
    // first byte.
    if (S_ISREG(info.st_mode) && info.st_size >= 36 && pread(fd, magic, 4, 0) == 4 &&
        std::memcmp(magic, "Glul", 4) == 0) {
        int sealed = sealed_copy(fd, static_cast<size_t>(info.st_size));
        if (sealed >= 0) {
            game->mapped = vm_map_file(sealed, 0, static_cast<size_t>(info.st_size));
            if (game->mapped) {
                // The sealed copy takes the place of the file, whose descriptor is no longer
                // needed. If the mapping fails instead, game->fd is still the file and the loop
                // below reads it.
                close(fd);
                game->fd = sealed;
                game->sealed = true;
            } else {
                close(sealed);
            }
        }
    }
    if (game->mapped) {
        game->mapped_length = static_cast<size_t>(info.st_size);
    } else {
        unsigned char block[65536];
        ssize_t n;
        // Reads to the end of the file and not to st_size, so copy has the length that was
        // actually read.
        while ((n = read(fd, block, sizeof block)) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // Letting go of the bytes takes the cache's lock.
                hold.unlock();
                game.reset();
                reason = "the file could not be read";
                return nullptr;
            }
            game->copy.insert(game->copy.end(), block, block + n);
        }
        close(game->fd);
        // Marks the descriptor as gone: the destructor would otherwise close the number again, and
        // open_session passes this field on as game_fd.
        game->fd = -1;
    }
    // Stored once the bytes are complete, so a file that fails to read leaves no entry behind.
    cache.games[key] = game;
    return game;
}

std::shared_ptr<GameBytes> game_from_bytes(const void *bytes, size_t length)
{
    // Sessions of the same bytes share one copy: the key is the length and
    // a hash, and the bytes are compared before a copy is shared.
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    uint64_t h = 0xcbf29ce484222325ull;
    // One byte in 61 goes into the hash, so 200 bytes are sampled at 0, 61, 122 and 183. Bytes
    // that differ elsewhere get the same key, which is why a match is compared in full below.
    for (size_t i = 0; i < length; i += 61)
        h = (h ^ p[i]) * 0x100000001b3ull;
    char key[64];
    // The "bytes:" prefix keeps these keys apart from the "file:" keys in the same map.
    std::snprintf(key, sizeof key, "bytes:%zu:%016llx", length, static_cast<unsigned long long>(h));
    GameCache &cache = game_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    auto it = cache.games.find(key);
    if (it != cache.games.end())
        if (std::shared_ptr<GameBytes> game = it->second.lock())
            if (game->size() == length && (length == 0 || std::memcmp(game->data(), p, length) == 0))
                return game;
    std::shared_ptr<GameBytes> game(new (std::nothrow) GameBytes, GameBytesRelease{});
    if (!game)
        return nullptr;
    game->key = key;
    game->copy.assign(p, p + length);
    // When other bytes with the same key are still in use, their entry stays and the new game goes
    // uncached; it works the same but is not shared with later sessions.
    if (it == cache.games.end() || it->second.expired())
        cache.games[key] = game;
    return game;
}

// ---------------------------------------------------------------------------
// Output and errors.

ssize_t collect_output(void *cookie, const char *bytes, size_t n);

// Only writing is supplied. With no close function, fclose flushes and frees the stream and leaves
// the session behind the cookie alone.
cookie_io_functions_t output_functions = {nullptr, collect_output, nullptr, nullptr};

}  // namespace

// What a caller holds. output and errors belong to the latest run and are replaced by the next
// one; fatal and exit_status have meaning once state is VELLUM_ENDED. It is created by
// open_session and destroyed by close_session, which also deletes the Session it points to.
struct vellum_session {
    Session *session = nullptr;
    // Keeps the game's bytes in place for as long as the session may read them, since open_session
    // hands the library plain pointers into them.
    std::shared_ptr<GameBytes> game;
    FILE *output_file = nullptr;
    std::string output;
    // Errors the library reported while the game ran; a call that is refused leaves its reason in
    // last_error instead.
    std::vector<std::string> errors;
    vellum_state state = VELLUM_ENDED;
    int exit_status = 0;
    std::string fatal;
    bool has_fatal = false;
    std::string last_error;
    bool has_last_error = false;
};

namespace {

ssize_t collect_output(void *cookie, const char *bytes, size_t n)
{
    static_cast<vellum_session *>(cookie)->output.append(bytes, n);
    // Reporting the full count tells stdio that nothing is left over to be written again.
    return static_cast<ssize_t>(n);
}

void report_error(void *context, const char *message)
{
    static_cast<vellum_session *>(context)->errors.emplace_back(message);
}

// Enters a session on this thread for the length of a call, and puts back
// whatever the thread was running before.
struct Entered {
    // These initialisers run before the constructor's body, so they save the thread's pointers
    // before session_enter replaces them.
    GlkLibrary *library = tallow;
    Machine *machine = vm;
    Bridge *bridge_record = bridge;
    Persistence *persistence = persist;
    explicit Entered(vellum_session *vs) { session_enter(vs->session); }
    ~Entered()
    {
        tallow = library;
        vm = machine;
        bridge = bridge_record;
        persist = persistence;
    }
};

char *copy_message(const std::string &text)
{
    // Allocated with malloc because the caller frees it through vellum_free. The result is null
    // when memory is short, so a failed open may come without a message.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

int fail(vellum_session *vs, const char *message)
{
    // Records the reason and nothing else: the state, output and errors of the last run stay
    // readable after a refused call.
    vs->last_error = message;
    vs->has_last_error = true;
    return VELLUM_FAILED;
}

// After the game has run: what it waits for, or its end.
void settle(vellum_session *vs, bool waiting, int status)
{
    // The stream is fully buffered, so without this flush the end of the game's text would be
    // missing from output. Both this function and the globals it reads need the session to be
    // entered.
    std::fflush(vs->output_file);
    if (waiting) {
        vs->state = tallow->waiting == InputWait::key ? VELLUM_WAITING_KEY : VELLUM_WAITING_LINE;
        return;
    }
    vs->state = VELLUM_ENDED;
    vs->exit_status = status;
    vs->has_fatal = !vm->fatal_message.empty();
    vs->fatal = vm->fatal_message;
}

void begin_run(vellum_session *vs)
{
    // Called after a request has passed its checks, so a refused one keeps the earlier output.
    // Pointers given out by vellum_output and vellum_error_text do not outlast this.
    vs->output.clear();
    vs->errors.clear();
    vs->has_last_error = false;
}

void run_on(vellum_session *vs)
{
    int status = 0;
    bool started = true;
    // The arguments and start options are null because open_session has already started the game;
    // this carries on from the wait it stopped at. The caller must have entered the session and
    // set its input.
    bool waiting = run_session_to_input(*vs->session, nullptr, nullptr, status, started);
    settle(vs, waiting, status);
}

void close_session(vellum_session *vs)
{
    if (vs->session) {
        // The order matters: the session goes first, while the stream its library writes to is
        // still open; then fclose, which may flush into output; then vs itself, which holds output
        // and the game's bytes.
        Entered entered(vs);
        session_delete(vs->session);
        vs->session = nullptr;
    }
    if (vs->output_file)
        std::fclose(vs->output_file);
    delete vs;
}

vellum_session *open_session(std::shared_ptr<GameBytes> game, const vellum_options *options, char **error)
{
    auto refuse = [&](const std::string &message) -> vellum_session * {
        if (error)
            *error = copy_message(message);
        return nullptr;
    };
    // Value-initialised, so a null options acts like a structure of zeros, and zero means "not
    // given" for the width, height, seed and file root.
    vellum_options defaults{};
    const vellum_options &o = options ? *options : defaults;
    if (o.width != 0 && o.width < 8)
        return refuse("The width must be more than 7.");
    if (o.height != 0 && o.height < 2)
        return refuse("The height must be more than 1.");
    vellum_session *vs = new (std::nothrow) vellum_session;
    if (!vs)
        return refuse("out of memory");
    vs->game = std::move(game);
    vs->output_file = fopencookie(vs, "w", output_functions);
    // The thread's own session is put back once this one is made and started.
    Entered outer_marker(vs);
    // From here on tallow and vm are used as the new session's. outer_marker has already saved the
    // thread's earlier pointers, and puts them back on each return from this function.
    vs->session = session_new();
    if (!vs->output_file || !vs->session) {
        close_session(vs);
        return refuse("out of memory");
    }
    // Up to 64 KiB is held in the stream before collect_output sees it, so output is complete only
    // after the flush in settle.
    std::setvbuf(vs->output_file, nullptr, _IOFBF, 1 << 16);
    GlkLibrary &lib = *tallow;
    lib.glk_output = vs->output_file;
    lib.program_input = true;
    lib.utf8_input = lib.utf8_output = lib.utf8_given = true;
    lib.show_banner = false;
    lib.wrap_width = 0;
    // Sends library errors to the session's list, where vellum_error_text finds them.
    lib.error_report = report_error;
    lib.error_report_context = vs;
    if (o.width)
        lib.screen_width = static_cast<glsi32>(o.width);
    if (o.height)
        lib.screen_height = static_cast<glsi32>(o.height);
    lib.screen_width_given = true;
    if (o.file_root) {
        struct stat info;
        char *real = stat(o.file_root, &info) == 0 && S_ISDIR(info.st_mode) ? realpath(o.file_root, nullptr)
                                                                             : nullptr;
        if (!real) {
            close_session(vs);
            return refuse(std::string("The file root is not a directory: ") + o.file_root);
        }
        lib.file_root = real;
        std::free(real);
        // Points into lib.file_root's own storage, so that string must not be changed while
        // base_directory is in use.
        lib.base_directory = lib.file_root.c_str();
    }
    StartOptions start;
    start.seed = o.seed;
    // Seed 0 stands for no seed, so a caller cannot ask for 0 itself.
    start.seed_given = o.seed != 0;
    start.game_bytes = vs->game->data();
    start.game_length = vs->game->size();
    start.game_fd = vs->game->fd;
    start.game_fd_sealed = vs->game->sealed;
    // An array and not a literal, because the argument list holds pointers to non-const char.
    char program[] = "vellum";
    char *texts[] = {program, nullptr};
    GameArgv args{1, texts};
    int status = 0;
    bool started = false;
    bool waiting = run_session_to_input(*vs->session, &args, &start, status, started);
    if (!started) {
        // The message is copied before close_session deletes the machine that holds it.
        std::string message = vm->fatal_message.empty() ? "The game could not be started." : vm->fatal_message;
        close_session(vs);
        return refuse(message);
    }
    settle(vs, waiting, status);
    return vs;
}

}  // namespace

extern "C" {

vellum_session *vellum_open(const char *path, const vellum_options *options, char **error)
{
    // Cleared first, so the caller can test it after any outcome. Running out of memory gives a
    // null session with no message.
    if (error)
        *error = nullptr;
    try {
        if (!path) {
            if (error)
                *error = copy_message("You must supply the name of a game file.");
            return nullptr;
        }
        std::string reason;
        std::shared_ptr<GameBytes> game = game_from_file(path, reason);
        if (!game) {
            if (error)
                *error = copy_message(std::string("The game file could not be opened. (") + path + ": " + reason +
                                      ")");
            return nullptr;
        }
        // The catch below keeps std::bad_alloc from crossing into a C caller.
        return open_session(std::move(game), options, error);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

vellum_session *vellum_open_bytes(const void *bytes, size_t length, const vellum_options *options, char **error)
{
    if (error)
        *error = nullptr;
    try {
        if (!bytes && length) {
            if (error)
                *error = copy_message("The game's bytes are missing.");
            return nullptr;
        }
        std::shared_ptr<GameBytes> game = game_from_bytes(bytes, length);
        if (!game)
            return nullptr;
        return open_session(std::move(game), options, error);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void vellum_close(vellum_session *session)
{
    if (session)
        close_session(session);
}

vellum_state vellum_get_state(const vellum_session *session) { return session->state; }

const char *vellum_output(const vellum_session *session, size_t *length)
{
    // The text may contain zero bytes, so its length should be taken from here and not from
    // strlen; a null length is accepted.
    if (length)
        *length = session->output.size();
    return session->output.data();
}

size_t vellum_error_count(const vellum_session *session) { return session->errors.size(); }

const char *vellum_error_text(const vellum_session *session, size_t index)
{
    return index < session->errors.size() ? session->errors[index].c_str() : nullptr;
}

// 0 while the game waits: settle sets it at the end, and vellum_restore puts it back to 0.
int vellum_exit_status(const vellum_session *session) { return session->exit_status; }

const char *vellum_fatal_error(const vellum_session *session)
{
    return session->state == VELLUM_ENDED && session->has_fatal ? session->fatal.c_str() : nullptr;
}

int vellum_send_line(vellum_session *session, const char *text, size_t length)
{
    if (session->state != VELLUM_WAITING_LINE)
        return fail(session, "The game does not wait for a line.");
    if (!text && length)
        return fail(session, "The line's text is missing.");
    // A line break would be part of the line, not its end, as line_sent is what marks the line as
    // complete. length 0 is a valid empty line, and text may then be null.
    if (length && (std::memchr(text, '\n', length) || std::memchr(text, '\r', length)))
        return fail(session, "A line sent to the game holds no line break.");
    try {
        begin_run(session);
        Entered entered(session);
        // The text is put in place before run_on, because the run continues from the very wait
        // that takes it.
        tallow->sent_line.assign(text ? text : "", length);
        tallow->line_sent = true;
        run_on(session);
    } catch (const std::bad_alloc &) {
        return fail(session, "out of memory");
    }
    return VELLUM_OK;
}

int vellum_send_key(vellum_session *session, uint32_t key)
{
    if (session->state != VELLUM_WAITING_KEY)
        return fail(session, "The game does not wait for a key.");
    // Glk's special keys are the top keycode_MAXVAL values of the 32-bit range: with 28 of them,
    // from 0xFFFFFFE4 up. Other values must be Unicode characters, which leaves out the
    // surrogates.
    bool special = key > 0xFFFFFFFFu - keycode_MAXVAL;
    if (!special && (key > 0x10FFFF || (key >= 0xD800 && key <= 0xDFFF)))
        return fail(session, "The key is neither a character nor a key code.");
    begin_run(session);
    Entered entered(session);
    tallow->sent_key = key;
    tallow->key_sent = true;
    run_on(session);
    return VELLUM_OK;
}

uint32_t vellum_key_code(const char *name)
{
    static const struct {
        const char *name;
        uint32_t code;
    } names[] = {
        {"left", VELLUM_KEY_LEFT},     {"right", VELLUM_KEY_RIGHT},       {"up", VELLUM_KEY_UP},
        {"down", VELLUM_KEY_DOWN},     {"return", VELLUM_KEY_RETURN},     {"delete", VELLUM_KEY_DELETE},
        {"escape", VELLUM_KEY_ESCAPE}, {"tab", VELLUM_KEY_TAB},           {"pageup", VELLUM_KEY_PAGE_UP},
        {"pagedown", VELLUM_KEY_PAGE_DOWN}, {"home", VELLUM_KEY_HOME}, {"end", VELLUM_KEY_END},
    };
    if (!name || !*name)
        return 0;
    for (const auto &n : names)
        if (std::strcmp(name, n.name) == 0)
            return n.code;
    // The number is printed back and compared so that the whole name must match: "f12" passes,
    // while "f1x" gives 1, prints as "1" and differs. The codes run downwards, so f12 is
    // VELLUM_KEY_FUNC1 - 11. A plain "f" goes on to be read as a character.
    if (name[0] == 'f' && name[1] >= '1' && name[1] <= '9') {
        int number = std::atoi(name + 1);
        char check[4];
        std::snprintf(check, sizeof check, "%d", number);
        if (number >= 1 && number <= 12 && std::strcmp(check, name + 1) == 0)
            return VELLUM_KEY_FUNC1 - static_cast<uint32_t>(number - 1);
    }
    // One character of UTF-8.
    size_t n = std::strlen(name);
    if (n > 4)
        return 0;
    // Bad sequences are refused here, not reported.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(name);
    glui32 ch;
    size_t want;
    // The first byte tells how many bytes the character has and gives its top bits. For C3 A9, ch
    // starts as 3 and want is 2; the loop below then makes (3 << 6) | 0x29, which is 0xE9.
    if (b[0] < 0x80) {
        ch = b[0];
        want = 1;
    } else if ((b[0] & 0xE0) == 0xC0) {
        ch = b[0] & 0x1F;
        want = 2;
    } else if ((b[0] & 0xF0) == 0xE0) {
        ch = b[0] & 0x0F;
        want = 3;
    } else if ((b[0] & 0xF8) == 0xF0) {
        ch = b[0] & 0x07;
        want = 4;
    } else {
        return 0;
    }
    if (n != want)
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((b[i] & 0xC0) != 0x80)
            return 0;
        ch = (ch << 6) | (b[i] & 0x3F);
    }
    // The least value that needs each length, indexed by want; it refuses longer spellings of a
    // shorter character, such as C0 80 for 0.
    static const glui32 smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ch < smallest[want] || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF))
        return 0;
    return ch;
}

int vellum_snapshot(vellum_session *session, void **bytes, size_t *length)
{
    if (bytes)
        *bytes = nullptr;
    if (length)
        *length = 0;
    if (!bytes || !length)
        return fail(session, "There is nowhere to put the snapshot.");
    if (session->state == VELLUM_ENDED)
        return fail(session, "The game has ended: a snapshot is taken while it waits.");
    try {
        Entered entered(session);
        // Room for the header is left at the front, and the state is encoded after it, because the
        // header needs the payload's length and hash.
        std::string out(snapshot_header, '\0');
        const char *error = nullptr;
        if (!encode_session_snapshot(out, &error))
            return fail(session, error);
        unsigned char *head = reinterpret_cast<unsigned char *>(out.data());
        uint64_t payload = out.size() - snapshot_header;
        uint64_t hash = snapshot_hash(head + snapshot_header, payload);
        // The fields are copied in this machine's byte order, at fixed offsets that vellum_restore
        // reads back: magic 0, format 4, order mark 8, payload length 12, hash 20. memcpy is used
        // since the 8-byte fields are not aligned.
        std::memcpy(head, snapshot_magic, 4);
        std::memcpy(head + 4, &snapshot_format, 4);
        std::memcpy(head + 8, &byte_order_mark, 4);
        std::memcpy(head + 12, &payload, 8);
        std::memcpy(head + 20, &hash, 8);
        void *copy = std::malloc(out.size());
        if (!copy)
            return fail(session, "out of memory");
        std::memcpy(copy, out.data(), out.size());
        *bytes = copy;
        *length = out.size();
    } catch (const std::bad_alloc &) {
        return fail(session, "out of memory");
    }
    // A snapshot does not run the game, so the output and errors of the last run stay as they are.
    session->has_last_error = false;
    return VELLUM_OK;
}

int vellum_restore(vellum_session *session, const void *bytes, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    // The length is tested before anything is read, which also keeps the subtraction below from
    // wrapping round.
    if (!p || length < snapshot_header || std::memcmp(p, snapshot_magic, 4) != 0)
        return fail(session, "This is not a snapshot.");
    glui32 format, order;
    uint64_t payload, hash;
    std::memcpy(&format, p + 4, 4);
    std::memcpy(&order, p + 8, 4);
    std::memcpy(&payload, p + 12, 8);
    std::memcpy(&hash, p + 20, 8);
    if (format != snapshot_format || order != byte_order_mark)
        return fail(session, "The snapshot was made by another version of Vellum or another kind of computer.");
    // The payload's length is compared first, so the hash reads exactly the bytes the caller gave.
    if (payload != length - snapshot_header || snapshot_hash(p + snapshot_header, payload) != hash)
        return fail(session, "The snapshot is damaged.");
    try {
        Entered entered(session);
        const char *error = nullptr;
        if (!apply_session_snapshot(p + snapshot_header, payload, &error))
            return fail(session, error);
        // Reached once the snapshot has been applied, so a refused one leaves the last output
        // readable. There is no check of the state: a session that has ended can be restored and
        // then waits for input again.
        begin_run(session);
        session->exit_status = 0;
        session->has_fatal = false;
        session->fatal.clear();
        session->state = tallow->waiting == InputWait::key ? VELLUM_WAITING_KEY : VELLUM_WAITING_LINE;
    } catch (const std::bad_alloc &) {
        return fail(session, "out of memory");
    }
    return VELLUM_OK;
}

const char *vellum_last_error(const vellum_session *session)
{
    return session->has_last_error ? session->last_error.c_str() : nullptr;
}

void vellum_free(void *pointer) { std::free(pointer); }

const char *vellum_version(void) { return VELLUM_VERSION; }

}  // extern "C"
