#!/usr/bin/env python3
"""Writes the threaded handlers of the execution engine from the opcode table.

    gen_engine.py [--check] [OUTPUT]

Reads src/vm/opcodes.inc (the one opcode table, through opcode_table.py) and writes
src/vm/engine_handlers.inc (or OUTPUT). With --check it writes nothing and
exits 1 when OUTPUT differs from what it would write.

Every opcode with the specialised flag gets one handler per combination of
operand kinds for its first operands, so that no handler looks at an
addressing mode while it runs:

    load kinds   C constant, L local, S value stack, M main memory
    store kinds  Z discard, L local, S value stack, M main memory

Handlers of the value, branch, effect and synced forms are built from the
table's operation column; return, call (whose arguments come from the value
stack), the other opcodes with the calls flag and glk have their own shapes here.
The handlers come grouped by form (value, branch, effect, synced, then the
special ones), in table order within each form.
Every other opcode runs through the plain loop, one instruction at a time.

Pairs of conditional branches that compare one operand (a local or a word of
main memory) get fused handlers too: the specialised branch opcodes that
compare their first load with at most one other load (a constant here) are
the chain opcodes, and every pair of them, in both kinds of the shared
operand, has a handler that loads the operand once and makes both steps;
so has every three whose third step repeats the second opcode (a loop's
test and the two steps of a bounds check). A fused handler runs from the
record of the first branch and takes each later step with the record that
follows (its constant, its target), which stays an ordinary record for code
that branches to it.

A copy from the value stack to a local or a word of memory followed by a
copy from the same operand back to the value stack (Inform's temporary
globals) gets a fused handler too, a tee, built from the table's copy
row: it stores the value on top of the stack and leaves it there. It runs
from the record of the first copy; the second keeps its own handler. A tee
followed by a pair of one chain opcode on its operand (Inform's bounds
check of an array index) fuses with the pair, which compares the value the
tee has in hand.

A value pushed by one instruction and popped at once by the next, a
branch or a value opcode of two loads, as its first operand goes from one
to the other in a register: the
pair's handlers (see feed_bodies) store to and load from kind R.

A loop's step (add or sub of a local and a constant into a local)
followed by a branch or a fused chain on a local (mostly the step's), by
a jump or by its block's link gets a fused handler that makes the step and goes straight on to the next
record's own handler, with no dispatch between (see step_bodies). So does
a byte read from an array (a constant) at an index (a local) onto the
value stack (a byte-copying loop's body, tested before the byte is
stored; see LEAD_SHAPES).

A conditional branch of a chain opcode on a local or a word of memory
followed by another on a different operand, or by a jump or its block's
link, goes on to it in the same way when it does not branch (see
branch_pair_bodies).

A loop that a block holds in pieces (Inform's byte-copying loop, whose
store lies past the code that reports a bad index) has a handler for each
piece that makes all its steps, and whose taken branches go straight to
the other piece when they lead to it (see LOOP_PIECES).

A word read from an array onto the value stack and popped at once by a
compare with a local, the next record, goes to it in a register with no
dispatch between (see POPPED_PAIRS), and, when a jump follows, to its
target; a copy before its block's link goes where the link leads (see
LINK_LEADS).

The output is included fourteen times by src/vm/engine.cpp, with one of
ENGINE_BODIES, ENGINE_LABELS, ENGINE_FEED_LABELS, ENGINE_GROUPS,
ENGINE_CHAIN_LABELS, ENGINE_TEE_LABELS, ENGINE_TEE_CHAIN_LABELS,
ENGINE_CHAINS, ENGINE_STEP_LABELS, ENGINE_BRANCH_PAIR_LABELS,
ENGINE_LOOP_LABELS, ENGINE_POPPED_PAIR_LABELS, ENGINE_LINK_LEAD_LABELS
or ENGINE_STEPS defined.
"""

import itertools
import os
import sys

import generated

import opcode_table

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEFAULT_OUTPUT = os.path.join(ROOT, "src", "vm", "engine_handlers.inc")

