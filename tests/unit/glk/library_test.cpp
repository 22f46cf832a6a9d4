// The library's record: two records side by side, two on two threads at
// once, the end of the program through an exit handler, and records made and
// freed with everything open in them.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "iff_bytes.h"
#include "glk_fixture.h"

namespace {

// An output held in memory; what the library flushed so far is in text().
struct MemoryOutput {
    char *data = nullptr;
    size_t size = 0;
    FILE *file = open_memstream(&data, &size);

    MemoryOutput() = default;
    MemoryOutput(const MemoryOutput &) = delete;
    MemoryOutput &operator=(const MemoryOutput &) = delete;
    ~MemoryOutput() {
        fclose(file);
        free(data);
    }
    // What reached the buffer; the library's own flushes put it there.
    std::string text() const { return std::string(data ? data : "", size); }
};

char *text(const char *s) { return const_cast<char *>(s); }

// A library made current for the test's scope; the one current before is
// current again afterwards.
struct CurrentLibrary {
    GlkLibrary *previous = tallow;
    explicit CurrentLibrary(GlkLibrary *lib) { tallow = lib; }
    ~CurrentLibrary() { tallow = previous; }
};

TEST(Libraries, TwoRecordsKeepTheirOwnObjectsSettingsAndOutput) {
    MemoryOutput out_a, out_b;
    GlkLibrary *a = glk_library_new();
    GlkLibrary *b = glk_library_new();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(tallow, nullptr);  // a new record is not made current
    a->glk_output = out_a.file;
    b->glk_output = out_b.file;

    char buf_a[16] = {};
    winid_t win_a;
    strid_t mem_a;
    frefid_t fref_a;
    {
        CurrentLibrary current(a);
        tallow->utf8_output = true;
        tallow->screen_width = 100;
        win_a = glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 1);
        ASSERT_NE(win_a, nullptr);
        glk_set_window(win_a);
        glk_put_string(text("alpha "));
        glk_put_char_uni(0xE9);
        mem_a = glk_stream_open_memory(buf_a, sizeof buf_a, filemode_Write, 11);
        glk_put_string_stream(mem_a, text("in a"));
        fref_a = glk_fileref_create_by_name(fileusage_Data, text("a"), 12);
        terminal_flush();
    }
    {
        CurrentLibrary current(b);
        // Nothing of a's is seen here.
        EXPECT_EQ(glk_window_get_root(), nullptr);
        EXPECT_EQ(glk_stream_iterate(nullptr, nullptr), nullptr);
        EXPECT_EQ(glk_fileref_iterate(nullptr, nullptr), nullptr);
        EXPECT_EQ(glk_stream_get_current(), nullptr);
        winid_t win_b = glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 2);
        ASSERT_NE(win_b, nullptr);
        EXPECT_NE(win_b, win_a);
        glui32 width = 0, height = 0;
        glk_window_get_size(win_b, &width, &height);
        EXPECT_EQ(width, 80u);
        EXPECT_EQ(height, 24u);
        glk_set_window(win_b);
        glk_put_string(text("beta "));
        glk_put_char_uni(0xE9);  // Latin-1 here
        // a's window is no window of b's: the error line is b's.
        EXPECT_EQ(glk_window_get_rock(win_a), 0u);
        glui32 rock = 0;
        EXPECT_EQ(glk_stream_iterate(nullptr, &rock), win_b->stream);
        EXPECT_EQ(glk_stream_iterate(win_b->stream, nullptr), nullptr);
        terminal_flush();
    }
    {
        CurrentLibrary current(a);
        glui32 rock = 0;
        EXPECT_EQ(glk_window_iterate(nullptr, &rock), win_a);
        EXPECT_EQ(rock, 1u);
        EXPECT_EQ(glk_stream_iterate(nullptr, &rock), mem_a);
        EXPECT_EQ(rock, 11u);
        EXPECT_EQ(glk_stream_iterate(mem_a, nullptr), win_a->stream);
        EXPECT_EQ(glk_fileref_iterate(nullptr, &rock), fref_a);
        EXPECT_EQ(rock, 12u);
        EXPECT_EQ(glk_stream_get_current(), win_a->stream);
        glk_put_string(text(" again"));
        terminal_flush();

        // b goes while a is current: a stays current and keeps everything.
        glk_library_delete(b);
        EXPECT_EQ(tallow, a);
        EXPECT_EQ(glk_window_get_root(), win_a);
    }
    EXPECT_STREQ(buf_a, "in a");
    EXPECT_EQ(out_a.text(), "alpha \xC3\xA9 again");
    EXPECT_EQ(out_b.text(), "beta \xE9Glk library error: window_get_rock: invalid id.\n");

    tallow = a;
    glk_library_delete(a);
    EXPECT_EQ(tallow, nullptr);  // the current one gone, none is current
}

