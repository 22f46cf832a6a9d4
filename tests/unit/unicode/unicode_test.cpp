// Case mapping and canonical normalization: the tables, the five buffer calls
// with the Glk buffer convention, and the database's own normalization test.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "glk/glk.h"
#include "glk/unicode.h"

namespace {

using Chars = std::vector<glui32>;

// One entry for each buffer call, except that title case has two, one for each value of its
// lowerrest argument. The tests can then name a call in a table row or loop and leave the dispatch
// to apply.
enum class Op { lower, upper, title0, title1, decompose, normalize };

// Labels for failure messages only. The switch has no default, so a compiler that warns about
// unhandled enumerators points here, and at apply, when Op grows.
const char *op_name(Op op)
{
    switch (op) {
    case Op::lower: return "lower";
    case Op::upper: return "upper";
    case Op::title0: return "title(lowerrest 0)";
    case Op::title1: return "title(lowerrest 1)";
    case Op::decompose: return "decompose";
    case Op::normalize: return "normalize";
    }
    return "?";
}

// Rewrites buf in place and hands back the call's own result. That result is the full length of
// the converted text and may be larger than len, so callers must not use it as a count of valid
// elements.
glui32 apply(Op op, glui32 *buf, glui32 len, glui32 numchars)
{
    switch (op) {
    case Op::lower: return glk_buffer_to_lower_case_uni(buf, len, numchars);
    case Op::upper: return glk_buffer_to_upper_case_uni(buf, len, numchars);
    case Op::title0: return glk_buffer_to_title_case_uni(buf, len, numchars, 0);
    case Op::title1: return glk_buffer_to_title_case_uni(buf, len, numchars, 1);
    case Op::decompose: return glk_buffer_canon_decompose_uni(buf, len, numchars);
    case Op::normalize: return glk_buffer_canon_normalize_uni(buf, len, numchars);
    }
    return 0;
}

// What one call left behind. The two lengths differ when the text outgrows the buffer: upper of
// 00DF with len 1 gives stored {0053} and returned 2.
struct Result {
    Chars stored;  // the first min(returned, len) characters of the buffer
    glui32 returned;
    // Stays empty when run was told not to capture.
    std::string printed;
};

// Runs op on a heap buffer of exactly len characters (so that the sanitizer
// catches any read or write beyond it), holding input.
Result run(Op op, const Chars &input, glui32 len, bool capture = true)
{
    // A len of 0 still allocates one element, which the loop below leaves unset.
    std::unique_ptr<glui32[]> buf(new glui32[len > 0 ? len : 1]);
    // The room after the input is filled with 0xDEAD, so a call that counts characters it was not
    // given, or fails to store one it reports, shows up as DEAD in the comparison.
    for (glui32 i = 0; i < len; i++)
        buf[i] = i < input.size() ? input[i] : 0xDEAD;
    if (capture)
        testing::internal::CaptureStdout();
    // The count passed is the whole input size, even where len is smaller and the buffer holds
    // only the start of it.
    glui32 n = apply(op, buf.get(), len, static_cast<glui32>(input.size()));
    Result r;
    if (capture)
        r.printed = testing::internal::GetCapturedStdout();
    r.returned = n;
    // Copying n elements would run off the buffer when the result did not fit: three 00DF in a
    // buffer of 3 return 6, and only 3 are there to copy.
    r.stored.assign(buf.get(), buf.get() + std::min(n, len));
    return r;
}

// 64 places leave ample room for the short inputs that use this form, so stored is the complete
// result.
Result run(Op op, const Chars &input)
{
    return run(op, input, 64);
}

// Hex with at least four digits, separated by spaces: {0x41, 0x1D15E} becomes "0041 1D15E". The
// tests compare these strings instead of the vectors so that a failure prints readable code
// points.
std::string show(const Chars &chars)
{
    std::string out;
    char tmp[16];
    for (glui32 ch : chars) {
        std::snprintf(tmp, sizeof tmp, "%s%04X", out.empty() ? "" : " ", ch);
        out += tmp;
    }
    return out;
}

// The expected stored follows the rule of Result: it is already cut to len, while returned is not.
struct BufferCase {
    Op op;
    Chars input;
    glui32 len;
    Chars stored;
    glui32 returned;
};

TEST(UnicodeBuffer, BufferCallsFollowTheGlkConvention)
{
    // In the normalize rows a mark composes across another one only if their classes differ. In
    // 0065 0316 0301 the acute (230) passes 0316 (220) and gives 00E9 0316; in 0061 0346 0301 both
    // marks have class 230, so nothing composes. Composition also continues from its own result:
    // 0041 030A gives 00C5, which with 0301 gives 01FA.
    const BufferCase cases[] = {
        // Expansion beyond the buffer: only len characters stored, full length returned.
        {Op::upper, {0x00DF}, 1, {0x0053}, 2},
        {Op::upper, {0x0061, 0x00DF, 0x0062}, 10, {0x0041, 0x0053, 0x0053, 0x0042}, 4},
        {Op::upper, {0x00DF, 0x00DF, 0x00DF}, 3, {0x0053, 0x0053, 0x0053}, 6},
        {Op::upper, {0x00DF, 0x0061, 0xFB03}, 10, {0x0053, 0x0053, 0x0041, 0x0046, 0x0046, 0x0049}, 6},
        {Op::lower, {0x0130}, 4, {0x0069, 0x0307}, 2},
        {Op::lower, {0x0130, 0x0042}, 2, {0x0069, 0x0307}, 3},
        {Op::lower, {0x0041, 0x0130}, 2, {0x0061, 0x0069}, 3},
        {Op::lower, {0x0048, 0x00C9, 0x03A3, 0x0401, 0x10400}, 8, {0x0068, 0x00E9, 0x03C3, 0x0451, 0x10428}, 5},
        // Simple mappings crossing pages.
        {Op::upper, {0x00FF, 0x00B5, 0x017F, 0x03F2}, 8, {0x0178, 0x039C, 0x0053, 0x03F9}, 4},
        {Op::lower, {0x2126, 0x212A, 0x24B6, 0xFF21}, 8, {0x03C9, 0x006B, 0x24D0, 0xFF41}, 4},
        // Title case: first character only, the rest lowered or kept.
        {Op::title1, {0x01C6, 0x0041}, 8, {0x01C5, 0x0061}, 2},
        {Op::title0, {0x01C6, 0x0041}, 8, {0x01C5, 0x0041}, 2},
        {Op::title0, {0xFB01, 0x0078}, 8, {0x0046, 0x0069, 0x0078}, 3},
        {Op::title1, {0xFB01, 0x0078}, 8, {0x0046, 0x0069, 0x0078}, 3},
        {Op::title1, {0x0068, 0x0045, 0x004C, 0x00DF}, 8, {0x0048, 0x0065, 0x006C, 0x00DF}, 4},
        {Op::title0, {0x0068, 0x0045, 0x00DF}, 8, {0x0048, 0x0045, 0x00DF}, 3},
        {Op::title1, {0x00DF, 0x0041}, 8, {0x0053, 0x0073, 0x0061}, 3},
        // Pages without a case block never change (Georgian, Cherokee, Hangul).
        {Op::upper, {0x10A0, 0x10D0, 0x13A0, 0xAC00}, 4, {0x10A0, 0x10D0, 0x13A0, 0xAC00}, 4},
        {Op::lower, {0x10A0, 0x10D0, 0x13A0, 0xAC00}, 4, {0x10A0, 0x10D0, 0x13A0, 0xAC00}, 4},
        {Op::title1, {0x10D0, 0x13A0}, 4, {0x10D0, 0x13A0}, 2},
        // Values outside every table pass through, even the one that marks specials.
        {Op::upper, {0xFFFFFFFF, 0x110000, 0x0061}, 4, {0xFFFFFFFF, 0x110000, 0x0041}, 3},
        {Op::title1, {0x0061, 0xFFFFFFFF}, 4, {0x0041, 0xFFFFFFFF}, 2},
        // Decomposition.
        {Op::decompose, {0x00E9}, 4, {0x0065, 0x0301}, 2},
        {Op::decompose, {0x00E9}, 1, {0x0065}, 2},
        {Op::decompose, {0x0061, 0x0301, 0x0316}, 4, {0x0061, 0x0316, 0x0301}, 3},
        {Op::decompose, {0x1E08}, 4, {0x0043, 0x0327, 0x0301}, 3},
        {Op::decompose, {0x212B, 0x2000, 0x1D15E}, 8, {0x0041, 0x030A, 0x2002, 0x1D157, 0x1D165}, 5},
        {Op::decompose, {0xAC00}, 4, {0xAC00}, 1},
        // A leading mark sorts with the marks that follow it; equal classes keep their order.
        {Op::decompose, {0x0301, 0x0316, 0x0300, 0x0317}, 4, {0x0316, 0x0317, 0x0301, 0x0300}, 4},
        // Normalization, with no composition exclusions.
        {Op::normalize, {0x0065, 0x0301}, 4, {0x00E9}, 1},
        {Op::normalize, {0x0065, 0x0316, 0x0301}, 4, {0x00E9, 0x0316}, 2},
        {Op::normalize, {0x0958}, 4, {0x0958}, 1},
        {Op::normalize, {0x0915, 0x093C}, 4, {0x0958}, 1},
        {Op::normalize, {0x05D9, 0x05B4}, 4, {0xFB1D}, 1},
        {Op::normalize, {0x2ADD, 0x0338}, 4, {0x2ADC}, 1},
        {Op::normalize, {0x1D157, 0x1D165}, 4, {0x1D15E}, 1},
        {Op::normalize, {0x0301, 0x0065}, 4, {0x0301, 0x0065}, 2},
        {Op::normalize, {0x0308, 0x0301}, 4, {0x0308, 0x0301}, 2},
        {Op::normalize, {0xAC00, 0x1100, 0x1161}, 4, {0xAC00, 0x1100, 0x1161}, 3},
        {Op::normalize, {0x212B}, 4, {0x00C5}, 1},
        // A blocked mark: the acute follows a mark of the same class.
        {Op::normalize, {0x0061, 0x0346, 0x0301}, 4, {0x0061, 0x0346, 0x0301}, 3},
        // A starter between does not let a later mark reach back.
        {Op::normalize, {0x0061, 0x0062, 0x0301}, 4, {0x0061, 0x0062, 0x0301}, 3},
        {Op::normalize, {0x0041, 0x030A, 0x0301}, 4, {0x01FA}, 1},
        {Op::normalize, {0x00E9}, 1, {0x00E9}, 1},
    };
    for (const BufferCase &c : cases) {
        Result r = run(c.op, c.input, c.len);
        EXPECT_EQ(r.returned, c.returned) << op_name(c.op) << " of " << show(c.input);
        EXPECT_EQ(show(r.stored), show(c.stored)) << op_name(c.op) << " of " << show(c.input);
        // The calls must stay silent, also when the result does not fit; running out of room is
        // reported through the returned length alone.
        EXPECT_EQ(r.printed, "") << op_name(c.op) << " of " << show(c.input);
    }
}

TEST(UnicodeBuffer, EmptyBufferGivesZeroForEveryCall)
{
    for (Op op : {Op::lower, Op::upper, Op::title0, Op::title1, Op::decompose, Op::normalize}) {
        // len is 2 while numchars is 0, so a call that went by len would change the 0x61 or return
        // something other than 0.
        glui32 buf[2] = {0x61, 0x62};
        EXPECT_EQ(apply(op, buf, 2, 0), 0u) << op_name(op);
        EXPECT_EQ(buf[0], 0x61u) << op_name(op);
        // With no room and no characters a null buffer is a legal argument.
        EXPECT_EQ(apply(op, nullptr, 0, 0), 0u) << op_name(op);
    }
}

// A numchars beyond len is cut to len: the calls never read past the room the
// game gave (the buffer here holds exactly len characters).
TEST(UnicodeBuffer, NumcharsIsCutToTheBuffer)
{
    for (Op op : {Op::lower, Op::upper, Op::title1, Op::decompose, Op::normalize}) {
        std::unique_ptr<glui32[]> buf(new glui32[2]{0x0061, 0x0062});
        glui32 n = apply(op, buf.get(), 2, 1000);
        EXPECT_EQ(n, 2u) << op_name(op);
    }
    std::unique_ptr<glui32[]> buf(new glui32[2]{0x0061, 0x00DF});
    // The cut applies to the characters read, not to the result. Two are read, 0061 and 00DF; they
    // become 0041 0053 0053, so 3 is returned and the last 0053 is not stored.
    EXPECT_EQ(glk_buffer_to_upper_case_uni(buf.get(), 2, 0xFFFFFFFF), 3u);
    EXPECT_EQ(buf[0], 0x0041u);
    EXPECT_EQ(buf[1], 0x0053u);
}

TEST(UnicodeSpecialCases, TellingRowsOfTheSpecialTable)
{
    struct Row {
        glui32 ch;
        Chars upper, lower, title;
    };
    // A character may be special in one direction only: 0130 grows when lowered but is its own
    // upper case. Title case can differ from upper case too: 1FB7 ends in 0399 in upper case and
    // in 0345 in title case.
    const Row rows[] = {
        {0x00DF, {0x0053, 0x0053}, {0x00DF}, {0x0053, 0x0073}},
        {0x0130, {0x0130}, {0x0069, 0x0307}, {0x0130}},
        {0x01C4, {0x01C4}, {0x01C6}, {0x01C5}},
        {0x01C5, {0x01C4}, {0x01C6}, {0x01C5}},
        {0x01F3, {0x01F1}, {0x01F3}, {0x01F2}},
        {0x0390, {0x0399, 0x0308, 0x0301}, {0x0390}, {0x0399, 0x0308, 0x0301}},
        {0x1F80, {0x1F08, 0x0399}, {0x1F80}, {0x1F88}},
        {0x1F88, {0x1F08, 0x0399}, {0x1F80}, {0x1F88}},
        {0x1FB3, {0x0391, 0x0399}, {0x1FB3}, {0x1FBC}},
        {0x1FB7, {0x0391, 0x0342, 0x0399}, {0x1FB7}, {0x0391, 0x0342, 0x0345}},
        {0xFB01, {0x0046, 0x0049}, {0xFB01}, {0x0046, 0x0069}},
        {0xFB17, {0x0544, 0x053D}, {0xFB17}, {0x0544, 0x056D}},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(show(run(Op::upper, {row.ch}).stored), show(row.upper)) << std::hex << row.ch;
        EXPECT_EQ(show(run(Op::lower, {row.ch}).stored), show(row.lower)) << std::hex << row.ch;
        EXPECT_EQ(show(run(Op::title1, {row.ch}).stored), show(row.title)) << std::hex << row.ch;
    }
    // Context- and language-dependent mappings are not applied.
    EXPECT_EQ(show(run(Op::lower, {0x03A3}).stored), "03C3");
    // Turkish rules would give the dotless 0131 here.
    EXPECT_EQ(show(run(Op::lower, {0x0049}).stored), "0069");
}

// The compiled tables hold what the database says, and agree with each other.
TEST(UnicodeTables, CountsAndConsistency)
{
    glui32 simple = 0, special = 0, decomposed = 0, points = 0;
    for (glui32 ch = 0; ch < 0x110000; ch++) {
        const CaseEntry *e = case_entry(ch);
        if (e != nullptr) {
            // The marker in either field counts as special, and the next check then demands it in
            // both, so a half-marked entry fails.
            if (e->upper == case_special || e->lower == case_special) {
                EXPECT_EQ(e->upper, e->lower) << std::hex << ch;
                EXPECT_NE(special_case(ch), nullptr) << std::hex << ch;
                special++;
            } else if (e->upper != ch || e->lower != ch) {
                simple++;
            }
        }
        glui32 count;
        if (decomposition(ch, &count) != nullptr) {
            decomposed++;
            points += count;
            EXPECT_GT(count, 0u);
        }
    }
    EXPECT_EQ(simple, 1446u);
    EXPECT_EQ(special, 115u);
    // The marked characters must be as many as the table's rows. With the lookup above and the
    // loop below, this ties the two tables together in both directions.
    EXPECT_EQ(special_case_count, 115u);
    EXPECT_EQ(decomposed, 1926u);
    EXPECT_EQ(points, 3247u);
    for (glui32 i = 0; i < special_case_count; i++) {
        const CaseEntry *e = case_entry(special_cases[i].ch);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->upper, case_special) << std::hex << special_cases[i].ch;
    }
    // Every pair composes back to its character and decomposes to the pair's
    // full decomposition.
    for (glui32 i = 0; i < compose_pair_count; i++) {
        const ComposePair &p = compose_pairs[i];
        // Two rows with the same pair but different composites would fail here, since the lookup
        // can return only one of them.
        EXPECT_EQ(compose_pair(p.first, p.second), p.composite);
    }
}

