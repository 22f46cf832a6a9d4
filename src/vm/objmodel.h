// Inform's object model, as its run-time support routines compute it (the
// region of an address, the property table search, the properties an
// object shows, class membership, what an object provides), once for both
// native forms of those routines: the accelerated functions bound by
// accelfunc and the stand-ins for the compiler's own routines.
//
// Each step reads VM memory only after its own range check and says what
// it came to; the caller decides what that means for it. The accelerated
// functions print a programming error and go on, or stop on a read outside
// memory with the checked accessors' own message; the stand-ins leave
// every such call to the VM code. A step that needs another support
// routine's answer (the region of an object, its property entry, its class)
// takes that answer as an argument, since each form reaches the other
// routines its own way.
#pragma once

#include <cstdint>

#include "glk/glk.h"
#include "vm/machine.h"

// The numbers the object model works with.
struct ObjModel {
    glui32 classes_table; // the class objects, a word each, by class number
    glui32 class_metaclass;
    glui32 object_metaclass;
    glui32 routine_metaclass;
    glui32 string_metaclass;
    glui32 self_addr;      // the address of the global self
    glui32 parent_offset;  // where an object holds its parent, in bytes
    glui32 proptab_offset; // where an object holds its property table's address
    // The properties that every class object provides: class_props_count
    // ids from class_props_first on (wrapping past 0xFFFFFFFF). Routines
    // provide the sixth (call), strings the seventh and eighth (print,
    // print_to_array), whatever the count.
    glui32 class_props_first;
    glui32 class_props_count;
    // The common properties, whose defaults lie in the table at cpv_start:
    // ids from 1 up to, not including, common_props_end.
    glui32 common_props_end;
    glui32 cpv_start;
};

// What a step came to.
enum class ObjStep : uint8_t {
    done,         // the answer is `value`
    look_further, // the answer lies in the object's own properties
    not_object,   // a property of something that is not an object
    not_class,    // ofclass with something that is not a class
    no_property,  // the value of a property that nothing provides
    too_long,     // a property table left to the VM code (TableDoubt::give_up)
    fault,        // a read of `length` bytes at `value` lies outside memory
};

struct ObjResult {
    ObjStep step;
    uint8_t length; // of the read that faulted
    // Of a property entry found: all its 10 bytes lie in memory, so that
    // its other fields are read with no check of their own.
    bool whole;
    glui32 value;
};

constexpr ObjResult obj_done(glui32 value) { return {ObjStep::done, 0, false, value}; }
constexpr ObjResult obj_step(ObjStep step) { return {step, 0, false, 0}; }
constexpr ObjResult obj_fault(glui32 addr, uint8_t length) { return {ObjStep::fault, length, false, addr}; }

// How the property table search takes a table it cannot simply search: one
// of more than 0x7FFFFFFF entries, or one with an entry whose key lies
// partly outside memory. search_as_opcode: as the binarysearch opcode does
// (any count; a key compared a byte at a time as far as it lies inside
// memory). give_up: too_long or fault, for a caller that leaves such a
// table to the VM code.
enum class TableDoubt : uint8_t { search_as_opcode, give_up };

// ---- Reads ----------------------------------------------------------------

[[gnu::always_inline]] inline bool obj_in_memory(const Machine &m, glui32 addr, glui32 length)
{
    return static_cast<uint64_t>(addr) + length <= m.end_mem;
}
[[gnu::always_inline]] inline ObjResult obj_read4(const Machine &m, glui32 addr)
{
    if (!obj_in_memory(m, addr, 4))
        return obj_fault(addr, 4);
    return obj_done(load_be4(m.memory + addr));
}
[[gnu::always_inline]] inline ObjResult obj_read2(const Machine &m, glui32 addr)
{
    if (!obj_in_memory(m, addr, 2))
        return obj_fault(addr, 2);
    return obj_done(load_be2(m.memory + addr));
}
[[gnu::always_inline]] inline ObjResult obj_read1(const Machine &m, glui32 addr)
{
    if (!obj_in_memory(m, addr, 1))
        return obj_fault(addr, 1);
    return obj_done(m.memory[addr]);
}

// ---- Kinds of things ----------------------------------------------------------

// Z__Region: 1 for an object (type 0x70 to 0x7F at or above ram_start), 2 for
// a function, 3 for a string, 0 for anything else or outside memory below
// 36. The compiler's routine compares addresses as signed numbers
// (`signed_addresses`): an address from 0x80000000 up is below 36, and a RAM
// start from there up is below every address.
[[gnu::always_inline]] inline glui32 object_region(const Machine &m, glui32 addr, glui32 ram_start,
                                                   bool signed_addresses)
{
    if ((signed_addresses ? static_cast<glsi32>(addr) < 36 : addr < 36) || addr >= m.end_mem)
        return 0;
    glui32 type = m.memory[addr];
    if (type >= 0xE0)
        return 3;
    if (type >= 0xC0)
        return 2;
    if (type < 0x70 || type > 0x7F)
        return 0;
    bool below_ram = signed_addresses ? static_cast<glsi32>(addr) < static_cast<glsi32>(ram_start) : addr < ram_start;
    return below_ram ? 0 : 1;
}

