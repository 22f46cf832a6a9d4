#!/usr/bin/env python3
"""The player's terminal, tested through tmux: vellum runs in a tmux pane
(a real pseudo-terminal with a screen), keys are sent with send-keys and the
screen is read back with capture-pane.

    run_terminal.py --vellum PATH --source DIR GROUP

GROUP is one of the groups below (status, editing, keys, restore, paging,
resize, charset, styles, file_errors, windows); each is one CTest test.
Exits 77 (skipped) when tmux is not installed.

Every wait polls the screen (or the game's process) for what it expects, up
to TIMEOUT seconds (VELLUM_TERMINAL_TIMEOUT), so that a loaded machine is
only slower. The tests need no terminal of their own: tmux gets its TERM,
its locale and an empty standard input here.
"""

import argparse
import fcntl
import itertools
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import traceback

SKIPPED = 77
TIMEOUT = float(os.environ.get("VELLUM_TERMINAL_TIMEOUT", "60"))
# tmux itself: a terminal type and a UTF-8 locale whatever the caller has
# (none, on CI), and no session it would take as its parent.
TMUX_ENV = {name: value for name, value in os.environ.items() if name not in ("TMUX", "TMUX_PANE")}
TMUX_ENV.update(TERM="xterm", LC_ALL="C.UTF-8")


class Failure(Exception):
    pass


class Pane:
    """One tmux server of its own (its own socket, no configuration file)
    with one pane running a shell command."""

    # Each server's socket is named once: a server killed a moment ago may
    # still be going away under its name.
    servers = itertools.count()

    def __init__(self, workdir, command, width=60, height=12):
        self.workdir = workdir
        self.socket = "vellum-term-%d-%d" % (os.getpid(), next(Pane.servers))
        self.tmux(["new-session", "-d", "-s", "t", "-x", str(width), "-y", str(height),
                   "-c", workdir, "sh", "-c", command])
        self.tmux(["set-option", "-t", "t", "remain-on-exit", "on"])

    def tmux(self, args, check=True):
        result = subprocess.run(["tmux", "-u", "-L", self.socket, "-f", "/dev/null"] + args,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=TMUX_ENV)
        if check and result.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), result.stderr.strip()))
        return result.stdout

    def close(self):
        self.tmux(["kill-server"], check=False)

    def send(self, *keys):
        # One key at a time, as a player types them: the program reads each
        # on its own (an Escape alone is not the start of a sequence).
        for key in keys:
            if key.startswith("text:"):
                self.tmux(["send-keys", "-t", "t", "-l", key[5:]])
            else:
                self.tmux(["send-keys", "-t", "t", key])
            time.sleep(0.05)

    def type(self, text):
        self.send("text:" + text)

    def rows(self, escapes=False):
        args = ["capture-pane", "-p", "-t", "t"] + (["-e"] if escapes else [])
        return self.tmux(args).split("\n")

    def text(self):
        return "\n".join(self.rows())

    def history(self):
        """The screen with the rows scrolled off its top before it."""
        return self.tmux(["capture-pane", "-p", "-t", "t", "-S", "-1000"])

    def wait_for(self, wanted, timeout=TIMEOUT):
        return self.wait_until(lambda screen: wanted in screen, "%r" % wanted, timeout)

    def wait_until(self, test, what, timeout=TIMEOUT):
        """The screen once test(screen) holds."""
        end = time.time() + timeout
        while True:
            screen = self.text()
            if test(screen):
                return screen
            if time.time() > end:
                raise Failure("waited for %s; the screen:\n%s" % (what, screen))
            time.sleep(0.05)

    def wait_for_prompt(self):
        """The screen once its last text is the game's prompt."""
        return self.wait_until(lambda screen: screen.rstrip().endswith("\n>"), "the prompt")

    def resize(self, width, height):
        """The pane's new size, once the game has taken the signal of it."""
        game = child_of(self.shell_pid())
        self.tmux(["resize-window", "-t", "t", "-x", str(width), "-y", str(height)])
        # The kernel signals the game as it sets the terminal's size: once
        # the size reads new and the signal is no longer pending, the
        # game's handler has run.
        tty = os.open(os.readlink("/proc/%d/fd/0" % game), os.O_RDONLY | os.O_NOCTTY)
        try:
            poll(lambda: terminal_size(tty) == (height, width), "the terminal's size %dx%d" % (width, height))
        finally:
            os.close(tty)
        poll(lambda: not winch_pending(game), "the game to take the resize")

    def shell_pid(self):
        return int(self.tmux(["display-message", "-p", "-t", "t", "#{pane_pid}"]).strip())


