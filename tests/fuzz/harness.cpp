#include "harness.h"

#include <dirent.h>
#include <setjmp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "bridge/bridge.h"
#include "glk/library.h"
#include "launcher/launcher.h"
#include "vm/fatal.h"
#include "vm/float.h"
#include "vm/host.h"
#include "vm/machine.h"

namespace fuzz {

namespace {

std::string scratch_dir;
std::string typed_bytes;
// The library's output, to nowhere, and its input, what set_typed_input gave.
FILE *null_output = nullptr;
FILE *typed_input = nullptr;
// The most memory or stack a game may ask for in a run.
constexpr glui32 large_request = 64u << 20;

#ifdef VELLUM_FUZZ
jmp_buf exit_jump;
bool armed = false;
#endif

// Removes every file in a directory (the games make no directories).
void empty_directory(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            unlink((dir + "/" + name).c_str());
    }
    closedir(d);
}

void remove_scratch()
{
    empty_directory(scratch_dir);
    rmdir(scratch_dir.c_str());
}

// The session of the run: made afresh for every input.
Session *session = nullptr;

// A fresh session, entered, with the harness's directory, output and input.
void start_session()
{
    session = session_new();
    if (!session) {
        std::fputs("fuzz: no memory for a session\n", stderr);
        std::abort();
    }
    tallow->base_directory = scratch_dir.c_str();
    tallow->glk_output = null_output;
    tallow->glk_input = typed_input;
}

}  // namespace

#ifdef VELLUM_FUZZ
// The fuzz targets are linked with --wrap=exit: every call of exit in the
// interpreter comes here, and while a run is guarded it returns to the
// harness instead of ending the process.
extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (armed) {
        armed = false;
        longjmp(exit_jump, 1);
    }
    __real_exit(status);
}
#endif

bool run_guarded(void (*body)(void *), void *context)
{
#ifdef VELLUM_FUZZ
    if (setjmp(exit_jump) != 0)
        return false;
    armed = true;
    body(context);
    armed = false;
#else
    body(context);
#endif
    return true;
}

void setup()
{
    if (!scratch_dir.empty())
        return;
    char tmpl[] = "/tmp/vellum-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("fuzz scratch directory");
        std::abort();
    }
    // The files games name go there; the working directory stays the
    // fuzzer's, whose corpus paths may be relative to it.
    scratch_dir = tmpl;
    std::atexit(remove_scratch);
    null_output = std::fopen("/dev/null", "w");
    start_session();
}

void set_typed_input(const std::string &bytes)
{
    if (typed_input)
        std::fclose(typed_input);
    typed_bytes = bytes;
    // An empty buffer cannot be opened as a stream; an empty file can.
    typed_input = typed_bytes.empty() ? std::fopen("/dev/null", "r")
                                      : fmemopen(typed_bytes.data(), typed_bytes.size(), "r");
    tallow->glk_input = typed_input;
}

std::string scratch_file(const char *name, const uint8_t *data, size_t size)
{
    std::string path = scratch_dir + "/" + name;
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        // An empty file may come without a buffer, which fwrite may not be given.
        if (size)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string source_path(const char *path) { return std::string(VELLUM_SOURCE_DIR) + "/" + path; }

const std::string &source_file(const char *path)
{
    static std::map<std::string, std::string> files;
    auto found = files.find(path);
    if (found != files.end())
        return found->second;
    std::ifstream in(source_path(path), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", path);
        std::abort();
    }
    return files[path] = bytes;
}

namespace {

// The command line of a run: the program's name and the game file's.
// Static: the start-up code may end the program, which leaves through exit
// past the caller's frame.
GameArgv game_args(const std::string &path)
{
    static char program[] = "vellum";
    static std::string copy;
    static char *texts[3];
    copy = path;
    texts[0] = program;
    texts[1] = copy.data();
    texts[2] = nullptr;
    return GameArgv{2, texts};
}

}  // namespace

void open_game(const std::string &path)
{
    tallow->startup_phase = true;
    open_game_file(*session, game_args(path));
    tallow->startup_phase = false;
}

void play_game(const std::string &path, uint64_t budget)
{
    // As the program, but the same seed for every run, so that a run can be
    // repeated. A header may ask for up to 4 GB of memory or stack. That is
    // the game's own request and costs only what it touches, but under the
    // sanitizers every copy of such a memory (an undo snapshot, a save's
    // comparison) is paid in full, and the run would end as out of memory:
    // such games end at start-up.
    StartOptions options;
    options.seed = 0x5EED;
    options.seed_given = true;
    options.largest_request = large_request;
    tallow->show_banner = false;
    start_session(*session, game_args(path), options);
#ifdef VELLUM_INSTRUCTION_BUDGET
    vm->instruction_budget = budget;
#else
    (void)budget;
#endif
    run_session(*session);
}

Session *program_session()
{
    Session *own = session_new();
    if (!own) {
        std::fputs("fuzz: no memory for a session\n", stderr);
        std::abort();
    }
    tallow->base_directory = scratch_dir.c_str();
    tallow->glk_output = null_output;
    tallow->program_input = true;
    tallow->show_banner = false;
    return own;
}

void empty_scratch() { empty_directory(scratch_dir); }

void reset()
{
    // Everything of the run goes with its session (the game file's stream,
    // the resource map and the temporary files too); a new one takes its
    // place.
    session_delete(session);
    start_session();
    empty_directory(scratch_dir);
}

}  // namespace fuzz
