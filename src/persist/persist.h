// Saved games, undo snapshots and the protected memory range.
//
// Every operation reports 0 for success and 1 for failure. A restore that
// fails, from a file or from the undo chain, leaves memory, heap and stack
// exactly as they were.
#pragma once

#include "glk/glk.h"

// save: writes the game's state to the stream as an IFF "IFZS" file. The
// caller has pushed the call stub for the save's result, so the file holds
// it. Fatal when the output system is not Glk.
glui32 save_game(strid_t stream);
// restore: reads a state written by save_game (by this or another program
// that writes the standard layout) and puts it in place. On success the
// caller pops the restored stub with -1.
glui32 restore_game(strid_t stream);

// saveundo: takes a snapshot (the caller has pushed the result's stub);
// the chain keeps the newest undo_capacity snapshots.
glui32 push_undo();
// restoreundo: rolls back to the newest snapshot and drops it from the chain.
glui32 pop_undo();

// Sets up the empty chain (at machine set-up) and frees it (at release).
void prepare_undo_store();
void release_undo_store();

// The chain: index 0 is the newest snapshot.
constexpr glui32 undo_store_size = 8;
extern glui32 undo_capacity;
extern glui32 undo_count;
extern unsigned char *undo_snapshots[undo_store_size];

// protect: memory that restart, restore and undo leave unchanged, from start
// for length bytes; a length of 0 removes the protection.
void set_protected_range(glui32 start, glui32 length);

// Which pages of memory differ from the image (from original_ram below
// EXTSTART, from zero above), learnt from the write marks.
//
// Memory is as loaded: nothing differs (machine set-up and release).
void reset_memory_changes();
// Memory has shrunk to new_size; what lay above is gone.
void memory_shrunk(glui32 new_size);
// Sets every byte from `from` (at or above EXTSTART) to the end of memory to
// zero, except the protected range, writing only pages that can differ.
void clear_memory_from(glui32 from);
