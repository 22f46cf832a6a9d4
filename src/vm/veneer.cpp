// Native stand-ins for the Inform compiler's support routines.
//
// The compiler emits the same code for each support routine in every game,
// except for the addresses and constants embedded in it. A function is
// recognised when all its bytes, from the header on, equal one of the
// patterns of veneer_patterns.inc outside the pattern's holes; the holes
// give the routine's parameters (the class table, the object Class, the
// other support routines it calls...). A routine that calls another counts
// only when the callee is recognised too, as the routine the caller
// expects; each kind of routine has one set of parameters per machine.
//
// Each stand-in follows its routine's code step by step, and gives up
// (returns false, having changed nothing) wherever that code would do more
// than compute a result: report a programming error, fault on a memory
// access, overflow the stack, or call a routine that the game has bound to
// an accelerated function. Memory is read only after the stand-in's own
// range check; writes go through the checked accessors, last. The steps of
// the object model itself are objmodel.h's, which the accelerated functions
// share; a step that comes to a programming error or a fault is a case to
// give up on.
#include "vm/veneer.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

#include "vm/accel.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/objmodel.h"


namespace {

enum class SupportKind : uint8_t {
    z_region,
    cp_tab,
    ra_pr,
    rl_pr,
    oc_cl,
    rv_pr,
    op_pr,
    wv_pr,
    unsigned_compare,
    checked_read_byte,
    checked_read_word,
    checked_write_byte,
    checked_write_word,
    checked_property_write,
    traced_property_write,
    read_byte,
    read_word,
    count
};

enum class SupportParam : uint8_t {
    any, // an argument of a call that reports an error: never used
    z_region,
    cp_tab,
    ra_pr,
    rl_pr,
    oc_cl,
    wv_pr,
    unsigned_compare,
    classes_table,
    cpv_start,
    indiv_prop_start,
    parent_field,  // word index of the parent in an object
    proptab_field, // word index of the property table address
    class_metaclass,
    object_metaclass,
    routine_metaclass,
    string_metaclass,
    self,       // offset of the global from ram_start
    debug_flag, // offset of the global from ram_start
    count
};

constexpr size_t kind_count = static_cast<size_t>(SupportKind::count);
constexpr size_t param_count = static_cast<size_t>(SupportParam::count);

// A hole of a pattern: operand data whose value is a parameter (plus a
// constant), read big-endian and sign-extended as the operand's mode says.
struct PatternHole {
    uint16_t offset;
    uint8_t width;
    bool sign_extend;
    SupportParam param;
    int32_t addend;
};

// One routine's code. `frame` is the size of its call frame and `values`
// the most values its value stack holds.
struct SupportPattern {
    SupportKind kind;
    uint16_t frame;
    uint8_t values;
    const unsigned char *bytes;
    size_t length;
    const PatternHole *holes;
    size_t hole_count;
};

#include "vm/veneer_patterns.inc"

// The routine that a parameter names, or SupportKind::count.
constexpr SupportKind routine_param_kind(SupportParam p)
{
    switch (p) {
    case SupportParam::z_region: return SupportKind::z_region;
    case SupportParam::cp_tab: return SupportKind::cp_tab;
    case SupportParam::ra_pr: return SupportKind::ra_pr;
    case SupportParam::rl_pr: return SupportKind::rl_pr;
    case SupportParam::oc_cl: return SupportKind::oc_cl;
    case SupportParam::wv_pr: return SupportKind::wv_pr;
    case SupportParam::unsigned_compare: return SupportKind::unsigned_compare;
    default: return SupportKind::count;
    }
}

// What the bytes at an address matched: a pattern and the parameters its
// holes hold.
struct Match {
    glui32 addr;
    const SupportPattern *pattern;
    glui32 params[param_count];
    bool has[param_count];
};

// The parameters of each kind of routine, fixed by the first function of
// that kind recognised on this machine, and the object model they give.
struct KindState {
    bool bound;
    const SupportPattern *pattern;
    glui32 params[param_count];
    glui32 stack; // frame + 4 * values
    // The room (see Room) that the deepest chain of calls from this
    // routine takes, or more than any room while the kind is not bound.
    glui32 need = ~glui32{0};
    ObjModel model;
    // Bit p set: the routine that parameter p names is bound to an
    // accelerated function (kept up to date by bindings_changed).
    uint32_t accelerated;
};

struct Answer;

}  // namespace

// What a machine has recognised: the answers so far, by address, and the
// parameters of each kind of routine.
struct SupportRoutines {
    KindState kinds[kind_count] = {};
    Answer *answers = nullptr;
    glui32 answer_capacity = 0; // a power of two, or 0
    glui32 answer_count = 0;
    bool any_bound = false; // a kind of routine is bound
};

SupportRoutines *support_routines_new() { return new (std::nothrow) SupportRoutines; }

void support_routines_delete(SupportRoutines *s)
{
    if (!s)
        return;
    vm_free(s->answers);
    delete s;
}

