// Object IDs: one registry per class, each a hash of 31 buckets keyed by
// id mod 31. The rock stored in every library object is its registry entry,
// so object to ID is one step; ID to object is one bucket walk.
#include "bridge/arrays.h"
#include "bridge/bridge.h"
#include "bridge/dispatch.h"
#include "bridge/registry.h"
#include "vm/fatal.h"
#include "vm/host.h"

namespace {

constexpr glui32 bucket_count = 31;

struct RegistryEntry {
    void *object;
    glui32 id;
    glui32 bucket;
    RegistryEntry *next;
};

struct ClassRegistry {
    glui32 next_id;
    RegistryEntry *buckets[bucket_count];
};

// Indexed by class number; created by install_bridge, never freed.
ClassRegistry **class_registries = nullptr;
glui32 registry_count = 0;

DispatchRock no_rock()
{
    DispatchRock rock;
    rock.ptr = nullptr;
    return rock;
}

RegistryEntry *entry_of(void *object, glui32 objclass)
{
    return static_cast<RegistryEntry *>(get_dispatch_rock(object, objclass).ptr);
}

} // namespace

bool install_bridge()
{
    if (class_registries)
        return true;
    glui32 count = dispatch_class_count();
    ClassRegistry **registries =
        static_cast<ClassRegistry **>(vm_malloc(count * sizeof(ClassRegistry *)));
    if (!registries)
        return false;
    for (glui32 i = 0; i < count; i++) {
        ClassRegistry *reg = static_cast<ClassRegistry *>(vm_malloc(sizeof(ClassRegistry)));
        if (!reg) {
            for (glui32 k = 0; k < i; k++)
                vm_free(registries[k]);
            vm_free(registries);
            return false;
        }
        reg->next_id = vm_random() % 101 + 1;
        for (glui32 b = 0; b < bucket_count; b++)
            reg->buckets[b] = nullptr;
        registries[i] = reg;
    }
    class_registries = registries;
    registry_count = count;

    install_object_hooks(register_object, unregister_object);
    install_array_hooks(retain_array, unretain_array);
    install_array_locator_hooks(array_locate, array_recreate);
    return true;
}

void release_bridge()
{
    install_object_hooks(nullptr, nullptr);
    install_array_hooks(nullptr, nullptr);
    install_array_locator_hooks(nullptr, nullptr);
    release_array_copies();
    for (glui32 i = 0; i < registry_count; i++) {
        for (RegistryEntry *&head : class_registries[i]->buckets) {
            while (RegistryEntry *e = head) {
                head = e->next;
                vm_free(e);
            }
        }
        vm_free(class_registries[i]);
    }
    vm_free(class_registries);
    class_registries = nullptr;
    registry_count = 0;
}

DispatchRock register_object(void *object, glui32 objclass)
{
    if (objclass >= registry_count)
        return no_rock();
    RegistryEntry *entry = static_cast<RegistryEntry *>(vm_malloc(sizeof(RegistryEntry)));
    if (!entry)
        return no_rock();
    ClassRegistry *reg = class_registries[objclass];
    entry->object = object;
    entry->id = reg->next_id++;
    // ID 0 means "no object"; a counter that wraps skips it.
    if (reg->next_id == 0)
        reg->next_id = 1;
    entry->bucket = entry->id % bucket_count;
    entry->next = reg->buckets[entry->bucket];
    reg->buckets[entry->bucket] = entry;
    DispatchRock rock;
    rock.ptr = entry;
    return rock;
}

void unregister_object(void *object, glui32 objclass, DispatchRock rock)
{
    (void)rock; // the entry is found again from the object itself
    if (objclass >= registry_count)
        return;
    RegistryEntry *entry = entry_of(object, objclass);
    if (!entry)
        return;
    RegistryEntry **link = &class_registries[objclass]->buckets[entry->bucket];
    while (*link && *link != entry)
        link = &(*link)->next;
    if (!*link)
        return;
    *link = entry->next;
    if (!entry->object)
        vm_warning("attempt to free NULL object!", nullptr, false, 0);
    entry->object = nullptr;
    entry->id = 0;
    entry->next = nullptr;
    vm_free(entry);
}

void *registry_lookup(glui32 objclass, glui32 id)
{
    if (objclass >= registry_count)
        return nullptr;
    for (RegistryEntry *e = class_registries[objclass]->buckets[id % bucket_count]; e; e = e->next)
        if (e->id == id)
            return e->object;
    return nullptr;
}

glui32 object_id(void *object, glui32 objclass)
{
    if (!object)
        return 0;
    RegistryEntry *entry = entry_of(object, objclass);
    return entry ? entry->id : 0;
}

strid_t stream_for_id(glui32 id)
{
    if (id == 0)
        return nullptr;
    return static_cast<strid_t>(registry_lookup(gidisp_Class_Stream, id));
}

glui32 id_for_stream(strid_t str) { return object_id(str, gidisp_Class_Stream); }
