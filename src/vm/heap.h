// The heap that the malloc and mfree opcodes give a game: VM memory above
// the memory size at the time of the first allocation, with its bookkeeping
// on the host side, and its summary for saved games and undo snapshots.
#pragma once

#include "glk/glk.h"

// malloc: the address of a new block of `length` bytes, or 0 when memory
// cannot be enlarged. A length of 0 is fatal.
glui32 heap_allocate(glui32 length);
// mfree: releases the block that starts at addr; anything else is fatal.
void heap_release(glui32 addr);
// Drops every block and shrinks memory back to where the heap began.
void heap_reset();
// Drops every block and leaves memory at its size: for a restore, which
// sets the size itself.
void heap_discard();
// Whether the heap exists, and where it begins (0 when it does not).
bool heap_in_use();
glui32 heap_origin();

// The summary: heap start, block count N, then N (start, length) pairs in
// ascending order; an inactive heap gives no words. Returns 0 and hands the
// caller an array (released with vm_free) and its word count, or 1 when the
// array could not be allocated. An inactive heap gives 0 words and null.
int heap_snapshot(glui32 *word_count, glui32 **summary);
// Rebuilds the heap from a summary over the memory size it was taken with;
// the heap must be inactive. Returns 0 on success and 1 when the summary
// does not describe a heap of this memory (an odd word count, a block count
// that disagrees with the pairs, blocks that overlap, are empty or run past
// the memory size, a start below the initial memory size or off a 256-byte
// boundary); the heap then stays inactive.
int heap_apply_summary(glui32 word_count, const glui32 *summary);
