// The C interface as its users drive it: sessions opened from files and
// bytes, lines and keys, the file prompt, library errors and fatal errors
// reported apart, snapshots taken and put back (into the same session, a
// fresh one, and refused when damaged or of another game).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/snapshot_frame.h"
#include "vellum.h"

namespace {

// Drives real games through the C calls, a demo and small fixture games under VELLUM_SOURCE_DIR,
// and compares the text each step prints. The helpers carry the flow: open_game gives an owning
// Handle, send delivers a line and returns what it printed, snapshot copies a saved state into a
// string and restore hands it back. A session takes only the input it is waiting for, so the tests
// check its state between steps. The helpers use EXPECT, which records a failure and lets the test
// carry on. ApiFiles adds a temporary directory for tests in which games or the test itself write
// files.
const std::string demo = std::string(VELLUM_SOURCE_DIR) + "/games/demo.ulx";
const std::string fixtures = std::string(VELLUM_SOURCE_DIR) + "/tests/fixtures/inform/";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // The empty braces make a default stream iterator, which marks the end of input; a file that
    // cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// unique_ptr calls this only for a non-null pointer, so a Handle from a failed open closes
// nothing.
struct Closer {
    void operator()(vellum_session *s) const { vellum_close(s); }
};
using Handle = std::unique_ptr<vellum_session, Closer>;

// The default seed is fixed so that two sessions opened alike can be compared text for text. On
// failure the Handle is empty, and a test that goes on to use it must check it first.
Handle open_game(const std::string &path, uint32_t seed = 1, const char *root = nullptr)
{
    vellum_options options{};
    options.seed = seed;
    options.file_root = root;
    char *error = nullptr;
    Handle s(vellum_open(path.c_str(), &options, &error));
    EXPECT_TRUE(s) << (error ? error : "(no message)");
    // Freed only after the check above has had its chance to print it.
    vellum_free(error);
    return s;
}

// Reading does not use the text up: a second call before the next input gives the same again.
// After an input it holds only what was printed since.
std::string output(vellum_session *s)
{
    size_t length = 0;
    const char *text = vellum_output(s, &length);
    return std::string(text, length);
}

// Expects the line to be accepted, so it suits only a session waiting for a line; tests of refused
// input call vellum_send_line themselves.
std::string send(vellum_session *s, const std::string &line)
{
    EXPECT_EQ(vellum_send_line(s, line.data(), line.size()), VELLUM_OK)
        << line << ": " << (vellum_last_error(s) ? vellum_last_error(s) : "");
    return output(s);
}

std::string snapshot(vellum_session *s)
{
    void *bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(vellum_snapshot(s, &bytes, &length), VELLUM_OK)
        << (vellum_last_error(s) ? vellum_last_error(s) : "");
    std::string copy(static_cast<const char *>(bytes), length);
    // The library allocates the buffer and the caller releases it, here once the string has its
    // own copy.
    vellum_free(bytes);
    return copy;
}

// Returns the status unchecked, because many callers expect a refusal.
int restore(vellum_session *s, const std::string &snap) { return vellum_restore(s, snap.data(), snap.size()); }

// A test that damages a snapshot's payload mends the hash in its frame, so
// that the damage reaches the decoders behind it.
constexpr size_t frame = snapshot_header;
// Needs at least `frame` bytes, or the payload size would wrap around. The length at byte 12 is
// mended along with the hash at byte 20, so a shortened payload also passes as whole. The string
// is taken by value and the caller's snapshot stays as it was.
std::string reframed(std::string snap)
{
    auto *p = reinterpret_cast<unsigned char *>(snap.data());
    uint64_t payload = snap.size() - frame;
    uint64_t hash = snapshot_hash(p + frame, payload);
    std::memcpy(p + 12, &payload, 8);
    std::memcpy(p + 20, &hash, 8);
    return snap;
}

TEST(Api, OpeningRefusesWhatIsNoGame)
{
    const std::string text = "This is no game.";
    // The first 300 bytes include the whole 36-byte Glulx header, so the header is complete but
    // most of the image it describes is missing.
    const std::string game = read_file(demo);
    struct Case {
        const char *what;
        const char *path;        // or null: the bytes below
        std::string bytes;
    } cases[] = {
        {"a missing file", "/nonexistent/game.ulx", {}},
        {"a directory", VELLUM_SOURCE_DIR, {}},
        {"no bytes", nullptr, {}},
        {"text", nullptr, text},
        {"a game cut short", nullptr, game.substr(0, 300)},
    };
    for (const Case &c : cases) {
        char *error = nullptr;
        vellum_options options{};
        vellum_session *s = c.path ? vellum_open(c.path, &options, &error)
                                   : vellum_open_bytes(c.bytes.data(), c.bytes.size(), &options, &error);
        EXPECT_EQ(s, nullptr) << c.what;
        // An ASSERT, since the strlen below would read through a null pointer.
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_GT(std::strlen(error), 10u) << c.what << ": " << error;
        vellum_free(error);
        // Passes null when the open was refused as expected, and still frees the session if it was
        // not.
        vellum_close(s);
        // Without a place for the message, the failure is still told.
        s = c.path ? vellum_open(c.path, &options, nullptr)
                   : vellum_open_bytes(c.bytes.data(), c.bytes.size(), &options, nullptr);
        EXPECT_EQ(s, nullptr) << c.what;
    }
    char *error = nullptr;
    vellum_options options{};
    // The game itself is good here, so the refusal must come from the folder, and the message has
    // to name it.
    options.file_root = "/nonexistent/folder";
    EXPECT_EQ(vellum_open(demo.c_str(), &options, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("/nonexistent/folder"), std::string::npos) << error;
    vellum_free(error);
}

TEST(Api, SessionsOfFileAndBytesTellTheSameStory)
{
    Handle a = open_game(demo);
    const std::string game = read_file(demo);
    vellum_options options{};
    options.seed = 1;
    Handle b(vellum_open_bytes(game.data(), game.size(), &options, nullptr));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(vellum_get_state(a.get()), VELLUM_WAITING_LINE);
    EXPECT_EQ(output(a.get()), output(b.get()));
    EXPECT_NE(output(a.get()).find("THE NIGHT BINDERY"), std::string::npos) << output(a.get());
    for (const char *line : {"look", "inventory", "north"})
        EXPECT_EQ(send(a.get(), line), send(b.get(), line)) << line;
    // An empty line is valid input: send expects VELLUM_OK for length 0 as well.
    EXPECT_EQ(send(a.get(), ""), send(b.get(), ""));
}

TEST(Api, SnapshotsGoBackExactlyIntoTheSameSessionOrAFreshOne)
{
    Handle s = open_game(demo);
    send(s.get(), "north");
    const std::string snap = snapshot(s.get());
    const std::string after = send(s.get(), "look");
    // These two lines move the game away from the snapshot, so that the restore has something to
    // put back.
    send(s.get(), "south");
    send(s.get(), "take all");

    ASSERT_EQ(restore(s.get(), snap), VELLUM_OK) << vellum_last_error(s.get());
    // A restore prints nothing itself; the text seen before the snapshot is not repeated.
    EXPECT_EQ(output(s.get()), "");
    EXPECT_EQ(vellum_get_state(s.get()), VELLUM_WAITING_LINE);
    EXPECT_EQ(send(s.get(), "look"), after);
    // Any number of times, and the snapshot of a restored session is the same.
    ASSERT_EQ(restore(s.get(), snap), VELLUM_OK);
    // Compared byte for byte, so taking a snapshot must give the same bytes for the same state,
    // and restoring must leave no trace in it.
    EXPECT_EQ(snapshot(s.get()), snap);

    // A fresh session of the same game, made with another seed, takes it.
    Handle t = open_game(demo, 99);
    ASSERT_EQ(restore(t.get(), snap), VELLUM_OK) << vellum_last_error(t.get());
    // The same reply although this session began with seed 99 and never went north itself.
    EXPECT_EQ(send(t.get(), "look"), after);

    // Undo inside the game still works after a restore: the game's own
    // undo states travel with the snapshot.
    ASSERT_EQ(restore(t.get(), snap), VELLUM_OK);
    const std::string moved = send(t.get(), "south");
    const std::string undone = send(t.get(), "undo");
    EXPECT_NE(undone.find("undone"), std::string::npos) << undone;
    EXPECT_EQ(send(t.get(), "look"), after);
    EXPECT_NE(moved, after);
}

TEST(Api, AnEndedSessionTakesASnapshotBackButNoInput)
{
    Handle s = open_game(fixtures + "echo.ulx");
    const std::string snap = snapshot(s.get());
    EXPECT_EQ(send(s.get(), "quit"), "Bye.\n");
    EXPECT_EQ(vellum_get_state(s.get()), VELLUM_ENDED);
    EXPECT_EQ(vellum_exit_status(s.get()), 0);
    EXPECT_EQ(vellum_fatal_error(s.get()), nullptr);
    EXPECT_EQ(vellum_send_line(s.get(), "x", 1), VELLUM_FAILED);
    EXPECT_NE(vellum_last_error(s.get()), nullptr);
    // Deliberately wrong starting values: a failed snapshot must overwrite both, leaving null and
    // 0, so a caller can free or test them without looking at the status.
    void *bytes = reinterpret_cast<void *>(1);
    size_t length = 7;
    EXPECT_EQ(vellum_snapshot(s.get(), &bytes, &length), VELLUM_FAILED);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0u);
    // Ending is part of the state that a restore replaces, so the session accepts lines again.
    ASSERT_EQ(restore(s.get(), snap), VELLUM_OK) << vellum_last_error(s.get());
    EXPECT_EQ(send(s.get(), "hello"), "You said: hello\n>");
}

TEST(Api, DamagedSnapshotsAreRefusedAndTheSessionGoesOn)
{
    Handle s = open_game(fixtures + "echo.ulx");
    send(s.get(), "one");
    const std::string snap = snapshot(s.get());
    send(s.get(), "two");

    std::string other_version = snap, other_order = snap, flipped = snap, longer = snap + "x";
    // Flipping the lowest bit of byte 4 or 8 spoils the version or byte-order field. The third
    // change hits the middle byte and leaves the hash unmended.
    other_version[4] ^= 1;
    other_order[8] ^= 1;
    flipped[snap.size() / 2] ^= 0x40;
    // From nothing, through the four opening characters alone and a frame without its payload, to
    // one byte too few or too many. The last case also lacks a byte but has a mended frame, so
    // only decoding the payload can find it out.
    const std::string cases[] = {"", "VlSn", snap.substr(0, frame), snap.substr(0, snap.size() - 1),
                                 "XXXX" + snap.substr(4), other_version, other_order, flipped, longer,
                                 reframed(snap.substr(0, snap.size() - 1))};
    for (const std::string &bad : cases) {
        EXPECT_EQ(restore(s.get(), bad), VELLUM_FAILED) << bad.size();
        EXPECT_NE(vellum_last_error(s.get()), nullptr);
    }
    EXPECT_EQ(vellum_restore(s.get(), nullptr, 0), VELLUM_FAILED);
    // Still the session it was, after "two".
    EXPECT_EQ(send(s.get(), "three"), "You said: three\n>");

    // A snapshot of another game is refused as well.
    Handle keys = open_game(fixtures + "keys.ulx");
    const std::string theirs = snapshot(keys.get());
    // This snapshot is undamaged; only its belonging to another game can have it refused.
    EXPECT_EQ(restore(s.get(), theirs), VELLUM_FAILED);
    EXPECT_NE(vellum_last_error(s.get()), nullptr);
    EXPECT_EQ(send(s.get(), "four"), "You said: four\n>");
}

TEST(Api, EveryDamagedByteBehindAGoodFrameIsDecodedSafely)
{
    // Each byte of the payload changed in turn, its hash mended: the
    // restore either fails, leaving the session as it was, or succeeds with
    // a state the game then runs in without harm to the process.
    Handle s = open_game(fixtures + "echo.ulx");
    const std::string snap = snapshot(s.get());
    Handle probe = open_game(fixtures + "echo.ulx");
    size_t refused = 0;
    // Starting at the end of the frame makes the first truncation below an empty payload with a
    // matching length and hash.
    for (size_t at = frame; at < snap.size(); at++) {
        // Lowest bit, highest bit, then all bits: a byte 0x05 becomes 0x04, 0x85 and 0xFA.
        for (unsigned char change : {0x01, 0x80, 0xFF}) {
            std::string bad = snap;
            bad[at] = static_cast<char>(bad[at] ^ change);
            bad = reframed(bad);
            // The same session is used throughout, so each restore also has to replace whatever an
            // earlier damaged state left, even a game that has ended.
            if (restore(probe.get(), bad) != VELLUM_OK) {
                refused++;
                continue;
            }
            // A damaged state may wait for either kind of input or none. The results are ignored,
            // since what the game replies from such a state is not foreseeable.
            if (vellum_get_state(probe.get()) == VELLUM_WAITING_LINE)
                vellum_send_line(probe.get(), "x", 1);
            else if (vellum_get_state(probe.get()) == VELLUM_WAITING_KEY)
                vellum_send_key(probe.get(), 'x');
        }
        // Every truncation too.
        EXPECT_EQ(restore(probe.get(), reframed(snap.substr(0, at))), VELLUM_FAILED) << at;
    }
    // Without this the loop would also pass if every changed byte were accepted.
    EXPECT_GT(refused, 0u);
    ASSERT_EQ(restore(probe.get(), snap), VELLUM_OK);
    EXPECT_EQ(send(probe.get(), "again"), "You said: again\n>");
}

TEST(Api, KeysArriveAsTheGameWantsThem)
{
    Handle s = open_game(fixtures + "keys.ulx");
    EXPECT_EQ(output(s.get()), "Keys.\nKey? ");
    EXPECT_EQ(vellum_get_state(s.get()), VELLUM_WAITING_KEY);
    EXPECT_EQ(vellum_send_line(s.get(), "a", 1), VELLUM_FAILED);
    // Characters arrive as their code points, so 0xE9 prints as 233. Special keys arrive as 32-bit
    // words that the game prints signed: -2 is 0xFFFFFFFE.
    struct Case {
        uint32_t key;
        const char *printed;
    } cases[] = {
        {'a', "You pressed 97.\nKey? "},
        {0xE9, "You pressed 233.\nKey? "},
        {VELLUM_KEY_LEFT, "You pressed -2.\nKey? "},
        {VELLUM_KEY_RETURN, "You pressed -6.\nKey? "},
        {VELLUM_KEY_FUNC12, "You pressed -28.\nKey? "},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(vellum_send_key(s.get(), c.key), VELLUM_OK) << c.key;
        EXPECT_EQ(output(s.get()), c.printed) << c.key;
    }
    // Neither a character nor a key code: refused, and the game still waits.
    for (uint32_t bad : {0xD800u, 0x110000u, 0xFFFFFF00u}) {
        // The values are a surrogate, the first number past the last code point 0x10FFFF, and a
        // high number that is no key code.
        EXPECT_EQ(vellum_send_key(s.get(), bad), VELLUM_FAILED) << bad;
        EXPECT_EQ(vellum_get_state(s.get()), VELLUM_WAITING_KEY);
    }
    ASSERT_EQ(vellum_send_key(s.get(), 'q'), VELLUM_OK);
    EXPECT_EQ(output(s.get()), "Bye.\n");
    EXPECT_EQ(vellum_get_state(s.get()), VELLUM_ENDED);
}

TEST(Api, KeyNames)
{
    // 0 stands for no such key. A name is a special key's name in lower case or exactly one UTF-8
    // character: C3 A9 gives 0xC0 + 0x29 = 0xE9. A lone C3 is incomplete, and ED A0 80 would
    // encode the surrogate 0xD800.
    struct Case {
        const char *name;
        uint32_t code;
    } cases[] = {
        {"left", VELLUM_KEY_LEFT}, {"return", VELLUM_KEY_RETURN}, {"pagedown", VELLUM_KEY_PAGE_DOWN},
        {"end", VELLUM_KEY_END},   {"f1", VELLUM_KEY_FUNC1},      {"f12", VELLUM_KEY_FUNC12},
        {"a", 'a'},                {"\xC3\xA9", 0xE9},            {"\xE2\x82\xAC", 0x20AC},
        {"", 0},                   {"f13", 0},                    {"ab", 0},
        {"\xC3", 0},               {"\xED\xA0\x80", 0},           {"LEFT", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vellum_key_code(c.name), c.code) << c.name;
    EXPECT_EQ(vellum_key_code(nullptr), 0u);
}

TEST(Api, LinesAreCheckedBeforeTheyReachTheGame)
{
    Handle s = open_game(fixtures + "echo.ulx");
    // Refused in turn: a line break inside the line, a null pointer with a length, and a key while
    // a line is awaited. None of them may disturb the wait.
    EXPECT_EQ(vellum_send_line(s.get(), "a\nb", 3), VELLUM_FAILED);
    EXPECT_EQ(vellum_send_line(s.get(), nullptr, 3), VELLUM_FAILED);
    EXPECT_EQ(vellum_send_key(s.get(), 'a'), VELLUM_FAILED);
    EXPECT_EQ(vellum_get_state(s.get()), VELLUM_WAITING_LINE);
    // A long line is cut where a typed one would be: at the game's buffer.
    const std::string said = send(s.get(), std::string(300, 'x'));
    // Of 300 characters 80 remain; the other 220 are dropped and not kept as a next line, since
    // only one reply is printed.
    EXPECT_EQ(said, "You said: " + std::string(80, 'x') + "\n>");
}

TEST(Api, LibraryAndFatalErrorsAreReportedApart)
{
    Handle s = open_game(fixtures + "faults.ulx");
    EXPECT_EQ(output(s.get()), "Faults.\n>");
    EXPECT_EQ(vellum_error_count(s.get()), 0u);
    EXPECT_EQ(send(s.get(), "error"), "Still here.\n>");
    ASSERT_EQ(vellum_error_count(s.get()), 1u);
    EXPECT_STREQ(vellum_error_text(s.get(), 0), "current_simple_time: factor cannot be zero.");
    // An index past the last error gives null.
    EXPECT_EQ(vellum_error_text(s.get(), 1), nullptr);
    // Reported once: the next wait starts with none.
    EXPECT_EQ(send(s.get(), "hello"), "Unknown.\n>");
    EXPECT_EQ(vellum_error_count(s.get()), 0u);

    EXPECT_EQ(send(s.get(), "fatal"), "");
    EXPECT_EQ(vellum_get_state(s.get()), VELLUM_ENDED);
    // Status 2 tells a fatal end from the 0 of a game that quit.
    EXPECT_EQ(vellum_exit_status(s.get()), 2);
    ASSERT_NE(vellum_fatal_error(s.get()), nullptr);
    EXPECT_STREQ(vellum_fatal_error(s.get()), "Memory access out of range (7FFFFFF0)");
}

class ApiFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array. If it
        // fails, the ASSERT keeps the test body from running.
        char name[] = "/tmp/vellum-api-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }
    std::string root;
};

TEST_F(ApiFiles, TheFilePromptWaitsAsALineAndSavesInsideTheRoot)
{
    // The path points into the fixture's string, which outlives the session.
    Handle s = open_game(demo, 1, root.c_str());
    send(s.get(), "north");
    const std::string asked = send(s.get(), "save");
    EXPECT_EQ(vellum_get_state(s.get()), VELLUM_WAITING_LINE);
    EXPECT_NE(asked.find("Enter saved game to store: "), std::string::npos) << asked;
    // A snapshot taken at the prompt goes back to the prompt, which is not
    // printed again.
    const std::string at_prompt = snapshot(s.get());
    const std::string saved = send(s.get(), "game");
    EXPECT_NE(saved.find("Ok."), std::string::npos) << saved;
    struct stat info;
    // The typed name gains the suffix .glksave and lands directly in the root.
    EXPECT_EQ(stat((root + "/game.glksave").c_str(), &info), 0);
    ASSERT_EQ(restore(s.get(), at_prompt), VELLUM_OK);
    EXPECT_EQ(output(s.get()), "");
    // Answering the restored prompt saves over the same file and must read exactly as the first
    // time.
    EXPECT_EQ(send(s.get(), "game"), saved);

    // The saved game restores in another session of the same root.
    Handle t = open_game(demo, 1, root.c_str());
    send(t.get(), "restore");
    const std::string restored = send(t.get(), "game");
    EXPECT_NE(restored.find("Ok."), std::string::npos) << restored;
    EXPECT_EQ(send(t.get(), "look"), send(s.get(), "look"));

    // A name reaching outside the root is refused; the game is told.
    send(t.get(), "save");
    const std::string refused = send(t.get(), "../outside");
    EXPECT_EQ(refused.find("Ok."), std::string::npos) << refused;
    // The refusal also shows up as a library error, while the session keeps running.
    EXPECT_GT(vellum_error_count(t.get()), 0u);
}

TEST_F(ApiFiles, ASnapshotIsRefusedWhileATranscriptIsOpen)
{
    Handle s = open_game(demo, 1, root.c_str());
    send(s.get(), "script on");
    // Answers the file prompt that the line before brought up.
    send(s.get(), "notes");
    void *bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(vellum_snapshot(s.get(), &bytes, &length), VELLUM_FAILED);
    EXPECT_EQ(bytes, nullptr);
    ASSERT_NE(vellum_last_error(s.get()), nullptr);
    // The session goes on, and once the transcript is closed it can be taken.
    EXPECT_NE(send(s.get(), "look").find("Quill Lane"), std::string::npos);
    send(s.get(), "script off");
    EXPECT_FALSE(snapshot(s.get()).empty());
}

TEST_F(ApiFiles, AGameFileRewrittenWhileItsSessionsRunChangesNothingUnderThem)
{
    // An author compiles the game again while sessions of it run: the file
    // is cut short, then written anew.
    const std::string path = root + "/game.ulx";
    {
        // The inner block closes the stream, so the whole game is on disk before it is opened.
        std::ofstream out(path, std::ios::binary);
        out << read_file(demo);
    }
    Handle a = open_game(path);
    // This session gets no input until the file holds a different game, whereas `a` plays on while
    // the file is empty.
    Handle b = open_game(path);
    Handle reference = open_game(demo);
    ASSERT_TRUE(a && b && reference);
    // A session still reading from the file would find its game gone from here on.
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    for (const char *line : {"look", "north", "inventory"})
        EXPECT_EQ(send(a.get(), line), send(reference.get(), line)) << line;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << read_file(fixtures + "echo.ulx");
    }
    EXPECT_EQ(send(b.get(), "look"), send(open_game(demo).get(), "look"));
    EXPECT_EQ(send(a.get(), "south"), send(reference.get(), "south"));
    // A session opened now plays what the file holds now.
    Handle c = open_game(path);
    EXPECT_EQ(send(c.get(), "hello"), "You said: hello\n>");
}

TEST(Api, SessionsOnThreadsRunAsTheyWouldAlone)
{
    const char *commands[] = {"north", "look", "south", "take all", "inventory"};
    // One complete playthrough, with a snapshot and restore in the middle, returning all its text
    // so that any state shared between sessions would show as a difference.
    auto play = [&](uint32_t seed) {
        Handle s = open_game(demo, seed);
        std::string text = output(s.get());
        for (const char *c : commands)
            text += send(s.get(), c);
        const std::string snap = snapshot(s.get());
        restore(s.get(), snap);
        text += send(s.get(), "look");
        return text;
    };
    const std::string alone = play(5);
    // Sized before the threads start: each writes only its own element, and the vector never
    // moves.
    std::vector<std::string> results(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); i++)
        threads.emplace_back([&, i] {
            // Repeated so that sessions open and close while others are running; only the last
            // round's text is kept.
            for (int round = 0; round < 3; round++)
                results[i] = play(5);
        });
    // All threads must finish before their results are read, and before the locals they refer to
    // go away.
    for (std::thread &t : threads)
        t.join();
    for (const std::string &r : results)
        EXPECT_EQ(r, alone);
}

}  // namespace
