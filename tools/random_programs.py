#!/usr/bin/env python3
"""Random Glulx programs, each run through the engine and through the plain
loop, which must agree byte for byte.

    random_programs.py [--count N] [--seed S] [--vellum PATH] [--plain PATH]
                       [--keep DIR] [--jobs J] [--coverage]
    random_programs.py --write SEED FILE

Program number i of a run is made from seed S + i, the same image for the
same seed every time. Each image is a complete game: every opcode of the
opcode table (src/vm/opcodes.inc, read through opcode_table.py) in operands
of every addressing mode (constants of 0, 1, 2 and 4 bytes, locals, the
stack, main memory, RAM-relative), opcode numbers in all three widths;
functions of both locals formats called every way (call, the callf family,
tailcall, through a constant or a value), catch and throw across calls;
strings of every kind and every decoding node kind, with decoding tables in
ROM and in RAM and setstringtbl switching between them; the null, filter
and Glk output systems; floats with quiet and signalling NaNs of both
signs; memory grown and shrunk with setmemsize, heap blocks, the three
searches; protect with restart, restore and restoreundo; saving to a file
and restoring from it; accelerated functions bound and unbound between
calls; code in RAM that rewrites its own operands, and functions that run
from ROM into RAM (one instruction across the boundary). A program's loops
are bounded and every function spends one unit of a budget kept in RAM,
so every program ends; each prints what it computes (streamnum of every
result, checksums of memory) and ends with quit.

Each program is run with `vellum -q -s 1 IMAGE` by the program under test
(--vellum, default build/vellum) and by the plain loop's build (--plain,
default build/vellum_plain), each in an empty directory of its own: their
standard output, standard error, exit status and the files the program
wrote must be the same, and each must end with quit or with one fatal
error (status 0 or 2: not a signal, a hang or a sanitizer's status). A
program that fails is reported by its seed and its image kept in --keep
(default: random-programs/ in the folder of --vellum) as seed-S.ulx with
both outputs beside it; exit status 1 when any failed. Nothing else is written outside temporary folders. --coverage
also prints the opcodes that no program of the run used, and fails the run
when there are any.
--write writes the image of one seed and runs nothing.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import opcode_table  # noqa: E402

ROOT = os.path.dirname(HERE)
OPS = {row.name: row for row in opcode_table.read_table()}

# ---- Memory layout ------------------------------------------------------------

RAM = 0x8000              # RAMSTART; ROM holds everything below
STRADDLE_RAM = 0x40       # bytes of RAM the function across the boundary runs into
SCRATCH = RAM + 0x40      # 48 words the statements read and write
SCRATCH_WORDS = 48
PROT = RAM + 0x100        # words kept through restart and restore (with what protect adds)
W_RESTARTS, W_READ_STREAM, W_PROTECTED_COUNT = PROT, PROT + 4, PROT + 8
VARS = RAM + 0x140        # words the program keeps for itself
W_BUDGET, W_FILTER_SUM, W_SIZE, W_HEAP = VARS, VARS + 4, VARS + 8, VARS + 12  # W_HEAP: 8 words
ARRAY = RAM + 0x200       # 1 KB for the array, copy and clear opcodes
ARRAY_SIZE = 0x400
DATA = RAM + 0x600        # tables, strings and code in RAM, from here
CONST_TABLE = 36          # ROM words from here to 0x100: 1-byte memory addresses read them

TRACE = bool(os.environ.get("RANDOM_PROGRAMS_TRACE"))  # marks each statement in the output
BUDGET = 400              # function entries a program may make (per start)


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def u32(v):
    return v & 0xFFFFFFFF


# ---- The assembler ------------------------------------------------------------

class Op:
    """An operand: its mode and data; `label` makes it a 4-byte address of
    a label (`absolute`) or a branch offset to it."""
    __slots__ = ("mode", "value", "label", "absolute")

    def __init__(self, mode, value=0, label=None, absolute=False):
        self.mode, self.value, self.label, self.absolute = mode, value, label, absolute


# Mode 4 is no mode of the machine; only the fault that shows it is refused uses it.
SIZE_OF_MODE = {0: 0, 1: 1, 2: 2, 3: 4, 4: 0, 5: 1, 6: 2, 7: 4, 8: 0, 9: 1, 10: 2, 11: 4, 13: 1, 14: 2, 15: 4}


class Asm:
    def __init__(self):
        self.mem = bytearray(0x100)
        self.here = CONST_TABLE
        self.labels = []
        self.patches = []   # (position, label, absolute, end of the instruction)
        self.used = set()   # opcode numbers assembled

    def put1(self, at, v):
        if at >= len(self.mem):
            self.mem.extend(bytes(at + 1 - len(self.mem)))
        self.mem[at] = v & 0xFF

    def put4(self, at, v):
        for i in range(4):
            self.put1(at + i, v >> (24 - 8 * i))

    def byte(self, v):
        self.put1(self.here, v)
        self.here += 1

    def word(self, v):
        self.put4(self.here, v)
        self.here += 4

    def raw(self, data):
        at = self.here
        for b in data:
            self.byte(b)
        return at

    def label(self):
        self.labels.append(None)
        return len(self.labels) - 1

    def bind(self, lab):
        self.labels[lab] = self.here

    def bound(self):
        lab = self.label()
        self.bind(lab)
        return lab

    def addr(self, lab):
        return self.labels[lab]

    def opcode(self, number, width):
        if width == 1:
            self.byte(number)
        elif width == 2:
            self.byte(0x80 | (number >> 8))
            self.byte(number)
        else:
            self.word(0xC0000000 | number)

    def op(self, number, operands, width=0):
        """Assembles one instruction; returns the address of each operand's data."""
        self.used.add(number)
        if width == 0:
            width = 1 if number < 0x80 else 2
        self.opcode(number, width)
        for i in range(0, len(operands), 2):
            lo = operands[i].mode
            hi = operands[i + 1].mode if i + 1 < len(operands) else 0
            self.byte(lo | (hi << 4))
        where, first = [], len(self.patches)
        for o in operands:
            where.append(self.here)
            size = SIZE_OF_MODE[o.mode]
            if o.label is not None:
                self.patches.append([self.here, o.label, o.absolute, 0])
            for s in range((size - 1) * 8, -1, -8):
                self.byte(o.value >> s)
        for p in self.patches[first:]:
            p[3] = self.here
        return where

    def resolve(self):
        for pos, lab, absolute, end in self.patches:
            target = self.labels[lab]
            assert target is not None, "a label was never bound"
            self.put4(pos, target if absolute else target - end + 2)


# ---- Operands -------------------------------------------------------------------

def const_modes(v):
    """The constant modes that hold v (sign-extended), shortest first."""
    s = s32(v)
    modes = []
    if v == 0:
        modes.append(0)
    if -128 <= s <= 127:
        modes.append(1)
    if -32768 <= s <= 32767:
        modes.append(2)
    modes.append(3)
    return modes


def unsigned_modes(first, v):
    modes = []
    if v <= 0xFF:
        modes.append(first)
    if v <= 0xFFFF:
        modes.append(first + 1)
    modes.append(first + 2)
    return modes


def mode_of(rng, modes):
    # The shortest form most of the time, a wider one now and then.
    return modes[0] if rng.random() < 0.7 else rng.choice(modes)


FLOATS = [0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x40490FDB, 0x7F800000, 0xFF800000,
          0x7FC00000, 0xFFC00000, 0x7FC12345, 0xFFC00077, 0x7F800005, 0xFFA00000, 0x7FBFFFFF,
          0x00000001, 0x80000001, 0x007FFFFF, 0x7F7FFFFF, 0x3F000000, 0xC0200000, 0x4B000000,
          0x4F000000, 0xCF000000, 0x3EAAAAAB, 0x42C80000]
INTS = [0, 1, 2, 3, 7, 8, 31, 32, 33, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF,
        0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFF80, 0xFFFF8000, 0x12345678, 0xDEADBEEF]


class Function:
    def __init__(self, index, kind, label, locals_format, in_ram=False):
        self.index, self.kind, self.label = index, kind, label
        self.format = locals_format          # [(width, count)]
        self.in_ram = in_ram
        # The offsets of the 4-byte-aligned words of the locals.
        size, places = 0, []
        for width, count in locals_format:
            while size % width:
                size += 1
            for _ in range(count):
                places.append((size, width))
                size += width
        while size % 4:
            size += 1
        self.locals_bytes = size
        self.words = [off for off in range(0, size, 4)]
        self.places = places


