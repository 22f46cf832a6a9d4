#!/usr/bin/env python3
"""Writes the cases of the dispatch call from the function table.

    gen_dispatch.py [--check] [OUTPUT]

Reads src/bridge/dispatch_functions.inc (GLK_FUNCTION(number, name,
prototype), one row per function) and writes src/bridge/dispatch_cases.inc
(or OUTPUT): one case of dispatch_call's switch per function with a
prototype, which unpacks the argument cells the way the glk opcode's
general path fills them, calls glk_<name> and stores its results into the
cells. With --check it writes nothing and exits 1 when OUTPUT differs from
what it would write.

The cells of a prototype, description by description:

    a plain value        one cell (words in uint, objects in opaque, strings
                         in charstr or unicharstr)
    a reference          a presence flag, then (when present) its cells: one
                         for a value, pointer and count for an array, one per
                         field for a structure
    the result           a flag (always set), then the cell the result goes in

As long as no reference precedes it a cell sits at a fixed index; from the
first reference on, cells are found through a running index, since an
absent reference takes only its flag. Values and arrays are handed to the
library as their cells or their copies; a present reference to a single
value as the address of its cell (an object through a local, stored back
after the call); a structure as a host record filled from its field cells
before the call (input) and scattered into them after it (output).
"""

import os
import re
import sys

import generated

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TABLE = os.path.join(ROOT, "src", "bridge", "dispatch_functions.inc")
DEFAULT_OUTPUT = os.path.join(ROOT, "src", "bridge", "dispatch_cases.inc")

# The width the cases' calls are wrapped to.
LINE_WIDTH = 100

ROW = re.compile(r'^GLK_FUNCTION\((0x[0-9A-Fa-f]+), (\w+), (nullptr|"[^"]*")\)\s*$')

# The library's object types by class letter, and the cell readers of
# dispatch_call.cpp that cast a cell's opaque member to them.
OBJECT_TYPES = {"a": ("winid_t", "win"), "b": ("strid_t", "str"), "c": ("frefid_t", "fref"),
                "d": ("schanid_t", "chan")}

# The structures the prototypes pass, by their field list: the library's
# record and its fields in prototype order.
STRUCTURES = {
    "IuIu": ("stream_result_t", ("readcount", "writecount")),
    "IuQaIuIu": ("event_t", ("type", "win", "val1", "val2")),
    "IsIuIs": ("glktimeval_t", ("high_sec", "low_sec", "microsec")),
    "IsIsIsIsIsIsIsIs": ("glkdate_t",
                         ("year", "month", "day", "weekday", "hour", "minute", "second", "microsec")),
}


class PrototypeError(Exception):
    pass


class Description:
    """One argument description: its modifiers and its type."""

    def __init__(self):
        self.reference = False
        self.input = False
        self.output = False
        self.result = False
        self.may_be_null = True
        self.array = False
        self.retained = False
        self.type = None    # 'I', 'C', 'Q', 'S', 'U' or '['
        self.letter = None  # sign of I and C, class of Q
        self.fields = []    # (type, letter) of a structure's fields
        self.text = ""


def read_count(proto, pos):
    start = pos
    while pos < len(proto) and proto[pos].isdigit():
        pos += 1
    if pos == start:
        raise PrototypeError(f"a count is missing at {pos}")
    return int(proto[start:pos]), pos


def read_value_type(proto, pos):
    """A plain type at pos: (type, letter, position after)."""
    if pos >= len(proto):
        raise PrototypeError("the prototype ends inside a description")
    kind = proto[pos]
    pos += 1
    if kind in "SU":
        return kind, None, pos
    if kind not in "ICQ" or pos >= len(proto):
        raise PrototypeError(f"no type at {pos - 1}")
    letter = proto[pos]
    valid = {"I": "us", "C": "usn", "Q": "abcd"}[kind]
    if letter not in valid:
        raise PrototypeError(f"{kind}{letter} is no type")
    return kind, letter, pos + 1