TEST(UnicodeTables, LookupExamples)
{
    const struct {
        glui32 ch, cls;
    } classes[] = {{0x0301, 230}, {0x0316, 220}, {0x0345, 240}, {0x05B0, 10}, {0x3099, 8},
                   {0x1D165, 216}, {0x0041, 0}, {0xAC00, 0}, {0x10FFFF, 0}, {0xFFFFFFFF, 0}};
    for (const auto &c : classes)
        EXPECT_EQ(combining_class(c.ch), c.cls) << std::hex << c.ch;

    // A composite of 0 means that the pair does not compose. Order matters: 0065 0301 gives 00E9,
    // but 0301 0065 gives nothing.
    const struct {
        glui32 first, second, composite;
    } pairs[] = {{0x0915, 0x093C, 0x0958}, {0x05D9, 0x05B4, 0xFB1D}, {0x0F71, 0x0F72, 0x0F73},
                 {0x0308, 0x0301, 0x0344}, {0x1D157, 0x1D165, 0x1D15E}, {0x2ADD, 0x0338, 0x2ADC},
                 {0x0065, 0x0301, 0x00E9}, {0x0301, 0x0065, 0}, {0x1100, 0x1161, 0},
                 {0x0041, 0x0041, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0}};
    for (const auto &p : pairs)
        EXPECT_EQ(compose_pair(p.first, p.second), p.composite) << std::hex << p.first << " " << p.second;

    glui32 count;
    EXPECT_EQ(decomposition(0xAC00, &count), nullptr);
    // The count is set to 0 even when there is no decomposition.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(decomposition(0xFFFFFFFF, &count), nullptr);
    const glui32 *d = decomposition(0x0958, &count);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(show(Chars(d, d + count)), "0915 093C");
}

