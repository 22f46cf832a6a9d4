// The process entry: everything happens inside the console library's main routine.
#include "launcher/launcher.h"

int main(int argc, char **argv)
{
#ifdef VELLUM_PLAIN_LOOP
    // A test build: every instruction through the plain loop and every
    // support routine through its own code, to compare the output byte for
    // byte with the engine's.
    return library_main(argc, argv, nullptr, true);
#else
    return library_main(argc, argv);
#endif
}
