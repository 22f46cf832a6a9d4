// The execution loop: fetch an opcode, decode its operands by its pattern in
// the opcode table, and run it. One case per opcode of the table; the longer
// operations live in out-of-line functions below and in the modules they
// belong to.
#include <algorithm>
#include <cmath>

#include "vm/accel.h"
#include "vm/decode.h"
#include "vm/engine.h"
#include "vm/fatal.h"
#include "vm/float.h"
#include "vm/heap.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/operands.h"
#include "vm/operations.h"
#include "vm/output.h"
#include "vm/search.h"

// Every opcode of the table must have its case in the loop below.
#pragma GCC diagnostic error "-Wswitch"

#ifdef VELLUM_INSTRUCTION_BUDGET
#endif

void return_from_function(glui32 value)
{
    Machine &machine = *vm;
    end_call();
    if (machine.stack_ptr == 0) {
        machine.stopped = true;
        return;
    }
    pop_stub(value);
}

void take_branch(glui32 offset)
{
    Machine &machine = *vm;
    if (offset == 0 || offset == 1)
        return_from_function(offset);
    else
        machine.pc = machine.pc + offset - 2;
}

glui32 answer_gestalt(glui32 selector, glui32 argument)
{
    switch (selector) {
    case 0: // GlulxVersion: 3.1.2
        return 0x00030102;
    case 1: // TerpVersion: 0.5.1
        return 0x00000501;
    case 2: // ResizeMem
    case 3: // Undo
    case 5: // Unicode
    case 6: // MemCopy
    case 7: // MAlloc
    case 9: // Acceleration
    case 11: // Float
        return 1;
    case 4: // IOSystem: null, filter and Glk
        return argument <= 2 ? 1 : 0;
    case 8: // MAllocHeap
        return heap_origin();
    case 10: // AccelFunc
        return accel_function_by_index(argument) ? 1 : 0;
    default:
        return 0;
    }
}

// ---- Slow paths -----------------------------------------------------------

static glui32 values_on_stack() { return (vm->stack_ptr - vm->values_start) / 4; }



static glui32 stack_peek(glui32 position)
{
    if (static_cast<glsi32>(position) < 0 || position >= values_on_stack())
        vm_fatal("Stkpeek outside current stack range.");
    return stack_word(vm->stack_ptr - 4 * (position + 1));
}

static void stack_swap()
{
    Machine &machine = *vm;
    if (values_on_stack() < 2)
        vm_fatal("Stack underflow in stkswap.");
    glui32 top = stack_word(machine.stack_ptr - 4);
    set_stack_word(machine.stack_ptr - 4, stack_word(machine.stack_ptr - 8));
    set_stack_word(machine.stack_ptr - 8, top);
}

static void stack_roll(glui32 count, glui32 shift)
{
    Machine &machine = *vm;
    if (static_cast<glsi32>(count) < 0)
        vm_fatal("Negative operand in stkroll.");
    if (count > values_on_stack())
        vm_fatal("Stack underflow in stkroll.");
    if (count == 0)
        return;
    // Each value moves `s` places toward the top, wrapping round.
    int64_t s = static_cast<int64_t>(static_cast<glsi32>(shift)) % static_cast<int64_t>(count);
    if (s < 0)
        s += count;
    if (s == 0)
        return;
    unsigned char *group = machine.stack + machine.stack_ptr - 4 * count;
    std::rotate(group, group + 4 * (count - static_cast<glui32>(s)), group + 4 * count);
}


static void memory_zero(glui32 count, glui32 addr)
{
    Machine &machine = *vm;
    if (count == 0)
        return;
    if (addr >= machine.ram_start && static_cast<uint64_t>(addr) + count <= machine.end_mem) {
        std::memset(mark_written(addr, count), 0, count);
        return;
    }
    for (glui32 i = 0; i < count; i++)
        mem_write1(machine, addr + i, 0);
}

static void memory_copy(glui32 count, glui32 src, glui32 dst)
{
    Machine &machine = *vm;
    if (count == 0)
        return;
    if (static_cast<uint64_t>(src) + count <= machine.end_mem && dst >= machine.ram_start &&
        static_cast<uint64_t>(dst) + count <= machine.end_mem) {
        std::memmove(mark_written(dst, count), machine.memory + src, count);
        return;
    }
    // Some byte lies outside: copy one at a time so the first bad one is reported.
    if (dst < src) {
        for (glui32 i = 0; i < count; i++)
            mem_write1(machine, dst + i, mem_read1(machine, src + i));
    } else {
        for (glui32 i = count; i > 0; i--)
            mem_write1(machine, dst + i - 1, mem_read1(machine, src + i - 1));
    }
}

