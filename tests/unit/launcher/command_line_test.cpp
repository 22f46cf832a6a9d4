// The option scan: the library's options, the game option rows of every
// kind, the error messages and the usage text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "glk/library.h"
#include "launcher/launcher.h"
#include "test_files.h"
#include "test_session.h"
#include "vm/host.h"

namespace {


// What a scan may change, with defaults that stand for a fresh library and no seed given. Rows
// that expect no change are compared with these defaults, so they must match the state that
// reset_settings leaves behind.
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
    // The library object and the scan's findings both outlive a test, so both are reset; otherwise
    // a width, banner setting or seed from one scan would show up in the next.
    test_session::fresh();
    release_command_line(line);
}

// Copies of what a scan produced, so a result stays valid after the next scan releases the
// findings it came from.
struct ScanResult {
    bool ok;
    std::string output;
    std::vector<std::string> taken;  // game_argv after the program name
};

// Runs one scan from a clean state, as main would call it: builds an argv from the strings,
// captures standard output during the call and copies the accepted arguments. It resets before
// scanning, not after, so callers can still read the settings from the library and the findings
// until the next scan.
ScanResult scan(const std::vector<std::string> &args, const GameOption *options = game_options,
                const char *program = "vellum")
{
    reset_settings();
    // The arguments arrive const, but argv needs pointers to writable characters, so the scan gets
    // a copy. That copy ends with this function, which is why the texts are turned into strings
    // before returning.
    std::vector<std::string> storage = args;
    std::vector<char *> argv;
    // Static, so the characters of the program name outlive this call. The name is assigned only
    // after the reset has released the previous scan's findings.
    static std::string name;
    name = program;
    argv.push_back(name.data());
    for (std::string &a : storage)
        argv.push_back(a.data());
    // The terminating null that argv has by convention. It is not an argument, hence the minus one
    // in the call: for "-w" "8" the vector holds four pointers and the count passed is 3.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    bool ok = scan_command_line(static_cast<int>(argv.size()) - 1, argv.data(), options, line);
    // The capture ends here, before the checks below.
    ScanResult r{ok, testing::internal::GetCapturedStdout(), {}};
    // Checked on every scan, refused ones included: the first text is the program name, and a null
    // follows the last one counted.
    EXPECT_STREQ(line.args.texts[0], program);
    for (int i = 1; i < line.args.count; i++)
        r.taken.push_back(line.args.texts[i]);
    EXPECT_EQ(line.args.texts[line.args.count], nullptr);
    return r;
}

// Gathers the outcome from its two places: the seed is in the findings, the rest in the library.
// The values are matched to the fields by position, and several neighbours are bools, so a changed
// order in Settings would still compile but compare the wrong things.
Settings current_settings()
{
    const GlkLibrary &lib = *tallow;
    return {lib.screen_width, lib.screen_height, lib.utf8_input, lib.utf8_output, lib.show_banner,
            line.start.seed_given, line.start.seed};
}

// One command line and all it should lead to. The rows fill the fields by position.
struct LibraryCase {
    std::vector<std::string> args;
    bool ok;
    Settings settings;
    std::vector<std::string> taken;
    std::string output;
};

