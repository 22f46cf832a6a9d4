#!/usr/bin/env python3
"""Generate the byte patterns of the Inform compiler's support routines.

The compiler emits the same code for each of its support routines (the
"veneer": property lookup, class membership, the checked array accesses of
strict mode) in every game, except for the addresses and constants embedded
in it. This script compiles the fixture game tests/unit/veneer/fixtures/
veneer.inf in each of the forms listed in FORMS, each twice: as it is, and
with a different layout and object model (more objects, globals and code
before the routines, 11 attribute bytes, individual properties from 300).
Operands whose values differ between the two builds are the holes; each
must be one of the parameters that the routine's entry in ROUTINES names
(found by its value in both builds, from the compiler's debugging
information), or an argument of a call that reports a programming error,
which the native stand-in never makes. Every other byte is fixed.

Writes src/vm/veneer_patterns.inc: one record per routine with its bytes
(holes zeroed), its holes, the size of its call frame and the deepest its
value stack gets.

Usage: tools/gen_veneer_patterns.py [--check] [OUTPUT]
  OUTPUT defaults to src/vm/veneer_patterns.inc. With --check nothing is
  written; the exit status is 1 when OUTPUT differs from what would be
  generated. Needs inform6 (Debian's inform6-compiler).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generated import write_or_check  # noqa: E402
import glulx_disasm  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURE = os.path.join(ROOT, "tests", "unit", "veneer", "fixtures", "veneer.inf")
DEFAULT_OUTPUT = os.path.join("src", "vm", "veneer_patterns.inc")

# The forms the fixture is compiled in: compiler switches.
FORMS = {
    "strict": [],
    "plain": ["-~S"],
    "debug": ["-D"],
    "plain-debug": ["-~S", "-D"],
    "own-array-routines": ["$#OWN_ARRAY_ROUTINES=1"],
}
# The second build of each form: a different layout and object model.
LAYOUT_B = ["!% $NUM_ATTR_BYTES=11", "!% $INDIV_PROP_START=300", "Constant LAYOUT_B;"]

STRICT_FORMS = ["strict", "debug", "own-array-routines"]

# Routine name, the kind of native stand-in (SupportKind in veneer.cpp),
# the forms in which it is emitted with that code, and its parameters
# (SupportParam in veneer.cpp).
ROUTINES = [
    ("Z__Region", "z_region", list(FORMS), []),
    ("CP__Tab", "cp_tab", list(FORMS), ["z_region", "proptab_field"]),
    ("RA__Pr", "ra_pr", list(FORMS),
     ["classes_table", "oc_cl", "cp_tab", "parent_field", "class_metaclass", "indiv_prop_start", "self"]),
    ("RL__Pr", "rl_pr", list(FORMS),
     ["classes_table", "oc_cl", "cp_tab", "parent_field", "class_metaclass", "indiv_prop_start", "self"]),
    ("OC__Cl", "oc_cl", list(FORMS),
     ["z_region", "ra_pr", "rl_pr", "parent_field", "class_metaclass", "object_metaclass",
      "routine_metaclass", "string_metaclass"]),
    ("RV__Pr", "rv_pr", list(FORMS), ["ra_pr", "indiv_prop_start", "cpv_start"]),
    ("OP__Pr", "op_pr", list(FORMS),
     ["z_region", "ra_pr", "parent_field", "class_metaclass", "indiv_prop_start"]),
    ("WV__Pr", "wv_pr", list(FORMS), ["ra_pr"]),
    ("Unsigned__Compare", "unsigned_compare", list(FORMS), []),
    ("RT__ChLDB", "checked_read_byte", ["strict", "debug"], ["unsigned_compare"]),
    ("RT__ChLDW", "checked_read_word", ["strict", "debug"], ["unsigned_compare"]),
    ("RT__ChSTB", "checked_write_byte", STRICT_FORMS, ["unsigned_compare"]),
    ("RT__ChSTW", "checked_write_word", STRICT_FORMS, ["unsigned_compare"]),
    ("RT__ChPS", "checked_property_write", ["strict", "own-array-routines"],
     ["z_region", "wv_pr", "parent_field", "class_metaclass", "object_metaclass",
      "routine_metaclass", "string_metaclass"]),
    ("RT__ChPS", "traced_property_write", ["debug"],
     ["z_region", "wv_pr", "parent_field", "class_metaclass", "object_metaclass",
      "routine_metaclass", "string_metaclass", "debug_flag"]),
    ("RT__ChLDB", "read_byte", ["own-array-routines"], []),
    ("RT__ChLDW", "read_word", ["own-array-routines"], []),
]

# Where each parameter's value is found in the debugging information, and
# the kind of operand that holds it.
ROUTINE_PARAMS = {
    "z_region": "Z__Region", "cp_tab": "CP__Tab", "ra_pr": "RA__Pr", "rl_pr": "RL__Pr",
    "oc_cl": "OC__Cl", "wv_pr": "WV__Pr", "unsigned_compare": "Unsigned__Compare",
}
CONSTANT_PARAMS = {
    "classes_table": ("constant", "#classes_table"), "cpv_start": ("constant", "#cpv__start"),
    "indiv_prop_start": ("constant", "INDIV_PROP_START"),
    "parent_field": ("constant", "GOBJFIELD_PARENT"), "proptab_field": ("constant", "GOBJFIELD_PROPTAB"),
    "class_metaclass": ("class", "Class"), "object_metaclass": ("class", "Object"),
    "routine_metaclass": ("class", "Routine"), "string_metaclass": ("class", "String"),
}
GLOBAL_PARAMS = {"self": "self", "debug_flag": "debug_flag"}
# A parameter may appear with a constant added (indiv_prop_start + 8 ends
# the range of the properties that class objects provide).
ADDENDS = {"indiv_prop_start": range(0, 9)}

# The routines whose calls report a programming error: the stand-ins never
# make these calls, so their operands may be anything.
ERROR_ROUTINES = ["RT__Err", "RT__TrPS"]

def fail(message):
    sys.exit("gen_veneer_patterns: " + message)


def compiler_version():
    out = subprocess.run(["inform6", "-V"], capture_output=True, text=True).stdout
    m = re.search(r"Inform (\d+\.\d+)", out)
    return m.group(1) if m else "unknown"


def compile_fixture(work, form, layout_b):
    """(image bytes, symbols) of one build."""
    source = open(FIXTURE).read()
    name = "%s-%s" % (form, "b" if layout_b else "a")
    path = os.path.join(work, name + ".inf")
    with open(path, "w") as f:
        if layout_b:
            f.write("\n".join(LAYOUT_B) + "\n")
        f.write(source)
    image = os.path.join(work, name + ".ulx")
    cmd = ["inform6", "-G", "-q", "-w", "-k"] + FORMS[form] + [name + ".inf", name + ".ulx"]
    run = subprocess.run(cmd, cwd=work, capture_output=True, text=True)
    if run.returncode != 0 or not os.path.exists(image):
        fail("%s failed:\n%s" % (" ".join(cmd), run.stdout + run.stderr))
    dbg = os.path.join(work, name + ".dbg")
    os.replace(os.path.join(work, "gameinfo.dbg"), dbg)
    return open(image, "rb").read(), glulx_disasm.debug_symbols(dbg)


def param_value(param, symbols, ram_start):
    if param in ROUTINE_PARAMS:
        return symbols["routine"][ROUTINE_PARAMS[param]][0]
    if param in CONSTANT_PARAMS:
        table, name = CONSTANT_PARAMS[param]
        return symbols[table][name]
    return symbols["global"][GLOBAL_PARAMS[param]] - ram_start


def operand_fits(param, operand):
    if param in GLOBAL_PARAMS:
        return operand.kind() == "ram"
    return operand.kind() == "const" and operand.mode != 0


def frame_size(pairs):
    size = 0
    for width, count in pairs:
        size = (size + width - 1) // width * width + width * count
    size = (size + 3) // 4 * 4
    format_pairs = len(pairs) + 1
    format_pairs += format_pairs & 1
    return 8 + 2 * format_pairs + size


def deepest_stack(instructions, name):
    """The most values the routine's value stack holds at any point.

    The count follows an opcode when its operands alone take values from the
    stack and leave them on it (the opcode table's stack flag is not set)
    and its code goes on only at the next instruction or at its branch
    target, or it returns."""
    by_addr = {ins.addr: i for i, ins in enumerate(instructions)}
    depth = {0: 0}
    work = [0]
    deepest = 0
    while work:
        i = work.pop()
        ins = instructions[i]
        if ins.row.has("stack"):
            fail("%s: opcode %s moves the value stack beyond its operands" % (name, ins.name))
        if ins.ends() and not ins.branches() and ins.name != "return":
            fail("%s: opcode %s goes on where the count cannot follow" % (name, ins.name))
        d = depth[i]
        pops = sum(1 for o in ins.operands if o.form == "L" and o.kind() == "stack")
        pushes = sum(1 for o in ins.operands if o.form == "S" and o.kind() == "stack")
        if pops > d:
            fail("%s: value stack underflow at 0x%x" % (name, ins.addr))
        after = d - pops + pushes
        deepest = max(deepest, d, after)
        successors = []
        if not ins.ends():
            successors.append(i + 1)
        target = ins.branch_target()
        if isinstance(target, int):
            if target not in by_addr:
                fail("%s: branch into the middle of an instruction at 0x%x" % (name, ins.addr))
            successors.append(by_addr[target])
        for s in successors:
            if s >= len(instructions):
                fail("%s: code runs off its end" % name)
            if s in depth:
                if depth[s] != after:
                    fail("%s: value stack depths disagree at 0x%x" % (name, instructions[s].addr))
            else:
                depth[s] = after
                work.append(s)
    return deepest


class Pattern:
    def __init__(self, kind, name, data, header_end, holes, frame, values):
        self.kind, self.name, self.data = kind, name, data
        self.holes, self.frame, self.values = holes, frame, values
        self.header_end = header_end
        self.forms = []

    def key(self):
        return (self.kind, self.data, tuple(self.holes), self.frame, self.values)


def make_pattern(name, kind, params, build_a, build_b):
    (data_a, sym_a), (data_b, sym_b) = build_a, build_b
    if name not in sym_a["routine"] or name not in sym_b["routine"]:
        fail("%s is missing from a build" % name)
    addr_a, len_a = sym_a["routine"][name]
    addr_b, len_b = sym_b["routine"][name]
    if len_a != len_b:
        fail("%s: %d bytes in one build, %d in the other" % (name, len_a, len_b))
    opcodes = glulx_disasm.load_opcodes()
    kind_a, pairs_a, ins_a = glulx_disasm.decode_function(data_a, addr_a, opcodes, addr_a + len_a)
    kind_b, pairs_b, ins_b = glulx_disasm.decode_function(data_b, addr_b, opcodes, addr_b + len_b)
    if (kind_a, pairs_a) != (kind_b, pairs_b) or len(ins_a) != len(ins_b):
        fail("%s: the builds differ in shape" % name)
    ram_a = glulx_disasm.read_be(data_a, 8, 4)
    ram_b = glulx_disasm.read_be(data_b, 8, 4)
    if addr_a + len_a > ram_a:
        fail("%s does not lie in ROM" % name)
    values = {p: (param_value(p, sym_a, ram_a), param_value(p, sym_b, ram_b)) for p in params}
    errors = [(sym_a["routine"][r][0], sym_b["routine"][r][0]) for r in ERROR_ROUTINES
              if r in sym_a["routine"] and r in sym_b["routine"]]

    holes, found = [], set()
    data = bytearray(data_a[addr_a:addr_a + len_a])
    for ia, ib in zip(ins_a, ins_b):
        if ia.opcode != ib.opcode or [o.mode for o in ia.operands] != [o.mode for o in ib.operands]:
            fail("%s: the builds differ at 0x%x" % (name, ia.addr))
        calls_error = (ia.row.has("calls") and ia.operands[0].kind() == "const"
                       and (ia.operands[0].value, ib.operands[0].value) in errors)
        for oa, ob in zip(ia.operands, ib.operands):
            if oa.data_len == 0:
                continue
            va, vb = oa.signed() & 0xFFFFFFFF, ob.signed() & 0xFFFFFFFF
            claims = []
            for p in params:
                if not operand_fits(p, oa):
                    continue
                for addend in ADDENDS.get(p, [0]):
                    if ((values[p][0] + addend) & 0xFFFFFFFF, (values[p][1] + addend) & 0xFFFFFFFF) == (va, vb):
                        claims.append((p, addend))
            if len(claims) > 1:
                fail("%s: operand at 0x%x could be any of %s" % (name, ia.addr, claims))
            offset = ia.addr - addr_a + oa.data_at
            if claims:
                param, addend = claims[0]
                found.add(param)
            elif calls_error and oa.form == "L":
                param, addend = "any", 0
            elif va != vb:
                fail("%s: operand at 0x%x (%s, %s) is no parameter" % (name, ia.addr, oa.text(), ob.text()))
            else:
                continue
            holes.append((offset, oa.data_len, oa.mode in (1, 2), param, addend))
            for i in range(oa.data_len):
                data[offset + i] = 0
    missing = set(params) - found
    if missing:
        fail("%s: parameters %s not found in its code" % (name, sorted(missing)))
    header_end = ins_a[0].addr - addr_a
    return Pattern(kind, name, bytes(data), header_end, holes, frame_size(pairs_a),
                   deepest_stack(ins_a, name))


def generate():
    work = tempfile.mkdtemp(prefix="veneer-patterns-")
    try:
        builds = {form: (compile_fixture(work, form, False), compile_fixture(work, form, True))
                  for form in FORMS}
        patterns = {}
        for name, kind, forms, params in ROUTINES:
            for form in forms:
                p = make_pattern(name, kind, params, *builds[form])
                known = patterns.setdefault(kind, p)
                if known.key() != p.key():
                    fail("%s (%s) differs between forms %s and %s" % (name, kind, known.forms, form))
                known.forms.append(form)
        return render(list(patterns.values()), compiler_version())
    finally:
        shutil.rmtree(work)


def render(patterns, version):
    lines = [
        "// Generated by tools/gen_veneer_patterns.py from the code that Inform %s" % version,
        "// (inform6 -G) emits for tests/unit/veneer/fixtures/veneer.inf. Do not edit.",
        "//",
        "// Source: the byte sequences below are the compiler's own support routines",
        "// as it compiles them into every game (Debian's inform6-compiler package).",
        "// The Inform 6 compiler is published under the Artistic License 2.0 (or its",
        "// original Inform license); see /usr/share/doc/inform6-compiler/copyright.",
        "//",
        "// One record per support routine: the kind of its native stand-in, its",
        "// call frame in bytes, the most values its value stack holds, its bytes",
        "// from the function header on (holes zeroed) and its holes: offset, width,",
        "// whether the operand is sign-extended, the parameter and the constant",
        "// added to it.",
        "",
    ]
    for p in patterns:
        lines.append("// %s (%s)" % (p.name, ", ".join(p.forms)))
        lines.append("static const unsigned char %s_bytes[] = {" % p.kind)
        for i in range(0, len(p.data), 12):
            lines.append("    " + " ".join("0x%02X," % b for b in p.data[i:i + 12]))
        lines.append("};")
        if p.holes:
            lines.append("static const PatternHole %s_holes[] = {" % p.kind)
            for off, width, signed, param, addend in p.holes:
                lines.append("    {%d, %d, %s, SupportParam::%s, %d}," %
                             (off, width, "true" if signed else "false", param, addend))
            lines.append("};")
        lines.append("")
    lines.append("static const SupportPattern support_patterns[] = {")
    for p in patterns:
        holes = "%s_holes, std::size(%s_holes)" % (p.kind, p.kind) if p.holes else "nullptr, 0"
        lines.append("    {SupportKind::%s, %d, %d, %s_bytes, std::size(%s_bytes), %s}," %
                     (p.kind, p.frame, p.values, p.kind, p.kind, holes))
    lines.append("};")
    return "\n".join(lines) + "\n"


def main(argv):
    check = "--check" in argv
    args = [a for a in argv[1:] if a != "--check"]
    output = args[0] if args else os.path.join(ROOT, DEFAULT_OUTPUT)
    text = generate()
    return write_or_check(output, text, check, "the compiler's support routines")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