// What one session writes through its window: numbered lines of words in
// all the writing calls, with characters beyond Latin-1.
void write_session_text(int session) {
    winid_t win = glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 0);
    glk_set_window(win);
    for (int i = 0; i < 300; i++) {
        std::string number = std::to_string(session) + "." + std::to_string(i);
        glk_put_string(text("word "));
        glk_put_buffer(number.data(), static_cast<glui32>(number.size()));
        glk_put_char(' ');
        glk_put_char(0xE9);
        glk_put_char_uni(0x263A);
        glui32 longer[] = {' ', 'l', 'o', 'n', 'g', 'e', 'r', ' ', 0x3B1, 0};
        glk_put_string_uni(longer);
        glk_put_char(i % 5 == 4 ? '\n' : ' ');
    }
    terminal_flush();
}

// A library for one session: UTF-8 output unwrapped, or Latin-1 wrapped at
// 30 columns.
GlkLibrary *session_library(int session, FILE *out) {
    GlkLibrary *lib = glk_library_new();
    lib->glk_output = out;
    lib->utf8_output = session == 0;
    CurrentLibrary current(lib);
    if (session == 1)
        terminal_set_wrap(30);
    return lib;
}

TEST(Libraries, TwoSessionsOnTwoThreadsWriteWhatEachWritesAlone) {
    // Each session's text, written alone on this thread first.
    std::string alone[2];
    for (int session = 0; session < 2; session++) {
        MemoryOutput out;
        GlkLibrary *lib = session_library(session, out.file);
        {
            CurrentLibrary current(lib);
            write_session_text(session);
        }
        glk_library_delete(lib);
        alone[session] = out.text();
    }
    EXPECT_GT(alone[0].size(), 3000u);
    EXPECT_NE(alone[0].find("word 0.299 \xC3\xA9\xE2\x98\xBA longer \xCE\xB1\n"), std::string::npos);
    EXPECT_GT(alone[1].size(), 3000u);
    EXPECT_NE(alone[1].find("1.299"), std::string::npos);
    EXPECT_EQ(alone[1].find("\xCE"), std::string::npos);  // Latin-1: no UTF-8 there
    for (size_t start = 0, end; (end = alone[1].find('\n', start)) != std::string::npos; start = end + 1)
        ASSERT_LE(end - start, 30u) << "a wrapped line is longer than the width";

    // Then both at once, each on a thread of its own.
    MemoryOutput outs[2];
    GlkLibrary *libs[2] = {session_library(0, outs[0].file), session_library(1, outs[1].file)};
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int session = 0; session < 2; session++) {
        threads.emplace_back([&, session] {
            tallow = libs[session];
            start.arrive_and_wait();
            write_session_text(session);
            glk_library_delete(libs[session]);
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(outs[0].text(), alone[0]);
    EXPECT_EQ(outs[1].text(), alone[1]);
}

// The exit handler throws this to leave the session.
struct SessionEnded {
    int status;
};

void end_session(int status) { throw SessionEnded{status}; }

class ExitHandler : public GlkTest {
protected:
    // Runs body, which must end the program; the status it ended with, and
    // the output file's bytes as the library left them (not flushed here).
    int ended_status(void (*body)()) {
        tallow->exit_handler = end_session;
        try {
            body();
        } catch (const SessionEnded &ended) {
            return ended.status;
        }
        ADD_FAILURE() << "the program did not end";
        return -1;
    }

    std::string written() { return file_contents(path_); }

    void SetUp() override {
        GlkTest::SetUp();
        path_ = dir_ + "/out";
        file_ = fopen(path_.c_str(), "w");
        ASSERT_NE(file_, nullptr);
        tallow->glk_output = file_;
        // Wrapping holds the current line back: only a flush writes it.
        terminal_set_wrap(40);
        glk_set_window(open_window());
    }

    void TearDown() override {
        GlkTest::TearDown();
        fclose(file_);
    }

    std::string path_;
    FILE *file_ = nullptr;
};

TEST_F(ExitHandler, EndsTheSessionAfterTheOutputIsFlushed) {
    struct Case {
        const char *what;
        void (*body)();
        int status;
        std::string output;
    };
    const Case cases[] = {
        {"glk_exit", [] {
             glk_put_string(text("the last words"));
             glk_exit();
         },
         exit_status_ended, "the last words"},
        {"a fatal end", [] {
             glk_put_string(text("before the error"));
             library_exit(exit_status_fatal);
         },
         exit_status_fatal, "before the error"},
        {"the end of input", [] {
             glk_put_string(text("> "));
             char line[8];
             glk_request_line_event(glk_window_get_root(), line, sizeof line, 0);
             event_t event;
             glk_select(&event);
         },
         exit_status_ended, "> \n<end of input>\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ended_status(c.body), c.status);
        EXPECT_EQ(written(), c.output);
        // The library goes on as before: the next case starts anew.
        EXPECT_EQ(ftruncate(fileno(file_), 0), 0);
        rewind(file_);
        if (winid_t win = glk_window_get_root())
            glk_cancel_line_event(win, nullptr);
    }
}

// --strict: a library error ends the session with status 2 after its line;
// without it the call goes on. An error while the library is being freed is
// only printed.
TEST_F(ExitHandler, StrictMakesALibraryErrorFatal) {
    tallow->strict = true;
    EXPECT_EQ(ended_status([] {
                  glk_put_string(text("before "));
                  glk_stream_close(nullptr, nullptr);
                  glk_put_string(text("never"));
              }),
              exit_status_fatal);
    EXPECT_EQ(written(), "before Glk library error: stream_close: invalid ref.\n");

    tallow->strict = false;
    tallow->ending = false;
    glk_stream_close(nullptr, nullptr);
    glk_put_string(text("after"));
    terminal_flush();
    EXPECT_EQ(written(), "before Glk library error: stream_close: invalid ref.\n"
                         "Glk library error: stream_close: invalid ref.\nafter");
}

// An output that takes nothing (/dev/full) ends the session as soon as a
// write to it fails, with status 2 and one line on standard error, however
// the text got there: a long run that fills the buffer, a character at a
// time, wrapped lines, or a short text that only the flush at the end sends.
TEST_F(ExitHandler, AnOutputThatFailsEndsTheSessionWithStatusTwo) {
    struct Case {
        const char *what;
        void (*body)();
    };
    const Case cases[] = {
        {"a long run", [] {
             static const std::string block(200000, 'a');
             glk_put_string(const_cast<char *>(block.c_str()));
         }},
        {"one character at a time", [] {
             terminal_set_wrap(0);
             for (int i = 0; i < 200000; i++)
                 glk_put_char('b');
         }},
        {"wrapped words", [] {
             for (int i = 0; i < 50000; i++)
                 glk_put_string(text("word "));
         }},
        {"a short text at the end", [] {
             glk_put_string(text("bye"));
             glk_exit();
         }},
        {"a prompt", [] {
             glk_put_string(text(">"));
             char line[8];
             glk_request_line_event(glk_window_get_root(), line, sizeof line, 0);
             event_t event;
             glk_select(&event);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto play = [this, &c] {
            FILE *full = fopen("/dev/full", "w");
            tallow->glk_output = full;
            tallow->exit_handler = [](int status) {
                fprintf(stderr, "ended with %d\n", status);
                _exit(10 + status);
            };
            c.body();
            fprintf(stderr, "not ended\n");
            _exit(1);
        };
        EXPECT_EXIT(play(), ::testing::ExitedWithCode(12),
                    "^vellum: cannot write the game's output: No space left on device\nended with 2\n$");
    }
}

// ---------------------------------------------------------------------------
// Records made and freed with everything open in them. The sanitizer build
// runs this with leak checking.

bool exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

using test_files::directory_names;
using test_files::open_descriptors;

// Opens one of everything in the current library: the window with a line
// request and an echo stream, a file stream, a saved game left open beside
// its target, memory streams, a Blorb resource map and a stream over one of
// its resources, file references (a temporary one too), the game file's
// stream closed by the game, and the wrapping buffer. Returns the temporary
// reference's path.
std::string open_everything(const std::string &blorb, std::vector<char> &memory) {
    winid_t win = glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 0);
    glk_set_window(win);
    terminal_set_wrap(40);
    glk_put_string(text("pending in the wrapping buffer"));
    frefid_t data = glk_fileref_create_by_name(fileusage_Data, text("data"), 0);
    strid_t file = glk_stream_open_file(data, filemode_Write, 0);
    glk_put_string_stream(file, text("data"));
    glk_window_set_echo_stream(win, file);
    frefid_t save = glk_fileref_create_by_name(fileusage_SavedGame, text("game"), 0);
    strid_t saving = glk_stream_open_file(save, filemode_Write, 0);
    glk_put_string_stream(saving, text("half a save"));
    glk_stream_open_memory(memory.data(), 64, filemode_ReadWrite, 0);
    glk_stream_open_memory_uni(reinterpret_cast<glui32 *>(memory.data() + 64), 16, filemode_Write, 0);
    strid_t blorb_stream = glk_stream_open_memory(const_cast<char *>(blorb.data()),
                                                  static_cast<glui32>(blorb.size()), filemode_Read, 0);
    giblorb_set_resource_map(blorb_stream);
    glk_stream_open_resource(1, 0);
    frefid_t temp = glk_fileref_create_temp(fileusage_Data, 0);
    glk_stream_close(glk_stream_open_file(temp, filemode_Write, 0), nullptr);
    tallow->startup_phase = true;
    strid_t game = open_startup_stream("data.glkdata", 0, 0);
    tallow->startup_phase = false;
    glk_stream_close(game, nullptr);
    glk_request_line_event(win, memory.data() + 128, 32, 0);
    return temp ? temp->filename : "";
}

using LibraryLifetime = GlkTest;

TEST_F(LibraryLifetime, AThousandLibrariesAreFreedWithEverythingInThem) {
    std::string blorb = iff_bytes::blorb({{"TEXT", "resource text"}}, {{"Data", 1, 0}});
    std::vector<char> memory(256);
    int descriptors = open_descriptors();
    for (int i = 0; i < 1000; i++) {
        GlkLibrary *lib = glk_library_new();
        ASSERT_NE(lib, nullptr);
        lib->glk_output = out_;
        lib->base_directory = dir_.c_str();
        std::string temp;
        {
            CurrentLibrary current(lib);
            temp = open_everything(blorb, memory);
            ASSERT_NE(giblorb_get_resource_map(), nullptr);
            ASSERT_FALSE(temp.empty());
            EXPECT_TRUE(exists(temp));
        }
        // Freed while another library (the fixture's) is current.
        glk_library_delete(lib);
        ASSERT_FALSE(exists(temp.substr(0, temp.rfind('/')))) << "the temporary directory stays";
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    // The data file stays; the save left half written was dropped, with
    // nothing left beside its target, which was never made.
    EXPECT_EQ(directory_names(dir_), std::vector<std::string>{"data.glkdata"});
    EXPECT_EQ(file_contents("data.glkdata"), "data");
    // Nothing was written: the pending text went with the library.
    EXPECT_EQ(output(), "");
    EXPECT_EQ(glk_window_get_root(), nullptr);
}

}  // namespace