# Calls vary the kinds of at most this many leading operands (the function
# and its first arguments); later arguments are loaded by their recorded kind.
CALL_VARIED = 3

LOAD_KINDS = "CLSM"
STORE_KINDS = "ZLSM"

# The handlers come grouped by form, in table order within each form.
FORM_ORDER = ("value", "branch", "effect", "synced", "special")


def load(kind, i, var):
    return f"LOAD_{kind}({var}, {i});"


def variants(forms, varied):
    kinds = [LOAD_KINDS if f == "L" else STORE_KINDS for f in forms[:varied]]
    # The first operand varies fastest: index = sum of kind(i) * 4^i.
    for combo in itertools.product(*reversed(kinds)):
        yield tuple(reversed(combo))


def handler_name(name, combo):
    return f"h_{name}_{''.join(combo) or 'x'}"


def body_value_branch_effect(row, combo):
    forms = row.forms
    lines = []
    loads = [i for i, f in enumerate(forms) if f == "L"]
    if row.form == "branch":
        loads = loads[:-1]  # the offset is resolved when the record is made
    if loads:
        lines.append("glui32 " + ", ".join(f"L{n + 1}" for n in range(len(loads))) + ";")
    for n, i in enumerate(loads):
        lines.append(load(combo[i], i, f"L{n + 1}"))
    op = row.operation
    if row.form == "value":
        s = forms.index("S")
        lines.append(f"glui32 result = {op};")
        lines.append(f"STORE_{combo[s]}({s}, result);")
        lines.append("FEED();" if combo[s] == "R" else "NEXT();")
    elif row.form == "branch":
        if op == "true":
            lines.append("BRANCH();")
        else:
            lines.append(f"if ({op})")
            lines.append("    BRANCH();")
            lines.append("NEXT();")
    elif row.form == "synced":
        lines.append(f"SYNCED({op});")
    else:
        lines.append(f"{op};")
        lines.append("NEXT();")
    return lines


def body_return(row, combo):
    return ["glui32 value;", load(combo[0], 0, "value"), "RETURN_VALUE(value);"]


def body_call(row, combo):
    argc = row.forms.count("L") - 1
    lines = ["glui32 func;"]
    lines.append(load(combo[0], 0, "func") if combo[0] != "C" else "func = ip->a[0];")
    for n in range(argc):
        i = n + 1
        if i < len(combo):
            lines.append(load(combo[i], i, f"call_args[{n}]"))
        else:
            lines.append(f"LOAD_ANY(call_args[{n}], {i});")
    lines.append(f"CALL_FUNCTION({'LINKED' if combo[0] == 'C' else 'LOOKED_UP'}, func, {argc});")
    return lines


def body_call_popped(row, combo):
    lines = ["glui32 func, argc;"]
    lines.append(load(combo[0], 0, "func") if combo[0] != "C" else "func = ip->a[0];")
    lines.append(load(combo[1], 1, "argc"))
    lines.append(f"CALL_POPPED({'LINKED' if combo[0] == 'C' else 'LOOKED_UP'}, func, argc);")
    return lines


def body_glk(row, combo):
    # The stack as it was before the operands were popped, for a call that
    # pauses for input and must run again.
    lines = ["glui32 number, argc, result;", "const unsigned char *before = sp;",
             load(combo[0], 0, "number"), load(combo[1], 1, "argc"),
             "GLK_CALL(number, argc, before, result);",
             f"STORE_{combo[2]}(2, result);", "GLK_DONE();"]
    return lines


# Fed pairs: a value pushed by one instruction and popped by the next as
# its first operand never goes through the stack. The first instruction,
# of a specialised opcode of the value form, has a handler whose store is R
# (the stack's room is still checked, and the value kept in a register);
# the next, of a specialised opcode of the branch form or of the value form
# with two loads, has a handler whose first load is R (that value). Both
# vary the kinds of their other operands as their ordinary handlers do.
def feeding_rows(rows):
    return [r for r in rows if r.has("specialised") and r.form == "value"]


