// The command line: the interpreter's option table, the scan that strips the
// library's own options, and the usage text.
#include <sys/stat.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "glk/library.h"
#include "launcher/launcher.h"

// Turns the program's arguments into a CommandLine and prints the help, usage and version texts.
// scan_command_line handles the long options itself, then offers each argument to the table of
// game options, and passes what the table did not take, if it begins with a dash, to the library's
// own options. Those write straight into the library that tallow points to, so it must exist
// before the scan. Arguments meant for the game are gathered in a list that release_command_line
// frees, and a wrong command line prints one reason and makes the scan return false.
const GameOption game_options[] = {
    {"", option_value_follows, "filename: The game file to load."},
    {nullptr, option_end, nullptr},
};

namespace {

// The decimal conversion of a text: leading white space, an optional sign,
// digits. Values outside the 32-bit range saturate instead of overflowing.
glsi32 decimal_value(const char *text)
{
    // strtoll itself stops at the limits of long long, so very long numbers also end up clamped
    // below: 5000000000 becomes 2147483647. Text with no digits gives 0, which the callers' lower
    // limits then refuse, and "80x" gives 80.
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<glsi32>(value);
}

// A seed: decimal digits only, for a value from 1 to 2^32 - 1 (0 would give
// the sequence of 1).
bool seed_value(const char *text, glui32 &seed)
{
    // An empty text would otherwise leave the loop with value 0; seed is untouched whenever the
    // result is false.
    if (!*text)
        return false;
    unsigned long long value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // Tested after each digit, so value cannot overflow however long the text is: 4294967295
        // passes and 4294967296 is refused at its last digit.
        if (value > 0xFFFFFFFFull)
            return false;
    }
    if (value == 0)
        return false;
    seed = static_cast<glui32>(value);
    return true;
}

bool is_option(const char *text) { return text[0] == '-'; }

// Prints why the command line is wrong, as one line before the usage text;
// returns false.
bool refuse(const char *program, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool refuse(const char *program, const char *format, ...)
{
    std::printf("%s: ", program);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n\n");
    return false;
}

// Stores the pointer without copying the text or checking for room; scan_command_line has made the
// list large enough for each argument to be taken once.
void take(GameArgv &args, char *arg) { args.texts[args.count++] = arg; }

// Compares argument i with the rows of the table. Sets taken when a row took
// the argument; may advance i past a value. Returns false on an error.
bool match_game_options(int argc, char **argv, int &i, const GameOption *options,
                        const char *program, GameArgv &args, bool &taken)
{
    char *arg = argv[i];
    for (const GameOption *row = options; row->kind != option_end; row++) {
        // The row with the empty name takes any argument that is not an option. The search goes on
        // after it, so a table should have one such row; a second would store the argument twice
        // and upset the size scan_command_line counted on.
        if (row->name[0] == '\0') {
            if (!is_option(arg)) {
                take(args, arg);
                taken = true;
            }
            continue;
        }
        if (std::strcmp(arg, row->name) != 0)
            continue;
        if (row->kind != option_value_follows)
            return refuse(program, "%s cannot be used", row->name);
        if (i + 1 >= argc)
            return refuse(program, "%s must be followed by a value", row->name);
        take(args, arg);
        // Moving i past the value keeps the scan from reading it as an argument of its own, so a
        // value may begin with a dash.
        take(args, argv[++i]);
        taken = true;
        return true;
    }
    // No named row matched, which is not an error; taken tells the caller whether the argument
    // still needs a place.
    return true;
}

// The text of a value joined to the option ("-w100") or in the next argument
// ("-w 100"); null when the option is the last argument.
const char *option_text(int argc, char **argv, int &i)
{
    // The argument must have at least two characters, which holds because library_option calls
    // this after matching the second one.
    const char *rest = argv[i] + 2;
    if (rest[0] != '\0')
        return rest;
    i++;
    return i < argc ? argv[i] : nullptr;
}

// The library's own options: only the second character chooses, and -u
// looks at the third. Returns false on an error.
bool library_option(int argc, char **argv, int &i, const char *program, StartOptions &start)
{
    const char *arg = argv[i];
    // The option without its joined value, for messages: "-w100" is reported as "-w".
    const char name[] = {'-', arg[1], '\0'};
    const char *text = nullptr;
    // The value is fetched before the switch, so text is not null in the four cases that use it.
    if (arg[1] == 'w' || arg[1] == 'h' || arg[1] == 's' || arg[1] == 'R') {
        text = option_text(argc, argv, i);
        if (!text)
            return refuse(program, "%s must be followed by a value", name);
    }
    switch (arg[1]) {
    case 'w': {
        glsi32 value = decimal_value(text);
        if (value <= 7)
            return refuse(program, "-w needs a width over 7: %s", text);
        // Both fields are set together; screen_width_given records that the width came from the
        // command line.
        tallow->screen_width = value;
        tallow->screen_width_given = true;
        return true;
    }
    case 'h': {
        glsi32 value = decimal_value(text);
        if (value <= 1)
            return refuse(program, "-h needs a height over 1: %s", text);
        tallow->screen_height = value;
        return true;
    }
    case 'u':
        // "-u" alone turns on both directions, while "-ui" and "-uo" turn on one and leave the
        // other as it was. Characters after the third are not looked at.
        if (arg[2] == '\0') {
            tallow->utf8_input = true;
            tallow->utf8_output = true;
        } else if (arg[2] == 'i') {
            tallow->utf8_input = true;
        } else if (arg[2] == 'o') {
            tallow->utf8_output = true;
        } else {
            return refuse(program, "unknown option: %s", arg);
        }
        tallow->utf8_given = true;
        return true;
    // Just the second character counts, so "-quiet" acts as "-q" too.
    case 'q':
        tallow->show_banner = false;
        return true;
    case 's':
        if (!seed_value(text, start.seed))
            return refuse(program, "-s needs a decimal number from 1 to 4294967295: %s", text);
        start.seed_given = true;
        return true;
    case 'R': {
        // The game's files are confined to the directory, and named from
        // its real path.
        struct stat info;
        // realpath runs only for an existing directory and returns memory from malloc, which is
        // freed once file_root has its copy.
        char *real = stat(text, &info) == 0 && S_ISDIR(info.st_mode) ? realpath(text, nullptr) : nullptr;
        if (!real)
            return refuse(program, "-R needs a directory: %s", text);
        tallow->file_root = real;
        std::free(real);
        // Points into file_root's own storage, so that string must stay unchanged while
        // base_directory is in use.
        tallow->base_directory = tallow->file_root.c_str();
        return true;
    }
    // A lone "-" also ends here, as its second character is the terminating zero.
    default:
        return refuse(program, "unknown option: %s", arg);
    }
}

}  // namespace

