// The program's main routine: the command line, then one session that plays
// the game named on it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>

#include "glk/library.h"
#include "launcher/check_file.h"
#include "launcher/launcher.h"
#include "vm/machine.h"

namespace {

// The usage, help and version texts are all a run without a game writes:
// standard output that did not take them ends the run as a failed write to
// it would end a game.
int after_text(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "vellum: cannot write to standard output: %s\n", std::strerror(errno ? errno : EIO));
        return exit_status_fatal;
    }
    return status;
}

// The game's ROM may be mapped from its file: a file cut short while it is
// played (an author compiling again) takes those pages away, and reading one
// raises a bus error. That ends the run as a fatal error does, with a reason,
// rather than as a crash; any other bus error stays what it was.
void on_bus_error(int sig)
{
    if (vm && vm->memory_mapped) {
        static const char text[] = "\nVellum fatal error: The game file was cut short while the game was played.\n";
        ssize_t ignored = write(STDOUT_FILENO, text, sizeof text - 1);
        (void)ignored;
        _exit(exit_status_fatal);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void watch_bus_errors()
{
    struct sigaction act = {};
    act.sa_handler = on_bus_error;
    sigemptyset(&act.sa_mask);
    sigaction(SIGBUS, &act, nullptr);
}

}  // namespace

int library_main(int argc, char **argv, Session *session, bool plain_paths)
{
    if (!session)
        watch_bus_errors();
    Session *s = session ? session : session_new();
    if (!s) {
        std::printf("Vellum fatal error: out of memory.\n");
        return after_text(exit_status_fatal);
    }
    session_enter(s);
    CommandLine line;
    if (!scan_command_line(argc, argv, game_options, line)) {
        print_usage(line.args.texts && line.args.count > 0 ? line.args.texts[0] : "vellum", game_options);
        return after_text(exit_status_usage);
    }
    if (line.info != InfoRequest::none) {
        if (line.info == InfoRequest::help)
            print_help(line.args.texts[0]);
        else
            print_version(library_version);
        return after_text(exit_status_ended);
    }
    line.start.plain_paths = plain_paths;
    if (line.json)
        return play_json(line, *s->library);
    if (line.check_path) {
        std::string text, reason;
        CheckFile file;
        if (!read_check_file(line.check_path, text, reason)) {
            std::printf("%s: cannot read the test file %s: %s\n\n", line.args.texts[0], line.check_path, reason.c_str());
            print_usage(line.args.texts[0], game_options);
            return after_text(exit_status_usage);
        }
        if (!parse_check_file(text, file, reason)) {
            std::printf("%s: %s, %s\n\n", line.args.texts[0], line.check_path, reason.c_str());
            print_usage(line.args.texts[0], game_options);
            return after_text(exit_status_usage);
        }
        return after_text(run_check_file(*s, file, line));
    }
    terminal_start();
    start_session(*s, line.args, line.start);
    run_session(*s);
    glk_exit();
}
