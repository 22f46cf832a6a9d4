// The threaded engine: code in ROM is decoded once, when it runs for the
// second time (the plain loop runs it the first time, so that code that
// runs once costs no decoding), into records (a handler, the operands'
// payloads, the address of the next instruction), and run by handlers
// specialised on the kinds of their operands, chained by direct threading.
//
// Records are made a block at a time: straight-line code from the address
// asked for up to an unconditional transfer, a block limit, code that is
// already decoded, or code that has never run, each record followed by the
// record of the next instruction, and every block closed by a link record
// that carries on at the following address. A jump with a constant offset
// is followed instead (its target's records come next; see build_block),
// and a branch followed by one or two more that compare the same local or
// word of memory with constants takes a fused handler that makes all the
// steps, as does a copy from the value stack to a local or word of memory
// followed by a copy from there back (see fuse_pairs); a loop's step (add
// or sub of a local and a constant into a local) followed by a test of a
// local or by a jump goes on to it with no dispatch between (see
// fuse_step), and so does a branch that does not branch to another
// branch, a jump or a link after it (see fuse_branch_pair); a value that one
// record pushes and the next, a branch or a value opcode of two loads, pops
// at once passes between them in a register (see feed_pairs). An address
// map finds the record of any decoded instruction; branches keep their
// target record once they have found it (until then they lead to a stub
// after their block that looks it up, as does a block's link), and calls
// keep the record of the function they call.
//
// What may be cached: only instructions that lie wholly in ROM, which the
// game cannot write. Anything a record cannot say exactly (an opcode
// without a specialised handler, a mode that is an error, a store into ROM,
// a branch offset that is not a constant, bytes beyond ROM) becomes a plain
// record, which runs the instruction through the plain loop every time, so
// every error happens at the same point with the same message. Functions
// are cached too: their locals format parsed once, when they lie in ROM and
// are neither accelerated nor out of the ordinary; every other call takes
// the plain call path.
//
// In the engine the stack pointer and the current frame's locals live in
// registers. Around every call out of the engine they are written back
// (SYNC_OUT) and read again (SYNC_IN); pc is set only where the plain
// functions read it.
#include "vm/engine.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

#include "vm/accel.h"
#include "vm/decode.h"
#include "vm/fatal.h"
#include "vm/frame.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/operands.h"
#include "vm/operations.h"
#include "vm/output.h"
#include "vm/veneer.h"


namespace {

// One decoded instruction.
struct Insn {
    const void *handler;
    void *link;       // branches: the target; calls: the FuncInfo; links: the record carried on at
    glui32 a[6];      // operand payloads in operand order; branches keep their target address in a[5],
                      // calls their store's destination type and address in a[4] and a[5] (see call_stub_words)
    glui32 next;      // address of the next instruction (0xFFFFFFFF when unknown)
    glui32 kinds;     // two bits per operand: the kind of each operand (for loads by kind);
                      // above locals_shift, the block's locals (see below)
};

// A branch or link whose target has no record yet leads to a stub of its
// own (see build_block): the head of a record, its handler and its link,
// and no more. Both are standard-layout and begin with the handler, so the
// dispatch reads the handler of either through handler_of.
struct Stub {
    const void *handler;
    void *link;  // the record that leads here
};
static_assert(offsetof(Insn, handler) == 0 && offsetof(Stub, handler) == 0 && offsetof(Stub, link) == offsetof(Insn, link));

// The handler of the record or stub at ip (a record's first member, or a
// stub's).
inline const void *handler_of(const void *ip) { return *static_cast<const void *const *>(ip); }

// A call's record holds the first three words of the stub the call pushes,
// in the stub's order: the destination type and address of its store
// (a[4], a[5]) and the address it returns to (next). A call takes at most
// four operands besides its store, so the store's own payload, which
// would lie in a[4] for the longest, is not needed: the record gives the
// destination as the stub does.
constexpr size_t call_stub_words = offsetof(Insn, a) + 4 * sizeof(glui32);
static_assert(offsetof(Insn, next) == call_stub_words + 8 && stub_dest_addr == 4 && stub_pc == 8);

// Locals are checked when records are made rather than when they run. A
// block is made for the frame that runs it first, and its records carry the
// size of that frame's locals (at most 0xFFFF): a local that does not lie
// wholly within them makes a plain record, which checks it every time. A
// record runs only in a frame whose locals are at least as large: wherever
// control comes into a record from outside its block by another way than a
// link or branch already checked (a call's first record, a return, a new
// look-up), the frame is compared; a link or branch keeps its target only
// when the target's locals are no larger than its own block's. Where the
// frame is smaller, the instruction runs through the plain loop.
constexpr glui32 locals_shift = 16;
constexpr glui32 max_block_locals = 0xFFFF;
inline glui32 block_locals(const Insn *r) { return r->kinds >> locals_shift; }

constexpr glui32 no_room = 0xFFFFFFFFu;

// A function in ROM whose call the engine makes itself.
struct FuncInfo {
    glui32 addr;
    glui32 code;              // address of its first instruction
    // The free stack the engine's call takes: the stub, the frame (at least
    // all of `image`, which a small frame copies whole) and for 0xC0 the
    // arguments and their count; no_room when the call is made by
    // begin_call.
    glui32 need = no_room;
    glui32 frame_bytes;
    glui32 locals_pos;
    glui32 locals_bytes;
    unsigned char type;       // 0xC0 or 0xC1
    unsigned char places;     // locals that take arguments (0xC1), at most max_places
    bool small;               // the whole frame lies in `image`
    bool usual;               // small, of type 0xC1, its places words one after another from the locals' start
    unsigned short place_offset[8];
    unsigned char place_width[8];
    // What call_slow makes of a call the engine does not make itself.
    enum Slow : unsigned char {
        plain,       // the plain call path
        read_itself, // read.width: the read made in place
        stand_in,    // native
        accelerated, // accel
    };
    Slow slow;
    Insn *entry;              // the record of the first instruction, once found
    NativeRoutine native;     // the stand-in for a support routine of the compiler (no_room then)
    SupportRead read;         // of native: a read the engine does itself (see support_read_of)
    AccelRoutine accel;       // the native routine bound to addr by accelfunc (no_room then)
    // The start of the frame as a call makes it: its header, its locals
    // format padded to a word, then zeros (the locals of a small frame,
    // and zeros on free stack above it).
    alignas(16) unsigned char image[64];
};
// Calls the engine makes take at most this many arguments (call pops them;
// the callf family has at most three): a function's first max_places
// locals that take arguments are noted.
constexpr int max_places = 8;

// Operand kinds, as the generated handlers number them.
enum LoadKind : glui32 { kind_constant = 0, kind_local = 1, kind_stack = 2, kind_memory = 3 };
enum StoreKind : glui32 { kind_discard = 0 };  // then local, stack, memory as for loads

// Which opcodes have specialised handlers, from the generated table, and
// the shape of their handlers.
enum Shape { shape_value, shape_branch, shape_effect, shape_synced, shape_return, shape_call, shape_glk };
struct HandlerGroup {
    glui32 opcode;
    int first;   // index of its first handler
    int varied;  // leading operands whose kinds choose the handler
    Shape shape;
    // Fed pairs (see feed_pairs): the index among the feed labels of its
    // first handler that keeps its value for the next instruction (the
    // value form), or of its first handler that takes its first operand
    // from the one before (the branch form); -1 when it has none.
    int feeds;
    int fed;
};
constexpr HandlerGroup handler_groups[] = {
#define ENGINE_GROUPS
#include "vm/engine_handlers.inc"
#undef ENGINE_GROUPS
};

// The specialised opcodes all lie below this number.
constexpr glui32 grouped_numbers = opcode_number_limit;
// The generated handlers are those of the opcodes that the table marks as
// specialised, each opcode once.
static_assert([] {
    int marked = 0;
    for (glui32 n = 0; n < opcode_number_limit; n++)
        marked += opcode_has(n, opcode_flags::specialised);
    for (const HandlerGroup &g : handler_groups) {
        if (g.opcode >= grouped_numbers || !opcode_has(g.opcode, opcode_flags::specialised))
            return false;
        for (const HandlerGroup &h : handler_groups)
            if (&h != &g && h.opcode == g.opcode)
                return false;
    }
    return marked == static_cast<int>(std::size(handler_groups));
}());

// What the engines of every session share, made once by the first engine
// to run and never written after: the handlers' addresses, the records that
// branch offsets 0 and 1 lead to (return 0, return 1), and by number below
// grouped_numbers, where every common opcode lies, each opcode's handler
// group and operand pattern.
// A piece of a loop (see gen_engine.py): a record whose handler is
// `before`, and whose next record's is `after` when that is not null,
// takes `handler`, which makes the steps of both and of the records after.
struct LoopPiece {
    const void *before;
    const void *after;
    const void *handler;
};

// A popped pair (see gen_engine.py): a record whose handler is `first`,
// of a value pushed, followed by one whose handler is `second`, of a branch
// that pops it, takes `handler`, which makes both, or `then_jump` when a
// jump follows them.
struct PoppedPair {
    const void *first;
    const void *second;
    const void *handler;
    const void *then_jump;
};

// A copy before its block's link (see gen_engine.py): a record of a copy
// whose handler is `own` takes `handler`, which goes where the link leads.
struct LinkLead {
    const void *own;
    const void *handler;
};

struct EngineTables {
    const void *const *labels;
    const void *const *chain_labels;
    const void *const *tee_labels;
    const void *const *feed_labels;
    // Indexed as chain_labels: a tee fused with that chain, or null.
    const void *const *tee_chain_labels;
    // The fused loop steps (see fuse_step).
    const void *const *step_labels;
    // The fused branch pairs (see fuse_branch_pair).
    const void *const *branch_pair_labels;
    // The loop pieces (see fuse_step).
    const LoopPiece *loop_pieces;
    int loop_piece_count;
    // The popped pairs (see fuse_step).
    const PoppedPair *popped_pairs;
    int popped_pair_count;
    // The copies before a link (see build_block).
    const LinkLead *link_leads;
    int link_lead_count;
    const void *plain_handler;
    const void *link_handler;
    // The handlers of the stubs that stand for targets not found yet (see
    // build_block): of a branch, and of a link.
    const void *resolve_branch_handler;
    const void *resolve_link_handler;
    const void *jump_handler;
    Insn return_records[2];
    // What a branch record leads to while it is being decoded and its
    // target has no record yet: build_block gives it a stub instead.
    Insn unresolved;
    const HandlerGroup *group_of_number[grouped_numbers];
    const OperandPattern *pattern_of_number[grouped_numbers];
    // Each chain opcode's place in the order of the fused pairs; -1 for the others.
    signed char chain_of_number[grouped_numbers];
};

// The opcodes whose conditional branches fuse in pairs (see gen_engine.py).
constexpr glui32 chain_opcodes[] = {
#define ENGINE_CHAINS
#include "vm/engine_handlers.inc"
#undef ENGINE_CHAINS
};
constexpr int chain_count = static_cast<int>(std::size(chain_opcodes));
static_assert([] {
    for (glui32 n : chain_opcodes)
        if (n >= opcode_number_limit || !opcode_has(n, opcode_flags::branches) ||
            !opcode_has(n, opcode_flags::specialised))
            return false;
    return chain_count < 128;
}());

// The first instructions of the fused loop steps (see gen_engine.py): a
// loop's step, add or sub of a local and a constant into a local, and the
// other value instructions that go straight on, each an opcode and its
// records' kinds; and the fused steps of each: one for each fused pair on
// a local, each fused three, each chain opcode alone on a local, the jump
// and the block's link.
struct StepLead {
    glui32 opcode;
    glui32 kinds;
};
constexpr StepLead step_opcodes[] = {
#define ENGINE_STEPS
#include "vm/engine_handlers.inc"
#undef ENGINE_STEPS
};
constexpr int step_count = static_cast<int>(std::size(step_opcodes));
constexpr int steps_per_opcode = 2 * chain_count * chain_count + chain_count + 2;

// The fused branch pairs of each branch that begins one: one for each
// branch after it (see single_branch_of), the jump and the block's link.
constexpr int branch_pairs_per_branch = 2 * chain_count + 2;

void engine(EngineTables *init);

// The tables by opcode number are made when the program is compiled, so
// that a start-up neither builds nor zeroes them; the first engine to run
// fills in the handlers' addresses (see tables).
constinit EngineTables engine_tables = [] {
    EngineTables t{};
    for (const HandlerGroup &g : handler_groups)
        t.group_of_number[g.opcode] = &g;
    for (glui32 n = 0; n < grouped_numbers; n++)
        t.chain_of_number[n] = -1;
#define OPCODE(number, name, pattern, ...) t.pattern_of_number[number] = &operand_patterns::pattern;
#include "vm/opcodes.inc"
#undef OPCODE
    for (int i = 0; i < chain_count; i++)
        t.chain_of_number[chain_opcodes[i]] = static_cast<signed char>(i);
    return t;
}();

const EngineTables &tables()
{
    static const bool labelled = [] {
        engine(&engine_tables);
        return true;
    }();
    (void)labelled;
    return engine_tables;
}

// ---- Host memory: an arena of chunks and two address maps --------------------

struct Chunk {
    Chunk *older;
    size_t used;
    size_t size;
    // the records follow
};
constexpr size_t chunk_size = 64 * 1024;


constexpr glui32 no_address = 0xFFFFFFFFu;

// Open addressing on addr + 1: a slot of zeros is free, so a map's slots
// come zero from the system, with nothing written to clear them. Only ROM addresses are kept (below
// ram_start), so addr + 1 never wraps.
struct Slot {
    glui32 key;
    void *value;
};

struct AddressMap {
    Slot *slots;
    glui32 shift;   // 32 - log2(capacity)
    glui32 count;
    glui32 capacity;
};

constexpr int max_block = 128;
static_assert(max_block <= 256); // a record's index in the block fits a byte (see EngineCache::step_or_branch)
// A block follows at most this many jumps (see build_block).
constexpr int max_followed_jumps = 8;

// Where a call that the engine made goes on when its function returns: the
// call stub's position and the record after the call's, which carries on
// at the address the call returns to (the call's `next`). A return whose
// stub is at that position and names that address takes the record
// without looking it up; while the entry is trusted (see
// EngineCache::trusted_from), the stub and the caller's frame are taken as
// the engine left them, unchecked.
struct ReturnEntry {
    glui32 stub_pos;
    struct Insn *record;
};
constexpr glui32 max_return_entries = 512;

}  // namespace