bool scan_command_line(int argc, char **argv, const GameOption *options, CommandLine &line)
{
    // A process may be started with no arguments at all, not even a name:
    // it is then called "vellum".
    static const char fallback_name[] = "vellum";
    char *fallback_argv[] = {const_cast<char *>(fallback_name), nullptr};
    // The checks run in this order so that argv[0] is read only when there is one. The fallback
    // array lives as long as this call, but the name in it is static, so the pointer kept in the
    // list stays good.
    if (argc < 1 || !argv || !argv[0]) {
        argc = 1;
        argv = fallback_argv;
    }
    const char *program = argv[0];

    // Every argument lands in the list at most once, so argc + 1 entries
    // always suffice (the last one stays null).
    release_command_line(line);
    line.args.texts = static_cast<char **>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (!line.args.texts) {
        return refuse(program, "out of memory");
    }
    // The program's name is the first entry, as in an ordinary argv.
    take(line.args, argv[0]);

    for (int i = 1; i < argc; i++) {
        // Returns at once, so later arguments are not checked, though an error in an earlier one
        // has already ended the scan. The third character tells the two apart: "--help" has h
        // there and "--version" has v.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "--version") == 0) {
            line.info = argv[i][2] == 'h' ? InfoRequest::help : InfoRequest::version;
            return true;
        }
        // The long options are matched before the rest because library_option looks at the second
        // character, finds a dash and refuses them as unknown.
        if (std::strcmp(argv[i], "--check") == 0) {
            if (i + 1 >= argc)
                return refuse(program, "--check must be followed by a test file");
            line.check_path = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--strict") == 0) {
            tallow->strict = true;
            continue;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            line.json = true;
            continue;
        }
        bool taken = false;
        // i may have moved past a value, but only if taken is set, so the test below still looks
        // at the argument that was offered.
        if (!match_game_options(argc, argv, i, options, program, line.args, taken))
            return false;
        if (!taken && is_option(argv[i]) && !library_option(argc, argv, i, program, line.start))
            return false;
    }
    // Events as JSON leave no place for a test report, and a library error
    // is an event that ends nothing.
    if (line.json && line.check_path)
        return refuse(program, "--json cannot be used with --check");
    if (line.json && tallow->strict)
        return refuse(program, "--json cannot be used with --strict");
    return true;
}

void release_command_line(CommandLine &line)
{
    // Frees the list and not the texts, which belong to argv. Resetting the structure leaves a
    // null list, so a second release does nothing, and scan_command_line can call this before
    // filling it.
    std::free(line.args.texts);
    line = CommandLine{};
}

void print_usage(const char *program, const GameOption *options)
{
    std::printf("usage: %s -w WIDTH -h HEIGHT -u[i|o] -q\n", program);
    std::printf("       %s [OPTIONS] --check TESTFILE GAMEFILE\n", program);
    print_game_options(options);
    std::printf("%s --help lists every option.\n", program);
}

