#!/bin/bash
# Runs one libFuzzer target for a while:
#
#   tools/fuzz.sh TARGET SECONDS [libFuzzer options...]
#
# TARGET is game, blorb, save, input or glk. Builds the fuzzers in
# build-fuzz/ with clang first (VELLUM_FUZZ=ON). The run starts from the
# committed seed corpus (tests/fuzz/corpus/TARGET), the reproducers of
# earlier findings and what earlier runs found, and keeps what it finds new in
# build-fuzz/corpus/TARGET (or the directory VELLUM_FUZZ_CORPUS names), so
# the committed corpus is never changed. Crashes, sanitizer reports,
# timeouts and memory blow-ups end the run with a non-zero status and leave
# the input in build-fuzz/findings/TARGET/; commit it under
# tests/fuzz/regressions/TARGET/ once fixed.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELLUM_FUZZ_BUILD:-$root/build-fuzz}
src=$root/tests/fuzz
case $target in
  game|blorb|save|input|glk) ;;
  *) echo "$0: no fuzz target $target (game, blorb, save, input, glk)" >&2; exit 2 ;;
esac

jobs=${VELLUM_FUZZ_JOBS:-6}
if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUM_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j"$jobs" --target "fuzz_$target" >/dev/null

work=${VELLUM_FUZZ_CORPUS:-$build/corpus/$target}
findings=$build/findings/$target
mkdir -p "$work" "$findings"
inputs=("$work" "$src/corpus/$target")
[[ -d $src/regressions/$target ]] && inputs+=("$src/regressions/$target")
# A game may ask for up to 4 GB of memory: that costs only what it touches,
# so one allocation may be large while the whole stays small.
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=4400 -max_len=65536
         -print_final_stats=1 -artifact_prefix="$findings/")
[[ -f $src/dict/$target.dict ]] && options+=(-dict="$src/dict/$target.dict")
# Typed input is tried at every length up to max_len from the start, rather
# than at lengths that grow from the longest seed's as the run goes on: a
# run of half a minute would otherwise never get past a few hundred bytes.
[[ $target == input ]] && options+=(-len_control=0)

# Leaks are checked: the harness frees everything a run made.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec "$build/tests/fuzz/fuzz_$target" "${options[@]}" "$@" "${inputs[@]}"
