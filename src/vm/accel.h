// Function acceleration: native routines that stand in for the run-time
// support routines of Inform's object model, bound to VM function
// addresses by accelfunc, with the object-model parameters of accelparam.
#pragma once

#include "glk/glk.h"
#include "vm/machine.h"

// A native routine: the arguments of the call (missing ones read as 0),
// and the value the function returns.
typedef glui32 (*AccelRoutine)(glui32 argc, glui32 *argv);

// One binding of a VM function address, in a bucket of the table.
struct AccelBinding {
    glui32 addr;
    AccelRoutine routine; // null: the address runs its VM code again
    AccelBinding *next;
};

constexpr glui32 accel_bucket_count = 511;

// accelfunc: binds addr to native routine `number` (1 to 7); any other
// number unbinds it. Fatal unless addr holds a function.
void bind_accelerated(glui32 number, glui32 addr);
// accelparam: sets parameter `index` (0 to 8); other indexes are ignored.
void set_accel_param(glui32 index, glui32 value);
// The native routine for a function number, or null (gestalt AccelFunc).
AccelRoutine accel_function_by_index(glui32 number);
// The native routines accelfunc knows: numbers 1 to this.
constexpr glui32 accel_function_count = 7;
// The bindings as (routine number, address) pairs, for a snapshot of the
// machine: their count, each written into pairs (two words) unless it is null.
glui32 accel_binding_pairs(glui32 *pairs);
// Makes the pairs the only bindings (unknown numbers bind nothing); false
// when memory ran out, leaving fewer.
bool replace_accel_bindings(const glui32 *pairs, glui32 count);
// Releases the binding table at the end of the run.
void release_accel_table();
// Forgets every binding and parameter: a machine set up again starts with
// none (the table otherwise lasts through restart, restore and undo). Also
// forgets the support routines recognised on the last machine.
void reset_accelerated();

// Asked on every call: the routine bound to addr, or null.
inline AccelRoutine find_accelerated(glui32 addr)
{
    if (!vm->accel_bindings)
        return nullptr;
    for (AccelBinding *b = vm->accel_bindings[addr % accel_bucket_count]; b; b = b->next) {
        if (b->addr == addr)
            return b->routine;
    }
    return nullptr;
}