// throw: the token must be a word offset at or below stack_ptr with a whole
// call stub under it; the stub must then name a frame below itself.
static void throw_to(glui32 value, glui32 token)
{
    Machine &machine = *vm;
    if ((token & 3) || token > machine.stack_ptr || token < 16)
        vm_fatal_value("Invalid catch token in throw.", token);
    machine.stack_ptr = token;
    pop_stub(value);
}

static void save_opcode(const Operand &dest, glui32 stream_id)
{
    push_stub(dest.dest_type, dest.value);
    glui32 result = vm->host->save(stream_id);
    pop_stub(result);
}

static void restore_opcode(const Operand &dest, glui32 stream_id)
{
    glui32 result = vm->host->restore(stream_id);
    if (result == 0)
        pop_stub(0xFFFFFFFFu);
    else
        put_result(dest.dest_type, dest.value, result);
}

static void saveundo_opcode(const Operand &dest)
{
    push_stub(dest.dest_type, dest.value);
    glui32 result = vm->host->save_undo();
    pop_stub(result);
}

static void restoreundo_opcode(const Operand &dest)
{
    glui32 result = vm->host->restore_undo();
    if (result == 0)
        pop_stub(0xFFFFFFFFu);
    else
        put_result(dest.dest_type, dest.value, result);
}

[[noreturn]] static void unknown_opcode(glui32 opcode) { vm_fatal_value("Encountered unknown opcode.", opcode); }

// Reads the opcode number at pc and moves pc past it. Checked: each byte is
// checked as it is read; otherwise the caller knows the longest instruction
// fits in memory.
template <bool Checked>
[[gnu::always_inline]] static inline glui32 fetch_opcode()
{
    Machine &machine = *vm;
    MemoryCode<Checked> code{machine};
    glui32 at = machine.pc;
    glui32 op = read_opcode_number(code, at);
    machine.pc = at;
    return op;
}

// ---- The plain loop ---------------------------------------------------------

