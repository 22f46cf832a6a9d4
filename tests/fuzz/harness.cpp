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
#include "glk/blorb.h"
#include "glk/library.h"
#include "launcher/launcher.h"
#include "vm/fatal.h"
#include "vm/float.h"
#include "vm/host.h"
#include "vm/machine.h"

namespace fuzz {

namespace {

std::string scratch_dir;
// The directory of the library's temporary file references.
std::string temp_dir;
std::string typed_bytes;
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
    base_directory = scratch_dir.c_str();
    std::atexit(remove_scratch);
    glk_output = std::fopen("/dev/null", "w");
    build_case_tables();
    // The library makes its directory of temporary files on first use.
    if (frefid_t temp = glk_fileref_create_temp(fileusage_Data, 0)) {
        std::string name = temp->filename;
        temp_dir = name.substr(0, name.rfind('/'));
        glk_fileref_destroy(temp);
    }
}

void set_typed_input(const std::string &bytes)
{
    if (glk_input)
        std::fclose(glk_input);
    typed_bytes = bytes;
    // An empty buffer cannot be opened as a stream; an empty file can.
    glk_input = typed_bytes.empty() ? std::fopen("/dev/null", "r")
                                    : fmemopen(typed_bytes.data(), typed_bytes.size(), "r");
}

std::string scratch_file(const char *name, const uint8_t *data, size_t size)
{
    std::string path = scratch_dir + "/" + name;
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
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

void start_game_file(const std::string &path)
{
    // Static: the start-up code may end the program, which leaves through
    // exit past this frame.
    static char program[] = "vellum";
    static std::string copy;
    copy = path;
    char *texts[] = {program, copy.data(), nullptr};
    startup_phase = true;
    vm_startup(GameArgv{2, texts});
    startup_phase = false;
}

void run_interpreter(uint64_t budget)
{
    // As the main driver, but the same seed for every run, so that a run
    // can be repeated.
    if (init_error)
        vm_fatal(init_error, init_error_detail, false, 0);
    if (!check_game_file())
        return;
    vm_set_random(0x5EED);
    if (!check_float_format() || !install_bridge())
        return;
    // A header may ask for up to 4 GB of memory or stack. That is the game's
    // own request and costs only what it touches, but under the sanitizers
    // every copy of such a memory (an undo snapshot, a save's comparison)
    // is paid in full, and the run would end as out of memory: such games
    // are passed over.
    unsigned char header[16];
    if (read_image_bytes(8, header, sizeof header) == sizeof header &&
        (load_be4(header + 8) > large_request || load_be4(header + 12) > large_request))
        return;
    prepare_machine();
#ifdef VELLUM_INSTRUCTION_BUDGET
    instruction_budget = budget;
#else
    (void)budget;
#endif
    run_loop();
    release_machine();
}

void reset()
{
    // The bridge first: with its hooks gone, closing the library's objects
    // calls nothing back into copies or registries that are freed here. The
    // next run's install_bridge makes a new one.
    bridge_delete(bridge);
    if (root_window)
        glk_window_close(root_window, nullptr);
    // The game file's stream is kept from the game; it may have let go of
    // it, and then it is no longer listed.
    bool game_listed = false;
    for (Stream *str = stream_list; str; str = str->next)
        game_listed = game_listed || str == game_stream;
    while (stream_list)
        stream_delete(stream_list);
    if (game_stream && !game_listed)
        stream_delete(game_stream);
    while (fileref_list)
        glk_fileref_destroy(fileref_list);
    current_stream = nullptr;
    if (giblorb_map_t *map = giblorb_get_resource_map()) {
        giblorb_set_resource_map(nullptr);
        giblorb_destroy_map(map);
    }
    error_window = nullptr;

    release_machine();
    use_image_buffer(nullptr, 0);
    game_stream = nullptr;
    game_file_start = game_file_length = 0;
    init_error = init_error_detail = nullptr;
    startup_phase = false;
    utf8_input = utf8_output = false;

    empty_directory(scratch_dir);
    if (!temp_dir.empty())
        empty_directory(temp_dir);
}

}  // namespace fuzz