def poll(test, what, timeout=TIMEOUT):
    end = time.time() + timeout
    while not test():
        if time.time() > end:
            raise Failure("waited for %s" % what)
        time.sleep(0.02)


def terminal_size(tty):
    rows, columns, _, _ = struct.unpack("HHHH", fcntl.ioctl(tty, termios.TIOCGWINSZ, b"\0" * 8))
    return rows, columns


def winch_blocked_pending(pid):
    """Whether SIGWINCH is blocked in the process and waits for it."""
    bit = 1 << (28 - 1)
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    pending = int(fields.get("ShdPnd", "0"), 16) | int(fields.get("SigPnd", "0"), 16)
    return bool(pending & bit) and bool(int(fields.get("SigBlk", "0"), 16) & bit)


def winch_pending(pid):
    """Whether SIGWINCH waits to be delivered to the process."""
    bit = 1 << (28 - 1)
    try:
        f = open("/proc/%d/status" % pid)
    except OSError:
        raise Failure("the game's process ended")
    with f:
        for line in f:
            if line.startswith(("SigPnd:", "ShdPnd:")) and int(line.split()[1], 16) & bit:
                return True
    return False


class Suite:
    def __init__(self, vellum, source):
        self.vellum = vellum
        self.source = source
        self.screen_game = os.path.join(source, "tests", "fixtures", "inform", "screen.ulx")
        self.demo_game = os.path.join(source, "games", "demo.ulx")
        self.menu_game = os.path.join(source, "tests", "fixtures", "inform", "menu.ulx")
        self.windows_game = os.path.join(source, "tests", "fixtures", "inform", "windows.ulx")
        self.failures = []
        self.panes = []

    def start(self, workdir, args="", env="", width=60, height=12, game=None, after=""):
        """The game in a pane; the shell records the terminal's modes before
        and after it (stty -g), its exit status, then waits. The shell
        outlives a Ctrl-C: it traps the signal (and the game, started with
        the signal's default action, does not)."""
        game = game or self.screen_game
        command = ("trap : INT; stty -g > before; env -u NO_COLOR -u LC_CTYPE -u COLUMNS -u LINES "
                   "TERM=xterm LANG=C.UTF-8 LC_ALL= %s %s %s %s; "
                   "echo $? > status; stty -g > after; %s echo DONE; exec sleep 600"
                   % (env, shlex.quote(self.vellum), args, shlex.quote(game), after))
        return Pane(workdir, command, width, height)

    def shell_pane(self, workdir):
        """A pane with an interactive shell (job control), its prompt out."""
        pane = Pane(workdir, "env -i PATH=/usr/bin:/bin TERM=xterm LANG=C.UTF-8 PS1='$ ' bash --norc --noprofile -i")
        self.panes.append(pane)
        pane.wait_until(lambda screen: screen.rstrip().endswith("$"), "the shell's prompt")
        return pane

    def run(self, name, body):
        workdir = tempfile.mkdtemp(prefix="vellum-term-")
        pane = None
        try:
            def start(**kw):
                nonlocal pane
                pane = self.start(workdir, **kw)
                return pane
            body(start, workdir)
            print("ok      %s" % name)
        except Exception as failure:
            # Any fault of a case is its failure; the next case still runs.
            self.failures.append(name)
            if not isinstance(failure, Failure):
                failure = traceback.format_exc()
            for shown in ([pane] if pane else []) + self.panes:
                failure = "%s\n(the screen:\n%s)" % (failure, shown.text())
            print("FAILED  %s\n    %s" % (name, str(failure).replace("\n", "\n    ")))
        finally:
            if pane:
                pane.close()
            for other in self.panes:
                other.close()
            self.panes = []
            shutil.rmtree(workdir, ignore_errors=True)


def said(text):
    return "You said: %s." % text


def read_file(workdir, name, timeout=TIMEOUT):
    path = os.path.join(workdir, name)
    end = time.time() + timeout
    while not os.path.exists(path) or not open(path).read().endswith("\n"):
        if time.time() > end:
            raise Failure("no %s was written" % name)
        time.sleep(0.05)
    return open(path).read()


def expect(condition, message):
    if not condition:
        raise Failure(message)


def wait_for_count(pane, start, count):
    """The screen once count of its rows begin with start."""
    end = time.time() + TIMEOUT
    while True:
        screen = pane.text()
        if sum(1 for row in screen.split("\n") if row.startswith(start)) >= count:
            return screen
        if time.time() > end:
            raise Failure("waited for %d rows of %r; the screen:\n%s" % (count, start, screen))
        time.sleep(0.05)


def wait_for_moves(pane, count):
    """The screen once the screen game's status line counts count commands
    and its prompt is out."""
    return pane.wait_until(lambda screen: screen.split("\n")[0].rstrip().endswith("Moves: %d" % count)
                           and screen.rstrip().endswith("\n>"), "Moves: %d and the prompt" % count)


