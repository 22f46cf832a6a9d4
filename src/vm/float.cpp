#include "vm/float.h"

#include <cmath>

#include "vm/fatal.h"

static_assert(sizeof(float) == 4, "floats must be 32 bits");

int check_float_format()
{
    if (float_to_word(-1.0f) != 0xBF800000u)
        vm_fatal("The gfloat32 format of -1 did not match.");
    return 1;
}

glui32 float_add(glui32 a, glui32 b)
{
    if (nan_among(a, b))
        return nan_operand_result(a, b);
    return made_nan(float_to_word(word_to_float(a) + word_to_float(b)));
}

glui32 float_sub(glui32 a, glui32 b)
{
    if (nan_among(a, b))
        return nan_operand_result(a, b);
    return made_nan(float_to_word(word_to_float(a) - word_to_float(b)));
}

glui32 float_mul(glui32 a, glui32 b)
{
    if (nan_among(a, b))
        return nan_operand_result(a, b);
    return made_nan(float_to_word(word_to_float(a) * word_to_float(b)));
}

glui32 float_div(glui32 a, glui32 b)
{
    if (nan_among(a, b))
        return nan_operand_result(a, b);
    return made_nan(float_to_word(word_to_float(a) / word_to_float(b)));
}

glui32 float_atan2(glui32 y, glui32 x)
{
    if (nan_among(y, x))
        return nan_operand_result(y, x);
    return made_nan(float_to_word(std::atan2(word_to_float(y), word_to_float(x))));
}

// NaNs and values beyond the 32-bit range saturate by their sign bit. The
// limit 2147483647 is no float; every float above it is at least 2^31, and
// the only float in range at the bottom is -2^31 itself, which converts
// exactly.
static bool beyond_int_range(glui32 w, float f)
{
    return float_is_nan(w) || f >= 2147483648.0f || f < -2147483648.0f;
}

static glui32 saturated(glui32 w) { return (w & 0x80000000u) ? 0x80000000u : 0x7FFFFFFFu; }

glui32 float_to_int_truncate(glui32 w)
{
    float f = word_to_float(w);
    if (beyond_int_range(w, f))
        return saturated(w);
    return static_cast<glui32>(static_cast<int32_t>(std::trunc(f)));
}

glui32 float_to_int_round(glui32 w)
{
    float f = word_to_float(w);
    if (beyond_int_range(w, f))
        return saturated(w);
    float r = std::round(f); // halfway cases away from zero; stays in range
    return static_cast<glui32>(static_cast<int32_t>(r));
}

// The square root of a negative number (not -0, not a NaN) is the word
// 0xFFC00000 whatever NaN the host's own square root would give.
glui32 float_sqrt(glui32 w)
{
    if (float_is_nan(w))
        return nan_operand_result(w, w);
    float f = word_to_float(w);
    if (f < 0.0f)
        return 0xFFC00000u;
    return float_to_word(std::sqrt(f));
}

// pow(1, y) is 1 for every y and pow(x, ±0) is 1 for every x, NaNs of both
// kinds included. Hosts disagree about signalling NaNs there, so these two
// cases are settled before the host's function is asked.
glui32 float_pow(glui32 x, glui32 y)
{
    if (x == 0x3F800000u || (y & 0x7FFFFFFFu) == 0)
        return 0x3F800000u;
    if (nan_among(x, y))
        return nan_operand_result(x, y);
    return made_nan(float_to_word(std::pow(word_to_float(x), word_to_float(y))));
}

glui32 float_ceil(glui32 w)
{
    if (float_is_nan(w))
        return nan_operand_result(w, w);
    glui32 r = float_to_word(std::ceil(word_to_float(w)));
    if ((r & 0x7FFFFFFFu) == 0)
        r = w & 0x80000000u;
    return r;
}

void float_mod(glui32 a, glui32 b, glui32 *remainder, glui32 *quotient)
{
    if (nan_among(a, b)) {
        *remainder = *quotient = nan_operand_result(a, b);
        return;
    }
    float fa = word_to_float(a);
    float fb = word_to_float(b);
    float r = std::fmod(fa, fb);
    glui32 q = made_nan(float_to_word((fa - r) / fb));
    if ((q & 0x7FFFFFFFu) == 0)
        q = (a ^ b) & 0x80000000u;
    *remainder = made_nan(float_to_word(r));
    *quotient = q;
}

bool float_equal_within(glui32 a, glui32 b, glui32 tolerance)
{
    if (float_is_nan(tolerance))
        return false;
    if (float_is_inf(a) && float_is_inf(b))
        return a == b;
    float d = word_to_float(b) - word_to_float(a);
    float t = std::fabs(word_to_float(tolerance));
    return d <= t && d >= -t;
}
