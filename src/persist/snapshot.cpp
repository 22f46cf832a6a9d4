// The machine's part of a session snapshot: everything a paused machine
// holds, in host order, for the same process or another of the same build
// on the same kind of host. The registers go into a call stub, as for undo,
// so memory, heap and stack share the undo state's coding; then come what
// an undo state leaves out (the output system, the decoding table, the
// protected range, the acceleration table, the random numbers) and the undo
// chain itself.
#include <cstring>
#include <new>

#include "persist/persist.h"
#include "persist/savestate.h"
#include "vm/accel.h"
#include "vm/frame.h"
#include "vm/host.h"
#include "vm/byte_reader.h"
#include "vm/machine.h"
#include "vm/output.h"

namespace {

// The header bytes compared to tell that a snapshot belongs to this game.
constexpr glui32 identity_bytes = 128;
constexpr glui32 accel_param_words = sizeof(AccelParams) / 4;
static_assert(sizeof(AccelParams) % 4 == 0);

glui32 identity_length() { return vm->ram_start < identity_bytes ? vm->ram_start : identity_bytes; }

} // namespace

struct MachineSnapshot {
    glui32 io_mode = 0, io_rock = 0, decoding_table = 0, protect_start = 0, protect_end = 0;
    glui32 params[accel_param_words] = {};
    glui32 pair_count = 0;
    glui32 *pairs = nullptr;
    unsigned char random[random_state_bytes] = {};
    PendingState state = {};
    glui32 undo_count = 0;
    const unsigned char *undo[undo_store_size] = {};
    glui32 undo_sizes[undo_store_size] = {};

    ~MachineSnapshot()
    {
        release_pending_state(state);
        vm_free(pairs);
    }
};

bool encode_machine_snapshot(std::string &out, const char **error)
{
    Machine &m = *vm;
    if (!m.memory || m.stack_size - m.stack_ptr < stub_size) {
        *error = "The game's stack has no room for the snapshot's call stub.";
        return false;
    }
    put_word(out, m.ram_start);
    put_word(out, m.ext_start);
    put_word(out, m.header_checksum);
    put_bytes(out, m.memory, identity_length());
    put_word(out, m.io_mode);
    put_word(out, m.io_rock);
    put_word(out, m.decoding_table_addr);
    put_word(out, m.protect_start);
    put_word(out, m.protect_end);
    put_bytes(out, &m.accel_params, sizeof m.accel_params);
    glui32 pair_count = accel_binding_pairs(nullptr);
    put_word(out, pair_count);
    if (pair_count) {
        size_t at = out.size();
        out.resize(at + 8 * size_t{pair_count});
        accel_binding_pairs(reinterpret_cast<glui32 *>(out.data() + at));
    }
    unsigned char random[random_state_bytes];
    random_to_bytes(m.random, random);
    put_bytes(out, random, sizeof random);

    // The stub holds pc and the frame, and comes off again at once.
    const glui32 stack_at = m.stack_ptr;
    push_stub(0, 0);
    glui32 size = 0;
    unsigned char *state = encode_undo_state(size);
    m.stack_ptr = stack_at;
    if (!state) {
        *error = "There is not enough memory for the snapshot.";
        return false;
    }
    put_word(out, size);
    put_bytes(out, state, size);
    vm_free(state);

    put_word(out, persist->undo_count);
    for (glui32 i = 0; i < persist->undo_count; i++) {
        glui32 undo_size;
        unsigned char *owned;
        const unsigned char *undo = undo_state_bytes(persist->undo[i], undo_size, owned);
        if (!undo) {
            *error = "There is not enough memory for the snapshot.";
            return false;
        }
        put_word(out, undo_size);
        put_bytes(out, undo, undo_size);
        vm_free(owned);
    }
    return true;
}