// A machine's records and functions: the arena that holds them, the maps
// that find them by address, and the staging area of the block being
// decoded.
struct EngineCache {
    Chunk *newest_chunk = nullptr;
    size_t arena_bytes = 0;
    AddressMap records_by_address = {};
    AddressMap functions_by_address = {};
    // Counts forgettings, so that the engine can tell that the records it
    // holds are gone.
    glui32 epoch = 0;
    Insn staging[max_block + 1];
    // The calls the engine made, innermost last; an entry above the stub
    // being returned through is stale (its frame went by another way) and
    // is dropped then. Emptied with the records.
    // returns[0] is no entry: its position is no frame's stub (stubs lie
    // at words) and it is never trusted, so that the innermost entry can
    // be compared with no test of whether there is one. The entries
    // follow it.
    ReturnEntry returns[1 + max_return_entries] = {{no_address, nullptr}};
    ReturnEntry *return_top = returns + 1; // above the innermost entry
    // The trusted entries are those from here up. Whenever the engine hands
    // the machine to other code that may take frames off the stack, replace
    // it (restore, restoreundo, restart) or build frames where the engine's
    // were (the plain loop, a call or return it did not make itself, the
    // engine's own start), the entries so far stop being trusted: this
    // moves up to return_top (see distrust_returns). An entry pushed since
    // then has had only the engine's handlers run over its frames: the
    // stub and the caller's frame are as it left them, and that frame's
    // return needs no checks. It never lies above return_top, which a
    // return that drops entries brings it down to.
    ReturnEntry *trusted_from = returns + 1;
    glui32 addresses[max_block + 1];
    glui32 opcodes[max_block + 1];
    // The records of the block that may begin a fused loop step or branch
    // pair (see fuse_pairs), and how many.
    unsigned char step_or_branch[max_block];
    int steps_or_branches;
    // The records of the jumps a block follows, their addresses, and the
    // index in the block of the record each leads to.
    Insn jumps[max_followed_jumps];
    glui32 jump_addresses[max_followed_jumps];
    int jump_targets[max_followed_jumps];
    // The one address the map cannot keep (its key would wrap to 0) is no
    // function: no memory reaches it. It takes the plain call path.
    // It is also what a call finds when the cache has no memory for the
    // function it calls.
    FuncInfo beyond_memory = {};
    // The cache could not have its memory: no new blocks or functions are
    // made, and what there is goes once the engine has returned
    // (run_cached), since the handler running may still use its own
    // records. Until then the records there still run.
    bool given_up = false;
    // The bytes that new chunks of the arena may still take (tests limit
    // them); SIZE_MAX: as many as the system gives.
    size_t chunk_room = SIZE_MAX;
};

