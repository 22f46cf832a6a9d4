// Output systems (null, filter, Glk) and the printing of numbers and of the
// three kinds of Glulx string object, with the decoding table for compressed
// strings and its host-side cache.
#pragma once

#include "glk/glk.h"
#include "vm/machine.h"

// The output system's state (io_mode, io_rock, its character routines, the
// decoding table) lives in the machine's record.

// The Glk system's writer for one Unicode character: glk_put_char_uni, or
// a Latin-1 writer that prints "?" for larger characters when the library
// has no Unicode. Valid once the Glk system has been selected.
void glk_write_unichar(glui32 ch);

// A machine's string decoding record, and its release.
StringDecoder *string_decoder_new();
void string_decoder_delete(StringDecoder *d);

// streamchar: the low 8 bits of ch through the current system.
void print_char(glui32 ch);
// streamunichar: ch through the current system.
void print_unichar(glui32 ch);
// streamnum (resuming 0, position 0) and the resumption of a number through
// a call stub of type 0x12 (resuming 1, position = the next character).
void print_number(glui32 value, int resuming, glui32 position);
// streamstr (kind 0, bit 0): prints the string object at addr. A non-zero
// kind (0xE0, 0xE1, 0xE2) continues a string of that kind at addr, whose
// type byte was consumed earlier, at bit number `bit` of that byte; it also
// means that the print operation's type 0x11 stub is already on the stack.
void stream_string(glui32 addr, int kind, int bit);

// Forgets a string whose printing was cut off by a fatal error, so that a
// session put back from a snapshot prints its strings afresh.
void abandon_string_printing();

// setiosys / getiosys.
void select_output_system(glui32 mode, glui32 rock);
void report_output_system(glui32 *mode, glui32 *rock);

// setstringtbl / getstringtbl. Selecting 0 releases the decoding cache.
void select_decoding_table(glui32 addr);
glui32 current_decoding_table();

// Before write marks are cleared: a cached decoding table in RAM whose pages
// are marked is compared with memory, and read again if it changed.
void check_decoding_table();

// Whether compressed strings currently go through the host-side cache (the
// table's nodes lie in ROM or within a table in RAM, and the cache could be
// built).
bool decoding_cache_active();
