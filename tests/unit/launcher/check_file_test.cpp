// The test-file parser: what each kind of line becomes, the errors with
// their line numbers, and the checks against an output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/check_file.h"

namespace {

// A parsed file written back in one line per item, to compare whole files:
// "T name", "C input" (K for a key), then "+text", "-text", "~re", "^re"
// with the check's line number.
std::string summary(const CheckFile &file)
{
    std::string out;
    auto checks = [&out](const std::vector<Check> &list) {
        for (const Check &c : list) {
            // A kind other than the first three is shown as '^', the mark for a pattern that must
            // not match.
            const char mark = c.kind == CheckKind::contains ? '+'
                              : c.kind == CheckKind::lacks  ? '-'
                              : c.kind == CheckKind::matches ? '~'
                                                             : '^';
            out += std::string(1, mark) + c.text + "@" + std::to_string(c.line) + "\n";
        }
    };
    // Opening checks come before the commands and each command is followed by its own checks, so a
    // check stored under the wrong command changes the text. For example "* t\n> x\n!/\n" gives "T
    // t@1", "C x@2" and "-/@3".
    for (const CheckTest &t : file.tests) {
        out += "T " + t.name + "@" + std::to_string(t.line) + "\n";
        checks(t.opening);
        for (const CheckCommand &c : t.commands) {
            out += std::string(c.key ? "K " : "C ") + c.input + "@" + std::to_string(c.line) + "\n";
            checks(c.checks);
        }
    }
    return out;
}

// One struct serves both outcomes: error defaults to false, so only the rows that must fail have
// to name it.
struct ParseCase {
    const char *label;
    const char *text;
    const char *expected;  // the summary, or the error when error is set
    bool error = false;
};

// A pattern needs two separate slashes, so "/" and "/half" stay text, and "!/" is the text "/"
// negated. A key line with nothing after its marker stands for Return and has an empty input. Line
// numbers start at 1 and include comment lines.
const ParseCase parse_cases[] = {
    {"empty file", "", ""},
    {"comments, blanks and options only", "# note\n\n** game: demo.ulx\n**unknown\n", ""},
    {"opening checks, then commands with checks",
     "* first test\nQuill Lane\n> search pot\niron key\n>look\n",
     "T first test@1\n+Quill Lane@2\nC search pot@3\n+iron key@4\nC look@5\n"},
    {"every kind of check",
     "* kinds\n> x\nplain\n!absent\n/re+gex/\n!/no.*/\n",
     "T kinds@1\nC x@2\n+plain@3\n-absent@4\n~re+gex@5\n^no.*@6\n"},
    {"leading blanks of a command go, inner ones stay",
     "* t\n>    unlock door  with key\n", "T t@1\nC unlock door  with key@2\n"},
    {"an empty command is an empty line", "* t\n>\n", "T t@1\nC @2\n"},
    {"keys, Return and the two markers",
     "* keys\n> {char} y\n> {key}   n\n> {char}\n", "T keys@1\nK y@2\nK n@3\nK @4\n"},
    {"a slash alone or unclosed is plain text", "* t\n> x\n/\n/half\n!/\n", "T t@1\nC x@2\n+/@3\n+/half@4\n-/@5\n"},
    {"carriage returns of another system's line ends go",
     "* t\r\n> look\r\nLane\r\n", "T t@1\nC look@2\n+Lane@3\n"},
    {"a last line without its newline counts", "* t\n> look", "T t@1\nC look@2\n"},
    {"tests follow one another; a test may have no command",
     "* a\nopening\n* b\n> z\n", "T a@1\n+opening@2\nT b@3\nC z@4\n"},
    {"\"*\" without a space is not a test", "* t\n*bold*\n", "T t@1\n+*bold*@2\n"},
    {"a check before the first test", "# fine\nQuill Lane\n",
     "line 2: a command or check before the first test (\"* name\")", true},
    {"a command before the first test", "> look\n* t\n",
     "line 1: a command or check before the first test (\"* name\")", true},
    {"a pattern that does not compile", "* t\n> x\n/a(b/\n", "line 3: the pattern /a(b/ is not a regular expression",
     true},
    {"a negated pattern that does not compile", "* t\n!/[z/\n", "line 2: the pattern /[z/ is not a regular expression",
     true},
};

TEST(CheckFile, ParsesEachKindOfLine)
{
    for (const ParseCase &c : parse_cases) {
        // A fresh file and error for each row keep the results of one from leaking into the next.
        CheckFile file;
        std::string error;
        bool ok = parse_check_file(c.text, file, error);
        if (c.error) {
            EXPECT_FALSE(ok) << c.label;
            // For a refused file only the message is fixed; what was stored in file by then is
            // left open.
            EXPECT_EQ(error, c.expected) << c.label;
        } else {
            EXPECT_TRUE(ok) << c.label << ": " << error;
            EXPECT_EQ(summary(file), c.expected) << c.label;
        }
    }
}

// check_line is written as in a test file, with its '!' and slashes, so each row tests the parser
// and the check together.
struct PassCase {
    const char *check_line;
    const char *output;
    bool passes;
};

// A pattern may match anywhere in the output, so "30 out of a possible 30" is found behind "you
// scored". A negated check passes when nothing is found.
const PassCase pass_cases[] = {
    {"Taken.", "Taken.\n\n>", true},
    {"Taken.", "You can't see that.\n>", false},
    {"taken.", "Taken.\n>", false},  // text is compared as written
    {"!Taken.", "Dropped.\n>", true},
    {"!Taken.", "Taken.\n>", false},
    {"/score.*(five|ten) points/", "[The score has just gone up by five points.]\n", true},
    {"/^>$/", "Taken.\n>", false},  // the output is one text: ^ is its start
    {"/\\d+ out of a possible 30/", "you scored 30 out of a possible 30", true},
    {"!/[0-9]+ turns?/", "in 22 turns.", false},
    {"!/[0-9]+ turns?/", "no count here", true},
};

TEST(CheckFile, ChecksAnOutput)
{
    for (const PassCase &c : pass_cases) {
        CheckFile file;
        std::string error;
        // The check needs a test and a command in front of it; the command makes it land in
        // commands[0] and not among the opening checks.
        ASSERT_TRUE(parse_check_file(std::string("* t\n> x\n") + c.check_line + "\n", file, error)) << error;
        ASSERT_EQ(file.tests.size(), 1u);
        const std::vector<Check> &checks = file.tests[0].commands[0].checks;
        // A line parsed as something other than a check would leave this list empty, so the size
        // is asserted before checks[0] is used. A failed ASSERT also ends the loop, leaving later
        // rows unchecked.
        ASSERT_EQ(checks.size(), 1u) << c.check_line;
        EXPECT_EQ(check_passes(checks[0], c.output), c.passes) << c.check_line << " on " << c.output;
    }
}

}  // namespace