namespace {

// The return entries pushed so far are no longer trusted (see
// EngineCache::trusted_from).
inline void distrust_returns(EngineCache &c) { c.trusted_from = c.return_top; }

void *arena_allocate(size_t bytes)
{
    EngineCache &cache = *vm->engine;
    bytes = (bytes + 15) & ~size_t{15};
    if (!cache.newest_chunk || cache.newest_chunk->size - cache.newest_chunk->used < bytes) {
        constexpr size_t header = (sizeof(Chunk) + 15) & ~size_t{15};
        size_t size = bytes + header > chunk_size ? bytes + header : chunk_size;
        if (cache.chunk_room != SIZE_MAX) {
            // A limited chunk takes all the room there is, once.
            if (bytes > cache.chunk_room)
                return nullptr;
            size = header + cache.chunk_room;
            cache.chunk_room = 0;
        }
        Chunk *c = static_cast<Chunk *>(vm_malloc(size));
        if (!c)
            return nullptr;
        c->older = cache.newest_chunk;
        c->used = header;
        c->size = size;
        cache.newest_chunk = c;
        cache.arena_bytes += size;
    }
    void *p = reinterpret_cast<unsigned char *>(cache.newest_chunk) + cache.newest_chunk->used;
    cache.newest_chunk->used += bytes;
    return p;
}


inline glui32 slot_of(const AddressMap &m, glui32 key) { return (key * 0x9E3779B1u) >> m.shift; }

inline void *map_find(const AddressMap &m, glui32 addr)
{
    if (!m.slots)
        return nullptr;
    glui32 key = addr + 1;
    glui32 mask = m.capacity - 1;
    for (glui32 i = slot_of(m, key);; i = (i + 1) & mask) {
        const Slot &s = m.slots[i];
        if (s.key == key)
            return s.value;
        if (s.key == 0)
            return nullptr;
    }
}

// The size a map starts at. The records map starts near the size that a
// game's start-up takes it to (a slot per 128 bytes of ROM, from 1024 up to
// 8192 slots: code that runs once is not decoded), so that it is not
// rehashed step by step on the way, nor has pages it does not need.
glui32 first_capacity(const AddressMap &m)
{
    glui32 capacity = 1024;
    if (&m == &vm->engine->records_by_address) {
        while (capacity < 8192 && capacity * 128 < vm->ram_start)
            capacity *= 2;
    }
    return capacity;
}

[[gnu::noinline]] bool map_grow(AddressMap &m)
{
    glui32 capacity = m.capacity ? m.capacity * 2 : first_capacity(m);
    Slot *slots = static_cast<Slot *>(vm_zeroed_alloc_filled(sizeof(Slot) * capacity));
    if (!slots)
        return false;
    AddressMap grown{slots, 0, 0, capacity};
    glui32 bits = 0;
    while ((glui32{1} << bits) < capacity)
        bits++;
    grown.shift = 32 - bits;
    for (glui32 i = 0; i < m.capacity; i++) {
        if (m.slots[i].key == 0)
            continue;
        for (glui32 j = slot_of(grown, m.slots[i].key);; j = (j + 1) & (capacity - 1)) {
            if (slots[j].key == 0) {
                slots[j] = m.slots[i];
                break;
            }
        }
    }
    grown.count = m.count;
    vm_zeroed_free(m.slots, sizeof(Slot) * m.capacity);
    m = grown;
    return true;
}

// Keeps value for addr unless the map has one for it already (a block that
// holds code a second time leaves the first record in the map). False only
// when the map could not grow.
inline bool map_insert(AddressMap &m, glui32 addr, void *value)
{
    if ((m.count + 1) * 4 > m.capacity * 3 && !map_grow(m))
        return false;
    glui32 key = addr + 1;
    glui32 mask = m.capacity - 1;
    for (glui32 i = slot_of(m, key);; i = (i + 1) & mask) {
        Slot &s = m.slots[i];
        if (s.key == 0) {
            s = Slot{key, value};
            m.count++;
            return true;
        }
        if (s.key == key)
            return true;
    }
}

void map_release(AddressMap &m)
{
    vm_zeroed_free(m.slots, sizeof(Slot) * m.capacity);
    m = AddressMap{};
}


// The cache could not have its memory: the rest of the run is plain. The
// records are forgotten when the engine returns, which it does at the first
// look-up of a record that is not there.
void give_up_cache()
{
    vm->instruction_cache_enabled = false;
    vm->engine->given_up = true;
}

// ---- Decoding records ------------------------------------------------------

const HandlerGroup *group_for(const EngineTables &t, glui32 opcode)
{
    return opcode < grouped_numbers ? t.group_of_number[opcode] : nullptr;
}

// The operand pattern of an opcode (null when there is no such opcode).
const OperandPattern *opcode_pattern(const EngineTables &t, glui32 opcode)
{
    if (opcode >= grouped_numbers)
        return pattern_for_opcode(opcode);
    return t.pattern_of_number[opcode];
}

// The opcodes after which straight-line code does not go on: those that the
// opcode table marks as ending it.
inline bool ends_block(glui32 opcode) { return opcode_has(opcode, opcode_flags::ends); }

// Code in ROM as the records read it: an instruction that starts within
// longest_instruction of the end of ROM has each byte checked, and a byte
// beyond ROM reads as 0 and marks the instruction as not wholly inside.
struct RomCode {
    Machine &m;
    bool near_end;
    bool inside = true;
    glui32 byte(glui32 where)
    {
        if (near_end && where >= m.ram_start) {
            inside = false;
            return 0;
        }
        return m.memory[where];
    }
    glui32 data(glui32 &at, glui32 length)
    {
        glui32 v = 0;
        for (glui32 k = 0; k < length; k++)
            v = (v << 8) | byte(at + k);
        at += length;
        return v;
    }
    glui32 ram_start() const { return m.ram_start; }
};

// An operand as a record keeps it: its kind, its payload (for a local, the
// end of the local), and the operand as a call stub records it.
struct RecordOperand {
    glui32 kind;
    glui32 payload;
    glui32 raw;
};

// An operand's kind and payload. `exact` is cleared for anything a record
// cannot say: modes 4 and 12, a constant as a store, a store into ROM, a
// local always outside the frame.
struct ToRecord {
    static constexpr bool constants = true; // read, so that the length is known
    RecordOperand &o;
    bool &exact;
    bool store;
    glui32 ram_start;
    glui32 locals; // the block's locals
    void zero() const { o.kind = store ? glui32{kind_discard} : glui32{kind_constant}; }
    void constant(glui32 value) const
    {
        if (store)
            exact = false;
        o.kind = kind_constant;
        o.payload = value;
    }
    void memory(glui32 addr) const
    {
        o.kind = kind_memory;
        o.payload = o.raw = addr;
        if (store && addr < ram_start)
            exact = false;
    }
    void stack() const { o.kind = kind_stack; }
    void local(glui32 offset) const
    {
        o.kind = kind_local;
        o.raw = offset;
        o.payload = offset + 4;
        if (locals < 4 || offset > locals - 4)
            exact = false;
    }
    void no_mode() const { exact = false; }
};

// Reads the operands of an instruction whose mode bytes begin at `at` into
// ops, and returns the address after them.
template <class Code>
[[gnu::always_inline]] inline glui32 record_operands(Code &code, glui32 at, const OperandPattern &pattern,
                                                     glui32 locals, RecordOperand *ops, bool &exact)
{
    const glui32 ram_start = vm->ram_start;
    return walk_operands(code, at, pattern.count, [&](int i, glui32 mode, glui32 &data_at) {
        ToRecord to{ops[i], exact, pattern.forms[i] == operand_store, ram_start, locals};
        decode_operand(code, data_at, mode, to);
    });
}

// Whether the plain loop, running the opcode, leaves every frame below the
// current one as it was (it may push frames, but takes none off and
// replaces no stack): then the engine's return entries stay trusted.
constexpr bool keeps_frames(glui32 opcode) { return !opcode_has(opcode, opcode_flags::unwinds); }

// Reads one instruction at addr from ROM into r. Returns false when some
// byte of it lies beyond ROM (r is then a plain record that ends its block).
// *stop is set when straight-line code ends after this instruction;
// *opcode_out is its opcode number (no_address when not read).
[[gnu::always_inline]] inline bool decode_record(const EngineTables &t, glui32 addr, glui32 locals, Insn &r, bool *stop,
                   glui32 *opcode_out)
{
    r = Insn{};
    r.kinds = locals << locals_shift;
    r.handler = t.plain_handler;
    r.a[0] = addr;
    r.next = no_address;
    *stop = true;

    // An instruction that starts further from the end of ROM than the
    // longest lies wholly in it: its bytes are read with no checks.
    RomCode code{*vm, vm->ram_start - addr < longest_instruction};
    MemoryCode<false> whole{*vm};
    glui32 at = addr;
    glui32 opcode = code.near_end ? read_opcode_number(code, at) : read_opcode_number(whole, at);
    *opcode_out = no_address;
    if (!code.inside)
        return false;
    *opcode_out = opcode;
    const OperandPattern *pattern = opcode_pattern(t, opcode);
    if (!pattern)
        return true; // the plain loop reports the unknown opcode
    r.a[1] = keeps_frames(opcode); // for a plain record

    // Modes and payloads, with each operand's kind.
    RecordOperand ops[8] = {};
    bool exact = true; // every operand has a kind a handler can take
    if (code.near_end) {
        at = record_operands(code, at, *pattern, locals, ops, exact);
        if (!code.inside)
            return false;
    } else {
        at = record_operands(whole, at, *pattern, locals, ops, exact);
    }
    r.next = at;
    *stop = ends_block(opcode);

    const HandlerGroup *group = exact ? group_for(t, opcode) : nullptr;
    if (!group)
        return true;
    int count = pattern->count;
    bool is_call = group->shape == shape_call;
    bool is_branch = group->shape == shape_branch;
    if (is_branch && ops[count - 1].kind != kind_constant)
        return true; // an offset known only when it runs: a plain record
    glui32 index = 0;
    for (int i = group->varied - 1; i >= 0; i--)
        index = index * 4 + ops[i].kind;
    for (int i = 0; i < count && i < 6; i++)
        r.a[i] = ops[i].payload;
    for (int i = 0; i < count; i++)
        r.kinds |= ops[i].kind << (2 * i);
    if (is_branch) {
        glui32 offset = ops[count - 1].payload;
        r.a[5] = r.next + offset - 2;
        r.link = const_cast<Insn *>(offset <= 1 ? &t.return_records[offset] : &t.unresolved);
    } else if (group->shape == shape_glk) {
        // The instruction's own address, where a call that pauses runs again.
        r.a[5] = addr;
    } else if (is_call) {
        // The store's destination, as the call stub records it.
        glui32 kind = ops[count - 1].kind;
        static const glui32 dest_type_of_kind[4] = {0, 2, 3, 1};
        r.a[4] = dest_type_of_kind[kind];
        r.a[5] = ops[count - 1].raw;
    }
    r.handler = t.labels[group->first + static_cast<int>(index)];
    return true;
}

Insn *build_block(glui32 addr);

// The record of the instruction at addr, decoding its block when the code
// there has run before; null when addr is not in ROM, when the code there
// runs for the first time (the plain loop runs it) or when the cache has no
// memory. Out of line, so that the engine's handlers keep their registers.
[[gnu::noinline]] Insn *record_at(glui32 addr)
{
    if (addr >= vm->ram_start)
        return nullptr;
    if (Insn *r = static_cast<Insn *>(map_find(vm->engine->records_by_address, addr)))
        return r;
    if (!code_seen_at(*vm, addr))
        return nullptr;
    return build_block(addr);
}

// Whether record r (of an instruction with that opcode) is a step of a
// fused pair: a specialised chain opcode whose first load is a local or a
// word of main memory and whose other load, when it has one, a constant.
int chain_step_of(const EngineTables &t, const Insn &r, glui32 opcode)
{
    if (opcode >= grouped_numbers || t.chain_of_number[opcode] < 0 || r.handler == t.plain_handler)
        return -1;
    glui32 first = r.kinds & 3;
    if (first != kind_local && first != kind_memory)
        return -1;
    if (t.pattern_of_number[opcode]->count == 3 && ((r.kinds >> 2) & 3) != kind_constant)
        return -1;
    return t.chain_of_number[opcode];
}

// Whether records a and b load the same local or word of memory first.
inline bool same_first_operand(const Insn &a, const Insn &b)
{
    return (a.kinds & 3) == (b.kinds & 3) && a.a[0] == b.a[0];
}

// Whether records a and b (of copies) are a tee: a copy from the value
// stack to a local or a word of memory, then a copy from the same operand
// back to the value stack. The kind of that operand, or -1.
int tee_kind(const EngineTables &t, const Insn &a, glui32 opcode_a, const Insn &b, glui32 opcode_b)
{
    if (opcode_a != op_copy || opcode_b != op_copy || a.handler == t.plain_handler || b.handler == t.plain_handler)
        return -1;
    glui32 through = (a.kinds >> 2) & 3;
    if ((a.kinds & 3) != kind_stack || (through != kind_local && through != kind_memory))
        return -1;
    if ((b.kinds & 3) != through || ((b.kinds >> 2) & 3) != kind_stack || b.a[0] != a.a[1])
        return -1;
    return through == kind_local ? 0 : 1;
}

// The index among the fused chains of the chain that begins at record i of
// the block (a branch followed by another on the same operand, and a third
// of the second one's opcode when there is one), or -1.
// `first` is chain_step_of the record at i.
inline int chain_at(const EngineTables &t, const EngineCache &c, int i, int n, int first)
{
    if (i + 1 >= n || first < 0)
        return -1;
    const Insn &a = c.staging[i], &b = c.staging[i + 1];
    int second = chain_step_of(t, b, c.opcodes[i + 1]);
    if (second < 0 || !same_first_operand(a, b))
        return -1;
    int kind = (a.kinds & 3) == kind_local ? 0 : 1;
    int index = (kind * chain_count + first) * chain_count + second;
    if (i + 2 < n && c.opcodes[i + 2] == c.opcodes[i + 1] &&
        chain_step_of(t, c.staging[i + 2], c.opcodes[i + 2]) >= 0 &&
        same_first_operand(a, c.staging[i + 2]))
        index += 2 * chain_count * chain_count;
    return index;
}

// The records that may begin a fused loop step: those with the kinds of
// one of step_opcodes (see fuse_step).
inline bool has_step_kinds(const Insn &r)
{
    const glui32 kinds = r.kinds & 0x3F;
    for (const StepLead &lead : step_opcodes)
        if (kinds == lead.kinds)
            return true;
    return false;
}

// Gives each record of the block whose branch is followed by another on the
// same operand the fused handler of the pair, or of the three when a third
// of the second one's opcode follows, and each copy that begins a tee the
// tee's handler, or that of the tee and the chain after it on the tee's
// operand when there is one. The later records keep their own handlers,
// for code that branches to them. Also notes the records that may begin a
// fused loop step or branch pair (see fuse_steps_and_branches), so that
// that pass looks at them alone.
void fuse_pairs(const EngineTables &t, EngineCache &c, int n)
{
    int tee_at = -1; // the record of the last tee's first copy; -1 before the first
    int noted = 0;
    for (int i = 0; i + 1 < n; i++) {
        Insn &a = c.staging[i];
        if (int tee = tee_kind(t, a, c.opcodes[i], c.staging[i + 1], c.opcodes[i + 1]); tee >= 0) {
            a.handler = t.tee_labels[tee];
            tee_at = i;
            continue;
        }
        const int first = chain_step_of(t, a, c.opcodes[i]);
        int chain = chain_at(t, c, i, n, first);
        if (chain < 0) {
            if (first >= 0 || has_step_kinds(a))
                c.step_or_branch[noted++] = static_cast<unsigned char>(i);
            continue;
        }
        a.handler = t.chain_labels[chain];
        if (tee_at >= 0 && tee_at == i - 2) {
            Insn &tee = c.staging[tee_at];
            if ((a.kinds & 3) == ((tee.kinds >> 2) & 3) && a.a[0] == tee.a[1] && t.tee_chain_labels[chain])
                tee.handler = t.tee_chain_labels[chain];
        }
    }
    c.steps_or_branches = noted;
}

// The kind of operand i of record r.
inline glui32 kind_of(const Insn &r, int i) { return (r.kinds >> (2 * i)) & 3; }

// The index of record r among the branches that fused branch pairs join
// (a chain opcode on a local or a word of memory, and a constant):
// kind * chain opcodes + its chain opcode, when r has the opcode's own
// handler (it is no fused chain, nor the first of a pair); -1 otherwise.
[[gnu::always_inline]] inline int single_branch_of(const EngineTables &t, const Insn &r, glui32 opcode)
{
    const int chain = chain_step_of(t, r, opcode);
    if (chain < 0 || r.handler != t.labels[group_for(t, opcode)->first + static_cast<int>(kind_of(r, 0))])
        return -1;
    return (kind_of(r, 0) == kind_local ? 0 : chain_count) + chain;
}

// Gives record i, of a loop's step (add or sub of a local and a constant
// into a local, mostly the same one) or another of step_opcodes (a byte
// read onto the stack), when its next record tests a local
// (most often that one), a branch of a chain opcode with a constant or a
// fused chain, or is a jump or its block's link, the fused step that makes
// the step and goes straight on to that record's handler (or where the
// link leads), with no dispatch between. The next record keeps its own
// handler, for code that branches to it. A record of another opcode with
// the kinds of a step (a word read from an array onto the stack) may begin
// a popped pair with the next record instead.
inline void fuse_step(const EngineTables &t, EngineCache &c, int n, int i)
{
    Insn &a = c.staging[i];
    if (a.handler == t.plain_handler)
        return;
    int step = 0;
    while (step < step_count &&
           (step_opcodes[step].opcode != c.opcodes[i] || step_opcodes[step].kinds != (a.kinds & 0x3F)))
        step++;
    if (step == step_count) {
        // A record with the kinds of a step that begins a popped pair.
        for (int k = 0; k < t.popped_pair_count; k++) {
            const PoppedPair &p = t.popped_pairs[k];
            if (a.handler == p.first && c.staging[i + 1].handler == p.second) {
                // The branch is no block's link: a record follows it.
                a.handler = c.staging[i + 2].handler == t.jump_handler ? p.then_jump : p.handler;
                break;
            }
        }
        return;
    }
    const Insn &b = c.staging[i + 1];
    int follower = -1;
    if (b.handler == t.jump_handler) {
        follower = steps_per_opcode - 2;
    } else if (b.handler == t.link_handler) {
        follower = steps_per_opcode - 1;
    } else if (kind_of(b, 0) == kind_local) {
        const int fused = chain_at(t, c, i + 1, n, chain_step_of(t, b, c.opcodes[i + 1]));
        const int single = single_branch_of(t, b, c.opcodes[i + 1]);
        if (fused >= 0 && b.handler == t.chain_labels[fused])
            follower = fused < chain_count * chain_count ? fused : fused - chain_count * chain_count;
        else if (single >= 0)
            follower = 2 * chain_count * chain_count + single;
    }
    if (follower < 0)
        return;
    a.handler = t.step_labels[step * steps_per_opcode + follower];
    // A loop's piece that begins with the fused step, or with the record
    // before it (whose handler no fusion changes).
    for (int k = 0; k < t.loop_piece_count; k++) {
        const LoopPiece &p = t.loop_pieces[k];
        if (!p.after && a.handler == p.before)
            a.handler = p.handler;
        else if (p.after && i > 0 && a.handler == p.after && c.staging[i - 1].handler == p.before)
            c.staging[i - 1].handler = p.handler;
    }
}

// Gives record i, of a branch that is no step of a fused chain (see
// single_branch_of), when its next record is another, or a jump, or its
// block's link, the fused pair that makes the branch and, when it does not
// branch, goes straight on to that record's handler (or the jump's target,
// or where the link leads), with no dispatch between. The next record
// keeps its own handler, for code that branches to it, and may begin a
// pair of its own.
inline void fuse_branch_pair(const EngineTables &t, EngineCache &c, int i)
{
    constexpr int per = branch_pairs_per_branch;
    // What follows first: most often no branch.
    const Insn &b = c.staging[i + 1];
    const glui32 next_opcode = c.opcodes[i + 1];
    int follower;
    if (b.handler == t.jump_handler)
        follower = per - 2;
    else if (b.handler == t.link_handler)
        follower = per - 1;
    else if (next_opcode < grouped_numbers && t.chain_of_number[next_opcode] >= 0)
        follower = single_branch_of(t, b, next_opcode);
    else
        return;
    const int first = single_branch_of(t, c.staging[i], c.opcodes[i]);
    if (follower >= 0 && first >= 0)
        c.staging[i].handler = t.branch_pair_labels[first * per + follower];
}

// The loop steps and branch pairs of the block, from the records that
// fuse_pairs noted, in order: a step looks at the branch after it before
// that branch is given a pair of its own.
void fuse_steps_and_branches(const EngineTables &t, EngineCache &c, int n)
{
    for (int k = 0; k < c.steps_or_branches; k++) {
        const int i = c.step_or_branch[k];
        if (has_step_kinds(c.staging[i]))
            fuse_step(t, c, n, i);
        else
            fuse_branch_pair(t, c, i);
    }
}

// Gives each record of the block that pushes a value which the next record,
// a branch or a value opcode of two loads, pops at once as its first operand, the handler of its opcode
// and other operands that keeps the value in a register, and as its link
// the handler of the next record's opcode and other operands that takes it
// from there. The next record keeps its own handler, for code that
// branches to it.
void feed_pairs(const EngineTables &t, EngineCache &c, int n)
{
    for (int i = 1; i < n; i++) {
        // Most records fail the first test: a plain record has no kinds.
        const Insn &b = c.staging[i];
        if (kind_of(b, 0) != kind_stack || b.handler == t.plain_handler)
            continue;
        Insn &a = c.staging[i - 1];
        const HandlerGroup *feeding = group_for(t, c.opcodes[i - 1]);
        const HandlerGroup *fed = group_for(t, c.opcodes[i]);
        if (!feeding || feeding->feeds < 0 || !fed || fed->fed < 0 || a.handler == t.plain_handler)
            continue;
        const int store = feeding->varied - 1;
        if (kind_of(a, store) != kind_stack)
            continue;
        glui32 index = 0;
        for (int k = store - 1; k >= 0; k--)
            index = index * 4 + kind_of(a, k);
        glui32 fed_index = 0;
        for (int k = fed->varied - 1; k >= 1; k--)
            fed_index = fed_index * 4 + kind_of(b, k);
        a.handler = t.feed_labels[feeding->feeds + static_cast<int>(index)];
        a.link = const_cast<void *>(t.feed_labels[fed->fed + static_cast<int>(fed_index)]);
    }
}

// Whether the block being built has a record of the instruction at addr.
bool in_block(const EngineCache &c, int n, glui32 addr)
{
    for (int i = 0; i < n; i++)
        if (c.addresses[i] == addr)
            return true;
    return false;
}

// A jump is followed where the block is built: the record of its target
// takes the place after the record before it, so that the jump costs no
// dispatch of its own, and the jump's record, which leads to that record,
// goes after the block's link (for code that comes to the jump from
// elsewhere). Only a jump with a constant offset that is not a return,
// not the block's first instruction, to code in ROM that has run and that
// the block does not hold yet. After a jump the block goes on through code
// that has records already, with records of its own: the map keeps the
// records it had.
Insn *build_block(glui32 addr)
{
    if (vm->engine->given_up)
        return nullptr;
    const EngineTables &t = tables();
    EngineCache &c = *vm->engine;
    // The frame that is about to run the block.
    const glui32 frame_locals = vm->values_start - vm->locals_start;
    const glui32 locals = frame_locals < max_block_locals ? frame_locals : max_block_locals;
    int n = 0;
    int jumps = 0;
    glui32 at = addr;
    for (;;) {
        Insn &r = c.staging[n];
        bool stop;
        glui32 opcode;
        decode_record(t, at, locals, r, &stop, &opcode);
        if (r.handler == t.jump_handler && r.link == &t.unresolved && n > 0 && jumps < max_followed_jumps) {
            glui32 target = r.a[5];
            if (target < vm->ram_start && code_seen_at(*vm, target) && !in_block(c, n, target)) {
                c.jumps[jumps] = r;
                c.jump_addresses[jumps] = at;
                c.jump_targets[jumps++] = n;
                at = target;
                continue;
            }
        }
        c.addresses[n] = at;
        c.opcodes[n++] = opcode;
        glui32 next = r.next;
        Insn *known = nullptr;
        if (!stop && next < vm->ram_start && n < max_block && code_seen_at(*vm, next) &&
            (jumps > 0 || !(known = static_cast<Insn *>(map_find(c.records_by_address, next))))) {
            at = next;
            continue;
        }
        // Close the block with a link to the next instruction. Code that
        // has never run (past a branch that has always been taken) is not
        // decoded with the code before it: it is left to the plain loop
        // until it runs again.
        Insn &l = c.staging[n];
        l = Insn{};
        l.handler = t.link_handler;
        l.link = known && block_locals(known) <= locals ? known : nullptr;
        l.a[0] = next;
        l.next = no_address;
        l.kinds = locals << locals_shift;
        c.addresses[n] = no_address;
        c.opcodes[n++] = no_address;
        break;
    }
    fuse_pairs(t, c, n);
    fuse_steps_and_branches(t, c, n);
    feed_pairs(t, c, n);
    // The last record before the block's link, when a copy that goes on
    // where the link leads.
    if (n >= 2 && c.opcodes[n - 2] == op_copy) {
        Insn &last = c.staging[n - 2];
        for (int k = 0; k < t.link_lead_count; k++)
            if (last.handler == t.link_leads[k].own) {
                last.handler = t.link_leads[k].handler;
                break;
            }
    }
    const int total = n + jumps;
    // Every branch or link whose target has no record yet leads to a stub
    // of its own after the block's records, which leads back to it (its
    // link) and finds the target: the handlers take a link as it is, with
    // no test.
    int stubs = 0;
    for (int i = 0; i < n; i++)
        stubs += c.staging[i].link == &t.unresolved;
    // The block's link, last.
    stubs += c.staging[n - 1].link == nullptr;
    unsigned char *bytes = static_cast<unsigned char *>(
        arena_allocate(sizeof(Insn) * static_cast<size_t>(total) + sizeof(Stub) * static_cast<size_t>(stubs)));
    Insn *block = reinterpret_cast<Insn *>(bytes);
    if (!block) {
        give_up_cache();
        return nullptr;
    }
    std::memcpy(block, c.staging, sizeof(Insn) * static_cast<size_t>(n));
    for (int j = 0; j < jumps; j++) {
        block[n + j] = c.jumps[j];
        block[n + j].link = &block[c.jump_targets[j]];
    }
    unsigned char *stub_at = bytes + sizeof(Insn) * static_cast<size_t>(total);
    for (int i = 0, k = 0; k < stubs; i++) {
        const bool is_link = i == n - 1;
        if (block[i].link != (is_link ? nullptr : &t.unresolved))
            continue;
        Stub *stub = new (stub_at + sizeof(Stub) * static_cast<size_t>(k++))
            Stub{is_link ? t.resolve_link_handler : t.resolve_branch_handler, &block[i]};
        block[i].link = stub;
    }
    for (int i = 0; i < total; i++) {
        glui32 at_i = i < n ? c.addresses[i] : c.jump_addresses[i - n];
        if (at_i == no_address)
            continue;
        // Code that has a record already (this block holds it a second
        // time) keeps its first record.
        if (!map_insert(c.records_by_address, at_i, &block[i])) {
            give_up_cache();
            return nullptr;
        }
        // An instruction with a record counts as seen: the plain loop hands
        // it to the engine.
        if (vm->code_seen)
            vm->code_seen[at_i >> 3] |= static_cast<unsigned char>(1u << (at_i & 7));
    }
    return block;
}

// ---- Functions ---------------------------------------------------------------

// The function at addr as a call sees it: parsed once when it lies in ROM
// and is an ordinary function; otherwise marked for the plain call path,
// as is every function once the cache has no memory.
FuncInfo *function_at(glui32 addr)
{
    if (addr == no_address)
        return &vm->engine->beyond_memory;
    if (FuncInfo *f = static_cast<FuncInfo *>(map_find(vm->engine->functions_by_address, addr)))
        return f;
    FuncInfo *f = vm->engine->given_up ? nullptr : static_cast<FuncInfo *>(arena_allocate(sizeof(FuncInfo)));
    if (!f) {
        give_up_cache();
        return &vm->engine->beyond_memory;
    }
    *f = FuncInfo{};
    f->addr = addr;
    // A binding made or undone later forgets this record (forget_calls_to).
    f->accel = find_accelerated(addr);
    if (addr < vm->ram_start && !f->accel && vm->support_routines_enabled)
        f->native = support_routine_at(addr);
    f->read = support_read_of(f->native);
    f->slow = f->read.width ? FuncInfo::read_itself
              : f->native   ? FuncInfo::stand_in
              : f->accel    ? FuncInfo::accelerated
                            : FuncInfo::plain;
    if (addr < vm->ram_start && !f->accel && !f->native) {
        glui32 type = vm->memory[addr];
        if (type == 0xC0 || type == 0xC1) {
            // The locals format, read as begin_call reads it; all of it in
            // ROM, and short enough for f->image with its padding.
            const glui32 first = addr + 1;
            constexpr glui32 format_room = sizeof(FuncInfo::image) - frame_header_size;
            unsigned short offsets[max_places];
            unsigned char widths[max_places];
            int places = 0;
            const LocalsFormat format = read_locals_format(
                first,
                [first](glui32 at, glui32 &width, glui32 &count) {
                    if (at + 1 >= vm->ram_start || at + 2 - first > format_room - 2)
                        return false;
                    width = vm->memory[at];
                    count = vm->memory[at + 1];
                    return true;
                },
                [&](uint64_t offset, glui32 width, glui32 count) {
                    for (glui32 k = 0; k < count && places < max_places; k++) {
                        offsets[places] = static_cast<unsigned short>(offset + width * k);
                        widths[places++] = static_cast<unsigned char>(width);
                    }
                });
            if (format.status == LocalsFormat::complete && format.locals_bytes < 0x10000) {
                f->type = static_cast<unsigned char>(type);
                f->code = format.end;
                f->locals_pos = format.locals_pos();
                f->locals_bytes = static_cast<glui32>(format.locals_bytes);
                f->frame_bytes = static_cast<glui32>(format.frame_length());
                write_frame_header(f->image, FrameHeader{f->frame_bytes, f->locals_pos});
                copy_locals_format(f->image + frame_header_size, vm->memory + first, format.pairs);
                f->small = f->frame_bytes <= sizeof f->image;
                // A larger frame has its locals past the image zeroed 16
                // bytes at a time, up to 12 bytes past its end.
                glui32 frame_room = f->small ? glui32{sizeof f->image} : f->frame_bytes + 16;
                f->need = stub_size + frame_room + (type == 0xC0 ? 4 * (max_places + 1) : 0);
                f->places = static_cast<unsigned char>(places);
                f->usual = f->small && type == 0xC1;
                for (int k = 0; k < places; k++) {
                    f->place_offset[k] = offsets[k];
                    f->place_width[k] = widths[k];
                    f->usual = f->usual && offsets[k] == 4 * k && widths[k] == 4;
                }
            }
        }
    }
    if (!map_insert(vm->engine->functions_by_address, addr, f)) {
        give_up_cache();
        return &vm->engine->beyond_memory;
    }
    return f;
}

// The glk opcode for the engine, with the machine's registers written back
// and pc past the instruction: its arguments popped as the plain loop pops
// them, and the call made; false when the call would wait for input not
// yet sent, which leaves the machine paused at the instruction at `at`
// with its operands back on the stack (stack_at), as the plain loop leaves it.
[[gnu::noinline]] bool engine_glk(glui32 number, glui32 argc, glui32 stack_at, glui32 at, glui32 *result)
{
    Machine &m = *vm;
    glui32 *args = take_arguments(argc, 0);
    if (glk_pauses(m, number, argc, args, at, stack_at))
        return false;
    *result = m.host->glk_call(number, argc, args);
    return true;
}

#if defined(__GNUC__)
#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define LIKELY(x) (x)
#define UNLIKELY(x) (x)
#endif

// The engine itself. Called once with `init` to publish its handlers'
// addresses; afterwards it runs code.
void engine(EngineTables *init)
{
    static const void *const labels[] = {
#define ENGINE_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_LABELS
    };
    static const void *const chain_labels[] = {
#define ENGINE_CHAIN_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_CHAIN_LABELS
    };
    static_assert(std::size(chain_labels) == 4 * chain_count * chain_count);
    static const void *const tee_labels[] = {
#define ENGINE_TEE_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_TEE_LABELS
    };
    static_assert(std::size(tee_labels) == 2);
    static const void *const feed_labels[] = {
#define ENGINE_FEED_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_FEED_LABELS
    };
    static const void *const tee_chain_labels[] = {
#define ENGINE_TEE_CHAIN_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_TEE_CHAIN_LABELS
    };
    static_assert(std::size(tee_chain_labels) == std::size(chain_labels));
    static const void *const step_labels[] = {
#define ENGINE_STEP_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_STEP_LABELS
    };
    static_assert(std::size(step_labels) == step_count * steps_per_opcode);
    static const void *const branch_pair_labels[] = {
#define ENGINE_BRANCH_PAIR_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_BRANCH_PAIR_LABELS
    };
    static_assert(std::size(branch_pair_labels) == 2 * chain_count * branch_pairs_per_branch);
    static const LoopPiece loop_pieces[] = {
#define ENGINE_LOOP_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_LOOP_LABELS
    };
    static const PoppedPair popped_pairs[] = {
#define ENGINE_POPPED_PAIR_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_POPPED_PAIR_LABELS
    };
    static const LinkLead link_leads[] = {
#define ENGINE_LINK_LEAD_LABELS
#include "vm/engine_handlers.inc"
#undef ENGINE_LINK_LEAD_LABELS
    };
    if (init) {
        init->labels = labels;
        // Labels are addresses of code, which outlive the call (GCC takes
        // them for addresses of locals).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
        init->plain_handler = &&h_plain;
        init->link_handler = &&h_link;
        init->resolve_branch_handler = &&h_resolve_branch;
        init->resolve_link_handler = &&h_resolve_link;
        init->jump_handler = labels[init->group_of_number[op_jump]->first];
        init->chain_labels = chain_labels;
        init->tee_labels = tee_labels;
        init->feed_labels = feed_labels;
        init->tee_chain_labels = tee_chain_labels;
        init->step_labels = step_labels;
        init->branch_pair_labels = branch_pair_labels;
        init->loop_pieces = loop_pieces;
        init->loop_piece_count = static_cast<int>(std::size(loop_pieces));
        init->popped_pairs = popped_pairs;
        init->popped_pair_count = static_cast<int>(std::size(popped_pairs));
        init->link_leads = link_leads;
        init->link_lead_count = static_cast<int>(std::size(link_leads));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        // Branch offsets 0 and 1 lead to return records, which take the
        // return handler for a constant operand.
        const HandlerGroup *ret = init->group_of_number[op_return];
        for (glui32 v = 0; v < 2; v++) {
            init->return_records[v] = Insn{};
            init->return_records[v].handler = labels[ret->first + kind_constant];
            init->return_records[v].a[0] = v;
            init->return_records[v].next = no_address;
        }
        return;
    }

    // The machine, and its registers as the handlers keep them.
    Machine &m = *vm;
    unsigned char *sb;   // vm_stack
    unsigned char *sp;   // vm_stack + stack_ptr
    unsigned char *vlow; // the lowest sp from which a value can be popped: values_start + 4
    unsigned char *vtop; // the highest sp at which a value can be pushed: stack_size - 4
    unsigned char *loc;  // the current frame's locals
    glui32 lsize;        // their size in bytes
    glui32 epoch = m.engine->epoch;
    glui32 call_args[max_places];
    glui32 call_argc = 0;
    glui32 call_func = 0;
    glui32 call_free = 0; // the free stack when a call begins (see do_call)
    FuncInfo *call_info = nullptr;
    glui32 return_value = 0;
    glui32 carry = 0; // the value of a fed pair (see feed_pairs)
#ifdef VELLUM_FUZZ
    const void *fed_handler = nullptr;
#endif
    Insn *ip;

#define SYNC_OUT() (m.stack_ptr = static_cast<glui32>(sp - sb))
#define SYNC_FRAME()                              \
    do {                                          \
        loc = sb + m.locals_start;                  \
        lsize = m.values_start - m.locals_start;      \
        vlow = sb + m.values_start + 4;             \
    } while (0)
    // The registers read again after other code has run, which may have
    // done anything to the stack: the return entries pushed so far are
    // no longer trusted (see EngineCache::trusted_from).
#define SYNC_IN()                                 \
    do {                                          \
        distrust_returns(*m.engine);              \
        SYNC_BACK();                              \
    } while (0)
    // The same, after code that may push frames but takes none off and
    // leaves every frame below as it was.
#define SYNC_BACK()                               \
    do {                                          \
        sb = m.stack;                            \
        sp = sb + m.stack_ptr;                      \
        vtop = sb + m.stack_size - 4;               \
        SYNC_FRAME();                             \
    } while (0)

#ifdef VELLUM_INSTRUCTION_BUDGET
#define BUDGET()                                 \
    do {                                         \
        if (UNLIKELY(m.instruction_budget == 0)) { \
            m.stopped = true;              \
            SYNC_OUT();                          \
            return;                              \
        }                                        \
        m.instruction_budget--;                    \
    } while (0)
#else
#define BUDGET() ((void)0)
#endif
#ifdef VELLUM_FUZZ
    // Coverage instrumentation gives every edge of the control flow its own
    // counter; with a jump to the next handler at the end of every handler,
    // that is every handler to every handler (a million edges, and a
    // compile of many minutes). Fuzzing builds jump from one place.
#define DISPATCH() goto dispatch
#else
#define DISPATCH()         \
    do {                   \
        BUDGET();          \
        glk_tick();        \
        goto *handler_of(ip); \
    } while (0)
#endif
#define NEXT()      \
    do {            \
        ++ip;       \
        DISPATCH(); \
    } while (0)
    // From one step of a fused pair to the next: the second record, and
    // the instruction's tick.
#define CHAIN_STEP() \
    do {             \
        ++ip;        \
        BUDGET();    \
        glk_tick();  \
    } while (0)

    // Loads and stores by kind; the payload of operand i is ip->a[i]. A
    // local's payload is the end of its four bytes in the locals.
#define LOAD_C(v, i) ((v) = ip->a[i])
    // A local lies within the frame: see block_locals.
#define LOAD_L(v, i) std::memcpy(&(v), loc + ip->a[i] - 4, 4)
#define LOAD_S(v, i)                    \
    do {                                \
        if (UNLIKELY(sp < vlow))        \
            stack_underflow_in_operand(); \
        sp -= 4;                        \
        std::memcpy(&(v), sp, 4);       \
    } while (0)
#define LOAD_M(v, i) ((v) = mem_read4(m, ip->a[i]))
#define LOAD_ANY(v, i)                          \
    do {                                        \
        switch ((ip->kinds >> (2 * (i))) & 3) { \
        case kind_constant:                     \
            LOAD_C(v, i);                       \
            break;                              \
        case kind_local:                        \
            LOAD_L(v, i);                       \
            break;                              \
        case kind_stack:                        \
            LOAD_S(v, i);                       \
            break;                              \
        default:                                \
            LOAD_M(v, i);                       \
            break;                              \
        }                                       \
    } while (0)
#define STORE_Z(i, v) ((void)(v))
#define STORE_L(i, v)                              \
    do {                                           \
        glui32 val_ = (v);                         \
        std::memcpy(loc + ip->a[i] - 4, &val_, 4); \
    } while (0)
#define STORE_S(i, v)                   \
    do {                                \
        glui32 val_ = (v);              \
        if (UNLIKELY(sp > vtop))        \
            stack_overflow_in_store();  \
        std::memcpy(sp, &val_, 4);      \
        sp += 4;                        \
    } while (0)
#define STORE_M(i, v) mem_write4(m, ip->a[i], (v))
    // A fed pair: the first instruction's value, which it would push, is
    // kept in carry (where the push would overflow, it is the same error),
    // and FEED goes to the next record's handler that takes it (its link),
    // which would have popped it; see feed_pairs.
#define STORE_R(i, v)                   \
    do {                                \
        glui32 val_ = (v);              \
        if (UNLIKELY(sp > vtop))        \
            stack_overflow_in_store();  \
        carry = val_;                   \
    } while (0)
#define LOAD_R(v, i) ((v) = carry)
#ifdef VELLUM_FUZZ
#define FEED()                   \
    do {                         \
        fed_handler = ip->link;  \
        ++ip;                    \
        goto feed;               \
    } while (0)
#else
#define FEED()                              \
    do {                                    \
        const void *fed_ = ip->link;        \
        ++ip;                               \
        BUDGET();                           \
        glk_tick();                         \
        goto *fed_;                         \
    } while (0)
#endif

    // A taken branch: to the target record, or to the stub that finds it
    // (see build_block).
#define BRANCH()                                \
    do {                                        \
        ip = static_cast<Insn *>(ip->link);     \
        DISPATCH();                             \
    } while (0)

    // A taken branch of a loop's piece: straight to the piece whose handler
    // the target has (the loop going round), or as BRANCH goes.
#define BRANCH_TO(label)                                \
    do {                                                \
        ip = static_cast<Insn *>(ip->link);             \
        if (handler_of(ip) == &&label) {                \
            BUDGET();                                   \
            glk_tick();                                 \
            goto label;                                 \
        }                                               \
        DISPATCH();                                     \
    } while (0)

    // An operation of the synced form: the registers go back to the machine,
    // with pc just past the instruction as the plain loop has it, and are
    // read again after it. The code goes on at the next record unless the
    // operation went elsewhere (the filter function, a function that a
    // string refers to), ended the program or changed what is cached. An
    // output operation takes no frame off the stack: the frames it pushes
    // (a string's function, the filter) return through stubs of their own.
#define SYNCED(op)                                                                 \
    do {                                                                           \
        glui32 next_ = ip->next;                                                   \
        SYNC_OUT();                                                                \
        m.pc = next_;                                                              \
        op;                                                                        \
        if (UNLIKELY(m.stopped))                                                   \
            return;                                                                \
        SYNC_BACK();                                                               \
        if (LIKELY(epoch == m.engine->epoch && m.pc == next_ && FRAME_FITS(ip))) \
            NEXT();                                                                \
        goto lookup_pc;                                                            \
    } while (0)

    // The glk opcode: the call made out of line (engine_glk), then the
    // registers read again, as after a synced operation (the call may push
    // results on the stack, or end the program), for the store; GLK_DONE
    // goes on at the next record unless the call changed what is cached.
    // No Glk function takes a frame off the stack.
#define GLK_CALL(number, argc, before, result)                                               \
    do {                                                                                     \
        SYNC_OUT();                                                                          \
        m.pc = ip->next;                                                                     \
        if (!engine_glk((number), (argc), static_cast<glui32>((before) - sb), ip->a[5], &(result))) \
            return;                                                                          \
        if (UNLIKELY(m.stopped))                                                             \
            return;                                                                          \
        SYNC_BACK();                                                                         \
    } while (0)
#define GLK_DONE()                                                                \
    do {                                                                          \
        if (LIKELY(epoch == m.engine->epoch && m.pc == ip->next && FRAME_FITS(ip))) \
            NEXT();                                                               \
        goto lookup_pc;                                                           \
    } while (0)

    // The current frame may run the record (see block_locals).
#define FRAME_FITS(r) (block_locals(r) <= lsize)

#define RETURN_VALUE(v)     \
    do {                    \
        return_value = (v); \
        goto do_return;     \
    } while (0)

    // The callf family: LINKED when the function is a constant (its
    // FuncInfo kept in the record), LOOKED_UP otherwise (the function kept
    // in call_func for the plain call path; a linked call's is a[0]).
#define CALL_LINKED(func)                              \
    do {                                               \
        call_info = static_cast<FuncInfo *>(ip->link); \
        if (UNLIKELY(!call_info)) {                    \
            call_info = function_at(func);             \
            ip->link = call_info;                      \
        }                                              \
    } while (0)
#define CALL_LOOKED_UP(func) (call_func = (func), call_info = function_at(call_func))
#define CALL_FUNCTION(how, func, argc) \
    do {                               \
        CALL_##how(func);              \
        call_argc = (argc);            \
        goto do_call;                  \
    } while (0)
    // call: L2 arguments popped from the value stack, as take_arguments
    // pops them (the first argument from the top), when there are at most
    // max_places and the stack holds them; otherwise the plain path's steps.
#define CALL_POPPED(how, func, argc)                                                     \
    do {                                                                                 \
        call_func = (func);                                                              \
        call_argc = (argc);                                                              \
        if (UNLIKELY(call_argc > glui32{max_places} || static_cast<glui32>(sp - (vlow - 4)) / 4 < call_argc)) \
            goto call_popped_slow;                                                       \
        for (glui32 i_ = 0; i_ < call_argc; i_++) {                                      \
            sp -= 4;                                                                     \
            std::memcpy(&call_args[i_], sp, 4);                                          \
        }                                                                                \
        CALL_##how(call_func);                                                           \
        goto do_call;                                                                    \
    } while (0)

    SYNC_IN();
    ip = record_at(m.pc);
    if (!ip)
        return;
    if (UNLIKELY(!FRAME_FITS(ip)))
        goto step_at_pc;
    DISPATCH();

    // A result stored as a call stub's destination says: 0 discarded,
    // 1 main memory, 2 a local of the current frame, 3 the value stack.
#define STORE_BY_TYPE(type, addr, value)                                    \
    do {                                                                    \
        glui32 addr_ = (addr), value_ = (value);                            \
        switch (type) {                                                     \
        case 0:                                                             \
            break;                                                          \
        case 1:                                                             \
            mem_write4(m, addr_, value_);                                      \
            break;                                                          \
        case 2:                                                             \
            if (UNLIKELY(static_cast<uint64_t>(addr_) + 4 > lsize))         \
                local_out_of_frame(addr_);                                  \
            std::memcpy(loc + addr_, &value_, 4);                           \
            break;                                                          \
        default:                                                            \
            if (UNLIKELY(sp > vtop))                                        \
                stack_overflow_in_store();                                  \
            put_frame_word(sp, value_);                                     \
            sp += 4;                                                        \
            break;                                                          \
        }                                                                   \
    } while (0)

    // The record of the instruction at addr, or, when there is none (RAM,
    // no memory) or a slow path has just changed what is cached, back to
    // the plain loop at addr.
#define RECORD_OR_LEAVE(var, addr)                 \
    do {                                           \
        glui32 at_ = (addr);                       \
        (var) = record_at(at_);                    \
        if (!(var) || epoch != m.engine->epoch) {      \
            m.pc = at_;                              \
            SYNC_OUT();                            \
            return;                                \
        }                                          \
    } while (0)

#define ENGINE_BODIES
#include "vm/engine_handlers.inc"
#undef ENGINE_BODIES

#ifdef VELLUM_FUZZ
dispatch:
    BUDGET();
    glk_tick();
    goto *handler_of(ip);
feed:
    BUDGET();
    glk_tick();
    goto *fed_handler;
#endif

h_plain: {
    // One instruction through the plain loop (a[1]: it keeps the frames
    // below, see keeps_frames).
    glui32 expected = ip->next;
    SYNC_OUT();
    m.pc = ip->a[0];
    if (!ip->a[1])
        distrust_returns(*m.engine);
    step_plain();
    if (UNLIKELY(m.stopped))
        return;
    SYNC_BACK();
    if (LIKELY(epoch == m.engine->epoch && m.pc == expected && FRAME_FITS(ip)))
        NEXT();
    goto lookup_pc;
}

step_at_pc: {
    // The frame is too small for the record at pc: that instruction runs
    // through the plain loop, which checks its locals.
    BUDGET();
    glk_tick();
    SYNC_OUT();
    step_plain();
    if (UNLIKELY(m.stopped))
        return;
    SYNC_IN();
    goto lookup_pc;
}

h_link: {
    // Carries on at the next instruction (or its stub); not an instruction itself.
    ip = static_cast<Insn *>(ip->link);
    goto *handler_of(ip);
}

h_resolve_link: {
    // The stub of a link whose next record was not found yet (its link).
    Insn *from = static_cast<Insn *>(reinterpret_cast<const Stub *>(ip)->link);
    Insn *target;
    RECORD_OR_LEAVE(target, from->a[0]);
    if (block_locals(target) <= block_locals(from)) {
        from->link = target;
    } else if (!FRAME_FITS(target)) {
        m.pc = from->a[0];
        goto step_at_pc;
    }
    ip = target;
    goto *handler_of(ip);
}

h_resolve_branch: {
    // The stub of a branch whose target was not found yet (its link). Not
    // an instruction: the tick its dispatch took is given back, and taken
    // again for the target.
#ifdef VELLUM_INSTRUCTION_BUDGET
    m.instruction_budget++;
#endif
    Insn *from = static_cast<Insn *>(reinterpret_cast<const Stub *>(ip)->link);
    Insn *target;
    RECORD_OR_LEAVE(target, from->a[5]);
    if (block_locals(target) <= block_locals(from)) {
        from->link = target;
    } else if (!FRAME_FITS(target)) {
        m.pc = from->a[5];
        goto step_at_pc;
    }
    ip = target;
    DISPATCH();
}

lookup_pc: {
    epoch = m.engine->epoch;
    ip = record_at(m.pc);
    if (!ip) {
        SYNC_OUT();
        return;
    }
    if (UNLIKELY(!FRAME_FITS(ip)))
        goto step_at_pc;
    DISPATCH();
}

do_call: {
    // push_stub and begin_call, for an ordinary function in ROM.
    FuncInfo *f = call_info;
    // The free stack: m.stack_size - m.stack_ptr, from the registers.
    call_free = static_cast<glui32>(vtop + 4 - sp);
    // Room for the stub, the frame and the arguments (a function the
    // engine does not call itself needs no_room, which no stack has).
    if (UNLIKELY(call_free <= f->need))
        goto call_slow; // the plain path reports an overflow
    glui32 stub_pos = static_cast<glui32>(sp - sb);
    // The stub: its first three words as the record holds them, then the
    // caller's frame.
    std::memcpy(sp, reinterpret_cast<const unsigned char *>(ip) + call_stub_words, stub_frame_ptr);
    put_frame_word(sp + stub_frame_ptr, m.frame_ptr);
    {
        EngineCache &c = *m.engine;
        if (LIKELY(c.return_top != c.returns + 1 + max_return_entries))
            *c.return_top++ = ReturnEntry{stub_pos, ip + 1};
    }
    sp += stub_size;
    glui32 fp = stub_pos + stub_size;
    m.frame_ptr = fp;
    m.locals_start = fp + f->locals_pos;
    m.values_start = fp + f->frame_bytes;
    loc = sp + f->locals_pos;
    lsize = f->locals_bytes;
    std::memcpy(sp, f->image, sizeof f->image);
    if (LIKELY(f->usual)) {
        // A small frame, its arguments in locals that are words one after
        // another (the usual format): the image, then the arguments.
        sp += f->frame_bytes;
        vlow = sp + 4;
        glui32 n = call_argc < f->places ? call_argc : f->places;
        if (n != 0) {
            put_frame_word(loc, call_args[0]);
            for (glui32 i = 1; i < n; i++)
                put_frame_word(loc + 4 * i, call_args[i]);
        }
    } else {
        // The image, then the rest of the locals zeroed (with no call out,
        // which would take the engine's registers).
        for (glui32 k = sizeof f->image - f->locals_pos; k < lsize; k += 16)
            std::memset(loc + k, 0, 16);
        sp += f->frame_bytes;
        vlow = sp + 4;
        if (f->type == 0xC1) {
            glui32 n = call_argc < f->places ? call_argc : f->places;
            for (glui32 i = 0; i < n; i++)
                write_local(loc + f->place_offset[i], f->place_width[i], call_args[i]);
        } else {
            for (glui32 i = call_argc; i > 0; i--) {
                put_frame_word(sp, call_args[i - 1]);
                sp += 4;
            }
            put_frame_word(sp, call_argc);
            sp += 4;
        }
    }
    // The function's frame always has f->locals_bytes of locals.
    Insn *entry = f->entry;
    if (UNLIKELY(!entry)) {
        RECORD_OR_LEAVE(entry, f->code);
        if (!FRAME_FITS(entry)) {
            m.pc = f->code;
            goto step_at_pc;
        }
        f->entry = entry;
    }
    ip = entry;
    DISPATCH();
}

    // A native routine's result: the value stack, the common destination,
    // with no check (the stub's room is room for it, and no routine moves
    // sp), then a local, also with no check (the record was made only for
    // a local within its block's locals, which the frame running it
    // holds), then memory; a discarded result goes nowhere.
#define STORE_NATIVE_RESULT(value)                                        \
    do {                                                                  \
        glui32 type_ = ip->a[4];                                          \
        if (LIKELY(type_ == 3)) {                                         \
            put_frame_word(sp, (value));                                  \
            sp += 4;                                                      \
        } else if (type_ == 2) {                                          \
            glui32 v_ = (value);                                          \
            std::memcpy(loc + ip->a[5], &v_, 4);                          \
        } else if (type_ == 1) {                                          \
            mem_write4(m, ip->a[5], (value));                             \
        }                                                                 \
    } while (0)
call_slow: {
    // A support routine's stand-in, or the native routine of an accelerated
    // function: its result is stored as the call's store operand takes it,
    // and the code goes on after the call, as when the call stub that the
    // plain path pushes is popped at once. Only where that stub fits, so
    // that an overflow is reported as before. A stand-in's room lies above
    // that stub. A read made in place calls out to nothing, and leaves the
    // registers where they are, as an ordinary handler does; the others
    // have them written back first.
    if (call_free >= stub_size) {
        glui32 result;
        const glui32 room = call_free - stub_size;
        const FuncInfo::Slow slow = call_info->slow;
        if (slow == FuncInfo::read_itself) {
            // A read through RT__ChLDB or RT__ChLDW, as its stand-in does it.
            const glui32 width = call_info->read.width;
            // Both arguments, as the stand-in's callers give them, first.
            const glui32 at = LIKELY(call_argc == 2) ? call_args[0] + width * call_args[1]
                              : (call_argc > 0 ? call_args[0] : 0) + width * (call_argc > 1 ? call_args[1] : 0);
            if (room > *call_info->read.need && uint64_t{at} + width <= m.end_mem) {
                result = width == 1 ? m.memory[at] : load_be4(m.memory + at);
                STORE_NATIVE_RESULT(result);
                ip++;
                DISPATCH();
            }
        } else if (slow == FuncInfo::stand_in) {
            SYNC_OUT();
            if (call_info->native(call_argc, call_args, room, &result)) {
                STORE_NATIVE_RESULT(result);
                ip++;
                DISPATCH();
            }
        } else if (slow == FuncInfo::accelerated) {
            SYNC_OUT();
            result = call_info->accel(call_argc, call_args);
            STORE_NATIVE_RESULT(result);
            ip++;
            DISPATCH();
        }
    }
    SYNC_OUT();
    m.pc = ip->next;
    push_stub(ip->a[4], ip->a[5]);
    // The function: the record's constant for a call that keeps its
    // FuncInfo (a link); for one through a variable, as it was loaded.
    begin_call(ip->link ? ip->a[0] : call_func, call_argc, call_args);
    if (UNLIKELY(m.stopped))
        return;
    SYNC_IN();
    goto lookup_pc;
}

call_popped_slow: {
    SYNC_OUT();
    m.pc = ip->next;
    glui32 *args = take_arguments(call_argc, 0);
    push_stub(ip->a[4], ip->a[5]);
    begin_call(call_func, call_argc, args);
    if (UNLIKELY(m.stopped))
        return;
    SYNC_IN();
    goto lookup_pc;
}

do_return: {
    // end_call and pop_stub, for a stub that stores a result.
    glui32 fp = m.frame_ptr;
    glui32 below = fp - stub_size; // wraps for the outermost frame, which no entry names
    {
        EngineCache &c = *m.engine;
        ReturnEntry *top = c.return_top;
        if (LIKELY(top[-1].stub_pos == below && top > c.trusted_from)) {
            // The engine pushed this frame, and nothing but its handlers
            // has run since: the stub is the one it wrote (storing as 0 to
            // 3 say) and names the caller's frame, whose header is as the
            // engine checked or made it. The record after the call is in
            // the call's block, whose locals the caller's frame holds.
            const ReturnEntry &e = top[-1];
            c.return_top = top - 1;
            const CallStub stub = read_stub(sb + below);
            const FrameHeader header = read_frame_header(sb + stub.frame_ptr);
            sp = sb + below;
            m.frame_ptr = stub.frame_ptr;
            m.values_start = stub.frame_ptr + header.frame_length;
            m.locals_start = stub.frame_ptr + header.locals_pos;
            SYNC_FRAME();
            ip = e.record;
            if (LIKELY(stub.dest_type == 3)) {
                // The value stack, the common destination, first: the
                // value takes the stub's first word, always on the stack.
                put_frame_word(sp, return_value);
                sp += 4;
                DISPATCH();
            }
            if (stub.dest_type == 2) {
                // A local of the caller's frame, which holds the locals of
                // the call's block: the call's record was made only for a
                // local within them.
                std::memcpy(loc + stub.dest_addr, &return_value, 4);
                DISPATCH();
            }
            if (stub.dest_type == 1)
                mem_write4(m, stub.dest_addr, return_value);
            DISPATCH();
        }
    }
    if (UNLIKELY(fp < stub_size)) {
        if (fp == 0) {
            // The outermost function has returned.
            m.stack_ptr = 0;
            m.stopped = true;
            return;
        }
        goto return_slow;
    }
    const CallStub stub = read_stub(sb + below);
    glui32 frame = stub.frame_ptr;
    if (UNLIKELY(stub.dest_type > 3 || !frame_start_fits(frame, below)))
        goto return_slow;
    const FrameHeader header = read_frame_header(sb + frame);
    if (UNLIKELY(!frame_header_fits(header, frame, below)))
        goto return_slow;
    sp = sb + below;
    m.frame_ptr = frame;
    m.values_start = frame + header.frame_length;
    m.locals_start = frame + header.locals_pos;
    SYNC_FRAME();
    m.pc = stub.pc;
    STORE_BY_TYPE(stub.dest_type, stub.dest_addr, return_value);
    {
        // Entries at or above the stub are stale now: their frames went
        // by another way, or this one was built where theirs had been.
        EngineCache &c = *m.engine;
        ReturnEntry *top = c.return_top;
        while (UNLIKELY(top != c.returns + 1 && top[-1].stub_pos > below))
            top--;
        if (LIKELY(top != c.returns + 1 && top[-1].stub_pos == below)) {
            top--;
            if (LIKELY(top->record[-1].next == stub.pc)) {
                c.return_top = top;
                if (c.trusted_from > top)
                    c.trusted_from = top;
                ip = top->record;
                if (LIKELY(FRAME_FITS(ip)))
                    DISPATCH();
                goto lookup_pc;
            }
        }
        c.return_top = top;
        if (c.trusted_from > top)
            c.trusted_from = top;
    }
    ip = static_cast<Insn *>(map_find(m.engine->records_by_address, stub.pc));
    if (LIKELY(ip != nullptr && FRAME_FITS(ip)))
        DISPATCH();
    goto lookup_pc;
}

return_slow: {
    m.stack_ptr = m.frame_ptr;
    pop_stub(return_value);
    if (UNLIKELY(m.stopped))
        return;
    SYNC_IN();
    goto lookup_pc;
}
}

} // namespace