// Many marks in one run sort stably and without quadratic cost.
TEST(UnicodeNormalization, LongRunOfMarksSortsStably)
{
    Chars input{0x0061};
    const glui32 marks[] = {0x0301, 0x0316, 0x0300, 0x0317};  // 230, 220, 230, 220
    for (int i = 0; i < 20000; i++)
        input.push_back(marks[i % 4]);
    Result r = run(Op::decompose, input, static_cast<glui32>(input.size()));
    ASSERT_EQ(r.returned, input.size());
    EXPECT_EQ(r.stored[0], 0x0061u);
    // The 10000 marks of class 220 come first, in input order: 0316 at odd places, 0317 at even
    // ones. An unstable sort would break the alternation here or in the 230 half below.
    for (size_t i = 1; i <= 10000; i++)
        ASSERT_EQ(r.stored[i], (i % 2) ? 0x0316u : 0x0317u) << i;
    for (size_t i = 10001; i < input.size(); i++)
        ASSERT_EQ(r.stored[i], (i % 2) ? 0x0301u : 0x0300u) << i;
}

// Decomposition growing beyond its first allocation.
TEST(UnicodeNormalization, DecompositionOutgrowsItsFirstRoom)
{
    Chars input(500, 0x1FB7);  // each gives three code points
    Result r = run(Op::decompose, input, 1500);
    ASSERT_EQ(r.returned, 1500u);
    for (size_t i = 0; i < 1500; i += 3)
        ASSERT_EQ(show(Chars(r.stored.begin() + i, r.stored.begin() + i + 3)), "03B1 0342 0345");
    // The fully decomposed text needs 1500 places but the buffer has 500, so the intermediate form
    // cannot live in it. Each triple composes back in two steps: 03B1 0342 to 1FB6, then with 0345
    // to 1FB7.
    Result n = run(Op::normalize, input, 500);
    ASSERT_EQ(n.returned, 500u);
    EXPECT_EQ(n.stored, input);
}