def read_description(proto, pos):
    d = Description()
    start = pos
    while pos < len(proto) and proto[pos] in "<>&+:#!":
        m = proto[pos]
        if m == "<":
            d.reference = d.output = True
        elif m == ">":
            d.reference = d.input = True
        elif m == "&":
            d.reference = d.input = d.output = True
        elif m == "+":
            d.may_be_null = False
        elif m == ":":
            d.reference = d.output = d.result = True
            d.may_be_null = False
        elif m == "#":
            d.array = True
        elif m == "!":
            d.retained = True
        pos += 1
    if pos < len(proto) and proto[pos] == "[":
        d.type = "["
        count, pos = read_count(proto, pos + 1)
        for _ in range(count):
            kind, letter, pos = read_value_type(proto, pos)
            if kind not in "ICQ":
                raise PrototypeError("a structure holds only plain values")
            d.fields.append((kind, letter))
        if pos >= len(proto) or proto[pos] != "]":
            raise PrototypeError("a structure is not closed")
        pos += 1
    else:
        d.type, d.letter, pos = read_value_type(proto, pos)
    d.text = proto[start:pos]
    return d, pos


def parse_prototype(proto):
    count, pos = read_count(proto, 0)
    descriptions = []
    for _ in range(count):
        d, pos = read_description(proto, pos)
        descriptions.append(d)
    if proto[pos:] not in ("", ":"):
        raise PrototypeError(f"{proto[pos:]!r} follows the last description")
    for i, d in enumerate(descriptions):
        if d.result and i != len(descriptions) - 1:
            raise PrototypeError("the result is not the last description")
    return descriptions


