// --json: the game as a stream of JSON events on standard output, driven by
// JSON requests on standard input, one object a line each way. The game runs
// in a session of the library interface (vellum.h) inside this process.
//
// Events:
//   {"type":"text","text":T}                    the game's text up to its wait (only when there is some)
//   {"type":"error","source":"library","message":M}  a library error reported while the game ran
//   {"type":"error","source":"request","message":M}  a request refused; the game still waits as before
//   {"type":"snapshot","name":N,"size":BYTES}   a snapshot taken under the name N
//   {"type":"restore","name":N}                 the snapshot N put back
//   {"type":"input","wants":"line"|"key"}       the game waits: the next request is read
//   {"type":"end","status":S,"fatal":M|null}    the game has ended (the last event; S is the exit status)
//
// Requests: {"line":T}, {"key":K}, {"snapshot":N}, {"restore":N}.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glk/library.h"
#include "launcher/launcher.h"
#include "vellum.h"

namespace {

// Objects keep their fields in the order they are set: every event begins
// with its type.
using json = nlohmann::ordered_json;

// Standard output, one event a line. The first write that fails ends the
// run as a failed write ends the plain program's.
struct EventWriter {
    bool failed = false;
    int failure = 0;

    void write(const json &event)
    {
        if (failed)
            return;
        // Text that is not UTF-8 (a file name, say) goes out with U+FFFD in
        // place of the bytes that are not.
        std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace);
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size())
            fail();
    }

    // Before every read of standard input, and at the end.
    bool flush()
    {
        if (!failed && (std::fflush(stdout) != 0 || std::ferror(stdout)))
            fail();
        return !failed;
    }

    void fail()
    {
        failed = true;
        failure = errno ? errno : EIO;
    }
};

json event(const char *type) { return json{{"type", type}}; }

