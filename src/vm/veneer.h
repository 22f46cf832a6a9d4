// Native stand-ins for the support routines that the Inform compiler puts
// into every game (property lookup, class membership, the checked array
// accesses of strict mode), recognised by the bytes of their code.
#pragma once

#include "glk/glk.h"
#include "vm/machine.h"

// A native stand-in for one of the compiler's support routines. It returns
// true with *result when it has done exactly what the routine's own code
// would have done; false, having changed nothing, when that code must run
// instead (any error, message, odd argument or doubtful case). `room`: the
// bytes free on the stack above the point where the VM code would build the
// routine's frame (above the call stub, pushed or not).
typedef bool (*NativeRoutine)(glui32 argc, const glui32 *argv, glui32 room, glui32 *result);

// The stand-in for the function at addr, or null. Recognises the routine
// by its bytes (only functions lying wholly in ROM qualify); the answer for
// an address is worked out once and kept.
NativeRoutine support_routine_at(glui32 addr);

// A machine's record of what it recognised, and its release.
SupportRoutines *support_routines_new();
void support_routines_delete(SupportRoutines *s);
// The bindings of accelerated functions have changed (of addr alone, which
// is now `bound` or not): whoever changes them calls one of these after,
// since a stand-in leaves a call to the VM code where a routine it would
// call is bound.
void bindings_changed();
void binding_changed(glui32 addr, bool bound);
// Forgets what was recognised (a new machine).
void reset_support_routines();

// After a restart or a restore: checks every routine recognised so far
// against the code now in memory, and forgets them all if any differs
// (stand-ins handed out for them then leave every call to the VM code);
// addresses found to hold no support routine are worked out again.
void recheck_support_routines();

// Of a stand-in that only reads memory (RT__ChLDB and RT__ChLDW, checked
// or not): the width of its read, 1 or 4 (0 for any other stand-in), and
// its need. Called with arguments a and i (0 for those not given), it
// reads `width` bytes at a + width * i (wrapping) exactly when its room
// exceeds *need and those bytes lie in memory, and otherwise leaves the
// call to the VM code: a caller may do that work itself.
struct SupportRead {
    unsigned char width;
    const glui32 *need;
};
SupportRead support_read_of(NativeRoutine native);

// The name of the routine that a stand-in replaces ("RA__Pr"), or null.
const char *support_routine_name(NativeRoutine native);