def read_table():
    rows = []
    with open(TABLE, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("GLK_FUNCTION"):
                continue
            m = ROW.match(line)
            if not m:
                raise SystemExit(f"{TABLE}: cannot read {line.strip()!r}")
            proto = None if m.group(3) == "nullptr" else m.group(3)[1:-1]
            rows.append((int(m.group(1), 16), m.group(2), proto))
    if not rows:
        raise SystemExit(f"{TABLE}: no functions")
    return rows


def read_cell(kind, letter, cell):
    """The host value of a plain value's cell."""
    if kind == "I":
        return f"{cell}.uint" if letter == "u" else f"sgn({cell})"
    if kind == "C":
        return f"chr({cell})"
    if kind == "Q":
        return f"{OBJECT_TYPES[letter][1]}({cell})"
    if kind == "S":
        return f"{cell}.charstr"
    return f"{cell}.unicharstr"


def host_type(kind, letter):
    """The C type of a plain value in a local."""
    if kind == "I":
        return "glui32" if letter == "u" else "glsi32"
    if kind == "C":
        return "unsigned char"
    if kind == "Q":
        return OBJECT_TYPES[letter][0]
    if kind == "S":
        return "char *"
    return "glui32 *"


def store_cell(kind, letter, cell, value):
    """The statement that stores a host value into a cell."""
    if kind == "Q":
        return f"{cell}.opaque = {value};"
    if kind == "I" and letter == "s":
        return f"{cell}.uint = static_cast<glui32>({value});"
    if kind in "IC":
        return f"{cell}.uint = {value};"
    raise PrototypeError(f"a {kind} cannot be stored")


class Case:
    """The statements of one case, built description by description."""

    def __init__(self):
        self.fixed = 0        # the next cell's index while no reference came
        self.running = False  # whether cells are found through ix
        self.before = []
        self.arguments = []
        self.after = []

    def next_plain_cell(self, i, kind, letter):
        """A plain value's cell, as the expression handed to the call."""
        if not self.running:
            cell = f"a[{self.fixed}]"
            self.fixed += 1
            return read_cell(kind, letter, cell)
        name = f"arg{i}"
        ctype = host_type(kind, letter)
        space = "" if ctype.endswith("*") else " "
        self.before.append(f"{ctype}{space}{name} = {read_cell(kind, letter, 'a[ix++]')};")
        return name

    def start_running(self):
        if not self.running:
            self.before.append(f"glui32 ix = {self.fixed};")
            self.running = True

    def reference(self, i, d):
        self.start_running()
        if d.array:
            if d.type == "C":
                element = "char"
            elif d.type == "I" and d.letter == "u":
                element = "glui32"
            elif d.type == "Q":
                element = OBJECT_TYPES[d.letter][0]
            else:
                raise PrototypeError(f"no arrays of {d.type}{d.letter}")
            self.before.append(f"ArrayArg arr{i} = opt_array(a, ix);")
            self.arguments += [f"static_cast<{element} *>(arr{i}.ptr)", f"arr{i}.len"]
        elif d.type == "[":
            key = "".join(k + l for k, l in d.fields)
            if key not in STRUCTURES:
                raise PrototypeError(f"no record has the fields {key}")
            record, names = STRUCTURES[key]
            self.before.append(f"DispatchArgument *ref{i} = opt_cells(a, ix, {len(d.fields)});")
            self.before.append(f"{record} rec{i}{{}};")
            if d.input:
                self.before.append(f"if (ref{i}) {{")
                for k, ((kind, letter), name) in enumerate(zip(d.fields, names)):
                    self.before.append(f"    rec{i}.{name} = {read_cell(kind, letter, f'ref{i}[{k}]')};")
                self.before.append("}")
            self.arguments.append(f"ref{i} ? &rec{i} : nullptr")
            if d.output:
                self.after.append(f"if (ref{i}) {{")
                for k, ((kind, letter), name) in enumerate(zip(d.fields, names)):
                    self.after.append("    " + store_cell(kind, letter, f"ref{i}[{k}]", f"rec{i}.{name}"))
                self.after.append("}")
        elif d.type == "I" and d.letter == "u":
            # The library reads and writes the cell itself.
            self.before.append(f"glui32 *arg{i} = opt_word(a, ix);")
            self.arguments.append(f"arg{i}")
        elif d.type == "Q":
            ctype = OBJECT_TYPES[d.letter][0]
            self.before.append(f"DispatchArgument *ref{i} = opt_cells(a, ix, 1);")
            initial = f"ref{i} ? {read_cell('Q', d.letter, f'ref{i}[0]')} : nullptr" if d.input else "nullptr"
            self.before.append(f"{ctype} obj{i} = {initial};")
            self.arguments.append(f"ref{i} ? &obj{i} : nullptr")
            if d.output:
                self.after.append(f"if (ref{i})")
                self.after.append(f"    ref{i}->opaque = obj{i};")
        else:
            raise PrototypeError(f"no references to {d.text}")

    def plain(self, i, d):
        if d.array or d.type == "[":
            raise PrototypeError(f"{d.text} is known here only as a reference")
        self.arguments.append(self.next_plain_cell(i, d.type, d.letter))

    def result_cell(self):
        # The result's flag, then its cell.
        return "a[ix + 1]" if self.running else f"a[{self.fixed + 1}]"


def generate_case(number, name, proto):
    descriptions = parse_prototype(proto)
    case = Case()
    result = None
    for i, d in enumerate(descriptions):
        if d.result:
            if d.array or d.type not in "ICQ":
                raise PrototypeError(f"{d.text} cannot be a result")
            result = d
        elif d.reference:
            case.reference(i, d)
        else:
            case.plain(i, d)
    marker = "@"
    statement = store_cell(result.type, result.letter, case.result_cell(), marker) if result else marker + ";"
    head = statement[:statement.index(marker)] + f"glk_{name}("
    tail = ")" + statement[statement.index(marker) + 1:]
    block = bool(case.before or case.after)
    body = case.before + wrap_call(head, case.arguments, tail, 8) + case.after
    label = f"case 0x{number:04X}:"
    comment = f' // {name} "{proto}"'
    if not block:
        return [f"    {label}{comment}"] + [f"        {line}" for line in body] + ["        break;"]
    lines = [f"    {label} {{{comment}"]
    lines += [f"        {line}" for line in body]
    lines += ["        break;", "    }"]
    return lines


def wrap_call(head, arguments, tail, indent):
    """A call as lines of at most LINE_WIDTH columns at that indent, the
    arguments that do not fit continued under the first one."""
    if indent + len(head) + len(", ".join(arguments)) + len(tail) <= LINE_WIDTH:
        return [head + ", ".join(arguments) + tail]
    lines = []
    line = head
    for k, argument in enumerate(arguments):
        piece = argument + ("," if k + 1 < len(arguments) else tail)
        if line == head:
            line += piece
        elif indent + len(line) + 1 + len(piece) > LINE_WIDTH:
            lines.append(line)
            line = " " * len(head) + piece
        else:
            line += " " + piece
    lines.append(line)
    return lines


def generate():
    out = [
        "// Generated by tools/gen_dispatch.py from src/bridge/dispatch_functions.inc: do not edit.",
        "// The cases of dispatch_call's switch, one per function with a prototype;",
        "// included by src/bridge/dispatch_call.cpp.",
    ]
    for number, name, proto in read_table():
        if proto is None:
            out.append(f"    // 0x{number:04X} {name}: not callable from the VM, no case")
            continue
        try:
            out.extend(generate_case(number, name, proto))
        except PrototypeError as e:
            raise SystemExit(f"{TABLE}: {name} \"{proto}\": {e}")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.exit(generated.main(sys.argv[1:], DEFAULT_OUTPUT, generate, "the function table"))
