// Object IDs: one registry per class in the bridge's record, each a hash of
// 31 buckets keyed by id mod 31. The rock stored in every library object is
// its registry entry, so object to ID is one step; ID to object is one
// bucket walk.
#include "bridge/registry.h"

#include "bridge/state.h"
#include "vm/fatal.h"
#include "vm/host.h"

namespace {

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

void free_registry_entries(Bridge &b)
{
    for (ClassRegistry &reg : b.registries) {
        for (RegistryEntry *&head : reg.buckets) {
            while (RegistryEntry *e = head) {
                head = e->next;
                vm_free(e);
            }
        }
    }
}

DispatchRock register_object(void *object, glui32 objclass)
{
    if (!bridge || objclass >= object_class_count)
        return no_rock();
    RegistryEntry *entry = static_cast<RegistryEntry *>(vm_malloc(sizeof(RegistryEntry)));
    if (!entry)
        return no_rock();
    ClassRegistry &reg = bridge->registries[objclass];
    entry->object = object;
    entry->id = reg.next_id++;
    // ID 0 means "no object"; a counter that wraps skips it.
    if (reg.next_id == 0)
        reg.next_id = 1;
    entry->bucket = entry->id % registry_bucket_count;
    entry->next = reg.buckets[entry->bucket];
    reg.buckets[entry->bucket] = entry;
    DispatchRock rock;
    rock.ptr = entry;
    return rock;
}

void unregister_object(void *object, glui32 objclass, DispatchRock rock)
{
    (void)rock; // the entry is found again from the object itself
    if (!bridge || objclass >= object_class_count)
        return;
    RegistryEntry *entry = entry_of(object, objclass);
    if (!entry)
        return;
    RegistryEntry **link = &bridge->registries[objclass].buckets[entry->bucket];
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
    if (!bridge || objclass >= object_class_count)
        return nullptr;
    for (RegistryEntry *e = bridge->registries[objclass].buckets[id % registry_bucket_count]; e;
         e = e->next)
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
