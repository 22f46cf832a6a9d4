#!/usr/bin/env python3
"""Differential check of the instruction cache: compiles the benchmark
workloads (a CPU loop, an Inform 6 library game driven by 2,880 commands, the
Inform 7 runtime driven by 3,000 commands) and runs each through the program
under test and through the same program with the cache off; their standard
output and exit status must be the same, byte for byte.

    differential.py --vellum PATH --plain PATH --source DIR [--commands N]

--commands keeps only the first N commands of each script (for slow builds).
"""

import argparse
import os
import subprocess
import sys
import tempfile


def compile_workload(source_dir, inf, out, work):
    lib = os.path.join(source_dir, "games", "lib")
    args = ["inform6", "-G", "-q", "-w", "+include_path=%s,/usr/share/inform6/library" % lib,
            os.path.join(source_dir, "bench", "peer", inf), out]
    done = subprocess.run(args, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0 or not os.path.exists(out):
        sys.exit("inform6 could not compile %s:\n%s" % (inf, done.stdout.decode(errors="replace")))


def run(program, game, commands, work):
    done = subprocess.run(["vellum", "-q", game], executable=program, input=commands, cwd=work,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800)
    return done.returncode, done.stdout, done.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vellum", required=True)
    parser.add_argument("--plain", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--commands", type=int, default=0)
    options = parser.parse_args()
    peer = os.path.join(options.source, "bench", "peer")
    workloads = [("cpu", "cpu.inf", None), ("parser", "parser.inf", "parser.cmds"),
                 ("i7", "i7-runtime.inf", "i7.cmds")]
    failed = False
    with tempfile.TemporaryDirectory() as work:
        for name, inf, cmds in workloads:
            game = os.path.join(work, name + ".ulx")
            compile_workload(options.source, inf, game, work)
            commands = b""
            if cmds:
                with open(os.path.join(peer, cmds), "rb") as f:
                    lines = f.read().splitlines(keepends=True)
                if options.commands:
                    lines = lines[:options.commands]
                commands = b"".join(lines)
            cached = run(options.vellum, game, commands, work)
            plain = run(options.plain, game, commands, work)
            if cached != plain:
                failed = True
                print("%s: the outputs differ (status %d and %d, %d and %d bytes, stderr %r / %r)"
                      % (name, cached[0], plain[0], len(cached[1]), len(plain[1]),
                         cached[2][-300:], plain[2][-300:]))
                for i, (a, b) in enumerate(zip(cached[1], plain[1])):
                    if a != b:
                        print("  first difference at byte %d: %r / %r" %
                              (i, cached[1][max(0, i - 80):i + 80], plain[1][max(0, i - 80):i + 80]))
                        break
            elif cached[2]:
                failed = True
                print("%s: output on standard error: %r" % (name, cached[2][-500:]))
            else:
                print("%s: %d bytes, the same" % (name, len(cached[1])))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
