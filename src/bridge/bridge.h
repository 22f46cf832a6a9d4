// The Glk bridge as the rest of the interpreter sees it: the glk opcode's
// call, and the mapping between library objects and the 32-bit IDs games use.
#pragma once

#include "glk/glk.h"

// Creates the object registries and installs the bridge's hooks in the
// library (registering the objects that already exist). False when memory
// runs out. Repeated calls return true and change nothing.
bool install_bridge();
// Takes the hooks out of the library and frees the registries, their
// entries and every array copy, so that install_bridge starts afresh. The
// library's objects keep rocks that no longer mean anything: only for a
// library that is being emptied too (a harness running many games in one
// process).
void release_bridge();

// The glk opcode: calls the Glk function with that dispatch number on argc
// argument words (first argument first) and returns its result word (0 for
// functions without one). Errors in the arguments are fatal.
glui32 call_glk(glui32 number, glui32 argc, const glui32 *args);

// The object with that ID in a class (window 0, stream 1, fileref 2,
// schannel 3), or null.
void *registry_lookup(glui32 objclass, glui32 id);
// The ID of an object of a class; 0 for null or an unregistered object.
glui32 object_id(void *object, glui32 objclass);
// Streams by ID: ID 0 is no stream; unknown IDs give null.
strid_t stream_for_id(glui32 id);
glui32 id_for_stream(strid_t str);