def child_of(pid):
    """The shell's running child (the game)."""
    end = time.time() + TIMEOUT
    while time.time() < end:
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                children = f.read().split()
        except OSError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.05)
    raise Failure("the game's process was not found")


# ---------------------------------------------------------------------------
# The groups.

def group_status(suite):
    def at_top_in_reverse(start, _):
        pane = start()
        pane.wait_for("Moves: 0")
        rows = pane.rows(escapes=True)
        expect(rows[0].startswith("\x1b[7m Room One"), "row 0 is not the status line in reverse video: %r" % rows[0])
        expect("Screen test." in pane.text() and "No status window" not in pane.text(), pane.text())

    def kept_while_scrolling(start, _):
        pane = start(args="-m")
        pane.wait_for("Moves: 0")
        pane.type("long")
        pane.send("Enter")
        pane.wait_for("Line 60 of the long output.")
        rows = pane.wait_for("Moves: 1").split("\n")
        expect(rows[0].startswith(" Room One") and rows[0].rstrip().endswith("Moves: 1"),
               "the status line scrolled or was not redrawn: %r" % rows[0])
        expect(rows[1].startswith("Line 5"), "the story's rows do not start below the status line: %r" % rows[1])

    def no_grid_on_a_dumb_terminal(start, _):
        # Without cursor addressing the game is told there is no status window.
        pane = start(env="TERM=dumb")
        pane.wait_for("No status window.")

    def library_menu(start, _):
        # The Inform library's menu: the status window grown to hold it,
        # single keys to move and choose, the status line back after it.
        pane = start(width=60, height=20, game=suite.menu_game)
        pane.wait_for("A bare room.")
        pane.type("help")
        pane.send("Enter")
        rows = pane.wait_for("Q = resume game").split("\n")
        expect(rows[0].strip() == "Help" and rows[6].startswith("   > About"), "the menu:\n%s" % "\n".join(rows))
        pane.send("Down")
        rows = pane.wait_for("   > Credits").split("\n")
        expect(rows[6].rstrip() == "     About", "the cursor did not move:\n%s" % "\n".join(rows))
        pane.send("Enter")
        pane.wait_for("Credits go here.")
        pane.send("Space")
        pane.wait_for("Q = resume game")
        pane.send("text:q")
        rows = pane.wait_for("A bare room.").split("\n")
        expect(rows[0].startswith(" Menu Room") and "Q = resume" not in pane.text(),
               "the status line did not come back:\n%s" % "\n".join(rows))

    def library_game(start, _):
        # A game on the Inform library: its status line (the room, the score
        # and the moves) on the top row, kept there while the story scrolls
        # beneath it, and following the player into another room.
        pane = start(args="-m", width=70, height=14, game=suite.demo_game)
        rows = pane.wait_for("Moves: 0").split("\n")
        expect(rows[0].startswith(" Quill Lane") and "Score: 0" in rows[0], "the status line: %r" % rows[0])
        expect(pane.rows(escapes=True)[0].startswith("\x1b[7m"), "the status line is not in reverse video")
        for count, command in enumerate(("search pot", "unlock door with key", "open door"), 1):
            pane.type(command)
            pane.send("Enter")
            rows = pane.wait_for("Moves: %d" % count).split("\n")
            expect(rows[0].startswith(" Quill Lane"), "the status line after %r: %r" % (command, rows[0]))
        # More text than the story's rows hold has gone by since the start.
        expect("Release 1" not in pane.text(), "the story has not scrolled:\n%s" % pane.text())
        pane.type("north")
        pane.send("Enter")
        rows = pane.wait_for("Moves: 4").split("\n")
        expect(rows[0].startswith(" Front Shop") and "Score: 5" in rows[0], "the status line: %r" % rows[0])

    suite.run("status line at the top in reverse video", at_top_in_reverse)
    suite.run("the status line of a game on the Inform library", library_game)
    suite.run("the Inform library's menu in the status window", library_menu)
    suite.run("status line kept while the story scrolls", kept_while_scrolling)
    suite.run("no status window on a dumb terminal", no_grid_on_a_dumb_terminal)