namespace {

inline const KindState &state(SupportKind k) { return vm->support->kinds[static_cast<size_t>(k)]; }
inline glui32 param(const KindState &k, SupportParam p) { return k.params[static_cast<size_t>(p)]; }

// The object model as a routine's code holds it (0 for what it does not
// hold). The routines compare property ids as signed numbers: the eight
// class properties from INDIV_PROP_START on are none at all where
// INDIV_PROP_START + 8 passes 0x7FFFFFFF, and no id has a default where
// INDIV_PROP_START reads as 0 or less.
ObjModel model_of(const glui32 *params)
{
    auto p = [params](SupportParam q) { return params[static_cast<size_t>(q)]; };
    const glui32 first = p(SupportParam::indiv_prop_start);
    return {.classes_table = p(SupportParam::classes_table),
            .class_metaclass = p(SupportParam::class_metaclass),
            .object_metaclass = p(SupportParam::object_metaclass),
            .routine_metaclass = p(SupportParam::routine_metaclass),
            .string_metaclass = p(SupportParam::string_metaclass),
            .self_addr = vm->ram_start + p(SupportParam::self),
            .parent_offset = 4 * p(SupportParam::parent_field),
            .proptab_offset = 4 * p(SupportParam::proptab_field),
            .class_props_first = first,
            .class_props_count = first - 0x7FFFFFF8u < 8 ? 0u : 8u,
            .common_props_end = static_cast<glsi32>(first) > 0 ? first : 0,
            .cpv_start = p(SupportParam::cpv_start)};
}

// ---- Recognition --------------------------------------------------------

bool match_pattern(glui32 addr, const SupportPattern &pattern, Match &m)
{
    Machine &machine = *vm;
    // Wholly in ROM (ram_start never exceeds end_mem).
    if (static_cast<uint64_t>(addr) + pattern.length > machine.ram_start)
        return false;
    const unsigned char *code = machine.memory + addr;
    // Most functions differ from a pattern within their first bytes (the
    // locals format and the first opcode): a look at those before anything
    // else is set up.
    size_t lead = pattern.hole_count ? pattern.holes[0].offset : pattern.length;
    for (size_t i = 0; i < lead && i < 8; i++) {
        if (code[i] != pattern.bytes[i])
            return false;
    }
    // Parameters that the pattern does not hold stay 0, so that two matches
    // compare equal exactly when they hold the same parameters.
    std::memset(m.params, 0, sizeof m.params);
    std::memset(m.has, 0, sizeof m.has);
    size_t at = 0;
    for (size_t i = 0; i < pattern.hole_count; i++) {
        const PatternHole &h = pattern.holes[i];
        if (std::memcmp(code + at, pattern.bytes + at, h.offset - at) != 0)
            return false;
        glui32 v = 0;
        for (size_t j = 0; j < h.width; j++)
            v = (v << 8) | code[h.offset + j];
        if (h.sign_extend && h.width < 4 && (v >> (8 * h.width - 1)))
            v |= ~glui32{0} << (8 * h.width);
        at = h.offset + h.width;
        if (h.param == SupportParam::any)
            continue;
        size_t p = static_cast<size_t>(h.param);
        glui32 value = v - static_cast<glui32>(h.addend);
        if (m.has[p] && m.params[p] != value)
            return false;
        m.params[p] = value;
        m.has[p] = true;
    }
    if (std::memcmp(code + at, pattern.bytes + at, pattern.length - at) != 0)
        return false;
    m.addr = addr;
    m.pattern = &pattern;
    return true;
}

// Each pattern's leading bytes (up to 8, before its first hole) as one
// word with a mask, so that a function is held against every pattern's
// start with a word comparison each. Made once, never written after.
struct PatternLeads {
    uint64_t bytes[std::size(support_patterns)];
    uint64_t mask[std::size(support_patterns)];
};

const PatternLeads &pattern_leads()
{
    static const PatternLeads leads = [] {
        PatternLeads l{};
        for (size_t p = 0; p < std::size(support_patterns); p++) {
            const SupportPattern &pattern = support_patterns[p];
            size_t lead = pattern.hole_count ? pattern.holes[0].offset : pattern.length;
            for (size_t i = 0; i < lead && i < 8; i++) {
                l.bytes[p] |= uint64_t{pattern.bytes[i]} << (8 * i);
                l.mask[p] |= uint64_t{0xFF} << (8 * i);
            }
        }
        return l;
    }();
    return leads;
}

bool match_any(glui32 addr, Match &m)
{
    const Machine &machine = *vm;
    if (static_cast<uint64_t>(addr) + 8 > machine.ram_start) {
        for (const SupportPattern &pattern : support_patterns) {
            if (match_pattern(addr, pattern, m))
                return true;
        }
        return false;
    }
    const PatternLeads &leads = pattern_leads();
    uint64_t word = 0;
    for (size_t i = 0; i < 8; i++)
        word |= uint64_t{machine.memory[addr + i]} << (8 * i);
    for (size_t p = 0; p < std::size(support_patterns); p++) {
        if (((word ^ leads.bytes[p]) & leads.mask[p]) == 0 && match_pattern(addr, support_patterns[p], m))
            return true;
    }
    return false;
}

bool same_params(const glui32 *a, const glui32 *b) { return std::memcmp(a, b, sizeof(glui32) * param_count) == 0; }

// The parameters that name routines.
constexpr SupportParam routine_params[] = {SupportParam::z_region, SupportParam::cp_tab, SupportParam::ra_pr,
                                           SupportParam::rl_pr,    SupportParam::oc_cl,  SupportParam::wv_pr,
                                           SupportParam::unsigned_compare};
static_assert(param_count <= 32);

// Which of the routines that the parameters name are bound to accelerated
// functions now (a parameter that a pattern does not hold is 0, and asked
// for by no stand-in).
uint32_t accelerated_params(const glui32 *params)
{
    uint32_t bits = 0;
    for (SupportParam p : routine_params) {
        glui32 addr = params[static_cast<size_t>(p)];
        if (addr != 0 && find_accelerated(addr))
            bits |= uint32_t{1} << static_cast<unsigned>(p);
    }
    return bits;
}

// The answers so far: open addressing on addr + 1 (0 marks a free slot;
// only ROM addresses are kept, so addr + 1 never wraps).
struct Answer {
    glui32 key;
    int8_t kind; // -1: not a support routine
};

// The top bits of the product: they depend on every bit of the key.
inline glui32 slot_of(glui32 key, glui32 capacity)
{
    return (key * 0x9E3779B1u) >> (32 - std::countr_zero(capacity));
}

const Answer *find_answer(glui32 addr)
{
    Machine &machine = *vm;
    if (!machine.support->answers)
        return nullptr;
    glui32 key = addr + 1;
    for (glui32 i = slot_of(key, machine.support->answer_capacity);; i = (i + 1) & (machine.support->answer_capacity - 1)) {
        if (machine.support->answers[i].key == key)
            return &machine.support->answers[i];
        if (machine.support->answers[i].key == 0)
            return nullptr;
    }
}

// Keeps an answer; without host memory for the table it is simply not
// kept, and worked out again next time.
void keep_answer(glui32 addr, int8_t kind)
{
    Machine &machine = *vm;
    if (2 * (machine.support->answer_count + 1) > machine.support->answer_capacity) {
        glui32 capacity = machine.support->answer_capacity ? 2 * machine.support->answer_capacity : 256;
        Answer *grown = static_cast<Answer *>(vm_malloc(sizeof(Answer) * capacity));
        if (!grown)
            return;
        std::memset(grown, 0, sizeof(Answer) * capacity);
        for (glui32 i = 0; i < machine.support->answer_capacity; i++) {
            if (machine.support->answers[i].key == 0)
                continue;
            glui32 j = slot_of(machine.support->answers[i].key, capacity);
            while (grown[j].key != 0)
                j = (j + 1) & (capacity - 1);
            grown[j] = machine.support->answers[i];
        }
        vm_free(machine.support->answers);
        machine.support->answers = grown;
        machine.support->answer_capacity = capacity;
    }
    glui32 key = addr + 1;
    glui32 i = slot_of(key, machine.support->answer_capacity);
    while (machine.support->answers[i].key != 0 && machine.support->answers[i].key != key)
        i = (i + 1) & (machine.support->answer_capacity - 1);
    if (machine.support->answers[i].key == 0)
        machine.support->answer_count++;
    machine.support->answers[i].key = key;
    machine.support->answers[i].kind = kind;
}

// The room (see Room) that each bound kind of routine needs for the deepest
// chain of calls its code can make: its own frame and values, then for each
// routine it calls a call stub and that routine's need. A routine that the
// code calls is bound whenever the caller is (recognition takes them
// together), and unbound kinds keep a need that no room meets. So does a
// kind whose code, directly or through the routines it calls, may call a
// routine that the game has bound to an accelerated function: its stand-in
// leaves every call to the VM code, which calls that function.
void set_needs(KindState *kinds)
{
    using K = SupportKind;
    constexpr uint64_t never = ~glui32{0};
    auto blocked = [kinds](K k) { return kinds[static_cast<size_t>(k)].accelerated != 0; };
    auto stack = [kinds](K k) { return uint64_t{kinds[static_cast<size_t>(k)].stack}; };
    // A routine that calls none, and one whose deepest chain goes on
    // through a callee that needs `callee`.
    auto leaf = [&](K k) { return blocked(k) ? never : stack(k); };
    auto then = [&](K k, uint64_t callee) { return blocked(k) ? never : std::min(stack(k) + 16 + callee, never); };
    const uint64_t z = leaf(K::z_region), compare = leaf(K::unsigned_compare);
    const uint64_t cp = then(K::cp_tab, z);
    // RA__Pr and RL__Pr for an id that no class qualifies (as OC__Cl looks
    // up the class list), then for any id (through OC__Cl).
    // Their lookups read the global self with no check: they run only
    // where it lies below the memory's first size, below which the memory
    // never shrinks.
    auto self_in_memory = [&](K k) {
        return uint64_t{kinds[static_cast<size_t>(k)].model.self_addr} + 4 <= vm->initial_end_mem;
    };
    const uint64_t plain_ra = self_in_memory(K::ra_pr) ? then(K::ra_pr, cp) : never;
    const uint64_t plain_rl = self_in_memory(K::rl_pr) ? then(K::rl_pr, cp) : never;
    const uint64_t oc = then(K::oc_cl, std::max({z, plain_ra, plain_rl}));
    const uint64_t ra = std::max(plain_ra, then(K::ra_pr, oc)), rl = std::max(plain_rl, then(K::rl_pr, oc));
    const uint64_t wv = then(K::wv_pr, ra);
    uint64_t need[kind_count] = {};
    need[static_cast<size_t>(K::z_region)] = z;
    need[static_cast<size_t>(K::cp_tab)] = cp;
    need[static_cast<size_t>(K::ra_pr)] = ra;
    need[static_cast<size_t>(K::rl_pr)] = rl;
    need[static_cast<size_t>(K::oc_cl)] = oc;
    need[static_cast<size_t>(K::rv_pr)] = then(K::rv_pr, ra);
    need[static_cast<size_t>(K::op_pr)] = then(K::op_pr, std::max(z, ra));
    need[static_cast<size_t>(K::wv_pr)] = wv;
    need[static_cast<size_t>(K::unsigned_compare)] = compare;
    for (K k : {K::checked_read_byte, K::checked_read_word, K::checked_write_byte, K::checked_write_word})
        need[static_cast<size_t>(k)] = then(k, compare);
    for (K k : {K::checked_property_write, K::traced_property_write})
        need[static_cast<size_t>(k)] = then(k, std::max(z, wv));
    need[static_cast<size_t>(K::read_byte)] = leaf(K::read_byte);
    need[static_cast<size_t>(K::read_word)] = leaf(K::read_word);
    for (size_t k = 0; k < kind_count; k++)
        kinds[k].need = kinds[k].bound && need[k] < never ? static_cast<glui32>(need[k]) : ~glui32{0};
}

// The most functions one recognition looks at: the routine and the
// routines it calls, directly or through others.
constexpr int closure_limit = 24;

// Recognises the function at addr together with every support routine it
// relies on; all of them are recognised, or addr is not.
// Out of line: the lookup of an answer already kept stays short.
[[gnu::noinline]] int8_t recognise(glui32 addr)
{
    Machine &machine = *vm;
    Match nodes[closure_limit];
    int count = 0;
    bool bound_now = false; // a kind bound by this recognition
    if (!match_any(addr, nodes[0])) {
        keep_answer(addr, -1);
        return -1;
    }
    count = 1;
    for (int i = 0; i < count; i++) {
        for (size_t p = 0; p < param_count; p++) {
            SupportKind want = routine_param_kind(static_cast<SupportParam>(p));
            if (!nodes[i].has[p] || want == SupportKind::count)
                continue;
            glui32 target = nodes[i].params[p];
            int j = 0;
            while (j < count && nodes[j].addr != target)
                j++;
            if (j < count) {
                if (nodes[j].pattern->kind != want)
                    goto fail;
                continue;
            }
            if (const Answer *known = find_answer(target)) {
                if (known->kind != static_cast<int8_t>(want))
                    goto fail;
                continue;
            }
            if (count == closure_limit || !match_any(target, nodes[count]) || nodes[count].pattern->kind != want)
                goto fail;
            count++;
        }
    }
    // One set of parameters per kind of routine.
    for (int i = 0; i < count; i++) {
        const KindState &k = machine.support->kinds[static_cast<size_t>(nodes[i].pattern->kind)];
        if (k.bound && (k.pattern != nodes[i].pattern || !same_params(k.params, nodes[i].params)))
            goto fail;
        for (int j = 0; j < i; j++) {
            if (nodes[j].pattern == nodes[i].pattern && !same_params(nodes[j].params, nodes[i].params))
                goto fail;
        }
    }
    for (int i = 0; i < count; i++) {
        KindState &k = machine.support->kinds[static_cast<size_t>(nodes[i].pattern->kind)];
        if (!k.bound) {
            bound_now = true;
            k.bound = true;
            k.pattern = nodes[i].pattern;
            std::memcpy(k.params, nodes[i].params, sizeof k.params);
            k.stack = nodes[i].pattern->frame + 4u * nodes[i].pattern->values;
            k.model = model_of(k.params);
            k.accelerated = accelerated_params(k.params);
            machine.support->any_bound = true;
        }
        keep_answer(nodes[i].addr, static_cast<int8_t>(nodes[i].pattern->kind));
    }
    if (bound_now)
        set_needs(machine.support->kinds);
    return static_cast<int8_t>(nodes[0].pattern->kind);
fail:
    keep_answer(addr, -1);
    return -1;
}

// ---- What the stand-ins share ----------------------------------------------

inline glui32 arg(glui32 argc, const glui32 *argv, glui32 i) { return i < argc ? argv[i] : 0; }

// Whether the VM code could read `length` bytes at addr without a fault.
inline bool readable(glui32 addr, glui32 length) { return static_cast<uint64_t>(addr) + length <= vm->end_mem; }
inline glui32 word_at(glui32 addr) { return load_be4(vm->memory + addr); }
inline bool writable(glui32 addr, glui32 length) { return addr >= vm->ram_start && readable(addr, length); }

// Room: the bytes free on the stack above the point where the VM code would
// build the routine's frame (the frames and call stubs of the routines that
// called it lie below that point), as the caller of a stand-in says. The
// frames and values of the routine and of every routine it calls, each
// frame above its caller's values and a call stub, must fit below
// stack_size: every frame the VM code builds must end below it, and every
// push must fit. A stand-in checks that once, on entry, for the deepest
// chain of calls its routine can make (KindState::need); where a shorter
// chain would have fitted it gives up, and the VM code does the same work.
// The same need keeps a stand-in from running where its code may call a
// routine that the game has bound to an accelerated function.

// A step's answer, when it has one; anything else is left to the VM code.
[[gnu::always_inline]] inline bool take(ObjResult r, glui32 *out)
{
    if (r.step != ObjStep::done)
        return false;
    *out = r.value;
    return true;
}

// ---- The routines ---------------------------------------------------------------
// Each takes its arguments and where to put its result; the stand-in that
// reached it has checked the room (see Room). The routines that property
// lookups go through are inlined into each stand-in that reaches them
// (OC__Cl, which a class-qualified lookup calls and which looks up
// properties itself, stays a call, and so does the class-qualified lookup).

[[gnu::always_inline]] inline bool z_region(glui32 addr, glui32 *out)
{
    // RAM starts at the header's RAMSTART word.
    *out = object_region(*vm, addr, word_at(8), true);
    return true;
}

// The property table's entry for id, by binary search on the 16-bit ids,
// and whether it lies whole in memory (see property_entry).
[[gnu::always_inline]] inline bool cp_tab(glui32 obj, glui32 id, glui32 *out, bool *whole)
{
    const KindState &k = state(SupportKind::cp_tab);
    glui32 region;
    if (!z_region(obj, &region))
        return false;
    // Not an object: reports an error.
    ObjResult r = property_entry(*vm, k.model, obj, region, id, TableDoubt::give_up);
    *whole = r.whole;
    return take(r, out);
}

bool oc_cl(glui32 obj, glui32 cla, glui32 *out);

// What the routines that look a property up through RA__Pr or RL__Pr make
// of the entry they find: RA__Pr's value address, RL__Pr's length, or from
// the address RV__Pr's value, WV__Pr's target (no entry, or one whose value
// lies outside RAM, is left to the VM code) or OP__Pr's answer.
enum class Then : uint8_t { address, length, value, write_target, provides };

// The lookup's routine: RL__Pr for a length, RA__Pr for everything else.
constexpr SupportKind lookup_kind(Then then) { return then == Then::length ? SupportKind::rl_pr : SupportKind::ra_pr; }

// The answer from the entry (0 for none) of property id; id is the one the
// routine was called with, `whole` as property_entry said of the entry.
template <Then then>
[[gnu::always_inline]] inline bool finish_lookup(glui32 entry, bool whole, glui32 id, glui32 *out)
{
    Machine &machine = *vm;
    if constexpr (then == Then::length) {
        return take(entry_length(machine, entry, whole), out);
    } else {
        glui32 addr;
        if (!take(entry_address(machine, entry, whole), &addr))
            return false;
        if constexpr (then == Then::address) {
            *out = addr;
            return true;
        } else if constexpr (then == Then::value) {
            // No such property: reports an error.
            return take(property_value(machine, state(SupportKind::rv_pr).model, id, addr), out);
        } else if constexpr (then == Then::write_target) {
            // No such property: reports an error.
            if (addr == 0 || !writable(addr, 4))
                return false;
            *out = addr;
            return true;
        } else {
            *out = addr != 0;
            return true;
        }
    }
}

template <Then then> bool qualified_lookup(glui32 obj, glui32 id, glui32 cla, glui32 *out);

// What RA__Pr and RL__Pr share: the entry of property id of obj that the
// caller may see, or 0, and what the routine that asked makes of it. A
// class-qualified id (a class number in the low 16 bits) looks in that class
// instead, out of line, so that the plain lookup calls nothing and keeps to
// the registers a call may change. `cla` starts as the routine's third
// local: its third argument, if any.
template <Then then, bool qualified = false>
[[gnu::always_inline]] inline bool property_lookup(glui32 obj, glui32 id, glui32 cla, glui32 *out)
{
    const KindState &k = state(lookup_kind(then));
    Machine &machine = *vm;
    const glui32 asked = id;
    if (id & 0xFFFF0000u) {
        if constexpr (!qualified) {
            return qualified_lookup<then>(obj, id, cla, out);
        } else {
            if (!take(qualifying_class(machine, k.model, id), &cla))
                return false;
            glui32 member;
            if (!oc_cl(obj, cla, &member))
                return false;
            if (member == 0)
                return finish_lookup<then>(0, false, asked, out);
            id >>= 16;
            obj = cla;
        }
    }
    glui32 prop;
    bool whole;
    if (!cp_tab(obj, id, &prop, &whole))
        return false;
    if (prop == 0)
        return finish_lookup<then>(0, false, asked, out);
    glui32 entry;
    // Self lies in memory (see set_needs).
    if (!take(visible_entry(machine, k.model, obj, id, cla, prop, whole, true), &entry))
        return false;
    return finish_lookup<then>(entry, whole, asked, out);
}

template <Then then>
[[gnu::noinline]] bool qualified_lookup(glui32 obj, glui32 id, glui32 cla, glui32 *out)
{
    return property_lookup<then, true>(obj, id, cla, out);
}

// Whether obj is of class cla.
bool oc_cl(glui32 obj, glui32 cla, glui32 *out)
{
    const KindState &k = state(SupportKind::oc_cl);
    glui32 region;
    if (!z_region(obj, &region))
        return false;
    ObjResult r = class_membership(*vm, k.model, obj, region, cla);
    if (r.step != ObjStep::look_further)
        return take(r, out); // not a class: reports an error
    glui32 list;
    if (!property_lookup<Then::address>(obj, 2, 0, &list))
        return false;
    if (list == 0) {
        *out = 0;
        return true;
    }
    glui32 length;
    if (!property_lookup<Then::length>(obj, 2, 0, &length))
        return false;
    return take(class_list_holds(*vm, list, length, cla), out);
}

// The value of a property: its first word, or the common property's
// default.
bool rv_pr(glui32 obj, glui32 id, glui32 *out)
{
    return property_lookup<Then::value>(obj, id, 0, out);
}

// Whether obj provides property id.
bool op_pr(glui32 obj, glui32 id, glui32 *out)
{
    const KindState &k = state(SupportKind::op_pr);
    glui32 region;
    if (!z_region(obj, &region))
        return false;
    ObjResult r = provides_property(*vm, k.model, obj, region, id);
    if (r.step != ObjStep::look_further)
        return take(r, out);
    return property_lookup<Then::provides>(obj, id, 0, out);
}

// WV__Pr up to its one write: where the word goes (the routine returns 0).
[[gnu::always_inline]] inline bool wv_pr_target(glui32 obj, glui32 id, glui32 *target)
{
    return property_lookup<Then::write_target>(obj, id, 0, target);
}

// RT__ChPS up to its one write (through WV__Pr), which it makes only for an
// ordinary object; the traced form then reports the write when debug_flag
// asks for it.
[[gnu::always_inline]] inline bool checked_property_target(SupportKind kind, glui32 obj, glui32 id, glui32 *target)
{
    const KindState &k = state(kind);
    if (obj == 0)
        return false;
    glui32 region, parent;
    if (!z_region(obj, &region) || region != 1 || is_metaclass(k.model, obj))
        return false;
    if (!take(object_parent(*vm, k.model, obj), &parent) || parent == k.model.class_metaclass)
        return false;
    if (!wv_pr_target(obj, id, target))
        return false;
    if (kind == SupportKind::traced_property_write) {
        glui32 flag_at = vm->ram_start + param(k, SupportParam::debug_flag);
        // The flag is read after the write: a write over it is left to the VM code.
        if (!readable(flag_at, 4) || (*target < flag_at + 4 && flag_at < *target + 4))
            return false;
        if (word_at(flag_at) & 15)
            return false;
    }
    return true;
}

bool unsigned_compare(glui32 x, glui32 y, glui32 *out)
{
    *out = x > y ? 1 : x == y ? 0 : 0xFFFFFFFFu;
    return true;
}

// The strict-mode checks of -> and -->: RT__ChLDB and RT__ChLDW read when
// the address lies below the memory size, RT__ChSTB and RT__ChSTW write
// when it also lies at or above the header's RAMSTART.
[[gnu::always_inline]] inline bool checked_address(glui32 addr, bool writing)
{
    glui32 below_end, above_rom = 0;
    if (!unsigned_compare(addr, vm->end_mem, &below_end) || static_cast<glsi32>(below_end) >= 0)
        return false; // reports an error
    if (writing &&
        (!unsigned_compare(addr, word_at(8), &above_rom) || static_cast<glsi32>(above_rom) < 0))
        return false; // reports an error
    return true;
}

// ---- The stand-ins ------------------------------------------------------------

// A stand-in's one write, of a byte or a word, and its answer. A page that
// is not yet writable (the first write into it since the last save) goes
// through the checked accessors, out of line, so that the path of every
// other write keeps to the registers a call may change.
template <glui32 length>
[[gnu::noinline]] bool write_through_accessors(glui32 addr, glui32 value, glui32 answer, glui32 *result)
{
    if constexpr (length == 1)
        mem_write1(*vm, addr, value);
    else
        mem_write4(*vm, addr, value);
    *result = answer;
    return true;
}
template <glui32 length>
[[gnu::always_inline]] inline bool write_and_answer(glui32 addr, glui32 value, glui32 answer, glui32 *result)
{
    Machine &machine = *vm;
    if (__builtin_expect(machine.page_marks[addr >> page_shift] != page_writable, 0))
        return write_through_accessors<length>(addr, value, answer, result);
    if constexpr (length == 1)
        machine.memory[addr] = static_cast<unsigned char>(value);
    else
        store_be4(machine.memory + addr, value);
    *result = answer;
    return true;
}

bool native_z_region(glui32 argc, const glui32 *argv, glui32 *result)
{
    return z_region(arg(argc, argv, 0), result);
}
bool native_cp_tab(glui32 argc, const glui32 *argv, glui32 *result)
{
    bool whole;
    return cp_tab(arg(argc, argv, 0), arg(argc, argv, 1), result, &whole);
}
// RA__Pr and RL__Pr are called with two arguments but for the odd call
// with a third: its third local then starts as 0.
bool native_ra_pr(glui32 argc, const glui32 *argv, glui32 *result)
{
    if (__builtin_expect(argc == 2, 1))
        return property_lookup<Then::address>(argv[0], argv[1], 0, result);
    return property_lookup<Then::address>(arg(argc, argv, 0), arg(argc, argv, 1), arg(argc, argv, 2), result);
}
bool native_rl_pr(glui32 argc, const glui32 *argv, glui32 *result)
{
    if (__builtin_expect(argc == 2, 1))
        return property_lookup<Then::length>(argv[0], argv[1], 0, result);
    return property_lookup<Then::length>(arg(argc, argv, 0), arg(argc, argv, 1), arg(argc, argv, 2), result);
}
bool native_oc_cl(glui32 argc, const glui32 *argv, glui32 *result)
{
    return oc_cl(arg(argc, argv, 0), arg(argc, argv, 1), result);
}
bool native_rv_pr(glui32 argc, const glui32 *argv, glui32 *result)
{
    return rv_pr(arg(argc, argv, 0), arg(argc, argv, 1), result);
}
bool native_op_pr(glui32 argc, const glui32 *argv, glui32 *result)
{
    return op_pr(arg(argc, argv, 0), arg(argc, argv, 1), result);
}
// The routines that write take three arguments, as nearly every call gives
// them: those straight from the call, any other count through arg.
using Write = bool (*)(glui32 a, glui32 b, glui32 value, glui32 *result);
template <Write write>
[[gnu::always_inline]] inline bool with_three(glui32 argc, const glui32 *argv, glui32 *result)
{
    if (__builtin_expect(argc == 3, 1))
        return write(argv[0], argv[1], argv[2], result);
    return write(arg(argc, argv, 0), arg(argc, argv, 1), arg(argc, argv, 2), result);
}

[[gnu::always_inline]] inline bool wv_pr_write(glui32 obj, glui32 id, glui32 value, glui32 *result)
{
    glui32 target;
    if (!wv_pr_target(obj, id, &target))
        return false;
    return write_and_answer<4>(target, value, 0, result);
}
bool native_wv_pr(glui32 argc, const glui32 *argv, glui32 *result)
{
    return with_three<wv_pr_write>(argc, argv, result);
}
bool native_unsigned_compare(glui32 argc, const glui32 *argv, glui32 *result)
{
    return unsigned_compare(arg(argc, argv, 0), arg(argc, argv, 1), result);
}
bool native_checked_read_byte(glui32 argc, const glui32 *argv, glui32 *result)
{
    glui32 addr = arg(argc, argv, 0) + arg(argc, argv, 1);
    if (!checked_address(addr, false))
        return false;
    *result = vm->memory[addr];
    return true;
}
bool native_checked_read_word(glui32 argc, const glui32 *argv, glui32 *result)
{
    glui32 addr = arg(argc, argv, 0) + 4 * arg(argc, argv, 1);
    if (!checked_address(addr, false) || !readable(addr, 4))
        return false;
    *result = word_at(addr);
    return true;
}
[[gnu::always_inline]] inline bool checked_write_byte(glui32 base, glui32 index, glui32 value, glui32 *result)
{
    glui32 addr = base + index;
    if (!checked_address(addr, true) || !writable(addr, 1))
        return false;
    return write_and_answer<1>(addr, value, 1, result);
}
bool native_checked_write_byte(glui32 argc, const glui32 *argv, glui32 *result)
{
    return with_three<checked_write_byte>(argc, argv, result);
}
[[gnu::always_inline]] inline bool checked_write_word(glui32 base, glui32 index, glui32 value, glui32 *result)
{
    glui32 addr = base + 4 * index;
    if (!checked_address(addr, true) || !writable(addr, 4))
        return false;
    return write_and_answer<4>(addr, value, 1, result);
}
bool native_checked_write_word(glui32 argc, const glui32 *argv, glui32 *result)
{
    return with_three<checked_write_word>(argc, argv, result);
}
template <SupportKind kind>
[[gnu::always_inline]] inline bool property_write(glui32 obj, glui32 id, glui32 value, glui32 *result)
{
    glui32 target;
    if (!checked_property_target(kind, obj, id, &target))
        return false;
    return write_and_answer<4>(target, value, 0, result);
}
bool native_checked_property_write(glui32 argc, const glui32 *argv, glui32 *result)
{
    return with_three<property_write<SupportKind::checked_property_write>>(argc, argv, result);
}
bool native_traced_property_write(glui32 argc, const glui32 *argv, glui32 *result)
{
    return with_three<property_write<SupportKind::traced_property_write>>(argc, argv, result);
}
bool native_read_byte(glui32 argc, const glui32 *argv, glui32 *result)
{
    glui32 addr = arg(argc, argv, 0) + arg(argc, argv, 1);
    if (!readable(addr, 1))
        return false;
    *result = vm->memory[addr];
    return true;
}
bool native_read_word(glui32 argc, const glui32 *argv, glui32 *result)
{
    glui32 addr = arg(argc, argv, 0) + 4 * arg(argc, argv, 1);
    if (!readable(addr, 4))
        return false;
    *result = word_at(addr);
    return true;
}

// A stand-in runs where the room takes the deepest chain of calls its
// routine can make. One handed out before its kind was forgotten (a restart
// or a restore that found the code changed) has no parameters, and a need
// that no room meets: it leaves the call to the VM code. The routines it
// calls were recognised, and are forgotten, together with it.
using Routine = bool (*)(glui32 argc, const glui32 *argv, glui32 *result);
template <SupportKind kind, Routine routine>
bool while_bound(glui32 argc, const glui32 *argv, glui32 room, glui32 *result)
{
    return room > state(kind).need && routine(argc, argv, result);
}

struct Native {
    NativeRoutine routine;
    const char *name;
};

// By SupportKind.
const Native natives[kind_count] = {
    {while_bound<SupportKind::z_region, native_z_region>, "Z__Region"},
    {while_bound<SupportKind::cp_tab, native_cp_tab>, "CP__Tab"},
    {while_bound<SupportKind::ra_pr, native_ra_pr>, "RA__Pr"},
    {while_bound<SupportKind::rl_pr, native_rl_pr>, "RL__Pr"},
    {while_bound<SupportKind::oc_cl, native_oc_cl>, "OC__Cl"},
    {while_bound<SupportKind::rv_pr, native_rv_pr>, "RV__Pr"},
    {while_bound<SupportKind::op_pr, native_op_pr>, "OP__Pr"},
    {while_bound<SupportKind::wv_pr, native_wv_pr>, "WV__Pr"},
    {while_bound<SupportKind::unsigned_compare, native_unsigned_compare>, "Unsigned__Compare"},
    {while_bound<SupportKind::checked_read_byte, native_checked_read_byte>, "RT__ChLDB"},
    {while_bound<SupportKind::checked_read_word, native_checked_read_word>, "RT__ChLDW"},
    {while_bound<SupportKind::checked_write_byte, native_checked_write_byte>, "RT__ChSTB"},
    {while_bound<SupportKind::checked_write_word, native_checked_write_word>, "RT__ChSTW"},
    {while_bound<SupportKind::checked_property_write, native_checked_property_write>, "RT__ChPS"},
    {while_bound<SupportKind::traced_property_write, native_traced_property_write>, "RT__ChPS"},
    {while_bound<SupportKind::read_byte, native_read_byte>, "RT__ChLDB"},
    {while_bound<SupportKind::read_word, native_read_word>, "RT__ChLDW"},
};

} // namespace

