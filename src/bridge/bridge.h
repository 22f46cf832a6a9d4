// The Glk bridge as the rest of the interpreter sees it: the record of one
// session's bridge, the glk opcode's call, and the mapping between library
// objects and the 32-bit IDs games use.
#pragma once

#include <cstddef>
#include <string>

#include "glk/glk.h"

struct Bridge;

// The bridge of the session running on this thread; null until one is made.
extern thread_local constinit Bridge *bridge;

// A new record with empty registries (each class's IDs start at a random
// number from 1 to 101) and no array copies; null when memory runs out. It
// is not made current and installs nothing.
Bridge *bridge_new();
// Frees a record: its registry entries, every array copy (retained or not,
// written back nowhere) and its buffers. Deleting the current record takes
// the hooks it installed out of the library and leaves `bridge` null. The
// library's objects then keep rocks that no longer mean anything, and its
// retained buffers are gone: only for a library that is being emptied too,
// or that goes with its session. Null is ignored.
void bridge_delete(Bridge *b);

// Installs the current bridge's hooks in the library, registering the
// objects that already exist; without a current bridge, makes one with
// bridge_new first. False when memory runs out. Repeated calls return true
// and change nothing.
bool install_bridge();

// The glk opcode: calls the Glk function with that dispatch number on argc
// argument words (first argument first) and returns its result word (0 for
// functions without one). Errors in the arguments are fatal.
glui32 call_glk(glui32 number, glui32 argc, const glui32 *args);
// Whether that call would wait for input a program has not yet sent
// (glk_select with a request pending, a file-name prompt); see the
// library's program_input.
bool glk_call_waits(glui32 number, glui32 argc, const glui32 *args);

// The object with that ID in a class (window 0, stream 1, fileref 2,
// schannel 3) of the current bridge, or null.
void *registry_lookup(glui32 objclass, glui32 id);
// The ID of an object of a class; 0 for null or an unregistered object.
glui32 object_id(void *object, glui32 objclass);
// Streams by ID: ID 0 is no stream; unknown IDs give null.
strid_t stream_for_id(glui32 id);
glui32 id_for_stream(strid_t str);

// The library's part of a session snapshot (its window and input request,
// memory streams, file references, current stream and the IDs of them all),
// appended to out; false with a message when the game has a file or
// resource stream open, which a snapshot cannot carry.
bool encode_glk_snapshot(std::string &out, const char **error);
// Reads and checks that part (used: the bytes it took) without touching the
// library, against the memory size the snapshot's machine part restores;
// null with a message when it is damaged.
struct GlkSnapshot;
GlkSnapshot *decode_glk_snapshot(const unsigned char *bytes, size_t length, size_t &used, glui32 mem_size,
                                 const char **error);
// Replaces every object of the library with the snapshot's, once the
// machine's part is in place.
void apply_glk_snapshot(GlkSnapshot *snap);
void free_glk_snapshot(GlkSnapshot *snap);
