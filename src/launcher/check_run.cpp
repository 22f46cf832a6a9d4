// --check: the tests of a test file, each played in a session of its own
// with the test's commands as its input, and the output cut where each
// command was read.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "glk/library.h"
#include "launcher/check_file.h"
#include "launcher/launcher.h"

namespace {

// Where the output stood each time the game asked for input.
struct OutputCuts {
    FILE *out;
    std::vector<long> marks;
};

void cut_output(void *context)
{
    OutputCuts *cuts = static_cast<OutputCuts *>(context);
    // Flushing first brings the memory stream up to date, so the position covers everything
    // printed before this request for input.
    std::fflush(cuts->out);
    long at = std::ftell(cuts->out);
    // A position that cannot be told leaves the cut where the last one was.
    if (at < 0)
        at = cuts->marks.empty() ? 0 : cuts->marks.back();
    cuts->marks.push_back(at);
}

// The settings the command line gave the first library, for every session.
void copy_settings(const GlkLibrary &from, GlkLibrary &to)
{
    to.screen_width = from.screen_width;
    to.screen_height = from.screen_height;
    to.screen_width_given = from.screen_width_given;
    to.utf8_input = from.utf8_input;
    to.utf8_output = from.utf8_output;
    to.utf8_given = from.utf8_given;
    to.show_banner = from.show_banner;
    to.strict = from.strict;
    // base_directory must point into this library's own copy of the string; copying the pointer
    // would tie the session to the other library's storage.
    to.file_root = from.file_root;
    if (!to.file_root.empty())
        to.base_directory = to.file_root.c_str();
}

struct TestRun {
    int status = exit_status_ended;
    std::string output;
    std::vector<long> marks;
};

TestRun play_test(const CheckTest &test, const GlkLibrary &settings, const CommandLine &line)
{
    TestRun run;
    std::string typed;
    // One line for each command: "look" and then the key "x" become "look\nx\n", and Return
    // becomes an empty line.
    for (const CheckCommand &command : test.commands)
        typed += command.input + "\n";
    Session *s = session_new();
    if (!s) {
        run.status = exit_status_fatal;
        run.output = "Vellum fatal error: out of memory.\n";
        return run;
    }
    // Relies on session_new having made the new session's library current, so tallow is no longer
    // the one that settings refers to.
    copy_settings(settings, *tallow);
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    // fmemopen may refuse a size of zero, so a test without commands reads /dev/null and meets the
    // end of input at once. Otherwise the stream reads typed in place, and that string must
    // outlive it.
    FILE *in = typed.empty() ? std::fopen("/dev/null", "r") : fmemopen(typed.data(), typed.size(), "r");
    if (!out || !in) {
        if (out)
            std::fclose(out);
        if (in)
            std::fclose(in);
        // Comes after closing out, which owns the buffer until then; text is still null if the
        // stream was never made.
        std::free(text);
        session_delete(s);
        run.status = exit_status_fatal;
        run.output = std::string("Vellum fatal error: ") + std::strerror(errno) + "\n";
        return run;
    }
    // The hook receives the address of this local, so cuts must stay in place for as long as the
    // hook is set.
    OutputCuts cuts{out, {}};
    tallow->glk_output = out;
    tallow->glk_input = in;
    tallow->input_wanted = cut_output;
    tallow->input_wanted_context = &cuts;
    StartOptions options = line.start;
    // Without a given seed each test plays with seed 1, so its output can repeat from run to run.
    // The change is made to a copy of the options.
    if (!options.seed_given) {
        options.seed = 1;
        options.seed_given = true;
    }
    run.status = play_session(*s, line.args, options);
    tallow->input_wanted = nullptr;
    // The session is deleted while the files it was given are still open; they are closed after
    // it.
    session_delete(s);
    std::fclose(in);
    std::fclose(out);
    // text and length are final only once the memory stream is closed, so the copy waits for
    // fclose.
    run.output.assign(text, length);
    std::free(text);
    run.marks = std::move(cuts.marks);
    return run;
}

const char *expectation(CheckKind kind)
{
    switch (kind) {
    case CheckKind::contains:
        return "expected";
    case CheckKind::lacks:
        return "not expected";
    case CheckKind::matches:
        return "expected to match";
    case CheckKind::mismatches:
        return "expected not to match";
    }
    return "";
}

void print_indented(const std::string &text)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // An empty line is printed without a blank after the bar. A newline at the very end of the
        // text adds no extra row.
        if (end == at)
            std::printf("      |\n");
        else
            std::printf("      | %.*s\n", static_cast<int>(end - at), text.data() + at);
        at = end + 1;
    }
}