NativeRoutine support_routine_at(glui32 addr)
{
    if (addr >= vm->ram_start)
        return nullptr;
    const Answer *known = find_answer(addr);
    int8_t kind = known ? known->kind : recognise(addr);
    return kind < 0 ? nullptr : natives[kind].routine;
}

void bindings_changed()
{
    Machine &machine = *vm;
    if (!machine.support || !machine.support->any_bound)
        return;
    for (KindState &k : machine.support->kinds) {
        if (k.bound)
            k.accelerated = accelerated_params(k.params);
    }
    set_needs(machine.support->kinds);
}

void binding_changed(glui32 addr, bool bound)
{
    Machine &machine = *vm;
    if (!machine.support || !machine.support->any_bound)
        return;
    const uint32_t now = bound ? ~uint32_t{0} : 0;
    bool changed = false;
    for (KindState &k : machine.support->kinds) {
        if (!k.bound)
            continue;
        for (SupportParam p : routine_params) {
            if (k.params[static_cast<size_t>(p)] == addr) {
                uint32_t bit = uint32_t{1} << static_cast<unsigned>(p);
                changed |= (k.accelerated & bit) != (now & bit);
                k.accelerated = (k.accelerated & ~bit) | (now & bit);
            }
        }
    }
    if (changed)
        set_needs(machine.support->kinds);
}