def fed_rows(rows):
    # Branches with a load before the offset (jump has none), and the value
    # opcodes that combine two loads.
    return [r for r in rows if r.has("specialised") and
            ((r.form == "branch" and r.forms.startswith("LL")) or (r.form == "value" and r.forms == "LLS"))]


def feed_bodies(rows):
    """(row, first index, lines of each handler) of the feeding handlers, then of the fed ones."""
    out = []
    for row in feeding_rows(rows):
        n = len(row.forms)
        handlers = []
        for combo in variants(row.forms, n - 1):
            combo = combo + ("R",)
            handlers.append((handler_name(row.name, combo), combo, body_value_branch_effect(row, combo)))
        out.append((row, "feeds", handlers))
    for row in fed_rows(rows):
        varied = len(row.forms) - (1 if row.form == "branch" else 0)
        handlers = []
        for combo in variants(row.forms[1:], varied - 1):
            combo = ("R",) + combo
            handlers.append((handler_name(row.name, combo), combo, body_value_branch_effect(row, combo)))
        out.append((row, "fed", handlers))
    return out


# The kinds of the operand that the steps of a fused pair share.
CHAIN_KINDS = "LM"


def chain_rows(rows):
    """The opcodes whose branches fuse in pairs: specialised conditional
    branches of one or two loads and the offset."""
    return [r for r in rows
            if r.has("specialised") and r.form == "branch" and r.forms in ("LL", "LLL")]


def chain_step(row):
    """The lines of one step of a fused pair, with L1 loaded and ip at the
    step's record."""
    lines = []
    if row.forms == "LLL":
        lines += ["glui32 L2;", load("C", 1, "L2")]
    lines += [f"if ({row.operation})", "    BRANCH();"]
    return ["{"] + ["    " + line for line in lines] + ["}"]


def chain_name(first, second, kind):
    return f"h_chain_{first.name}_{second.name}_{kind}"


def chain_bodies(rows):
    """(label, lines) of every fused pair, the second opcode varying fastest,
    then the first, then the kind of the shared operand; then in the same
    order the fused threes whose third step repeats the second opcode."""
    chain = chain_rows(rows)
    out = []
    for steps in (2, 3):
        for kind in CHAIN_KINDS:
            for first in chain:
                for second in chain:
                    lines = ["glui32 L1;", load(kind, 0, "L1")]
                    lines += chain_step(first)
                    for _ in range(steps - 1):
                        lines.append("CHAIN_STEP();")
                        lines += chain_step(second)
                    lines.append("NEXT();")
                    name = chain_name(first, second, kind)
                    out.append((name if steps == 2 else name + "_again", lines))
    return out


# The kinds of the operand through which a fused tee passes its value.
TEE_KINDS = "LM"


def tee_row(rows):
    """The opcode whose pairs fuse as tees: copy, a value opcode of one load."""
    row = next(r for r in rows if r.name == "copy")
    if not (row.has("specialised") and row.form == "value" and row.forms == "LS"):
        raise SystemExit("copy: a tee needs a specialised value opcode of one load and a store")
    return row


def tee_bodies(rows):
    """(label, lines) of the fused tees, one per kind of the operand: copy
    from the value stack to a local or a word of memory, then copy from the
    same operand back to the value stack (Inform's temporary globals). The
    second step's load is the value the first has just stored, and its push
    takes the room that the first step's pop has left."""
    row = tee_row(rows)
    return [(f"h_tee_{row.name}_{kind}", tee_steps(row, kind) + ["NEXT();"]) for kind in TEE_KINDS]


def tee_steps(row, kind):
    """The lines of a tee's two steps, which leave L1 holding the operand's
    value and ip at the second copy's record."""
    lines = ["glui32 L1;", load("S", 0, "L1")]
    lines.append(f"glui32 result = {row.operation};")
    lines.append(f"STORE_{kind}(1, result);")
    lines.append("CHAIN_STEP();")
    lines.append("L1 = result; // the word just stored")
    lines.append(f"result = {row.operation};")
    lines.append("std::memcpy(sp, &result, 4); // where the first step popped it")
    lines.append("sp += 4;")
    return lines


