#!/usr/bin/env python3
"""Generate the Inform 6 Glk wrapper (infglk.h) from the dispatch data.

Reads src/bridge/dispatch_functions.inc (GLK_FUNCTION(number, name, prototype))
and src/bridge/dispatch_constants.inc (GLK_CONSTANT(name, value)) and writes an
Inform 6 include file with one routine per callable Glk function and one
constant per Glk constant. Each routine takes exactly the arguments the
prototype asks for from the VM, pushes them last-first so the first argument is
popped first, and calls the function with the glk opcode.

Usage: tools/gen_inform_glk.py [--check] [OUTPUT]
  OUTPUT defaults to games/lib/infglk.h. With --check nothing is written; the
  exit status is 1 when OUTPUT differs from what would be generated.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUNCTIONS = os.path.join("src", "bridge", "dispatch_functions.inc")
CONSTANTS = os.path.join("src", "bridge", "dispatch_constants.inc")
DEFAULT_OUTPUT = os.path.join("games", "lib", "infglk.h")

FUNCTION_ROW = re.compile(
    r'^GLK_FUNCTION\(\s*(0x[0-9A-Fa-f]+|\d+)\s*,\s*([A-Za-z_][A-Za-z0-9_]*)\s*,'
    r'\s*(nullptr|"[^"]*")\s*\)\s*$')
CONSTANT_ROW = re.compile(
    r'^GLK_CONSTANT\(\s*([A-Za-z_][A-Za-z0-9_]*)\s*,\s*(0x[0-9A-Fa-f]+|\d+)\s*\)\s*$')

MODIFIERS = set('<>&+:#!')


class PrototypeError(Exception):
    pass


def parse_count(proto, pos):
    start = pos
    while pos < len(proto) and proto[pos].isdigit():
        pos += 1
    if pos == start:
        raise PrototypeError("missing count in %r" % proto)
    return int(proto[start:pos]), pos


def parse_description(proto, pos):
    """Parse one description at pos. Returns (is_result, is_array, pos after)."""
    is_result = False
    is_array = False
    while pos < len(proto) and proto[pos] in MODIFIERS:
        if proto[pos] == ':':
            is_result = True
        elif proto[pos] == '#':
            is_array = True
        pos += 1
    if pos >= len(proto):
        raise PrototypeError("description runs off the end of %r" % proto)
    kind = proto[pos]
    if kind == 'I':
        if pos + 1 >= len(proto) or proto[pos + 1] not in 'us':
            raise PrototypeError("bad integer type in %r" % proto)
        pos += 2
    elif kind == 'C':
        if pos + 1 >= len(proto) or proto[pos + 1] not in 'usn':
            raise PrototypeError("bad character type in %r" % proto)
        pos += 2
    elif kind == 'Q':
        if pos + 1 >= len(proto) or proto[pos + 1] not in 'abcd':
            raise PrototypeError("bad class letter in %r" % proto)
        pos += 2
    elif kind in 'SU':
        pos += 1
    elif kind == '[':
        count, pos = parse_count(proto, pos + 1)
        for _ in range(count):
            _, _, pos = parse_description(proto, pos)
        if pos >= len(proto) or proto[pos] != ']':
            raise PrototypeError("unclosed structure in %r" % proto)
        pos += 1
    else:
        raise PrototypeError("bad type %r in %r" % (kind, proto))
    return is_result, is_array, pos


def analyse(proto):
    """Return (number of VM argument words, has result) for a prototype.

    Every description but the result takes one VM word, an array two (the
    address and the element count)."""
    count, pos = parse_count(proto, 0)
    words = 0
    has_result = False
    for _ in range(count):
        is_result, is_array, pos = parse_description(proto, pos)
        if is_result:
            has_result = True
        else:
            words += 2 if is_array else 1
    if pos < len(proto) and proto[pos] != ':':
        raise PrototypeError("junk after descriptions in %r" % proto)
    if pos < len(proto) and pos + 1 != len(proto):
        raise PrototypeError("junk after final ':' in %r" % proto)
    return words, has_result


def read_rows(path, pattern):
    rows = []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line.startswith(("GLK_FUNCTION(", "GLK_CONSTANT(")):
                continue
            m = pattern.match(line)
            if not m:
                raise SystemExit("%s: cannot read row: %s" % (path, line))
            rows.append(m.groups())
    return rows


def inform_number(text):
    value = int(text, 0)
    if value < 0 or value > 0xFFFFFFFF:
        raise SystemExit("constant out of range: %s" % text)
    return "$%X" % value if value > 9 else str(value)


def routine(number, name, proto):
    words, has_result = analyse(proto)
    params = ["a%d" % (i + 1) for i in range(words)]
    local_names = params + ["res"]
    lines = []
    lines.append("! glk_%s  \"%s\"" % (name, proto))
    lines.append("[ glk_%s %s;" % (name, " ".join(local_names)))
    for p in reversed(params):
        lines.append("    @copy %s sp;" % p)
    lines.append("    @glk $%04X %d res;" % (number, words))
    lines.append("    return res;" if has_result else "    return 0;")
    lines.append("];")
    return "\n".join(lines)


def generate(root):
    functions = read_rows(os.path.join(root, FUNCTIONS), FUNCTION_ROW)
    constants = read_rows(os.path.join(root, CONSTANTS), CONSTANT_ROW)
    out = []
    out.append("! infglk.h: Glk routines and constants for Inform 6 games on Glulx.")
    out.append("!")
    out.append("! GENERATED FILE, do not edit. Made by tools/gen_inform_glk.py from")
    out.append("! %s (%d functions) and" % (FUNCTIONS.replace(os.sep, "/"), len(functions)))
    out.append("! %s (%d constants)." % (CONSTANTS.replace(os.sep, "/"), len(constants)))
    out.append("! Each routine passes the arguments its Glk function takes from the VM, in")
    out.append("! order, through the glk opcode and returns the function's result (0 for")
    out.append("! a function without one). A reference or array argument is an address in")
    out.append("! memory; an array takes two arguments, its address and its length.")
    out.append("")
    out.append("System_file;")
    out.append("")
    out.append("#Ifndef INFGLK_H;")
    out.append("Constant INFGLK_H;")
    out.append("")
    for name, value in constants:
        out.append("Constant %s = %s;" % (name, inform_number(value)))
    out.append("")
    for number, name, proto in functions:
        if proto == "nullptr":
            out.append("! glk_%s takes a host function and cannot be called from a game." % name)
            out.append("")
            continue
        out.append(routine(int(number, 0), name, proto[1:-1]))
        out.append("")
    out.append("#Endif; ! INFGLK_H")
    return "\n".join(out) + "\n"


def main(argv):
    check = False
    args = []
    for a in argv[1:]:
        if a == "--check":
            check = True
        elif a.startswith("-"):
            print(__doc__, file=sys.stderr)
            return 2
        else:
            args.append(a)
    if len(args) > 1:
        print(__doc__, file=sys.stderr)
        return 2
    output = args[0] if args else os.path.join(ROOT, DEFAULT_OUTPUT)
    try:
        text = generate(ROOT)
    except PrototypeError as e:
        print("gen_inform_glk: %s" % e, file=sys.stderr)
        return 1
    if check:
        try:
            with open(output, encoding="ascii") as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            print("gen_inform_glk: %s is out of date" % output, file=sys.stderr)
            return 1
        return 0
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
