#!/usr/bin/env python3
"""Time to the first prompt, and peak memory, of one or more interpreters.

    bench/startup_time.py [-n RUNS] [-p PROMPT] GAME VELLUM [VELLUM ...]

Each run starts `VELLUM -q GAME` with standard input and output on pipes,
reads its output until it ends with the prompt (default ">"), which is when
the game first waits for a command, and then closes standard input so that
the run ends. The runs of the interpreters are interleaved, so that the
machine's load falls on all of them alike. Printed per interpreter: the
median and fastest time to the prompt in milliseconds, and the median peak
resident memory up to the prompt (VmHWM) in kB.

Compare against a program that does nothing (`/bin/true` as VELLUM is
refused: it never prompts), by looking at the spread between the rows
rather than at the absolute figures: process start-up on a shared machine
alone costs a millisecond or more.
"""
import argparse
import os
import select
import statistics
import sys
import time


def peak_rss(pid):
    """The process's peak resident memory so far, in kB (VmHWM)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def one_run(vellum, game, prompt):
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [
        (os.POSIX_SPAWN_DUP2, in_r, 0),
        (os.POSIX_SPAWN_DUP2, out_w, 1),
        (os.POSIX_SPAWN_DUP2, devnull, 2),
    ]
    start = time.perf_counter()
    pid = os.posix_spawn(vellum, [vellum, "-q", game], os.environ, file_actions=actions)
    os.close(in_r)
    os.close(out_w)
    os.close(devnull)
    seen = b""
    prompt_at = None
    while True:
        ready, _, _ = select.select([out_r], [], [], 10.0)
        if not ready:
            break
        chunk = os.read(out_r, 65536)
        if not chunk:
            break
        seen = (seen + chunk)[-64:]
        if seen.endswith(prompt):
            prompt_at = time.perf_counter()
            peak = peak_rss(pid)
            break
    os.close(in_w)
    while os.read(out_r, 65536):
        pass
    os.close(out_r)
    _, status = os.waitpid(pid, 0)
    if prompt_at is None:
        sys.exit(f"{vellum}: no prompt {prompt!r} (status {status})")
    return (prompt_at - start) * 1000.0, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--runs", type=int, default=51)
    parser.add_argument("-p", "--prompt", default=">")
    parser.add_argument("game")
    parser.add_argument("vellum", nargs="+")
    args = parser.parse_args()
    prompt = args.prompt.encode()
    results = {v: [] for v in args.vellum}
    for v in args.vellum:  # one warm-up run each
        one_run(v, args.game, prompt)
    for _ in range(args.runs):
        for v in args.vellum:
            results[v].append(one_run(v, args.game, prompt))
    print(f"{'interpreter':40} {'median ms':>10} {'fastest ms':>11} {'peak RSS kB':>12}")
    for v, runs in results.items():
        times = [t for t, _ in runs]
        rss = [m for _, m in runs]
        print(f"{v:40} {statistics.median(times):10.2f} {min(times):11.2f} {int(statistics.median(rss)):12d}")


if __name__ == "__main__":
    main()