// One of the four metaclass objects.
[[gnu::always_inline]] inline bool is_metaclass(const ObjModel &om, glui32 obj)
{
    return obj == om.class_metaclass || obj == om.string_metaclass || obj == om.routine_metaclass ||
           obj == om.object_metaclass;
}

// One of the properties that every class object provides.
[[gnu::always_inline]] inline bool is_class_property(const ObjModel &om, glui32 id)
{
    return id - om.class_props_first < om.class_props_count;
}

// The parent of an object (of a class object, its metaclass Class).
[[gnu::always_inline]] inline ObjResult object_parent(const Machine &m, const ObjModel &om, glui32 obj)
{
    return obj_read4(m, obj + om.parent_offset);
}

// ---- Properties ---------------------------------------------------------------

// CP__Tab: the entry of property id (its 16 low bits) in the property table
// of obj, whose region is `region`, or 0. The table is a word of count and
// then 10-byte entries sorted on their 2-byte ids. An entry found in a table
// that lies wholly in memory is `whole`.
[[gnu::always_inline]] inline ObjResult property_entry(const Machine &m, const ObjModel &om, glui32 obj,
                                                       glui32 region, glui32 id, TableDoubt doubt)
{
    if (region != 1)
        return obj_step(ObjStep::not_object);
    ObjResult table = obj_read4(m, obj + om.proptab_offset);
    if (table.step != ObjStep::done || table.value == 0)
        return table;
    ObjResult entries = obj_read4(m, table.value);
    if (entries.step != ObjStep::done)
        return entries;
    // So many entries that low + high could wrap.
    if (doubt == TableDoubt::give_up && entries.value > 0x7FFFFFFFu)
        return obj_step(ObjStep::too_long);
    const glui32 start = table.value + 4;
    // The key's two bytes, compared as one unsigned number as the opcode
    // compares them byte by byte.
    const int key = static_cast<int>(id & 0xFFFF);
    glui32 low = 0, high = entries.value;
    if (static_cast<uint64_t>(start) + uint64_t{high} * 10 <= m.end_mem) {
        // The whole table lies in memory: the same search, with no check
        // of each entry (there are then fewer than 2^29 entries). Its
        // bounds are 64-bit numbers, so that a middle indexes the entries
        // as it is, and the keys compare as 16-bit numbers.
        const unsigned char *base = m.memory + start;
        // One register for the entries' base, so that a probe's address
        // is that base and the middle alone.
        asm("" : "+r"(base));
        const uint16_t wanted = static_cast<uint16_t>(key);
        uint64_t lo = 0, hi = high;
        while (lo < hi) {
            const uint64_t mid = (lo + hi) / 2;
            const uint16_t at = static_cast<uint16_t>(load_be2(base + mid * 10));
            if (at == wanted)
                return {ObjStep::done, 0, true, start + static_cast<glui32>(mid) * 10};
            if (at < wanted)
                lo = mid + 1;
            else
                hi = mid;
        }
        return obj_done(0);
    }
    while (low < high) {
        glui32 mid = low + (high - low) / 2;
        glui32 entry = start + mid * 10;
        int cmp;
        if (obj_in_memory(m, entry, 2)) {
            cmp = static_cast<int>(load_be2(m.memory + entry)) - key;
        } else {
            if (doubt == TableDoubt::give_up)
                return obj_fault(entry, 2);
            // The opcode reads the key a byte at a time: a first byte inside
            // memory that differs decides the comparison.
            if (entry >= m.end_mem)
                return obj_fault(entry, 1);
            cmp = static_cast<int>(m.memory[entry]) - (key >> 8);
            if (cmp == 0)
                return obj_fault(entry + 1, 1);
        }
        if (cmp == 0)
            return obj_done(entry);
        if (cmp < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return obj_done(0);
}

// The class that a class-qualified id (a class number in its 16 low bits,
// the property in the 16 high ones) names.
[[gnu::always_inline]] inline ObjResult qualifying_class(const Machine &m, const ObjModel &om, glui32 id)
{
    return obj_read4(m, om.classes_table + 4 * (id & 0xFFFF));
}

// What RA__Pr and RL__Pr share after the lookup: the entry (not 0) of
// property id of obj, or 0 where the caller may not see it. `cla` is the
// class that qualified the id (then obj is that class), or 0: a class object
// shows only the properties of every class unless one qualifies the id, and
// a private property shows only to obj itself (as self). `whole`: as
// property_entry said of the entry; the answer says the same.
// `self_in_memory`: the caller knows that the global self lies in memory.
[[gnu::always_inline]] inline ObjResult visible_entry(const Machine &m, const ObjModel &om, glui32 obj, glui32 id,
                                                      glui32 cla, glui32 entry, bool whole,
                                                      bool self_in_memory = false)
{
    ObjResult parent = object_parent(m, om, obj);
    if (parent.step != ObjStep::done)
        return parent;
    if (parent.value == om.class_metaclass && cla == 0 && !is_class_property(om, id))
        return obj_done(0);
    ObjResult self = self_in_memory ? obj_done(load_be4(m.memory + om.self_addr)) : obj_read4(m, om.self_addr);
    if (self.step != ObjStep::done)
        return self;
    if (self.value != obj) {
        // Bit 0 of the entry's flags byte: private.
        ObjResult flags = whole ? obj_done(m.memory[entry + 9]) : obj_read1(m, entry + 9);
        if (flags.step != ObjStep::done)
            return flags;
        if (flags.value & 1)
            return obj_done(0);
    }
    return {ObjStep::done, 0, whole, entry};
}

// RA__Pr's answer from the entry: the address of the property's value
// words (0 for no entry).
[[gnu::always_inline]] inline ObjResult entry_address(const Machine &m, glui32 entry, bool whole)
{
    if (!entry)
        return obj_done(0);
    return whole ? obj_done(load_be4(m.memory + entry + 4)) : obj_read4(m, entry + 4);
}
// RL__Pr's answer from the entry: the length of the property's value in
// bytes (0 for no entry).
[[gnu::always_inline]] inline ObjResult entry_length(const Machine &m, glui32 entry, bool whole)
{
    if (!entry)
        return obj_done(0);
    ObjResult words = whole ? obj_done(load_be2(m.memory + entry + 2)) : obj_read2(m, entry + 2);
    if (words.step == ObjStep::done)
        words.value *= 4;
    return words;
}

// RV__Pr's answer from RA__Pr's: the first word at addr, or where addr is 0
// the default of a common property; no_property for any other id.
[[gnu::always_inline]] inline ObjResult property_value(const Machine &m, const ObjModel &om, glui32 id, glui32 addr)
{
    if (addr)
        return obj_read4(m, addr);
    if (id != 0 && id < om.common_props_end)
        return obj_read4(m, om.cpv_start + 4 * id);
    return obj_step(ObjStep::no_property);
}

// ---- Classes ------------------------------------------------------------------

// OC__Cl up to the class list: whether obj, whose region is `region`, is of
// class cla. look_further: cla is a class, and obj's class list (its
// property 2) decides; not_class: cla is no class at all.
[[gnu::always_inline]] inline ObjResult class_membership(const Machine &m, const ObjModel &om, glui32 obj,
                                                         glui32 region, glui32 cla)
{
    if (region == 3)
        return obj_done(cla == om.string_metaclass);
    if (region == 2)
        return obj_done(cla == om.routine_metaclass);
    if (region != 1)
        return obj_done(0);
    if (cla == om.class_metaclass || cla == om.object_metaclass) {
        ObjResult parent = object_parent(m, om, obj);
        if (parent.step != ObjStep::done)
            return parent;
        bool a_class = parent.value == om.class_metaclass || is_metaclass(om, obj);
        return obj_done((cla == om.class_metaclass) == a_class);
    }
    if (cla == om.string_metaclass || cla == om.routine_metaclass)
        return obj_done(0);
    ObjResult parent = object_parent(m, om, cla);
    if (parent.step != ObjStep::done)
        return parent;
    if (parent.value != om.class_metaclass)
        return obj_step(ObjStep::not_class);
    return obj_step(ObjStep::look_further);
}

// Whether the class list at `list`, `length` bytes long (RL__Pr's answer,
// a whole number of words), holds cla.
[[gnu::always_inline]] inline ObjResult class_list_holds(const Machine &m, glui32 list, glui32 length, glui32 cla)
{
    for (glui32 i = 0; i < length / 4; i++) {
        ObjResult c = obj_read4(m, list + 4 * i);
        if (c.step != ObjStep::done)
            return c;
        if (c.value == cla)
            return obj_done(1);
    }
    return obj_done(0);
}

// OP__Pr up to the lookup: whether obj, whose region is `region`, provides
// property id. Strings provide print and print_to_array, routines call,
// class objects the properties of every class. look_further: obj's own
// property entry (through RA__Pr) decides.
[[gnu::always_inline]] inline ObjResult provides_property(const Machine &m, const ObjModel &om, glui32 obj,
                                                          glui32 region, glui32 id)
{
    const glui32 first = om.class_props_first;
    if (region == 3)
        return obj_done(id == first + 6 || id == first + 7);
    if (region == 2)
        return obj_done(id == first + 5);
    if (region != 1)
        return obj_done(0);
    if (is_class_property(om, id)) {
        ObjResult parent = object_parent(m, om, obj);
        if (parent.step != ObjStep::done)
            return parent;
        if (parent.value == om.class_metaclass)
            return obj_done(1);
    }
    return obj_step(ObjStep::look_further);
}