def group_editing(suite):
    # What is typed, and the line the game gets.
    cases = [
        (["text:hello", "Left", "Left", "text:XY", "Enter"], "helXYlo"),
        (["text:world", "Home", "text:hello ", "Enter"], "hello world"),
        (["text:hello", "C-a", "text:say ", "C-e", "text:!", "Enter"], "say hello!"),
        (["text:one two", "C-a", "C-k", "text:three", "Enter"], "three"),
        (["text:one two", "C-w", "Enter"], "one "),
        (["text:one two", "C-u", "text:five", "Enter"], "five"),
        (["text:take lamp", "M-b", "text:the ", "End", "text:s", "Enter"], "take the lamps"),
        (["text:abc", "BSpace", "Left", "DC", "Enter"], "a"),
    ]

    def table(start, _):
        pane = start(width=70, height=30)
        pane.wait_for("Moves: 0")
        for keys, line in cases:
            pane.send(*keys)
            pane.wait_for(said(line))

    def history(start, _):
        pane = start(width=70, height=30)
        pane.wait_for("Moves: 0")
        for word in ("first", "second", "third"):
            pane.type(word)
            pane.send("Enter")
            pane.wait_for(said(word))
        pane.send("Up", "Enter")
        pane.wait_for("Moves: 4")
        pane.send("Up", "Up", "Up", "Down", "Enter")
        pane.wait_for("Moves: 5")
        pane.send("Up", "Left", "text:X", "Enter")
        pane.wait_for("Moves: 6")
        lines = [row for row in pane.text().split("\n") if row.startswith("You said:")]
        expect(lines[-3:] == [said("third"), said("second"), said("seconXd")],
               "history went wrong: %r" % lines)

    def odd_lines(start, _):
        # A line far longer than the game's buffer reaches it cut to the
        # buffer, as through a pipe; bytes that are not UTF-8 in a UTF-8
        # locale are dropped; the next command is read as usual.
        pane = start(width=70, height=30)
        pane.wait_for("Moves: 0")
        pane.type("y" * 3000)
        pane.send("Enter")
        # The reply is wider than the screen: its rows joined, without the
        # blank where it wraps.
        pane.wait_until(lambda screen: said("y" * 80).replace(" ", "") in screen.replace("\n", "").replace(" ", ""),
                        "the reply")
        pane.type("ab")
        pane.tmux(["send-keys", "-t", "t", "-H", "ff", "fe", "c3"])
        pane.type("cd")
        pane.send("Enter")
        pane.wait_for(said("abcd"))
        pane.type("caf\u00e9")
        pane.send("Enter")
        pane.wait_for(said("caf\u00e9"))

    suite.run("line editing keys (a table of cases)", table)
    suite.run("a very long line and bytes that are not UTF-8", odd_lines)
    suite.run("Up and Down through this session's commands", history)


def group_keys(suite):
    # The key sent, and the code the game prints (signed).
    cases = [
        ("text:x", 120), ("Enter", -6), ("Escape", -8), ("BSpace", -7), ("DC", -7), ("Tab", -9),
        ("Left", -2), ("Right", -3), ("Up", -4), ("Down", -5), ("Home", -12), ("End", -13),
        ("PPage", -10), ("NPage", -11), ("F1", -17), ("F5", -21), ("F12", -28),
    ]

    def table(start, _):
        pane = start(width=70, height=40)
        pane.wait_for("Moves: 0")
        for count, (key, code) in enumerate(cases, 1):
            pane.type("key")
            pane.send("Enter")
            wait_for_count(pane, "Press a key:", count)
            pane.send(key)
            screen = wait_for_count(pane, "Press a key: key", count)
            answers = [row for row in screen.split("\n") if row.startswith("Press a key: key")]
            expect(answers[-1] == "Press a key: key %d." % code, "the key %s gave %r" % (key, answers[-1]))

    def escape_then_key(start, _):
        # Escape and a key right after it are two keys, and the second is the next line's.
        pane = start()
        pane.wait_for("Moves: 0")
        pane.type("key")
        pane.send("Enter")
        pane.wait_for("Press a key:")
        pane.send("text:\x1bz", "Enter")
        pane.wait_for("key -8.")
        pane.wait_for(said("z"))

    suite.run("single keys without Enter (a table of cases)", table)
    suite.run("Escape followed at once by a key", escape_then_key)