MachineSnapshot *decode_machine_snapshot(const unsigned char *bytes, size_t length, size_t &used,
                                         const char **error)
{
    Machine &m = *vm;
    ByteReader in{bytes, bytes + length};
    MachineSnapshot *snap = new (std::nothrow) MachineSnapshot;
    if (!snap) {
        *error = "There is not enough memory to restore the snapshot.";
        return nullptr;
    }
    auto fail = [&](const char *message) {
        delete snap;
        *error = message;
        return nullptr;
    };
    glui32 ram_start, ext_start, checksum;
    if (!in.word(ram_start) || !in.word(ext_start) || !in.word(checksum))
        return fail("The snapshot is damaged.");
    const unsigned char *identity = in.take(identity_length());
    if (!m.memory || ram_start != m.ram_start || ext_start != m.ext_start || checksum != m.header_checksum ||
        !identity || std::memcmp(identity, m.memory, identity_length()) != 0)
        return fail("The snapshot is of another game.");

    glui32 pair_count = 0;
    const unsigned char *params, *random;
    if (!in.word(snap->io_mode) || !in.word(snap->io_rock) || !in.word(snap->decoding_table) ||
        !in.word(snap->protect_start) || !in.word(snap->protect_end) ||
        !(params = in.take(sizeof snap->params)) || !in.word(pair_count))
        return fail("The snapshot is damaged.");
    std::memcpy(snap->params, params, sizeof snap->params);
    if (pair_count > (in.end - in.at) / 8)
        return fail("The snapshot is damaged.");
    if (pair_count) {
        snap->pairs = static_cast<glui32 *>(vm_malloc(8 * size_t{pair_count}));
        if (!snap->pairs)
            return fail("There is not enough memory to restore the snapshot.");
        std::memcpy(snap->pairs, in.take(8 * size_t{pair_count}), 8 * size_t{pair_count});
        snap->pair_count = pair_count;
    }
    RandomState check;
    if (!(random = in.take(random_state_bytes)) || !random_from_bytes(check, random))
        return fail("The snapshot is damaged.");
    std::memcpy(snap->random, random, random_state_bytes);

    glui32 size;
    const unsigned char *state;
    if (!in.word(size) || !(state = in.take(size)) || decode_undo_state(state, size, snap->state) != 0)
        return fail("The snapshot is damaged.");
    // The stub the snapshot pushed stores nothing: it only holds the
    // registers, and names a frame that lies wholly below it (taking it up
    // must not fail once the machine has been changed).
    if (snap->state.stack_length < stub_size || snap->state.stack_length > m.stack_size)
        return fail("The snapshot is damaged.");
    const glui32 below = snap->state.stack_length - stub_size;
    const CallStub stub = read_stub(snap->state.stack + below);
    if (stub.dest_type != 0 || !frame_start_fits(stub.frame_ptr, below) ||
        !frame_header_fits(read_frame_header(snap->state.stack + stub.frame_ptr), stub.frame_ptr, below))
        return fail("The snapshot is damaged.");

    if (!in.word(snap->undo_count) || snap->undo_count > undo_store_size)
        return fail("The snapshot is damaged.");
    for (glui32 i = 0; i < snap->undo_count; i++) {
        if (!in.word(snap->undo_sizes[i]) || !(snap->undo[i] = in.take(snap->undo_sizes[i])))
            return fail("The snapshot is damaged.");
    }

    const glui32 mem_size = snap->state.mem_size;
    if (snap->io_mode > 2 || snap->protect_start > snap->protect_end ||
        (snap->decoding_table != 0 &&
         (snap->decoding_table > mem_size || mem_size - snap->decoding_table < 12)))
        return fail("The snapshot is damaged.");
    used = static_cast<size_t>(in.at - bytes);
    return snap;
}

glui32 machine_snapshot_memory_size(const MachineSnapshot *snap) { return snap->state.mem_size; }

void free_machine_snapshot(MachineSnapshot *snap) { delete snap; }

bool apply_machine_snapshot(MachineSnapshot *snap, const char **error)
{
    Machine &m = *vm;
    // The undo chain is copied first: running out of memory then changes nothing.
    unsigned char *undo[undo_store_size] = {};
    for (glui32 i = 0; i < snap->undo_count; i++) {
        undo[i] = static_cast<unsigned char *>(vm_malloc(snap->undo_sizes[i] ? snap->undo_sizes[i] : 1));
        if (!undo[i]) {
            for (glui32 j = 0; j < i; j++)
                vm_free(undo[j]);
            *error = "There is not enough memory to restore the snapshot.";
            return false;
        }
        std::memcpy(undo[i], snap->undo[i], snap->undo_sizes[i]);
    }
    // The protected range is the snapshot's before memory is put back, so
    // that every byte of memory comes from the snapshot.
    const glui32 protect_start = m.protect_start, protect_end = m.protect_end;
    m.protect_start = m.protect_end = 0;
    if (apply_pending_state(snap->state) != 0) {
        m.protect_start = protect_start;
        m.protect_end = protect_end;
        for (glui32 i = 0; i < snap->undo_count; i++)
            vm_free(undo[i]);
        *error = "There is not enough memory to restore the snapshot.";
        return false;
    }
    pop_stub(0);
    m.protect_start = snap->protect_start;
    m.protect_end = snap->protect_end;

    glui32 capacity = persist->undo_capacity;
    release_undo_store();
    persist->undo_capacity = capacity;
    for (glui32 i = 0; i < snap->undo_count; i++)
        persist->undo[i] = UndoState{undo[i], snap->undo_sizes[i], true, 0, 0, 0};
    persist->undo_count = snap->undo_count;

    abandon_string_printing();
    select_output_system(snap->io_mode, snap->io_rock);
    select_decoding_table(snap->decoding_table);
    std::memcpy(&m.accel_params, snap->params, sizeof m.accel_params);
    if (!replace_accel_bindings(snap->pairs, snap->pair_count)) {
        *error = "There is not enough memory to restore the snapshot.";
        return false;
    }
    random_from_bytes(m.random, snap->random);
    return true;
}
