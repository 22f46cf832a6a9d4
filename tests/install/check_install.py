#!/usr/bin/env python3
"""Installs a build into a fresh prefix and checks what lands there: the
program (which must run and tell its version), the manual page (every option
of --help, the exit statuses, the header's installed place) and the Inform 6
Glk header (the committed one, and usable: a small game compiled against it
runs, when the Inform 6 compiler is at hand), the C library: its header,
shared and static libraries and pkg-config file, with which a program of
its users (api_client.c) is built both ways and runs two games on two
threads, giving the program's own transcripts, and, when the build has it,
the Python module (it imports from its installed place, with the installed
libvellum, and plays a game).

    check_install.py --cmake CMAKE --build BUILD_DIR --source SOURCE_DIR --version VERSION
                     [--python-module DIR --python PYTHON]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

LIBRARY_VERSION = "1.0.4"

# Run by the interpreter the module was built for, from the installed
# directory alone: the module and the library it loads are the installed
# ones, and a game runs to its first wait.
MODULE_CHECK = """\
import sys, vellum
prefix, game = sys.argv[1], sys.argv[2]
assert vellum.__file__.startswith(prefix + "/"), vellum.__file__
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libvellum" in line}
assert libraries and all(path.startswith(prefix + "/") for path in libraries), libraries
with vellum.Session(open(game, "rb").read(), seed=1) as s:
    assert s.waiting == "line" and s.output, (s.waiting, s.output)
