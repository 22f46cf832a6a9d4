// Finding the Glulx image in the game file: bare images, Blorb containers,
// the start-up errors, and the magic and version check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glulx_asm.h"
#include "iff_bytes.h"
#include "glk/blorb.h"
#include "glk/library.h"
#include "launcher/launcher.h"
#include "test_files.h"
#include "test_session.h"

using glulx_asm::glulx_image;
using iff_bytes::blorb;
using test_files::ScratchDir;

namespace {


// Runs the start-up code on the given names (without a program name) the
// way the library does, inside the start-up phase, with a fresh library:
// the previous game file's stream goes with the one before.
// The session of the test, whose game file the start-up code opens.
Session &game() { return *test_session::current; }

void start_with(std::vector<std::string> names)
{
    test_session::fresh();

    static std::vector<std::string> storage;
    static std::vector<char *> texts;
    storage = std::move(names);
    storage.insert(storage.begin(), "vellum");
    texts.clear();
    for (std::string &s : storage)
        texts.push_back(s.data());
    texts.push_back(nullptr);
    GameArgv args{static_cast<int>(storage.size()), texts.data()};
    tallow->startup_phase = true;
    open_game_file(*test_session::current, args);
    tallow->startup_phase = false;
}

std::string error_text() { return game().init_error ? game().init_error : "(none)"; }

TEST(GameFile, NamesOnTheCommandLine)
{
    start_with({});
    EXPECT_EQ(error_text(), "You must supply the name of a game file.");
    EXPECT_EQ(game().game_stream, nullptr);

    start_with({"a.ulx", "b.ulx"});
    EXPECT_EQ(error_text(), "You must supply exactly one game file.");
    EXPECT_EQ(game().game_stream, nullptr);

    start_with({"/nonexistent/dir/game.ulx"});
    EXPECT_EQ(error_text(), "The game file could not be opened.");
    ASSERT_NE(game().init_error_detail, nullptr);
    EXPECT_STREQ(game().init_error_detail, "/nonexistent/dir/game.ulx");
}

TEST(GameFile, FilesThatAreNoGame)
{
    ScratchDir dir;
    const std::string neither = "This is neither a Glulx game file nor a Blorb file which contains one.";
    struct Case {
        const char *name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", "", "The data in this stand-alone game is too short to read."},
        {"one-byte", "G", neither},
        {"text", "Plain text, not a game at all.\n", neither},
        {"form-aiff", std::string("FORM\0\0\0\4AIFF", 12), neither},
        {"form-short", "FORM", neither},  // the missing form type reads as zeros
        {"glul-lowercase", "glul", neither},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_with({dir.write(c.name, c.bytes)});
        EXPECT_EQ(error_text(), c.error);
        EXPECT_EQ(game().init_error_detail, nullptr);
    }
}

TEST(GameFile, BareImageStartsAtZero)
{
    ScratchDir dir;
    // A bare image is located by its magic alone, however short.
    for (const std::string &bytes : {glulx_image(), std::string("Glul\0\3", 6), glulx_image() + std::string(1000, 'x')}) {
        start_with({dir.write("game.ulx", bytes)});
        EXPECT_EQ(game().init_error, nullptr) << error_text();
        EXPECT_NE(game().game_stream, nullptr);
        EXPECT_EQ(game().game_file_start, 0u);
        EXPECT_EQ(game().game_file_length, bytes.size());
    }
}

TEST(GameFile, BlorbImageIsTheExecChunk)
{
    ScratchDir dir;
    std::string image = glulx_image();
    // An odd-length chunk with its pad byte and a data chunk come first, and
    // the index lists the executable second.
    std::string file = blorb({{"TEXT", "odd"}, {"GLUL", image}}, {{"Data", 1, 0}, {"Exec", 0, 1}});
    start_with({dir.write("game.gblorb", file)});
    EXPECT_EQ(game().init_error, nullptr) << error_text();
    // FORM header 12, index chunk 8 + 4 + 24, TEXT chunk 8 + 3 + pad, GLUL header 8.
    const glui32 expected_start = 12 + 36 + 12 + 8;
    EXPECT_EQ(game().game_file_start, expected_start);
    EXPECT_EQ(game().game_file_length, image.size());
    EXPECT_EQ(file.substr(expected_start, 4), "Glul");
    EXPECT_NE(giblorb_get_resource_map(), nullptr);
    check_game_file(game());
}

TEST(GameFile, BlorbErrors)
{
    ScratchDir dir;
    const std::string invalid = "This Blorb file seems to be invalid.";
    const std::string no_exec = "This Blorb file does not contain an executable Glulx chunk.";
    std::string good = blorb({{"GLUL", glulx_image()}}, {{"Exec", 0, 0}});
    std::string overrun = good;
    overrun.replace(4, 4, std::string("\0\0\0\x40", 4));  // the FORM ends inside the image
    std::string bad_index = good;
    bad_index.replace(20, 4, std::string("\0\0\0\2", 4));  // count 2, room for 1
    struct Case {
        const char *name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no-exec", blorb({{"TEXT", "data"}}, {{"Data", 1, 0}}), no_exec},
        {"exec-number-1", blorb({{"GLUL", glulx_image()}}, {{"Exec", 1, 0}}), no_exec},
        {"no-index", blorb({{"GLUL", glulx_image()}}, {}, false), no_exec},
        {"no-chunks", std::string("FORM\0\0\0\4IFRS", 12), no_exec},
        {"zcode", blorb({{"ZCOD", std::string(64, '\3')}}, {{"Exec", 0, 0}}),
         "This Blorb file contains an executable chunk, but it is not a Glulx file."},
        {"overrun", overrun, invalid},
        {"bad-index", bad_index, invalid},
        {"truncated", good.substr(0, 40), invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_with({dir.write(c.name, c.bytes)});
        EXPECT_EQ(error_text(), c.error);
    }
}

TEST(GameFile, AcceptedVersions)
{
    ScratchDir dir;
    for (glui32 version : {0x00020000u, 0x00030102u, 0x000301FFu}) {
        glulx_asm::Header h;
        h.version = version;
        start_with({dir.write("game.ulx", glulx_image(h))});
        ASSERT_EQ(game().init_error, nullptr);
        check_game_file(game());
    }
}

// The refusals are fatal errors, which end the process with status 2; their
// text is checked end to end.
TEST(GameFileDeathTest, RefusedImagesEndTheProgram)
{
    ScratchDir dir;
    glulx_asm::Header old_version, new_version;
    old_version.version = 0x0001FFFF;
    new_version.version = 0x00030200;
    const std::vector<std::string> files = {
        glulx_image(old_version), glulx_image(new_version), std::string("Glul\0\3\1", 7),
        blorb({{"GLUL", "not an image"}}, {{"Exec", 0, 0}}),
    };
    int n = 0;
    for (const std::string &bytes : files) {
        start_with({dir.write("game" + std::to_string(n++), bytes)});
        ASSERT_EQ(game().init_error, nullptr);
        EXPECT_EXIT(check_game_file(game()), testing::ExitedWithCode(2), "");
    }
}

}  // namespace
