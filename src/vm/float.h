// Glulx floats: 32-bit words holding IEEE 754 single-precision patterns.
#pragma once

#include <cstring>

#include "glk/glk.h"

inline glui32 float_to_word(float f)
{
    glui32 w;
    std::memcpy(&w, &f, 4);
    return w;
}
inline float word_to_float(glui32 w)
{
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}

// 1 when the host's floats use the same encoding; otherwise fatal.
int check_float_format();

// The conversions and operations whose special cases the opcodes fix.
glui32 float_to_int_truncate(glui32 w);   // ftonumz
glui32 float_to_int_round(glui32 w);      // ftonumn
glui32 float_ceil(glui32 w);              // ceil, keeping the sign of a zero result
glui32 float_sqrt(glui32 w);              // sqrt, 0xFFC00000 for a negative number
glui32 float_pow(glui32 x, glui32 y);     // pow, 1 for pow(1, y) and pow(x, 0) on every host
void float_mod(glui32 a, glui32 b, glui32 *remainder, glui32 *quotient); // fmod
bool float_equal_within(glui32 a, glui32 b, glui32 tolerance);           // jfeq
inline bool float_is_nan(glui32 w) { return (w & 0x7F800000u) == 0x7F800000u && (w & 0x007FFFFFu); }
inline bool float_is_inf(glui32 w) { return w == 0x7F800000u || w == 0xFF800000u; }
