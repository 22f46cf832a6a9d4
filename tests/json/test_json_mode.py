"""vellum --json driven through pipes, one request at a time, as a program in
any language would: every event one JSON object on a line of standard
output, every request one on a line of standard input.

ctest sets VELLUM (the program) and VELLUM_SOURCE_DIR; by hand:

    VELLUM=build/vellum python3 -m pytest tests/json
"""

import json
import os
import pathlib
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ.get("VELLUM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
PROGRAM = os.environ.get("VELLUM", str(SOURCE / "build" / "vellum"))
DEMO = SOURCE / "games" / "demo.ulx"
FIXTURES = SOURCE / "tests" / "fixtures" / "inform"
WALKTHROUGH = (SOURCE / "games" / "demo-walkthrough.txt").read_text().splitlines()
# The program has closed standard output: it ends within this long.
PATIENCE = 60


class Driver:
    """The program with --json on pipes. Every read waits for one line."""

    def __init__(self, *args, cwd=None):
        self.process = subprocess.Popen([PROGRAM, "--json", *map(str, args)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)

    def event(self):
        line = self.process.stdout.readline()
        assert line.endswith(b"\n"), "no event, only %r" % line
        # Every event begins with its type, as the documentation shows them.
        assert line.startswith(b'{"type":'), line
        event = json.loads(line)
        assert isinstance(event, dict) and isinstance(event.get("type"), str), line
        return event

    def events(self):
        """The events up to and including the next input or end event."""
        got = []
        while not got or got[-1]["type"] not in ("input", "end"):
            got.append(self.event())
        return got

    def send(self, request):
        """Sends one request line (an object, or raw text) and returns the events it gets."""
        line = request if isinstance(request, (str, bytes)) else json.dumps(request)
        if isinstance(line, str):
            line = line.encode()
        self.process.stdin.write(line + b"\n")
        self.process.stdin.flush()
        return self.events()

    def close(self):
        """Ends standard input; returns the exit status, and checks that nothing follows the end."""
        self.process.stdin.close()
        rest = self.process.stdout.read()
        status = self.process.wait(PATIENCE)
        assert self.process.stderr.read() == b""
        return status, rest


def text_of(events):
    return "".join(e["text"] for e in events if e["type"] == "text")


def kinds(events):
    return [e["type"] for e in events]


def test_a_game_played_to_its_end():
    d = Driver("-s", 7, DEMO)
    opening = d.events()
    assert kinds(opening) == ["text", "input"]
    assert "Quill Lane" in opening[0]["text"]
    assert opening[-1] == {"type": "input", "wants": "line"}
    texts = [text_of(d.send({"line": c})) for c in WALKTHROUGH[:-1]]
    assert "*** You have won ***" in texts[-1]
    last = d.send({"line": WALKTHROUGH[-1]})
    assert last[-1] == {"type": "end", "status": 0, "fatal": None}
    assert d.close() == (0, b"")


def test_the_text_is_the_plain_programs():
    # The same game, seed and commands: the same text as the plain
    # program's (UTF-8, with -u), piece by piece.
    d = Driver("-q", "-s", 3, DEMO)
    texts = [text_of(d.events())] + [text_of(d.send({"line": c})) for c in WALKTHROUGH]
    d.close()
    plain = subprocess.run([PROGRAM, "-q", "-u", "-s", "3", str(DEMO)], input="\n".join(WALKTHROUGH) + "\n",
                           capture_output=True, encoding="utf-8")
    assert "".join(texts) == plain.stdout


def test_bad_requests_get_an_error_and_the_request_is_asked_again():
    d = Driver("-s", 1, DEMO)
    d.events()
    look = text_of(d.send({"line": "look"}))
    for bad in ['{"line": "look"', "look", "", "[]", '"look"', "{}", '{"line": "look", "key": "a"}',
                '{"say": "hello"}', '{"line": 7}', '{"line": null}', '{"key": "a"}',
                '{"restore": "never taken"}', '{"line": "look\\nlook"}', b'{"line": "\xff"}']:
        events = d.send(bad)
        assert kinds(events) == ["error", "input"], bad
        assert events[0]["source"] == "request" and events[0]["message"], bad
        assert events[1] == {"type": "input", "wants": "line"}, bad
    # The game has seen none of them.
    assert text_of(d.send({"line": "look"})) == look
    d.send({"line": "quit"})
    assert d.send({"line": "y"})[-1]["type"] == "end"
    assert d.close() == (0, b"")


def test_a_malformed_line_says_why():
    d = Driver(DEMO)
    d.events()
    error = d.send('{"line": "look",}')[0]
    assert error["message"].startswith("the request is not JSON: ")
    assert "[json.exception" not in error["message"]
    assert "unknown request" in d.send({"shout": "x"})[0]["message"]
    assert "no snapshot named" in d.send({"restore": "x"})[0]["message"]


def test_snapshot_and_going_back():
    d = Driver("-s", 5, FIXTURES / "dice.ulx")
    d.events()
    d.send({"line": "roll"})
    taken = d.send({"snapshot": "start"})
    assert kinds(taken) == ["snapshot", "input"]
    assert taken[0]["name"] == "start" and taken[0]["size"] > 0
    branch = [text_of(d.send({"line": "roll"})) for _ in range(4)]
    for _ in range(2):
        back = d.send({"restore": "start"})
        assert back == [{"type": "restore", "name": "start"}, {"type": "input", "wants": "line"}]
        assert [text_of(d.send({"line": "roll"})) for _ in range(4)] == branch
    # A name taken again holds the newer snapshot.
    d.send({"snapshot": "start"})
    later = text_of(d.send({"line": "roll"}))
    d.send({"restore": "start"})
    assert text_of(d.send({"line": "roll"})) == later
    end = d.send({"line": "quit"})
    assert end[-1] == {"type": "end", "status": 0, "fatal": None}
    assert d.close() == (0, b"")


def test_keys():
    d = Driver(FIXTURES / "keys.ulx")
    assert d.events() == [{"type": "text", "text": "Keys.\nKey? "}, {"type": "input", "wants": "key"}]
    for key, code in [("a", 97), ("é", 233), ("left", -2), ("return", -6), ("f1", -17)]:
        assert d.send({"key": key}) == [{"type": "text", "text": "You pressed %d.\nKey? " % code},
                                        {"type": "input", "wants": "key"}], key
    for bad in [{"line": "a"}, {"key": "leftish"}, {"key": ""}, {"key": "ab"}]:
        events = d.send(bad)
        assert kinds(events) == ["error", "input"] and events[1]["wants"] == "key", bad
    d.send({"snapshot": "k"})
    assert d.send({"key": "q"}) == [{"type": "text", "text": "Bye.\n"}, {"type": "end", "status": 0, "fatal": None}]
    assert d.close() == (0, b"")


def test_library_errors_are_events(tmp_path):
    d = Driver("-R", tmp_path, "-s", 1, DEMO)
    d.events()
    d.send({"line": "restore"})
    events = d.send({"line": "missing"})
    assert {"type": "error", "source": "library", "message": "stream_open_file: unable to open file."} in events
    assert "Restore failed." in text_of(events)
    assert "error" not in kinds(d.send({"line": "look"}))
    # -R keeps the files in its directory.
    d.send({"line": "save"})
    assert "Ok." in text_of(d.send({"line": "game1"}))
    assert (tmp_path / "game1.glksave").is_file()
    d.close()


def test_no_snapshot_while_a_transcript_is_written(tmp_path):
    d = Driver("-R", tmp_path, "-s", 1, DEMO)
    d.events()
    d.send({"line": "script"})
    d.send({"line": "trans"})
    refused = d.send({"snapshot": "a"})
    assert kinds(refused) == ["error", "input"]
    assert refused[0]["source"] == "request" and "file open" in refused[0]["message"]
    assert kinds(d.send({"restore": "a"})) == ["error", "input"]
    d.send({"line": "unscript"})
    assert kinds(d.send({"snapshot": "a"})) == ["snapshot", "input"]
    d.close()
    assert "End of transcript." in (tmp_path / "trans.txt").read_text()


@pytest.mark.parametrize("args, printed", [
    ([], "Width 80, height 24.\n"),
    (["-w", "100", "-h30"], "Width 100, height 30.\n"),
])
def test_window_size(args, printed):
    d = Driver(*args, FIXTURES / "size.ulx")
    assert d.events() == [{"type": "text", "text": printed}, {"type": "end", "status": 0, "fatal": None}]
    assert d.close() == (0, b"")


def test_a_fatal_error_in_the_middle_of_a_game():
    fault = FIXTURES / "fault.ulx"
    plain = subprocess.run([PROGRAM, "-q", str(fault)], input=b"go\n", capture_output=True)
    assert plain.returncode == 2
    message = plain.stdout.decode().splitlines()[-1].removeprefix("Vellum fatal error: ")
    d = Driver(fault)
    d.events()
    d.send({"snapshot": "before"})
    events = d.send({"line": "go"})
    assert kinds(events) == ["text", "end"]
    assert "Dividing." in events[0]["text"]
    assert events[-1] == {"type": "end", "status": 2, "fatal": message}
    assert d.close() == (2, b"")


def test_end_of_input_ends_the_game():
    d = Driver(DEMO)
    d.events()
    status, rest = d.close()
    assert status == 0
    assert [json.loads(line) for line in rest.splitlines()] == [{"type": "end", "status": 0, "fatal": None}]


def test_a_game_that_cannot_run_ends_at_once(tmp_path):
    not_a_game = tmp_path / "notes.ulx"
    not_a_game.write_bytes(b"These are notes, not a game.\n" * 20)
    plain = subprocess.run([PROGRAM, "-q", str(not_a_game)], stdin=subprocess.DEVNULL, capture_output=True,
                           encoding="utf-8")
    message = plain.stdout.strip().splitlines()[-1].removeprefix("Vellum fatal error: ")
    for args, fatal in [([not_a_game], message), ([], "You must supply exactly one game file."),
                        ([DEMO, DEMO], "You must supply exactly one game file.")]:
        d = Driver(*args)
        assert d.events() == [{"type": "end", "status": 2, "fatal": fatal}], args
        assert d.close() == (2, b"")


@pytest.mark.parametrize("args", [["--check", "x.check"], ["--strict"], ["-w", "7"]])
def test_wrong_command_lines(args):
    done = subprocess.run([PROGRAM, "--json", *args, str(DEMO)], stdin=subprocess.DEVNULL, capture_output=True)
    assert done.returncode == 1
    assert done.stdout.startswith(PROGRAM.encode() + b": ")
    assert b"--help lists every option." in done.stdout
