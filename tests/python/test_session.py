"""The Python module: sessions, their errors, keys, snapshots, many sessions
and sessions on threads."""

import concurrent.futures
import subprocess
import threading

import pytest

import vellum
from conftest import DEMO, FIXTURES, SOURCE, WALKTHROUGH

KEYS = FIXTURES / "keys.ulx"
DICE = FIXTURES / "dice.ulx"
SIZE = FIXTURES / "size.ulx"


def play(session, commands):
    """The text of each command, up to where the game stops waiting."""
    texts = []
    for command in commands:
        if session.waiting is None:
            break
        texts.append(session.send(command))
    return texts


# --- A session from start to end ---------------------------------------------

def test_a_game_played_to_its_end():
    with vellum.Session(str(DEMO), seed=7) as s:
        assert "Quill Lane" in s.output
        assert s.waiting == "line"
        assert (s.exit_status, s.error, s.errors) == (None, None, [])
        look = s.send("look")
        assert "Quill Lane" in look
        assert s.output == look
        snap = s.snapshot()
        assert isinstance(snap, bytes) and snap
        s.restore(snap)
        assert (s.output, s.waiting) == ("", "line")
        assert s.send("look") == look
        texts = play(s, WALKTHROUGH)
        assert "*** You have won ***" in texts[-2]
        assert (s.waiting, s.exit_status, s.error) == (None, 0, None)
    assert s.closed


def test_the_text_is_the_programs(program):
    # The same game, seed and commands through the program: the same text,
    # the prompts included. (The program's -u makes its output UTF-8.)
    with vellum.Session(DEMO, seed=3) as s:
        texts = [s.output] + play(s, WALKTHROUGH)
    done = subprocess.run([program, "-q", "-u", "-s", "3", str(DEMO)], input="\n".join(WALKTHROUGH) + "\ny\n",
                          capture_output=True, encoding="utf-8")
    assert done.returncode == 0
    assert "".join(texts) in done.stdout


def test_a_game_given_as_bytes_plays_as_from_its_file():
    data = DEMO.read_bytes()
    outputs = []
    for game in (DEMO, data, bytearray(data), memoryview(data)):
        with vellum.Session(game, seed=5) as s:
            outputs.append([s.output] + play(s, WALKTHROUGH[:6]))
    assert all(o == outputs[0] for o in outputs)


def test_a_buffer_whose_bytes_are_not_in_one_piece_is_refused():
    # A reversed or strided view's pointer and length do not give its
    # bytes: reading them so would run off the buffer or read other bytes.
    data = DEMO.read_bytes()
    for view in (memoryview(data)[::-1], memoryview(data)[::2]):
        with pytest.raises(ValueError, match="contiguous"):
            vellum.Session(view)
    with vellum.Session(DEMO, seed=1) as s:
        snap = s.snapshot()
        look = s.send("look")
        for view in (memoryview(snap)[::-1], memoryview(snap + snap)[::2]):
            with pytest.raises(ValueError, match="contiguous"):
                s.restore(view)
        s.restore(memoryview(bytearray(snap)))
        assert s.send("look") == look


@pytest.mark.parametrize("options, printed", [
    ({}, "Width 80, height 24.\n"),
    ({"width": 100, "height": 30}, "Width 100, height 30.\n"),
    ({"width": 8, "height": 2}, "Width 8, height 2.\n"),
])
def test_window_size(options, printed):
    with vellum.Session(SIZE, **options) as s:
        assert (s.output, s.waiting, s.exit_status) == (printed, None, 0)


@pytest.mark.parametrize("options, error", [
    ({"width": 7}, ValueError),
    ({"height": 1}, ValueError),
    ({"seed": -1}, ValueError),
    ({"seed": 2 ** 32}, ValueError),
    ({"seed": 2 ** 70}, ValueError),
    ({"seed": "7"}, TypeError),
    ({"width": 80.0}, TypeError),
])
def test_options_out_of_range(options, error):
    with pytest.raises(error):
        vellum.Session(SIZE, **options)


