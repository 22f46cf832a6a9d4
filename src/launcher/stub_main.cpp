// Temporary until the command line lands.
#include "launcher/launcher.h"
int library_main(int, char **) { return 1; }
