#!/usr/bin/env python3
"""Generate the Unicode case-mapping and canonical-normalization tables of the
Tallow Glk library from the Unicode Character Database 4.0.0.

Usage: tools/gen_unicode.py [--check] [UCD_DIR]

UCD_DIR holds UnicodeData-4.0.0.txt and SpecialCasing-4.0.0.txt; it defaults to
../shared/unicode-4.0.0 relative to the project root. The tables are written to
src/glk/unicode_tables/unicode_tables.h and unicode_tables.cpp. The script checks
the counts that the library relies on and fails if the data disagree. With
--check it writes nothing and exits 1 when the committed tables differ from
what it would write, or 77 when UCD_DIR is not there.

Every table is an array of constants without pointers, so that all of it is
read-only data that needs no relocation.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_DIR = os.path.join(ROOT, "src", "glk", "unicode_tables")
# The exit status of --check when the database is not there to compare with.
SKIPPED = 77

# Pages (code point >> 8) that carry a case block. Every other page maps each
# character to itself.
CASE_PAGES = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x1E, 0x1F, 0x21, 0x24, 0xFB, 0xFF, 0x104]
# Pages whose decompositions are held in a 256-entry block; the characters of
# all other pages go into one sorted list.
DECOMP_PAGES = [0x00, 0x01, 0x02, 0x03, 0x04, 0x1E, 0x1F, 0x22, 0x30,
                0xF9, 0xFA, 0xFB, 0x2F8, 0x2F9, 0x2FA]

# Characters whose title case differs from their upper case: their three
# mappings come from UnicodeData.txt and go into the special table.
TITLE_SPECIALS = list(range(0x01C4, 0x01CD)) + list(range(0x01F1, 0x01F4))

EXPECTED_SIMPLE = 1446
EXPECTED_SPECIAL = 115
EXPECTED_DECOMPOSED = 1926
EXPECTED_DECOMP_POINTS = 3247
EXPECTED_PAIRS = 1002

NO_MAPPING = 0xFFFFFFFF


def fail(msg):
    sys.stderr.write("gen_unicode.py: %s\n" % msg)
    sys.exit(1)


def read_unicode_data(path):
    rows = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            fields = line.split(";")
            if len(fields) != 15:
                fail("malformed line in %s: %r" % (path, line))
            rows[int(fields[0], 16)] = fields
    return rows


def read_special_casing(path):
    """Return the unconditional mappings: {ch: (lower, title, upper)}."""
    result = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            data = line.split("#", 1)[0].strip()
            if not data:
                continue
            fields = [x.strip() for x in data.split(";")]
            # code; lower; title; upper; [condition;]
            if len(fields) > 4 and fields[4]:
                continue  # language- or context-dependent
            ch = int(fields[0], 16)
            seqs = tuple([int(x, 16) for x in fields[i].split()] for i in (1, 2, 3))
            if ch in result:
                fail("duplicate unconditional special mapping for %04X" % ch)
            result[ch] = seqs
    return result


def hexlist(values, per_line, width=0):
    out = []
    for i in range(0, len(values), per_line):
        chunk = values[i:i + per_line]
        out.append("    " + " ".join("0x%0*X," % (width, v) for v in chunk))
    return "\n".join(out)


def page_blocks(name, count, pages):
    """The index from each page below the last of pages to its block number."""
    if len(pages) >= 0xFF:
        fail("too many blocks for %s" % name)
    index = [pages.index(p) if p in pages else 0xFF for p in range(pages[-1] + 1)]
    out = ["\n// %d: no_block" % 0xFF, "const uint8_t %s[%s] = {" % (name, count)]
    for i in range(0, len(index), 16):
        out.append("    " + " ".join("%d," % v for v in index[i:i + 16]))
    out.append("};")
    return out


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    ucd = args[0] if args else os.path.join(ROOT, "..", "shared", "unicode-4.0.0")
    if check and not os.path.isdir(ucd):
        print("gen_unicode.py: no Unicode Character Database at %s; nothing compared" % ucd,
              file=sys.stderr)
        return SKIPPED
    rows = read_unicode_data(os.path.join(ucd, "UnicodeData-4.0.0.txt"))
    specials_src = read_special_casing(os.path.join(ucd, "SpecialCasing-4.0.0.txt"))

    def simple(ch, field):
        f = rows.get(ch)
        if f is None or not f[field]:
            return ch
        return int(f[field], 16)

    # ---- special cases --------------------------------------------------
    specials = {}
    for ch, (lower, title, upper) in specials_src.items():
        specials[ch] = (upper, lower, title)
    for ch in TITLE_SPECIALS:
        if ch in specials:
            fail("%04X is already special" % ch)
        specials[ch] = ([simple(ch, 12)], [simple(ch, 13)], [simple(ch, 14)])
    if len(specials) != EXPECTED_SPECIAL:
        fail("%d special characters, expected %d" % (len(specials), EXPECTED_SPECIAL))

    special_data = []
    special_records = []
    for ch in sorted(specials):
        idx = []
        for seq in specials[ch]:
            if not seq:
                fail("empty special mapping for %04X" % ch)
            idx.append(len(special_data))
            special_data.append(len(seq))
            special_data.extend(seq)
        special_records.append((ch, idx[0], idx[1], idx[2]))
    if len(special_data) > 0xFFFF:
        fail("special data too long")

    # ---- case blocks -----------------------------------------------------
    simple_count = 0
    case_blocks = {}
    for page in CASE_PAGES:
        block = []
        for low in range(256):
            ch = (page << 8) | low
            if ch in specials:
                block.append((NO_MAPPING, NO_MAPPING))
                continue
            up, lo = simple(ch, 12), simple(ch, 13)
            title = rows[ch][14] if ch in rows else ""
            if title and int(title, 16) != up:
                fail("%04X has a title case apart from its upper case" % ch)
            if up != ch or lo != ch:
                simple_count += 1
            block.append((up, lo))
        case_blocks[page] = block
    for ch, f in rows.items():
        if (ch >> 8) not in CASE_PAGES and (f[12] or f[13] or f[14]):
            fail("%04X has a case mapping outside the case pages" % ch)
    if simple_count != EXPECTED_SIMPLE:
        fail("%d characters with a simple mapping, expected %d" % (simple_count, EXPECTED_SIMPLE))

    # ---- combining classes ----------------------------------------------
    classes = {ch: int(f[3]) for ch, f in rows.items() if int(f[3]) != 0}
    cc_last_page = max(classes) >> 8
    cc_blocks = [[0] * 256]
    cc_index = []
    for page in range(cc_last_page + 1):
        block = [classes.get((page << 8) | low, 0) for low in range(256)]
        if block in cc_blocks:
            cc_index.append(cc_blocks.index(block))
        else:
            cc_index.append(len(cc_blocks))
            cc_blocks.append(block)
    if len(cc_blocks) > 255:
        fail("too many combining-class blocks")

    # ---- decompositions -------------------------------------------------
    canon = {}
    for ch, f in rows.items():
        if f[5] and not f[5].startswith("<"):
            canon[ch] = [int(x, 16) for x in f[5].split()]

    def full(ch):
        if ch in canon:
            return [y for x in canon[ch] for y in full(x)]
        return [ch]

    decomp_data = []
    decomp_at = {}
    for ch in sorted(canon):
        seq = full(ch)
        decomp_at[ch] = (len(seq), len(decomp_data))
        decomp_data.extend(seq)
    if len(canon) != EXPECTED_DECOMPOSED:
        fail("%d decomposed characters, expected %d" % (len(canon), EXPECTED_DECOMPOSED))
    if len(decomp_data) != EXPECTED_DECOMP_POINTS:
        fail("%d decomposition code points, expected %d" % (len(decomp_data), EXPECTED_DECOMP_POINTS))
    decomp_list = [ch for ch in sorted(canon) if (ch >> 8) not in DECOMP_PAGES]

    # ---- composition pairs ----------------------------------------------
    pairs = {}
    for ch, m in canon.items():
        if len(m) == 2:
            key = (m[0], m[1])
            if key in pairs:
                fail("two characters decompose to %04X %04X" % key)
            pairs[key] = ch
    if len(pairs) != EXPECTED_PAIRS:
        fail("%d composition pairs, expected %d" % (len(pairs), EXPECTED_PAIRS))

    # ---- output ----------------------------------------------------------
    notice = """\
