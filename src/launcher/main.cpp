// The process entry: everything happens inside the console library's main routine.
#include "launcher/launcher.h"
#ifdef VELLUM_PLAIN_LOOP
#include "vm/engine.h"
#include "vm/veneer.h"
#endif

int main(int argc, char **argv)
{
#ifdef VELLUM_PLAIN_LOOP
    // A test build: every instruction through the plain loop and every
    // support routine through its own code, to compare the output byte for
    // byte with the engine's.
    instruction_cache_enabled = false;
    support_routines_enabled = false;
#endif
    return library_main(argc, argv);
}