def group_restore(suite):
    def modes_put_back(workdir, pane):
        pane.wait_for("DONE")
        before = read_file(workdir, "before")
        after = read_file(workdir, "after")
        expect(before == after, "the terminal's modes were not put back:\nbefore %safter  %s" % (before, after))
        # The whole screen scrolls again (the shell's lines after the game
        # came before DONE).
        rows = pane.text().split("\n")
        expect(not rows[0].startswith(" Room One"), "the status line still holds the top row: %r" % rows[0])

    after = "seq 1 20;"

    def ctrl_c_at_a_line(start, workdir):
        pane = start(after=after)
        pane.wait_for("Moves: 0")
        pane.type("half a comm")
        pane.send("C-c")
        modes_put_back(workdir, pane)
        expect(read_file(workdir, "status").strip() == "130", "status %s" % read_file(workdir, "status"))

    def ctrl_c_at_a_key(start, workdir):
        pane = start(after=after)
        pane.wait_for("Moves: 0")
        pane.type("key")
        pane.send("Enter")
        pane.wait_for("Press a key:")
        pane.send("C-c")
        modes_put_back(workdir, pane)

    def sigterm_at_a_key(start, workdir):
        pane = start(after=after)
        pane.wait_for("Moves: 0")
        pane.type("key")
        pane.send("Enter")
        pane.wait_for("Press a key:")
        os.kill(child_of(pane.shell_pid()), 15)
        modes_put_back(workdir, pane)
        expect(read_file(workdir, "status").strip() == "143", "status %s" % read_file(workdir, "status"))

    def sigterm_at_more(start, workdir):
        pane = start(after=after)
        pane.wait_for("Moves: 0")
        pane.type("long")
        pane.send("Enter")
        pane.wait_for("[More]")
        os.kill(child_of(pane.shell_pid()), 15)
        modes_put_back(workdir, pane)

    def crash_signal(start, workdir):
        # A crash's signal (SIGSEGV) while a line is typed: the terminal
        # put back, then the signal ends the process as it would have.
        pane = start(after=after)
        pane.wait_for("Moves: 0")
        pane.type("half")
        pane.wait_for(">half")
        os.kill(child_of(pane.shell_pid()), 11)
        modes_put_back(workdir, pane)
        expect(read_file(workdir, "status").strip() == "139", "status %s" % read_file(workdir, "status"))

    def stopped_and_continued(start, workdir):
        # Ctrl-Z under a shell with job control: while the game is stopped
        # the terminal is the shell's as it was (modes, the whole screen
        # scrolling); after fg the status line is drawn again and the line
        # typed before goes on.
        pane = suite.shell_pane(workdir)
        pane.type("stty -g > before; env TERM=xterm LANG=C.UTF-8 %s %s"
                  % (shlex.quote(suite.vellum), shlex.quote(suite.screen_game)))
        pane.send("Enter")
        pane.wait_for("Moves: 0")
        pane.type("half")
        pane.wait_for(">half")
        pane.send("C-z")
        pane.wait_for("Stopped")
        pane.type("stty -g > after")
        pane.send("Enter")
        before, after = read_file(workdir, "before"), read_file(workdir, "after")
        expect(before == after, "the terminal's modes while stopped:\nbefore %safter  %s" % (before, after))
        rows = pane.text().split("\n")
        expect(not rows[0].startswith(" Room One"), "the status line still holds the top row: %r" % rows[0])
        pane.type("fg")
        pane.send("Enter")
        pane.wait_until(lambda screen: screen.startswith(" Room One"), "the status line drawn again")
        pane.type("way")
        pane.send("Enter")
        pane.wait_for(said("halfway"))

    def fatal_error(start, workdir):
        pane = start(after=after)
        pane.wait_for("Moves: 0")
        pane.type("crash")
        pane.send("Enter")
        modes_put_back(workdir, pane)
        expect(read_file(workdir, "status").strip() == "2", "status %s" % read_file(workdir, "status"))

    def end_of_game(start, workdir):
        pane = start(after=after)
        pane.wait_for("Moves: 0")
        pane.type("quit")
        pane.send("Enter")
        modes_put_back(workdir, pane)
        expect(read_file(workdir, "status").strip() == "0", "status %s" % read_file(workdir, "status"))

    def end_of_input(start, workdir):
        # As through a pipe: "<end of input>" and status 0.
        pane = start(after=after)
        pane.wait_for("Moves: 0")
        pane.send("C-d")
        modes_put_back(workdir, pane)
        expect("<end of input>" in pane.history(), pane.history())
        expect(read_file(workdir, "status").strip() == "0", "status %s" % read_file(workdir, "status"))

    suite.run("Ctrl-C at a line puts the terminal back", ctrl_c_at_a_line)
    suite.run("Ctrl-C at a single key puts the terminal back", ctrl_c_at_a_key)
    suite.run("SIGTERM at a single key puts the terminal back", sigterm_at_a_key)
    suite.run("SIGTERM at [More] puts the terminal back", sigterm_at_more)
    suite.run("a crash signal puts the terminal back", crash_signal)
    suite.run("Ctrl-Z puts the terminal back while the game is stopped", stopped_and_continued)
    suite.run("a fatal error puts the terminal back", fatal_error)
    suite.run("the end of the game puts the terminal back", end_of_game)
    suite.run("the end of input (Ctrl-D) puts the terminal back", end_of_input)


