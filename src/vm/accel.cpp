// Function acceleration: the binding table, the object-model parameters and
// the seven native routines (Z__Region, CP__Tab, RA__Pr, RL__Pr, OC__Cl,
// RV__Pr, OP__Pr). The routines read VM memory only through the checked
// accessors, so a game with a broken object model gets the usual memory
// error instead of a read outside memory. They call one another directly,
// never through the binding table.
#include "vm/accel.h"

#include "vm/engine.h"
#include "vm/fatal.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/search.h"
#include "vm/veneer.h"


namespace {

// The parameters set by accelparam, all 0 until then.
inline glui32 arg(glui32 argc, const glui32 *argv, glui32 i) { return i < argc ? argv[i] : 0; }

void report_programming_error(const char *message)
{
    glk_put_char('\n');
    glk_put_string(const_cast<char *>(message));
    glk_put_char('\n');
}

// Whether id is one of the eight properties that class objects provide.
inline bool class_property(glui32 id) { return id - vm->accel_params.indiv_prop_start < 8; }

glui32 z_region(glui32 addr)
{
    Machine &machine = *vm;
    if (addr < 36 || addr >= machine.end_mem)
        return 0;
    glui32 type = mem_read1(machine, addr);
    if (type >= 0xE0)
        return 3;
    if (type >= 0xC0)
        return 2;
    if (type >= 0x70 && type <= 0x7F && addr >= machine.ram_start)
        return 1;
    return 0;
}

bool is_class_object(glui32 obj)
{
    Machine &machine = *vm;
    return mem_read4(machine, obj + 13 + machine.accel_params.num_attr_bytes) == machine.accel_params.class_metaclass;
}

bool is_metaclass(glui32 obj)
{
    Machine &machine = *vm;
    return obj == machine.accel_params.class_metaclass || obj == machine.accel_params.string_metaclass ||
           obj == machine.accel_params.routine_metaclass || obj == machine.accel_params.object_metaclass;
}

glui32 cp_tab(glui32 obj, glui32 id)
{
    Machine &machine = *vm;
    if (z_region(obj) != 1) {
        report_programming_error("[** Programming error: tried to find the \".\" of (something) **]");
        return 0;
    }
    glui32 table = mem_read4(machine, obj + 16);
    if (!table)
        return 0;
    glui32 count = mem_read4(machine, table);
    return search_binary(id, 2, table + 4, 10, count, 0, 0);
}

glui32 oc_cl(glui32 obj, glui32 cla);

glui32 find_property_entry(glui32 obj, glui32 id)
{
    Machine &machine = *vm;
    glui32 cla = 0;
    if (id & 0xFFFF0000u) {
        cla = mem_read4(machine, machine.accel_params.classes_table + 4 * (id & 0xFFFF));
        if (oc_cl(obj, cla) == 0)
            return 0;
        id >>= 16;
        obj = cla;
    }
    glui32 entry = cp_tab(obj, id);
    if (!entry)
        return 0;
    if (is_class_object(obj) && cla == 0 && !class_property(id))
        return 0;
    if (mem_read4(machine, machine.accel_params.self) != obj && (mem_read1(machine, entry + 9) & 1))
        return 0;
    return entry;
}

glui32 ra_pr(glui32 obj, glui32 id)
{
    glui32 entry = find_property_entry(obj, id);
    return entry ? mem_read4(entry + 4) : 0;
}

glui32 rl_pr(glui32 obj, glui32 id)
{
    glui32 entry = find_property_entry(obj, id);
    return entry ? 4 * mem_read2(entry + 2) : 0;
}

glui32 oc_cl(glui32 obj, glui32 cla)
{
    Machine &machine = *vm;
    switch (z_region(obj)) {
    case 3:
        return cla == machine.accel_params.string_metaclass ? 1 : 0;
    case 2:
        return cla == machine.accel_params.routine_metaclass ? 1 : 0;
    case 1:
        break;
    default:
        return 0;
    }
    if (cla == machine.accel_params.class_metaclass)
        return (is_class_object(obj) || is_metaclass(obj)) ? 1 : 0;
    if (cla == machine.accel_params.object_metaclass)
        return (is_class_object(obj) || is_metaclass(obj)) ? 0 : 1;
    if (cla == machine.accel_params.string_metaclass || cla == machine.accel_params.routine_metaclass)
        return 0;
    if (!is_class_object(cla)) {
        report_programming_error("[** Programming error: tried to apply 'ofclass' with non-class **]");
        return 0;
    }
    glui32 entry = find_property_entry(obj, 2);
    if (!entry)
        return 0;
    glui32 list = mem_read4(machine, entry + 4);
    if (!list)
        return 0;
    glui32 count = mem_read2(machine, entry + 2);
    for (glui32 i = 0; i < count; i++) {
        if (mem_read4(machine, list + 4 * i) == cla)
            return 1;
    }
    return 0;
}

glui32 rv_pr(glui32 obj, glui32 id)
{
    Machine &machine = *vm;
    glui32 addr = ra_pr(obj, id);
    if (addr)
        return mem_read4(machine, addr);
    if (id != 0 && id < machine.accel_params.indiv_prop_start)
        return mem_read4(machine, machine.accel_params.cpv_start + 4 * id);
    report_programming_error("[** Programming error: tried to read (something) **]");
    return 0;
}

glui32 op_pr(glui32 obj, glui32 id)
{
    Machine &machine = *vm;
    switch (z_region(obj)) {
    case 3:
        return (id == machine.accel_params.indiv_prop_start + 6 || id == machine.accel_params.indiv_prop_start + 7) ? 1 : 0;
    case 2:
        return id == machine.accel_params.indiv_prop_start + 5 ? 1 : 0;
    case 1:
        if (class_property(id) && is_class_object(obj))
            return 1;
        return ra_pr(obj, id) != 0 ? 1 : 0;
    default:
        return 0;
    }
}

glui32 accel_z_region(glui32 argc, glui32 *argv) { return z_region(arg(argc, argv, 0)); }
glui32 accel_cp_tab(glui32 argc, glui32 *argv) { return cp_tab(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_ra_pr(glui32 argc, glui32 *argv) { return ra_pr(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_rl_pr(glui32 argc, glui32 *argv) { return rl_pr(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_oc_cl(glui32 argc, glui32 *argv) { return oc_cl(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_rv_pr(glui32 argc, glui32 *argv) { return rv_pr(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_op_pr(glui32 argc, glui32 *argv) { return op_pr(arg(argc, argv, 0), arg(argc, argv, 1)); }

} // namespace

AccelRoutine accel_function_by_index(glui32 number)
{
    switch (number) {
    case 1: return accel_z_region;
    case 2: return accel_cp_tab;
    case 3: return accel_ra_pr;
    case 4: return accel_rl_pr;
    case 5: return accel_oc_cl;
    case 6: return accel_rv_pr;
    case 7: return accel_op_pr;
    default: return nullptr;
    }
}

void bind_accelerated(glui32 number, glui32 addr)
{
    Machine &machine = *vm;
    glui32 type = mem_read1(machine, addr);
    if (type != 0xC0 && type != 0xC1)
        vm_fatal_value("Attempt to accelerate non-function.", addr);
    // Cached calls to addr must ask the table again.
    forget_calls_to(addr);

    if (!machine.accel_bindings) {
        machine.accel_bindings = (AccelBinding **)vm_malloc(sizeof(AccelBinding *) * accel_bucket_count);
        if (!machine.accel_bindings)
            vm_fatal("Cannot malloc acceleration table.");
        for (glui32 i = 0; i < accel_bucket_count; i++)
            machine.accel_bindings[i] = nullptr;
    }

    AccelRoutine routine = accel_function_by_index(number);
    AccelBinding **bucket = &machine.accel_bindings[addr % accel_bucket_count];
    AccelBinding *b = *bucket;
    while (b && b->addr != addr)
        b = b->next;
    if (!b) {
        if (!routine)
            return;
        b = (AccelBinding *)vm_malloc(sizeof(AccelBinding));
        if (!b)
            vm_fatal("Cannot malloc acceleration entry.");
        b->addr = addr;
        b->next = *bucket;
        *bucket = b;
    }
    b->routine = routine;
}

void set_accel_param(glui32 index, glui32 value)
{
    Machine &machine = *vm;
    switch (index) {
    case 0: machine.accel_params.classes_table = value; break;
    case 1: machine.accel_params.indiv_prop_start = value; break;
    case 2: machine.accel_params.class_metaclass = value; break;
    case 3: machine.accel_params.object_metaclass = value; break;
    case 4: machine.accel_params.routine_metaclass = value; break;
    case 5: machine.accel_params.string_metaclass = value; break;
    case 6: machine.accel_params.self = value; break;
    case 7: machine.accel_params.num_attr_bytes = value; break;
    case 8: machine.accel_params.cpv_start = value; break;
    default: break;
    }
}

void release_accel_table()
{
    Machine &machine = *vm;
    if (!machine.accel_bindings)
        return;
    for (glui32 i = 0; i < accel_bucket_count; i++) {
        AccelBinding *b = machine.accel_bindings[i];
        while (b) {
            AccelBinding *next = b->next;
            vm_free(b);
            b = next;
        }
    }
    vm_free(machine.accel_bindings);
    machine.accel_bindings = nullptr;
}

void reset_accelerated()
{
    forget_cached_code();
    release_accel_table();
    vm->accel_params = AccelParams{};
    reset_support_routines();
}
