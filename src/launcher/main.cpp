// The process entry: everything happens inside the console library's main routine.
#include "launcher/launcher.h"
#ifdef VELLUM_PLAIN_LOOP
#include "vm/engine.h"
#endif

int main(int argc, char **argv)
{
#ifdef VELLUM_PLAIN_LOOP
    // A test build: every instruction through the plain loop, to compare
    // its output byte for byte with the cached engine's.
    instruction_cache_enabled = false;
#endif
    return library_main(argc, argv);
}
