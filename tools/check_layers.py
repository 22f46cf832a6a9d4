#!/usr/bin/env python3
"""Checks that each layer of src/ includes only the layers below it.

    check_layers.py [SRC]

The layers, from the bottom: glk, vm, then bridge and persist (beside each
other), then launcher. A file of a layer may include its own layer's
headers and those of the layers below; anything else is reported, and the
exit status is 1.
"""

import os
import re
import sys

BELOW = {
    "glk": set(),
    "vm": {"glk"},
    "bridge": {"vm", "glk"},
    "persist": {"vm", "glk"},
    "launcher": {"persist", "bridge", "vm", "glk"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    faults = []
    for layer, allowed in BELOW.items():
        for root, _, files in os.walk(os.path.join(src, layer)):
            for name in sorted(files):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) != layer and m.group(1) not in allowed and m.group(1) in BELOW:
                            faults.append(f"{os.path.relpath(path, src)}:{number}: {layer} includes {m.group(1)}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
