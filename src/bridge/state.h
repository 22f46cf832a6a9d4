// The bridge's state for one session: the object registries, the host copies
// of the game's arrays, the argument cells and the scratch for short strings.
// Nothing else in the bridge is writable; everything is reached through the
// current record, `bridge`.
#pragma once

#include "bridge/bridge.h"
#include "bridge/dispatch.h"

// Window, stream, fileref, schannel.
constexpr glui32 object_class_count = 4;
// The registry of a class hashes IDs into this many buckets, by id mod 31.
constexpr glui32 registry_bucket_count = 31;

struct RegistryEntry {
    void *object;
    glui32 id;
    glui32 bucket;
    RegistryEntry *next;
};

struct ClassRegistry {
    glui32 next_id;
    RegistryEntry *buckets[registry_bucket_count];
};

struct GrabbedArray {
    void *buffer;
    glui32 vm_address;
    glui32 element_size; // 1 for bytes, 4 for words and objects
    glui32 element_count;
    bool retained;
    GrabbedArray *next;
};

// Words, so that a Unicode copy is aligned; Latin-1 copies use it as bytes.
constexpr glui32 string_scratch_words = 32;

struct Bridge {
    // Indexed by class number. The rock stored in every library object is
    // its entry here.
    ClassRegistry registries[object_class_count];
    // Every host copy of a game array, newest first. Between glk calls it
    // holds only the copies the library retains.
    GrabbedArray *grabbed_arrays;
    // The argument cells of the glk opcode's general path, grown when a
    // call needs more.
    DispatchArgument *cell_buffer;
    glui32 cell_capacity;
    // Short string arguments are copied here instead of into allocated memory.
    glui32 string_scratch[string_scratch_words];
    // Whether install_bridge has put this record's hooks into the library.
    bool installed;
};

// Frees every registry entry of a record.
void free_registry_entries(Bridge &b);
// Frees every array copy of a record, retained or not, without writing
// anything back.
void free_array_copies(Bridge &b);
