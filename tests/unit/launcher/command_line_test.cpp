// The option scan: the library's options, the game option rows of every
// kind, the error messages and the usage text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glk/library.h"
#include "launcher/launcher.h"
#include "test_session.h"

namespace {


struct Settings {
    glsi32 width = 80;
    glsi32 height = 24;
    bool in = false;
    bool out = false;
    bool banner = true;
    bool seeded = false;
    glui32 seed = 0;
};

// The last scan's findings besides the library's settings.
CommandLine line;

// The library's settings as a new library has them, and no seed.
void reset_settings()
{
    test_session::fresh();
    release_command_line(line);
}

struct ScanResult {
    bool ok;
    std::string output;
    std::vector<std::string> taken;  // game_argv after the program name
};

ScanResult scan(const std::vector<std::string> &args, const GameOption *options = game_options,
                const char *program = "vellum")
{
    reset_settings();
    std::vector<std::string> storage = args;
    std::vector<char *> argv;
    static std::string name;
    name = program;
    argv.push_back(name.data());
    for (std::string &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    bool ok = scan_command_line(static_cast<int>(argv.size()) - 1, argv.data(), options, line);
    ScanResult r{ok, testing::internal::GetCapturedStdout(), {}};
    EXPECT_STREQ(line.args.texts[0], program);
    for (int i = 1; i < line.args.count; i++)
        r.taken.push_back(line.args.texts[i]);
    EXPECT_EQ(line.args.texts[line.args.count], nullptr);
    return r;
}

Settings current_settings()
{
    const GlkLibrary &lib = *tallow;
    return {lib.screen_width, lib.screen_height, lib.utf8_input, lib.utf8_output, lib.show_banner,
            line.start.seed_given, line.start.seed};
}

struct LibraryCase {
    std::vector<std::string> args;
    bool ok;
    Settings settings;
    std::vector<std::string> taken;
    std::string output;
};

TEST(CommandLine, LibraryOptionsAndFileNames)
{
    const Settings d;
    auto width = [](glsi32 w) { Settings s; s.width = w; return s; };
    auto height = [](glsi32 h) { Settings s; s.height = h; return s; };
    auto utf = [](bool in, bool out) { Settings s; s.in = in; s.out = out; return s; };
    Settings quiet;
    quiet.banner = false;
    auto seed = [](glui32 value) { Settings s; s.seeded = true; s.seed = value; return s; };

    const std::vector<LibraryCase> cases = {
        {{}, true, d, {}, ""},
        {{"game.ulx"}, true, d, {"game.ulx"}, ""},
        {{"a.ulx", "b.ulx"}, true, d, {"a.ulx", "b.ulx"}, ""},
        {{"-w", "8"}, true, width(8), {}, ""},
        {{"-w100"}, true, width(100), {}, ""},
        {{"-w", "100"}, true, width(100), {}, ""},
        {{"-w", " +12"}, true, width(12), {}, ""},           // leading space and sign
        {{"-w", "99999999999"}, true, width(2147483647), {}, ""},  // saturates
        {{"-w7"}, false, d, {}, ""},
        {{"-w", "7"}, false, d, {}, ""},
        {{"-w", "1e3"}, false, d, {}, ""},                   // converts to 1
        {{"-w", "-99999999999"}, false, d, {}, ""},
        {{"-w"}, false, d, {}, ""},                          // value 0 at the end
        {{"-w", "game.ulx"}, false, d, {}, ""},              // the name is the value
        {{"-h2"}, true, height(2), {}, ""},
        {{"-h", "1"}, false, d, {}, ""},
        {{"-help"}, false, d, {}, ""},                       // -h with "elp"
        {{"-u"}, true, utf(true, true), {}, ""},
        {{"-ui"}, true, utf(true, false), {}, ""},
        {{"-uo"}, true, utf(false, true), {}, ""},
        {{"-uix"}, true, utf(true, false), {}, ""},          // only the third character counts
        {{"-ux"}, false, d, {}, ""},
        {{"-q"}, true, quiet, {}, ""},
        {{"-quiet"}, true, quiet, {}, ""},
        {{"-q", "-w", "90", "g.ulx"}, true, [] { Settings s; s.banner = false; s.width = 90; return s; }(), {"g.ulx"}, ""},
        {{"-s", "1234"}, true, seed(1234), {}, ""},
        {{"-s1234", "g.ulx"}, true, seed(1234), {"g.ulx"}, ""},
        {{"-s", "0"}, true, seed(0), {}, ""},                // 0 is a seed like any other
        {{"-s", "-1"}, true, seed(0xFFFFFFFF), {}, ""},      // modulo 2^32
        {{"-s", "4294967295"}, true, seed(0xFFFFFFFF), {}, ""},
        {{"-s", "x"}, false, d, {}, ""},
        {{"-s"}, false, d, {}, ""},
        {{"-seed"}, false, d, {}, ""},                       // -s with "eed"
        {{"-x"}, false, d, {}, "vellum: unknown option: -x\n\n"},
        {{"-"}, false, d, {}, "vellum: unknown option: -\n\n"},
        {{"-x", "-y"}, false, d, {}, "vellum: unknown option: -x\n\n"},  // the scan stops at once
        {{"g.ulx", "-x"}, false, d, {"g.ulx"}, "vellum: unknown option: -x\n\n"},
    };
    for (const LibraryCase &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += "[" + a + "]";
        SCOPED_TRACE(label);
        ScanResult r = scan(c.args);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.taken, c.taken);
        Settings s = current_settings();
        EXPECT_EQ(s.width, c.settings.width);
        EXPECT_EQ(s.height, c.settings.height);
        EXPECT_EQ(s.in, c.settings.in);
        EXPECT_EQ(s.out, c.settings.out);
        EXPECT_EQ(s.banner, c.settings.banner);
        EXPECT_EQ(s.seeded, c.settings.seeded);
        EXPECT_EQ(s.seed, c.settings.seed);
    }
}

TEST(CommandLine, ProgramNameAppearsInMessages)
{
    ScanResult r = scan({"-zap"}, game_options, "./bin/vellum");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, "./bin/vellum: unknown option: -zap\n\n");
}