def group_paging(suite):
    def pauses(start, _):
        pane = start()
        pane.wait_for("Moves: 0")
        pane.type("long")
        pane.send("Enter")
        rows = pane.wait_for("[More]").split("\n")
        expect(rows[-1].startswith("[More]") or rows[-2].startswith("[More]"), "[More] not on the last row:\n%s" % "\n".join(rows))
        expect(rows[0].startswith(" Room One"), "the status line is gone at [More]: %r" % rows[0])
        expect("Line 1 of" in pane.text() or "Line 2 of" in pane.text(), "the first page scrolled away:\n%s" % pane.text())
        first_page = [row for row in rows if row.startswith("Line ")]
        pane.send("Space")
        rows = pane.wait_for("Line %d of" % (len(first_page) + 5)).split("\n")
        # What the key showed follows on; nothing was lost between pages.
        numbers = [int(row.split()[1]) for row in rows if row.startswith("Line ")]
        expect(numbers == list(range(numbers[0], numbers[0] + len(numbers))), "lines lost: %r" % numbers)
        # A key for each page until the last line shows.
        screen = pane.wait_until(lambda screen: "[More]" in screen or "Line 60 of" in screen, "a page")
        while "Line 60 of" not in screen:
            pane.send("Space")
            screen = pane.wait_until(lambda now, before=screen: now != before and
                                     ("[More]" in now or "Line 60 of" in now), "the next page")
        pane.wait_for_prompt()
        pane.type("again")
        pane.send("Enter")
        pane.wait_for(said("again"))
        expect("[More]" not in pane.text(), pane.text())

    def off_with_m(start, _):
        pane = start(args="-m")
        pane.wait_for("Moves: 0")
        pane.type("long")
        pane.send("Enter")
        pane.wait_for("Line 60 of")
        screen = pane.wait_for_prompt()
        expect("[More]" not in screen, "-m still paused:\n%s" % screen)
        expect(screen.rstrip().endswith(">"), screen)

    suite.run("[More] when the output fills the screen", pauses)
    suite.run("-m turns paging off", off_with_m)