TEST(CommandLine, LibraryOptionsAndFileNames)
{
    // Each helper starts from the defaults and changes only what its option sets, so a row also
    // proves that the option leaves the other settings alone.
    const Settings d;
    auto width = [](glsi32 w) { Settings s; s.width = w; return s; };
    auto height = [](glsi32 h) { Settings s; s.height = h; return s; };
    auto utf = [](bool in, bool out) { Settings s; s.in = in; s.out = out; return s; };
    Settings quiet;
    quiet.banner = false;
    auto seed = [](glui32 value) { Settings s; s.seeded = true; s.seed = value; return s; };

    // Numbers may be attached or follow as the next argument. A refused row expects the default
    // settings, and its message quotes the value as typed, not as converted: "1e3" and not 1.
    // Arguments accepted before the refusal stay in the list, as the last row shows.
    const std::vector<LibraryCase> cases = {
        {{}, true, d, {}, ""},
        {{"game.ulx"}, true, d, {"game.ulx"}, ""},
        {{"a.ulx", "b.ulx"}, true, d, {"a.ulx", "b.ulx"}, ""},
        {{"-w", "8"}, true, width(8), {}, ""},
        {{"-w100"}, true, width(100), {}, ""},
        {{"-w", "100"}, true, width(100), {}, ""},
        {{"-w", " +12"}, true, width(12), {}, ""},           // leading space and sign
        {{"-w", "99999999999"}, true, width(2147483647), {}, ""},  // saturates
        {{"-w7"}, false, d, {}, "vellum: -w needs a width over 7: 7\n\n"},
        {{"-w", "7"}, false, d, {}, "vellum: -w needs a width over 7: 7\n\n"},
        {{"-w", "1e3"}, false, d, {}, "vellum: -w needs a width over 7: 1e3\n\n"},  // converts to 1
        {{"-w", "-99999999999"}, false, d, {}, "vellum: -w needs a width over 7: -99999999999\n\n"},
        {{"-w"}, false, d, {}, "vellum: -w must be followed by a value\n\n"},
        {{"-w", "game.ulx"}, false, d, {}, "vellum: -w needs a width over 7: game.ulx\n\n"},  // the name is the value
        {{"-h2"}, true, height(2), {}, ""},
        {{"-h", "1"}, false, d, {}, "vellum: -h needs a height over 1: 1\n\n"},
        {{"-help"}, false, d, {}, "vellum: -h needs a height over 1: elp\n\n"},  // -h with "elp"
        {{"-u"}, true, utf(true, true), {}, ""},
        {{"-ui"}, true, utf(true, false), {}, ""},
        {{"-uo"}, true, utf(false, true), {}, ""},
        {{"-uix"}, true, utf(true, false), {}, ""},          // only the third character counts
        {{"-ux"}, false, d, {}, "vellum: unknown option: -ux\n\n"},
        {{"-q"}, true, quiet, {}, ""},
        {{"-quiet"}, true, quiet, {}, ""},
        {{"-q", "-w", "90", "g.ulx"}, true, [] { Settings s; s.banner = false; s.width = 90; return s; }(), {"g.ulx"}, ""},
        {{"-s", "1234"}, true, seed(1234), {}, ""},
        {{"-s1234", "g.ulx"}, true, seed(1234), {"g.ulx"}, ""},
        {{"-s", "1"}, true, seed(1), {}, ""},
        {{"-s", "4294967295"}, true, seed(0xFFFFFFFF), {}, ""},
        {{"-s", "007"}, true, seed(7), {}, ""},
        // Nothing but decimal digits, for a value from 1 to 2^32 - 1.
        {{"-s", "0"}, false, d, {}, "vellum: -s needs a decimal number from 1 to 4294967295: 0\n\n"},
        {{"-s", "-1"}, false, d, {}, "vellum: -s needs a decimal number from 1 to 4294967295: -1\n\n"},
        {{"-s", "+5"}, false, d, {}, "vellum: -s needs a decimal number from 1 to 4294967295: +5\n\n"},
        {{"-s", " 5"}, false, d, {}, "vellum: -s needs a decimal number from 1 to 4294967295:  5\n\n"},
        {{"-s", "1x"}, false, d, {}, "vellum: -s needs a decimal number from 1 to 4294967295: 1x\n\n"},
        {{"-s", "0x10"}, false, d, {}, "vellum: -s needs a decimal number from 1 to 4294967295: 0x10\n\n"},
        {{"-s", "4294967296"}, false, d, {},
         "vellum: -s needs a decimal number from 1 to 4294967295: 4294967296\n\n"},
        {{"-s", "99999999999999999999"}, false, d, {},
         "vellum: -s needs a decimal number from 1 to 4294967295: 99999999999999999999\n\n"},
        {{"-s", ""}, false, d, {}, "vellum: -s needs a decimal number from 1 to 4294967295: \n\n"},
        {{"-s", "x"}, false, d, {}, "vellum: -s needs a decimal number from 1 to 4294967295: x\n\n"},
        {{"-s"}, false, d, {}, "vellum: -s must be followed by a value\n\n"},
        {{"-seed"}, false, d, {}, "vellum: -s needs a decimal number from 1 to 4294967295: eed\n\n"},
        {{"-x"}, false, d, {}, "vellum: unknown option: -x\n\n"},
        {{"-"}, false, d, {}, "vellum: unknown option: -\n\n"},
        {{"-x", "-y"}, false, d, {}, "vellum: unknown option: -x\n\n"},  // the scan stops at once
        {{"g.ulx", "-x"}, false, d, {"g.ulx"}, "vellum: unknown option: -x\n\n"},
    };
    for (const LibraryCase &c : cases) {
        std::string label;
        // Brackets keep the argument boundaries visible in a failure: "-w100" gives [-w100], while
        // "-w" "100" gives [-w][100].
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

// The name is printed as it was given, directory part included.
TEST(CommandLine, ProgramNameAppearsInMessages)
{
    ScanResult r = scan({"-zap"}, game_options, "./bin/vellum");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, "./bin/vellum: unknown option: -zap\n\n");
}

// Calls the scan directly, because the helper above always supplies a program name. With a count
// of zero the list still gets one entry, the default name.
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

// The banner flag tells who handled "-q": it turns false only when the library's option ran, and
// stays true when the table's row took the argument.
struct KindCase {
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> taken;
    std::string output;
    bool banner;
};

// A row matches by its whole name. So "-q" "v" goes to the table and both texts are kept, while
// "-quiet" matches no row, falls through to the library and leaves nothing in the list.
TEST(CommandLine, GameOptionKinds)
{
    const std::vector<KindCase> cases = {
        {{"-s", "x"}, true, {"-s", "x"}, "", true},
        {{"-s", "-q"}, true, {"-s", "-q"}, "", true},  // any next argument is the value
        {{"-s"}, false, {}, "p: -s must be followed by a value\n\n", true},
        {{"-q", "v"}, true, {"-q", "v"}, "", true},    // the row wins over the library
        {{"-quiet"}, true, {}, "", false},             // not the row's name: the library's -q
        {{"-z"}, false, {}, "p: -z cannot be used\n\n", true},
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

// A row whose value follows is shown with "val", the row of unknown kind with its name alone, and
// the row with an empty name as its text only.
TEST(CommandLine, UsageText)
{
    testing::internal::CaptureStdout();
    print_usage("vellum", game_options);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage: vellum -w WIDTH -h HEIGHT -u[i|o] -q\n"
              "       vellum [OPTIONS] --check TESTFILE GAMEFILE\n"
              "game options:\n"
              "  filename: The game file to load.\n"
              "vellum --help lists every option.\n");

    testing::internal::CaptureStdout();
    print_usage("p", all_kinds);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage: p -w WIDTH -h HEIGHT -u[i|o] -q\n"
              "       p [OPTIONS] --check TESTFILE GAMEFILE\n"
              "game options:\n"
              "  -s val: a string\n"
              "  -q val: shadows the library's -q\n"
              "  -z: a broken row\n"
              "  filename: The game file to load.\n"
              "p --help lists every option.\n");

    // A table holding just its end row drops the "game options:" heading too.
    const GameOption none[] = {{nullptr, option_end, nullptr}};
    testing::internal::CaptureStdout();
    print_usage("p", none);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usage: p -w WIDTH -h HEIGHT -u[i|o] -q\n"
              "       p [OPTIONS] --check TESTFILE GAMEFILE\n"
              "p --help lists every option.\n");
}

