// The instruction cache and the threaded engine that runs code in ROM.
// Internal to the machine: the execution loop hands ROM code to it and
// takes back what it does not run.
#pragma once

#include <cstddef>

#include "glk/glk.h"
#include "vm/machine.h"

// Runs code from pc while it lies in ROM, until the machine stops or pc
// leaves ROM; the machine's state is then in its record, as the plain loop
// expects it.
void run_cached();
// Forgets every decoded instruction and function. Called at restart and
// when the acceleration table starts afresh.
void forget_cached_code();
// Forgets what the cache decided about calls to the function at addr
// (whether the engine makes them, a stand-in, its locals), when it has
// seen that function; with it everything else goes. Called before the
// acceleration of addr changes.
void forget_calls_to(glui32 addr);
// Lets the cache take at most `bytes` more bytes for records and
// functions, as when the system has no more memory (for tests); SIZE_MAX
// lifts the limit.
void limit_engine_memory(size_t bytes);
// A machine's cache, empty, and its release with everything it holds.
EngineCache *engine_cache_new();
void engine_cache_delete(EngineCache *c);
// Host bytes the cache holds now.
size_t cached_code_bytes();
// Instructions the cache holds records of now.
size_t cached_instruction_count();

// Runs the one instruction at pc through the plain loop; the engine has
// already ticked for it.
void step_plain();

// Whether an instruction at addr (in ROM) has run before.
[[gnu::always_inline]] inline bool code_seen_at(const Machine &m, glui32 addr)
{
    return !m.code_seen || (m.code_seen[addr >> 3] >> (addr & 7)) & 1;
}
// Whether the plain loop hands the instruction at addr (in ROM) to the
// engine: when it has run before. The first time it is marked as seen and
// the plain loop runs it.
[[gnu::always_inline]] inline bool engine_takes(Machine &m, glui32 addr)
{
    if (code_seen_at(m, addr))
        return true;
    m.code_seen[addr >> 3] |= static_cast<unsigned char>(1u << (addr & 7));
    return false;
}