def group_resize(suite):
    words = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima"

    def narrower(start, _):
        pane = start(width=80, height=14)
        pane.wait_for("Moves: 0")
        pane.type(words)
        pane.send("Enter")
        pane.wait_for("lima.")
        pane.resize(30, 14)
        pane.type(words)
        pane.send("Enter")
        rows = wait_for_moves(pane, 2).split("\n")
        screen = "\n".join(rows)
        rows = screen.split("\n")
        start_row = max(i for i, row in enumerate(rows) if row.startswith("You said:"))
        reply = rows[start_row:start_row + 3]
        expect(all(len(row.rstrip()) <= 30 for row in rows), "a row is wider than 30:\n%s" % screen)
        expect(reply[0].rstrip() == "You said: alpha bravo charlie",
               "the reply does not wrap at the new width:\n%s" % screen)
        expect(reply[1].rstrip() == "delta echo foxtrot golf hotel", screen)
        expect(rows[0].rstrip() == " Room One         Moves: 2",
               "the status window was not redrawn at the new width: %r" % rows[0])

    def fixed_by_w(start, _):
        pane = start(args="-w 70", width=80, height=14)
        pane.wait_for("Moves: 0")
        pane.resize(40, 14)
        pane.type("x")
        pane.send("Enter")
        wait_for_moves(pane, 1)
        pane.resize(80, 14)
        pane.type(words)
        pane.send("Enter")
        screen = wait_for_moves(pane, 2)
        expect("You said: %s" % words[:60] in screen.replace("\n", " "), screen)
        rows = [row for row in screen.split("\n") if row.startswith("You said:")]
        expect(len(rows[-1].rstrip()) > 40 and len(rows[-1].rstrip()) <= 70, "-w did not fix the width:\n%s" % screen)

    def during_a_line(start, _):
        # The read goes on with what was typed before the resize.
        pane = start()
        pane.wait_for("Moves: 0")
        pane.type("abc")
        pane.wait_for(">abc")
        pane.resize(40, 12)
        pane.type("def")
        pane.send("Enter")
        pane.wait_for(said("abcdef"))

    def library_status_at_once(start, _):
        # A game on the Inform library redraws its status line at the new
        # width as soon as the terminal is resized, while a line is typed;
        # the line then goes on.
        pane = start(args="-m", width=70, height=14, game=suite.demo_game)
        pane.wait_for("Moves: 0")
        pane.type("loo")
        pane.wait_for(">loo")
        pane.resize(90, 14)
        pane.wait_until(lambda screen: len(screen.split("\n")[0].rstrip()) > 80 and
                        screen.split("\n")[0].rstrip().endswith("Moves: 0"), "the status line at 90 columns")
        pane.type("k")
        pane.send("Enter")
        screen = pane.wait_for("Moves: 1")
        expect("recognise" not in screen and "A narrow lane" in screen, "the line was not \"look\":\n%s" % screen)

    def at_more(start, workdir):
        # Resizes while the output waits at [More], in the middle of a line
        # that no longer fits: the line goes out as it stands, the next ones
        # wrap at the new width, every line comes once, and the game goes on.
        pane = start(width=60, height=12)
        pane.wait_for("Moves: 0")
        pane.type("long")
        pane.send("Enter")
        screen = pane.wait_for("[More]")
        seen = set()
        for width, height in ((20, 12), (9, 2), (40, 10), (20, 12)):
            pane.resize(width, height)
            pane.send("Space")
            screen = pane.wait_until(lambda now, before=screen: now != before, "the next page")
        while "Line 60 of" not in "".join(screen.split("\n")):
            before = screen
            pane.send("Space")
            screen = pane.wait_until(lambda now: now != before, "the next page")
        pane.wait_until(lambda screen: screen.rstrip().endswith("\n>"), "the prompt")
        joined = pane.history().replace("\n", " ")
        for number in range(1, 61):
            expect(joined.count("Line %d of " % number) == 1, "line %d is not there once:\n%s" % (number, pane.history()))
        pane.type("quit")
        pane.send("Enter")
        pane.wait_for("DONE")
        expect(read_file(workdir, "status").strip() == "0", "status %s" % read_file(workdir, "status"))

    def output_stopped(start, workdir):
        # Ctrl-S stops the terminal's output, so the game's writes wait; a
        # resize then waits too (it is followed at the next input), and the
        # output goes on after Ctrl-Q, all of it.
        pane = start(args="-m")
        pane.wait_for("Moves: 0")
        game = child_of(pane.shell_pid())
        pane.type("long")
        pane.send("C-s", "Enter")
        pane.tmux(["resize-window", "-t", "t", "-x", "50", "-y", "12"])
        poll(lambda: winch_blocked_pending(game), "the resize to wait in the game")
        expect("Line 60 of" not in pane.text(), "the output did not stop:\n%s" % pane.text())
        pane.send("C-q")
        pane.wait_for("Line 60 of")
        poll(lambda: not winch_pending(game), "the game to take the resize")
        pane.type("x")
        pane.send("Enter")
        rows = wait_for_moves(pane, 2).split("\n")
        expect(rows[0].rstrip() == " Room One                             Moves: 2",
               "the status line at 50 columns: %r" % rows[0])
        pane.type("quit")
        pane.send("Enter")
        pane.wait_for("DONE")
        expect(read_file(workdir, "status").strip() == "0", "status %s" % read_file(workdir, "status"))

    suite.run("a narrower terminal wraps at its width from the next line", narrower)
    suite.run("a resize while the output is stopped (Ctrl-S)", output_stopped)
    suite.run("resizes at [More] in the middle of a line", at_more)
    suite.run("the Inform library's status line redrawn at once", library_status_at_once)
    suite.run("a resize while a line is typed", during_a_line)
    suite.run("-w keeps the width through a resize", fixed_by_w)


def group_charset(suite):
    cases = [
        ("LC_ALL=C", "Chars: cafe -- 5EUR \"quoted\" naive."),
        ("LC_ALL=POSIX", "Chars: cafe -- 5EUR \"quoted\" naive."),
        ("LC_ALL=C.UTF-8", "Chars: caf\u00e9 \u2014 5\u20ac \u201cquoted\u201d na\u00efve."),
    ]
    for env, line in cases:
        def body(start, _, env=env, line=line):
            pane = start(env=env)
            pane.wait_for("Moves: 0")
            pane.type("chars")
            pane.send("Enter")
            pane.wait_for(line)
        suite.run("characters in %s" % env, body)

    def latin1(start, _):
        # Latin-1 keeps the accented letters (as its own bytes, which the
        # UTF-8 pane cannot show) and gives stand-ins for the rest.
        pane = start(env="LC_ALL=de_DE.ISO-8859-1")
        pane.wait_for("Moves: 0")
        pane.type("chars")
        pane.send("Enter")
        screen = pane.wait_for(" -- 5EUR \"quoted\" na")
        expect("cafe" not in screen and "naive" not in screen, "accents given stand-ins:\n" + screen)
    suite.run("characters in a Latin-1 locale", latin1)

    def controls(start, _):
        # Control characters in the story's text do not act on the terminal.
        pane = start(env="LC_ALL=C.UTF-8")
        pane.wait_for("Moves: 0")
        pane.type("controls")
        pane.send("Enter")
        pane.wait_for("Controls: a?[2Jb?c d?31me?.")
        screen = pane.text()
        expect("Moves: 1" in screen and "Screen test." in screen, "the screen was cleared:\n" + screen)
    suite.run("control characters", controls)


