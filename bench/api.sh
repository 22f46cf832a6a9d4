#!/bin/bash
# The program interface's figures: snapshot and restore, a new session of a
# game already open, 1,000 sessions in one process, sessions on threads
# (bench/api_bench.cpp says what each measures). Builds the workloads of
# bench/peer/ and the benchmark program (in build-bench/), then runs it.
#
#   bench/api.sh [THREADS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=peer/common.sh
. "$here/peer/common.sh"
need_packages inform6-compiler inform6-library libbenchmark-dev

cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELLUM_TESTS=OFF \
  -DVELLUM_BENCH=ON -DVELLUM_LIBRARIES=OFF > /dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target api_bench > /dev/null
build_glulx
"$root/build-bench/bench/api_bench" "$work/i7.ulx" "$peer/i7.cmds" "$work/parser.ulx" "$peer/parser.cmds" "${1:-15}"
