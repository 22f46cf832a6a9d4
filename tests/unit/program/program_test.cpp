// The vellum program where its output and the game's files meet what they
// meet in use: standard output that takes nothing (a full device, a pipe
// closed at the other end while SIGPIPE is ignored, no standard output at
// all), and the demo game saving under names that cannot be saved to (a
// FIFO, a name too long for the system) or through a symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

// Where the program's standard output goes.
enum class Output { pipe, full_device, closed, broken_pipe };

struct Finished {
    int status = -1;       // the exit status, or 128 + the signal that ended it
    bool timed_out = false;
    std::string out, err;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vellum-program-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override
    {
        if (!dir_.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        }
    }

    // Runs vellum with the arguments in the scratch directory, the input as
    // standard input; a run still going after the time limit is killed.
    // With piped, the program also has a pipe as descriptor 3, which a
    // process of its own fills with those bytes, as a shell's <(...) would.
    Finished run(const std::vector<std::string> &args, const std::string &input, Output output = Output::pipe,
                 const std::string *piped = nullptr)
    {
        Finished result;
        const std::string in_path = dir_ + "/.input";
        EXPECT_TRUE(test_files::write_file(in_path, input));
        int out_pipe[2], err_pipe[2], game_pipe[2] = {-1, -1};
        EXPECT_EQ(pipe(out_pipe), 0);
        EXPECT_EQ(pipe(err_pipe), 0);
        pid_t writer = -1;
        if (piped) {
            EXPECT_EQ(pipe(game_pipe), 0);
            writer = fork();
            if (writer == 0) {
                for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], game_pipe[0]})
                    close(fd);
                signal(SIGPIPE, SIG_IGN);
                for (size_t done = 0; done < piped->size();) {
                    ssize_t n = write(game_pipe[1], piped->data() + done, piped->size() - done);
                    if (n <= 0)
                        _exit(1);
                    done += size_t(n);
                }
                _exit(0);
            }
        }
        pid_t child = fork();
        if (child == 0) {
            if (chdir(dir_.c_str()) != 0)
                _exit(120);
            int in = open(in_path.c_str(), O_RDONLY);
            dup2(in, 0);
            close(in);
            dup2(err_pipe[1], 2);
            switch (output) {
            case Output::pipe:
                dup2(out_pipe[1], 1);
                break;
            case Output::full_device: {
                int full = open("/dev/full", O_WRONLY);
                dup2(full, 1);
                close(full);
                break;
            }
            case Output::closed:
                close(1);
                break;
            case Output::broken_pipe:
                // The parent of a program in a pipeline may ignore SIGPIPE,
                // and its children inherit that.
                signal(SIGPIPE, SIG_IGN);
                dup2(out_pipe[1], 1);
                break;
            }
            for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
                close(fd);
            if (piped) {
                close(game_pipe[1]);
                if (game_pipe[0] != 3) {
                    dup2(game_pipe[0], 3);
                    close(game_pipe[0]);
                }
            }
            std::vector<char *> argv;
            std::string program = VELLUM_BINARY_DIR "/vellum";
            argv.push_back(program.data());
            std::vector<std::string> copies = args;
            for (std::string &arg : copies)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(121);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (piped) {
            close(game_pipe[0]);
            close(game_pipe[1]);
        }
        if (output == Output::broken_pipe) {
            close(out_pipe[0]);
            out_pipe[0] = -1;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<pollfd> fds;
        for (int fd : {out_pipe[0], err_pipe[0]})
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        while (!fds.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                kill(child, SIGKILL);
                break;
            }
            if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0)
                continue;
            for (size_t i = 0; i < fds.size();) {
                if (fds[i].revents) {
                    char buf[4096];
                    ssize_t n = read(fds[i].fd, buf, sizeof buf);
                    if (n > 0) {
                        (fds[i].fd == err_pipe[0] ? result.err : result.out).append(buf, size_t(n));
                    } else {
                        close(fds[i].fd);
                        fds.erase(fds.begin() + long(i));
                        continue;
                    }
                }
                i++;
            }
        }
        for (pollfd &p : fds)
            close(p.fd);
        int status = 0;
        waitpid(child, &status, 0);
        if (writer > 0) {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    std::string demo() const { return VELLUM_SOURCE_DIR "/games/demo.ulx"; }

    std::string dir_;
};

