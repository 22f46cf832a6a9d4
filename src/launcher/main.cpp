// The process entry: everything happens inside the console library's main routine.
#include "launcher/launcher.h"

int main(int argc, char **argv) { return library_main(argc, argv); }