// Runs instructions by decoding them where they lie: code in RAM, code in
// ROM the first time it runs, and every instruction that the threaded
// engine hands over (the opcodes without specialised handlers, instructions
// it cannot cache, every error case). Single: runs the one instruction at
// pc; the engine has already ticked for it. Otherwise runs until the
// machine stops or pc reaches code in ROM that has run before, which the
// engine runs.
template <bool Single>
static void run_plain()
{
    Machine &m = *vm;
    Operand ops[8] = {};
    do {
        if constexpr (!Single) {
#ifdef VELLUM_INSTRUCTION_BUDGET
            if (m.instruction_budget == 0) {
                m.stopped = true;
                break;
            }
            m.instruction_budget--;
#endif
            glk_tick();
        }
        const glui32 instruction_at = m.pc;
        // The one range check of the instruction's own bytes.
        bool near_end = static_cast<uint64_t>(m.pc) + longest_instruction > m.end_mem;
        glui32 opcode = near_end ? fetch_opcode<true>() : fetch_opcode<false>();

        // Each case first decodes its operands by the opcode's list in the
        // table (DECODE); L1, L2, ... are then the loads' values.
#define L1 (ops[0].value)
#define L2 (ops[1].value)
#define L3 (ops[2].value)
#define L4 (ops[3].value)
#define DECODE(name) decode_fixed<operand_patterns::pattern_of_##name>(ops, near_end)
#define LAST(name) (operand_patterns::pattern_of_##name.count - 1)
#define STORE(i, v) put_result(ops[i].dest_type, ops[i].value, (v))
#define BRANCH_IF(cond, offset) \
    do {                         \
        if (cond)                \
            take_branch(offset); \
    } while (0)

        switch (static_cast<Opcode>(opcode)) {
        // The opcodes whose operation the table gives.
#define OPCODE(number, name, pattern, flags, form, ...) PLAIN_##form(name, __VA_ARGS__)
#define PLAIN_value(name, ...)                \
    case op_##name:                           \
        DECODE(name);                         \
        STORE(LAST(name), (__VA_ARGS__));     \
        continue;
#define PLAIN_branch(name, ...)                                       \
    case op_##name:                                                   \
        static_assert(opcode_has(op_##name, opcode_flags::branches)); \
        DECODE(name);                                                 \
        BRANCH_IF((__VA_ARGS__), ops[LAST(name)].value);              \
        continue;
#define PLAIN_effect(name, ...) \
    case op_##name:             \
        DECODE(name);           \
        __VA_ARGS__;            \
        continue;
#define PLAIN_synced(name, ...) PLAIN_effect(name, __VA_ARGS__)
#define PLAIN_special(name, ...)
#include "vm/opcodes.inc"
#undef OPCODE
#undef PLAIN_value
#undef PLAIN_branch
#undef PLAIN_effect
#undef PLAIN_synced
#undef PLAIN_special

        // The rest, one case each.
        case op_jumpabs: // pc = L1
            DECODE(jumpabs);
            m.pc = L1;
            continue;

        // Calls and returns.
        case op_call: { // pop L2 arguments, push a stub for S1, call L1
            DECODE(call);
            glui32 *args = take_arguments(L2, 0);
            push_stub(ops[2].dest_type, ops[2].value);
            begin_call(L1, L2, args);
            continue;
        }
        case op_return: // return L1
            DECODE(return);
            return_from_function(L1);
            continue;
        case op_catch: // push a stub for S1, store the token (stack_ptr) through S1, branch by L1
            DECODE(catch);
            push_stub(ops[0].dest_type, ops[0].value);
            STORE(0, m.stack_ptr);
            take_branch(L2);
            continue;
        case op_throw: // unwind to token L2 and deliver L1 through the catch's stub
            DECODE(throw);
            throw_to(L1, L2);
            continue;
        case op_tailcall: { // pop L2 arguments, drop this frame, call L1 for our caller
            DECODE(tailcall);
            glui32 *args = take_arguments(L2, 0);
            end_call();
            begin_call(L1, L2, args);
            continue;
        }
        case op_callf: // call L1 with no arguments, result to S1
            DECODE(callf);
            push_stub(ops[1].dest_type, ops[1].value);
            begin_call(L1, 0, nullptr);
            continue;
        case op_callfi: { // call L1 with [L2]
            DECODE(callfi);
            glui32 args[1] = {L2};
            push_stub(ops[2].dest_type, ops[2].value);
            begin_call(L1, 1, args);
            continue;
        }
        case op_callfii: { // call L1 with [L2, L3]
            DECODE(callfii);
            glui32 args[2] = {L2, L3};
            push_stub(ops[3].dest_type, ops[3].value);
            begin_call(L1, 2, args);
            continue;
        }
        case op_callfiii: { // call L1 with [L2, L3, L4]
            DECODE(callfiii);
            glui32 args[3] = {L2, L3, L4};
            push_stub(ops[4].dest_type, ops[4].value);
            begin_call(L1, 3, args);
            continue;
        }

        // Copies of narrow values.
        case op_copys: // L1 as 16 bits
            DECODE(copys);
            put_result_short(ops[1].dest_type, ops[1].value, L1);
            continue;
        case op_copyb: // L1 as 8 bits
            DECODE(copyb);
            put_result_byte(ops[1].dest_type, ops[1].value, L1);
            continue;

        // The value stack of the current frame.
        case op_stkcount: // number of values
            DECODE(stkcount);
            STORE(0, values_on_stack());
            continue;
        case op_stkpeek: // the value L1 places below the top
            DECODE(stkpeek);
            STORE(1, stack_peek(L1));
            continue;
        case op_stkswap: // exchange the top two values
            DECODE(stkswap);
            stack_swap();
            continue;
        case op_stkroll: // rotate the top L1 values by L2 places toward the top
            DECODE(stkroll);
            stack_roll(L1, L2);
            continue;

        // Output: streamchar, streamnum, streamstr and streamunichar come
        // from the table.
        case op_getiosys: { // S1 = output system, S2 = its rock
            DECODE(getiosys);
            glui32 mode, rock;
            report_output_system(&mode, &rock);
            STORE(0, mode);
            STORE(1, rock);
            continue;
        }
        case op_setiosys: // select output system L1 with rock L2
            DECODE(setiosys);
            select_output_system(L1, L2);
            continue;
        case op_getstringtbl: // the current decoding table
            DECODE(getstringtbl);
            STORE(0, current_decoding_table());
            continue;
        case op_setstringtbl: // decoding table = L1
            DECODE(setstringtbl);
            select_decoding_table(L1);
            continue;

        // System, memory and game state.
        case op_debugtrap: // fatal, showing L1
            DECODE(debugtrap);
            vm_fatal_value("user debugtrap encountered.", L1);
        case op_setrandom: // seed with L1 (0: from the clock)
            DECODE(setrandom);
            vm_set_random(m.random, L1);
            continue;
        case op_quit: // stop the loop
            DECODE(quit);
            m.stopped = true;
            continue;
        case op_verify: // 0 when the game file passes its checksum
            DECODE(verify);
            STORE(0, verify_game_file());
            continue;
        case op_restart: // reload the image and enter the start function
            DECODE(restart);
            restart_machine();
            continue;
        case op_save: // save to stream L1 through a stub for S1 (which the file keeps)
            DECODE(save);
            save_opcode(ops[1], L1);
            continue;
        case op_restore: // restore from stream L1; success resumes the saving instruction with -1
            DECODE(restore);
            restore_opcode(ops[1], L1);
            continue;
        case op_saveundo: // snapshot through a stub for S1
            DECODE(saveundo);
            saveundo_opcode(ops[0]);
            continue;
        case op_restoreundo: // roll back; success resumes the saveundo with -1
            DECODE(restoreundo);
            restoreundo_opcode(ops[0]);
            continue;
        case op_protect: // keep [L1, L1 + L2) through restart and restore
            DECODE(protect);
            set_protected_range(L1, L2);
            continue;
        case op_glk: { // Glk function L1 with L2 arguments from the stack
            const glui32 stack_at = m.stack_ptr;
            DECODE(glk);
            glui32 *args = take_arguments(L2, 0);
            if (glk_pauses(m, L1, L2, args, instruction_at, stack_at))
                continue;
            STORE(2, m.host->glk_call(L1, L2, args));
            continue;
        }
        case op_linearsearch: // key, size, start, struct size, count, key offset, options
            DECODE(linearsearch);
            STORE(7, search_linear(L1, L2, L3, ops[3].value, ops[4].value, ops[5].value, ops[6].value));
            continue;
        case op_binarysearch: // the same operands as linearsearch
            DECODE(binarysearch);
            STORE(7, search_binary(L1, L2, L3, ops[3].value, ops[4].value, ops[5].value, ops[6].value));
            continue;
        case op_linkedsearch: // key, size, start, key offset, next offset, options
            DECODE(linkedsearch);
            STORE(6, search_linked(L1, L2, L3, ops[3].value, ops[4].value, ops[5].value));
            continue;
        case op_mzero: // clear L1 bytes from L2
            DECODE(mzero);
            memory_zero(L1, L2);
            continue;
        case op_mcopy: // copy L1 bytes from L2 to L3, overlap-safe
            DECODE(mcopy);
            memory_copy(L1, L2, L3);
            continue;
        case op_malloc: // a heap block of L1 bytes, or 0
            DECODE(malloc);
            STORE(1, heap_allocate(L1));
            continue;
        case op_mfree: // release the heap block at L1
            DECODE(mfree);
            heap_release(L1);
            continue;
        case op_accelfunc: // bind native routine L1 to the function at L2
            DECODE(accelfunc);
            bind_accelerated(L1, L2);
            continue;
        case op_accelparam: // acceleration parameter L1 = L2
            DECODE(accelparam);
            set_accel_param(L1, L2);
            continue;

        // Floating point with two results.
        case op_fmod: { // S1 = truncated remainder, S2 = quotient (zero signed by the operands)
            DECODE(fmod);
            glui32 r, q;
            float_mod(L1, L2, &r, &q);
            STORE(2, r);
            STORE(3, q);
            continue;
        }
        }
#undef DECODE
#undef LAST
#undef STORE
#undef BRANCH_IF
#undef L1
#undef L2
#undef L3
#undef L4
        // Every opcode of the table has its case above: anything else is unknown.
        unknown_opcode(opcode);
    } while (!Single && !m.stopped && !(m.instruction_cache_enabled && m.pc < m.ram_start && engine_takes(m, m.pc)));
}

void step_plain() { run_plain<true>(); }

void run_loop()
{
    while (!vm->stopped) {
        Machine &m = *vm;
        if (m.instruction_cache_enabled && m.pc < m.ram_start && engine_takes(m, m.pc))
            run_cached();
        else
            run_plain<false>();
    }
}