void print_game_options(const GameOption *options)
{
    // An empty table prints nothing, not even the heading.
    if (options[0].kind == option_end)
        return;
    std::printf("game options:\n");
    for (const GameOption *row = options; row->kind != option_end; row++) {
        // A row without a name shows its description alone, since there is no option to type.
        if (row->name[0] == '\0')
            std::printf("  %s\n", row->description);
        else if (row->kind == option_value_follows)
            std::printf("  %s val: %s\n", row->name, row->description);
        else
            std::printf("  %s: %s\n", row->name, row->description);
    }
}

void print_help(const char *program)
{
    // The text is a printf format with one %s for the program's name, so a percent sign added to
    // it must be doubled. The limits it quotes for -w, -h and -s are the ones library_option
    // tests, and have to change along with them.
    std::printf("usage: %s [OPTIONS] GAMEFILE\n"
                "Plays a Glulx game: its text on standard output, the player's commands from standard input.\n"
                "\n"
                "  GAMEFILE   the game: a Glulx image or a Blorb file holding one (required)\n"
                "  -w WIDTH   window width, over 7; where lines wrap on a terminal (default: the terminal's, else 80)\n"
                "  -h HEIGHT  window height, over 1 (default: 24)\n"
                "  -u         UTF-8 input and output (default: Latin-1, UTF-8 on a terminal with a UTF-8 locale)\n"
                "  -ui        UTF-8 input only (default: as for -u)\n"
                "  -uo        UTF-8 output only (default: as for -u)\n"
                "  -q         no welcome banner (default: the banner is shown)\n"
                "  -s SEED    seed the random numbers with SEED, from 1 to 4294967295, to replay a run (default: a fresh seed each run)\n"
                "  -R DIR     keep every file the game opens inside the directory DIR (default: the current directory, and typed names may lead anywhere)\n"
                "  --strict   end the run at the first Glk library error, with status 2 (default: the error is printed and the game goes on)\n"
                "  --check TESTFILE  run the tests in TESTFILE instead of playing: each a fresh game, seeded with 1 unless -s\n"
                "             is given; reports each test, then \"N passed, N failed\" (the file's format is below)\n"
                "  --json     JSON lines: the game's events as JSON objects on standard output, one a line, and\n"
                "             requests read the same way from standard input (-s, -w, -h, -R apply; the formats are below)\n"
                "  --help     show this text and exit\n"
                "  --version  show the program's and the library's versions and exit\n"
                "\n"
                "A test file: \"* name\" starts a test; \"> command\" is a command to type (\"> {char} K\" sends the key K);\n"
                "the lines after a command check what it printed: TEXT must appear, !TEXT must not, /REGEX/ must match,\n"
                "!/REGEX/ must not; checks before a test's first command apply to the opening text. Lines beginning\n"
                "\"**\" or \"#\" and blank lines are ignored.\n"
                "\n"
                "With --json, the events: {\"type\":\"text\",\"text\":T}, {\"type\":\"error\",\"source\":\"library\"|\"request\",\"message\":M},\n"
                "{\"type\":\"snapshot\",\"name\":N,\"size\":BYTES}, {\"type\":\"restore\",\"name\":N}, {\"type\":\"input\",\"wants\":\"line\"|\"key\"},\n"
                "{\"type\":\"end\",\"status\":S,\"fatal\":M|null}; the requests: {\"line\":T}, {\"key\":K} (one character, or a name:\n"
                "return, left, f1, ...), {\"snapshot\":N} (held in memory under the name N), {\"restore\":N}.\n"
                "\n"
                "The game's files: saved games (.glksave), transcripts and command records (.txt) and data files\n"
                "(.glkdata), under the names typed or chosen, in the current directory or DIR (with -R, a name that is\n"
                "absolute, goes up with .. or leads out through a symbolic link is refused). A save takes the old\n"
                "file's place only once it is whole on the disk, so a failed or interrupted save leaves the old one\n"
                "as it was; a name too long for the system fails it at once. A FIFO, a directory or a socket is\n"
                "refused without waiting, a symbolic link is written through, and a transcript, command record or\n"
                "data file that stops taking what is written says so once and is written no further.\n"
                "\n"
                "A character the output cannot show prints as ?: beyond Latin-1 without UTF-8, and in UTF-8 a\n"
                "surrogate (U+D800 to U+DFFF) or a value beyond U+10FFFF.\n"
                "\n"
                "Exit status: 0 when the game or standard input ends, 1 for a wrong command line,\n"
                "2 for a fatal error or when standard output does not take what is written;\n"
                "with --check: 0 when every test passed, 3 when one failed, 1 for a test file that cannot be read or is wrong.\n",
                program);
}

void print_version(const char *version)
{
    // The argument is the library's version; the program's own comes from VELLUM_VERSION, as it
    // does in vellum_version.
    std::printf("vellum %s\nTallow Glk library %s\n", VELLUM_VERSION, version);
}
