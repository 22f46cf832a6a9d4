// Unicode case mapping and canonical normalization over the generated
// Unicode 4.0 tables. Every lookup is a page test and an index, or a search of
// one short sorted list; nothing allocates unless a character expands.

#include "glk/unicode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "glk/library.h"

// The high bits of ch pick a page and its low eight bits the entry: 0x1E41 is entry 0x41 of page
// 0x1E. The bound is tested before the page table is read, so even values outside the Unicode
// range get null. The result points into the shared tables and must not be freed.
const CaseEntry *case_entry(glui32 ch)
{
    glui32 page = ch >> 8;
    if (page >= case_page_count || case_page_blocks[page] == no_block)
        return nullptr;
    return &case_blocks[case_page_blocks[page]][ch & 0xFF];
}

const SpecialCase *special_case(glui32 ch)
{
    const SpecialCase *end = special_cases + special_case_count;
    const SpecialCase *found = std::lower_bound(
        special_cases, end, ch, [](const SpecialCase &rec, glui32 key) { return rec.ch < key; });
    // lower_bound gives the first record not below ch, which may belong to a later character, so
    // equality has to be tested too.
    if (found == end || found->ch != ch)
        return nullptr;
    return found;
}

// The data holds a count followed by that many code points. The index is not checked here, so it
// must come from a special record.
const glui32 *special_sequence(uint16_t index, glui32 *count)
{
    *count = special_case_data[index];
    return &special_case_data[index + 1];
}

glui32 combining_class(glui32 ch)
{
    glui32 page = ch >> 8;
    if (page >= combining_class_page_count)
        return 0;
    // Unlike the case pages there is no test for an absent block: each page below the limit must
    // index a real block, even one that holds only zeros.
    return combining_class_blocks[combining_class_index[page]][ch & 0xFF];
}

const glui32 *decomposition(glui32 ch, glui32 *count)
{
    glui32 page = ch >> 8;
    const Decomposition *entry = nullptr;
    // A page with a block is answered from that block alone; the sorted list is searched only for
    // the other pages.
    if (page < decomposition_page_count && decomposition_page_blocks[page] != no_block) {
        entry = &decomposition_blocks[decomposition_page_blocks[page]][ch & 0xFF];
    } else {
        const ScatteredDecomposition *end = decomposition_list + decomposition_list_length;
        const ScatteredDecomposition *found = std::lower_bound(
            decomposition_list, end, ch,
            [](const ScatteredDecomposition &rec, glui32 key) { return rec.ch < key; });
        if (found != end && found->ch == ch)
            entry = &found->decomposition;
    }
    // An entry in a block may have a count of zero, which means the same as no entry.
    if (entry == nullptr || entry->count == 0) {
        *count = 0;
        return nullptr;
    }
    *count = entry->count;
    return &decomposition_data[entry->index];
}

glui32 compose_pair(glui32 first, glui32 second)
{
    const ComposePair *end = compose_pairs + compose_pair_count;
    // The pairs must be sorted by first and then by second. The search key carries only first, so
    // the lambda captures second to settle ties.
    const ComposePair *found = std::lower_bound(
        compose_pairs, end, first, [second](const ComposePair &rec, glui32 key) {
            return rec.first < key || (rec.first == key && rec.second < second);
        });
    if (found == end || found->first != first || found->second != second)
        return 0;
    return found->composite;
}

