// The terminal's capabilities from the terminfo database, kept apart from
// the rest of the library: <term.h> names every capability as a macro.
#include <curses.h>
#include <term.h>

#include <string>

#include "glk/terminfo.h"

bool terminfo_setup(int fd) {
    int status = 0;
    return setupterm(nullptr, fd, &status) == OK && status == 1;
}

std::string terminfo_string(const char *name) {
    char *value = tigetstr(name);
    if (!value || value == reinterpret_cast<char *>(-1))
        return {};
    return value;
}

std::string terminfo_format(const std::string &pattern, int first, int second) {
    if (pattern.empty())
        return {};
    char *text = tiparm(pattern.c_str(), first, second);
    return text ? std::string(text) : std::string();
}
