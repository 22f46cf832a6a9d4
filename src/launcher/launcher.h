// The launcher: the command line, the library's start-up sequence and the
// location of the Glulx image inside the game file.
#pragma once

int library_main(int argc, char **argv);
