// The console library's main routine: the command line, then the start-up
// sequence that runs the interpreter's start-up code, the banner and the
// interpreter's main driver.
#include <cstdio>

#include "glk/library.h"
#include "launcher/launcher.h"
#include "vm/fatal.h"

static const char *const library_version = "1.0.4";

int library_main(int argc, char **argv)
{
    // The session's library is current from the start, for the command
    // line's settings too: the one the caller made current, or a new one.
    if (!tallow)
        tallow = glk_library_new();
    if (!tallow)
        return exit_status_fatal;
    if (!scan_command_line(argc, argv, game_options)) {
        print_usage(game_argv.texts && game_argv.count > 0 ? game_argv.texts[0] : "vellum",
                    game_options);
        return exit_status_usage;
    }
    if (info_request != InfoRequest::none) {
        if (info_request == InfoRequest::help)
            print_help(game_argv.texts[0]);
        else
            print_version(library_version);
        return exit_status_ended;
    }
    terminal_start();
    tallow->startup_phase = true;
    if (!vm_startup(game_argv))
        glk_exit();
    tallow->startup_phase = false;
    if (tallow->show_banner)
        terminal_printf("Welcome to the Tallow Glk Implementation, library version %s.\n\n",
                        library_version);
    main_driver();
    // The main driver ends the process itself when the game ends; it returns
    // only when it could not set the machine up.
    library_exit(exit_status_fatal);
}
