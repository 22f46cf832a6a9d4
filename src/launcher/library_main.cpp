// The program's main routine: the command line, then one session that plays
// the game named on it.
#include <cstdio>

#include "glk/library.h"
#include "launcher/launcher.h"

int library_main(int argc, char **argv, Session *session, bool plain_paths)
{
    Session *s = session ? session : session_new();
    if (!s) {
        std::printf("Vellum fatal error: out of memory.\n");
        return exit_status_fatal;
    }
    session_enter(s);
    CommandLine line;
    if (!scan_command_line(argc, argv, game_options, line)) {
        print_usage(line.args.texts && line.args.count > 0 ? line.args.texts[0] : "vellum", game_options);
        return exit_status_usage;
    }
    if (line.info != InfoRequest::none) {
        if (line.info == InfoRequest::help)
            print_help(line.args.texts[0]);
        else
            print_version(library_version);
        return exit_status_ended;
    }
    line.start.plain_paths = plain_paths;
    terminal_start();
    start_session(*s, line.args, line.start);
    run_session(*s);
    glk_exit();
}
