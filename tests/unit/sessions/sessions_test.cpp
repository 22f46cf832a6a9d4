// Sessions as values: every layer's state in one session, so that games in
// two sessions on two threads at once give what each gives alone, and
// sessions made and deleted in numbers leave nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "glk/library.h"
#include "launcher/launcher.h"
#include "test_files.h"
#include "test_session.h"
#include "vm/machine.h"

namespace {

std::string source(const char *path) { return std::string(VELLUM_SOURCE_DIR) + "/" + path; }

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Played {
    std::string output;
    int status;
    bool operator==(const Played &) const = default;
};

// Plays the game in a session of its own, made on the calling thread, with
// the commands as standard input; returns what it printed and its status.
Played play(const std::string &game, const std::string &commands, glui32 seed)
{
    Session *s = session_new();
    if (!s)
        return {"(no session)", -1};
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    std::string typed = commands;
    FILE *in = typed.empty() ? std::fopen("/dev/null", "r") : fmemopen(typed.data(), typed.size(), "r");
    tallow->glk_output = out;
    tallow->glk_input = in;
    tallow->show_banner = false;
    std::string name = game;
    char program[] = "vellum";
    char *texts[] = {program, name.data(), nullptr};
    StartOptions options;
    options.seed = seed;
    options.seed_given = true;
    int status = play_session(*s, GameArgv{2, texts}, options);
    session_delete(s);
    std::fclose(in);
    std::fclose(out);
    Played p{std::string(text, length), status};
    std::free(text);
    return p;
}

struct Game {
    std::string file;
    std::string commands;
    glui32 seed;
};

TEST(Sessions, TwoGamesOnTwoThreadsGiveWhatEachGivesAlone)
{
    const Game games[2] = {
        {source("tests/unit/veneer/fixtures/i7.ulx"), file_text(source("tests/unit/veneer/fixtures/i7-short.cmds")), 11},
        {source("tests/unit/veneer/fixtures/parser.ulx"), file_text(source("tests/unit/veneer/fixtures/parser-short.cmds")), 5},
    };
    Played alone[2];
    for (int g = 0; g < 2; g++) {
        alone[g] = play(games[g].file, games[g].commands, games[g].seed);
        EXPECT_EQ(alone[g].status, exit_status_ended);
        EXPECT_GT(alone[g].output.size(), 4000u) << "game " << g << " played too little";
    }
    EXPECT_NE(alone[0].output, alone[1].output);

    // Two rounds, each game on a thread of its own, both at once.
    for (int round = 0; round < 2; round++) {
        Played together[2];
        std::thread threads[2];
        for (int g = 0; g < 2; g++)
            threads[g] = std::thread([&, g] { together[g] = play(games[g].file, games[g].commands, games[g].seed); });
        for (std::thread &t : threads)
            t.join();
        for (int g = 0; g < 2; g++)
            EXPECT_TRUE(together[g] == alone[g]) << "game " << g << ", round " << round;
    }
}

TEST(Sessions, TwoSessionsOnOneThreadTakeTurnsWithoutTouchingEachOther)
{
    // Two machines side by side: each keeps its own memory, registers and
    // random numbers while the other is entered and changed.
    Session *outer = test_session::current;
    Session *a = session_new();
    Session *b = session_new();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    session_enter(a);
    vm_seed_random(vm->random, 42);
    vm->pc = 0x100;
    tallow->screen_width = 60;
    glui32 first_a = vm_random(vm->random);
    session_enter(b);
    vm_seed_random(vm->random, 42);
    EXPECT_EQ(vm->pc, 0u);
    EXPECT_EQ(tallow->screen_width, 80);
    EXPECT_EQ(vm_random(vm->random), first_a);
    glui32 second_b = vm_random(vm->random);
    session_enter(a);
    EXPECT_EQ(vm->pc, 0x100u);
    EXPECT_EQ(tallow->screen_width, 60);
    EXPECT_EQ(vm_random(vm->random), second_b);
    // Deleting a session that is not the entered one leaves the entered one.
    session_delete(b);
    EXPECT_EQ(vm, a->machine);
    EXPECT_EQ(tallow, a->library);
    session_delete(a);
    EXPECT_EQ(vm, nullptr);
    EXPECT_EQ(tallow, nullptr);
    session_enter(outer);
}

using test_files::open_descriptors;

TEST(Sessions, AThousandSessionsComeAndGoLeavingNothing)
{
    // Each plays the demo game to its first prompt and ends with the end of
    // its input: the game file, the window, the machine with its memory,
    // stack, cache and undo chain, and the bridge all go with the session.
    // Run with leak checking on, this fails on anything left behind.
    const std::string demo = source("games/demo.ulx");
    Played first = play(demo, "", 1);
    EXPECT_EQ(first.status, exit_status_ended);
    EXPECT_NE(first.output.find("<end of input>"), std::string::npos);
    int descriptors = open_descriptors();
    for (int i = 0; i < 1000; i++) {
        Played p = play(demo, i % 10 == 0 ? "look\nsave\n" : "", 1);
        ASSERT_EQ(p.status, exit_status_ended) << "session " << i;
        if (i % 10 != 0) {
            ASSERT_EQ(p.output, first.output) << "session " << i;
        }
        // Some sessions are never started at all.
        if (i % 7 == 0)
            session_delete(session_new());
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

}  // namespace
