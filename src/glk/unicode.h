// Unicode case mapping and canonical normalization of the Tallow Glk library,
// answered from the compiled Unicode 4.0 tables in unicode_tables. The five
// glk_buffer_*_uni calls are declared in glk/glk.h; this header offers the
// table lookups and the conversions they are built on.
#pragma once

#include "glk/glk.h"
#include "glk/unicode_tables/unicode_tables.h"

enum class LetterCase { none, upper, lower, title };
enum class CaseScope { every_character, first_character };

// The case block entry of ch, or null when ch's page has no block (the
// character then maps to itself in every case).
const CaseEntry *case_entry(glui32 ch);
// The special record of ch, or null.
const SpecialCase *special_case(glui32 ch);
// The counted sequence at offset index of special_case_data: sets *count and
// returns the first character.
const glui32 *special_sequence(uint16_t index, glui32 *count);

// The canonical combining class of ch (0 for characters not listed).
glui32 combining_class(glui32 ch);
// The full canonical decomposition of ch: sets *count and returns the code
// points, or returns null (and *count 0) when ch does not decompose.
const glui32 *decomposition(glui32 ch, glui32 *count);
// The character whose canonical mapping is exactly (first, second), or 0.
glui32 compose_pair(glui32 first, glui32 second);

// Recases buf in place with the Glk buffer convention; numchars must not
// exceed len. Returns the length of the complete result (0 if a scratch
// buffer could not be allocated).
glui32 recase_buffer(glui32 *buf, glui32 len, glui32 numchars, LetterCase which,
                     CaseScope scope, glui32 lowerrest);
// Decomposes and canonically reorders numchars characters into a new buffer
// (freed with free); sets *count. Returns null when memory runs out.
glui32 *canonical_decompose(const glui32 *buf, glui32 numchars, glui32 *count);
// Composes buf in place; returns the new count.
glui32 canonical_compose(glui32 *buf, glui32 n);
