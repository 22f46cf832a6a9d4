#!/usr/bin/env python3
"""Disassemble Glulx functions of a game image.

Reads the opcode table from src/vm/opcodes.inc (through opcode_table.py),
so that the operand lists, and which opcodes branch and which end
straight-line code, are the interpreter's own.

Usage:
  tools/glulx_disasm.py IMAGE ADDRESS...       the functions at these addresses
  tools/glulx_disasm.py IMAGE --dbg FILE [NAME...]
      the routines named in an Inform debugging-information file (inform6 -k),
      all of them when no NAME is given
  tools/glulx_disasm.py --symbols FILE
      the symbols of a debugging-information file, one a line: its kind
      (routine, global, constant, object, class, array, property), name and
      value (a global's address), and for a routine its length in bytes

Addresses may be decimal or 0x-prefixed. Each instruction is printed as its
address, its bytes and its operands: #n a constant, [a] a word in memory,
sp the stack, Ln the local at byte offset n, R+n memory at ram_start + n, and
for branches the target address.

As a module: `decode_function(image, addr)` returns the header and the list
of decoded instructions of one function (see Instruction), for the tools that
build the support-routine patterns.
"""

import os
import signal
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opcode_table  # noqa: E402


def load_opcodes(path=opcode_table.TABLE):
    """{number: opcode_table.Opcode}: each row's name, operand forms (a string
    of 'L' and 'S') and flags."""
    return opcode_table.by_number(path)


class Operand:
    """One operand: its form ('L' or 'S'), mode (0 to 15), value and the
    offset of its data bytes from the start of the instruction."""

    def __init__(self, form, mode, value, data_at, data_len):
        self.form, self.mode, self.value = form, mode, value
        self.data_at, self.data_len = data_at, data_len

    def kind(self):
        """const, mem, stack, local, ram, or bad."""
        m = self.mode
        if m <= 3:
            return "const"
        if 5 <= m <= 7:
            return "mem"
        if m == 8:
            return "stack"
        if 9 <= m <= 11:
            return "local"
        if m >= 13:
            return "ram"
        return "bad"

    def signed(self):
        v = self.value
        if self.mode == 1 and v >= 0x80:
            return v - 0x100
        if self.mode == 2 and v >= 0x8000:
            return v - 0x10000
        if self.mode == 3 and v >= 0x80000000:
            return v - 0x100000000
        return v

    def text(self):
        k = self.kind()
        if k == "const":
            return "#%d" % self.signed() if self.mode else "#0"
        if k == "mem":
            return "[0x%x]" % self.value
        if k == "stack":
            return "sp"
        if k == "local":
            return "L%d" % self.value
        if k == "ram":
            return "R+0x%x" % self.value
        return "?mode%d" % self.mode


class Instruction:
    """One instruction: its address, opcode number, name, operands, length
    in bytes and the length of its opcode number; `row` is its row of the
    opcode table."""

    def __init__(self, addr, row, operands, length, opcode_len):
        self.addr, self.opcode, self.name, self.row = addr, row.number, row.name, row
        self.operands, self.length, self.opcode_len = operands, length, opcode_len

    def branches(self):
        return self.row.has("branches")

    def ends(self):
        """Straight-line code does not go on after it."""
        return self.row.has("ends")

    def branch_target(self):
        """The address a branch goes to, 'return 0/1', or None."""
        if not self.branches():
            return None
        off = self.operands[-1]
        if off.kind() != "const":
            return None
        v = off.signed()
        if v in (0, 1):
            return "return %d" % v
        return (self.addr + self.length + v - 2) & 0xFFFFFFFF


def read_be(data, at, n):
    if at + n > len(data):
        raise ValueError("read past the end at 0x%x" % at)
    v = 0
    for i in range(n):
        v = (v << 8) | data[at + i]
    return v


