// The instruction cache and the threaded engine that runs code in ROM.
// Internal to the machine: the execution loop hands ROM code to it and
// takes back what it does not run.
#pragma once

#include <cstddef>

#include "glk/glk.h"

// On by default. When off, every instruction runs through the plain loop;
// tests turn it off to compare the two paths. Also cleared, for the rest of
// the run, when the host cannot give the cache its memory.
extern bool instruction_cache_enabled;

// Runs code from pc while it lies in ROM, until the machine stops or pc
// leaves ROM; the machine's state is then in its globals, as the plain loop
// expects it.
void run_cached();
// Forgets every decoded instruction and function. Called when ROM is
// loaded again (restart) and when the acceleration table starts afresh.
void forget_cached_code();
// Forgets what the cache decided about calls to the function at addr
// (whether the engine makes them, a stand-in, its locals), when it has
// seen that function; with it everything else goes. Called before the
// acceleration of addr changes.
void forget_calls_to(glui32 addr);
// Host bytes the cache holds now.
size_t cached_code_bytes();

// Runs the one instruction at pc through the plain loop; the engine has
// already ticked for it.
void step_plain();
