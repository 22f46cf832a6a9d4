// The terminfo database, as the screen uses it (terminfo.cpp).
#pragma once

#include <string>

// Reads the entry of TERM for the terminal on fd; false when there is none.
bool terminfo_setup(int fd);
// A string capability ("cup", "sgr0", ...), empty when the terminal lacks it.
std::string terminfo_string(const char *name);
// A capability with its parameters filled in (a row and a column, or the
// first and last rows of a region); empty for an empty pattern.
std::string terminfo_format(const std::string &pattern, int first, int second);