// Generated by tools/gen_unicode.py; do not edit. Rebuild with
//   python3 tools/gen_unicode.py [UCD_DIR]
//
// Source: the Unicode Character Database, version 4.0.0
// (UnicodeData-4.0.0.txt and SpecialCasing-4.0.0.txt), Unicode, Inc.
// The data were extracted under the UCD Terms of Use, whose disclaimer reads:
//   The Unicode Character Database is provided as is by Unicode, Inc. No
//   claims are made as to fitness for any particular purpose. No warranties of
//   any kind are expressed or implied. The recipient agrees to determine
//   applicability of information provided.
"""

    header = notice + """
// Case-mapping and canonical-normalization tables of the Tallow Glk library.
#pragma once

#include <cstdint>

#include "glk/glk.h"

// One entry of a case block: the simple upper and lower mappings, or
// case_special in both halves for a character of the special table.
struct CaseEntry {
    glui32 upper;
    glui32 lower;
};
constexpr glui32 case_special = 0xFFFFFFFF;

// A character with a multi-character or title-case mapping: three offsets
// into special_case_data, each the start of a counted sequence.
struct SpecialCase {
    glui32 ch;
    uint16_t upper;
    uint16_t lower;
    uint16_t title;
};

// A full canonical decomposition: count code points at index in
// decomposition_data. count 0 means none.
struct Decomposition {
    uint16_t count;
    uint16_t index;
};
struct ScatteredDecomposition {
    glui32 ch;
    Decomposition decomposition;
};

struct ComposePair {
    glui32 first;
    glui32 second;
    glui32 composite;
};

