#!/bin/bash
# Times Vellum against a mature Z-machine interpreter, Debian's dfrotz, on
# the same Inform 6 programs compiled for both machines (bench/peer/), and
# against the native C build of the cpu loops.
#
#   bench/peer.sh [-n PAIRS] [-s STARTS] [-w WORKLOADS] [VELLUM]
#
# VELLUM is the interpreter to measure (default: build/vellum under the
# project root). For each workload (cpu, text, parser, i7; WORKLOADS is a
# comma-separated choice of them) it runs Vellum once under /usr/bin/time for
# its peak resident memory, then PAIRS (default 5) interleaved pairs: Vellum,
# dfrotz, Vellum, dfrotz, ... (and the native cpu loops after each pair of the
# cpu workload). It prints the medians of the cpu times (user + system), the
# median of the pairs' Vellum/dfrotz ratios with their range, for cpu the
# median ratio to native C, and the peak memory against the budget: the
# image's memory (its ENDMEM) + its stack size + 4 MiB.
#
# Then the time to the first prompt of the Inform 7 runtime: the cpu time of
# a run whose standard input is empty, so that it ends at the first line
# input, with all the work of start-up and exit; the median of STARTS
# (default 21) interleaved runs of each interpreter, with the median wall time.
#
# Every run's output is checked (see bench/peer/common.sh), so a wrong
# interpreter cannot post a fast time: the script stops with an error
# instead. It installs what it needs when missing (frotz, inform6-compiler,
# inform6-library, gcc, libc6-dev, python3, time; through apt-get, as root or
# with sudo) and builds the workloads in a temporary folder. Cpu times come
# from bench/peer/cputime.py (to the microsecond). Absolute times on a shared
# machine swing by 25 %; the interleaved ratios much less. For instruction
# counts, which do not depend on the machine's load, see bench/count.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
pairs=5
starts=21
workloads=cpu,text,parser,i7
usage() { echo "usage: $0 [-n PAIRS] [-s STARTS] [-w WORKLOADS] [VELLUM]" >&2; exit 2; }
while getopts "n:s:w:" opt; do
  case $opt in
    n) pairs=$OPTARG ;;
    s) starts=$OPTARG ;;
    w) workloads=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
(($# <= 1)) || usage
vellum=$(realpath -e "${1:-$root/build/vellum}" 2>/dev/null) || vellum=${1:-$root/build/vellum}
case $pairs in ''|*[!0-9]*|0) echo "$0: PAIRS must be a positive number" >&2; exit 2 ;; esac
case $starts in ''|*[!0-9]*|0) echo "$0: STARTS must be a positive number" >&2; exit 2 ;; esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=peer/common.sh
. "$here/peer/common.sh"

chosen=$(pick_workloads "$workloads" "cpu text parser i7")
[ -x "$vellum" ] || die "no interpreter at $vellum (build it, or name it as the argument)"
need_packages frotz inform6-compiler inform6-library gcc libc6-dev python3 time
[ -x "$dfrotz" ] || die "no dfrotz at $dfrotz"

build_glulx
build_peer
: > "$work/empty"
for w in parser i7; do cp "$peer/$w.cmds" "$work/$w.cmds"; done

# timed OUTPUT INPUT COMMAND...: one run's cpu time in seconds.
timed() {
  local output=$1 input=$2
  shift 2
  python3 "$peer/cputime.py" "$input" "$output" "$@" 2> "$output.err" > "$work/t" \
    || { cat "$output.err" >&2; die "$1 failed"; }
  cut -d' ' -f1 "$work/t"
}

# The median of the first n elements of an array, for awk (which sorts them).
median='
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }'

# A Glulx header word (big-endian) at the byte offset $2 of the image $1.
header_word() {
  od -An -tu1 -j"$2" -N4 "$1" | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }'
}