TEST(CommandLine, MissingProgramNameFallsBack)
{
    reset_settings();
    char *argv[] = {nullptr};
    EXPECT_TRUE(scan_command_line(0, argv, game_options, line));
    EXPECT_EQ(line.args.count, 1);
    EXPECT_STREQ(line.args.texts[0], "vellum");
}

// A table with a named row, one that shadows a library option, and one of a
// kind that does not exist.
const GameOption all_kinds[] = {
    {"-s", option_value_follows, "a string"},
    {"-q", option_value_follows, "shadows the library's -q"},
    {"-z", static_cast<GameOptionKind>(7), "a broken row"},
    {"", option_value_follows, "filename: The game file to load."},
    {nullptr, option_end, nullptr},
};

struct KindCase {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> taken;
    std::string output;
    bool banner;
};

TEST(CommandLine, GameOptionKinds)
{
    const std::vector<KindCase> cases = {
        {{"-s", "x"}, true, {"-s", "x"}, "", true},
        {{"-s", "-q"}, true, {"-s", "-q"}, "", true},  // any next argument is the value
        {{"-s"}, false, {}, "p: -s must be followed by a value\n\n", true},
        {{"-q", "v"}, true, {"-q", "v"}, "", true},    // the row wins over the library
        {{"-quiet"}, true, {}, "", false},             // not the row's name: the library's -q
        {{"-z"}, false, {}, "", true},
    };
    for (const KindCase &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += "[" + a + "]";
        SCOPED_TRACE(label);
        ScanResult r = scan(c.args, all_kinds, "p");
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.taken, c.taken);
        EXPECT_EQ(tallow->show_banner, c.banner);
    }
}

TEST(CommandLine, UsageText)
{
    testing::internal::CaptureStdout();
    print_usage("vellum", game_options);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage: vellum -w WIDTH -h HEIGHT -u[i|o] -q\n"
              "game options:\n"
              "  filename: The game file to load.\n");

    testing::internal::CaptureStdout();
    print_usage("p", all_kinds);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage: p -w WIDTH -h HEIGHT -u[i|o] -q\n"
              "game options:\n"
              "  -s val: a string\n"
              "  -q val: shadows the library's -q\n"
              "  -z: a broken row\n"
              "  filename: The game file to load.\n");

    const GameOption none[] = {{nullptr, option_end, nullptr}};
    testing::internal::CaptureStdout();
    print_usage("p", none);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "usage: p -w WIDTH -h HEIGHT -u[i|o] -q\n");
}

}  // namespace
