#!/bin/sh
# Rebuilds the benchmark images from their Inform 6 sources (the images are
# committed, so running the benchmarks needs no compiler).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
lib="$here/../games/lib"
cd "$here"
python3 make_strings.py
for src in cpu strings loop; do
  inform6 -G -q +include_path="$lib" "$src.inf" "$src.ulx"
done