void run_cached()
{
    tables();
    engine(nullptr);
    if (UNLIKELY(vm->engine->given_up)) {
        forget_cached_code();
        vm->engine->given_up = false;
    }
}

static void forget_all(EngineCache &c)
{
    while (c.newest_chunk) {
        Chunk *older = c.newest_chunk->older;
        vm_free(c.newest_chunk);
        c.newest_chunk = older;
    }
    c.arena_bytes = 0;
    map_release(c.records_by_address);
    map_release(c.functions_by_address);
    c.return_top = c.returns + 1;
    c.trusted_from = c.returns + 1;
    c.epoch++;
}

void forget_cached_code() { forget_all(*vm->engine); }

void limit_engine_memory(size_t bytes)
{
    EngineCache &c = *vm->engine;
    if (bytes != SIZE_MAX && c.newest_chunk) {
        // The newest chunk keeps at most that room; the rest may come in one
        // new chunk.
        Chunk &n = *c.newest_chunk;
        size_t left = n.size - n.used;
        n.size = n.used + (left < bytes ? left : bytes);
        bytes -= n.size - n.used;
    }
    c.chunk_room = bytes;
}

void forget_calls_to(glui32 addr)
{
    // Only a FuncInfo depends on how addr is called, and only one made
    // since the cache was last forgotten; records that call addr reach it
    // through that FuncInfo. Without one there is nothing to forget.
    if (addr != no_address && map_find(vm->engine->functions_by_address, addr))
        forget_cached_code();
}

EngineCache *engine_cache_new() { return new (std::nothrow) EngineCache; }

void engine_cache_delete(EngineCache *c)
{
    if (!c)
        return;
    forget_all(*c);
    delete c;
}

size_t cached_instruction_count() { return vm->engine->records_by_address.count; }

size_t cached_code_bytes()
{
    return vm->engine->arena_bytes + sizeof(Slot) * (vm->engine->records_by_address.capacity + vm->engine->functions_by_address.capacity);
}
