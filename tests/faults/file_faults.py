#!/usr/bin/env python3
"""File-system faults at every point of a save, a transcript and a command
record, through the fault layer of tests/support/fsfault.cpp.

Each scenario plays the demo game once without faults, then again for
N = 1, 2, ... with the Nth counted call that opens, writes, syncs, renames or
links a file failing, until a run in which no call failed. For each run what
the game told the player must match what is on the disk:

  save        "Ok." only when the file there is a whole save that restores
              to the state saved, and then no library error; "Save failed."
              only with the old save byte for byte as it was, or with no
              file at all where there was none; nothing left beside it
              either way.
  transcript  a file that failed to open is the game's "failed" message and
  record      no file; a failed write is one library error line, the file
              holds a beginning of what it would have held and nothing
              after, and the game's own output is otherwise unchanged; no
              error line means the whole file.
  data        a fixture game (tests/fixtures/inform/data.inf) writes a data
              file in blocks and prints the count its close gave: the count
              is what the file holds, a beginning of the whole, with one
              error line when that is not all of it.

Each runs with two errnos, and saves also as on a file system without
unnamed files (O_TMPFILE), where the replacement has a name of its own.
"""

import argparse
import errno
import os
import shutil
import subprocess
import sys
import tempfile

LIBRARY_ERROR = "Glk library error: "


class Runner:
    def __init__(self, vellum, game, preload):
        self.vellum = vellum
        self.game = game
        self.preload = preload
        self.fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                                     "inform")

    def layer_env(self):
        """The environment with the fault layer loaded. In the sanitizer
        build its run-time library wants to come first, and its leak check,
        which stops the program from a task of its own, cannot run under the
        layer's filter."""
        return dict(os.environ, LD_PRELOAD=self.preload,
                    ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
                    + ":verify_asan_link_order=0:detect_leaks=0")

    def run(self, workdir, lines, fault=None, error=errno.EIO, no_tmpfile=False, log=None, game=None):
        env = dict(os.environ)
        if fault is not None:
            env = self.layer_env()
            env["FSFAULT_AT"] = str(fault)
            env["FSFAULT_ERRNO"] = str(error)
            env["FSFAULT_LOG"] = log
            if no_tmpfile:
                env["FSFAULT_NO_TMPFILE"] = "1"
        proc = subprocess.run([self.vellum, "-q", game or self.game], cwd=workdir, env=env,
                              input="".join(line + "\n" for line in lines).encode(),
                              capture_output=True, timeout=60)
        return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode()


def reply_to(stdout, prompt):
    """The game's words after a prompt, up to its next command prompt."""
    at = stdout.find(prompt)
    if at < 0:
        return None
    rest = stdout[at + len(prompt):]
    end = rest.find("\n>")
    return rest if end < 0 else rest[:end]


class Faults:
    """Runs one scenario at every fault point; collects what went wrong."""

    def __init__(self, runner, root):
        self.runner = runner
        self.root = root
        self.failures = []
        self.points = 0

    def fail(self, where, what):
        self.failures.append(f"{where}: {what}")

    def each_fault(self, name, lines, prepare, check, errors, no_tmpfile=False, game=None):
        for error in errors:
            n = 1
            while True:
                workdir = os.path.join(self.root, f"{name}-{errno.errorcode[error]}-{n}")
                os.mkdir(workdir)
                prepare(workdir)
                log = os.path.join(self.root, f"{name}-{errno.errorcode[error]}-{n}.log")
                status, stdout, stderr = self.runner.run(workdir, lines, fault=n, error=error,
                                                         no_tmpfile=no_tmpfile, log=log, game=game)
                failed = ""
                if os.path.exists(log):
                    with open(log) as f:
                        failed = next((l[2:].strip() for l in f if l.startswith("! ")), "")
                where = f"{name}, {errno.errorcode[error]} at call {n} ({failed or 'none failed'})"
                if status != 0:
                    self.fail(where, f"exit status {status}, stderr {stderr!r}")
                else:
                    check(where, workdir, stdout, bool(failed))
                if not failed:
                    break
                self.points += 1
                n += 1
                if n > 500:
                    self.fail(where, "no end to the counted calls")
                    break