void reset_support_routines()
{
    Machine &machine = *vm;
    vm_free(machine.support->answers);
    machine.support->answers = nullptr;
    machine.support->answer_capacity = 0;
    machine.support->answer_count = 0;
    for (KindState &k : machine.support->kinds)
        k = KindState{};
    machine.support->any_bound = false;
}

void recheck_support_routines()
{
    Machine &machine = *vm;
    // The routines recognised so far, each checked against the code now in
    // place; what was found not to be a support routine is forgotten.
    constexpr glui32 most = 64;
    glui32 kept[most];
    int8_t kept_kind[most];
    glui32 count = 0;
    Match m;
    for (glui32 i = 0; i < machine.support->answer_capacity; i++) {
        const Answer &a = machine.support->answers[i];
        if (a.key == 0 || a.kind < 0)
            continue;
        const KindState &k = machine.support->kinds[static_cast<size_t>(a.kind)];
        glui32 addr = a.key - 1;
        if (count == most || !k.bound || !match_pattern(addr, *k.pattern, m) || !same_params(m.params, k.params)) {
            reset_support_routines();
            return;
        }
        kept[count] = addr;
        kept_kind[count] = a.kind;
        count++;
    }
    if (machine.support->answers)
        std::memset(machine.support->answers, 0, sizeof(Answer) * machine.support->answer_capacity);
    machine.support->answer_count = 0;
    for (glui32 i = 0; i < count; i++)
        keep_answer(kept[i], kept_kind[i]);
}

SupportRead support_read_of(NativeRoutine native)
{
    for (SupportKind k : {SupportKind::checked_read_byte, SupportKind::read_byte, SupportKind::checked_read_word,
                          SupportKind::read_word}) {
        if (native && natives[static_cast<size_t>(k)].routine == native) {
            bool byte = k == SupportKind::checked_read_byte || k == SupportKind::read_byte;
            return {static_cast<unsigned char>(byte ? 1 : 4), &vm->support->kinds[static_cast<size_t>(k)].need};
        }
    }
    return {0, nullptr};
}

const char *support_routine_name(NativeRoutine native)
{
    for (const Native &n : natives) {
        if (n.routine == native && native)
            return n.name;
    }
    return nullptr;
}
