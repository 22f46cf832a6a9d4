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

inline bool float_is_nan(glui32 w) { return (w & 0x7F800000u) == 0x7F800000u && (w & 0x007FFFFFu); }
inline bool float_is_inf(glui32 w) { return w == 0x7F800000u || w == 0xFF800000u; }

// NaN operands. Every operation of the opcode table that gives floats
// follows this one rule: when any of its operands is a NaN, its result is
// the first NaN operand, in operand order, made quiet (its sign and
// payload kept, the quiet bit 0x00400000 set); fmod gives it as both of
// its results. The host's arithmetic is not asked then, so the result
// cannot depend on which operand of a commutative operation the compiler
// or the processor takes first, nor on which NaN a library function
// chooses. (pow's two cases that are 1 whatever the other operand come
// before the rule.) A NaN that an operation makes from numbers (0/0,
// inf - inf, asin 2, fmod by 0, ...) is 0xFFC00000, as sqrt of a negative
// number gives, whatever NaN the processor or the mathematics library (which
// may differ between a program linked static and a shared library) gives.
inline glui32 nan_operand_result(glui32 a, glui32 b) { return (float_is_nan(a) ? a : b) | 0x00400000u; }
inline glui32 made_nan(glui32 w) { return float_is_nan(w) ? 0xFFC00000u : w; }
inline bool nan_among(glui32 a, glui32 b) { return float_is_nan(a) || float_is_nan(b); }

// A float operation of one operand through the host's function `op`.
template <typename Op>
inline glui32 float_of_one(glui32 w, Op op)
{
    if (float_is_nan(w))
        return nan_operand_result(w, w);
    return made_nan(float_to_word(op(word_to_float(w))));
}

// The arithmetic of two floats (fadd, fsub, fmul, fdiv, atan2).
glui32 float_add(glui32 a, glui32 b);
glui32 float_sub(glui32 a, glui32 b);
glui32 float_mul(glui32 a, glui32 b);
glui32 float_div(glui32 a, glui32 b);
glui32 float_atan2(glui32 y, glui32 x);

// The conversions and operations whose special cases the opcodes fix.
glui32 float_to_int_truncate(glui32 w);   // ftonumz
glui32 float_to_int_round(glui32 w);      // ftonumn
glui32 float_ceil(glui32 w);              // ceil, keeping the sign of a zero result
glui32 float_sqrt(glui32 w);              // sqrt, 0xFFC00000 for a negative number
glui32 float_pow(glui32 x, glui32 y);     // pow, 1 for pow(1, y) and pow(x, 0) on every host
void float_mod(glui32 a, glui32 b, glui32 *remainder, glui32 *quotient); // fmod
bool float_equal_within(glui32 a, glui32 b, glui32 tolerance);           // jfeq
