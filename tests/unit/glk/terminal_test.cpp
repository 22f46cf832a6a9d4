// The terminal: wrapping the game's text at word boundaries, the column kept
// across the library's own lines, flushes and typed lines, and the locale's
// character set.
#include <cstdlib>
#include <optional>

#include "glk_fixture.h"

namespace {

class Terminal : public GlkTest {
protected:
    void SetUp() override {
        GlkTest::SetUp();
        glk_set_window(open_window());
    }

    // The text as the game prints it, then everything out.
    std::string shown(const std::string &text) {
        glk_put_string(const_cast<char *>(text.c_str()));
        terminal_flush();
        return output();
    }
};

TEST_F(Terminal, WrapsAtWordBoundaries) {
    struct Case {
        glsi32 width;
        std::string text, shown;
    };
    for (const Case &c : std::vector<Case>{
             {10, "one two three four\n", "one two\nthree four\n"},
             {10, "exactly10c\nnext\n", "exactly10c\nnext\n"},
             {10, "exactly10c more\n", "exactly10c\nmore\n"},
             {10, "ten chars  \nnext\n", "ten chars \nnext\n"},        // blanks past the width go
             {10, "abc def   ghi\n", "abc def\nghi\n"},                // blanks at the break go
             {10, "a  b  c  d  e\n", "a  b  c  d\ne\n"},               // blanks inside a line stay
             {10, "abcdefghijklmnopqrstuvwxyz\n", "abcdefghij\nklmnopqrst\nuvwxyz\n"},
             {10, "to abcdefghijklmnop\n", "to\nabcdefghij\nklmnop\n"},
             {10, "\n\nx\n", "\n\nx\n"},
             {10, "no line end at all", "no line\nend at all"},
             {8, "aaaa bbbb cccc dddd", "aaaa\nbbbb\ncccc\ndddd"},
         }) {
        SCOPED_TRACE(c.text);
        terminal_set_wrap(c.width);
        EXPECT_EQ(shown(c.text), c.shown);
        shown("\n");
    }
}

TEST_F(Terminal, ColumnsCountCharactersNotBytes) {
    terminal_set_wrap(10);
    tallow->utf8_output = true;
    EXPECT_EQ(shown("caf\xE9 caf\xE9 caf\xE9\n"), "caf\xC3\xA9 caf\xC3\xA9\ncaf\xC3\xA9\n");
    glk_put_char_uni(0x263A);
    glk_put_string(const_cast<char *>("23456789 x\n"));
    terminal_flush();
    EXPECT_EQ(output(), "\xE2\x98\xBA" "23456789\nx\n");
}

// What was shown stays shown: a flush before a read writes the line so far,
// and the line goes on from the same column.
TEST_F(Terminal, AFlushKeepsTheColumn) {
    terminal_set_wrap(10);
    EXPECT_EQ(shown(">"), ">");
    EXPECT_EQ(shown("abc defgh ij\n"), "abc defgh\nij\n");
    EXPECT_EQ(shown("abcde "), "abcde ");
    // The written part ended in a blank: the next word may still move down.
    EXPECT_EQ(shown("fghijk\n"), "\nfghijk\n");
    EXPECT_EQ(shown("abcdefgh"), "abcdefgh");
    EXPECT_EQ(shown("ijk\n"), "ij\nk\n");
}

// The library's own lines are not wrapped, but the game's text goes on from
// where they end.
TEST_F(Terminal, LibraryLinesMoveTheColumn) {
    terminal_set_wrap(20);
    glk_put_string(const_cast<char *>("one two "));
    glk_library_error("window_clear: window has pending line request");
    glk_put_string(const_cast<char *>("aaaa bbbb cccc dddd eeee\n"));
    terminal_printf("Enter saved game to load: ");
    glk_put_string(const_cast<char *>("ffff\n"));
    terminal_flush();
    EXPECT_EQ(output(),
              "one two Glk library error: window_clear: window has pending line request\n"
              "aaaa bbbb cccc dddd\neeee\nEnter saved game to load: \nffff\n");
}

// A typed line ends the line on the screen only when the terminal echoes it.
TEST_F(Terminal, TypedLinesEndTheLineOnlyWhenEchoed) {
    char buf[8];
    event_t ev;
    for (bool echoed : {false, true}) {
        SCOPED_TRACE(echoed);
        terminal_set_wrap(10, echoed);
        type("look\n");
        glk_put_string(const_cast<char *>(">"));
        glk_request_line_event(tallow->root_window, buf, 8, 0);
        glk_select(&ev);
        EXPECT_EQ(shown("abcdefghij\n"), echoed ? ">abcdefghij\n" : ">abcdefghi\nj\n");
    }
}

TEST_F(Terminal, ClearingTheWindowEndsTheLine) {
    terminal_set_wrap(10);
    tallow->screen_height = 2;
    glk_put_string(const_cast<char *>("abcdefgh"));
    glk_window_clear(tallow->root_window);
    EXPECT_EQ(shown("abcdefghij\n"), "abcdefgh\n\nabcdefghij\n");
}

TEST(Locale, Utf8ByTheFirstVariableSet) {
    // The variables as they were, put back at the end for the tests after.
    const char *names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::vector<std::optional<std::string>> saved;
    for (const char *name : names)
        saved.push_back(getenv(name) ? std::optional<std::string>(getenv(name)) : std::nullopt);
    struct Case {
        const char *all, *ctype, *lang;
        bool utf8;
    };
    for (const Case &c : std::vector<Case>{
             {nullptr, nullptr, nullptr, false},
             {nullptr, nullptr, "C.UTF-8", true},
             {nullptr, nullptr, "C", false},
             {nullptr, nullptr, "POSIX", false},
             {nullptr, "C.UTF-8", "C", true},
             {"C", "C.UTF-8", "C.UTF-8", false},
             {"", "", "C.UTF-8", true},                    // empty values do not count
             {nullptr, nullptr, "xx_YY.utf8", true},        // not installed: the name says
             {nullptr, nullptr, "xx_YY.UTF-8@euro", true},
             {nullptr, nullptr, "xx_YY.ISO-8859-1", false},
             {nullptr, nullptr, "xx_YY", false},
         }) {
        SCOPED_TRACE(std::string(c.all ? c.all : "-") + " " + (c.ctype ? c.ctype : "-") + " " +
                     (c.lang ? c.lang : "-"));
        const char *values[] = {c.all, c.ctype, c.lang};
        for (int i = 0; i < 3; i++) {
            if (values[i])
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        EXPECT_EQ(locale_is_utf8(), c.utf8);
    }
    for (int i = 0; i < 3; i++) {
        if (saved[i])
            setenv(names[i], saved[i]->c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

}  // namespace
