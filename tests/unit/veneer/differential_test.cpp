// Whole games run as the program runs them, with the stand-ins on and off:
// the compiled Inform games of the test suite, the demo game's walkthrough
// and shortened benchmark workloads (the Inform 6 library game and the
// Inform 7 runtime) must print the same bytes both ways.
#include "veneer_harness.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/launcher.h"

using namespace veneertest;

namespace {

std::string source(const std::string &path) { return std::string(VELLUM_SOURCE_DIR) + "/" + path; }

// Runs `vellum -q GAME` in a child process, in a fresh directory, with the
// input file (or none) as standard input; returns everything it printed.
std::string run_game(const std::string &game, const std::string &input, bool stand_ins)
{
    char dir[] = "/tmp/vellum-veneer-XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "no temporary directory";
        return "";
    }
    FILE *out = tmpfile();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir) != 0 || !std::freopen(input.empty() ? "/dev/null" : input.c_str(), "r", stdin))
            _exit(3);
        Session *session = session_new();
        tallow->glk_output = out;
        vm->support_routines_enabled = stand_ins;
        std::string path = game;
        char *argv[] = {const_cast<char *>("vellum"), const_cast<char *>("-q"), path.data(), nullptr};
        library_main(3, argv, session);
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal end, or a fatal error (status 2) in a fixture that ends in
    // one; the status is part of what both runs must agree on.
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2))
        << game << ": status " << status;
    std::string text = test_files::stream_text(out);
    text += "\n[exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]";
    std::fclose(out);
    std::string remove = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(remove.c_str()), 0);
    return text;
}

// The output with the stand-ins on and off; `prints` when the game must
// print something (some fixtures only leave their results in memory).
void expect_same_output(const std::string &game, const std::string &input, bool prints = true)
{
    SCOPED_TRACE(game);
    std::string on = run_game(source(game), input.empty() ? "" : source(input), true);
    std::string off = run_game(source(game), input.empty() ? "" : source(input), false);
    if (prints) {
        EXPECT_NE(on.rfind("\n[exit status"), 0u); // some text before the status
    }
    EXPECT_EQ(on, off);
}

TEST(SameOutput, TheSupportRoutineFixtures)
{
    for (const std::string &form : fixture_forms())
        expect_same_output("tests/unit/veneer/fixtures/" + form + ".ulx", "");
}

TEST(SameOutput, TheCompiledGamesOfTheTests)
{
    for (const char *game : {"tests/fixtures/inform/echo.ulx", "tests/fixtures/inform/hello.ulx",
                             "tests/fixtures/inform/linebuf_rom.ulx", "tests/fixtures/inform/quit.ulx",
                             "tests/fixtures/inform/size.ulx", "tests/fixtures/demo/glkwrap.ulx",
                             "tests/unit/vm/fixtures/opcodes.ulx", "tests/unit/vmsvc/fixtures/accel.ulx",
                             "tests/unit/persist/games/state_ops.ulx"})
        expect_same_output(game, "tests/unit/veneer/fixtures/parser-short.cmds", false);
}

TEST(SameOutput, TheDemoWalkthrough)
{
    expect_same_output("games/demo.ulx", "games/demo-walkthrough.txt");
}

TEST(SameOutput, TheInform6LibraryGame)
{
    expect_same_output("tests/unit/veneer/fixtures/parser.ulx", "tests/unit/veneer/fixtures/parser-short.cmds");
}

TEST(SameOutput, TheInform7Runtime)
{
    expect_same_output("tests/unit/veneer/fixtures/i7.ulx", "tests/unit/veneer/fixtures/i7-short.cmds");
}

} // namespace
