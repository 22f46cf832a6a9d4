// The program's main routine: the command line, then one session that plays
// the game named on it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <string>

#include "glk/library.h"
#include "launcher/check_file.h"
#include "launcher/launcher.h"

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

}  // namespace

int library_main(int argc, char **argv, Session *session, bool plain_paths)
{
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
