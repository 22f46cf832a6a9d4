// The test-file parser: one line at a time, each a test, a command or a
// check on the output of the command above it.
#include "launcher/check_file.h"

namespace {

// Searching backwards from position 0 can only match at the start, so the rest of the line is
// never scanned.
bool starts_with(const std::string &line, const char *prefix) { return line.rfind(prefix, 0) == 0; }

// A command line's text after ">", without its leading blanks.
std::string command_text(const std::string &line)
{
    // The search starts at 1 to step over the ">". Thus ">  look" gives "look", and a bare ">"
    // gives an empty command.
    size_t from = line.find_first_not_of(" \t", 1);
    return from == std::string::npos ? std::string() : line.substr(from);
}

// "{char} K" and "{key} K": the key after the marker and its blanks (none
// for Return). Returns false for an ordinary command.
bool key_command(const std::string &text, std::string &key)
{
    for (const char *marker : {"{char}", "{key}"}) {
        if (!starts_with(text, marker))
            continue;
        std::string rest = text.substr(std::char_traits<char>::length(marker));
        size_t from = rest.find_first_not_of(" \t");
        // Just one character is kept: "{char} yes" leaves " yes" after the marker, and the key is
        // "y".
        key = from == std::string::npos ? std::string() : rest.substr(from, 1);
        return true;
    }
    return false;
}

// A check line: "!" negates; "/.../" is a pattern.
bool make_check(const std::string &line, int number, Check &check, std::string &error)
{
    // Reading line[0] needs a line that is not empty; parse_check_file has skipped blank ones by
    // then.
    bool negated = line[0] == '!';
    std::string body = negated ? line.substr(1) : line;
    check.line = number;
    // The size test keeps a lone "/" as plain text, since its front and back are the same
    // character.
    if (body.size() >= 2 && body.front() == '/' && body.back() == '/') {
        check.kind = negated ? CheckKind::mismatches : CheckKind::matches;
        check.text = body.substr(1, body.size() - 2);
        try {
            // Compiling here reports a bad pattern with its line number at parse time, and spares
            // check_passes from compiling it at each use.
            check.pattern = std::regex(check.text, std::regex::ECMAScript);
        } catch (const std::regex_error &e) {
            error = "line " + std::to_string(number) + ": the pattern /" + check.text + "/ is not a regular expression";
            return false;
        }
    } else {
        check.kind = negated ? CheckKind::lacks : CheckKind::contains;
        check.text = body;
    }
    return true;
}

}  // namespace

bool parse_check_file(const std::string &text, CheckFile &file, std::string &error)
{
    file.tests.clear();
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        // When the last line has no newline, end is the text's size and this steps past it, which
        // ends the loop.
        at = end + 1;
        // Skipped lines are counted too, so the numbers in messages agree with the file.
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#' || starts_with(line, "**"))
            continue;
        // The blank matters: "*name" starts no test and is read as a check for that text.
        if (starts_with(line, "* ") || line == "*") {
            CheckTest test;
            size_t from = line.find_first_not_of(" \t", 1);
            test.name = from == std::string::npos ? std::string() : line.substr(from);
            test.line = number;
            file.tests.push_back(std::move(test));
            continue;
        }
        if (file.tests.empty()) {
            error = "line " + std::to_string(number) + ": a command or check before the first test (\"* name\")";
            return false;
        }
        // Looked up afresh for each line, because adding a test may move the vector's elements and
        // leave an older reference dangling.
        CheckTest &test = file.tests.back();
        if (line[0] == '>') {
            CheckCommand command;
            command.line = number;
            std::string typed = command_text(line);
            // key_command writes the input only when it returns true; an ordinary command is
            // copied in below.
            command.key = key_command(typed, command.input);
            if (!command.key)
                command.input = typed;
            test.commands.push_back(std::move(command));
            continue;
        }
        Check check;
        // A good check joins the latest command of the current test, or the test's opening list
        // while it has no command.
        if (!make_check(line, number, check, error))
            return false;
        (test.commands.empty() ? test.opening : test.commands.back().checks).push_back(std::move(check));
    }
    return true;
}

bool check_passes(const Check &check, const std::string &output)
{
    switch (check.kind) {
    case CheckKind::contains:
        return output.find(check.text) != std::string::npos;
    case CheckKind::lacks:
        return output.find(check.text) == std::string::npos;
    case CheckKind::matches:
        // The pattern may match anywhere in the output; it need not cover the whole of it.
        return std::regex_search(output, check.pattern);
    case CheckKind::mismatches:
        return !std::regex_search(output, check.pattern);
    }
    return false;
}