def test_seeds_replay_and_differ():
    def rolls(seed):
        with vellum.Session(DICE, seed=seed) as s:
            return play(s, ["roll"] * 5)
    assert rolls(11) == rolls(11)
    assert rolls(11) != rolls(12)


def test_files_stay_in_file_root(tmp_path):
    with vellum.Session(DEMO, seed=1, file_root=tmp_path) as s:
        assert "saved game" in s.send("save")
        assert "Ok." in s.send("game1")
    assert (tmp_path / "game1.glksave").is_file()


def test_library_errors_since_the_last_request(tmp_path):
    with vellum.Session(DEMO, seed=1, file_root=tmp_path) as s:
        s.send("restore")
        text = s.send("missing")
        assert "Restore failed." in text
        assert s.errors == ["stream_open_file: unable to open file."]
        s.send("look")
        assert s.errors == []


# --- Errors ---------------------------------------------------------------------

def fatal_message(program, path):
    """What the program says of a game file it cannot run."""
    done = subprocess.run([program, "-q", str(path)], stdin=subprocess.DEVNULL, capture_output=True,
                          encoding="utf-8", errors="replace")
    assert done.returncode == 2
    line = done.stdout.strip().splitlines()[-1]
    assert line.startswith("Vellum fatal error: ")
    return line[len("Vellum fatal error: "):]


def test_game_errors(tmp_path, program):
    truncated = tmp_path / "truncated.ulx"
    truncated.write_bytes(DEMO.read_bytes()[:300])
    not_a_game = tmp_path / "notes.ulx"
    not_a_game.write_bytes(b"These are notes, not a game.\n" * 20)
    missing = tmp_path / "missing.ulx"
    for path in (truncated, not_a_game):
        with pytest.raises(vellum.GameError) as caught:
            vellum.Session(path)
        assert str(caught.value) == fatal_message(program, path), path
    # A file that cannot be opened: the program's message, with the reason.
    with pytest.raises(vellum.GameError) as caught:
        vellum.Session(missing)
    assert str(caught.value) == fatal_message(program, missing)[:-1] + ": No such file or directory)"
    for data in (truncated.read_bytes(), not_a_game.read_bytes(), b""):
        with pytest.raises(vellum.GameError) as caught:
            vellum.Session(data)
        assert str(caught.value)
    assert issubclass(vellum.GameError, vellum.Error)
    assert issubclass(vellum.Error, Exception)


def test_a_fatal_error_in_the_middle_of_a_game(program):
    fault = FIXTURES / "fault.ulx"
    done = subprocess.run([program, "-q", str(fault)], input=b"go\n", capture_output=True)
    message = done.stdout.decode().splitlines()[-1].removeprefix("Vellum fatal error: ")
    with vellum.Session(fault) as s:
        snap = s.snapshot()
        assert "Dividing." in s.send("go")
        assert (s.waiting, s.exit_status, s.error) == (None, 2, message)
        # Back from the fatal end to the wait before it.
        s.restore(snap)
        assert (s.waiting, s.exit_status, s.error) == ("line", None, None)
        assert "Dividing." in s.send("go")
        assert (s.exit_status, s.error) == (2, message)


def test_refused_calls_leave_the_session_as_it_was():
    with vellum.Session(DEMO, seed=1) as s:
        with pytest.raises(vellum.Error):
            s.send("look\nlook")
        with pytest.raises(TypeError):
            s.send(65)
        with pytest.raises(UnicodeEncodeError):
            s.send("\udcff")
        assert s.waiting == "line"
        assert "Quill Lane" in s.send("look")
        play(s, WALKTHROUGH)
        assert s.waiting is None
        with pytest.raises(vellum.Error):
            s.send("look")
        with pytest.raises(vellum.Error):
            s.snapshot()
    with pytest.raises(vellum.Error, match="closed"):
        s.send("look")
    with pytest.raises(vellum.Error, match="closed"):
        s.output


