// The helpers that the operations of the opcode table call, shared by the
// plain loop and the threaded handlers. Internal to the machine.
#pragma once

#include <cstring>

#include "vm/fatal.h"
#include "vm/float.h"
#include "vm/host.h"
#include "vm/machine.h"

// Signed quotient truncated toward zero, computed on the magnitudes.
inline glui32 divide(glui32 a, glui32 b)
{
    if (b == 0)
        vm_fatal("Division by zero.");
    bool neg_a = a & 0x80000000u;
    bool neg_b = b & 0x80000000u;
    glui32 q = (neg_a ? 0u - a : a) / (neg_b ? 0u - b : b);
    return neg_a != neg_b ? 0u - q : q;
}

// Signed remainder with the sign of the dividend.
inline glui32 remainder_of(glui32 a, glui32 b)
{
    if (b == 0)
        vm_fatal("Division by zero doing remainder.");
    bool neg_a = a & 0x80000000u;
    glui32 r = (neg_a ? 0u - a : a) % ((b & 0x80000000u) ? 0u - b : b);
    return neg_a ? 0u - r : r;
}

// The byte that holds bit number `bit` (signed) counted from bit 0 at base.
inline glui32 bit_address(glui32 base, glui32 bit)
{
    return base + static_cast<glui32>(static_cast<glsi32>(bit) >> 3);
}

// astorebit: the byte is read, the bit set (value non-zero) or cleared, and
// the byte written back.
inline void store_bit(Machine &m, glui32 base, glui32 bit, glui32 value)
{
    glui32 addr = bit_address(base, bit);
    glui32 mask = 1u << (bit & 7);
    glui32 byte = mem_read1(m, addr);
    mem_write1(m, addr, value ? (byte | mask) : (byte & ~mask));
}

// random: 0 gives a full word; n > 0 gives 0..n-1; n < 0 gives n+1..0.
inline glui32 random_below(Machine &m, glui32 range)
{
    glui32 r = vm_random(m.random);
    if (range == 0)
        return r;
    if (static_cast<glsi32>(range) > 0)
        return r % range;
    return 0u - (r % (0u - range));
}

// stkcopy: copies of the top `count` values pushed, in order.
inline void stack_copy(Machine &m, glui32 count)
{
    if (static_cast<glsi32>(count) < 0)
        vm_fatal("Negative operand in stkcopy.");
    if (count == 0)
        return;
    if (count > (m.stack_ptr - m.values_start) / 4)
        vm_fatal("Stack underflow in stkcopy.");
    if (count > (m.stack_size - m.stack_ptr) / 4)
        vm_fatal("Stack overflow in stkcopy.");
    std::memcpy(m.stack + m.stack_ptr, m.stack + m.stack_ptr - 4 * count, 4 * count);
    m.stack_ptr += 4 * count;
}

// The glk opcode's pause: when the call would wait for input not yet sent,
// the machine stops at the instruction at `at` with its operands back on
// the stack (the stack pointer as it was before they were taken; taking
// them only read, so the words are still in place), and the call is not
// made. True when it paused.
inline bool glk_pauses(Machine &m, glui32 number, glui32 argc, const glui32 *args, glui32 at, glui32 stack_at)
{
    if (!m.input_pauses || !m.host->glk_waits(number, argc, args))
        return false;
    m.pc = at;
    m.stack_ptr = stack_at;
    m.paused = true;
    m.stopped = true;
    return true;
}

inline glui32 f2w(float f) { return float_to_word(f); }
inline float w2f(glui32 w) { return word_to_float(w); }
