#!/bin/bash
# Rebuilds the typed-input target's game from its Inform 6 source.
# Needs Debian's inform6-compiler. The .ulx image is committed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
inform6 -G -q +include_path="$here/../../games/lib" typing.inf typing.ulx
