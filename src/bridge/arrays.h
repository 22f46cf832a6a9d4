// Host copies of the game's arrays, kept in the current bridge: made for one
// glk call, or kept alive while the library retains them and written back
// when it lets them go.
#pragma once

#include "glk/glk.h"

// A copy of count elements at a VM address (copied in when copy_in is set);
// null for a count of 0.
char *grab_byte_array(glui32 addr, glui32 count, bool copy_in);
glui32 *grab_word_array(glui32 addr, glui32 count, bool copy_in);
void **grab_object_array(glui32 addr, glui32 count, glui32 objclass, bool copy_in);

// The end of a call's use of a copy: unless the library retained it, it is
// written back (when copy_back is set) and freed.
void release_byte_array(char *buffer, glui32 addr, glui32 count, bool copy_back);
void release_word_array(glui32 *buffer, glui32 addr, glui32 count, bool copy_back);
void release_object_array(void **buffer, glui32 addr, glui32 count, glui32 objclass,
                          bool copy_back);

// Library hooks; with no current bridge they do nothing.
DispatchRock retain_array(void *array, glui32 len, const char *typecode);
void unretain_array(void *array, glui32 len, const char *typecode, DispatchRock rock);

// The VM address of a copy the library retains (a pending line request's
// buffer, a memory stream's): false when buffer is no such copy.
bool retained_array_address(const void *buffer, glui32 &addr);