def tee_chain_shapes(rows):
    """(kind, first, second, steps) of the chains that a tee fuses with:
    the pairs whose two steps repeat one opcode (a bounds check's, on the
    temporary that the tee has just stored), in the order of the fused
    pairs. Other chains after a tee are rare enough to run apart."""
    chain = chain_rows(rows)
    return [(kind, row, row, 2) for kind in TEE_KINDS for row in chain]


def tee_chain_bodies(rows):
    """(label, lines, index of the chain in the fused pairs) of the tees
    fused with the chain that follows on their operand: the chain's steps
    compare the value that the tee has left in L1."""
    row = tee_row(rows)
    chain = chain_rows(rows)
    out = []
    for kind, first, second, steps in tee_chain_shapes(rows):
        lines = tee_steps(row, kind)
        for n in range(steps):
            lines.append("CHAIN_STEP();")
            lines += chain_step(first if n == 0 else second)
        lines.append("NEXT();")
        index = (CHAIN_KINDS.index(kind) * len(chain) + chain.index(first)) * len(chain) + chain.index(second)
        if steps == 3:
            index += 2 * len(chain) * len(chain)
        label = f"h_tee_{row.name}_{chain_name(first, second, kind)[2:]}" + ("_again" if steps == 3 else "")
        out.append((label, lines, index))
    return out


# Loop steps: a local moved on by a constant (add or sub, a local and a
# constant into the same local) and then tested by the record after it, a
# branch or a fused chain on that local, or followed by a jump (the back
# edge of a loop the block holds whole) or by its block's link. The step's
# fused handler makes the step, takes the next record's tick, and goes
# straight to that record's own handler (a direct jump, not a dispatch) or,
# for the jump, to its target; for the link, it goes where the link leads
# (whose instruction the link's dispatch would have ticked).
STEP_COMBO = ("L", "C", "L")

# Other value instructions that go straight on in the same way: a byte read
# from an array (a constant) at an index (a local) pushed for the store
# after the test that follows (a byte-copying loop's body).
LEAD_SHAPES = (("aloadb", ("C", "L", "S")),)


def step_rows(rows):
    """(row, combo) of the fused loop steps' first instructions: add and
    sub, a local and a constant into a local, then those of LEAD_SHAPES."""
    out = [(r, STEP_COMBO) for r in rows if r.name in ("add", "sub")]
    for row, _ in out:
        if not (row.has("specialised") and row.form == "value" and row.forms == "LLS"):
            raise SystemExit(f"{row.name}: a loop's step needs a specialised value opcode of two loads")
    for name, combo in LEAD_SHAPES:
        row = next(r for r in rows if r.name == name)
        if not (row.has("specialised") and row.form == "value" and len(row.forms) == len(combo)):
            raise SystemExit(f"{name}: a fused lead needs a specialised value opcode")
        out.append((row, combo))
    return out


def step_kinds(combo):
    """The kinds field of a record whose operands have the kinds of combo."""
    return sum("CLSM".index(k) << (2 * i) if i < len(combo) - 1 else "ZLSM".index(k) << (2 * i)
               for i, k in enumerate(combo))


def step_prefix(row, combo):
    return row.name if combo == STEP_COMBO else f"{row.name}_{''.join(combo)}"


def step_targets(rows):
    """The handlers that a loop's step goes on to, in the order of the step
    labels: the fused pairs on a local, the fused threes on a local (in the
    order of the fused chains), each chain opcode's own handler on a local
    (and a constant), then the jump (None) and the block's link ("link")."""
    chain = chain_rows(rows)
    pairs = [chain_name(first, second, "L") for first in chain for second in chain]
    singles = [handler_name(r.name, ("L", "C") if r.forms == "LLL" else ("L",)) for r in chain]
    return pairs + [name + "_again" for name in pairs] + singles + [None, "link"]


