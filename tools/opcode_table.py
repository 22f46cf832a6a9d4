"""The opcode table, src/vm/opcodes.inc, as the tools read it.

    import opcode_table
    rows = opcode_table.read_table()          # every row, in table order
    by_number = opcode_table.by_number()      # {number: Opcode}

Each row is an Opcode: its number, name, pattern (as written, e.g. P_LLS),
forms (one 'L' or 'S' per operand, in order), width (of loads from memory
and locals: 4, 2 or 1), flags (a frozenset of the flag names), form (value,
branch, effect, synced or special) and operation (the text of the last column, empty
for the special form). The table's header comment says what each column and
flag means. A line that starts like a row but does not read as one, an
unknown flag or form, or rows whose flags contradict their other columns,
stop the tool with a message.
"""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, "src", "vm", "opcodes.inc")

FLAGS = ("ends", "branches", "calls", "stack", "specialised", "unwinds")
FORMS = ("value", "branch", "effect", "synced", "special")

_ROW = re.compile(r"^OPCODE\((0x[0-9A-Fa-f]+), (\w+), (P_\w+), ([\w |]+), (\w+)(?:, (.*))?\)\s*$")
_PATTERN = re.compile(r"^P_(none|[LS]+)([12]?)$")


class Opcode:
    def __init__(self, number, name, pattern, forms, width, flags, form, operation):
        self.number, self.name, self.pattern = number, name, pattern
        self.forms, self.width, self.flags = forms, width, flags
        self.form, self.operation = form, operation

    def has(self, flag):
        if flag not in FLAGS:
            raise KeyError(flag)
        return flag in self.flags

    def __repr__(self):
        return "Opcode(0x%X, %s)" % (self.number, self.name)


def _fail(path, line_number, message):
    raise SystemExit("%s:%d: %s" % (path, line_number, message))


def _parse_flags(text, path, line_number):
    names = [t.strip() for t in text.split("|")]
    if names == ["none"]:
        return frozenset()
    for n in names:
        if n not in FLAGS:
            _fail(path, line_number, "unknown flag %r" % n)
    return frozenset(names)


def _check(row, path, line_number):
    if row.form == "branch" and not row.has("branches"):
        _fail(path, line_number, "%s is of the branch form without the branches flag" % row.name)
    if row.has("branches") and "L" not in row.forms:
        _fail(path, line_number, "%s branches but has no load for the offset" % row.name)
    if row.has("calls") and not row.forms.startswith("L"):
        _fail(path, line_number, "%s calls but its first operand is no load" % row.name)
    if (row.form == "special") != (row.operation == ""):
        _fail(path, line_number, "%s: only the special form has no operation" % row.name)


def read_table(path=TABLE):
    """Every row of the table, in the order the table has them."""
    rows, numbers, names = [], set(), set()
    with open(path, encoding="utf-8") as f:
        for line_number, line in enumerate(f, 1):
            if not line.startswith("OPCODE("):
                continue
            m = _ROW.match(line)
            if not m:
                _fail(path, line_number, "not a row of the table: " + line.strip())
            number, name, pattern, flags, form, operation = m.groups()
            p = _PATTERN.match(pattern)
            if not p:
                _fail(path, line_number, "unknown pattern " + pattern)
            if form not in FORMS:
                _fail(path, line_number, "unknown form " + form)
            row = Opcode(number=int(number, 16), name=name, pattern=pattern,
                         forms="" if p.group(1) == "none" else p.group(1),
                         width=int(p.group(2) or 4),
                         flags=_parse_flags(flags, path, line_number),
                         form=form, operation=(operation or "").strip())
            if row.number in numbers or row.name in names:
                _fail(path, line_number, "%s (0x%X) is in the table twice" % (name, row.number))
            numbers.add(row.number)
            names.add(row.name)
            _check(row, path, line_number)
            rows.append(row)
    if not rows:
        raise SystemExit("%s: no rows" % path)
    return rows


def by_number(path=TABLE):
    """{number: Opcode} for every row."""
    return {row.number: row for row in read_table(path)}
