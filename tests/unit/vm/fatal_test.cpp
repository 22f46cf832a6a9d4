// Fatal errors, warnings, hexadecimal values and the main driver.
#include "vm_asm.h"
#include "launcher/launcher.h"

using namespace vmtest;

namespace {

// What print_hex writes, caught in a memory stream.
std::string hex_text(glui32 value)
{
    char buf[32] = {};
    strid_t str = glk_stream_open_memory(buf, sizeof buf - 1, filemode_Write, 0);
    strid_t before = glk_stream_get_current();
    glk_stream_set_current(str);
    print_hex(value);
    glk_stream_set_current(before);
    glk_stream_close(str, nullptr);
    return buf;
}

TEST(PrintHex, SignedUpperCaseWithoutLeadingZeros)
{
    EXPECT_EQ(hex_text(0), "0");
    EXPECT_EQ(hex_text(0xABC), "ABC");
    EXPECT_EQ(hex_text(0x7FFFFFFF), "7FFFFFFF");
    EXPECT_EQ(hex_text(0x10000000), "10000000");
    EXPECT_EQ(hex_text(0x80000000), "-80000000");
    EXPECT_EQ(hex_text(0xFFFFFFFF), "-1");
    EXPECT_EQ(hex_text(0xFFFFE0C0), "-1F40");
}

// A pattern for exactly this text, from its first byte to its last.
std::string whole(const char *text)
{
    std::string pattern = literally(text);
    pattern.insert(pattern.begin(), '^');
    pattern.push_back('$');
    return pattern;
}

// The whole output of a fatal error.
#define EXPECT_FATAL_OUTPUT(statement, text)                                                         \
    EXPECT_EXIT((std::fflush(stdout), tallow->glk_output = stderr, statement), ::testing::ExitedWithCode(2), \
                whole(text))

TEST(FatalError, ShapesOfTheMessage)
{
    EXPECT_FATAL_OUTPUT(vm_fatal("Plain."), "Vellum fatal error: Plain.\n");
    EXPECT_FATAL_OUTPUT(vm_fatal("Zero", nullptr, true, 0), "Vellum fatal error: Zero (0)\n");
    EXPECT_FATAL_OUTPUT(vm_fatal("Both", "thing", true, 0x1F40), "Vellum fatal error: Both (thing 1F40)\n");
    EXPECT_FATAL_OUTPUT(vm_fatal("Detail.", "game.ulx", false, 0), "Vellum fatal error: Detail. (game.ulx)\n");
    EXPECT_FATAL_OUTPUT(vm_fatal("Top", nullptr, true, 0x80000000), "Vellum fatal error: Top (-80000000)\n");
}

// A window waiting for a line refuses output; the fatal message must still
// be shown, once, and nothing else.
TEST(FatalError, ShownWhileALineRequestIsPending)
{
    auto pending_then_fatal = [] {
        winid_t win = glk_window_get_root();
        if (!win)
            win = glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 0);
        static char line[16];
        glk_request_line_event(win, line, sizeof line, 0);
        vm_fatal("Stopped.", nullptr, true, 0x40);
    };
    EXPECT_FATAL_OUTPUT(pending_then_fatal(), "Vellum fatal error: Stopped. (40)\n");
}

TEST(Warning, GoesToTheErrorWindowAndKeepsTheCurrentStream)
{
    FILE *capture = std::tmpfile();
    tallow->glk_output = capture;
    char buf[16] = {};
    strid_t str = glk_stream_open_memory(buf, sizeof buf - 1, filemode_Write, 0);
    glk_stream_set_current(str);
    vm_warning("Careful.", nullptr, true, 0x2A);
    EXPECT_EQ(glk_stream_get_current(), str);
    glk_put_string(const_cast<char *>("after"));
    glk_stream_set_current(nullptr);
    glk_stream_close(str, nullptr);
    tallow->glk_output = nullptr;
    std::rewind(capture);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, capture), nullptr);
    std::fclose(capture);
    EXPECT_STREQ(line, "Vellum warning: Careful. (2A)\n");
    EXPECT_STREQ(buf, "after");

    // The error window is opened once: the root window, with rock 1.
    winid_t win = open_error_window();
    EXPECT_EQ(win, open_error_window());
    EXPECT_EQ(win, glk_window_get_root());
    EXPECT_EQ(glk_window_get_rock(win), 1u);
}

// A warning opens the error window; the game then closes it. A later fatal
// error must open a new window rather than use the old one.
TEST(FatalError, ShownAfterTheGameClosedTheErrorWindow)
{
    auto warn_close_fatal = [] {
        FILE *quiet = tallow->glk_output;
        tallow->glk_output = std::tmpfile();
        vm_warning("Early.", nullptr, false, 0);
        tallow->glk_output = quiet;
        glk_window_close(open_error_window(), nullptr);
        vm_fatal("Late.");
    };
    EXPECT_FATAL_OUTPUT(warn_close_fatal(), "Vellum fatal error: Late.\n");
}

// Start-up on a command line's file names, with no banner.
void start_and_run(const char *name)
{
    static char program[] = "vellum";
    static std::string copy;
    copy = name;
    char *texts[] = {program, copy.data(), nullptr};
    tallow->show_banner = false;
    start_session(*test_session::current, GameArgv{2, texts}, StartOptions{});
    run_session(*test_session::current);
    glk_exit();
}

TEST(StartUp, ReportsTheStartUpError)
{
    EXPECT_FATAL_OUTPUT(start_and_run("nowhere.ulx"),
                        "Vellum fatal error: The game file could not be opened. (nowhere.ulx)\n");
}

TEST(StartUp, RunsAGameFromTheGameFileAndExits)
{
    // A game that counts to 3 in memory and returns from its start function;
    // the session ends the process with status 0 and prints nothing.
    Asm a(kLayout);
    a.func(0xC1, {{4, 1}});
    int loop = a.bind_new();
    a.op(ADD, {loc(0), imm(1), loc(0)});
    a.op(JLT, {loc(0), imm(3), branch_to(loop)});
    a.op(RETURN, {imm(0)});
    static std::vector<uint8_t> image;
    image = a.build();
    static char path[] = "/tmp/vellum-startup-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    auto run = [] {
        FILE *f = std::fopen(path, "wb");
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
        start_and_run(path);
    };
    EXPECT_EXIT((std::fflush(stdout), tallow->glk_output = stderr, run()), ::testing::ExitedWithCode(0), "^$");

    // A bad version stops in the driver's first check.
    image[5] = 0x04;
    EXPECT_FATAL_OUTPUT(run(), "Vellum fatal error: This Glulx file is too new a version to execute.\n");
    unlink(path);
}

} // namespace
