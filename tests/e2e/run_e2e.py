#!/usr/bin/env python3
"""End-to-end runner: starts the vellum program with arguments and standard
input and compares its standard output and exit status exactly.

    run_e2e.py --vellum PATH --fixtures DIR --source DIR CASEFILE...

Adding a case
-------------
Cases live in tests/e2e/cases/*.case; every case file is one CTest test
(e2e.<file name>), so related cases go together in one file. A case file
holds one or more cases, each starting with a "=== name" line, then
"key: value" lines, then sections:

    === two-file-names
    args: -q quit.ulx quit.ulx
    files: gen/quit.ulx
    status: 2
    --- stdin
    look
    --- stdout
    Vellum fatal error: You must supply exactly one game file.

Keys (all optional):
    args:    the command line after the program name, split like a shell
             would (quotes work, nothing is expanded). The program name is
             always "vellum".
    files:   fixture files copied into the case's working directory before
             it runs, by their base name: "gen/NAME" is a file written by
             tests/fixtures/make_fixtures.py, "src/PATH" a file of the source
             tree (e.g. src/tests/fixtures/inform/hello.ulx). An entry
             written "DEST=SOURCE" puts the file at the relative path DEST
             instead (e.g. games/demo.ulx=src/games/demo.ulx).
    status:  the expected exit status (default 0).
    pending: a reason; the case is skipped and reported as pending.
    stderr:  "any" allows output on standard error; by default it must be
             empty (sanitizer reports land there and fail the case).
    workdir: a name; the cases of one case file that give the same name
             run in one shared directory, in the order they are written,
             so a later run finds the files an earlier one wrote (a game
             saved in one process and restored in the next).
    drive:   prompt endings, split like args (e.g. ">" ": "): the lines of
             the stdin section are sent one at a time, each only once the
             output has grown and ends with one of them, as a program
             driving Vellum through pipes would; a prompt that does not
             arrive within DRIVE_LIMIT_SECONDS fails the case. After the
             last line, input ends at the next prompt.
    terminal: COLUMNSxROWS, optionally followed by "input": standard output
             is a pseudo-terminal of that size (output processing off, so
             the bytes are the program's own), and with "input" standard
             input is the same terminal, which echoes what is typed (use
             drive, so that lines are typed at the prompts). The locale
             variables LC_ALL, LC_CTYPE and LANG are cleared for these cases.
    env:     NAME=VALUE settings for the program's environment, split like
             args.

Sections run to the next "---" or "===" line or the end of the file, and
hold raw bytes: every line keeps its newline. Blank lines at the end of a
section only separate cases and are dropped; when the text really ends in
blank lines, close the section with a "--- end" line, which keeps
everything before it. "--- stdout -n" and "--- stdin -n" drop the final
newline of the section, for output that ends in a prompt. A missing section
means empty input or empty output. A line starting with "#" outside the
sections is a comment.

Each case runs in a fresh empty directory (files the game writes, such as
saved games, stay there and do not leak into other cases) unless it names a
shared workdir, with a time limit that only guards against hangs.
"""

import argparse
import difflib
import fcntl
import os
import select
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

HANG_LIMIT_SECONDS = 120
DRIVE_LIMIT_SECONDS = 20


class Case:
    def __init__(self, name, origin):
        self.name = name
        self.origin = origin
        self.keys = {}
        self.sections = {}


