// The dispatch tables, built from the data files, and the prototype grammar's
// modifier scan.
#include "bridge/dispatch.h"
#include "bridge/state.h"

namespace {

// Rows stand in alphabetical order of name, not of class number, so an index into this table is
// not a class number: index 0 is fileref, whose class number is 2.
const DispatchClass class_table[] = {
    {"fileref", gidisp_Class_Fileref},
    {"schannel", gidisp_Class_Schannel},
    {"stream", gidisp_Class_Stream},
    {"window", gidisp_Class_Window},
};

const DispatchConstant constant_table[] = {
#define GLK_CONSTANT(name, value) {#name, value},
#include "bridge/dispatch_constants.inc"
#undef GLK_CONSTANT
};

// Each data row also carries a prototype, which is dropped here; dispatch_prototype expands the
// same rows to get at it.
const DispatchFunction function_table[] = {
#define GLK_FUNCTION(number, name, prototype) \
    {number, reinterpret_cast<void (*)()>(&glk_##name), #name},
#include "bridge/dispatch_functions.inc"
#undef GLK_FUNCTION
};

constexpr glui32 class_count = sizeof class_table / sizeof class_table[0];
constexpr glui32 constant_count = sizeof constant_table / sizeof constant_table[0];
constexpr glui32 function_count = sizeof function_table / sizeof function_table[0];

static_assert(class_count == object_class_count);
// A row added to or removed from the data files must be matched by a new count here, or the build
// stops.
static_assert(constant_count == 125);
static_assert(function_count == 123);

// The binary search relies on the rows standing in ascending order.
constexpr bool numbers_ascend()
{
    // The numbers are expanded a second time because function_table holds reinterpret_cast
    // results, which a constant expression may not contain.
    constexpr glui32 numbers[] = {
#define GLK_FUNCTION(number, name, prototype) number,
#include "bridge/dispatch_functions.inc"
#undef GLK_FUNCTION
    };
    // Equal neighbours fail as well as descending ones, so a duplicated number also stops the
    // build.
    for (glui32 i = 1; i < sizeof numbers / sizeof numbers[0]; i++)
        if (numbers[i - 1] >= numbers[i])
            return false;
    return true;
}
static_assert(numbers_ascend());

} // namespace

glui32 dispatch_class_count() { return class_count; }

const DispatchClass *dispatch_class_at(glui32 index)
{
    return index < class_count ? &class_table[index] : nullptr;
}

glui32 dispatch_constant_count() { return constant_count; }

const DispatchConstant *dispatch_constant_at(glui32 index)
{
    return index < constant_count ? &constant_table[index] : nullptr;
}

glui32 dispatch_function_count() { return function_count; }

const DispatchFunction *dispatch_function_at(glui32 index)
{
    return index < function_count ? &function_table[index] : nullptr;
}

const DispatchFunction *dispatch_function_by_id(glui32 number)
{
    glui32 low = 0;
    glui32 high = function_count;
    // The row, if present, lies in the half-open range from low up to but excluding high. With 123
    // rows the first probe is 61; a larger number moves low to 62 and the next probe is 92.
    while (low < high) {
        glui32 middle = (low + high) / 2;
        glui32 found = function_table[middle].number;
        if (found == number)
            return &function_table[middle];
        if (found < number)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

const char *dispatch_prototype(glui32 number)
{
    switch (number) {
#define GLK_FUNCTION(number, name, prototype) \
    case number:                              \
        return prototype;
#include "bridge/dispatch_functions.inc"
#undef GLK_FUNCTION
    default:
        return nullptr;
    }
}

// For ">+#Cn" the form comes back with reference, input and array set and may_be_null cleared, and
// p rests on the 'C'.
ArgumentForm read_argument_form(const char *&p)
{
    ArgumentForm form;
    for (;; p++) {
        switch (*p) {
        case '<':
            form.reference = true;
            form.output = true;
            break;
        case '>':
            form.reference = true;
            form.input = true;
            break;
        case '&':
            form.reference = true;
            form.input = true;
            form.output = true;
            break;
        case '+':
            form.may_be_null = false;
            break;
        // The function's return value: marshal_arguments marks it present without reading a VM
        // argument for it.
        case ':':
            form.reference = true;
            form.output = true;
            form.result = true;
            form.may_be_null = false;
            break;
        case '#':
            form.array = true;
            break;
        case '!':
            form.retained = true;
            break;
        // The terminating zero also ends the scan, so p never runs past the string here; callers
        // must reject it as a type.
        default:
            return form;
        }
    }
}