def step_bodies(rows):
    """(label, lines) of the fused loop steps: for each step opcode, one per
    handler of step_targets."""
    out = []
    for row, combo in step_rows(rows):
        head = body_value_branch_effect(row, combo)
        assert head[-1] == "NEXT();"
        head = head[:-1] + ["CHAIN_STEP();"]
        prefix = step_prefix(row, combo)
        for target in step_targets(rows):
            if target is None:
                out.append((f"h_step_{prefix}_jump", head + ["BRANCH();"]))
            elif target == "link":
                lines = head[:-1] + ["++ip;", "ip = static_cast<Insn *>(ip->link);", "DISPATCH();"]
                out.append((f"h_step_{prefix}_link", lines))
            else:
                out.append((f"h_step_{prefix}_{target[2:]}", head + [f"goto {target};"]))
    return out


# Branch pairs: a conditional branch of a chain opcode on a local or a word
# of memory (and a constant) followed by another on a different operand,
# or by a jump or its block's link, where the two are no fused chain. The
# first's fused handler makes its step and, when it does not branch, takes
# the next record's tick and goes straight on to its handler (a direct
# jump), to the jump's target, or where the link leads.
def single_branches(rows):
    """(kind, row, name) of the handlers of the chain opcodes alone on a
    local or a word of memory (and a constant): kind first, then the chain
    opcode."""
    out = []
    for kind in CHAIN_KINDS:
        for row in chain_rows(rows):
            combo = (kind, "C") if row.forms == "LLL" else (kind,)
            out.append((row, combo, handler_name(row.name, combo)))
    return out


def branch_pair_bodies(rows):
    """(label, lines) of the fused branch pairs: for each branch of
    single_branches, one for each of them after it, then the jump and the
    link."""
    singles = single_branches(rows)
    out = []
    for row, combo, name in singles:
        head = body_value_branch_effect(row, combo)
        assert head[-1] == "NEXT();"
        head = head[:-1]
        for _, _, target in singles:
            out.append((f"h_then_{name[2:]}_{target[2:]}", head + ["CHAIN_STEP();", f"goto {target};"]))
        out.append((f"h_then_{name[2:]}_jump", head + ["CHAIN_STEP();", "BRANCH();"]))
        out.append((f"h_then_{name[2:]}_link", head + ["++ip;", "ip = static_cast<Insn *>(ip->link);", "DISPATCH();"]))
    return out


# Loops: the records of a loop that a block holds in two pieces, each
# piece's first record given a fused handler that makes all of the piece's
# steps. The last branch of a piece, taken, goes straight to the other
# piece when its target record has that piece's handler (the loop going
# round), with no dispatch. Each piece: its label, the label its first
# record has before (a fused loop step's, or that of the record before
# one, which no fusion changes), the label of the fused step that its next
# record must have, or None, its steps ((opcode, kinds) for a value or
# effect instruction, ("chain", opcodes...) for branches on one local with
# constants) and the other piece's label. Inform's byte-copying loop with
# its bounds checks: the read and the check of the index of the store (a
# fused lead), whose last branch goes past the code that reports a bad
# index to the store; then the store, the step and the loop's test, whose
# last branch goes back to the read.
LOOP_PIECES = (
    ("h_loop_aloadb_CLS_jlt_jlt_L", "h_step_aloadb_CLS_chain_jlt_jlt_L", None,
     (("aloadb", ("C", "L", "S")), ("chain", "jlt", "jlt")), "h_loop_astoreb_CLS_add_jge_jlt_jlt_L"),
    ("h_loop_astoreb_CLS_add_jge_jlt_jlt_L", "h_astoreb_CLS", "h_step_add_chain_jge_jlt_L_again",
     (("astoreb", ("C", "L", "S")), ("add", STEP_COMBO), ("chain", "jge", "jlt", "jlt")),
     "h_loop_aloadb_CLS_jlt_jlt_L"),
)