def group_styles(suite):
    def attributes(start, _):
        pane = start()
        pane.wait_for("Moves: 0")
        pane.type("styles")
        pane.send("Enter")
        pane.wait_for("Alert end.")
        row = [row for row in pane.rows(escapes=True) if "Emphasized" in row][0]
        for attribute, word in (("\x1b[3m", "Emphasized"), ("\x1b[1m", "Header"), ("\x1b[1m", "Alert")):
            expect(attribute + word in row, "%s is not in %r: %r" % (word, attribute, row))
        expect(row.startswith("Plain") or "m Plain" not in row, row)

    def none(env):
        def body(start, _):
            pane = start(env=env)
            pane.wait_for(">")
            pane.type("styles")
            pane.send("Enter")
            pane.wait_for("Alert end.")
            row = [row for row in pane.rows(escapes=True) if "Emphasized" in row][0]
            expect("\x1b[" not in row, "attributes with %s: %r" % (env, row))
        return body

    def typed_text(start, _):
        # What the player types is in the input style (bold), the prompt
        # before it too; the reply is plain again.
        pane = start()
        pane.wait_for("Moves: 0")
        pane.type("hello")
        pane.wait_for(">hello")
        row = [row for row in pane.rows(escapes=True) if "hello" in row][0]
        expect("\x1b[1m>hello" in row, "the typed text is not bold: %r" % row)
        pane.send("Enter")
        pane.wait_for(said("hello"))
        reply = [row for row in pane.rows(escapes=True) if "You said" in row][0]
        expect("\x1b[1m" not in reply, "the reply is bold: %r" % reply)

    suite.run("styles as terminal attributes", attributes)
    suite.run("typed text in the input style", typed_text)
    suite.run("no attributes with NO_COLOR", none("NO_COLOR=1"))
    suite.run("no attributes on a dumb terminal", none("TERM=dumb"))


def group_file_errors(suite):
    def reason(start, workdir):
        pane = start(args="-m -q", width=80, height=30, game=suite.demo_game)
        pane.wait_for(">")
        pane.type("save")
        pane.send("Enter")
        pane.wait_for("Enter saved game to store:")
        pane.type("no-such-directory/game")
        pane.send("Enter")
        screen = pane.wait_for("Save failed.")
        expect("Glk library error: stream_open_file: unable to open file (No such file or directory)."
               in screen.replace("\n", ""), screen)

    suite.run("a file that cannot be opened says why", reason)


def group_windows(suite):
    def refused(start, workdir):
        # Windows the terminal cannot give are refused, a status window taller
        # than the screen gets the rows there are, graphics calls get the
        # library's error line; the game goes on, and closing the pair takes
        # the whole tree.
        pane = start(args="-m", width=60, height=30, game=suite.windows_game)
        screen = pane.wait_for("Still running.")
        for name in ("graphics above", "grid below", "grid left", "grid right", "grid proportional",
                     "buffer above", "blank above", "pair above", "second root", "second status window",
                     "split of the status window", "split of the pair"):
            expect("%s: refused." % name in screen, "%s was not refused:\n%s" % (name, screen))
        for line in ("Root type 1.", "Tall status window: 28 rows of 50000000 asked.",
                     "Glk library error: image_draw: graphics not supported.", "Image drawn 0, graphics 0."):
            expect(line in screen, "no %r:\n%s" % (line, screen))
        expect(screen.split("\n")[0] == " Status", "the status window: %r" % screen.split("\n")[0])
        pane.type("again")
        pane.send("Enter")
        pane.wait_for("Again.")
        pane.type("quit")
        pane.send("Enter")
        screen = pane.wait_for("DONE")
        expect("The story window alone.\nBye." in screen, screen)
        expect(screen.split("\n")[0] == "", "the status window stayed: %r" % screen.split("\n")[0])
        expect(read_file(workdir, "status").strip() == "0", "status %s" % read_file(workdir, "status"))

    suite.run("odd windows are refused, not a crash", refused)


GROUPS = {name[len("group_"):]: function for name, function in globals().items() if name.startswith("group_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vellum", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("group", choices=sorted(GROUPS))
    options = parser.parse_args()
    if not shutil.which("tmux"):
        print("tmux is not installed; the terminal's tests are skipped")
        return SKIPPED
    suite = Suite(os.path.abspath(options.vellum), os.path.abspath(options.source))
    GROUPS[options.group](suite)
    if suite.failures:
        print("%d failed: %s" % (len(suite.failures), ", ".join(suite.failures)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
