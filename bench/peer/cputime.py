#!/usr/bin/env python3
"""Runs a command and prints its cpu time and wall time.

    cputime.py [-r RUNS] INPUT OUTPUT COMMAND [ARG...]

Runs COMMAND (a path, not looked up) RUNS times (default 1), each time with
standard input read from INPUT and standard output written to OUTPUT
(standard error passes through), and prints one line per run: the cpu time
(user + system) and the wall time, in seconds with six decimals. The cpu time
is the kernel's account of that one process, to the microsecond, which shell
timing (10 ms steps with /usr/bin/time) cannot give for runs of a few
milliseconds. Exits 1, after the lines of the runs that ended well, as soon as
a run cannot start or ends with a non-zero status or a signal; 2 on a wrong
command line.
"""
import os
import sys
import time


def main(argv):
    runs = 1
    if len(argv) >= 2 and argv[0] == "-r":
        if not argv[1].isdigit() or int(argv[1]) == 0:
            print("cputime.py: RUNS must be a positive number", file=sys.stderr)
            return 2
        runs = int(argv[1])
        argv = argv[2:]
    if len(argv) < 3:
        print("usage: cputime.py [-r RUNS] INPUT OUTPUT COMMAND [ARG...]", file=sys.stderr)
        return 2
    input_path, output_path, command = argv[0], argv[1], argv[2:]
    for _ in range(runs):
        try:
            with open(input_path, "rb") as stdin, open(output_path, "wb") as stdout:
                start = time.perf_counter()
                pid = os.posix_spawn(command[0], command, os.environ, file_actions=[
                    (os.POSIX_SPAWN_DUP2, stdin.fileno(), 0),
                    (os.POSIX_SPAWN_DUP2, stdout.fileno(), 1),
                ])
                _, status, usage = os.wait4(pid, 0)
                wall = time.perf_counter() - start
        except OSError as e:
            print(f"cputime.py: {command[0]}: {e.strerror}", file=sys.stderr)
            return 1
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            how = f"signal {-code}" if code < 0 else f"exit status {code}"
            print(f"cputime.py: {command[0]} ended with {how}", file=sys.stderr)
            return 1
        print(f"{usage.ru_utime + usage.ru_stime:.6f} {wall:.6f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