class Gen:
    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)
        self.a = Asm()
        self.rom_here = CONST_TABLE
        self.ram_here = DATA
        self.busy = set()
        self.fn = None
        self.consts = []

    # -- regions --

    def to_ram(self):
        self.rom_here, self.a.here = self.a.here, self.ram_here

    def to_rom(self):
        self.ram_here, self.a.here = self.a.here, self.rom_here

    # -- small pieces --

    def r(self, n):
        return self.rng.randrange(n)

    def chance(self, p):
        return self.rng.random() < p

    def value(self, floats=False):
        rng = self.rng
        if floats or self.chance(0.15):
            if self.chance(0.7):
                return rng.choice(FLOATS)
            return struct.unpack(">I", struct.pack(">f", rng.uniform(-100, 100)))[0]
        c = self.r(4)
        if c == 0:
            return rng.choice(INTS)
        if c == 1:
            return u32(rng.randrange(-300, 300))
        if c == 2:
            return rng.getrandbits(32)
        return rng.getrandbits(rng.choice((8, 16)))

    def imm(self, v):
        return Op(mode_of(self.rng, const_modes(u32(v))), u32(v))

    def addr_const(self, lab):
        return Op(3, 0, lab, True)

    def loc(self, off):
        return Op(mode_of(self.rng, unsigned_modes(9, off)), off)

    def memop(self, addr):
        return Op(mode_of(self.rng, unsigned_modes(5, addr)), addr)

    def ramop(self, addr):
        return Op(mode_of(self.rng, unsigned_modes(13, addr - RAM)), addr - RAM)

    # Places that hold an operand of the instruction being made are not
    # chosen again for another of its operands (`busy`, emptied by loads).
    def scratch(self):
        while True:
            at = SCRATCH + 4 * self.r(SCRATCH_WORDS)
            if at not in self.busy:
                return at

    def local_word(self):
        free = [w for w in self.fn.words if ("local", w) not in self.busy]
        return self.rng.choice(free) if free else None

    # One local word (with the given chance, when there is a free one) or
    # one scratch word, kept busy: a function that gives an operand for it
    # each time, the scratch word by any of its memory modes.
    def one_place(self, local_chance):
        off = self.local_word() if self.chance(local_chance) else None
        if off is not None:
            self.busy.add(("local", off))
            return lambda: self.loc(off)
        at = self.scratch()
        self.busy.add(at)
        return lambda: self.memop(at) if self.chance(0.7) else self.ramop(at)

    def instr(self, name, operands):
        row = OPS[name]
        w = 0
        if self.chance(0.08):
            w = self.rng.choice((2, 4) if row.number < 0x80 else (4,))
            if row.number >= 0x4000:
                w = 4
        return self.a.op(row.number, operands, w)

    def push(self, v):
        self.instr("copy", [self.imm(v), Op(8)])

    # A load of a value the program must know (a divisor, an address, a
    # count), in any mode: what it is read from is set first.
    def known(self, v, stack_ok=True, label=None):
        c = self.r(6)
        src = self.addr_const(label) if label is not None else self.imm(v)
        if c <= 1 and label is None:
            return src, None
        if c == 2 and stack_ok:
            return Op(8), ("push", src)
        off = self.local_word() if c == 3 else None
        if off is not None:
            self.busy.add(("local", off))
            self.instr("copy", [src, self.loc(off)])
            return self.loc(off), None
        addr = self.scratch()
        self.busy.add(addr)
        self.instr("copy", [src, self.memop(addr)])
        return (self.memop(addr) if self.chance(0.5) else self.ramop(addr)), None

    # A load of any value: a constant, a local, a pushed value or memory
    # (scratch, the constant table in ROM, the array, anywhere in ROM).
    def free(self, floats=False, stack_ok=True):
        c = self.r(7)
        if c <= 1:
            return self.imm(self.value(floats)), None
        if c == 2 and stack_ok:
            return Op(8), ("push", self.imm(self.value(floats)))
        off = self.local_word() if c == 3 else None
        if off is not None:
            if self.chance(0.5):
                self.busy.add(("local", off))
                self.instr("copy", [self.imm(self.value(floats)), self.loc(off)])
            return self.loc(off), None
        if c == 4:
            return self.memop(CONST_TABLE + self.r(0x100 - CONST_TABLE - 3)), None
        if c == 5:
            return self.memop(ARRAY + self.r(ARRAY_SIZE - 3)), None
        addr = self.scratch()
        if self.chance(0.5):
            self.busy.add(addr)
            self.instr("copy", [self.imm(self.value(floats)), self.memop(addr)])
        return (self.memop(addr) if self.chance(0.5) else self.ramop(addr)), None

    # Loads made by `free` or `known`, with the pushes their stack operands
    # need, in the order the instruction pops them (the first operand first).
    def loads(self, made):
        self.busy = set()
        pushes = [p for _, p in made if p]
        for p in reversed(pushes):
            self.instr("copy", [p[1], Op(8)])
        return [o for o, _ in made]

    # A store and the load that reads back what it stored (None: discarded).
    def store(self):
        c = self.r(6)
        if c == 0:
            return Op(0), None
        if c == 1:
            return Op(8), Op(8)
        off = self.local_word() if c == 2 else None
        if off is not None:
            return self.loc(off), self.loc(off)
        addr = self.scratch()
        st = self.memop(addr) if self.chance(0.5) else self.ramop(addr)
        return st, (self.memop(addr) if self.chance(0.5) else self.ramop(addr))

    def show(self, load, sep=32):
        if load is None:
            return
        self.instr("streamnum", [load])
        self.instr("streamchar", [self.imm(sep)])

    def text(self, s):
        for ch in s:
            self.instr("streamchar", [self.imm(ord(ch))])

    def newline(self):
        self.instr("streamchar", [self.imm(10)])

    def branch(self, name, made, lab):
        self.instr(name, self.loads(made) + [Op(3, 0, lab)])

    # -- statements --

    def st_value_op(self):
        names = ["add", "sub", "mul", "div", "mod", "neg", "bitand", "bitor", "bitxor", "bitnot",
                 "shiftl", "sshiftr", "ushiftr", "copy", "sexs", "sexb", "numtof", "ftonumz",
                 "ftonumn", "ceil", "floor", "fadd", "fsub", "fmul", "fdiv", "sqrt", "exp", "log",
                 "pow", "sin", "cos", "tan", "asin", "acos", "atan", "atan2", "gestalt", "random"]
        name = self.rng.choice(names)
        row = OPS[name]
        nloads = row.forms.count("L")
        floats = name not in ("add", "sub", "mul", "div", "mod", "neg", "bitand", "bitor", "bitxor",
                              "bitnot", "shiftl", "sshiftr", "ushiftr", "copy", "sexs", "sexb",
                              "numtof", "gestalt", "random")
        made = []
        for i in range(nloads):
            if name in ("div", "mod") and i == 1:
                v = self.value()
                if v == 0:
                    v = self.rng.choice((1, 0xFFFFFFFF, 3))
                made.append(self.known(v))
            elif name in ("shiftl", "sshiftr", "ushiftr") and i == 1 and self.chance(0.7):
                made.append(self.known(self.r(40)))
            elif name == "gestalt" and i == 0:
                made.append(self.known(self.r(13)))
            elif name == "random" and i == 0:
                made.append(self.known(self.rng.choice((0, 1, 2, 10, 1000, 0xFFFFFFF6, 0x80000000))))
            else:
                made.append(self.free(floats=floats and self.chance(0.8)))
        ops = self.loads(made)
        st, back = self.store()
        self.instr(name, ops + [st])
        self.show(back)

    def st_fmod(self):
        ops = self.loads([self.free(floats=True), self.free(floats=True)])
        st1, back1 = self.store()
        st2, back2 = self.store()
        if back1 is not None and back2 is not None and back1.mode != 8 and back2.mode != 8 \
                and back1.value == back2.value:
            st2, back2 = Op(0), None
        if back1 is not None and back1.mode == 8 and back2 is not None and back2.mode == 8:
            self.instr("fmod", ops + [st1, st2])
            self.show(back2)
            self.show(back1)
            return
        if back1 is not None and back1.mode == 8:
            # the remainder is under nothing else on the stack
            self.instr("fmod", ops + [st1, st2])
            self.show(back2)
            self.show(back1)
            return
        self.instr("fmod", ops + [st1, st2])
        self.show(back1)
        self.show(back2)

    def st_narrow_copy(self):
        name = self.rng.choice(("copys", "copyb"))
        width = 2 if name == "copys" else 1
        c = self.r(4)
        if c == 0:
            src = self.imm(self.value())
        elif c == 1:
            a = ARRAY + self.r(ARRAY_SIZE - 4)
            src = self.memop(a)
        elif c == 2 and self.fn.words:
            src = self.loc(self.local_word())
        else:
            src = Op(8)
            self.push(self.value())
        k = self.r(3)
        if k == 0:
            a = ARRAY + self.r(ARRAY_SIZE - 4)
            self.instr(name, [src, self.memop(a)])
            self.show(self.memop(a - a % 4))
        elif k == 1 and self.fn.words:
            off = self.local_word()
            self.instr(name, [src, self.loc(off)])
            self.show(self.loc(off))
        else:
            self.instr(name, [src, Op(8)])
            self.show(Op(8))

    def st_array(self):
        name = self.rng.choice(("aload", "aloads", "aloadb", "aloadbit", "astore", "astores",
                                "astoreb", "astorebit"))
        unit = {"aload": 4, "astore": 4, "aloads": 2, "astores": 2, "aloadb": 1, "astoreb": 1}.get(name)
        base = ARRAY + 0x200 + self.r(0x40)
        if unit:
            index = self.rng.randrange(-0x100 // unit, 0x100 // unit)
        else:
            index = self.rng.randrange(-0x800, 0x800)
        if name == "aloadb" and self.fn.words and self.chance(0.4):
            self.byte_test(base, index)
            return
        made = [self.known(base), self.known(u32(index))]
        if name.startswith("aload"):
            ops = self.loads(made)
            st, back = self.store()
            self.instr(name, ops + [st])
            self.show(back)
        else:
            made.append(self.free())
            self.instr(name, self.loads(made))
            if unit:
                at = base + index * unit
            else:
                at = base + (index >> 3)
            self.show(self.memop(at - at % 4))

    # A byte read from an array (a constant) at an index (a local) onto the
    # stack, then a test of a local, and the byte popped after: a
    # byte-copying loop's body, whose read the engine fuses with the test.
    def byte_test(self, base, index):
        off = self.local_word()
        self.instr("copy", [self.imm(u32(index)), self.loc(off)])
        self.instr("aloadb", [self.imm(base), self.loc(off), Op(8)])
        name = self.rng.choice(["jz", "jnz", "jeq", "jne", "jlt", "jge", "jgt", "jle", "jltu", "jgeu",
                                "jgtu", "jleu"])
        consts = [] if name in ("jz", "jnz") else [self.imm(self.value())]
        taken, done = self.a.label(), self.a.label()
        self.instr(name, [self.loc(self.rng.choice(self.fn.words))] + consts + [Op(3, 0, taken)])
        self.a.op(OPS["streamchar"].number, [Op(1, ord("n"))], 1)
        self.a.op(OPS["jump"].number, [Op(3, 0, done)], 1)
        self.a.bind(taken)
        self.text("y")
        self.a.bind(done)
        self.show(Op(8))

    def st_branch(self):
        names = ["jz", "jnz", "jeq", "jne", "jlt", "jge", "jgt", "jle", "jltu", "jgeu", "jgtu",
                 "jleu", "jflt", "jfle", "jfgt", "jfge", "jfeq", "jfne", "jisnan", "jisinf", "jump"]
        name = self.rng.choice(names)
        row = OPS[name]
        floats = name.startswith("jf") or name.startswith("jis")
        made = [self.free(floats=floats and self.chance(0.8)) for _ in range(row.forms.count("L") - 1)]
        taken, done = self.a.label(), self.a.label()
        ops = self.loads(made)
        how = self.r(4)
        # What runs when the branch is not taken: 9 bytes (streamchar 'n',
        # then a jump with a 4-byte offset).
        not_taken = 9
        if how == 0:
            # An offset that is not a constant: read from memory or a local.
            if self.fn.words and self.chance(0.5):
                off = self.local_word()
                self.instr("copy", [self.imm(not_taken + 2), self.loc(off)])
                holder = self.loc(off)
            else:
                at = self.scratch()
                self.instr("copy", [self.imm(not_taken + 2), self.memop(at)])
                holder = self.memop(at)
            self.instr(name, ops + [holder])
        elif how == 1:
            self.instr(name, ops + [self.imm(not_taken + 2)])
        else:
            self.instr(name, ops + [Op(3, 0, taken)])
        self.a.op(OPS["streamchar"].number, [Op(1, ord("n"))], 1)
        self.a.op(OPS["jump"].number, [Op(3, 0, done)], 1)
        self.a.bind(taken)
        self.text("y")
        self.a.bind(done)

    # A chain of conditional branches that compare one local (or one word of
    # memory) with constants, as a compiler's loop tests and array bounds
    # checks make them: each step branches ahead, to a mark of its own, to
    # the jump that leaves a mark, past the chain, or into the chain's
    # middle; a branch or jump from before
    # the chain may go into its middle too. Now and then a step compares
    # something else or pops its value, which breaks the chain there. The
    # value moves on by a step in each of a few rounds.
    def st_chain(self):
        names = ["jz", "jnz", "jeq", "jne", "jlt", "jge", "jgt", "jle", "jltu", "jgeu", "jgtu", "jleu"]
        where = self.one_place(0.7)
        base = self.rng.choice((0, 1, 2, 7, 400, 8191, 8192, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                u32(self.rng.randrange(-40, 40))))
        if self.chance(0.8):
            self.instr("copy", [self.imm(base), where()])
        # Rounds of its own (counted in memory), so that the chain runs
        # again, now through the engine, down different ways.
        counter = self.scratch()
        self.busy.add(counter)
        top, end = self.a.label(), self.a.label()
        self.instr("copy", [self.imm(2 + self.r(4)), self.memop(counter)])
        self.a.bind(top)
        self.instr("jz", [self.memop(counter), Op(3, 0, end)])
        # The step (add or sub of a constant, which the engine fuses with
        # what follows on a local), now and then into another place that
        # the chain then tests.
        step = self.rng.choice(("add", "sub"))
        move = self.imm(self.rng.choice((1, 2, 3, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000)))
        if self.chance(0.15):
            other = self.one_place(0.7)
            self.instr("copy", [where(), other()])
            self.instr(step, [other(), move, where()])
        else:
            self.instr(step, [where(), move, where()])
        # A chain of one step is the step's test alone.
        steps = 1 + self.r(5)
        marks = [self.a.label() for _ in range(steps)]     # each step's own
        leaves = [self.a.label() for _ in range(steps)]    # the jump that leaves each mark
        middle = [self.a.label() for _ in range(steps)]    # the steps themselves
        done, past = self.a.label(), self.a.label()
        if steps > 1 and self.chance(0.4):
            into = middle[1 + self.r(steps - 1)]
            if self.chance(0.5):
                self.instr("jump", [Op(3, 0, into)])
            else:
                self.instr(self.rng.choice(("jz", "jnz")), [where(), Op(3, 0, into)])
        for i in range(steps):
            self.a.bind(middle[i])
            name = self.rng.choice(names)
            c = self.rng.choice((base, u32(base + 1), u32(base - 1), u32(base + self.rng.randrange(-5, 6)),
                                 0, 8192, self.value()))
            c4 = self.r(20)
            if c4 == 0:
                x = Op(8)
                self.instr("copy", [where(), Op(8)])
            elif c4 <= 3:
                # Another operand: a branch pair with the step before.
                x, _ = self.free(stack_ok=False)
            else:
                x = where()
            ops = [x] if name in ("jz", "jnz") else [x, self.imm(c)]
            t = self.r(10)
            if t < 5:
                target = Op(3, 0, marks[i])
            elif t < 7 and i + 2 < steps:
                target = Op(3, 0, middle[i + 2 + self.r(steps - i - 2)])
            elif t < 8:
                target = Op(3, 0, leaves[self.r(steps)])
            elif t < 9:
                target = Op(3, 0, past)
            else:
                target = Op(3, 0, done)
            self.instr(name, ops + [target])
        # The last step, when it does not branch, may go on to the jump.
        if self.chance(0.7):
            self.text("f")
        self.instr("jump", [Op(3, 0, done)])
        for i in range(steps):
            self.a.bind(marks[i])
            self.text(chr(ord("a") + i))
            self.a.bind(leaves[i])
            self.instr("jump", [Op(3, 0, done)])
        self.a.bind(past)
        self.text("p")
        self.a.bind(done)
        self.show(where())
        # The last round branches to a jump that the rounds before it came
        # to from the code before it (and so may have followed).
        leave, after = self.a.label(), self.a.label()
        self.instr("jlt", [self.memop(counter), self.imm(2), Op(3, 0, leave)])
        self.text("q")
        self.a.bind(leave)
        self.instr("jump", [Op(3, 0, after)])
        self.a.bind(after)
        self.instr("sub", [self.memop(counter), self.imm(1), self.memop(counter)])
        self.instr("jump", [Op(3, 0, top)])
        self.a.bind(end)

    # A value copied from the stack to a local or a word of memory and
    # back at once, as a compiler's temporaries make it, in a few rounds of
    # its own (so that the engine runs it); a round may branch to the second
    # copy, and now and then the second copy loads something else.
    def st_tee(self):
        where = self.one_place(0.4)
        counter = self.scratch()
        self.busy.add(counter)
        top, middle, end = self.a.label(), self.a.label(), self.a.label()
        # Often the tee is followed by compares on its operand, as a bounds
        # check follows an array index; a round may branch to them.
        checked = self.chance(0.5)
        check, into_check = self.a.label(), self.a.label()
        self.instr("copy", [self.imm(2 + self.r(3)), self.memop(counter)])
        self.a.bind(top)
        self.instr("jz", [self.memop(counter), Op(3, 0, end)])
        if self.chance(0.3):
            self.instr(self.rng.choice(("jlt", "jge")), [self.memop(counter), self.imm(2), Op(3, 0, middle)])
        elif checked and self.chance(0.5):
            self.instr(self.rng.choice(("jlt", "jge")), [self.memop(counter), self.imm(2), Op(3, 0, into_check)])
        if self.chance(0.5):
            self.instr("add", [self.memop(counter), self.imm(self.value()), Op(8)])
        else:
            self.push(self.value())
        self.instr("copy", [Op(8), where()])
        self.a.bind(middle)
        if self.chance(0.1):
            self.instr("copy", [self.free(stack_ok=False)[0], Op(8)])
        else:
            self.instr("copy", [where(), Op(8)])
        self.a.bind(check)
        if checked:
            self.tee_check(where)
        self.show(Op(8))
        self.show(where())
        self.instr("sub", [self.memop(counter), self.imm(1), self.memop(counter)])
        self.instr("jump", [Op(3, 0, top)])
        # The branch to the compares pushes the operand's value as the
        # second copy would have.
        self.a.bind(into_check)
        self.instr("copy", [where(), Op(8)])
        self.instr("jump", [Op(3, 0, check)])
        self.a.bind(end)

    # Two compares of the operand with constants, mostly of one opcode (the
    # two ends of a bounds check), each branching to a mark of its own.
    def tee_check(self, where):
        names = ["jz", "jnz", "jeq", "jne", "jlt", "jge", "jgt", "jle", "jltu", "jgeu", "jgtu", "jleu"]
        first = self.rng.choice(names)
        second = first if self.chance(0.8) else self.rng.choice(names)
        marks = [self.a.label(), self.a.label()]
        done = self.a.label()
        for i, name in enumerate((first, second)):
            c = self.rng.choice((0, 1, 2, 8192, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, self.value()))
            ops = [where()] if name in ("jz", "jnz") else [where(), self.imm(c)]
            self.instr(name, ops + [Op(3, 0, marks[i])])
        self.text("f")
        self.instr("jump", [Op(3, 0, done)])
        for i in range(2):
            self.a.bind(marks[i])
            self.text(chr(ord("a") + i))
        self.a.bind(done)

    def st_stack(self):
        n = 1 + self.r(5)
        for _ in range(n):
            self.push(self.value())
        c = self.r(4)
        if c == 0:
            st, back = self.store()
            self.instr("stkcount", [st])
            self.show(back)
        elif c == 1:
            made = [self.known(self.r(n), stack_ok=False)]
            ops = self.loads(made)
            st, back = self.store()
            self.instr("stkpeek", ops + [st])
            self.show(back)
        elif c == 2 and n >= 2:
            self.instr("stkswap", [])
        elif c == 3:
            made = [self.known(1 + self.r(n), stack_ok=False), self.known(u32(self.rng.randrange(-7, 8)), stack_ok=False)]
            self.instr("stkroll", self.loads(made))
        else:
            k = self.r(n + 1)
            self.instr("stkcopy", self.loads([self.known(k, stack_ok=False)]))
            n += k
        for _ in range(n):
            self.show(Op(8))

    def st_output(self):
        c = self.r(5)
        if c == 0:
            self.instr("streamchar", self.loads([self.free()]))
        elif c == 1:
            self.instr("streamunichar", self.loads([self.known(self.rng.choice((65, 0xE9, 0x3B1, 0x20AC, 0x1F600, 0x41)))]))
        elif c == 2:
            self.instr("streamnum", self.loads([self.free()]))
        else:
            self.instr("streamstr", self.loads([self.known(0, label=self.rng.choice(self.strings))]))
        self.instr("streamchar", [self.imm(32)])

    def st_mem(self):
        c = self.r(3)
        if c == 0:
            n = self.r(0x40)
            at = ARRAY + self.r(ARRAY_SIZE - n)
            self.instr("mzero", self.loads([self.known(n), self.known(at)]))
        elif c == 1:
            n = self.r(0x60)
            src = self.rng.choice((ARRAY + self.r(ARRAY_SIZE - n), self.r(0x400)))
            dst = ARRAY + self.r(ARRAY_SIZE - n)
            self.instr("mcopy", self.loads([self.known(n), self.known(src), self.known(dst)]))
        else:
            self.call_checksum(ARRAY, ARRAY_SIZE)

    def call_checksum(self, at, n):
        self.instr("callfii", [self.addr_const(self.f_checksum), self.imm(at), self.imm(n), Op(8)])
        self.show(Op(8))

    def st_call(self):
        callees = [f for f in self.functions if f.index > self.fn.index]
        if not callees:
            return self.st_value_op()
        f = self.rng.choice(callees)
        argc = self.r(5)
        args = [self.value() for _ in range(argc)]
        how = self.r(6)
        if how == 0 or argc > 3:
            for v in reversed(args):
                self.push(v)
            made = [self.known(0, stack_ok=False, label=f.label), self.known(argc, stack_ok=False)]
            ops = self.loads(made)
            st, back = self.store()
            self.instr("call", ops + [st])
            self.show(back)
            return
        name = ("callf", "callfi", "callfii", "callfiii")[argc]
        made = [self.known(0, label=f.label)] + [self.free() for _ in args]
        ops = self.loads(made)
        st, back = self.store()
        self.instr(name, ops + [st])
        self.show(back)

    def st_catch(self):
        # catch in a function of its own, which then calls one that throws
        # (or returns) with the token; the stub is gone with that frame.
        self.instr("callfi", [self.addr_const(self.f_catcher), self.imm(self.value()), Op(8)])
        self.show(Op(8))

    def st_iosys(self):
        c = self.r(3)
        if c == 0:
            # Through the filter: numbers, strings and characters reach the
            # filter function one character at a time.
            self.instr("setiosys", self.loads([self.known(1), self.known(0, label=self.f_filter)]))
            for _ in range(1 + self.r(3)):
                self.st_output()
            self.instr("getiosys", [Op(8), Op(8)])
            self.instr("setiosys", [self.imm(2), self.imm(0)])
            self.show(Op(8))
            self.show(Op(8))
            self.show(self.memop(W_FILTER_SUM))
        elif c == 1:
            self.instr("setiosys", self.loads([self.known(0), self.known(self.value())]))
            for _ in range(1 + self.r(3)):
                self.st_output()
            self.instr("getiosys", [Op(8), Op(0)])
            self.instr("setiosys", [self.imm(2), self.imm(0)])
            self.show(Op(8))
        else:
            # Glk itself: put_char and put_string through the glk opcode.
            self.push(self.value() & 0xFF)
            self.instr("glk", [self.imm(0x80), self.imm(1), Op(0)])
            self.instr("copy", [self.addr_const(self.rng.choice(self.latin_strings)), Op(8)])
            self.instr("glk", [self.imm(0x82), self.imm(1), Op(0)])

    def st_strtbl(self):
        tables = self.tables
        lab = self.rng.choice(tables)
        self.instr("setstringtbl", self.loads([self.known(0, label=lab)]))
        st, back = self.store()
        self.instr("getstringtbl", [st])
        self.show(back)
        for _ in range(1 + self.r(2)):
            self.instr("streamstr", [self.addr_const(self.rng.choice(self.compressed[lab]))])
        if lab == self.ram_table and self.chance(0.6):
            # Change a character of the table in RAM between two strings.
            node = self.rng.choice(self.ram_char_nodes)
            self.instr("astoreb", [self.addr_const(node), self.imm(0), self.imm(0x41 + self.r(26))])
            self.instr("streamstr", [self.addr_const(self.rng.choice(self.compressed[lab]))])
        self.newline()

    def st_search(self):
        t = self.rng.choice(self.search_tables)
        kind, lab, keysize, structsize, count, keyoff, keys, extra = t
        key = self.rng.choice(keys) if self.chance(0.7) else self.rng.getrandbits(8 * min(keysize, 4))
        options = self.r(8) & (6 if kind == "binary" else 7)
        if kind == "binary":
            options &= ~2
        if keysize not in (1, 2, 4):
            options |= 1
        if options & 1:
            kb = key.to_bytes(keysize, "big") if isinstance(key, int) else key
            holder = ARRAY + self.r(ARRAY_SIZE - 16)
            for i, b in enumerate(kb):
                self.instr("astoreb", [self.imm(holder), self.imm(i), self.imm(b)])
            keyop = self.known(holder)
        else:
            if not isinstance(key, int):
                key = int.from_bytes(key, "big")
            keyop = self.known(key)
        if kind == "linked":
            made = [keyop, self.known(keysize), self.known(0, label=lab), self.known(keyoff),
                    self.known(extra), self.known(options & 3)]
            name = "linkedsearch"
        else:
            n = count
            if kind == "linear" and extra and self.chance(0.5):
                n = 0xFFFFFFFF
                options |= 2
            made = [keyop, self.known(keysize), self.known(0, label=lab), self.known(structsize),
                    self.known(n), self.known(keyoff), self.known(options)]
            name = "linearsearch" if kind == "linear" else "binarysearch"
        ops = self.loads(made)
        st, back = self.store()
        self.instr(name, ops + [st])
        self.show(back)

    def st_heap(self):
        n = 1 + self.r(4)
        sizes = [1 + self.r(300) for _ in range(n)]
        for i, sz in enumerate(sizes):
            self.instr("malloc", self.loads([self.known(sz)]) + [self.memop(W_HEAP + 4 * i)])
            self.show(self.memop(W_HEAP + 4 * i))
            self.instr("astore", [self.memop(W_HEAP + 4 * i), self.imm(0), self.imm(self.value())])
            self.instr("aloadb", [self.memop(W_HEAP + 4 * i), self.imm(sz - 1), Op(8)])
            self.show(Op(8))
        self.instr("gestalt", [self.imm(8), self.imm(0), Op(8)])
        self.show(Op(8))
        order = list(range(n))
        self.rng.shuffle(order)
        for i in order:
            self.instr("mfree", [self.memop(W_HEAP + 4 * i)])
        self.instr("gestalt", [self.imm(8), self.imm(0), Op(8)])
        self.show(Op(8))

    def st_memsize(self):
        grow = 0x100 * (1 + self.r(16))
        self.instr("getmemsize", [self.memop(W_SIZE)])
        self.instr("getmemsize", [Op(8)])
        self.instr("add", [Op(8), self.imm(grow), Op(8)])
        self.instr("setmemsize", [Op(8), Op(8)])
        self.show(Op(8))
        self.instr("getmemsize", [Op(8)])
        self.show(Op(8))
        # Write and read past the old end, then back to the size it had.
        self.instr("getmemsize", [Op(8)])
        self.instr("sub", [Op(8), self.imm(4 + 4 * self.r(grow // 4 - 1)), Op(8)])
        self.instr("copy", [Op(8), self.memop(W_HEAP)])
        self.instr("astore", [self.memop(W_HEAP), self.imm(0), self.imm(self.value())])
        self.instr("aload", [self.memop(W_HEAP), self.imm(0), Op(8)])
        self.show(Op(8))
        self.instr("setmemsize", [self.memop(W_SIZE), Op(8)])
        self.show(Op(8))
        # Now and then a store where memory no longer reaches (fatal).
        if self.chance(0.02):
            self.instr(self.rng.choice(("astore", "astores", "astoreb")),
                       [self.memop(W_HEAP), self.imm(self.r(2)), self.imm(self.value())])

    def st_undo(self):
        restored, done = self.a.label(), self.a.label()
        st, back = self.store()
        if back is None:
            st, back = Op(8), Op(8)
        self.instr("saveundo", [st])
        if back.mode == 8:
            self.instr("copy", [Op(8), self.memop(W_PROTECTED_COUNT + 4)])
            back = self.memop(W_PROTECTED_COUNT + 4)
        self.instr("jeq", [back, self.imm(0xFFFFFFFF), Op(3, 0, restored)])
        self.show(back)
        for _ in range(2):
            self.instr("copy", [self.imm(self.value()), self.memop(self.scratch())])
        self.instr("add", [self.memop(W_PROTECTED_COUNT), self.imm(1), self.memop(W_PROTECTED_COUNT)])
        self.instr("restoreundo", [Op(8)])
        self.text("undo failed")
        self.show(Op(8))
        self.instr("jump", [Op(3, 0, done)])
        self.a.bind(restored)
        self.text("undone")
        self.show(self.memop(W_PROTECTED_COUNT))
        self.call_checksum(SCRATCH, 4 * SCRATCH_WORDS)
        self.a.bind(done)

    def st_accel(self):
        index = self.rng.choice((1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 14))
        f = self.f_accel
        for _ in range(self.r(3)):
            self.instr("accelparam", self.loads([self.known(self.r(10)), self.known(self.rng.choice((0, 1, 7, 0x100)))]))
        # The same call site before and after the binding changes.
        self.instr("callfi", [self.addr_const(self.f_call_accel), self.imm(self.r(3)), Op(8)])
        self.show(Op(8))
        self.instr("accelfunc", self.loads([self.known(index), self.known(0, label=f)]))
        self.instr("callfi", [self.addr_const(self.f_call_accel), self.imm(self.r(3)), Op(8)])
        self.show(Op(8))
        self.instr("gestalt", [self.imm(10), self.imm(index), Op(8)])
        self.show(Op(8))
        # Arguments that are no object: 0, a number, beyond memory, a function, a string.
        argc = 1 + self.r(3)
        for _ in range(argc - 1):
            self.push(self.rng.choice((0, 1, 2, 3)))
        which = self.r(5)
        if which < 3:
            self.push((0, 1, 0xFFFFFFF0)[which])
        else:
            self.instr("copy", [self.addr_const(self.rng.choice(self.strings) if which == 3 else self.f_checksum), Op(8)])
        self.instr("call", [self.addr_const(f), self.loads([self.known(argc, stack_ok=False)])[0], Op(8)])
        self.show(Op(8))
        if self.chance(0.3):
            self.instr("callfi", [self.addr_const(f), self.addr_const(self.rng.choice(self.strings + [self.f_filter])), Op(8)])
            self.show(Op(8))
        if self.chance(0.6):
            self.instr("accelfunc", [self.imm(0), self.addr_const(f)])
            self.instr("callfi", [self.addr_const(f), self.imm(0), Op(8)])
            self.show(Op(8))

    def st_ram_code(self):
        c = self.r(3)
        if c == 0:
            # Rewrite the constant of an instruction in RAM, then run it.
            target = self.rng.choice(self.ram_patch_points)
            how = self.r(3)
            v = self.value()
            if how == 0:
                self.instr("astore", [self.addr_const(target), self.imm(0), self.imm(v)])
            elif how == 1:
                self.instr("astoreb", [self.addr_const(target), self.imm(self.r(4)), self.imm(v & 0xFF)])
            else:
                self.instr("mcopy", [self.imm(4), self.imm(CONST_TABLE + 4 * self.r(20)), self.addr_const(target)])
        f = self.rng.choice(self.ram_functions)
        self.instr("callfii", [self.addr_const(f.label), self.imm(self.value()), self.imm(self.r(3)), Op(8)])
        self.show(Op(8))

    def st_excursion(self):
        # Jump into code in RAM, run there in this function's frame, jump back.
        into, back = self.a.label(), self.a.label()
        self.instr("jumpabs", [self.addr_const(into)])
        self.to_ram()
        self.a.bind(into)
        for _ in range(1 + self.r(3)):
            self.simple_statement()
        # The constant of the next instruction, rewritten by the one before it.
        w = self.a.op(OPS["copy"].number, [Op(3, self.value()), Op(7, 0)])
        wa = self.a.op(OPS["add"].number, [Op(3, 0x11111111), self.imm(5), Op(8)])
        self.a.put4(w[1], wa[0])
        self.show(Op(8))
        self.instr("jumpabs", [self.addr_const(back)])
        self.to_rom()
        self.a.bind(back)

    def simple_statement(self):
        self.busy = set()
        self.rng.choice((self.st_value_op, self.st_value_op, self.st_branch, self.st_stack,
                         self.st_array, self.st_narrow_copy, self.st_output))()

    def statement(self, depth=0):
        self.busy = set()
        if TRACE:
            self.count = getattr(self, "count", 0) + 1
            self.text("#%d:" % self.count)
        kinds = [(self.st_value_op, 10), (self.st_fmod, 1), (self.st_branch, 5), (self.st_chain, 3), (self.st_tee, 1), (self.st_stack, 3), (self.st_array, 4),
                 (self.st_narrow_copy, 2), (self.st_output, 3), (self.st_call, 4), (self.st_mem, 1),
                 (self.st_catch, 1), (self.st_iosys, 1), (self.st_strtbl, 1), (self.st_search, 1),
                 (self.st_ram_code, 1), (self.st_excursion, 1), (self.st_accel, 1)]
        if self.fn.index == 0:
            kinds += [(self.st_heap, 1), (self.st_memsize, 1), (self.st_undo, 1)]
        if depth < 1:
            kinds.append((self.st_loop, 2))
        total = sum(w for _, w in kinds)
        x = self.r(total)
        for f, w in kinds:
            if x < w:
                return f(depth) if f == self.st_loop else f()
            x -= w

    def st_loop(self, depth):
        if not self.fn.words:
            return self.st_value_op()
        counter = self.local_word()
        top, end, test = self.a.label(), self.a.label(), self.a.label()
        back = self.r(3)
        self.instr("copy", [self.imm(1 + self.r(4)), self.loc(counter)])
        # A loop tested at its end may be entered at its test, as a
        # compiler's for loops are: the block of the step after the body
        # then ends with a link to the test's record, made first.
        if back and self.chance(0.5):
            self.instr("jump", [Op(3, 0, test)])
        self.a.bind(top)
        self.instr("jz", [self.loc(counter), Op(3, 0, end)])
        saved = self.fn.words
        self.fn.words = [w for w in saved if w != counter]
        for _ in range(1 + self.r(3)):
            self.statement(depth + 1)
        self.fn.words = saved
        # The step, fused with the jump back or with the test after it.
        if self.chance(0.5):
            self.instr("sub", [self.loc(counter), self.imm(1), self.loc(counter)])
        else:
            self.instr("add", [self.loc(counter), self.imm(0xFFFFFFFF), self.loc(counter)])
        self.a.bind(test)
        if back == 0:
            self.instr("jump", [Op(3, 0, top)])
        elif back == 1:
            self.instr("jnz", [self.loc(counter), Op(3, 0, top)])
        else:
            self.instr("jgt", [self.loc(counter), self.imm(0), Op(3, 0, top)])
        self.a.bind(end)
        self.newline()

    # -- functions --

    def prologue(self):
        # One unit of the budget, or back at once with 0.
        go = self.a.label()
        self.instr("jnz", [self.memop(W_BUDGET), Op(3, 0, go)])
        self.instr("return", [self.imm(0)])
        self.a.bind(go)
        self.instr("sub", [self.memop(W_BUDGET), self.imm(1), self.memop(W_BUDGET)])

    def header(self, f):
        self.a.bind(f.label)
        self.a.byte(f.kind)
        for width, count in f.format:
            self.a.byte(width)
            self.a.byte(count)
        self.a.byte(0)
        self.a.byte(0)

    def random_format(self):
        if self.chance(0.15):
            fmt = [(self.rng.choice((1, 2, 4)), 1 + self.r(3)) for _ in range(1 + self.r(3))]
            return fmt
        return [(4, self.r(8))] if self.chance(0.9) else []

    def body(self, f, statements):
        self.fn = f
        self.header(f)
        self.prologue()
        if f.kind == 0xC0:
            # The arguments on the stack: their count, then each of them.
            self.instr("stkcount", [Op(8)])
            self.show(Op(8))
            self.show(Op(8))
        for _ in range(statements):
            self.statement()
        self.newline()
        c = self.r(5)
        later = [g for g in self.functions if g.index > f.index]
        if c == 0 and later:
            g = self.rng.choice(later)
            argc = self.r(4)
            for _ in range(argc):
                self.push(self.value())
            self.instr("tailcall", self.loads([self.known(0, stack_ok=False, label=g.label), self.known(argc, stack_ok=False)]))
        elif c == 1 and f.words:
            # A branch with offset 0 or 1 returns that value.
            self.instr("jgt", [self.loc(f.words[0]), self.imm(self.value()), Op(1, self.r(2))])
            self.instr("return", [self.loc(f.words[0])])
        else:
            self.instr("return", self.loads([self.free()]))

    def make_catcher(self):
        lab = self.f_catcher
        f = Function(-1, 0xC1, lab, [(4, 3)])
        self.fn = f
        self.header(f)
        body = self.a.label()
        self.instr("catch", [self.loc(4), Op(3, 0, body)])
        self.text("caught ")
        self.show(self.loc(4))
        self.instr("return", [self.loc(4)])
        self.a.bind(body)
        self.show(self.loc(4), sep=10) if False else None
        self.instr("callfii", [self.addr_const(self.f_thrower), self.loc(4), self.loc(0), Op(8)])
        self.show(Op(8))
        self.instr("return", [self.imm(1000)])

        # The thrower: (token, value). Throws when value is odd, through one
        # more call when it is 2 mod 4; otherwise returns.
        f = Function(-1, 0xC1, self.f_thrower, [(4, 4)])
        self.fn = f
        self.header(f)
        odd, deeper = self.a.label(), self.a.label()
        self.instr("bitand", [self.loc(4), self.imm(3), self.loc(8)])
        self.instr("jeq", [self.loc(8), self.imm(2), Op(3, 0, deeper)])
        self.instr("jnz", [self.loc(8), Op(3, 0, odd)])
        self.instr("return", [self.loc(4)])
        self.a.bind(odd)
        self.push(0x99)  # a value left on the stack: the throw drops it
        self.instr("throw", [self.loc(4), self.loc(0)])
        self.a.bind(deeper)
        self.instr("add", [self.loc(4), self.imm(1), self.loc(4)])
        self.instr("callfii", [self.addr_const(self.f_thrower), self.loc(0), self.loc(4), Op(0)])
        self.instr("return", [self.imm(5)])

    def make_filter(self):
        f = Function(-1, 0xC1, self.f_filter, [(4, 2)])
        self.fn = f
        self.header(f)
        self.instr("mul", [self.memop(W_FILTER_SUM), self.imm(31), self.loc(4)])
        self.instr("add", [self.loc(4), self.loc(0), self.memop(W_FILTER_SUM)])
        if self.chance(0.5):
            self.instr("add", [self.loc(0), self.imm(1), Op(8)])
            self.instr("glk", [self.imm(0x80), self.imm(1), Op(0)])
        self.instr("return", [self.imm(0)])

    def make_checksum(self):
        # (addr, length): a rotating sum of the bytes.
        f = Function(-1, 0xC1, self.f_checksum, [(4, 4)])
        self.fn = f
        self.header(f)
        top, end = self.a.label(), self.a.label()
        self.a.bind(top)
        self.instr("jz", [self.loc(4), Op(3, 0, end)])
        self.instr("aloadb", [self.loc(0), self.imm(0), self.loc(12)])
        self.instr("shiftl", [self.loc(8), self.imm(5), Op(8)])
        self.instr("ushiftr", [self.loc(8), self.imm(27), Op(8)])
        self.instr("bitor", [Op(8), Op(8), Op(8)])
        self.instr("bitxor", [Op(8), self.loc(12), self.loc(8)])
        self.instr("add", [self.loc(0), self.imm(1), self.loc(0)])
        self.instr("sub", [self.loc(4), self.imm(1), self.loc(4)])
        self.instr("jump", [Op(3, 0, top)])
        self.a.bind(end)
        self.instr("return", [self.loc(8)])

    def make_accel(self):
        # Its own code, which runs when it is not accelerated.
        f = Function(-1, 0xC1, self.f_accel, [(4, 3)])
        self.fn = f
        self.header(f)
        self.text("own")
        self.instr("add", [self.loc(0), self.imm(77), self.loc(8)])
        self.instr("return", [self.loc(8)])

    def make_call_accel(self):
        f = Function(-1, 0xC1, self.f_call_accel, [(4, 1)])
        self.fn = f
        self.header(f)
        self.instr("callfi", [self.addr_const(self.f_accel), self.loc(0), Op(8)])
        self.instr("return", [Op(8)])

    def make_string_function(self):
        f = Function(-1, 0xC0, self.f_in_string, [(4, 1)])
        self.fn = f
        self.header(f)
        self.instr("stkcount", [self.loc(0)])
        self.instr("streamnum", [self.loc(0)])
        self.text("[")
        top, end = self.a.label(), self.a.label()
        self.a.bind(top)
        self.instr("jz", [self.loc(0), Op(3, 0, end)])
        self.instr("streamnum", [Op(8)])
        self.text(",")
        self.instr("sub", [self.loc(0), self.imm(1), self.loc(0)])
        self.instr("jump", [Op(3, 0, top)])
        self.a.bind(end)
        self.text("]")
        self.instr("return", [self.imm(0)])

    def make_recursive(self):
        # (n): the sum of n, n-1, ... 1 by calls, and by tail calls
        f = Function(-1, 0xC1, self.f_recursive, [(4, 2)])
        self.fn = f
        self.header(f)
        self.instr("jz", [self.loc(0), Op(1, 1)])
        self.instr("sub", [self.loc(0), self.imm(1), Op(8)])
        self.instr("callfi", [self.addr_const(self.f_recursive), Op(8), self.loc(4)])
        self.instr("add", [self.loc(4), self.loc(0), Op(8)])
        self.instr("return", [Op(8)])

    @staticmethod
    def straddle_code(a):
        """The start of the function across the boundary, up to and with its
        crossing instruction: (where that starts, its operands' data, where
        it ends)."""
        a.byte(0xC1)
        a.raw(bytes([4, 2, 0, 0]))
        a.op(OPS["add"].number, [Op(9, 0), Op(1, 5), Op(9, 4)], 1)
        a.op(OPS["streamnum"].number, [Op(9, 4)], 1)
        a.op(OPS["streamchar"].number, [Op(1, 32)], 1)
        cross = a.here
        where = a.op(OPS["add"].number, [Op(9, 4), Op(3, 0x01020304), Op(9, 4)], 1)
        return cross, where, a.here

    def place_straddle(self):
        """Where the function across the boundary starts, and the bytes of
        the constant of its crossing instruction that lie in RAM."""
        probe = Asm()
        probe.here = 0
        cross, where, end = self.straddle_code(probe)
        self.straddle_org = RAM - cross - 1 - self.r(end - cross - 1)
        const_at = self.straddle_org + where[1]
        self.straddle_ram_bytes = [b for b in range(const_at, const_at + 4) if b >= RAM]

    def make_straddle(self):
        # A function whose code runs from the end of ROM into RAM, with one
        # instruction across the boundary.
        assert self.straddle_org > self.a.here, "ROM ran into the function across the boundary"
        self.a.here = self.straddle_org
        self.a.bind(self.f_straddle)
        cross, where, end = self.straddle_code(self.a)
        assert cross < RAM < end
        self.fn = Function(-1, 0xC1, self.f_straddle, [(4, 2)])
        self.instr("mul", [self.loc(4), self.imm(3), self.loc(4)])
        self.instr("streamnum", [self.loc(4)])
        self.instr("return", [self.loc(4)])
        assert self.a.here <= SCRATCH

    def make_ram_functions(self):
        self.to_ram()
        self.ram_functions, self.ram_patch_points = [], []
        for _ in range(2):
            lab = self.a.label()
            f = Function(100, 0xC1, lab, [(4, 4)], in_ram=True)
            self.fn = f
            self.header(f)
            w = self.instr("add", [self.loc(0), Op(3, self.value()), self.loc(8)])
            pt = self.a.label()
            self.a.labels[pt] = w[1]
            self.ram_patch_points.append(pt)
            self.show(self.loc(8))
            # rewrite the constant of the next instruction with local 1, then run it
            at = self.a.here
            w1 = self.a.op(OPS["copy"].number, [Op(11, 4), Op(7, 0)])
            w2 = self.instr("add", [self.loc(8), Op(3, 0xABCDEF01), self.loc(12)])
            self.a.put4(w1[1], w2[1])
            del at
            self.show(self.loc(12))
            # a short loop in RAM
            top, end = self.a.label(), self.a.label()
            self.instr("bitand", [self.loc(0), self.imm(3), self.loc(4)])
            self.a.bind(top)
            self.instr("jz", [self.loc(4), Op(3, 0, end)])
            self.instr("callfi", [self.addr_const(self.f_recursive), self.loc(4), Op(8)])
            self.show(Op(8))
            self.instr("sub", [self.loc(4), self.imm(1), self.loc(4)])
            self.instr("jump", [Op(3, 0, top)])
            self.a.bind(end)
            self.instr("callfi", [self.addr_const(self.f_straddle), self.loc(12), Op(8)])
            self.instr("return", [Op(8)])
            self.ram_functions.append(f)
        self.to_rom()

    # -- strings and tables --

    def make_tables(self):
        """Three decoding tables: two in ROM, one in RAM, with every node
        kind; compressed strings for each."""
        rng = self.rng
        self.tables, self.compressed = [], {}
        self.latin_strings, self.strings = [], []
        # plain strings, in ROM and in RAM
        for in_ram in (False, True, False):
            if in_ram:
                self.to_ram()
            lab = self.a.bound()
            self.a.byte(0xE0)
            self.a.raw(("s%d-%s" % (self.r(100), "ram" if in_ram else "rom")).encode())
            self.a.byte(0)
            self.latin_strings.append(lab)
            lab = self.a.bound()
            self.a.byte(0xE2)
            self.a.raw(bytes(3))
            for ch in [0x55, 0xE9, 0x3B1, 0x20AC, 0x2E]:
                self.a.word(ch)
            self.a.word(0)
            self.strings.append(lab)
            if in_ram:
                self.to_rom()
        self.strings += self.latin_strings
        # a word holding a string's address, for double indirection
        self.to_ram()
        ptr_word = self.a.bound()
        self.a.word(0)
        self.ptr_target = self.latin_strings[0]
        self.to_rom()
        self.ram_char_nodes = []
        for t in range(3):
            in_ram = t == 2
            if in_ram:
                self.to_ram()
            leaves = [("end", None)]
            for _ in range(3 + self.r(4)):
                leaves.append(("char", 0x61 + self.r(26)))
            leaves += [("cstr", b"<" + bytes([0x41 + self.r(26)]) * (1 + self.r(3)) + b">"),
                       ("uchar", rng.choice((0xE9, 0x3B1, 0x41))),
                       ("ustr", [0x5B, 0x3B2, 0x5D]),
                       ("ind", rng.choice(self.latin_strings + [self.f_in_string])),
                       ("dind", ptr_word),
                       ("indargs", (rng.choice((self.f_in_string, self.latin_strings[1])), [self.r(100) for _ in range(self.r(3))])),
                       ("dindargs", (ptr_word, [7, 8]))]
            rng.shuffle(leaves)
            # a random full binary tree over the leaves
            codes = self.random_codes(len(leaves))
            table = self.a.bound()
            nodes = self.tree_nodes(leaves, codes)
            self.tables.append(table)
            if in_ram:
                self.ram_table = table
            self.write_table(table, nodes, in_ram)
            # compressed strings in the same region
            self.compressed[table] = []
            end_code = codes[[i for i, l in enumerate(leaves) if l[0] == "end"][0]]
            for _ in range(3):
                bits = ""
                for _ in range(2 + self.r(8)):
                    i = self.r(len(leaves))
                    if leaves[i][0] != "end":
                        bits += codes[i]
                bits += end_code
                lab = self.a.bound()
                self.a.byte(0xE1)
                for i in range(0, len(bits), 8):
                    b = 0
                    for j, c in enumerate(bits[i:i + 8]):
                        if c == "1":
                            b |= 1 << j
                    self.a.byte(b)
                self.compressed[table].append(lab)
            if in_ram:
                self.to_rom()
        self.a.labels  # noqa
        self.ptr_word = ptr_word

    def random_codes(self, n):
        codes = [""]
        while len(codes) < n:
            i = self.r(len(codes))
            c = codes.pop(i)
            codes += [c + "0", c + "1"]
        return codes

    def tree_nodes(self, leaves, codes):
        return list(zip(codes, leaves))

    def write_table(self, table, coded, in_ram):
        # The header, then the nodes: every branch before its subtrees.
        a = self.a
        root = {}
        for code, leaf in coded:
            t = root
            for c in code:
                t = t.setdefault(c, {})
            t["leaf"] = leaf
        order = []

        def place(t):
            order.append(t)
            if "leaf" not in t:
                place(t["0"])
                place(t["1"])
        place(root)
        header_at = a.here
        a.raw(bytes(12))
        count = 0
        labels = {}
        for t in order:
            labels[id(t)] = a.label()
        for t in order:
            a.bind(labels[id(t)])
            count += 1
            if "leaf" not in t:
                a.byte(0)
                w = a.here
                a.raw(bytes(8))
                a.patches.append([w, labels[id(t["0"])], True, 0])
                a.patches.append([w + 4, labels[id(t["1"])], True, 0])
                continue
            kind, v = t["leaf"]
            if kind == "end":
                a.byte(1)
            elif kind == "char":
                a.byte(2)
                if in_ram:
                    self.ram_char_nodes.append(a.bound())  # the character's byte
                a.byte(v)
            elif kind == "cstr":
                a.byte(3)
                a.raw(v + b"\0")
            elif kind == "uchar":
                a.byte(4)
                a.word(v)
            elif kind == "ustr":
                a.byte(5)
                for ch in v:
                    a.word(ch)
                a.word(0)
            elif kind in ("ind", "dind"):
                a.byte(8 if kind == "ind" else 9)
                a.patches.append([a.here, v, True, 0])
                a.word(0)
            else:
                target, args = v
                a.byte(10 if kind == "indargs" else 11)
                a.patches.append([a.here, target, True, 0])
                a.word(0)
                a.word(len(args))
                for x in args:
                    a.word(x)
        a.put4(header_at, a.here - table)
        a.put4(header_at + 4, count)
        a.patches.append([header_at + 8, labels[id(root)], True, 0])

    def make_search_tables(self):
        rng = self.rng
        self.search_tables = []
        for kind in ("linear", "binary", "linked", "linear"):
            in_ram = self.chance(0.5)
            if in_ram:
                self.to_ram()
            keysize = rng.choice((1, 2, 4, 4, 3, 6))
            if kind != "linked" and keysize == 3:
                keysize = 4 if self.chance(0.5) else 3
            keyoff = self.r(4)
            structsize = keyoff + keysize + self.r(4)
            count = 2 + self.r(8)
            keys = sorted({rng.getrandbits(8 * keysize) for _ in range(count)})
            if kind != "binary":
                rng.shuffle(keys)
                keys = [k for k in keys if k != 0] or [1]
            count = len(keys)
            lab = self.a.bound()
            if kind == "linked":
                nextoff = structsize
                structsize += 4
                nodes = [self.a.label() for _ in keys]
                for i, k in enumerate(keys):
                    self.a.bind(nodes[i])
                    base = self.a.here
                    self.a.raw(bytes(structsize))
                    self.a.put1(base, self.r(256))
                    for j, b in enumerate(k.to_bytes(keysize, "big")):
                        self.a.put1(base + keyoff + j, b)
                    if i + 1 < len(nodes):
                        self.a.patches.append([base + nextoff, nodes[i + 1], True, 0])
                lab = nodes[0]
                extra = nextoff
            else:
                for k in keys:
                    base = self.a.here
                    self.a.raw(bytes([self.r(256) for _ in range(structsize)]))
                    for j, b in enumerate(k.to_bytes(keysize, "big")):
                        self.a.put1(base + keyoff + j, b)
                # a terminating zero key
                base = self.a.here
                self.a.raw(bytes(structsize))
                extra = kind == "linear"
            if keysize > 4 or keysize == 3:
                keysize_keys = [k.to_bytes(keysize, "big") for k in keys]
            else:
                keysize_keys = keys
            if keysize == 3 and kind != "linked":
                pass
            self.search_tables.append((kind, lab, keysize, structsize, count, keyoff, keysize_keys, extra))
            if in_ram:
                self.to_rom()
        # 3-byte keys need KeyIndirect: st_search sets it for sizes over 4;
        # mark them too
        self.search_tables = [t if t[2] != 3 else (t[0], t[1], 3, t[3], t[4], t[5], t[6], t[7])
                              for t in self.search_tables]

    # -- the program --

    def make_main(self):
        f = self.functions[0]
        self.fn = f
        self.header(f)
        # The protected words first, then the window.
        self.instr("protect", [self.imm(PROT), self.imm(0x20 + 4 * self.r(12))])
        self.instr("setiosys", [self.imm(2), self.imm(0)])
        have = self.a.label()
        self.instr("copy", [self.imm(0), Op(8)])
        self.instr("copy", [self.imm(0), Op(8)])
        self.instr("glk", [self.imm(0x20), self.imm(2), self.loc(0)])
        self.instr("jnz", [self.loc(0), Op(3, 0, have)])
        for v in (0, 3, 0, 0, 0):
            self.push(v)
        self.instr("glk", [self.imm(0x23), self.imm(5), self.loc(0)])
        self.a.bind(have)
        self.instr("copy", [self.loc(0), Op(8)])
        self.instr("glk", [self.imm(0x2F), self.imm(1), Op(0)])
        self.text("start ")
        self.show(self.memop(W_RESTARTS))
        self.show(self.memop(W_PROTECTED_COUNT))
        self.newline()
        self.instr("copy", [self.imm(BUDGET), self.memop(W_BUDGET)])
        self.instr("setrandom", [self.imm(self.r(1000) + 1)])
        self.instr("verify", [Op(8)])
        self.show(Op(8))
        self.instr("nop", [])
        self.instr("streamstr", [self.addr_const(self.compressed[self.tables[0]][0])])
        self.newline()
        n = 25 + self.r(25)
        restart_at = self.r(n) if self.chance(0.5) else -1
        save_at = self.r(n) if self.chance(0.5) else -1
        for i in range(n):
            if i == restart_at:
                self.st_restart()
            if i == save_at:
                self.st_save()
            self.statement()
            if self.chance(0.1):
                self.instr("callfi", [self.addr_const(self.f_straddle), self.imm(self.value()), Op(8)])
                self.show(Op(8))
                if self.straddle_ram_bytes and self.chance(0.5):
                    # the part of its crossing instruction that lies in RAM
                    at = self.rng.choice(self.straddle_ram_bytes)
                    self.instr("astoreb", [self.imm(at), self.imm(0), self.imm(self.r(256))])
            if self.chance(0.1):
                self.newline()
        self.newline()
        self.text("end ")
        self.call_checksum(RAM, DATA - RAM)
        self.call_checksum(DATA, 0x200)
        if self.chance(0.12):
            self.fault()
        self.instr("quit", [])

    def fault(self):
        """An error that ends the program: both paths must stop at the same
        point with the same message."""
        c = self.r(14)
        self.text("fault %d " % c)
        if c == 0:
            self.instr("debugtrap", self.loads([self.free()]))
        elif c == 1:
            self.instr(self.rng.choice(("div", "mod")), self.loads([self.free(), self.known(0)]) + [Op(8)])
        elif c == 2:
            # a value popped from the empty stack of a new frame, in a call
            self.instr("callfi", [self.addr_const(self.f_fault), self.imm(0), Op(8)])
        elif c == 3:
            self.instr("callfi", [self.addr_const(self.f_fault), self.imm(1), Op(8)])
        elif c == 4:
            self.instr("aload", self.loads([self.known(self.rng.choice((0xFFFFFF00, 0x7FFFFFF0))), self.free()]) + [Op(8)])
        elif c == 5:
            self.instr("copy", [self.imm(1), self.memop(0x100 + self.r(0x100))])
        elif c == 6:
            self.instr("callf", self.loads([self.known(0, label=self.latin_strings[0])]) + [Op(8)])
        elif c == 7:
            self.instr("throw", [self.imm(1), self.imm(self.rng.choice((0, 6, 0x10000)))])
        elif c == 8:
            # recursion without end: the stack overflows
            self.instr("callfi", [self.addr_const(self.f_fault), self.imm(2), Op(8)])
        elif c == 9:
            self.instr("setmemsize", [self.imm(self.rng.choice((0x100, RAM + 0x10))), Op(8)])
        elif c == 10:
            self.instr("mfree", [self.imm(RAM)])
        elif c == 11:
            self.instr(self.rng.choice(("stkpeek", "stkroll", "stkswap")), [])
        elif c == 12:
            # modes that no load (4) or store (a constant) may have
            self.a.op(OPS["add"].number, [Op(4), Op(1, 1), Op(8)], 1) if self.chance(0.5) else \
                self.a.op(OPS["add"].number, [Op(1, 1), Op(1, 1), Op(1, 3)], 1)
        else:
            self.a.raw(bytes([0x7F, 0, 0]))

    def make_fault(self):
        # (what): 0 pops the empty stack, 1 a local beyond the frame, 2
        # recurses without end
        f = Function(-1, 0xC1, self.f_fault, [(4, 2)])
        self.fn = f
        self.header(f)
        one, two = self.a.label(), self.a.label()
        self.instr("jeq", [self.loc(0), self.imm(1), Op(3, 0, one)])
        self.instr("jeq", [self.loc(0), self.imm(2), Op(3, 0, two)])
        self.instr("add", [Op(8), self.imm(1), Op(8)])
        self.instr("return", [Op(8)])
        self.a.bind(one)
        self.instr("add", [self.loc(0x40), self.imm(1), self.loc(4)])
        self.instr("return", [self.loc(4)])
        self.a.bind(two)
        self.instr("add", [self.loc(4), self.imm(1), self.loc(4)])
        self.instr("callfi", [self.addr_const(self.f_fault), self.imm(2), self.loc(4)])
        self.instr("return", [self.loc(4)])

    def st_restart(self):
        skip = self.a.label()
        self.instr("jgeu", [self.memop(W_RESTARTS), self.imm(1 + self.r(2)), Op(3, 0, skip)])
        self.instr("add", [self.memop(W_RESTARTS), self.imm(1), self.memop(W_RESTARTS)])
        self.instr("copy", [self.imm(self.value()), self.memop(W_PROTECTED_COUNT + 8)])
        self.text("restart")
        self.newline()
        self.instr("restart", [])
        self.a.bind(skip)

    def st_save(self):
        # Save to a file, change memory, restore from it: the save
        # instruction then gives -1. The stream read from is kept in a
        # protected word, so that it can be closed after the restore.
        name = self.a.label()
        self.to_ram()
        self.a.bind(name)
        self.a.byte(0xE0)
        self.a.raw(b"rp-save")
        self.a.byte(0)
        self.to_rom()
        restored, done = self.a.label(), self.a.label()
        f = self.fn
        fr, sv = f.words[0], f.words[1]
        for v in (0, None, 1):
            if v is None:
                self.instr("copy", [self.addr_const(name), Op(8)])
            else:
                self.push(v)
        self.instr("glk", [self.imm(0x61), self.imm(3), self.memop(W_PROTECTED_COUNT + 12)])
        for v in (0, 1):
            self.push(v)
        self.instr("copy", [self.memop(W_PROTECTED_COUNT + 12), Op(8)])
        self.instr("glk", [self.imm(0x42), self.imm(3), self.loc(fr)])
        self.instr("save", [self.loc(fr), self.loc(sv)])
        self.instr("jeq", [self.loc(sv), self.imm(0xFFFFFFFF), Op(3, 0, restored)])
        self.text("saved ")
        self.show(self.loc(sv))
        self.push(0)
        self.instr("copy", [self.loc(fr), Op(8)])
        self.instr("glk", [self.imm(0x44), self.imm(2), Op(0)])
        for _ in range(3):
            self.instr("copy", [self.imm(self.value()), self.memop(self.scratch())])
        for v in (0, 2):
            self.push(v)
        self.instr("copy", [self.memop(W_PROTECTED_COUNT + 12), Op(8)])
        self.instr("glk", [self.imm(0x42), self.imm(3), self.memop(W_READ_STREAM)])
        self.instr("restore", [self.memop(W_READ_STREAM), Op(8)])
        self.text("restore failed ")
        self.show(Op(8))
        self.instr("jump", [Op(3, 0, done)])
        self.a.bind(restored)
        self.text("restored ")
        self.push(0)
        self.instr("copy", [self.memop(W_READ_STREAM), Op(8)])
        self.instr("glk", [self.imm(0x44), self.imm(2), Op(0)])
        self.call_checksum(SCRATCH, 4 * SCRATCH_WORDS)
        self.a.bind(done)
        self.newline()

    def generate(self):
        a, rng = self.a, self.rng
        # The constant table, read through 1-byte addresses.
        for at in range(CONST_TABLE, 0x100, 4):
            a.put4(at, self.value())
        a.here = 0x100
        for name in ("f_checksum", "f_catcher", "f_thrower", "f_filter", "f_accel", "f_in_string",
                     "f_recursive", "f_straddle", "f_call_accel", "f_fault"):
            setattr(self, name, a.label())
        nfun = 4 + self.r(6)
        self.functions = []
        for i in range(nfun):
            kind = 0xC1 if i == 0 or self.chance(0.6) else 0xC0
            fmt = [(4, 4 + self.r(4))] if i == 0 else self.random_format()
            self.functions.append(Function(i, kind, a.label(), fmt))
        self.make_tables()
        self.make_search_tables()
        self.make_checksum()
        self.make_catcher()
        self.make_filter()
        self.make_accel()
        self.make_call_accel()
        self.make_string_function()
        self.make_recursive()
        self.make_fault()
        self.make_ram_functions()
        self.place_straddle()
        self.make_main()
        for f in self.functions[1:]:
            self.body(f, 3 + self.r(8))
        self.make_straddle()
        ext_start = (self.ram_here + 0xFF) & ~0xFF
        self.end_mem = ext_start + 0x100 * self.r(16)
        # The pointer word of double indirection names a string.
        a.patches.append([a.addr(self.ptr_word), self.ptr_target, True, 0])
        a.resolve()
        if len(a.mem) < ext_start:
            a.mem.extend(bytes(ext_start - len(a.mem)))
        assert len(a.mem) == ext_start, "the image's contents ran past EXTSTART"
        stack = 0x2000 + 0x100 * self.r(32)
        header = struct.pack(">4s8I", b"Glul", 0x00030102, RAM, ext_start, self.end_mem, stack,
                             a.addr(self.functions[0].label), a.addr(self.tables[0]), 0)
        a.mem[0:36] = header
        total = 0
        for i in range(0, len(a.mem), 4):
            total += struct.unpack(">I", bytes(a.mem[i:i + 4]))[0]
        a.mem[32:36] = struct.pack(">I", total & 0xFFFFFFFF)
        return bytes(a.mem)


def make_image(seed):
    g = Gen(seed)
    return g.generate(), g.a.used


# ---- Running ------------------------------------------------------------------

def run_one(program, image_path, timeout=60):
    with tempfile.TemporaryDirectory(prefix="rp-") as work:
        try:
            # Both programs are given the same name, which messages may quote.
            done = subprocess.run(["vellum", "-q", "-s", "1", image_path], executable=program, cwd=work,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=timeout)
            status, out, err = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as e:
            status, out, err = "timeout", e.stdout or b"", e.stderr or b""
        files = {}
        for name in sorted(os.listdir(work)):
            with open(os.path.join(work, name), "rb") as f:
                files[name] = f.read()
    return status, out, err, files


def check_seed(seed, vellum, plain, keep):
    image, used = make_image(seed)
    fd, path = tempfile.mkstemp(prefix="rp-%d-" % seed, suffix=".ulx")
    with os.fdopen(fd, "wb") as f:
        f.write(image)
    a = run_one(vellum, path)
    b = run_one(plain, path)
    why = describe(a, b) if a != b else broken(a) or broken(b)
    bad = why is not None
    if bad:
        os.makedirs(keep, exist_ok=True)
        shutil.copyfile(path, os.path.join(keep, "seed-%d.ulx" % seed))
        for tag, r in (("vellum", a), ("plain", b)):
            with open(os.path.join(keep, "seed-%d.%s.out" % (seed, tag)), "wb") as f:
                f.write(r[1])
    os.unlink(path)
    return seed, bad, why, used, a


def broken(r):
    """How a run went wrong even when both paths agree: a program ends with
    quit (status 0) or with one fatal error (status 2); anything else is a
    crash, a hang or a sanitizer's report."""
    status, out, err, _ = r
    if status == 0 or (status == 2 and out.count(b"Vellum fatal error: ") == 1 and not err):
        return None
    return "both ended with status %s: %r %r" % (status, out[-200:], err[-600:])


def describe(a, b):
    lines = []
    if a[0] != b[0]:
        lines.append("exit status %s / %s" % (a[0], b[0]))
    if a[2] != b[2]:
        lines.append("standard error %r / %r" % (a[2][-200:], b[2][-200:]))
    if a[1] != b[1]:
        i = next((k for k, (x, y) in enumerate(zip(a[1], b[1])) if x != y), min(len(a[1]), len(b[1])))
        lines.append("output differs at byte %d of %d / %d: %r / %r" %
                     (i, len(a[1]), len(b[1]), a[1][max(0, i - 60):i + 60], b[1][max(0, i - 60):i + 60]))
    if a[3] != b[3]:
        lines.append("files written differ: %s / %s" % (sorted(a[3]), sorted(b[3])))
    return "the engine and the plain loop differ: " + "; ".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--vellum", default=os.path.join(ROOT, "build", "vellum"))
    parser.add_argument("--plain", default=os.path.join(ROOT, "build", "vellum_plain"))
    parser.add_argument("--keep", help="default: random-programs beside --vellum")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--coverage", action="store_true")
    parser.add_argument("--write", nargs=2, metavar=("SEED", "FILE"))
    options = parser.parse_args()
    if options.write:
        image, _ = make_image(int(options.write[0]))
        with open(options.write[1], "wb") as f:
            f.write(image)
        return 0
    # The programs run in directories of their own, so the paths are made absolute.
    options.vellum, options.plain = os.path.abspath(options.vellum), os.path.abspath(options.plain)
    if not options.keep:
        options.keep = os.path.join(os.path.dirname(options.vellum), "random-programs")
    for p in (options.vellum, options.plain):
        if not os.access(p, os.X_OK):
            sys.exit("random_programs.py: no program at %s" % p)
    seeds = range(options.seed, options.seed + options.count)
    failed, used, fatal, outputs = [], set(), 0, 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for seed, bad, why, u, result in pool.map(
                lambda s: check_seed(s, options.vellum, options.plain, options.keep), seeds):
            used |= u
            outputs += len(result[1])
            if result[0] != 0:
                fatal += 1
            if bad:
                failed.append(seed)
                print("seed %d: %s" % (seed, why))
                print("  kept: %s" % os.path.join(options.keep, "seed-%d.ulx" % seed))
    print("%d programs from seed %d: %d failed, %d ended with a fatal error, %d bytes of output"
          % (options.count, options.seed, len(failed), fatal, outputs))
    if options.coverage:
        missing = sorted(row.name for row in OPS.values() if row.number not in used)
        print("opcodes no program used: %s" % (", ".join(missing) or "none"))
        if missing:
            return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
