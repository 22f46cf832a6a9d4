// Saved games, undo snapshots and the protected memory range.
//
// Every operation reports 0 for success and 1 for failure. A restore that
// fails, from a file or from the undo chain, leaves memory, heap and stack
// exactly as they were.
#pragma once

#include <cstddef>
#include <string>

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

// The machine's part of a session snapshot, taken while the machine is
// paused in front of a glk call: appended to out, or false with a message.
bool encode_machine_snapshot(std::string &out, const char **error);
// A snapshot's machine part, read and checked without touching the machine
// (used: the bytes it took), or null with a message: damaged, or of another
// game than the one loaded.
struct MachineSnapshot;
MachineSnapshot *decode_machine_snapshot(const unsigned char *bytes, size_t length, size_t &used,
                                         const char **error);
// The memory size the snapshot restores.
glui32 machine_snapshot_memory_size(const MachineSnapshot *snap);
// Puts it in place: memory, heap, stack, registers, output system, decoding
// table, protected range, acceleration, random numbers and the undo chain.
// False with a message when memory ran out; when that happens before any
// change (the usual case), the machine is as it was.
bool apply_machine_snapshot(MachineSnapshot *snap, const char **error);
void free_machine_snapshot(MachineSnapshot *snap);

// The chain holds at most this many snapshots.
constexpr glui32 undo_store_size = 8;

struct PageCopy;
struct PageRecord;

// A state of the undo chain. Either coded whole, as a session snapshot
// carries it (`bytes`, `size` bytes in the layout of encode_undo_state), or
// its memory as the copies of the pages that differed from the image then
// (see memstate.cpp), named by the record's generation at that moment, with
// `bytes` holding the heap and stack sections.
struct UndoState {
    unsigned char *bytes;
    glui32 size;
    bool coded;
    glui32 mem_size;
    glui32 generation;
    glui32 bytes_room;  // of `bytes`, when it may be used again
};

// What a session keeps for saving: the undo chain, and the record of the
// pages that differ from the image with their copies.
struct Persistence {
    // The chain: index 0 is the newest state.
    glui32 undo_capacity = 0;
    glui32 undo_count = 0;
    UndoState undo[undo_store_size] = {};
    // The record of the pages that differ from the image, with the copies
    // that states of the chain still hold.
    PageRecord *record = nullptr;
    // Page copies that nothing holds, for the next ones to be made; each
    // holds the next in its first bytes.
    PageCopy *spare_copies = nullptr;
    // The largest block of heap and stack sections that an undo state let
    // go of, for the next state, and its room.
    unsigned char *spare_bytes = nullptr;
    glui32 spare_bytes_room = 0;
};

// The record of the session running on this thread.
extern thread_local constinit Persistence *persist;

// An empty record, and its release with every snapshot and coding it holds;
// null when memory runs out.
Persistence *persistence_new();
void persistence_delete(Persistence *p);