def decode_instruction(data, addr, opcodes):
    b = read_be(data, addr, 1)
    if b < 0x80:
        number, olen = b, 1
    elif b < 0xC0:
        number, olen = read_be(data, addr, 2) - 0x8000, 2
    else:
        number, olen = read_be(data, addr, 4) - 0xC0000000, 4
    if number not in opcodes:
        raise ValueError("unknown opcode 0x%x at 0x%x" % (number, addr))
    row = opcodes[number]
    forms = row.forms
    modes_at = addr + olen
    at = modes_at + (len(forms) + 1) // 2
    operands = []
    for i, form in enumerate(forms):
        mb = read_be(data, modes_at + i // 2, 1)
        mode = (mb >> 4) if i & 1 else (mb & 15)
        n = {1: 1, 2: 2, 3: 4, 5: 1, 6: 2, 7: 4, 9: 1, 10: 2, 11: 4, 13: 1, 14: 2, 15: 4}.get(mode, 0)
        value = read_be(data, at, n) if n else 0
        operands.append(Operand(form, mode, value, at - addr, n))
        at += n
    return Instruction(addr, row, operands, at - addr, olen)


def decode_header(data, addr):
    """(type byte, [(size, count)...] without the end pair, code address)."""
    kind = read_be(data, addr, 1)
    if kind not in (0xC0, 0xC1):
        raise ValueError("no function at 0x%x" % addr)
    pairs, at = [], addr + 1
    while True:
        size, count = read_be(data, at, 1), read_be(data, at + 1, 1)
        at += 2
        if size == 0:
            break
        pairs.append((size, count))
    return kind, pairs, at


def decode_function(data, addr, opcodes=None, end=None):
    """The header and the instructions of the function at addr. Without an
    end address, decoding follows the code until no branch reaches beyond an
    instruction that does not fall through."""
    opcodes = opcodes or load_opcodes()
    kind, pairs, at = decode_header(data, addr)
    instructions, furthest = [], at
    while True:
        if end is not None and at >= end:
            break
        ins = decode_instruction(data, at, opcodes)
        instructions.append(ins)
        at += ins.length
        t = ins.branch_target()
        if isinstance(t, int):
            furthest = max(furthest, t)
        if end is None and ins.ends() and furthest < at:
            break
    return kind, pairs, instructions


def print_function(data, addr, name=None, end=None, opcodes=None):
    kind, pairs, instructions = decode_function(data, addr, opcodes, end)
    label = " %s" % name if name else ""
    print("0x%06x%s: type 0x%02X locals %s" % (addr, label, kind,
                                             " ".join("%dx%d" % p for p in pairs) or "none"))
    targets = {i.branch_target() for i in instructions}
    for ins in instructions:
        mark = ">" if ins.addr in targets else " "
        raw = data[ins.addr:ins.addr + ins.length].hex()
        ops = ins.operands
        if ins.branches() and ops and ops[-1].kind() == "const":
            t = ins.branch_target()
            text = [o.text() for o in ops[:-1]] + [t if isinstance(t, str) else "-> 0x%x" % t]
        else:
            text = [o.text() for o in ops]
        print("%s0x%06x  %-24s %-10s %s" % (mark, ins.addr, raw[:24], ins.name, " ".join(text)))
    print()


def debug_routines(path):
    """[(name, address, byte count)] from an Inform debugging-information file."""
    out = []
    for el in ET.parse(path).getroot():
        if el.tag == "routine":
            out.append((el.findtext("identifier"), int(el.findtext("address")),
                        int(el.findtext("byte-count"))))
    return out


def debug_symbols(path):
    """The symbols of an Inform debugging-information file, by kind:
    {"routine": {name: (address, byte count)}, "global": {name: address},
     "constant", "object", "class", "array", "property": {name: value}}."""
    out = {k: {} for k in ("routine", "global", "constant", "object", "class", "array", "property")}
    for el in ET.parse(path).getroot():
        name = el.findtext("identifier")
        if el.tag == "routine":
            out["routine"][name] = (int(el.findtext("address")), int(el.findtext("byte-count")))
        elif el.tag == "global-variable":
            out["global"][name] = int(el.findtext("address"))
        elif el.tag in out and el.findtext("value") is not None and el.findtext("value").strip():
            out[el.tag][name] = int(el.findtext("value"))
    return out


def print_symbols(path):
    for kind, table in debug_symbols(path).items():
        for name, value in sorted(table.items()):
            if not name or " " in name:
                continue
            if kind == "routine":
                print("routine %s %d %d" % (name, value[0], value[1]))
            else:
                print("%s %s %d" % (kind, name, value))


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    if argv[1] == "--symbols" and len(argv) == 3:
        print_symbols(argv[2])
        return
    data = open(argv[1], "rb").read()
    opcodes = load_opcodes()
    if len(argv) > 3 and argv[2] == "--dbg":
        wanted = set(argv[4:])
        for name, addr, count in debug_routines(argv[3]):
            if not wanted or name in wanted:
                print_function(data, addr, name, addr + count, opcodes)
        return
    for a in argv[2:]:
        print_function(data, int(a, 0), opcodes=opcodes)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main(sys.argv)