// A text as a JSON string, for messages that quote a request's value.
std::string quoted(const std::string &text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

json refused(const std::string &message)
{
    json e = event("error");
    e["source"] = "request";
    e["message"] = message;
    return e;
}

struct Snapshot {
    void *bytes = nullptr;
    size_t length = 0;
};

struct JsonRun {
    vellum_session *session = nullptr;
    EventWriter out;
    std::map<std::string, Snapshot> snapshots;

    ~JsonRun()
    {
        for (auto &[name, snapshot] : snapshots)
            vellum_free(snapshot.bytes);
        vellum_close(session);
    }

    // What the game printed and reported since its last wait, then what it
    // waits for now, or its end.
    void report_run()
    {
        size_t length = 0;
        const char *text = vellum_output(session, &length);
        if (text && length > 0) {
            json e = event("text");
            e["text"] = std::string(text, length);
            out.write(e);
        }
        size_t errors = vellum_error_count(session);
        for (size_t i = 0; i < errors; i++) {
            const char *message = vellum_error_text(session, i);
            json e = event("error");
            e["source"] = "library";
            e["message"] = message ? message : "";
            out.write(e);
        }
    }

    void report_wait()
    {
        vellum_state state = vellum_get_state(session);
        if (state == VELLUM_ENDED) {
            const char *fatal = vellum_fatal_error(session);
            report_end(vellum_exit_status(session), fatal ? json(fatal) : json(nullptr));
            return;
        }
        json e = event("input");
        e["wants"] = state == VELLUM_WAITING_KEY ? "key" : "line";
        out.write(e);
    }

    void report_end(int status, const json &fatal)
    {
        json e = event("end");
        e["status"] = status;
        e["fatal"] = fatal;
        out.write(e);
    }

    std::string library_refusal() const
    {
        const char *message = vellum_last_error(session);
        return message ? message : "the request was refused";
    }

    // Carries out one request line. Every request is answered by an event
    // (text, an error, a snapshot taken or put back), then the game's wait
    // or end.
    void request(const std::string &line)
    {
        json request;
        try {
            request = json::parse(line);
        } catch (const json::parse_error &e) {
            // The parser's message without its "[json.exception...] " tag.
            std::string what = e.what();
            size_t tag = what.find("] ");
            refuse("the request is not JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2)));
            return;
        }
        if (!request.is_object() || request.size() != 1) {
            refuse("a request is an object with one field: line, key, snapshot or restore");
            return;
        }
        const std::string &field = request.begin().key();
        const json &value = request.begin().value();
        if (field != "line" && field != "key" && field != "snapshot" && field != "restore") {
            refuse("unknown request: \"" + field + "\" (line, key, snapshot or restore)");
            return;
        }
        if (!value.is_string()) {
            refuse("\"" + field + "\" takes a string");
            return;
        }
        const std::string &text = value.get_ref<const std::string &>();
        vellum_state state = vellum_get_state(session);
        if (field == "line") {
            if (state != VELLUM_WAITING_LINE) {
                refuse("the game waits for a key, not a line");
                return;
            }
            if (vellum_send_line(session, text.data(), text.size()) != VELLUM_OK) {
                refuse(library_refusal());
                return;
            }
            report_run();
        } else if (field == "key") {
            if (state != VELLUM_WAITING_KEY) {
                refuse("the game waits for a line, not a key");
                return;
            }
            uint32_t key = text.find('\0') == std::string::npos ? vellum_key_code(text.c_str()) : 0;
            if (key == 0) {
                refuse("not a key: " + quoted(text) +
                       " (one character, or a key name such as \"return\", \"left\" or \"f1\")");
                return;
            }
            if (vellum_send_key(session, key) != VELLUM_OK) {
                refuse(library_refusal());
                return;
            }
            report_run();
        } else if (field == "snapshot") {
            Snapshot taken;
            if (vellum_snapshot(session, &taken.bytes, &taken.length) != VELLUM_OK) {
                refuse(library_refusal());
                return;
            }
            Snapshot &slot = snapshots[text];
            vellum_free(slot.bytes);
            slot = taken;
            json e = event("snapshot");
            e["name"] = text;
            e["size"] = taken.length;
            out.write(e);
        } else {
            auto found = snapshots.find(text);
            if (found == snapshots.end()) {
                refuse("no snapshot named " + quoted(text));
                return;
            }
            if (vellum_restore(session, found->second.bytes, found->second.length) != VELLUM_OK) {
                refuse(library_refusal());
                return;
            }
            json e = event("restore");
            e["name"] = text;
            out.write(e);
        }
        report_wait();
    }

    void refuse(const std::string &message)
    {
        out.write(refused(message));
        report_wait();
    }
};

// One line of standard input, without its line end (LF, or CR LF); false
// at the end of input.
bool read_request(std::string &line)
{
    char *text = nullptr;
    size_t capacity = 0;
    ssize_t length = ::getline(&text, &capacity, stdin);
    if (length < 0) {
        std::free(text);
        return false;
    }
    line.assign(text, static_cast<size_t>(length));
    std::free(text);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

int finish(EventWriter &out, int status)
{
    if (!out.flush()) {
        std::fprintf(stderr, "vellum: cannot write to standard output: %s\n", std::strerror(out.failure));
        return exit_status_fatal;
    }
    return status;
}

}  // namespace

int play_json(const CommandLine &line, const GlkLibrary &settings)
{
    JsonRun run;
    if (line.args.count != 2) {
        run.report_end(exit_status_fatal, "You must supply exactly one game file.");
        return finish(run.out, exit_status_fatal);
    }
    vellum_options options{};
    options.seed = line.start.seed_given ? line.start.seed : 0;
    options.width = settings.screen_width_given ? static_cast<uint32_t>(settings.screen_width) : 0;
    options.height = static_cast<uint32_t>(settings.screen_height);
    options.file_root = settings.file_root.empty() ? nullptr : settings.file_root.c_str();
    char *error = nullptr;
    run.session = vellum_open(line.args.texts[1], &options, &error);
    if (!run.session) {
        run.report_end(exit_status_fatal, error ? error : "out of memory.");
        vellum_free(error);
        return finish(run.out, exit_status_fatal);
    }
    run.report_run();
    run.report_wait();
    std::string request;
    while (vellum_get_state(run.session) != VELLUM_ENDED) {
        if (!run.out.flush())
            return finish(run.out, exit_status_fatal);
        if (!read_request(request)) {
            // The end of input ends the game as it does for the plain
            // program: the game's files are settled, and the status is 0.
            vellum_close(run.session);
            run.session = nullptr;
            run.report_end(exit_status_ended, nullptr);
            break;
        }
        run.request(request);
    }
    int status = run.session ? vellum_exit_status(run.session) : exit_status_ended;
    return finish(run.out, status);
}
