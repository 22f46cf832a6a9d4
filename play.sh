#!/bin/bash
# Builds Vellum when needed and plays a game:
#
#     ./play.sh                      the bundled demo game, games/demo.ulx
#     ./play.sh GAMEFILE             that game file
#     ./play.sh -w 100 -q GAMEFILE   options go to vellum as they are
#     ./play.sh -s 42 -q             options alone: the demo game with them
#
# On a fresh Debian machine it first installs what the build needs (cmake,
# g++, make, nlohmann-json3-dev), through apt-get as root or with sudo. Build
# messages go to standard error, so standard output holds only the game's own
# text. The game runs in the current directory, where its saved games land.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
# The JSON library of --json, headers only.
[[ -f /usr/include/nlohmann/json.hpp ]] || missing+=(nlohmann-json3-dev)
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "play.sh: missing ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "play.sh: installing ${missing[*]}" >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

# A first configuration leaves the tests out, so playing needs no test
# libraries; a build directory set up before (by .ci/run) is kept as it is.
build="$here/build"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELLUM_TESTS=OFF >&2
fi
cmake --build "$build" --target vellum -j"$(nproc 2>/dev/null || echo 4)" >&2

# Without a game file among the arguments the demo game is played. A game
# file is an argument not beginning with "-" that is not the value of -w,
# -h or -s; --help and --version play nothing.
game=0
expect_value=0
for arg in "$@"; do
  if ((expect_value)); then
    expect_value=0
    continue
  fi
  case "$arg" in
    --help|--version) game=1 ;;
    -w|-h|-s) expect_value=1 ;;
    -*) ;;
    *) game=1 ;;
  esac
done
if ((!game)); then
  set -- "$@" "$here/games/demo.ulx"
fi
exec "$build/vellum" "$@"
