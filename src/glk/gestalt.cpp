// What the library can do (gestalt), the style calls it accepts without
// effect, and the sound calls, which no channel can ever answer.
#include "glk/library.h"
#include "glk/screen.h"

#include <cstring>

// Answers what a game may ask about the library's abilities, and accepts style and sound calls
// that have nothing behind them. Both query forms end in one switch, whose answers for characters
// depend on the terminal and UTF-8 settings held in the shared library record. Style calls do
// nothing or return 0. Channel creation hands out null, so calls that need a channel report an
// error or return quietly.
glui32 glk_gestalt(glui32 sel, glui32 val) { return glk_gestalt_ext(sel, val, nullptr, 0); }

glui32 glk_gestalt_ext(glui32 sel, glui32 val, glui32 *arr, glui32 arrlen) {
    switch (sel) {
    case gestalt_Version:
        // The major number sits in the upper 16 bits and the two lesser ones in a byte each, so
        // this reads as 0.7.4.
        return 0x00000704;
    case gestalt_CharInput:
        if ((val >= 32 && val <= 126) || val == keycode_Return)
            return 1;
        // The player's terminal reads every special key.
        if (tallow->terminal_mode && val >= keycode_Func12 && val != keycode_Unknown)
            return 1;
        // 0x1FFFFF is the most that the 21 payload bits of a four-byte UTF-8 sequence can hold.
        // Codes 127 to 159 are refused in either mode.
        return (tallow->utf8_input && val >= 160 && val <= 0x1FFFFF) ? 1 : 0;
    case gestalt_LineInput:
        return (val >= 32 && val <= 126) ? 1 : 0;
    case gestalt_CharOutput:
        if (arr && arrlen)
            arr[0] = 1;
        if (val >= 32 && val <= 126)
            return gestalt_CharOutput_ExactPrint;
        if (tallow->terminal_mode && val >= 160) {
            // What the terminal's character set shows, or its stand-in.
            if (screen_shows(*tallow, val))
                return gestalt_CharOutput_ExactPrint;
            const char *standin = screen_standin(val);
            if (!*standin)
                return gestalt_CharOutput_CannotPrint;
            if (arr && arrlen)
                arr[0] = static_cast<glui32>(strlen(standin));
            return gestalt_CharOutput_ApproxPrint;
        }
        // UTF-8 shows every Unicode scalar value from U+00A0 on; a
        // surrogate or a value beyond U+10FFFF prints as "?".
        if (tallow->utf8_output && val >= 160 && val <= 0x10FFFF && (val < 0xD800 || val > 0xDFFF))
            return gestalt_CharOutput_ExactPrint;
        return gestalt_CharOutput_CannotPrint;
    case gestalt_Unicode:
    case gestalt_UnicodeNorm:
    case gestalt_DateTime:
    case gestalt_ResourceStream:
        return 1;
    default:
        return 0;
    }
}

void glk_stylehint_set(glui32, glui32, glui32, glsi32) {}
void glk_stylehint_clear(glui32, glui32, glui32) {}
glui32 glk_style_distinguish(winid_t, glui32, glui32) { return 0; }
glui32 glk_style_measure(winid_t, glui32, glui32, glui32 *) { return 0; }

schanid_t glk_schannel_create(glui32) { return nullptr; }
schanid_t glk_schannel_create_ext(glui32, glui32) { return nullptr; }
void glk_schannel_destroy(schanid_t) {}

schanid_t glk_schannel_iterate(schanid_t, glui32 *rockptr) {
    // The walk ends at once, and the zero keeps the caller from reading a stale rock.
    if (rockptr)
        *rockptr = 0;
    return nullptr;
}

glui32 glk_schannel_get_rock(schanid_t) {
    glk_library_error("schannel_get_rock: invalid id.");
    return 0;
}

glui32 glk_schannel_play(schanid_t, glui32) {
    glk_library_error("schannel_play: invalid id.");
    return 0;
}

glui32 glk_schannel_play_ext(schanid_t, glui32, glui32, glui32) {
    glk_library_error("schannel_play_ext: invalid id.");
    return 0;
}

glui32 glk_schannel_play_multi(schanid_t *, glui32 chancount, glui32 *, glui32 soundcount, glui32) {
    // Equal counts, two zeros included, pass without a message, yet the result is still 0 because
    // no sound started.
    if (chancount != soundcount)
        glk_library_error("schannel_play_multi: channel count does not match sound count.");
    return 0;
}

void glk_schannel_stop(schanid_t) { glk_library_error("schannel_stop: invalid id."); }

void glk_schannel_set_volume(schanid_t, glui32) {
    glk_library_error("schannel_set_volume: invalid id.");
}

void glk_schannel_set_volume_ext(schanid_t, glui32, glui32, glui32) {
    glk_library_error("schannel_set_volume_ext: invalid id.");
}

void glk_schannel_pause(schanid_t) { glk_library_error("schannel_pause: invalid id."); }

void glk_schannel_unpause(schanid_t) { glk_library_error("schannel_unpause: invalid id."); }

void glk_sound_load_hint(glui32, glui32) {
    glk_library_error("schannel_sound_load_hint: invalid id.");
}