def loop_bodies(rows):
    """(label, label before, label of the next record or None, lines) of
    the loop pieces."""
    by_name = {r.name: r for r in rows}
    chain = chain_rows(rows)
    out = []
    for label, before, after, steps, other in LOOP_PIECES:
        lines = []
        for n, step in enumerate(steps):
            if n:
                lines.append("CHAIN_STEP();")
            if step[0] == "chain":
                lines.append("{")
                lines += ["    glui32 L1;", "    " + load("L", 0, "L1")]
                for k, name in enumerate(step[1:]):
                    row = by_name[name]
                    if row not in chain:
                        raise SystemExit(f"{name}: a loop's branches need a chain opcode")
                    if k:
                        lines.append("    CHAIN_STEP();")
                    body = chain_step(row)
                    if n == len(steps) - 1 and k == len(step) - 2:
                        body = [line.replace("BRANCH();", f"BRANCH_TO({other});") for line in body]
                    lines += ["    " + line for line in body]
                lines.append("}")
            else:
                name, combo = step
                row = by_name[name]
                if not (row.has("specialised") and row.form in ("value", "effect") and len(row.forms) == len(combo)):
                    raise SystemExit(f"{name}: a loop's step needs a specialised value or effect opcode")
                body = body_value_branch_effect(row, combo)
                assert body[-1] == "NEXT();"
                lines += ["{"] + ["    " + line for line in body[:-1]] + ["}"]
        lines.append("NEXT();")
        out.append((label, before, after, lines))
    return out


# Pairs of a value pushed and a branch that pops it as its second operand:
# a word read from an array (a constant) at an index (a local) and
# compared with a local (a search of a table). The read keeps its value in
# a register, as a fed pair's does (the stack's room is still checked),
# and the branch, on the record that follows, takes it from there, with
# no dispatch between. Each: the first's opcode and kinds, the second's.
POPPED_PAIRS = (
    ("aload", ("C", "L", "S"), "jne", ("L", "S")),
    ("aload", ("C", "L", "S"), "jeq", ("L", "S")),
)


def popped_pair_bodies(rows):
    """(label, first's own label, second's own label, lines, label and
    lines when a jump follows) of the pairs of POPPED_PAIRS; followed by a
    jump, the branch goes on to the jump's target when it does not
    branch."""
    by_name = {r.name: r for r in rows}
    out = []
    for first, first_combo, second, second_combo in POPPED_PAIRS:
        a, b = by_name[first], by_name[second]
        if not (a.has("specialised") and a.form == "value" and a.forms[-1] == "S" and first_combo[-1] == "S"):
            raise SystemExit(f"{first}: a popped pair begins with a specialised value opcode that pushes")
        if not (b.has("specialised") and b.form == "branch" and b.forms == "LLL" and second_combo[1] == "S"):
            raise SystemExit(f"{second}: a popped pair ends with a specialised branch of two loads")
        head = body_value_branch_effect(a, first_combo[:-1] + ("R",))
        assert head[-1] == "FEED();"
        tail = body_value_branch_effect(b, (second_combo[0], "R"))
        lines = ["{"] + ["    " + line for line in head[:-1]] + ["}", "CHAIN_STEP();"] + tail
        label = f"h_pair_{handler_name(first, first_combo)[2:]}_{handler_name(second, second_combo)[2:]}"
        assert lines[-1] == "NEXT();"
        out.append((label, handler_name(first, first_combo), handler_name(second, second_combo), lines,
                    label + "_jump", lines[:-1] + ["CHAIN_STEP();", "BRANCH();"]))
    return out


# Copies that are the last record of their block, before its link, go on
# where the link leads with no dispatch between (as a fused step before the
# link does): the kinds of copy most often found there, a constant or a
# word of memory into a local.
LINK_LEADS = (("copy", ("C", "L")), ("copy", ("M", "L")))


def link_lead_bodies(rows):
    """(label, own label, lines) of the copies of LINK_LEADS before a link."""
    by_name = {r.name: r for r in rows}
    out = []
    for name, combo in LINK_LEADS:
        row = by_name[name]
        if not (row.has("specialised") and row.form == "value" and len(row.forms) == len(combo)):
            raise SystemExit(f"{name}: a lead before a link needs a specialised value opcode")
        body = body_value_branch_effect(row, combo)
        assert body[-1] == "NEXT();"
        own = handler_name(name, combo)
        out.append((own + "_link", own, body[:-1] + ["++ip;", "ip = static_cast<Insn *>(ip->link);", "DISPATCH();"]))
    return out


