// Files a game opens that are no files to write or read (a FIFO, a
// directory, a socket), and files that stop taking what is written (a full
// device, a file size limit): a refusal without waiting, and a write
// failure told once, with only what reached the file counted.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "glk_fixture.h"

using FileErrors = GlkTest;

namespace {

const char *const refused = "stream_open_file: unable to open file.";

std::string failed(const char *what) {
    return std::string(what) +
           ": unable to write to the file (No space left on device); nothing more is written to it.";
}

}  // namespace

// Every kind of file the game opens, in every mode that would wait at a FIFO
// with no one at its other end; a FIFO that has a reader is refused too.
// The alarm ends the test program if an open waits after all.
TEST_F(FileErrors, AFifoADirectoryOrASocketIsRefusedWithoutWaiting) {
    struct Case {
        glui32 usage, fmode;
    } cases[] = {{fileusage_SavedGame, filemode_Write},      {fileusage_SavedGame, filemode_Read},
                 {fileusage_Transcript, filemode_Write},     {fileusage_Transcript, filemode_WriteAppend},
                 {fileusage_InputRecord, filemode_Read},     {fileusage_InputRecord, filemode_Write},
                 {fileusage_Data, filemode_ReadWrite},       {fileusage_Data, filemode_Read}};
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    ASSERT_EQ(mkdir("directory", 0700), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "socket");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    alarm(20);
    for (const Case &c : cases) {
        for (const char *name : {"fifo", "directory", "socket"}) {
            SCOPED_TRACE(testing::Message() << name << ", usage " << c.usage << ", mode " << c.fmode);
            frefid_t fref = fileref_new(name, c.usage, 0);
            EXPECT_EQ(glk_stream_open_file(fref, c.fmode, 0), nullptr);
            EXPECT_EQ(output(), error_line(refused));
            glk_fileref_destroy(fref);
        }
    }
    int reader = open("fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    frefid_t fref = fileref_new("fifo", fileusage_Data, 0);
    EXPECT_EQ(glk_stream_open_file(fref, filemode_Write, 0), nullptr);
    EXPECT_EQ(output(), error_line(refused));
    close(reader);
    alarm(0);
    struct stat info;
    EXPECT_EQ(stat("fifo", &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(test_files::directory_names("."), (std::vector<std::string>{"directory", "fifo", "socket"}));
    close(listener);

    // A character device opens as before, in every mode.
    for (glui32 fmode : {filemode_Write, filemode_Read, filemode_ReadWrite, filemode_WriteAppend}) {
        frefid_t null_ref = fileref_new("/dev/null", fileusage_Data, 0);
        strid_t str = glk_stream_open_file(null_ref, fmode, 0);
        EXPECT_NE(str, nullptr) << fmode;
        glk_stream_close(str, nullptr);
    }
    EXPECT_EQ(output(), "");
}

// The first failed write says so once and ends the stream's writing; what
// is written after it is neither written nor counted. /dev/full takes
// nothing: the close counts nothing.
TEST_F(FileErrors, AWriteThatFailsIsToldOnceAndEndsTheWriting) {
    struct Case {
        glui32 usage;
        const char *what;
    } cases[] = {{fileusage_Transcript | fileusage_TextMode, "transcript"},
                 {fileusage_InputRecord | fileusage_TextMode, "command record"},
                 {fileusage_Data, "data file"}};
    const std::string block(10000, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool uni : {false, true}) {
            frefid_t fref = fileref_new("/dev/full", c.usage, 0);
            strid_t str = uni ? glk_stream_open_file_uni(fref, filemode_Write, 0)
                              : glk_stream_open_file(fref, filemode_Write, 0);
            ASSERT_NE(str, nullptr);
            glk_put_buffer_stream(str, const_cast<char *>(block.data()), static_cast<glui32>(block.size()));
            EXPECT_EQ(output(), error_line(failed(c.what)));
            glk_put_string_stream(str, const_cast<char *>("more"));
            glk_put_char_stream_uni(str, 0x263A);
            stream_result_t result = {7, 7};
            glk_stream_close(str, &result);
            EXPECT_EQ(result.writecount, 0u);
            EXPECT_EQ(result.readcount, 0u);
            EXPECT_EQ(output(), "");
        }
    }
}

// A failure that shows only at the close (everything still in the buffer)
// is told there, and the count is what reached the file.
TEST_F(FileErrors, AFailureAtTheCloseIsToldThere) {
    frefid_t fref = fileref_new("/dev/full", fileusage_Transcript | fileusage_TextMode, 0);
    strid_t str = glk_stream_open_file(fref, filemode_WriteAppend, 0);
    ASSERT_NE(str, nullptr);
    glk_put_string_stream(str, const_cast<char *>("short"));
    EXPECT_EQ(output(), "");
    stream_result_t result = {7, 7};
    glk_stream_close(str, &result);
    EXPECT_EQ(result.writecount, 0u);
    EXPECT_EQ(output(), error_line(failed("transcript")));
}

// The game's window text echoed into a transcript that fails: the game's
// text goes on, the line comes once where the failure showed.
TEST_F(FileErrors, AnEchoedTranscriptStopsAndThePlayGoesOn) {
    winid_t win = open_window();
    glk_set_window(win);
    frefid_t fref = fileref_new("/dev/full", fileusage_Transcript | fileusage_TextMode, 0);
    strid_t script = glk_stream_open_file(fref, filemode_Write, 0);
    ASSERT_NE(script, nullptr);
    glk_window_set_echo_stream(win, script);
    const std::string block(10000, 'y');
    glk_put_buffer(const_cast<char *>(block.data()), static_cast<glui32>(block.size()));
    glk_put_string(const_cast<char *>("and on"));
    EXPECT_EQ(output(), block + error_line(failed("transcript")) + "and on");
    stream_result_t result;
    glk_stream_close(script, &result);
    EXPECT_EQ(result.writecount, 0u);
    EXPECT_EQ(output(), "");
}

// A file that takes part of what is written (here: up to the process's file
// size limit, past which writes fail) keeps that part, and the close counts
// just the characters in it, in bytes or in four-byte words.
TEST_F(FileErrors, TheCloseCountsWhatReachedTheFile) {
    for (bool uni : {false, true}) {
        SCOPED_TRACE(uni ? "words" : "bytes");
        auto write_past_the_limit = [this, uni] {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit = {1000, 1000};
            setrlimit(RLIMIT_FSIZE, &limit);
            frefid_t fref = glk_fileref_create_by_name(fileusage_Data, const_cast<char *>("part"), 0);
            strid_t str = uni ? glk_stream_open_file_uni(fref, filemode_Write, 0)
                              : glk_stream_open_file(fref, filemode_Write, 0);
            const std::string block(3000, 'z');
            // Written twice, the second time after a move back to the start:
            // the count goes on from there.
            glk_put_buffer_stream(str, const_cast<char *>(block.data()), 100);
            glk_stream_set_position(str, 0, seekmode_Start);
            glk_put_buffer_stream(str, const_cast<char *>(block.data()), 3000);
            stream_result_t result = {};
            glk_stream_close(str, &result);
            struct stat info;
            stat("part.glkdata", &info);
            fprintf(stderr, "counted %u, file %lld\n%s", result.writecount, static_cast<long long>(info.st_size),
                    test_files::stream_text(out_).c_str());
            exit(0);
        };
        const std::string expected =
            std::string(uni ? "counted 350" : "counted 1100") + ", file 1000\n" +
            error_line("data file: unable to write to the file (File too large); nothing more is written to it.");
        EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(0), test_files::literally(expected));
    }
}