def listing(workdir):
    return sorted(os.listdir(workdir))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def save_scenario(faults, runner, root):
    # The old save: the key found, the door still locked.
    base = os.path.join(root, "save-base")
    os.mkdir(base)
    runner.run(base, ["search pot", "save", "old", "quit", "y"])
    old = read(os.path.join(base, "old.glksave"))
    # The new one: inside the shop.
    lines = ["search pot", "unlock door with key", "open door", "north", "save", "bindery",
             "quit", "y"]
    restore = ["restore", "bindery", "look", "quit", "y"]

    def prepare(workdir):
        with open(os.path.join(workdir, "bindery.glksave"), "wb") as f:
            f.write(old)

    def check(where, workdir, stdout, failed, first=False):
        reply = reply_to(stdout, "Enter saved game to store: ")
        if reply is None:
            faults.fail(where, "no save prompt")
            return
        told_ok = "Ok." in reply
        told_failed = "Save failed." in reply
        if told_ok == told_failed:
            faults.fail(where, f"the game was told neither or both: {reply!r}")
            return
        if listing(workdir) != ([] if first and told_failed else ["bindery.glksave"]):
            faults.fail(where, f"files left: {listing(workdir)}")
        if told_failed:
            if not first and read(os.path.join(workdir, "bindery.glksave")) != old:
                faults.fail(where, "a failed save changed the old one")
            return
        if LIBRARY_ERROR in stdout:
            faults.fail(where, f"a save told done came with an error: {reply!r}")
        _, restored, _ = runner.run(workdir, restore)
        answer = reply_to(restored, "Enter saved game to load: ")
        if answer is None or "Ok." not in answer or "\nFront Shop\n" not in restored:
            faults.fail(where, f"a save told done does not restore: {answer!r}")

    errors = [errno.ENOSPC, errno.EIO]
    faults.each_fault("save", lines, prepare, check, errors)
    faults.each_fault("save-named", lines, prepare, check, errors, no_tmpfile=True)
    # A first save, with no file to replace: a failed one leaves none.
    first = lambda where, workdir, stdout, failed: check(where, workdir, stdout, failed, first=True)
    faults.each_fault("first-save", lines, lambda workdir: None, first, errors)
    faults.each_fault("first-save-named", lines, lambda workdir: None, first, errors, no_tmpfile=True)


def writing_scenario(faults, runner, root, name, start, stop, prompt, file, what, refused):
    """A transcript or command record started, written to and stopped."""
    lines = [start, os.path.splitext(file)[0]] + ["look"] * 12 + [stop, "quit", "y"]
    base = os.path.join(root, name + "-base")
    os.mkdir(base)
    _, whole_stdout, _ = runner.run(base, lines)
    whole = read(os.path.join(base, file))
    write_error = f"{LIBRARY_ERROR}{what}: unable to write to the file ("

    def check(where, workdir, stdout, failed):
        if prompt not in stdout:
            faults.fail(where, "no prompt for the file")
            return
        if refused in stdout:
            expected = f"{prompt}{LIBRARY_ERROR}stream_open_file: unable to open file.\n{refused}"
            if expected not in stdout or stdout.count(LIBRARY_ERROR) != 1:
                faults.fail(where, f"a refused file was not told once: {stdout!r}")
            if listing(workdir):
                faults.fail(where, f"files left after a refused open: {listing(workdir)}")
            return
        # An error line starts where the library's words do: after a prompt
        # or wherever the output was when the write failed.
        errors = [l[l.index(LIBRARY_ERROR):] for l in stdout.split("\n") if LIBRARY_ERROR in l]
        if listing(workdir) != [file]:
            faults.fail(where, f"files: {listing(workdir)}")
            return
        contents = read(os.path.join(workdir, file))
        if not errors:
            if contents != whole:
                faults.fail(where, "no error, yet the file is not whole")
            if stdout != whole_stdout:
                faults.fail(where, "the game's output changed")
            return
        if len(errors) != 1 or not errors[0].startswith(write_error):
            faults.fail(where, f"not one write error line: {errors}")
            return
        if stdout.replace(errors[0] + "\n", "", 1) != whole_stdout:
            faults.fail(where, "the game's own output changed")
        if not whole.startswith(contents) or contents == whole:
            faults.fail(where, f"the file went on after the error ({len(contents)} of "
                               f"{len(whole)} bytes)")

    faults.each_fault(name, lines, lambda workdir: None, check, [errno.ENOSPC, errno.EIO])


