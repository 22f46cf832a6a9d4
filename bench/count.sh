#!/bin/bash
# Counts the host instructions Vellum executes on each peer workload
# (bench/peer/) under callgrind: a figure that, unlike a time, does not
# depend on the machine's load, so that engine changes can be compared on a
# shared machine.
#
#   bench/count.sh [-w WORKLOADS] [VELLUM [NEW_VELLUM]]
#
# VELLUM defaults to build/vellum under the project root. With two
# interpreters it runs both on each workload (side by side, two callgrind
# processes at a time) and prints both counts and NEW/OLD.
#
# Under callgrind a run is about 50 times slower, so the long workloads are
# shortened, always in the same way:
#   cpu       cpu.inf with a tenth of the repetitions of each loop (4 x fib,
#             40 x primes, 3 x sort; the same three lines of output)
#   text      text.inf, whole
#   parser    parser.inf with the first 288 lines of parser.cmds
#   i7        the Inform 7 runtime with the first 300 lines of i7.cmds
#   i7-start  the Inform 7 runtime with no input: start-up to the first prompt
#   i7-undo   the Inform 7 runtime with the i7 input and `undo` after every
#             fifth command (60 undos), for the cost of taking a turn back
# (WORKLOADS is a comma-separated choice of these names.) The counts include
# the program's own loading and exit, which are the same for every workload;
# the same binary's counts repeat to within about 0.01 % (a few hundred
# instructions of a start-up that depend on the environment).
# Every run's output is checked as bench/peer.sh checks it. Installs
# inform6-compiler, inform6-library and valgrind when missing (through
# apt-get, as root or with sudo).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
workloads=cpu,text,parser,i7,i7-start,i7-undo
usage() { echo "usage: $0 [-w WORKLOADS] [VELLUM [NEW_VELLUM]]" >&2; exit 2; }
while getopts "w:" opt; do
  case $opt in
    w) workloads=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
(($# <= 2)) || usage
interpreters=("${1:-$root/build/vellum}")
(($# < 2)) || interpreters+=("$2")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=peer/common.sh
. "$here/peer/common.sh"

chosen=$(pick_workloads "$workloads" "cpu text parser i7 i7-start i7-undo")
for v in "${interpreters[@]}"; do
  [ -x "$v" ] || die "no interpreter at $v (build it, or name it as an argument)"
done
need_packages inform6-compiler inform6-library valgrind

build_glulx
sed 's/k<40 :/k<4 :/; s/k<400 :/k<40 :/; s/k<30 :/k<3 :/' "$peer/cpu.inf" > "$work/cpu-count.inf"
[ "$(diff "$peer/cpu.inf" "$work/cpu-count.inf" | grep -c '^>')" -eq 3 ] \
  || die "cpu.inf no longer has the three loops this script shortens"
inform "$work/cpu-count.inf" "$work/cpu-count.ulx" -G
: > "$work/empty"
head -n 288 "$peer/parser.cmds" > "$work/parser-count.cmds"
head -n 300 "$peer/i7.cmds" > "$work/i7-count.cmds"
awk '{ print } NR % 5 == 0 { print "undo" }' "$work/i7-count.cmds" > "$work/i7-undo.cmds"

# count INDEX NAME IMAGE INPUT: runs interpreter INDEX under callgrind and
# leaves its instruction count in $work/NAME.INDEX.count.
count() {
  local out=$work/$2.$1
  valgrind --tool=callgrind -q --callgrind-out-file="$out.cg" \
    "${interpreters[$1]}" -q "$3" < "$4" > "$out" 2> "$out.err"
  awk '$1 == "summary:" { print $2 }' "$out.cg" > "$out.count"
}

for i in "${!interpreters[@]}"; do echo "vellum $((i + 1)): ${interpreters[$i]}"; done
if ((${#interpreters[@]} == 1)); then
  printf '%-9s %16s\n' workload instructions
else
  printf '%-9s %16s %16s %9s\n' workload "vellum 1" "vellum 2" "2 / 1"
fi
for name in $chosen; do
  case $name in
    cpu)      image=$work/cpu-count.ulx; input=$work/empty;             check=cpu ;;
    text)     image=$work/text.ulx;      input=$work/empty;             check=text ;;
    parser)   image=$work/parser.ulx;    input=$work/parser-count.cmds; check=parser-count ;;
    i7)       image=$work/i7.ulx;        input=$work/i7-count.cmds;     check=i7-count ;;
    i7-start) image=$work/i7.ulx;        input=$work/empty;             check=i7-start ;;
    i7-undo)  image=$work/i7.ulx;        input=$work/i7-undo.cmds;      check=i7-undo ;;
  esac
  pids=()
  for i in "${!interpreters[@]}"; do
    count "$i" "$name" "$image" "$input" &
    pids+=($!)
  done
  # Both runs end before either is judged, so that none outlives the script.
  failed=()
  for i in "${!interpreters[@]}"; do
    wait "${pids[$i]}" || failed+=("$i")
  done
  for i in "${failed[@]}"; do
    cat "$work/$name.$i.err" >&2
    die "${interpreters[$i]} failed on $name under callgrind"
  done
  counts=()
  for i in "${!interpreters[@]}"; do
    out=$work/$name.$i
    require_output vellum "$check" "$out" "$input"
    counts+=("$(cat "$out.count")")
    [ -n "${counts[$i]}" ] || die "callgrind gave no count for $name"
  done
  if ((${#counts[@]} == 1)); then
    printf '%-9s %16d\n' "$name" "${counts[0]}"
  else
    printf '%-9s %16d %16d %9.3f\n' "$name" "${counts[0]}" "${counts[1]}" \
      "$(awk -v a="${counts[0]}" -v b="${counts[1]}" 'BEGIN { print b / a }')"
  fi
done
