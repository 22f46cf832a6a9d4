// The bridge's records: making and freeing them, and putting the current
// one's hooks into the library.
#include "bridge/state.h"

#include <new>

#include "bridge/arrays.h"
#include "bridge/registry.h"
#include "vm/host.h"
#include "vm/machine.h"

thread_local constinit Bridge *bridge = nullptr;

namespace {

// The library's hooks into the bridge, on or off. Putting them on registers
// the library's existing objects with the current bridge.
void set_library_hooks(bool on)
{
    install_object_hooks(on ? register_object : nullptr, on ? unregister_object : nullptr);
    install_array_hooks(on ? retain_array : nullptr, on ? unretain_array : nullptr);
}

} // namespace

Bridge *bridge_new()
{
    void *memory = vm_malloc(sizeof(Bridge));
    if (!memory)
        return nullptr;
    Bridge *b = new (memory) Bridge{};
    // IDs start at 1 until installation picks their starting point.
    for (ClassRegistry &reg : b->registries)
        reg.next_id = 1;
    return b;
}

void bridge_delete(Bridge *b)
{
    if (!b)
        return;
    if (b == bridge) {
        // The hooks go first: nothing the library does from here on calls
        // back into this record.
        if (b->installed)
            set_library_hooks(false);
        bridge = nullptr;
    }
    free_array_copies(*b);
    free_registry_entries(*b);
    vm_free(b->cell_buffer);
    vm_free(b);
}

bool install_bridge()
{
    if (!bridge) {
        bridge = bridge_new();
        if (!bridge)
            return false;
    }
    if (bridge->installed)
        return true;
    bridge->installed = true;
    // Each class's IDs start at a random point, drawn from the machine's
    // numbers when the game's start-up has seeded them.
    for (ClassRegistry &reg : bridge->registries)
        reg.next_id = vm_random(vm->random) % 101 + 1;
    set_library_hooks(true);
    return true;
}