def data_scenario(faults, runner, root):
    game = os.path.join(runner.fixtures, "data.ulx")
    base = os.path.join(root, "data-base")
    os.mkdir(base)
    _, whole_stdout, _ = runner.run(base, [], game=game)
    whole = read(os.path.join(base, "data.glkdata"))
    if whole_stdout != f"Wrote {len(whole)}.\n":
        faults.fail("data", f"without faults: {whole_stdout!r}")
    write_error = f"{LIBRARY_ERROR}data file: unable to write to the file ("

    def check(where, workdir, stdout, failed):
        errors = [l for l in stdout.split("\n") if l.startswith(LIBRARY_ERROR)]
        if stdout.endswith("No file.\n"):
            if errors != [LIBRARY_ERROR + "stream_open_file: unable to open file."] or listing(workdir):
                faults.fail(where, f"a refused file: {stdout!r}, files {listing(workdir)}")
            return
        told = stdout.split("\n")[-2]
        if listing(workdir) != ["data.glkdata"] or not told.startswith("Wrote "):
            faults.fail(where, f"{stdout!r}, files {listing(workdir)}")
            return
        contents = read(os.path.join(workdir, "data.glkdata"))
        if told != f"Wrote {len(contents)}.":
            faults.fail(where, f"the close counted {told!r} of a file of {len(contents)} bytes")
        if not whole.startswith(contents):
            faults.fail(where, "the file holds other bytes")
        if contents == whole:
            if errors:
                faults.fail(where, f"a whole file, yet {errors}")
        elif len(errors) != 1 or not errors[0].startswith(write_error):
            faults.fail(where, f"not one write error line: {errors}")

    faults.each_fault("data", [], lambda workdir: None, check, [errno.ENOSPC, errno.EIO], game=game)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--vellum", required=True)
    parser.add_argument("--preload", required=True)
    parser.add_argument("--game", required=True)
    parser.add_argument("scenario", choices=["save", "transcript", "record", "data"])
    args = parser.parse_args()
    runner = Runner(os.path.abspath(args.vellum), os.path.abspath(args.game),
                    os.path.abspath(args.preload))
    # The layer ends a program it cannot set itself up in with status 125
    # (a system without seccomp filters): nothing to test there.
    probe = subprocess.run([runner.vellum, "--version"], capture_output=True,
                           env=runner.layer_env(), timeout=60)
    if probe.returncode == 125:
        print("the fault layer cannot set itself up here: skipped")
        return 77
    root = tempfile.mkdtemp(prefix="vellum-faults-")
    faults = Faults(runner, root)
    try:
        if args.scenario == "save":
            save_scenario(faults, runner, root)
        elif args.scenario == "transcript":
            writing_scenario(faults, runner, root, "transcript", "script", "script off",
                             "Enter transcript file to store: ", "notes.txt", "transcript",
                             "Attempt to begin transcript failed.")
        elif args.scenario == "data":
            data_scenario(faults, runner, root)
        else:
            writing_scenario(faults, runner, root, "record", "recording", "recording off",
                             "Enter command record file to store: ", "cmds.txt",
                             "command record", "[Command recording failed.]")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if faults.points == 0:
        faults.fail(args.scenario, "no call was counted: the fault layer did not load")
    for failure in faults.failures:
        print(failure)
    print(f"{faults.points} fault points, {len(faults.failures)} faults found")
    return 1 if faults.failures else 0


if __name__ == "__main__":
    sys.exit(main())