// --strict and -R, which set the library's strictness and its file
// directory; -R takes an existing directory only.
TEST(CommandLine, StrictAndFileDirectory)
{
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/vellum-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The library is expected to hold the resolved path, which differs from the one passed if a
    // part of it is a symbolic link. Given a null buffer, realpath allocates the result, so it is
    // freed here.
    char *real = realpath(tmpl, nullptr);
    const std::string real_dir = real;
    std::free(real);
    ASSERT_TRUE(test_files::write_file(dir + "/plain", "x"));

    ScanResult r = scan({"--strict", "-q", "g.ulx"});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(tallow->strict);
    EXPECT_EQ(r.taken, std::vector<std::string>{"g.ulx"});
    // A scan without the option shows that strictness does not carry over from the scan before.
    r = scan({"-q"});
    EXPECT_FALSE(tallow->strict);
    EXPECT_TRUE(tallow->file_root.empty());
    EXPECT_EQ(r.output, "");

    for (const std::vector<std::string> &args : {std::vector<std::string>{"-R", dir, "g.ulx"},
                                                 std::vector<std::string>{"-R" + dir, "g.ulx"}}) {
        r = scan(args);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(tallow->file_root, real_dir);
        EXPECT_EQ(std::string(tallow->base_directory), real_dir);
        EXPECT_EQ(r.taken, std::vector<std::string>{"g.ulx"});
    }
    // Covers a path that does not exist, one that is a plain file, and a missing value.
    // "--strictly" shows that the long option must match in full, unlike "-quiet", which counts as
    // "-q".
    struct Refused {
        std::vector<std::string> args;
        std::string output;
    } refused[] = {
        {{"-R", dir + "/missing"}, "vellum: -R needs a directory: " + dir + "/missing\n\n"},
        {{"-R", dir + "/plain"}, "vellum: -R needs a directory: " + dir + "/plain\n\n"},
        {{"-R"}, "vellum: -R must be followed by a value\n\n"},
        {{"--strictly"}, "vellum: unknown option: --strictly\n\n"},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.output);
        r = scan(c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.output, c.output);
        EXPECT_TRUE(tallow->file_root.empty());
    }
    // Leaves a fresh library and empty findings before the directory is removed.
    reset_settings();
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Every seed -s takes starts a sequence of its own: among them those that
// the generator's seeding could confuse (a difference of 2^31 - 1, the
// modulus of its seeding; the ends of the range).
TEST(CommandLine, DistinctSeedsGiveDistinctSequences)
{
    std::vector<glui32> seeds;
    for (glui32 s = 1; s <= 3000; s++) {
        // Three runs of 3000 seeds: 1 to 3000, the same shifted by 2147483647, and, as unsigned
        // subtraction wraps, 4294967295 down to 4294964296.
        seeds.push_back(s);
        seeds.push_back(s + 2147483647u);
        seeds.push_back(0u - s);
    }
    for (glui32 s : {2147483647u, 2147483648u, 2147483649u})
        seeds.push_back(s);
    // The last two seeds added are already in the list: 2147483648 is 1 + 2147483647. A seed tried
    // twice would repeat its own sequence and be reported as a clash. Sorting comes first because
    // unique drops only neighbouring duplicates; 9001 seeds remain.
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    std::set<std::vector<glui32>> sequences;
    for (glui32 s : seeds) {
        RandomState state;
        vm_seed_random(state, s);
        std::vector<glui32> numbers;
        // Four numbers are compared together, since two different sequences may well share a
        // single number by chance.
        for (int i = 0; i < 4; i++)
            numbers.push_back(vm_random(state));
        // The insertion reports false when an earlier seed already gave the same four numbers. The
        // message names the later seed of the pair.
        EXPECT_TRUE(sequences.insert(numbers).second) << "seed " << s;
    }
}

}  // namespace