constexpr glui32 case_page_count = 0x%X;
constexpr glui32 special_case_count = %d;
constexpr glui32 special_case_data_length = %d;
constexpr glui32 combining_class_page_count = 0x%X;
constexpr glui32 decomposition_page_count = 0x%X;
constexpr glui32 decomposition_list_length = %d;
constexpr glui32 decomposition_data_length = %d;
constexpr glui32 compose_pair_count = %d;

// The block number of a page, in the blocks below, or no_block.
constexpr uint8_t no_block = 0xFF;

// case_blocks[case_page_blocks[page]][low byte]; a page without a block maps
// every character to itself.
extern const uint8_t case_page_blocks[case_page_count];
extern const CaseEntry case_blocks[][256];
// Sorted by character.
extern const SpecialCase special_cases[special_case_count];
extern const glui32 special_case_data[special_case_data_length];

// combining_class_blocks[combining_class_index[page]][low byte].
extern const uint8_t combining_class_index[combining_class_page_count];
extern const uint8_t combining_class_blocks[][256];

// decomposition_blocks[decomposition_page_blocks[page]][low byte]; the
// characters of a page without a block are in the list.
extern const uint8_t decomposition_page_blocks[decomposition_page_count];
extern const Decomposition decomposition_blocks[][256];
// Sorted by character.
extern const ScatteredDecomposition decomposition_list[decomposition_list_length];
extern const glui32 decomposition_data[decomposition_data_length];

// Sorted by (first, second).
extern const ComposePair compose_pairs[compose_pair_count];
""" % (CASE_PAGES[-1] + 1, len(special_records), len(special_data), cc_last_page + 1,
       DECOMP_PAGES[-1] + 1, len(decomp_list), len(decomp_data), len(pairs))

    out = [notice, '\n#include "glk/unicode_tables/unicode_tables.h"\n']

    out.extend(page_blocks("case_page_blocks", "case_page_count", CASE_PAGES))
    out.append("\nconst CaseEntry case_blocks[][256] = {")
    for page in CASE_PAGES:
        out.append("    {  // page 0x%X" % page)
        block = case_blocks[page]
        for i in range(0, 256, 4):
            out.append("        " + " ".join("{0x%X, 0x%X}," % e for e in block[i:i + 4]))
        out.append("    },")
    out.append("};")

    out.append("\nconst SpecialCase special_cases[special_case_count] = {")
    for rec in special_records:
        out.append("    {0x%04X, %d, %d, %d}," % rec)
    out.append("};")
    out.append("\nconst glui32 special_case_data[special_case_data_length] = {")
    out.append(hexlist(special_data, 10))
    out.append("};")

    out.append("\nconst uint8_t combining_class_index[combining_class_page_count] = {")
    out.append("    " + "\n    ".join(
        " ".join("%d," % v for v in cc_index[i:i + 16]) for i in range(0, len(cc_index), 16)))
    out.append("};")
    out.append("\nconst uint8_t combining_class_blocks[][256] = {")
    for block in cc_blocks:
        out.append("    {")
        for i in range(0, 256, 16):
            out.append("        " + " ".join("%d," % v for v in block[i:i + 16]))
        out.append("    },")
    out.append("};")

    out.extend(page_blocks("decomposition_page_blocks", "decomposition_page_count", DECOMP_PAGES))
    out.append("\nconst Decomposition decomposition_blocks[][256] = {")
    for page in DECOMP_PAGES:
        out.append("    {  // page 0x%X" % page)
        entries = [decomp_at.get((page << 8) | low, (0, 0)) for low in range(256)]
        for i in range(0, 256, 8):
            out.append("        " + " ".join("{%d, %d}," % e for e in entries[i:i + 8]))
        out.append("    },")
    out.append("};")
    out.append("\nconst ScatteredDecomposition decomposition_list[decomposition_list_length] = {")
    for ch in decomp_list:
        out.append("    {0x%04X, {%d, %d}}," % ((ch,) + decomp_at[ch]))
    out.append("};")
    out.append("\nconst glui32 decomposition_data[decomposition_data_length] = {")
    out.append(hexlist(decomp_data, 10))
    out.append("};")

    out.append("\nconst ComposePair compose_pairs[compose_pair_count] = {")
    for key in sorted(pairs):
        out.append("    {0x%04X, 0x%04X, 0x%04X}," % (key[0], key[1], pairs[key]))
    out.append("};")

    files = {"unicode_tables.h": header, "unicode_tables.cpp": "\n".join(out) + "\n"}
    if check:
        stale = []
        for name, text in files.items():
            try:
                with open(os.path.join(OUT_DIR, name), encoding="ascii") as f:
                    current = f.read()
            except OSError:
                current = None
            if current != text:
                stale.append(name)
        if stale:
            print("gen_unicode.py: %s in %s not what the script makes from the database; "
                  "run it again" % (" and ".join(stale), os.path.relpath(OUT_DIR, ROOT)),
                  file=sys.stderr)
            return 1
        return 0
    os.makedirs(OUT_DIR, exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(OUT_DIR, name), "w", encoding="ascii") as f:
            f.write(text)
    print("case: %d simple mappings, %d special characters; decomposition: %d characters, "
          "%d code points; %d composition pairs" %
          (simple_count, len(special_records), len(canon), len(decomp_data), len(pairs)))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
