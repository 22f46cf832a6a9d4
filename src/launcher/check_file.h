// Transcript test files: the tests an author writes for a game, each a list
// of commands with checks on what the game prints after each one.
//
//   ** option          a setting for the whole file (unknown ones are ignored)
//   * name             starts a test
//   > command          a command to type; "{char} K" or "{key} K" sends a key
//   text               must appear in the output of the command above
//   !text              must not appear
//   /regex/            must match (ECMAScript)
//   !/regex/           must not match
//   # comment, blank lines: ignored
//
// The checks before a test's first command apply to the game's opening text.
#pragma once

#include <regex>
#include <string>
#include <vector>

enum class CheckKind { contains, lacks, matches, mismatches };

struct Check {
    CheckKind kind;
    std::string text;   // the text, or the pattern without its slashes
    std::regex pattern; // compiled for matches and mismatches
    int line;           // in the test file, from 1
};

// A command and the checks on its output. A key is sent alone, as one
// character on a line of its own (an empty line for Return).
struct CheckCommand {
    std::string input;
    bool key = false;
    int line = 0;
    std::vector<Check> checks;
};

struct CheckTest {
    std::string name;
    int line = 0;
    std::vector<Check> opening;
    std::vector<CheckCommand> commands;
};

struct CheckFile {
    std::vector<CheckTest> tests;
};

// Parses a test file's text. Returns false with a one-line reason in error
// ("line 4: ...") for a check or command before the first test or a pattern
// that does not compile.
bool parse_check_file(const std::string &text, CheckFile &file, std::string &error);

// Whether the output passes the check.
bool check_passes(const Check &check, const std::string &output);