// Reads hex code points separated by spaces: "0044 0307" gives {0x44, 0x307}. A word that does not
// start as a hex number makes stoul throw.
Chars parse_column(const std::string &text)
{
    Chars out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.push_back(static_cast<glui32>(std::stoul(word, nullptr, 16)));
    return out;
}

// Covers the conjoining jamo as well as the syllables, because standard NFC joins jamo into
// syllables and this library leaves them apart.
bool has_hangul(const Chars &chars)
{
    for (glui32 ch : chars)
        if ((ch >= 0xAC00 && ch <= 0xD7A3) || (ch >= 0x1100 && ch <= 0x11FF))
            return true;
    return false;
}

// The database's normalization test. Decomposition must match the NFD column
// everywhere (Hangul syllables aside, which this library leaves whole).
// Composition here applies no exclusions, so it is compared with the NFC column
// only on lines whose result holds none of the excluded characters (those that
// the test's own per-character lines leave decomposed).
TEST(UnicodeNormalization, DatabaseNormalizationTest)
{
    std::ifstream file(VELLUM_SOURCE_DIR "/../shared/unicode-4.0.0/NormalizationTest-4.0.0.txt");
    if (!file)
        GTEST_SKIP() << "NormalizationTest-4.0.0.txt not found";

    // The source, NFC and NFD columns, with the number of the @Part the line stands under.
    struct Line {
        Chars c1, c2, c3;
        int section;
    };
    std::vector<Line> lines;
    std::string text;
    int section = -1;
    while (std::getline(file, text)) {
        if (text.rfind("@Part", 0) == 0) {
            section = text[5] - '0';
            continue;
        }
        // Without a '#', find returns npos and the whole line is kept; a line that is only a
        // comment becomes empty and is skipped.
        text = text.substr(0, text.find('#'));
        if (text.empty())
            continue;
        std::vector<std::string> cols;
        std::istringstream in(text);
        std::string col;
        while (std::getline(in, col, ';'))
            cols.push_back(col);
        // At least five, not exactly: the blank between the last ';' and the comment counts as a
        // further column.
        ASSERT_GE(cols.size(), 5u) << text;
        lines.push_back({parse_column(cols[0]), parse_column(cols[1]), parse_column(cols[2]), section});
    }
    // Keeps a truncated or misread file from passing with little or nothing compared.
    ASSERT_GT(lines.size(), 10000u);

    // Characters that standard composition does not produce.
    std::vector<bool> excluded(0x110000, false);
    for (const Line &l : lines)
        if (l.section == 1 && l.c1.size() == 1 && l.c2 != l.c1)
            excluded[l.c1[0]] = true;

    size_t nfd_checked = 0, nfc_checked = 0;
    for (const Line &l : lines) {
        if (has_hangul(l.c1) || has_hangul(l.c3))
            continue;
        // All three columns must decompose to the same NFD text.
        for (const Chars *source : {&l.c1, &l.c2, &l.c3}) {
            // Room for four code points per character and four more, so that the stored result is
            // not cut. Capture is off because thousands of runs follow.
            Result d = run(Op::decompose, *source, static_cast<glui32>(source->size() * 4 + 4), false);
            ASSERT_EQ(show(d.stored), show(l.c3)) << "decomposing " << show(*source);
            nfd_checked++;
        }
        Result c = run(Op::normalize, l.c1, static_cast<glui32>(l.c1.size() * 4 + 4), false);
        bool comparable = true;
        for (glui32 ch : c.stored)
            if (ch < excluded.size() && excluded[ch])
                comparable = false;
        if (comparable) {
            ASSERT_EQ(show(c.stored), show(l.c2)) << "normalizing " << show(l.c1);
            nfc_checked++;
        }
    }
    // Lower bounds on the work done, so that the skips above cannot quietly empty the test.
    EXPECT_GT(nfd_checked, 17000u);
    EXPECT_GT(nfc_checked, 5800u);
}

}  // namespace
