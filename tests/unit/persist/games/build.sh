#!/bin/bash
# Rebuilds the compiled test games from their Inform 6 sources. Needs
# Debian's inform6-compiler; the .ulx images are committed, so the tests do
# not need the compiler. Run this after changing a source.
set -euo pipefail
cd "$(dirname "$0")"
for src in *.inf; do
  inform6 -G -q "$src" "${src%.inf}.ulx"
done