glui32 recase_buffer(glui32 *buf, glui32 len, glui32 numchars, LetterCase which,
                     CaseScope scope, glui32 lowerrest)
{
    LetterCase rest = which;
    // Without lowerrest the later characters get LetterCase::none, which skips the table lookup
    // below and leaves them as they are.
    if (scope == CaseScope::first_character)
        rest = lowerrest ? LetterCase::lower : LetterCase::none;

    // Output goes into buf itself, never ahead of the input, until the first
    // character that expands; from then on into a scratch buffer.
    glui32 *out = buf;
    glui32 *scratch = nullptr;
    glui32 k = 0;
    for (glui32 i = 0; i < numchars; i++) {
        glui32 ch = buf[i];
        LetterCase wanted = (i == 0) ? which : rest;
        const CaseEntry *entry = (wanted == LetterCase::none) ? nullptr : case_entry(ch);
        glui32 value = ch;
        if (entry != nullptr)
            value = (wanted == LetterCase::lower) ? entry->lower : entry->upper;
        // Only a table entry can mark a character as special; a character
        // outside the tables passes through whatever its value.
        if (entry == nullptr || value != case_special) {
            if (k < len)
                out[k] = value;
            // k counts on past len although nothing more is stored, so the caller learns the full
            // length.
            k++;
            continue;
        }

        const SpecialCase *special = special_case(ch);
        if (special == nullptr) {
            glk_library_error("inconsistency in the Unicode tables");
            continue;
        }
        uint16_t index = special->title;
        if (wanted == LetterCase::upper)
            index = special->upper;
        else if (wanted == LetterCase::lower)
            index = special->lower;
        glui32 count;
        const glui32 *seq = special_sequence(index, &count);
        // While each character yields at most one, k never passes i and writing into buf is
        // harmless. A longer sequence could overwrite input not yet read. With len 2 and a first
        // character that becomes two, the second would be lost; through scratch it is still read,
        // k ends at 3 and the first two results are copied back.
        if (count > 1 && scratch == nullptr) {
            scratch = static_cast<glui32 *>(std::malloc((static_cast<size_t>(len) + 1) * sizeof(glui32)));
            if (scratch == nullptr)
                return 0;
            if (k > 0)
                std::memcpy(scratch, buf, static_cast<size_t>(std::min(k, len)) * sizeof(glui32));
            out = scratch;
        }
        for (glui32 j = 0; j < count; j++) {
            if (k < len)
                out[k] = seq[j];
            k++;
        }
    }
    if (scratch != nullptr) {
        glui32 keep = std::min(k, len);
        if (keep > 0)
            std::memcpy(buf, scratch, static_cast<size_t>(keep) * sizeof(glui32));
        std::free(scratch);
    }
    return k;
}

// Runs of combining marks are put in canonical order: a stable sort by
// combining class, so marks of equal class keep their order. Short runs (the
// usual case) are sorted by insertion; long ones by merging, so that a buffer
// of many marks cannot take quadratic time.
static void sort_marks(glui32 *run, size_t n)
{
    auto by_class = [](glui32 a, glui32 b) { return combining_class(a) < combining_class(b); };
    if (n > 32) {
        std::stable_sort(run, run + n, by_class);
        return;
    }
    for (size_t m = 1; m < n; m++) {
        glui32 ch = run[m];
        glui32 cls = combining_class(ch);
        size_t p = m;
        // The strict comparison stops at a mark of equal class, which keeps the sort stable.
        while (p > 0 && combining_class(run[p - 1]) > cls) {
            run[p] = run[p - 1];
            p--;
        }
        run[p] = ch;
    }
}

// On failure realloc leaves the old block alive and *out unchanged, so the caller still has to
// free it.
static bool grow(glui32 **out, size_t *room, size_t wanted)
{
    glui32 *bigger = static_cast<glui32 *>(std::realloc(*out, wanted * sizeof(glui32)));
    if (bigger == nullptr)
        return false;
    *out = bigger;
    *room = wanted;
    return true;
}

glui32 *canonical_decompose(const glui32 *buf, glui32 numchars, glui32 *count)
{
    *count = 0;
    // The added 8 keeps the request above zero for empty input, so null means only that memory ran
    // out. Three characters get room for 22.
    size_t room = 2 * (static_cast<size_t>(numchars) + 8);
    glui32 *out = static_cast<glui32 *>(std::malloc(room * sizeof(glui32)));
    if (out == nullptr)
        return nullptr;

    size_t n = 0;
    bool reorder = false;
    for (glui32 i = 0; i < numchars; i++) {
        glui32 ch = buf[i];
        if (combining_class(ch) != 0)
            reorder = true;
        glui32 dcount;
        const glui32 *d = decomposition(ch, &dcount);
        if (d == nullptr) {
            if (n >= room && !grow(&out, &room, 2 * room)) {
                std::free(out);
                return nullptr;
            }
            out[n++] = ch;
        } else {
            // The sequence may contain marks even when ch itself has class 0, so the ordering pass
            // has to run.
            reorder = true;
            // n never exceeds room, so dcount + 2 * room is certain to hold the sequence.
            if (n + dcount >= room && !grow(&out, &room, dcount + 2 * room)) {
                std::free(out);
                return nullptr;
            }
            std::memcpy(out + n, d, dcount * sizeof(glui32));
            n += dcount;
        }
    }
    if (n > 0xFFFFFFFFu) {
        std::free(out);
        return nullptr;
    }

    // Each run of non-zero classes is sorted by itself, and characters of class 0 never move. For
    // classes 0, 230, 220, 0 the run is i = 1 to j = 3 and becomes 220, 230.
    if (reorder) {
        size_t i = 0;
        while (i < n) {
            if (combining_class(out[i]) == 0) {
                i++;
                continue;
            }
            size_t j = i + 1;
            while (j < n && combining_class(out[j]) != 0)
                j++;
            if (j - i >= 2)
                sort_marks(out + i, j - i);
            i = j;
        }
    }
    *count = static_cast<glui32>(n);
    return out;
}

