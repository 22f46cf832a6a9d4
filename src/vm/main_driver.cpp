// The interpreter's main routine: report a start-up error, check the game
// file, prepare randomness, floats, the bridge and the machine, run the game
// and end the process.
#include "bridge/bridge.h"
#include "launcher/launcher.h"
#include "vm/fatal.h"
#include "vm/float.h"
#include "vm/host.h"
#include "vm/machine.h"

void main_driver()
{
    if (init_error)
        vm_fatal(init_error, init_error_detail, false, 0);
    if (!check_game_file())
        return;
    if (startup_seed_given)
        vm_seed_random(startup_seed);
    else
        vm_set_random(0);
    if (!check_float_format())
        return;
    if (!install_bridge())
        return;
    prepare_machine();
    run_loop();
    release_machine();
    game_stream = nullptr;
    game_file_start = 0;
    game_file_length = 0;
    init_error = nullptr;
    glk_exit();
}
