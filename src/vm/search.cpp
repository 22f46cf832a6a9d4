// linearsearch, binarysearch and linkedsearch over structures in VM memory.
// Keys are compared byte by byte as unsigned values, the first byte first;
// every read of VM memory is range-checked.
#include "vm/search.h"

#include <cstring>

#include "vm/fatal.h"
#include "vm/machine.h"

namespace {

// The search key: up to four bytes held here, or a longer key read from
// memory at every comparison.
struct SearchKey {
    glui32 size;
    bool in_memory;
    glui32 addr;
    unsigned char bytes[4];
    glui32 value; // the held bytes as a big-endian number
};

SearchKey make_key(glui32 key, glui32 key_size, glui32 options)
{
    SearchKey k;
    k.size = key_size;
    k.in_memory = false;
    k.addr = 0;
    if (options & search_key_indirect) {
        if (key_size > 4) {
            k.in_memory = true;
            k.addr = key;
        } else {
            for (glui32 i = 0; i < key_size; i++)
                k.bytes[i] = (unsigned char)mem_read1(key + i);
        }
        return k;
    }
    switch (key_size) {
    case 1:
        k.bytes[0] = (unsigned char)key;
        break;
    case 2:
        k.bytes[0] = (unsigned char)(key >> 8);
        k.bytes[1] = (unsigned char)key;
        break;
    case 4:
        k.bytes[0] = (unsigned char)(key >> 24);
        k.bytes[1] = (unsigned char)(key >> 16);
        k.bytes[2] = (unsigned char)(key >> 8);
        k.bytes[3] = (unsigned char)key;
        break;
    default:
        vm_fatal("Direct search key must hold one, two, or four bytes.");
    }
    return k;
}

// The held bytes of a key as a big-endian number: numbers compare as the
// bytes do, the first byte first.
SearchKey with_value(SearchKey k)
{
    k.value = 0;
    if (!k.in_memory) {
        for (glui32 i = 0; i < k.size; i++)
            k.value = (k.value << 8) | k.bytes[i];
    }
    return k;
}

bool span_in_memory(glui32 addr, glui32 length) { return length <= vm->end_mem && addr <= vm->end_mem - length; }

// Negative, zero or positive as the structure's key at addr is smaller than,
// equal to or larger than the search key.
int compare_key(const SearchKey &k, glui32 addr)
{
    Machine &machine = *vm;
    if (!k.in_memory) {
        if (span_in_memory(addr, k.size)) {
            const unsigned char *p = machine.memory + addr;
            glui32 here;
            switch (k.size) {
            case 1:
                here = p[0];
                break;
            case 2:
                here = load_be2(p);
                break;
            case 4:
                here = load_be4(p);
                break;
            default:
                return std::memcmp(p, k.bytes, k.size);
            }
            return here < k.value ? -1 : here > k.value ? 1 : 0;
        }
        for (glui32 i = 0; i < k.size; i++) {
            int d = (int)mem_read1(machine, addr + i) - (int)k.bytes[i];
            if (d)
                return d;
        }
        return 0;
    }
    if (span_in_memory(addr, k.size) && span_in_memory(k.addr, k.size)) {
        // Both keys inside memory: the same comparison with no read to check.
        const unsigned char *p = machine.memory + addr, *q = machine.memory + k.addr;
        for (glui32 i = 0; i < k.size; i++) {
            int d = (int)p[i] - (int)q[i];
            if (d)
                return d;
        }
        return 0;
    }
    for (glui32 i = 0; i < k.size; i++) {
        int d = (int)mem_read1(machine, addr + i) - (int)mem_read1(machine, k.addr + i);
        if (d)
            return d;
    }
    return 0;
}

bool key_is_zero(const SearchKey &k, glui32 addr)
{
    for (glui32 i = 0; i < k.size; i++) {
        if (mem_read1(addr + i))
            return false;
    }
    return true;
}

} // namespace

glui32 search_linear(glui32 key, glui32 key_size, glui32 start, glui32 struct_size,
                     glui32 num_structs, glui32 key_offset, glui32 options)
{
    SearchKey k = with_value(make_key(key, key_size, options));
    bool return_index = (options & search_return_index) != 0;
    bool zero_ends = (options & search_zero_key_terminates) != 0;
    for (glui32 i = 0; i < num_structs; i++) {
        glui32 addr = start + i * struct_size;
        if (compare_key(k, addr + key_offset) == 0)
            return return_index ? i : addr;
        if (zero_ends && key_is_zero(k, addr + key_offset))
            break;
        // With a structure size of 0 every structure is the first one again:
        // the answer is known, however large the count.
        if (struct_size == 0)
            break;
    }
    return return_index ? 0xFFFFFFFFu : 0;
}

glui32 search_binary(glui32 key, glui32 key_size, glui32 start, glui32 struct_size,
                     glui32 num_structs, glui32 key_offset, glui32 options)
{
    SearchKey k = with_value(make_key(key, key_size, options));
    bool return_index = (options & search_return_index) != 0;
    glui32 low = 0, high = num_structs;
    while (low < high) {
        glui32 mid = low + (high - low) / 2;
        glui32 addr = start + mid * struct_size;
        int cmp = compare_key(k, addr + key_offset);
        if (cmp == 0)
            return return_index ? mid : addr;
        if (cmp < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return return_index ? 0xFFFFFFFFu : 0;
}

glui32 search_linked(glui32 key, glui32 key_size, glui32 start, glui32 key_offset,
                     glui32 next_offset, glui32 options)
{
    SearchKey k = with_value(make_key(key, key_size, options));
    bool zero_ends = (options & search_zero_key_terminates) != 0;
    glui32 addr = start;
    // A chain without a loop visits each node once, and fewer than end_mem
    // addresses can hold a key inside memory: a chain still going after
    // end_mem nodes has come back on itself and would never end.
    glui32 visited = 0;
    while (addr != 0) {
        if (visited == vm->end_mem)
            vm_fatal("linkedsearch: the list loops.");
        visited++;
        if (compare_key(k, addr + key_offset) == 0)
            return addr;
        if (zero_ends && key_is_zero(k, addr + key_offset))
            return 0;
        addr = mem_read4(addr + next_offset);
    }
    return 0;
}
