#!/bin/sh
# Rebuild the Glk wrapper and the demo game image from their sources.
# Needs Debian's inform6-compiler and inform6-library.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
library=${INFORM_LIBRARY:-/usr/share/inform6/library}
python3 "$root/tools/gen_inform_glk.py" "$here/lib/infglk.h"
cd "$here"
inform6 -G -q +include_path="$here/lib,$library" demo.inf demo.ulx