def shapes(rows):
    """(row, varied operand count, body maker, shape) for every specialised opcode."""
    out = []
    specialised = [r for r in rows if r.has("specialised")]
    for row in sorted(specialised, key=lambda r: FORM_ORDER.index(r.form)):
        name = row.name
        if row.width != 4:
            raise SystemExit(f"{name}: only 4-byte loads are specialised")
        n = len(row.forms)
        if row.form in ("value", "effect", "synced"):
            out.append((row, n, body_value_branch_effect, row.form))
        elif row.form == "branch":
            out.append((row, n - 1, body_value_branch_effect, row.form))
        elif name == "return":
            out.append((row, 1, body_return, "return"))
        elif row.has("calls") and not row.has("stack") and row.forms.endswith("S"):
            out.append((row, min(n - 1, CALL_VARIED), body_call, "call"))
        elif name == "call":
            # The function, the count of arguments to pop, the store.
            out.append((row, 2, body_call_popped, "call"))
        elif name == "glk":
            # The function's number, the count of arguments to pop, the store.
            out.append((row, 3, body_glk, "glk"))
        else:
            raise SystemExit(f"{name}: no handler shape for a {row.form} opcode")
    return out


def generate():
    rows = opcode_table.read_table()
    out = ["// Generated by tools/gen_engine.py from src/vm/opcodes.inc: do not edit.",
           "// The threaded engine's handlers, one per opcode and operand kinds.", ""]
    labels = []
    groups = []
    bodies = []
    feed_labels = []
    feed_first = {}
    for row, role, handlers in feed_bodies(rows):
        feed_first[(row.number, role)] = len(feed_labels)
        for label, combo, lines in handlers:
            feed_labels.append(label)
            bodies.append(f"{label}: {{ // {row.name} {' '.join(combo)}")
            bodies.extend("    " + line for line in lines)
            bodies.append("}")
    for row, varied, maker, shape in shapes(rows):
        first = len(labels)
        for combo in variants(row.forms, varied):
            label = handler_name(row.name, combo)
            labels.append(label)
            bodies.append(f"{label}: {{ // {row.name} {' '.join(combo)}")
            bodies.extend("    " + line for line in maker(row, combo))
            bodies.append("}")
        feeds = feed_first.get((row.number, "feeds"), -1)
        fed = feed_first.get((row.number, "fed"), -1)
        groups.append(f"    {{0x{row.number:X}, {first}, {varied}, shape_{shape}, {feeds}, {fed}}}, // {row.name}")
    chains = chain_bodies(rows)
    tees = tee_bodies(rows)
    tee_chains = tee_chain_bodies(rows)
    steps = step_bodies(rows)
    branch_pairs = branch_pair_bodies(rows)
    loops = loop_bodies(rows)
    popped = popped_pair_bodies(rows)
    link_leads = link_lead_bodies(rows)
    for label, lines in (chains + tees + [(label, lines) for label, lines, _ in tee_chains] + steps + branch_pairs +
                         [(label, lines) for label, _, _, lines in loops] +
                         [(label, lines) for label, _, _, lines, _, _ in popped] +
                         [(label, lines) for _, _, _, _, label, lines in popped] +
                         [(label, lines) for label, _, lines in link_leads]):
        bodies.append(f"{label}: {{")
        bodies.extend("    " + line for line in lines)
        bodies.append("}")
    out.append("#if defined(ENGINE_BODIES)")
    out.extend(bodies)
    out.append("#elif defined(ENGINE_LABELS)")
    out.extend(f"    &&{label}," for label in labels)
    out.append("#elif defined(ENGINE_FEED_LABELS)")
    out.append("// the handlers of fed pairs: each feeding opcode's, then each fed opcode's, in table order")
    out.extend(f"    &&{label}," for label in feed_labels)
    out.append("#elif defined(ENGINE_GROUPS)")
    out.append("// opcode number, index of its first handler, operands whose kinds vary, shape,")
    out.append("// index of its first feeding handler and of its first fed handler (-1: none)")
    out.extend(groups)
    out.append("#elif defined(ENGINE_CHAIN_LABELS)")
    out.append("// the fused pairs: index = (kind * chain opcodes + first) * chain opcodes + second,")
    out.append("// kind 0 a local, 1 main memory; then the threes (first, second, second) in the same order")
    out.extend(f"    &&{label}," for label, _ in chains)
    out.append("#elif defined(ENGINE_TEE_LABELS)")
    out.append("// the fused tees: index = kind, 0 a local, 1 main memory")
    out.extend(f"    &&{label}," for label, _ in tees)
    out.append("#elif defined(ENGINE_TEE_CHAIN_LABELS)")
    out.append("// the fused tees and chains: index = the chain's among the fused pairs (whose kind is")
    out.append("// the tee's); none for the chains that a tee does not fuse with")
    by_index = {index: label for label, _, index in tee_chains}
    out.extend(f"    {'&&' + by_index[i] if i in by_index else 'nullptr'},"
               for i in range(len(chains)))
    out.append("#elif defined(ENGINE_CHAINS)")
    out.append("// the chain opcodes, in the order of the fused pairs")
    out.extend(f"    0x{row.number:X}, // {row.name}" for row in chain_rows(rows))
    out.append("#elif defined(ENGINE_STEP_LABELS)")
    out.append("// the fused loop steps: index = step * (2 * fused pairs on a local + chain")
    out.append("// opcodes + 2) + the pair, the three, the chain opcode alone, the jump or the link, that follows")
    out.extend(f"    &&{label}," for label, _ in steps)
    out.append("#elif defined(ENGINE_BRANCH_PAIR_LABELS)")
    out.append("// the fused branch pairs: index = first * (2 * chain opcodes + 2) + the branch, the jump")
    out.append("// or the link that follows; a branch's index = kind * chain opcodes + chain opcode,")
    out.append("// kind 0 a local, 1 main memory")
    out.extend(f"    &&{label}," for label, _ in branch_pairs)
    out.append("#elif defined(ENGINE_LOOP_LABELS)")
    out.append("// the loop pieces: the handler a record has, the handler its next record must have")
    out.append("// (null: any), and the piece's handler that it takes instead")
    out.extend(f"    {{&&{before}, {'&&' + after if after else 'nullptr'}, &&{label}}},"
               for label, before, after, _ in loops)
    out.append("#elif defined(ENGINE_POPPED_PAIR_LABELS)")
    out.append("// the popped pairs: the handler a record has, the handler its next record must have,")
    out.append("// and the pair's handler that it takes instead, and that when a jump follows")
    out.extend(f"    {{&&{first}, &&{second}, &&{label}, &&{jump_label}}},"
               for label, first, second, _, jump_label, _ in popped)
    out.append("#elif defined(ENGINE_LINK_LEAD_LABELS)")
    out.append("// the copies before a link: the handler a record has, and the one it takes before its block's link")
    out.extend(f"    {{&&{own}, &&{label}}}," for label, own, _ in link_leads)
    out.append("#elif defined(ENGINE_STEPS)")
    out.append("// the step opcodes and their records' kinds, in the order of the fused loop steps")
    out.extend(f"    {{0x{row.number:X}, 0x{step_kinds(combo):X}}}, // {row.name} {' '.join(combo)}"
               for row, combo in step_rows(rows))
    out.append("#endif")
    out.append(f"// {len(labels)} handlers, {len(feed_labels)} of fed pairs, {len(chains)} fused chains,"
               f" {len(tees)} fused tees, {len(tee_chains)} fused tees and chains, {len(steps)} fused loop steps"
               f", {len(branch_pairs)} fused branch pairs, {len(loops)} loop pieces"
               f", {2 * len(popped)} popped pairs and {len(link_leads)} copies before a link")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.exit(generated.main(sys.argv[1:], DEFAULT_OUTPUT, generate, "the opcode table"))
