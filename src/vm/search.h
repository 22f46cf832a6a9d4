// The search opcodes over tables in VM memory, and verify.
#pragma once

#include "glk/glk.h"

// Option bits of the search opcodes.
constexpr glui32 search_key_indirect = 1;
constexpr glui32 search_zero_key_terminates = 2;
constexpr glui32 search_return_index = 4;

// linearsearch and binarysearch: the structure's address (or index with
// ReturnIndex); 0 (or 0xFFFFFFFF) when nothing matches.
glui32 search_linear(glui32 key, glui32 key_size, glui32 start, glui32 struct_size,
                     glui32 num_structs, glui32 key_offset, glui32 options);
glui32 search_binary(glui32 key, glui32 key_size, glui32 start, glui32 struct_size,
                     glui32 num_structs, glui32 key_offset, glui32 options);
// linkedsearch: the address of the matching structure, or 0. A chain that
// loops is fatal ("linkedsearch: the list loops.").
glui32 search_linked(glui32 key, glui32 key_size, glui32 start, glui32 key_offset,
                     glui32 next_offset, glui32 options);

// verify: 0 when the game file's image passes its checksum, 1 otherwise.
glui32 verify_game_file();
