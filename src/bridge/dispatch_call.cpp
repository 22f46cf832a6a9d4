// The dispatch call: one case per library function, generated from the
// function table by tools/gen_dispatch.py into dispatch_cases.inc. Cells are
// walked with a running index; a reference starts with its presence flag, a
// present single value is passed as the address of its cell, a present array
// as pointer and count, a structure as a host record gathered from or
// scattered into its field cells. A result goes into the cell after its flag.
#include "bridge/dispatch.h"

namespace {

typedef DispatchArgument *Cells;

inline winid_t win(const DispatchArgument &c) { return static_cast<winid_t>(c.opaque); }
inline strid_t str(const DispatchArgument &c) { return static_cast<strid_t>(c.opaque); }
inline frefid_t fref(const DispatchArgument &c) { return static_cast<frefid_t>(c.opaque); }
inline schanid_t chan(const DispatchArgument &c) { return static_cast<schanid_t>(c.opaque); }
inline unsigned char chr(const DispatchArgument &c) { return static_cast<unsigned char>(c.uint & 0xFF); }
inline glsi32 sgn(const DispatchArgument &c) { return static_cast<glsi32>(c.uint); }

// An optional reference: its flag at ix, then (when present) `count` cells.
// The first of those cells, or null when absent; leaves ix past them.
DispatchArgument *opt_cells(Cells a, glui32 &ix, glui32 count)
{
    if (!a[ix++].uint)
        return nullptr;
    DispatchArgument *first = &a[ix];
    ix += count;
    return first;
}

// An optional word: the address of its cell, or null.
glui32 *opt_word(Cells a, glui32 &ix)
{
    DispatchArgument *c = opt_cells(a, ix, 1);
    return c ? &c->uint : nullptr;
}

struct ArrayArg {
    void *ptr;
    glui32 len;
};

// An optional array: pointer and count, or none.
ArrayArg opt_array(Cells a, glui32 &ix)
{
    DispatchArgument *c = opt_cells(a, ix, 2);
    if (!c)
        return {nullptr, 0};
    return {c[0].array, c[1].uint};
}

} // namespace

void dispatch_call(glui32 number, glui32 numargs, DispatchArgument *a)
{
    (void)numargs;
    switch (number) {
#include "bridge/dispatch_cases.inc"
    default:
        break;
    }
}
