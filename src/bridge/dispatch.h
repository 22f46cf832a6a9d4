// The dispatch layer: the tables that describe every Glk function, class and
// constant by number, the prototype grammar, the argument cells and the one
// call that turns a dispatch number and its cells into a library call.
#pragma once

#include "glk/glk.h"

struct DispatchClass {
    const char *name;
    glui32 number;
};

struct DispatchConstant {
    const char *name;
    glui32 value;
};

// `entry` is the library function of the row, kept only as an address (its
// real type differs from row to row; dispatch_call makes the typed calls).
struct DispatchFunction {
    glui32 number;
    void (*entry)();
    const char *name;
};

// One argument cell, a machine word. Integers (signed ones as their 32 bits),
// characters (low 8 bits) and presence flags live in `uint`; objects in
// `opaque`; strings and arrays in their pointer members. Writers and readers
// of a cell always agree on the member.
union DispatchArgument {
    glui32 uint;
    void *opaque;
    char *charstr;
    glui32 *unicharstr;
    void *array;
};

glui32 dispatch_class_count();
const DispatchClass *dispatch_class_at(glui32 index);
glui32 dispatch_constant_count();
const DispatchConstant *dispatch_constant_at(glui32 index);
glui32 dispatch_function_count();
const DispatchFunction *dispatch_function_at(glui32 index);
// Binary search by dispatch number; null when there is no such row.
const DispatchFunction *dispatch_function_by_id(glui32 number);
// The prototype of a dispatch number; null for set_interrupt_handler and for
// every number without a row.
const char *dispatch_prototype(glui32 number);

// Calls the library function with that number, reading its arguments from
// the cells and storing its results into them. Unknown numbers do nothing.
void dispatch_call(glui32 number, glui32 numargs, DispatchArgument *arglist);

// The modifiers in front of one argument description.
struct ArgumentForm {
    bool reference = false;
    bool input = false;
    bool output = false;
    bool result = false;
    bool may_be_null = true;
    bool array = false;
    bool retained = false;
};

// Reads the modifier characters at p and leaves p at the type character.
ArgumentForm read_argument_form(const char *&p);

// The glk opcode's general path for one call, driven by the given prototype
// (call_glk passes the function's own).
glui32 call_glk_with_prototype(glui32 number, const char *proto, glui32 argc, const glui32 *args);