def parse_case_file(path):
    with open(path, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    cases = []
    current = None
    section = None
    strip_last = False

    def close_section(exact=False):
        if current is not None and section is not None:
            data = current.sections[section]
            if not exact:
                while data.endswith(b"\n\n") or data == b"\n":
                    data = data[:-1]
            if strip_last and data.endswith(b"\n"):
                data = data[:-1]
            current.sections[section] = data

    for number, raw in enumerate(lines, 1):
        where = "%s:%d" % (path, number)
        if raw.startswith(b"=== "):
            close_section()
            current = Case(raw[4:].strip().decode("utf-8"), where)
            cases.append(current)
            section = None
            continue
        if raw.startswith(b"--- "):
            if current is None:
                raise SystemExit("%s: section outside a case" % where)
            words = raw[4:].decode("utf-8").split()
            if words == ["end"]:
                close_section(exact=True)
                section = None
                continue
            close_section()
            if not words or words[0] not in ("stdin", "stdout") or words[1:] not in ([], ["-n"]):
                raise SystemExit("%s: unknown section line %r" % (where, raw))
            section = words[0]
            strip_last = words[1:] == ["-n"]
            if section in current.sections:
                raise SystemExit("%s: section %s given twice" % (where, section))
            current.sections[section] = b""
            continue
        if section is not None:
            current.sections[section] += raw
            continue
        text = raw.decode("utf-8").strip()
        if not text or text.startswith("#"):
            continue
        if current is None:
            raise SystemExit("%s: text before the first case" % where)
        key, sep, value = text.partition(":")
        key = key.strip()
        if not sep or key not in ("args", "files", "status", "pending", "stderr", "workdir",
                                  "drive", "terminal", "env"):
            raise SystemExit("%s: unknown line %r" % (where, text))
        current.keys[key] = value.strip()
    close_section()
    return cases


def show(data):
    return data.decode("latin-1").splitlines(keepends=True)


class Failure(Exception):
    pass


def open_terminal(spec):
    """A pseudo-terminal for a "terminal:" key; returns (master, slave, echo)."""
    words = spec.split()
    try:
        columns, rows = (int(n) for n in words[0].split("x"))
    except (IndexError, ValueError):
        raise Failure("terminal: %r is not COLUMNSxROWS" % spec)
    if words[1:] not in ([], ["input"]):
        raise Failure("terminal: %r: only \"input\" may follow the size" % spec)
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave, words[1:] == ["input"]


def run_program(argv, executable, stdin, cwd, terminal=None, prompts=None, env=None):
    """Runs the program; returns (stdout, stderr, status). With prompts, the
    lines of stdin are sent one at a time at the prompts (see "drive")."""
    master = slave = None
    typed_on_terminal = False
    if terminal:
        master, slave, typed_on_terminal = open_terminal(terminal)
        if typed_on_terminal and prompts is None:
            os.close(master)
            os.close(slave)
            raise Failure("typed input on the terminal needs drive:, so that lines are typed at the prompts")
    try:
        proc = subprocess.Popen(argv, executable=executable, cwd=cwd, env=env,
                                stdin=slave if typed_on_terminal else subprocess.PIPE,
                                stdout=slave if terminal else subprocess.PIPE,
                                stderr=subprocess.PIPE)
    finally:
        if slave is not None:
            os.close(slave)
    errors = []
    reader = threading.Thread(target=lambda: errors.append(proc.stderr.read()))
    reader.start()
    out_fd = master if terminal else proc.stdout.fileno()
    in_fd = master if typed_on_terminal else proc.stdin.fileno()
    lines = stdin.splitlines(keepends=True)
    if prompts is None:
        # Everything at once, from a thread, while the output is read here.
        def feed():
            try:
                proc.stdin.write(stdin)
                proc.stdin.close()
            except OSError:
                pass
        threading.Thread(target=feed, daemon=True).start()
        lines = []
    output = b""
    seen = 0  # how much output there was when the last line was sent
    input_open = prompts is not None
    start = last_progress = time.monotonic()
    try:
        while True:
            now = time.monotonic()
            if now - start > HANG_LIMIT_SECONDS:
                raise Failure("did not finish within %d seconds (hang?)" % HANG_LIMIT_SECONDS)
            if input_open and now - last_progress > DRIVE_LIMIT_SECONDS:
                raise Failure("no prompt within %d seconds; the output so far ends with %r"
                              % (DRIVE_LIMIT_SECONDS, output[-80:]))
            ready, _, _ = select.select([out_fd], [], [], 0.1)
            if ready:
                try:
                    data = os.read(out_fd, 65536)
                except OSError:  # the terminal's other side has closed
                    data = b""
                if not data:
                    break
                output += data
                last_progress = time.monotonic()
            if input_open and len(output) > seen and output.endswith(tuple(prompts)):
                seen = len(output)
                last_progress = time.monotonic()
                try:
                    if lines:
                        os.write(in_fd, lines.pop(0))
                    elif typed_on_terminal:
                        os.write(in_fd, b"\x04")  # end of file, typed at the start of a line
                        input_open = False
                    else:
                        proc.stdin.close()
                        input_open = False
                except OSError:  # the program has stopped reading
                    input_open = False
        proc.wait(timeout=HANG_LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        raise Failure("did not finish within %d seconds (hang?)" % HANG_LIMIT_SECONDS)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if master is not None:
            os.close(master)
        if not typed_on_terminal and not proc.stdin.closed:
            try:
                proc.stdin.close()
            except OSError:
                pass
        reader.join()
    return output, errors[0] if errors else b"", proc.returncode


def run_case(case, options, shared_dirs):
    """Returns (verdict, report) with verdict "pass", "fail" or "pending".
    shared_dirs maps workdir names to the directories of this case file."""
    if "pending" in case.keys:
        return "pending", case.keys["pending"]
    shared = case.keys.get("workdir")
    if shared:
        if shared not in shared_dirs:
            shared_dirs[shared] = tempfile.mkdtemp(prefix="vellum-e2e-")
        workdir = shared_dirs[shared]
    else:
        workdir = tempfile.mkdtemp(prefix="vellum-e2e-")
    try:
        for item in case.keys.get("files", "").split():
            dest, eq, item = item.rpartition("=")
            kind, _, rel = item.partition("/")
            if kind == "gen":
                source = os.path.join(options.fixtures, rel)
            elif kind == "src":
                source = os.path.join(options.source, rel)
            else:
                return "fail", "%s: files entry %r must start with gen/ or src/" % (case.origin, item)
            if not os.path.isfile(source):
                return "fail", "%s: fixture %s not found" % (case.origin, source)
            if not eq:
                dest = os.path.basename(rel)
            target = os.path.normpath(os.path.join(workdir, dest))
            if os.path.isabs(dest) or not target.startswith(workdir + os.sep):
                return "fail", "%s: files entry %r must stay inside the case's directory" % (case.origin, dest)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
        args = shlex.split(case.keys.get("args", ""))
        stdin = case.sections.get("stdin", b"")
        terminal = case.keys.get("terminal")
        prompts = case.keys.get("drive")
        env = None
        if terminal or "env" in case.keys:
            env = dict(os.environ)
            if terminal:
                for name in ("LC_ALL", "LC_CTYPE", "LANG"):
                    env.pop(name, None)
            for setting in shlex.split(case.keys.get("env", "")):
                name, eq, value = setting.partition("=")
                if not eq:
                    return "fail", "%s: env entry %r is not NAME=VALUE" % (case.origin, setting)
                env[name] = value
        try:
            if terminal is None and prompts is None:
                proc = subprocess.run(["vellum"] + args, executable=options.vellum, input=stdin,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      cwd=workdir, env=env, timeout=HANG_LIMIT_SECONDS)
                result = proc.stdout, proc.stderr, proc.returncode
            else:
                result = run_program(["vellum"] + args, options.vellum, stdin, workdir, terminal,
                                     None if prompts is None else [p.encode("latin-1")
                                                                   for p in shlex.split(prompts)],
                                     env)
        except subprocess.TimeoutExpired:
            return "fail", "did not finish within %d seconds (hang?)" % HANG_LIMIT_SECONDS
        except Failure as failure:
            return "fail", "%s: %s" % (case.origin, failure)
    finally:
        if not shared:
            shutil.rmtree(workdir, ignore_errors=True)

    out, err, status = result
    problems = []
    want_out = case.sections.get("stdout", b"")
    if out != want_out:
        diff = difflib.unified_diff(show(want_out), show(out),
                                    "expected stdout", "actual stdout", lineterm="")
        text = "".join(line if line.endswith("\n") else line + "\n" for line in diff)
        if len(want_out) + len(out) < 2000:
            # Short outputs also in bytes, to show spaces, newlines and codes.
            text += "expected bytes: %r\nactual bytes:   %r\n" % (want_out, out)
        problems.append("standard output differs:\n" + text)
    want_status = int(case.keys.get("status", "0"))
    if status != want_status:
        problems.append("exit status %d, expected %d\n" % (status, want_status))
    if err and case.keys.get("stderr") != "any":
        problems.append("unexpected standard error output:\n"
                        + err.decode("utf-8", "replace"))
    if problems:
        return "fail", "".join(problems)
    return "pass", ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vellum", required=True, help="the program under test")
    parser.add_argument("--fixtures", required=True, help="directory of generated fixtures")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("casefiles", nargs="+")
    options = parser.parse_args()
    # Cases run in their own directories, so every path must be absolute.
    options.vellum = os.path.abspath(options.vellum)
    options.fixtures = os.path.abspath(options.fixtures)
    options.source = os.path.abspath(options.source)

    counts = {"pass": 0, "fail": 0, "pending": 0}
    for path in options.casefiles:
        shared_dirs = {}
        try:
            for case in parse_case_file(path):
                verdict, report = run_case(case, options, shared_dirs)
                counts[verdict] += 1
                label = {"pass": "ok     ", "fail": "FAILED ", "pending": "pending"}[verdict]
                print("%s %s (%s)" % (label, case.name, case.origin))
                if report:
                    print("    " + report.replace("\n", "\n    ").rstrip())
        finally:
            for directory in shared_dirs.values():
                shutil.rmtree(directory, ignore_errors=True)
    print("%d passed, %d failed, %d pending" % (counts["pass"], counts["fail"], counts["pending"]))
    sys.stdout.flush()
    return 1 if counts["fail"] else 0


if __name__ == "__main__":
    sys.exit(main())