// s is the place of the current starter and t the end of the kept output. t never passes i, so
// unread input is not overwritten. The marks must already be in canonical order.
glui32 canonical_compose(glui32 *buf, glui32 n)
{
    if (n == 0)
        return 0;
    glui32 starter = buf[0];
    glui32 s = 0;
    glui32 t = 1;
    // A leading non-starter takes nothing onto itself.
    glui32 last_class = combining_class(starter) != 0 ? 999 : 0;
    for (glui32 i = 1; i < n; i++) {
        glui32 ch = buf[i];
        glui32 cls = combining_class(ch);
        glui32 composite = compose_pair(starter, ch);
        // last_class is the class of the last character kept since the starter, or 0 if none
        // stands between. A kept mark of equal or higher class blocks ch. After a composition
        // last_class stays as it was, since the absorbed mark is gone: a, U+0323, U+0302 becomes
        // U+1EA1 and then U+1EAD.
        if (composite != 0 && (last_class == 0 || last_class < cls)) {
            starter = composite;
            buf[s] = starter;
            continue;
        }
        if (cls == 0) {
            s = t;
            starter = ch;
        }
        last_class = cls;
        buf[t++] = ch;
    }
    buf[s] = starter;
    return t;
}

// The five calls read at most len characters: a numchars beyond the buffer's
// room is cut to it.

glui32 glk_buffer_to_lower_case_uni(glui32 *buf, glui32 len, glui32 numchars)
{
    return recase_buffer(buf, len, std::min(numchars, len), LetterCase::lower,
                         CaseScope::every_character, 0);
}

glui32 glk_buffer_to_upper_case_uni(glui32 *buf, glui32 len, glui32 numchars)
{
    return recase_buffer(buf, len, std::min(numchars, len), LetterCase::upper,
                         CaseScope::every_character, 0);
}

glui32 glk_buffer_to_title_case_uni(glui32 *buf, glui32 len, glui32 numchars, glui32 lowerrest)
{
    return recase_buffer(buf, len, std::min(numchars, len), LetterCase::title,
                         CaseScope::first_character, lowerrest);
}

// Takes ownership of result and frees it. The return value is the full count, even when less fits:
// count 5 with len 3 copies three and returns 5.
static glui32 copy_result(glui32 *buf, glui32 len, glui32 *result, glui32 count)
{
    glui32 keep = std::min(count, len);
    if (keep > 0)
        std::memcpy(buf, result, static_cast<size_t>(keep) * sizeof(glui32));
    std::free(result);
    return count;
}

glui32 glk_buffer_canon_decompose_uni(glui32 *buf, glui32 len, glui32 numchars)
{
    glui32 count;
    glui32 *result = canonical_decompose(buf, std::min(numchars, len), &count);
    // On failure buf is untouched, and the 0 returned looks the same as an empty result.
    if (result == nullptr)
        return 0;
    return copy_result(buf, len, result, count);
}

glui32 glk_buffer_canon_normalize_uni(glui32 *buf, glui32 len, glui32 numchars)
{
    glui32 count;
    glui32 *result = canonical_decompose(buf, std::min(numchars, len), &count);
    if (result == nullptr)
        return 0;
    // Composition works on the whole decomposed text before copy_result cuts it to len, so a long
    // intermediate form costs no characters if the composed one fits.
    count = canonical_compose(result, count);
    return copy_result(buf, len, result, count);
}
