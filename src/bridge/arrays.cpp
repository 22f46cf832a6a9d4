// Host copies of VM arrays. Every copy has a record in the bridge's list of
// grabbed arrays, found by its buffer; a record lives for one glk call unless
// the library retains the buffer, in which case it lives until the library
// unretains it and is then written back whole.
#include "bridge/arrays.h"

#include <cstdint>
#include <cstring>

#include "bridge/state.h"
#include "vm/fatal.h"
#include "vm/host.h"
#include "vm/machine.h"

namespace {

const char *const msg_no_memory = "Unable to allocate space for array argument to Glk call.";
const char *const msg_refind = "Unable to re-find array argument in Glk call.";
const char *const msg_mismatch = "Mismatched array argument in Glk call.";

DispatchRock no_rock()
{
    DispatchRock rock;
    rock.ptr = nullptr;
    return rock;
}

// The element size a type code names: its character at index 4 is 'C' for
// bytes and 'I' for words; anything else (or a shorter code) names neither.
glui32 typecode_element_size(const char *typecode)
{
    if (!typecode)
        return 0;
    for (int i = 0; i < 4; i++)
        if (typecode[i] == '\0')
            return 0;
    if (typecode[4] == 'C')
        return 1;
    if (typecode[4] == 'I')
        return 4;
    return 0;
}

GrabbedArray *find_record(const void *buffer)
{
    for (GrabbedArray *rec = bridge->grabbed_arrays; rec; rec = rec->next)
        if (rec->buffer == buffer)
            return rec;
    return nullptr;
}

void unlink_record(GrabbedArray *rec)
{
    for (GrabbedArray **link = &bridge->grabbed_arrays; *link; link = &(*link)->next) {
        if (*link == rec) {
            *link = rec->next;
            return;
        }
    }
}

void free_record(GrabbedArray *rec)
{
    vm_free(rec->buffer);
    vm_free(rec);
}

// A new record with an uninitialised buffer of count elements of host_size
// bytes, at the head of the list. Sizes that do not fit count as a failed
// allocation.
GrabbedArray *new_record(glui32 addr, glui32 count, glui32 element_size, size_t host_size)
{
    void *buffer = nullptr;
    if (static_cast<uint64_t>(count) * host_size <= static_cast<uint64_t>(INT32_MAX))
        buffer = vm_malloc(static_cast<size_t>(count) * host_size);
    GrabbedArray *rec = buffer ? static_cast<GrabbedArray *>(vm_malloc(sizeof(GrabbedArray))) : nullptr;
    if (!buffer || !rec) {
        vm_free(buffer);
        vm_fatal(msg_no_memory);
    }
    rec->buffer = buffer;
    rec->vm_address = addr;
    rec->element_size = element_size;
    rec->element_count = count;
    rec->retained = false;
    rec->next = bridge->grabbed_arrays;
    bridge->grabbed_arrays = rec;
    return rec;
}

// True when all `bytes` bytes at addr lie in memory, so that one check
// stands for the check of every element.
bool readable_span(glui32 addr, glui32 bytes)
{
    return static_cast<uint64_t>(addr) + bytes <= vm->end_mem;
}

bool writable_span(glui32 addr, glui32 bytes) { return addr >= vm->ram_start && readable_span(addr, bytes); }

void copy_in_bytes(char *buffer, glui32 addr, glui32 count)
{
    if (readable_span(addr, count)) {
        std::memcpy(buffer, vm->memory + addr, count);
        return;
    }
    for (glui32 i = 0; i < count; i++)
        buffer[i] = static_cast<char>(mem_read1(addr + i));
}

void copy_in_words(glui32 *buffer, glui32 addr, glui32 count)
{
    if (readable_span(addr, count * 4)) {
        const unsigned char *p = vm->memory + addr;
        for (glui32 i = 0; i < count; i++, p += 4)
            buffer[i] = load_be4(p);
        return;
    }
    for (glui32 i = 0; i < count; i++)
        buffer[i] = mem_read4(addr + 4 * i);
}

void copy_back_bytes(const char *buffer, glui32 addr, glui32 count)
{
    if (writable_span(addr, count)) {
        std::memcpy(mark_written(addr, count), buffer, count);
        return;
    }
    for (glui32 i = 0; i < count; i++)
        mem_write1(addr + i, static_cast<unsigned char>(buffer[i]));
}

void copy_back_words(const glui32 *buffer, glui32 addr, glui32 count)
{
    if (writable_span(addr, count * 4)) {
        unsigned char *p = mark_written(addr, count * 4);
        for (glui32 i = 0; i < count; i++, p += 4)
            store_be4(p, buffer[i]);
        return;
    }
    for (glui32 i = 0; i < count; i++)
        mem_write4(addr + 4 * i, buffer[i]);
}

// Finds the record a release names and checks it; null when the library
// retained the array (the copy then stays alive and listed).
GrabbedArray *record_to_release(const void *buffer, glui32 addr, glui32 count)
{
    GrabbedArray *rec = find_record(buffer);
    if (!rec)
        vm_fatal(msg_refind);
    if (rec->vm_address != addr || rec->element_count != count)
        vm_fatal(msg_mismatch);
    if (rec->retained)
        return nullptr;
    return rec;
}

// The record of an array the library retained, checked against the rock,
// element size and count it is handed back with.
GrabbedArray *find_retained(const void *array, glui32 len, glui32 size, DispatchRock rock)
{
    GrabbedArray *rec = find_record(array);
    if (!rec)
        vm_fatal(msg_refind);
    if (rec != rock.ptr)
        vm_fatal("Mismatched array reference in Glk call.");
    if (!rec->retained)
        vm_fatal("Unretained array reference in Glk call.");
    if (rec->element_size != size || rec->element_count != len)
        vm_fatal(msg_mismatch);
    return rec;
}

// The host buffer of a new copy of count elements; null for none.
template <typename Element>
Element *new_buffer(glui32 addr, glui32 count, glui32 element_size)
{
    if (count == 0)
        return nullptr;
    return static_cast<Element *>(new_record(addr, count, element_size, sizeof(Element))->buffer);
}

// Ends a copy after a call: written back by write_back when asked, then
// freed, unless the library retained it.
template <typename Element, typename WriteBack>
void release(Element *buffer, glui32 addr, glui32 count, bool copy_back, WriteBack write_back)
{
    if (!buffer)
        return;
    GrabbedArray *rec = record_to_release(buffer, addr, count);
    if (!rec)
        return;
    // Still listed while it is written back: a write that ends the program
    // leaves it to be found and freed.
    if (copy_back)
        write_back();
    unlink_record(rec);
    free_record(rec);
}

} // namespace

