// Function acceleration: the binding table, the object-model parameters and
// the seven native routines (Z__Region, CP__Tab, RA__Pr, RL__Pr, OC__Cl,
// RV__Pr, OP__Pr). The object model they compute is objmodel.h's; a read
// outside memory stops the machine with the checked accessors' own message,
// so a game with a broken object model gets the usual memory error. They
// call one another directly, never through the binding table; Z__Region,
// CP__Tab and the lookup RA__Pr and RL__Pr share are inlined into their
// callers.
#include "vm/accel.h"

#include "vm/engine.h"
#include "vm/fatal.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/objmodel.h"
#include "vm/veneer.h"


namespace {

inline glui32 arg(glui32 argc, const glui32 *argv, glui32 i) { return i < argc ? argv[i] : 0; }

[[gnu::cold, gnu::noinline]] void report_programming_error(const char *message)
{
    glk_put_char('\n');
    glk_put_string(const_cast<char *>(message));
    glk_put_char('\n');
}

// The object model that accelparam describes (all 0 until set). The
// property table's address is always the word at 16; the parent is the
// word after the type byte, the attributes and the next, name and property
// table words.
inline ObjModel accel_model(const Machine &machine)
{
    // Built afresh for each use, so a changed parameter counts from the next lookup. With 7
    // attribute bytes the parent offset is 13 + 7 = 20: one type byte, the attributes and three
    // words.
    const AccelParams &p = machine.accel_params;
    return {.classes_table = p.classes_table,
            .class_metaclass = p.class_metaclass,
            .object_metaclass = p.object_metaclass,
            .routine_metaclass = p.routine_metaclass,
            .string_metaclass = p.string_metaclass,
            .self_addr = p.self,
            .parent_offset = 13 + p.num_attr_bytes,
            .proptab_offset = 16,
            .class_props_first = p.indiv_prop_start,
            .class_props_count = 8,
            .common_props_end = p.indiv_prop_start,
            .cpv_start = p.cpv_start};
}

// A step's answer. A read outside memory stops the machine as the checked
// accessors would have.
[[gnu::always_inline]] inline glui32 answer(ObjResult r)
{
    // Only a fault is told apart here. Steps such as not_object, not_class, no_property and
    // look_further must be handled by the caller first, or their value would pass for a result.
    if (r.step == ObjStep::fault)
        memory_range_fault(r.value, r.length);
    return r.value;
}

[[gnu::always_inline]] inline glui32 z_region(glui32 addr)
{
    Machine &machine = *vm;
    return object_region(machine, addr, machine.ram_start, false);
}

// An object's region where its caller has found it, or one to find.
constexpr glui32 region_unknown = 0xFFFFFFFFu;

// A property entry (0 for none), and whether all its bytes lie in memory
// (see ObjResult::whole).
struct Entry {
    glui32 at;
    bool whole;
};

[[gnu::always_inline]] inline Entry property_at(glui32 obj, glui32 id, glui32 region = region_unknown)
{
    Machine &machine = *vm;
    if (region == region_unknown)
        region = z_region(obj);
    ObjResult r = property_entry(machine, accel_model(machine), obj, region, id, TableDoubt::search_as_opcode);
    if (r.step == ObjStep::not_object) {
        report_programming_error("[** Programming error: tried to find the \".\" of (something) **]");
        return {0, false};
    }
    return {answer(r), r.whole};
}

[[gnu::always_inline]] inline glui32 cp_tab(glui32 obj, glui32 id) { return property_at(obj, id).at; }

// Declared early because the two routines call each other: a class-qualified lookup asks oc_cl,
// and oc_cl looks up property 2. The recursion ends there, as 2 has no upper half and skips the
// class branch.
glui32 oc_cl(glui32 obj, glui32 cla);

// `region`: obj's, where the caller knows it.
[[gnu::always_inline]] inline Entry find_property_entry(glui32 obj, glui32 id, glui32 region = region_unknown)
{
    Machine &machine = *vm;
    glui32 cla = 0;
    if (id & 0xFFFF0000u) {
        cla = answer(qualifying_class(machine, accel_model(machine), id));
        if (oc_cl(obj, cla) == 0)
            return {0, false};
        id >>= 16;
        obj = cla;
        region = region_unknown;
    }
    Entry entry = property_at(obj, id, region);
    if (!entry.at)
        return {0, false};
    ObjResult r = visible_entry(machine, accel_model(machine), obj, id, cla, entry.at, entry.whole);
    return {answer(r), r.whole};
}

glui32 ra_pr(glui32 obj, glui32 id)
{
    Entry e = find_property_entry(obj, id);
    return answer(entry_address(*vm, e.at, e.whole));
}

glui32 rl_pr(glui32 obj, glui32 id)
{
    Entry e = find_property_entry(obj, id);
    return answer(entry_length(*vm, e.at, e.whole));
}

glui32 oc_cl(glui32 obj, glui32 cla)
{
    Machine &machine = *vm;
    ObjResult r = class_membership(machine, accel_model(machine), obj, z_region(obj), cla);
    if (r.step == ObjStep::not_class) {
        report_programming_error("[** Programming error: tried to apply 'ofclass' with non-class **]");
        return 0;
    }
    if (r.step != ObjStep::look_further)
        return answer(r);
    // Looking further, obj is an object (region 1).
    Entry entry = find_property_entry(obj, 2, 1);
    if (!entry.at)
        return 0;
    glui32 list = answer(entry_address(machine, entry.at, entry.whole));
    if (!list)
        return 0;
    const glui32 length = answer(entry_length(machine, entry.at, entry.whole));
    if (static_cast<uint64_t>(list) + length <= machine.end_mem) {
        // The whole list lies in memory: the same reads, with no check of
        // each word.
        const unsigned char *words = machine.memory + list;
        for (glui32 i = 0; i < length / 4; i++) {
            if (load_be4(words + 4 * i) == cla)
                return 1;
        }
        return 0;
    }
    return answer(class_list_holds(machine, list, length, cla));
}

glui32 rv_pr(glui32 obj, glui32 id)
{
    Machine &machine = *vm;
    glui32 addr = ra_pr(obj, id);
    // The address is passed on even when it is 0: property_value, which also gets the id, decides
    // between an answer and no_property.
    ObjResult r = property_value(machine, accel_model(machine), id, addr);
    if (r.step == ObjStep::no_property) {
        report_programming_error("[** Programming error: tried to read (something) **]");
        return 0;
    }
    return answer(r);
}

glui32 op_pr(glui32 obj, glui32 id)
{
    Machine &machine = *vm;
    ObjResult r = provides_property(machine, accel_model(machine), obj, z_region(obj), id);
    if (r.step != ObjStep::look_further)
        return answer(r);
    // The property's address serves only as a yes or no, so the result is brought to 1 or 0.
    return ra_pr(obj, id) != 0 ? 1 : 0;
}

// These wrappers give the routines the common signature that the binding table stores. Extra
// arguments are ignored.
glui32 accel_z_region(glui32 argc, glui32 *argv) { return z_region(arg(argc, argv, 0)); }
glui32 accel_cp_tab(glui32 argc, glui32 *argv) { return cp_tab(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_ra_pr(glui32 argc, glui32 *argv) { return ra_pr(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_rl_pr(glui32 argc, glui32 *argv) { return rl_pr(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_oc_cl(glui32 argc, glui32 *argv) { return oc_cl(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_rv_pr(glui32 argc, glui32 *argv) { return rv_pr(arg(argc, argv, 0), arg(argc, argv, 1)); }
glui32 accel_op_pr(glui32 argc, glui32 *argv) { return op_pr(arg(argc, argv, 0), arg(argc, argv, 1)); }

} // namespace

// The numbers are those a game passes to accelfunc, so they must not be reordered. Null for the
// rest is what bind_accelerated takes as a request to unbind.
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
    binding_changed(addr, routine != nullptr);
}

// Values are stored unchecked; a bad address shows up only when a routine reads through it.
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
    bindings_changed();
}

void reset_accelerated()
{
    // Cached code goes first, since cached calls may rest on the bindings about to be freed.
    forget_cached_code();
    release_accel_table();
    vm->accel_params = AccelParams{};
    reset_support_routines();
}

glui32 accel_binding_pairs(glui32 *pairs)
{
    Machine &machine = *vm;
    glui32 count = 0;
    if (!machine.accel_bindings)
        return 0;
    for (glui32 i = 0; i < accel_bucket_count; i++) {
        for (AccelBinding *b = machine.accel_bindings[i]; b; b = b->next) {
            glui32 number = 0;
            for (glui32 n = 1; n <= accel_function_count; n++) {
                if (accel_function_by_index(n) == b->routine)
                    number = n;
            }
            if (!number)
                continue;
            if (pairs) {
                pairs[2 * count] = number;
                pairs[2 * count + 1] = b->addr;
            }
            count++;
        }
    }
    return count;
}

namespace {

bool replace_bindings(const glui32 *pairs, glui32 count)
{
    Machine &machine = *vm;
    glui32 now = accel_binding_pairs(nullptr);
    if (now == count) {
        bool same = true;
        for (glui32 i = 0; i < count && same; i++)
            same = find_accelerated(pairs[2 * i + 1]) == accel_function_by_index(pairs[2 * i]);
        if (same)
            return true;
    }
    // Calls the engine has cached may have been bound to other routines.
    forget_cached_code();
    release_accel_table();
    if (count == 0)
        return true;
    machine.accel_bindings = static_cast<AccelBinding **>(vm_malloc(sizeof(AccelBinding *) * accel_bucket_count));
    if (!machine.accel_bindings)
        return false;
    for (glui32 i = 0; i < accel_bucket_count; i++)
        machine.accel_bindings[i] = nullptr;
    for (glui32 i = 0; i < count; i++) {
        AccelRoutine routine = accel_function_by_index(pairs[2 * i]);
        glui32 addr = pairs[2 * i + 1];
        if (!routine || find_accelerated(addr))
            continue;
        AccelBinding *b = static_cast<AccelBinding *>(vm_malloc(sizeof(AccelBinding)));
        if (!b)
            return false;
        b->addr = addr;
        b->routine = routine;
        AccelBinding **bucket = &machine.accel_bindings[addr % accel_bucket_count];
        b->next = *bucket;
        *bucket = b;
    }
    return true;
}

} // namespace

bool replace_accel_bindings(const glui32 *pairs, glui32 count)
{
    bool done = replace_bindings(pairs, count);
    bindings_changed();
    return done;
}