# --- Keys -----------------------------------------------------------------------

def test_keys():
    with vellum.Session(KEYS) as s:
        assert (s.output, s.waiting) == ("Keys.\nKey? ", "key")
        # One character, a key name, a key code; the game prints the code it
        # got as a signed number.
        for key, code in [("a", 97), ("é", 233), ("left", -2), ("return", -6), ("escape", -8),
                          ("f1", -17), ("f12", -28), (98, 98), (vellum.key_code("down"), -5)]:
            assert s.send(key) == "You pressed %d.\nKey? " % code, key
        # 0 is what key_code gives for a name that is no key.
        for wrong in ["", "ab", "leftish", "F1", "\udcff", -1, 0, 2 ** 32, vellum.key_code("leftish")]:
            with pytest.raises((vellum.Error, UnicodeEncodeError)):
                s.send(wrong)
        assert s.waiting == "key"
        assert s.send("q") == "Bye.\n"
        assert (s.waiting, s.exit_status) == (None, 0)


def test_key_codes():
    assert vellum.key_code("left") == 0xFFFFFFFE
    assert vellum.key_code("pagedown") == 0xFFFFFFF5
    assert vellum.key_code("x") == ord("x")
    assert vellum.key_code("€") == 0x20AC
    assert vellum.key_code("nothing") == 0
    assert vellum.key_code("a\0") == 0


def test_a_line_is_refused_when_a_key_is_wanted_and_a_key_name_is_one_key():
    with vellum.Session(KEYS) as s:
        # "look" is no key; "up" is one, though it would be a line too.
        with pytest.raises(vellum.Error):
            s.send("look")
        assert s.send("up") == "You pressed -4.\nKey? "


# --- Snapshots --------------------------------------------------------------------

@pytest.mark.parametrize("game, before, after", [
    (DEMO, WALKTHROUGH[:5], WALKTHROUGH[5:]),
    (DICE, ["roll"] * 3, ["roll"] * 4 + ["quit"]),
])
def test_snapshot_restored_into_the_same_and_a_fresh_session(game, before, after):
    with vellum.Session(game, seed=21) as s:
        play(s, before)
        snap = s.snapshot()
        branch = play(s, after)
        assert s.waiting is None
        # The same session, ended: back to the snapshot, the same text again.
        s.restore(snap)
        assert (s.output, s.waiting) == ("", "line")
        assert play(s, after) == branch
        # Again, from the middle of the branch.
        s.restore(snap)
        assert play(s, after[:2]) == branch[:2]
        s.restore(snap)
        assert play(s, after) == branch
    # A fresh session of the same game with another seed takes it as well.
    with vellum.Session(game, seed=99) as fresh:
        fresh.restore(snap)
        assert (fresh.output, fresh.waiting) == ("", "line")
        assert play(fresh, after) == branch
    # And one from the game's bytes.
    with vellum.Session(game.read_bytes()) as fresh:
        fresh.restore(snap)
        assert play(fresh, after) == branch


def test_a_snapshot_of_a_key_wait():
    with vellum.Session(KEYS) as s:
        s.send("a")
        snap = s.snapshot()
        first = s.send("b")
        s.restore(snap)
        assert s.waiting == "key"
        assert s.send("b") == first


def damaged(snap):
    middle = len(snap) // 2
    return {
        "empty": b"",
        "one byte": snap[:1],
        "half": snap[:middle],
        "all but the last byte": snap[:-1],
        "a byte more": snap + b"\0",
        "first byte flipped": bytes([snap[0] ^ 0xFF]) + snap[1:],
        "a middle byte flipped": snap[:middle] + bytes([snap[middle] ^ 0x01]) + snap[middle + 1:],
        "last byte flipped": snap[:-1] + bytes([snap[-1] ^ 0x80]),
        "noise": bytes(range(256)) * 8,
    }