char *grab_byte_array(glui32 addr, glui32 count, bool copy_in)
{
    char *buffer = new_buffer<char>(addr, count, 1);
    if (buffer && copy_in)
        copy_in_bytes(buffer, addr, count);
    return buffer;
}

glui32 *grab_word_array(glui32 addr, glui32 count, bool copy_in)
{
    glui32 *buffer = new_buffer<glui32>(addr, count, 4);
    if (buffer && copy_in)
        copy_in_words(buffer, addr, count);
    return buffer;
}

void **grab_object_array(glui32 addr, glui32 count, glui32 objclass, bool copy_in)
{
    void **buffer = new_buffer<void *>(addr, count, 4);
    if (buffer && copy_in) {
        for (glui32 i = 0; i < count; i++) {
            glui32 id = mem_read4(addr + 4 * i);
            buffer[i] = id ? registry_lookup(objclass, id) : nullptr;
        }
    }
    return buffer;
}

void release_byte_array(char *buffer, glui32 addr, glui32 count, bool copy_back)
{
    release(buffer, addr, count, copy_back, [&] { copy_back_bytes(buffer, addr, count); });
}

void release_word_array(glui32 *buffer, glui32 addr, glui32 count, bool copy_back)
{
    release(buffer, addr, count, copy_back, [&] { copy_back_words(buffer, addr, count); });
}

void release_object_array(void **buffer, glui32 addr, glui32 count, glui32 objclass, bool copy_back)
{
    release(buffer, addr, count, copy_back, [&] {
        for (glui32 i = 0; i < count; i++)
            mem_write4(addr + 4 * i, object_id(buffer[i], objclass));
    });
}

void free_array_copies(Bridge &b)
{
    while (GrabbedArray *rec = b.grabbed_arrays) {
        b.grabbed_arrays = rec->next;
        free_record(rec);
    }
}

DispatchRock retain_array(void *array, glui32 len, const char *typecode)
{
    glui32 size = typecode_element_size(typecode);
    if (size == 0 || !array || !bridge)
        return no_rock();
    GrabbedArray *rec = find_record(array);
    if (!rec)
        vm_fatal(msg_refind);
    if (rec->element_size != size || rec->element_count != len)
        vm_fatal(msg_mismatch);
    rec->retained = true;
    DispatchRock rock;
    rock.ptr = rec;
    return rock;
}

void unretain_array(void *array, glui32 len, const char *typecode, DispatchRock rock)
{
    glui32 size = typecode_element_size(typecode);
    if (size == 0 || !array || !bridge)
        return;
    GrabbedArray *rec = find_retained(array, len, size, rock);
    if (size == 1)
        copy_back_bytes(static_cast<const char *>(rec->buffer), rec->vm_address, rec->element_count);
    else
        copy_back_words(static_cast<const glui32 *>(rec->buffer), rec->vm_address, rec->element_count);
    unlink_record(rec);
    free_record(rec);
}

bool retained_array_address(const void *buffer, glui32 &addr)
{
    if (!bridge)
        return false;
    GrabbedArray *rec = find_record(buffer);
    if (!rec || !rec->retained)
        return false;
    addr = rec->vm_address;
    return true;
}
