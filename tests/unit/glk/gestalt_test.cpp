// What the library reports about itself, and the calls it accepts or refuses
// without effect.
#include "glk_fixture.h"

using Gestalt = GlkTest;

// Runs a table of selector, value and UTF-8 flag through glk_gestalt. Rows in pairs fix the
// limits: character input takes 0x1FFFFF but not 0x200000, and takes keycode_Return but not the
// raw code 13. Line input is narrower, refusing 0xE9 even with UTF-8 on. Selectors the library
// doesn't know, such as 23, answer 0.
TEST_F(Gestalt, Answers) {
    struct Case {
        glui32 sel, val;
        bool utf8;
        glui32 expected;
    };
    std::vector<Case> cases = {
        {gestalt_Version, 0, false, 0x704},
        {gestalt_CharInput, 'a', false, 1},
        {gestalt_CharInput, 0xE9, false, 0},
        {gestalt_CharInput, 0xE9, true, 1},
        {gestalt_CharInput, 0x1FFFFF, true, 1},
        {gestalt_CharInput, 0x200000, true, 0},
        {gestalt_CharInput, 13, true, 0},
        {gestalt_CharInput, keycode_Return, false, 1},
        {gestalt_CharInput, keycode_Left, true, 0},
        {gestalt_LineInput, 'a', false, 1},
        {gestalt_LineInput, 0xE9, true, 0},
        {gestalt_LineInput, 127, false, 0},
        {gestalt_Unicode, 0, false, 1},
        {gestalt_UnicodeNorm, 0, false, 1},
        {gestalt_DateTime, 0, false, 1},
        {gestalt_ResourceStream, 0, false, 1},
        {gestalt_Timer, 0, false, 0},
        {gestalt_Graphics, 0, false, 0},
        {gestalt_Sound2, 0, false, 0},
        {gestalt_Hyperlinks, 0, false, 0},
        {gestalt_LineTerminators, 0, false, 0},
        {23, 0, false, 0},
        {0xFFFFFFFF, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sel << " " << c.val);
        // The same library serves all the rows, so the flags are set anew for each one. 0xE9 as
        // character input turns from 0 to 1 on this setting alone.
        tallow->utf8_input = tallow->utf8_output = c.utf8;
        EXPECT_EQ(glk_gestalt(c.sel, c.val), c.expected);
    }
}

// An answer of 2 means the character prints exactly, 0 that it can't be printed. The glyph count
// stored is 1 in both cases. The rows stop at the edges of the surrogate range, so 0xD7FF gives 2
// while 0xD800 and 0xDFFF give 0, and at the end of Unicode, 0x10FFFF against 0x110000.
TEST_F(Gestalt, CharOutputAlwaysStoresOneGlyph) {
    struct Case {
        glui32 val;
        bool utf8;
        glui32 expected;
    };
    for (Case c : std::vector<Case>{{0x41, false, 2}, {0x263A, false, 0}, {0x263A, true, 2},
                                    {0xE9, false, 0}, {0x200000, true, 0}, {10, true, 0},
                                    {0xD7FF, true, 2}, {0xD800, true, 0}, {0xDFFF, true, 0},
                                    {0x10FFFF, true, 2}, {0x110000, true, 0},
                                    {0x9F, true, 0}}) {
        SCOPED_TRACE(c.val);
        tallow->utf8_output = c.utf8;
        // The length passed is 1 for an array of two, so the second 7 must survive: a write past
        // the given length would change it.
        glui32 arr[2] = {7, 7};
        EXPECT_EQ(glk_gestalt_ext(gestalt_CharOutput, c.val, arr, 1), c.expected);
        EXPECT_EQ(arr[0], 1u);
        EXPECT_EQ(arr[1], 7u);
    }
    // With length 0 the answer is still 2 but no count may be stored. The plain glk_gestalt call,
    // which has no array at all, must agree.
    glui32 arr[1] = {7};
    EXPECT_EQ(glk_gestalt_ext(gestalt_CharOutput, 0x41, arr, 0), 2u);
    EXPECT_EQ(arr[0], 7u);
    EXPECT_EQ(glk_gestalt(gestalt_CharOutput, 0x41), 2u);
}

TEST_F(Gestalt, StylesAreAcceptedWithoutEffect) {
    winid_t win = open_window();
    // A marker value: glk_style_measure returns 0 for "not measurable" and must then leave its
    // result alone, so 5 is still there at the end.
    glui32 result = 5;
    glk_stylehint_set(wintype_TextBuffer, style_Header, stylehint_Weight, 1);
    glk_stylehint_clear(wintype_AllTypes, style_Header, stylehint_Weight);
    EXPECT_EQ(glk_style_distinguish(win, style_Normal, style_Header), 0u);
    EXPECT_EQ(glk_style_measure(win, style_Normal, stylehint_Size, &result), 0u);
    glk_set_style(style_Emphasized);
    glk_set_style_stream(win->stream, style_Alert);
    EXPECT_EQ(result, 5u);
    // Library errors are printed to this same output, so an empty text also shows that none of the
    // style calls was reported as an error.
    EXPECT_EQ(output(), "");
}

TEST_F(Gestalt, SoundIsRefused) {
    EXPECT_EQ(glk_schannel_create(0), nullptr);
    EXPECT_EQ(glk_schannel_create_ext(0, 0x10000), nullptr);
    glk_schannel_destroy(nullptr);
    // Starts non-zero so that the 0 found afterwards must have been stored by the iteration, which
    // ends at once because no channel exists.
    glui32 rock = 9;
    EXPECT_EQ(glk_schannel_iterate(nullptr, &rock), nullptr);
    EXPECT_EQ(rock, 0u);
    EXPECT_EQ(glk_schannel_iterate(nullptr, nullptr), nullptr);
    glui32 sounds[3] = {1, 2, 3};
    EXPECT_EQ(glk_schannel_play_multi(nullptr, 2, sounds, 2, 0), 0u);
    // Reading the output here also moves the fixture's read position, which separates the silent
    // calls above from the reporting ones below. Two channels with two sounds is silent even with
    // a null channel array.
    EXPECT_EQ(output(), "");

    // Two channels against three sounds: the mismatch itself is reported. The calls that follow
    // each add one line, and the expected text joins them in call order, so moving a call means
    // moving its line too.
    EXPECT_EQ(glk_schannel_play_multi(nullptr, 2, sounds, 3, 0), 0u);
    EXPECT_EQ(glk_schannel_get_rock(nullptr), 0u);
    EXPECT_EQ(glk_schannel_play(nullptr, 1), 0u);
    EXPECT_EQ(glk_schannel_play_ext(nullptr, 1, 1, 0), 0u);
    glk_schannel_stop(nullptr);
    glk_schannel_set_volume(nullptr, 0);
    glk_schannel_set_volume_ext(nullptr, 0, 0, 0);
    glk_schannel_pause(nullptr);
    glk_schannel_unpause(nullptr);
    glk_sound_load_hint(1, 1);
    EXPECT_EQ(output(), error_line("schannel_play_multi: channel count does not match sound count.") +
                            error_line("schannel_get_rock: invalid id.") +
                            error_line("schannel_play: invalid id.") +
                            error_line("schannel_play_ext: invalid id.") +
                            error_line("schannel_stop: invalid id.") +
                            error_line("schannel_set_volume: invalid id.") +
                            error_line("schannel_set_volume_ext: invalid id.") +
                            error_line("schannel_pause: invalid id.") +
                            error_line("schannel_unpause: invalid id.") +
                            error_line("schannel_sound_load_hint: invalid id."));
}