def test_a_damaged_snapshot_is_refused_and_the_session_unchanged():
    with vellum.Session(DICE, seed=4) as reference:
        reference.send("roll")
        expected = play(reference, ["roll", "roll"])
    with vellum.Session(DICE, seed=4) as s:
        s.send("roll")
        snap = s.snapshot()
        for name, bad in damaged(snap).items():
            with pytest.raises(vellum.Error) as caught:
                s.restore(bad)
            assert str(caught.value), name
            assert s.waiting == "line", name
        assert play(s, ["roll", "roll"]) == expected


def test_a_snapshot_of_another_game_is_refused():
    with vellum.Session(KEYS) as keys:
        other = keys.snapshot()
    with vellum.Session(DEMO, seed=1) as s:
        look = s.send("look")
        with pytest.raises(vellum.Error):
            s.restore(other)
        assert s.waiting == "line"
        assert s.send("look") == look
    with pytest.raises(TypeError):
        vellum.Session(KEYS).restore("not bytes")


# --- Many sessions, and threads -------------------------------------------------

def test_a_thousand_sessions_at_once():
    sessions = [vellum.Session(DEMO, seed=1 + i % 7) for i in range(1000)]
    try:
        assert all(s.waiting == "line" for s in sessions)
        looks = {s.send("look") for s in sessions}
        assert len(looks) == 1 and "Quill Lane" in looks.pop()
        moved = [s.send(WALKTHROUGH[i % 3]) for i, s in enumerate(sessions[:30])]
        assert moved[0] == moved[3] and moved[1] == moved[4]
    finally:
        for s in sessions:
            s.close()


def walk(game, seed, commands):
    with vellum.Session(game, seed=seed) as s:
        return [s.output] + play(s, commands)


def test_sessions_on_threads_give_what_one_thread_gives():
    games = [(DEMO, 1 + i, WALKTHROUGH) for i in range(4)] + [(DICE, 1 + i, ["roll"] * 50 + ["quit"])
                                                              for i in range(4)]
    alone = [walk(*game) for game in games]
    for _ in range(2):
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(games)) as pool:
            together = list(pool.map(lambda game: walk(*game), games))
        assert together == alone


def test_a_session_moves_between_threads():
    expected = walk(DICE, 8, ["roll"] * 20)
    with vellum.Session(DICE, seed=8) as s:
        texts = [s.output]
        for _ in range(20):
            box = []
            t = threading.Thread(target=lambda: box.append(s.send("roll")))
            t.start()
            t.join()
            texts += box
    assert texts == expected


def test_one_session_shared_by_threads_runs_one_call_at_a_time():
    # Calls from several threads on one session wait for each other: every
    # roll is answered once, and the numbers are the sequence of one thread.
    expected = sorted(walk(DICE, 9, ["roll"] * 200)[1:])
    got = []
    with vellum.Session(DICE, seed=9) as s:
        def roll():
            for _ in range(50):
                got.append(s.send("roll"))
                s.output
                s.waiting
        threads = [threading.Thread(target=roll) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sorted(got) == expected


def test_the_readmes_agent_loop():
    # The loop as the README shows it, with the walkthrough for an agent
    # that first tries a move that ends the game ("quit", "y"), then
    # changes its mind at the question it is taken back to.
    readme = (SOURCE / "README.md").read_text()
    block = readme.partition("An agent that plays")[2].partition("\n\n    import vellum\n")[2]
    code = "import vellum\n" + "\n".join(line[4:] for line in block.partition("\n\n##")[0].splitlines())
    scope = {}
    exec(compile(code, "README.md", "exec"), scope)
    moves = iter(["quit", "y", "n"] + WALKTHROUGH[:-1])
    seen = []

    def choose(text, wants):
        assert wants == "line"
        seen.append(text)
        return next(moves)

    won = scope["run_agent"](choose, game=str(DEMO))
    assert "*** You have won ***" in won
    assert "Are you sure you want to quit?" in seen[1]
    assert len(seen) == 3 + len(WALKTHROUGH) - 1