// A standard output that takes nothing ends the game at once with status 2
// and one line on standard error, instead of losing the output with status
// 0 or, with SIGPIPE ignored, writing into a closed pipe for ever.
TEST_F(Program, AStandardOutputThatTakesNothingEndsTheRun)
{
    struct Case {
        const char *what;
        Output output;
        std::vector<std::string> args;
        std::string error;
    };
    const std::string endless(200000, '\n');  // empty commands: a prompt for each
    const Case cases[] = {
        {"a full device", Output::full_device, {"-q", demo()}, "No space left on device"},
        {"a closed pipe", Output::broken_pipe, {"-q", demo()}, "Broken pipe"},
        {"no standard output", Output::closed, {"-q", demo()}, "Bad file descriptor"},
        {"the help text on a full device", Output::full_device, {"--help"}, "No space left on device"},
        {"the usage text, closed", Output::closed, {"-x"}, "Bad file descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Finished r = run(c.args, endless, c.output);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "vellum: cannot write to standard output: " + c.error + "\n");
        EXPECT_EQ(test_files::directory_names(dir_), std::vector<std::string>{".input"});
    }
}

// The demo game's SAVE under names it cannot save to: the game is told the
// save failed, nothing is left behind, and nothing waits.
TEST_F(Program, ASaveThatCannotBeMadeFailsAtOnce)
{
    ASSERT_EQ(mkfifo((dir_ + "/pipe.glksave").c_str(), 0600), 0);
    for (const std::string &name : {std::string("pipe"), std::string(248, 'n')}) {
        SCOPED_TRACE(name.size());
        Finished r = run({"-q", demo()}, "save\n" + name + "\nquit\ny\n");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Enter saved game to store: Glk library error: stream_open_file: unable to open "
                             "file.\nSave failed."),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Ok."), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(test_files::directory_names(dir_), (std::vector<std::string>{".input", "pipe.glksave"}));
    }
}

// Saving over a dangling symbolic link into a directory saves there, and a
// restore through the link finds the game.
TEST_F(Program, ASaveThroughALinkLandsWhereTheLinkLeads)
{
    ASSERT_EQ(mkdir((dir_ + "/saves").c_str(), 0755), 0);
    ASSERT_EQ(symlink("saves/bindery.glksave", (dir_ + "/bindery.glksave").c_str()), 0);
    Finished first = run({"-q", demo()}, "search pot\nsave\nbindery\nquit\ny\n");
    EXPECT_NE(first.out.find("Enter saved game to store: Ok."), std::string::npos) << first.out;
    struct stat info;
    ASSERT_EQ(lstat((dir_ + "/bindery.glksave").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(test_files::directory_names(dir_ + "/saves"), std::vector<std::string>{"bindery.glksave"});
    Finished second = run({"-q", demo()}, "restore\nbindery\nscore\nquit\ny\n");
    EXPECT_NE(second.out.find("Enter saved game to load: Ok.\n\n>You have so far scored 5"), std::string::npos)
        << second.out;
}

// A game file that is a pipe is read whole when something writes to it (a
// shell's <(...) gives the program /dev/fd/N); a named FIFO that nothing
// writes to ends the start-up at once with a fatal error, instead of
// waiting for a writer.
TEST_F(Program, AGameFileThatIsAPipe)
{
    const std::string game = test_files::read_file(demo());
    ASSERT_GT(game.size(), 65536u);  // more than a pipe holds at once
    Finished piped = run({"-q", "/dev/fd/3"}, "search pot\nrestart\ny\nscore\nquit\ny\n", Output::pipe, &game);
    EXPECT_FALSE(piped.timed_out);
    EXPECT_EQ(piped.status, 0);
    EXPECT_NE(piped.out.find("You have so far scored 0"), std::string::npos) << piped.out;
    EXPECT_EQ(piped.err, "");

    const std::string fifo = dir_ + "/game.ulx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Finished unwritten = run({"-q", fifo}, "look\n");
    EXPECT_FALSE(unwritten.timed_out);
    EXPECT_EQ(unwritten.status, 2);
    EXPECT_EQ(unwritten.out, "Vellum fatal error: The game file is a pipe that nothing writes to. (" + fifo + ")\n");
    EXPECT_EQ(unwritten.err, "");
}

// A game file cut short while the game is played (an author compiling it
// again) takes away the pages of ROM mapped from it: the run ends with a
// fatal error and its reason, not with a bus error.
TEST_F(Program, AGameFileCutShortWhileItIsPlayedEndsWithAReason)
{
    const std::string game = dir_ + "/game.ulx";
    ASSERT_TRUE(test_files::write_file(game, test_files::read_file(demo())));
    int in_pipe[2], out_pipe[2];
    ASSERT_EQ(pipe(in_pipe), 0);
    ASSERT_EQ(pipe(out_pipe), 0);
    pid_t child = fork();
    if (child == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
            close(fd);
        execl(VELLUM_BINARY_DIR "/vellum", "vellum", "-q", game.c_str(), static_cast<char *>(nullptr));
        _exit(121);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    // The first prompt, then the file is cut short and a command typed.
    std::string out;
    char buf[4096];
    while (out.find("\n>") == std::string::npos) {
        pollfd p = {out_pipe[0], POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 30000), 0) << out;
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        ASSERT_GT(n, 0) << out;
        out.append(buf, size_t(n));
    }
    ASSERT_EQ(truncate(game.c_str(), 0), 0);
    const char typed[] = "look\nnorth\nlook\n";
    ASSERT_EQ(write(in_pipe[1], typed, sizeof typed - 1), ssize_t(sizeof typed - 1));
    close(in_pipe[1]);
    for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    close(out_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(out.find("Vellum fatal error: The game file was cut short while the game was played.\n"),
              std::string::npos) << out;
}

}  // namespace
