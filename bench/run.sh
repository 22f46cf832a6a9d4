#!/bin/bash
# Runs the benchmark workloads and prints, for each, the median and fastest
# wall-clock time and the median peak memory (resident set) over several runs.
#
#   bench/run.sh [-n RUNS] [-t TURNS] [VELLUM]
#
# VELLUM is the interpreter to measure (default: build/vellum under the
# project root). RUNS is the number of runs per workload (default 5). TURNS is
# how many times the demo game script repeats its loop of commands (default
# 300; every loop is 12 commands).
#
# Workloads:
#   cpu      bench/cpu.ulx: integer arithmetic, loops, array access, calls
#   strings  bench/strings.ulx: about 45 MB of compressed strings, piped into a digest
#   game     games/demo.ulx driven by a long command script on the full
#            library parser, ending with the winning walkthrough
#
# Each run's output is checked (cpu against bench/expected/cpu.txt, strings
# against bench/expected/strings.sha256, game for the winning message), so a
# wrong interpreter cannot post a fast time unnoticed. Needs /usr/bin/time
# (Debian package "time"). For the comparison with a Z-machine interpreter
# on shared workloads see bench/peer.sh; for instruction counts, bench/count.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
runs=5
turns=300
while getopts "n:t:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    t) turns=$OPTARG ;;
    *) echo "usage: $0 [-n RUNS] [-t TURNS] [VELLUM]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
vellum=${1:-$root/build/vellum}

if [ ! -x "$vellum" ]; then
  echo "$0: no interpreter at $vellum (build it, or name it as the argument)" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "$0: /usr/bin/time is missing (install the Debian package \"time\")" >&2
  exit 2
fi
case $runs in ''|*[!0-9]*|0) echo "$0: RUNS must be a positive number" >&2; exit 2 ;; esac
case $turns in ''|*[!0-9]*) echo "$0: TURNS must be a number" >&2; exit 2 ;; esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The game script: open up the bindery, then loop through commands that
# leave the game as they found it, then finish the walkthrough from the shop.
{
  printf '%s\n' "search pot" "unlock door with key" "open door" "north" \
    "take lamp" "turn on lamp"
  for ((i = 0; i < turns; i++)); do
    printf '%s\n' "look" "examine books" "inventory" "north" "examine frame" \
      "take needle" "drop needle" "south" "turn off lamp" "turn on lamp" \
      "xyzzy" "wait"
  done
  sed -n '/^north$/,$p' "$root/games/demo-walkthrough.txt" | sed '1,3d'
} > "$work/game.in"
: > "$work/empty.in"

check_cpu() { cmp -s "$1" "$here/expected/cpu.txt"; }
check_strings() { [ "$(cut -d' ' -f1 "$1")" = "$(cat "$here/expected/strings.sha256")" ]; }
check_game() { grep -q "You have won" "$1"; }

# The median of the numbers on standard input, printed with the format $1.
median() {
  sort -n | awk -v fmt="$1" '{ v[NR] = $1 }
    END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf fmt "\n", m }'
}

printf '%-8s %6s %10s %10s %14s  %s\n' workload runs "median s" "fastest s" "peak RSS kB" output
status=0
for name in cpu strings game; do
  case $name in
    cpu)     image=$here/cpu.ulx;            input=$work/empty.in ;;
    strings) image=$here/strings.ulx;        input=$work/empty.in ;;
    game)    image=$root/games/demo.ulx;     input=$work/game.in ;;
  esac
  : > "$work/times"
  verdict=ok
  for ((r = 0; r < runs; r++)); do
    # The strings workload's output goes straight into its digest; the
    # others' output is small enough to keep in a file for checking.
    rc=0
    if [ $name = strings ]; then
      set +e
      /usr/bin/time -f '%e %M' -o "$work/time" \
        "$vellum" -q "$image" < "$input" 2> "$work/err" | sha256sum > "$work/out"
      rc=${PIPESTATUS[0]}
      set -e
    else
      /usr/bin/time -f '%e %M' -o "$work/time" \
        "$vellum" -q "$image" < "$input" > "$work/out" 2> "$work/err" || rc=$?
    fi
    [ $rc -eq 0 ] || verdict="exit status $rc"
    tail -n 1 "$work/time" >> "$work/times"
    if [ $rc -eq 0 ] && ! "check_$name" "$work/out"; then verdict="WRONG OUTPUT"; fi
  done
  [ "$verdict" = ok ] || status=1
  med=$(cut -d' ' -f1 "$work/times" | median %.2f)
  fast=$(cut -d' ' -f1 "$work/times" | sort -n | head -n 1)
  mem=$(cut -d' ' -f2 "$work/times" | median %d)
  printf '%-8s %6d %10s %10s %14s  %s\n' "$name" "$runs" "$med" "$fast" "$mem" "$verdict"
done
exit $status