"""

GAME = """\
Include "infglk";
[ Main win;
  @setiosys 2 0;
  win = glk_window_open(0, 0, 0, wintype_TextBuffer, 0);
  glk_set_window(win);
  print "Compiled with the installed header.^";
];
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--python-module", help="where the Python module installs, under the prefix")
    parser.add_argument("--python", help="the interpreter the module was built for")
    parser.add_argument("--client-flag", action="append", default=[],
                        help="a flag the library's users need as well (a sanitizer build's)")
    options = parser.parse_args()

    problems = []
    with tempfile.TemporaryDirectory(prefix="vellum-install-") as prefix:
        done = subprocess.run([options.cmake, "--install", options.build, "--prefix", prefix],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            print(done.stdout.decode(errors="replace"))
            print("cmake --install failed with status %d" % done.returncode)
            return 1

        program = os.path.join(prefix, "bin", "vellum")
        page = os.path.join(prefix, "share", "man", "man6", "vellum.6")
        header = os.path.join(prefix, "share", "vellum", "infglk.h")
        for path in (program, page, header):
            if not os.path.isfile(path):
                problems.append("not installed: %s" % os.path.relpath(path, prefix))
        if problems:
            print("\n".join(problems))
            return 1

        # The program: runs from its new place and tells the build's version.
        if not os.access(program, os.X_OK):
            problems.append("bin/vellum is not executable")
        done = subprocess.run([program, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        want = "vellum %s\nTallow Glk library %s\n" % (options.version, LIBRARY_VERSION)
        if (done.returncode, done.stdout.decode(errors="replace")) != (0, want):
            problems.append("bin/vellum --version: status %d, output %r; expected 0, %r"
                            % (done.returncode, done.stdout, want))
        help_text = subprocess.run([program, "--help"], stdout=subprocess.PIPE).stdout.decode()

        # The manual page: filled in, with the usual sections, every option
        # the program offers, every exit status and the header's place.
        with open(page, encoding="utf-8") as f:
            roff = f.read()
        if "@" in roff:
            problems.append("vellum.6 keeps a placeholder: %r" % re.findall(r"@\w*@?", roff))
        if not roff.startswith(".TH VELLUM 6 ") or ("Vellum %s" % options.version) not in roff:
            problems.append("vellum.6: no .TH line naming page 6 and version %s" % options.version)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                        "EXAMPLES"):
            if not re.search(r"^\.SH %s$" % section, roff, re.M):
                problems.append("vellum.6: no %s section" % section)
        offered = re.findall(r"^  (-\S+)", help_text, re.M)
        if len(offered) < 8:
            problems.append("vellum --help lists only %r" % offered)
        for option in offered:
            if not re.search(r"^\.(B|BI) %s( |$)" % re.escape(option.replace("-", r"\-")), roff, re.M):
                problems.append("vellum.6: option %s has no entry" % option)
        exit_part = roff.partition(".SH EXIT STATUS")[2].partition(".SH ")[0]
        for status in ("0", "1", "2"):
            if not re.search(r"^\.B %s$" % status, exit_part, re.M):
                problems.append("vellum.6: exit status %s is not described" % status)
        if header not in roff:
            problems.append("vellum.6 does not name the installed header %s" % header)

        # The header: the committed one, and games compile against it.
        with open(header, "rb") as f, \
                open(os.path.join(options.source, "games", "lib", "infglk.h"), "rb") as g:
            if f.read() != g.read():
                problems.append("share/vellum/infglk.h differs from games/lib/infglk.h")
        inform = shutil.which("inform6")
        if inform:
            work = os.path.join(prefix, "game")
            os.mkdir(work)
            with open(os.path.join(work, "game.inf"), "w") as f:
                f.write(GAME)
            done = subprocess.run([inform, "-G", "-q", "+include_path=" + os.path.dirname(header),
                                   "game.inf", "game.ulx"], cwd=work,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                problems.append("a game including the installed header does not compile:\n"
                                + done.stdout.decode(errors="replace"))
            else:
                done = subprocess.run([program, "-q", "game.ulx"], cwd=work, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                if (done.returncode, done.stdout) != (0, b"Compiled with the installed header.\n"):
                    problems.append("the compiled game: status %d, output %r"
                                    % (done.returncode, done.stdout))
        else:
            print("inform6 not found: the header is not compiled against")

        check_library(prefix, program, options.source, options.client_flag, problems)

        if options.python_module:
            modules = os.path.join(prefix, options.python_module)
            env = dict(os.environ, PYTHONPATH=modules, PYTHONDONTWRITEBYTECODE="1")
            done = subprocess.run([options.python, "-c", MODULE_CHECK, os.path.realpath(prefix),
                                   os.path.join(options.source, "games", "demo.ulx")],
                                  cwd=prefix, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                problems.append("the installed Python module in %s:\n%s"
                                % (options.python_module, done.stdout.decode(errors="replace")))

    if problems:
        print("\n".join(problems))
        return 1
    print("installed and checked: bin/vellum, share/man/man6/vellum.6, share/vellum/infglk.h, "
          "include/vellum.h, the libraries and vellum.pc"
          + (", the Python module" if options.python_module else ""))
    return 0


def check_library(prefix, program, source, client_flags, problems):
    """The C library as its users get it: pkg-config finds it, a program
    builds against the shared library and against the static one, and its
    transcripts of two games run at once on two threads are the program's."""
    libdir = None
    for candidate in ("lib", "lib64") + tuple(os.path.join("lib", d) for d in
                                               os.listdir(os.path.join(prefix, "lib"))
                                               if os.path.isdir(os.path.join(prefix, "lib", d))):
        if os.path.isfile(os.path.join(prefix, candidate, "pkgconfig", "vellum.pc")):
            libdir = os.path.join(prefix, candidate)
            break
    if libdir is None:
        problems.append("not installed: lib/pkgconfig/vellum.pc")
        return
    for path in (os.path.join(prefix, "include", "vellum.h"), os.path.join(libdir, "libvellum.a"),
                 os.path.join(libdir, "libvellum.so")):
        if not os.path.exists(path):
            problems.append("not installed: %s" % os.path.relpath(path, prefix))
    compiler = shutil.which("cc") or shutil.which("gcc")
    pkg_config = shutil.which("pkg-config")
    if problems or not compiler or not pkg_config:
        if not problems:
            print("no C compiler or pkg-config: the library is not built against")
        return

    environment = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))

    def flags(*what):
        done = subprocess.run([pkg_config, *what, "vellum"], env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0:
            problems.append("pkg-config %s vellum: %s" % (" ".join(what), done.stderr.decode()))
        return done.stdout.decode().split()

    client = os.path.join(source, "tests", "install", "api_client.c")
    work = os.path.join(prefix, "client")
    os.mkdir(work)
    shared = os.path.join(work, "client-shared")
    static = os.path.join(work, "client-static")
    # The static library with what it needs besides, taken from its Libs.private.
    others = [f for f in flags("--static", "--libs") if f != "-lvellum" and not f.startswith("-L")]
    builds = (
        (shared, [compiler, "-std=c99", "-Wall", "-Werror", "-pthread", *client_flags, client, "-o", shared]
         + flags("--cflags") + flags("--libs")),
        (static, [compiler, "-std=c99", "-Wall", "-Werror", "-pthread", *client_flags, client, "-o", static]
         + flags("--cflags") + [os.path.join(libdir, "libvellum.a")] + others),
    )
    games = []
    for game, commands in (("games/demo.ulx", "games/demo-walkthrough.txt"), ("keys", None)):
        if commands is None:
            # A game that waits for single keys.
            commands = os.path.join(work, "keys.txt")
            with open(commands, "w") as f:
                f.write("a\nZ\n\nq\n")
            game = "tests/fixtures/inform/keys.ulx"
        games.append((os.path.join(source, game), os.path.join(source, commands)))
    for binary, command in builds:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            problems.append("%s does not build against the installed library:\n%s"
                            % (os.path.basename(binary), done.stdout.decode(errors="replace")))
            continue
        out = os.path.join(work, os.path.basename(binary))
        arguments = [binary, out] + [path for pair in games for path in pair]
        done = subprocess.run(arguments, env=dict(environment, LD_LIBRARY_PATH=libdir),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode != 0:
            problems.append("%s: status %d\n%s" % (os.path.basename(binary), done.returncode,
                                                  done.stderr.decode(errors="replace")))
            continue
        for number, (game, commands) in enumerate(games, 1):
            with open(commands, "rb") as f:
                typed = subprocess.run([program, "-q", "-s", "1", game], stdin=f,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            with open("%s.%d" % (out, number), "rb") as f:
                transcript = f.read()
            if transcript != typed.stdout:
                problems.append("%s: the transcript of %s differs from the program's"
                                % (os.path.basename(binary), os.path.basename(game)))


if __name__ == "__main__":
    sys.exit(main())
