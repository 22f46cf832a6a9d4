// Single keys on the player's terminal: one key read in raw mode, without
// Enter, and the escape sequences of the special keys as Glk key codes.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "glk/library.h"
#include "glk/screen.h"

namespace {

// How long the rest of an escape sequence may take after the ESC: a lone
// ESC is the Escape key.
constexpr int sequence_wait_ms = 60;

glui32 function_key(int number) {
    // F1 to F12.
    return keycode_Func1 - static_cast<glui32>(number - 1);
}

// The key a sequence's final letter names, alike after "ESC [" and "ESC O"
// (F1 to F4 with a modifier, "ESC [ 1 ; 2 P", end in P to S); 0 for none.
glui32 letter_key(unsigned char final) {
    switch (final) {
    case 'A':
        return keycode_Up;
    case 'B':
        return keycode_Down;
    case 'C':
        return keycode_Right;
    case 'D':
        return keycode_Left;
    case 'H':
        return keycode_Home;
    case 'F':
        return keycode_End;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
        return function_key(final - 'P' + 1);
    default:
        return 0;
    }
}

// The key of "ESC [ params final" (params without the "[").
glui32 csi_key(const unsigned char *params, size_t length, unsigned char final) {
    int first = 0;
    size_t i = 0;
    while (i < length && params[i] >= '0' && params[i] <= '9')
        first = first * 10 + (params[i++] - '0');
    if (final != '~') {
        glui32 key = letter_key(final);
        return key ? key : keycode_Unknown;
    }
    switch (first) {
    case 1:
    case 7:
        return keycode_Home;
    case 4:
    case 8:
        return keycode_End;
    case 3:
        return keycode_Delete;
    case 5:
        return keycode_PageUp;
    case 6:
        return keycode_PageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        return function_key(first - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
        return function_key(first - 11);
    case 23:
    case 24:
        return function_key(first - 12);
    default:
        return keycode_Unknown;
    }
}

size_t utf8_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

// Raw mode for one key: no line discipline, no echo, Enter as CR; the
// interrupt keys still send their signals.
struct RawMode {
    termios before{};
    bool set = false;
    RawMode() {
        if (tcgetattr(STDIN_FILENO, &before) != 0)
            return;
        termios raw = before;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | IEXTEN));
        raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IXON));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        set = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawMode() {
        if (set)
            tcsetattr(STDIN_FILENO, TCSANOW, &before);
    }
};

bool more_within(int milliseconds) {
    // (A resize meanwhile is followed after the key.)
    pollfd waiting = {STDIN_FILENO, POLLIN, 0};
    return poll(&waiting, 1, milliseconds) > 0 && (waiting.revents & POLLIN);
}

}  // namespace

bool key_sequence_incomplete(const unsigned char *bytes, size_t length) {
    if (length == 0 || bytes[0] != 0x1B)
        return false;
    if (length == 1)
        return true;
    if (bytes[1] == 'O')
        return length < 3;
    if (bytes[1] != '[')
        return false;
    if (length == 2)
        return true;
    if (bytes[2] == '[')
        return length < 4;  // the Linux console's F1 to F5: ESC [ [ A
    unsigned char last = bytes[length - 1];
    return !(last >= 0x40 && last <= 0x7E) && length < 16;
}

glui32 decode_key(const unsigned char *bytes, size_t length, bool utf8) {
    if (length == 0)
        return keycode_Unknown;
    unsigned char first = bytes[0];
    if (first == 0x1B) {
        if (length == 1)
            return keycode_Escape;
        if (bytes[1] == 'O' && length == 3) {
            if (bytes[2] == 'M')
                return keycode_Return;
            glui32 key = letter_key(bytes[2]);
            return key ? key : keycode_Unknown;
        }
        if (bytes[1] == '[' && length >= 3) {
            if (bytes[2] == '[' && length == 4 && bytes[3] >= 'A' && bytes[3] <= 'E')
                return function_key(bytes[3] - 'A' + 1);
            return csi_key(bytes + 2, length - 3, bytes[length - 1]);
        }
        return keycode_Unknown;
    }
    if (length == 1) {
        switch (first) {
        case '\r':
        case '\n':
            return keycode_Return;
        case 0x7F:
        case 0x08:
            return keycode_Delete;
        case '\t':
            return keycode_Tab;
        default:
            break;
        }
        if (!utf8 || first < 0x80)
            return first;
        return keycode_Unknown;
    }
    if (!utf8)
        return keycode_Unknown;
    glui32 ch;
    if (utf8_decode(bytes, static_cast<glui32>(length), &ch, 1) != 1)
        return keycode_Unknown;
    return ch;
}

bool read_key(GlkLibrary &lib, glui32 &key, bool &resized) {
    FILE *out = library_out(&lib);
    fflush(out);
    std::string &ahead = lib.screen->keys_ahead;
    RawMode raw;
    unsigned char bytes[16];
    size_t length = 0;
    if (!ahead.empty()) {
        bytes[0] = static_cast<unsigned char>(ahead[0]);
        ahead.erase(0, 1);
    } else {
        if (screen_wait_input(-1) < 0) {
            resized = errno == EINTR;
            return false;
        }
        if (read(STDIN_FILENO, bytes, 1) != 1)
            return false;
    }
    length = 1;
    size_t wanted = lib.utf8_input ? utf8_length(bytes[0]) : 1;
    while (length < sizeof bytes) {
        bool more = bytes[0] == 0x1B ? key_sequence_incomplete(bytes, length) : length < wanted;
        if (!more)
            break;
        if (!ahead.empty()) {
            bytes[length++] = static_cast<unsigned char>(ahead[0]);
            ahead.erase(0, 1);
        } else if (!more_within(sequence_wait_ms) || read(STDIN_FILENO, bytes + length, 1) != 1) {
            break;
        } else {
            length++;
        }
        if (bytes[0] == 0x1B && length == 2 && bytes[1] != '[' && bytes[1] != 'O') {
            // Escape, then the start of the next key (typed at once, or an
            // Alt key): the next key is the byte after it.
            ahead.insert(ahead.begin(), static_cast<char>(bytes[1]));
            length = 1;
            break;
        }
    }
    key = decode_key(bytes, length, lib.utf8_input);
    return true;
}
