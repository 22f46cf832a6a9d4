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
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

HANG_LIMIT_SECONDS = 120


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
        if not sep or key not in ("args", "files", "status", "pending", "stderr", "workdir"):
            raise SystemExit("%s: unknown line %r" % (where, text))
        current.keys[key] = value.strip()
    close_section()
    return cases


def show(data):
    return data.decode("latin-1").splitlines(keepends=True)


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
        try:
            proc = subprocess.run(["vellum"] + args, executable=options.vellum,
                                  input=case.sections.get("stdin", b""),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  cwd=workdir, timeout=HANG_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            return "fail", "did not finish within %d seconds (hang?)" % HANG_LIMIT_SECONDS
    finally:
        if not shared:
            shutil.rmtree(workdir, ignore_errors=True)

    problems = []
    want_out = case.sections.get("stdout", b"")
    if proc.stdout != want_out:
        diff = difflib.unified_diff(show(want_out), show(proc.stdout),
                                    "expected stdout", "actual stdout", lineterm="")
        text = "".join(line if line.endswith("\n") else line + "\n" for line in diff)
        if len(want_out) + len(proc.stdout) < 2000:
            # Short outputs also in bytes, to show spaces, newlines and codes.
            text += "expected bytes: %r\nactual bytes:   %r\n" % (want_out, proc.stdout)
        problems.append("standard output differs:\n" + text)
    want_status = int(case.keys.get("status", "0"))
    if proc.returncode != want_status:
        problems.append("exit status %d, expected %d\n" % (proc.returncode, want_status))
    if proc.stderr and case.keys.get("stderr") != "any":
        problems.append("unexpected standard error output:\n"
                        + proc.stderr.decode("utf-8", "replace"))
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