// The failed checks of one part of the output, under its heading. Returns
// whether every check passed.
bool report_checks(const std::vector<Check> &checks, const std::string &heading, const std::string *output,
                   bool &named, const CheckTest &test)
{
    // An empty list of checks passes, even with a null output.
    bool passed = true;
    bool shown = false;
    for (const Check &check : checks) {
        // A null output means the command was never read, so each check fails without being tried,
        // the negated ones included.
        if (output && check_passes(check, *output))
            continue;
        passed = false;
        // named belongs to the caller and lasts for the whole test, so the test's name is printed
        // once however many parts fail; shown does the same for this part's heading.
        if (!named) {
            std::printf("failed: %s\n", test.name.c_str());
            named = true;
        }
        if (!shown) {
            std::printf("  %s\n", heading.c_str());
            if (!output)
                std::printf("    the game ended before this command was read\n");
            shown = true;
        }
        bool pattern = check.kind == CheckKind::matches || check.kind == CheckKind::mismatches;
        std::printf("    line %d, %s: %s%s%s\n", check.line, expectation(check.kind), pattern ? "/" : "",
                    check.text.c_str(), pattern ? "/" : "");
    }
    if (!passed && output) {
        std::printf("    output:\n");
        print_indented(*output);
    }
    return passed;
}

// Part `index` of the output: the opening text (0), or what command
// index - 1 printed, up to the next cut or the end. False when the game
// never read that command.
bool output_part(const TestRun &run, size_t index, std::string &part)
{
    // With marks 10 and 25 in 40 bytes of output, part 0 is bytes 0 to 10, part 1 is 10 to 25,
    // part 2 is 25 to 40, and part 3 does not exist.
    if (index > run.marks.size())
        return false;
    size_t from = index == 0 ? 0 : static_cast<size_t>(run.marks[index - 1]);
    size_t to = index < run.marks.size() ? static_cast<size_t>(run.marks[index]) : run.output.size();
    // Both ends are clamped, to before from, so substr never starts beyond the output and the
    // length cannot wrap below zero.
    to = std::min(to, run.output.size());
    from = std::min(from, to);
    part = run.output.substr(from, to - from);
    return true;
}

}  // namespace

bool read_check_file(const char *path, std::string &text, std::string &reason)
{
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        reason = std::strerror(errno);
        return false;
    }
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0)
        text.append(block, got);
    bool failed = std::ferror(f) != 0;
    // errno is saved before fclose, which may change it. If it is zero, EIO stands in so that the
    // reason still names an error.
    int error = errno;
    std::fclose(f);
    if (failed) {
        reason = std::strerror(error ? error : EIO);
        return false;
    }
    return true;
}

int run_check_file(Session &home, const CheckFile &file, const CommandLine &line)
{
    const GlkLibrary *settings = home.library;
    int passed = 0, failed = 0;
    for (const CheckTest &test : file.tests) {
        TestRun run = play_test(test, *settings, line);
        // The test's session is gone by now, so home is made current again before going on.
        session_enter(&home);
        // A fatal error ends the whole run: later tests are not played and no totals are printed.
        // Only the output since the last request for input is shown, without its leading newlines.
        if (run.status == exit_status_fatal) {
            std::string message;
            size_t from = run.marks.empty() ? 0 : static_cast<size_t>(run.marks.back());
            message = run.output.substr(from);
            size_t text_start = message.find_first_not_of('\n');
            std::printf("stopped: %s\n%s", test.name.c_str(),
                        text_start == std::string::npos ? "" : message.c_str() + text_start);
            if (!message.empty() && message.back() != '\n')
                std::printf("\n");
            return exit_status_fatal;
        }
        bool named = false;
        bool ok = true;
        std::string part;
        bool reached = output_part(run, 0, part);
        // The &= always evaluates its right side, so later parts are still checked and reported
        // after an earlier one has failed.
        ok &= report_checks(test.opening, "the opening text:", reached ? &part : nullptr, named, test);
        for (size_t i = 0; i < test.commands.size(); i++) {
            const CheckCommand &command = test.commands[i];
            // Part 0 is the opening text, so command i owns part i + 1.
            reached = output_part(run, i + 1, part);
            std::string heading = "line " + std::to_string(command.line) + ": >" +
                                  (command.key ? " {key} " : " ") + command.input;
            ok &= report_checks(command.checks, heading, reached ? &part : nullptr, named, test);
        }
        if (ok) {
            std::printf("passed: %s\n", test.name.c_str());
            passed++;
        } else {
            failed++;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? exit_status_failed_checks : exit_status_ended;
}