echo "Vellum: $vellum"
echo "peer: $dfrotz ($(dpkg-query -W -f='frotz ${Version}' frotz 2>/dev/null || echo 'frotz'))"
echo "cpu-time medians of $pairs interleaved pairs; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '%-8s %9s %9s %14s %13s %12s %12s %10s %s\n' workload "vellum s" "dfrotz s" "vellum/dfrotz" "(range)" "vs native C" "peak RSS kB" "budget kB" memory
for name in $chosen; do
  case $name in
    cpu)    zimage=$work/cpu.z5;    input=$work/empty ;;
    text)   zimage=$work/text.z5;   input=$work/empty ;;
    parser) zimage=$work/parser.z5; input=$work/parser.cmds ;;
    i7)     zimage=$work/i7.z8;     input=$work/i7.cmds ;;
  esac
  image=$work/$name.ulx
  out=$work/$name.out

  /usr/bin/time -f '%M' -o "$work/mem" "$vellum" -q "$image" < "$input" > "$out" 2> "$out.err" \
    || { cat "$out.err" >&2; die "$vellum failed on $name"; }
  require_output vellum "$name" "$out" "$input"
  peak=$(tail -n 1 "$work/mem")
  budget=$((($(header_word "$image" 16) + $(header_word "$image" 20)) / 1024 + 4096))

  : > "$work/times"
  for ((r = 0; r < pairs; r++)); do
    v=$(timed "$out" "$input" "$vellum" -q "$image")
    require_output vellum "$name" "$out" "$input"
    z=$(timed "$out" "$input" "$dfrotz" -m -q "$zimage")
    require_output dfrotz "$name" "$out" "$input"
    n=
    if [ "$name" = cpu ]; then
      n=$(timed "$out" "$input" "$work/cpu")
      require_output native cpu "$out" "$input"
    fi
    echo "$v $z $n" >> "$work/times"
  done

  awk -v name="$name" -v peak="$peak" -v budget="$budget" "$median"'
    function floor_(x) { return x > 0.000001 ? x : 0.000001 }
    {
      v[NR] = $1; z[NR] = $2; r[NR] = $1 / floor_($2)
      lo = (NR == 1 || r[NR] < lo) ? r[NR] : lo
      hi = (NR == 1 || r[NR] > hi) ? r[NR] : hi
      if (NF > 2) q[++nq] = $1 / floor_($3)
    }
    END {
      native = nq ? sprintf("%.0f x", median(q, nq)) : "-"
      printf "%-8s %9.3f %9.3f %14.2f %13s %12s %12d %10d %s\n", name, median(v, NR), median(z, NR),
        median(r, NR), sprintf("(%.2f-%.2f)", lo, hi), native, peak, budget,
        (peak <= budget) ? "within" : "OVER"
    }' "$work/times"
done

# The first prompt: an empty standard input ends each run at the first line
# input, after the banner and the room description.
: > "$work/starts"
: > "$work/starts.z"
for ((r = 0; r < starts; r++)); do
  python3 "$peer/cputime.py" "$work/empty" "$work/start.out" "$vellum" -q "$work/i7.ulx" \
    2> "$work/start.err" >> "$work/starts" || { cat "$work/start.err" >&2; die "$vellum failed on i7 with no input"; }
  require_output vellum i7-start "$work/start.out" "$work/empty"
  python3 "$peer/cputime.py" "$work/empty" "$work/start.out" "$dfrotz" -m -q "$work/i7.z8" \
    2> "$work/start.err" >> "$work/starts.z" || { cat "$work/start.err" >&2; die "$dfrotz failed on i7 with no input"; }
  require_output dfrotz i7-start "$work/start.out" "$work/empty"
done
paste -d' ' "$work/starts" "$work/starts.z" | awk -v runs="$starts" "$median"'
  { vc[NR] = $1 * 1000; vw[NR] = $2 * 1000; zc[NR] = $3 * 1000; zw[NR] = $4 * 1000 }
  END {
    printf "\nfirst prompt of i7 (median of %d runs with no input): vellum %.1f ms cpu (%.1f ms wall), dfrotz %.1f ms cpu (%.1f ms wall)\n",
      runs, median(vc, NR), median(vw, NR), median(zc, NR), median(zw, NR)
  }'
