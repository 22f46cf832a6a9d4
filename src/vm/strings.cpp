// Printing Glulx string objects: Latin-1 (0xE0), compressed (0xE1) and
// Unicode (0xE2) strings, and the decoding table of compressed strings with
// its host-side lookup cache.
//
// A compressed string is a stream of bits, taken from bit 0 to bit 7 of each
// byte, that walks the game's Huffman tree. When the tree lies wholly in ROM
// it is copied into nested 16-slot tables that consume up to four bits per
// lookup. Both decoders consume exactly the same bits and leave the string's
// position (address and bit number) in the same place, so a string that was
// interrupted under one of them resumes correctly under the other. Both read
// a byte of the string only when one of its bits is needed.
//
// A table in RAM is cached too when all its nodes lie in ROM or within
// the table's own length: the cache keeps a copy of those bytes, and before
// every print, where the write marks of their pages (see machine.h) show a
// store since the marks were last cleared, compares them with memory; the
// persistence layer has the same comparison made before it clears marks.
// A table that changed is read again.
//
// A compressed string in ROM that prints only Latin-1 characters through
// the cached table always prints the same text: it is decoded once into a
// text store and printed from there as one run, except through the filter,
// which sees every character. A new table (setstringtbl, restart, restore)
// or a change to the table in RAM empties the store.
//
// Whenever control has to go to VM code (the filter function, a function
// reached through a reference) or to another string, the position is saved
// in a call stub of type 0x10 above the operation's type 0x11 stub, and the
// stubs bring printing back here.
#include <cstdint>
#include <cstring>
#include <new>

#include "vm/fatal.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/output.h"


struct DecodeCacheTable;

struct DecodeCacheEntry {
    glsi32 bits;      // bits of the string that the slot consumes (1 to 4)
    glsi32 node_type; // the node type the slot ends on; -1 while unset
    union {
        glui32 value;            // character, address or payload address
        DecodeCacheTable *table; // node_type 0: the next table
    };
};

struct DecodeCacheTable {
    DecodeCacheEntry slots[16];
};

// The text of a compressed string in ROM, decoded once through a decoding
// table in ROM: `length` characters from `start` of the text store, or none
// (no_text) when the string holds more than Latin-1 characters (a Unicode
// leaf, a reference), has bits or leaves outside ROM, or is too long.
struct StringText {
    glui32 addr; // the string's type byte; 0 for a free slot
    glui32 start;
    glui32 length;
};
constexpr glui32 no_text = 0xFFFFFFFFu;

// A machine's string decoding: the host-side cache of its decoding table,
// the texts of the strings decoded through it, and a resumption of printing
// noted while a string is printed.
struct StringDecoder {
    bool cache_valid = false;
    DecodeCacheEntry cache_root = {0, -1, {0}};
    // A cached table in RAM: [watch_lo, watch_hi) as the cache read it.
    bool watched = false;
    glui32 watch_lo = 0;
    glui32 watch_hi = 0;
    unsigned char *watch_copy = nullptr;
    // Open addressing by the string's address, at most half full.
    StringText *texts = nullptr;
    glui32 texts_capacity = 0;
    glui32 texts_count = 0;
    unsigned char *text = nullptr;
    glui32 text_used = 0;
    glui32 text_capacity = 0;
    // An accelerated function returns at once, inside begin_call, and its
    // stub resumes printing from there. Such a resumption is noted and
    // carried out by the outermost stream_string, so that the host's stack
    // does not grow with every character or reference of a string.
    bool printing = false;
    bool resume_pending = false;
    glui32 pending_addr = 0;
    int pending_kind = 0;
    int pending_bit = 0;
};

StringDecoder *string_decoder_new() { return new (std::nothrow) StringDecoder; }

void string_decoder_delete(StringDecoder *d)
{
    if (!d)
        return;
    vm_free(d->texts);
    vm_free(d->text);
    vm_free(d->watch_copy);
    delete d;
}

namespace {

// Where decoding of one string stands.
struct StringState {
    glui32 addr;
    int kind;
    int bit;
    bool nested; // a type 0x11 stub is on the stack for this print operation
};

enum class Outcome { ended, called, switched };

void push_terminator(StringState &s)
{
    if (!s.nested) {
        push_stub(0x11, 0);
        s.nested = true;
    }
}

// Saves the position of the next unread bit before control leaves decoding.
void interrupt(StringState &s)
{
    push_terminator(s);
    vm->pc = s.addr;
    push_stub(0x10, (glui32)s.bit);
}

void call_filter(glui32 ch)
{
    glui32 arg = ch;
    begin_call(vm->io_rock, 1, &arg);
}

// The arguments of a reference node; the words are checked to lie in memory
// before any array is made for them.
glui32 *reference_arguments(glui32 argc, glui32 argaddr)
{
    Machine &machine = *vm;
    if (argc == 0)
        return nullptr;
    if ((uint64_t)argaddr + 4 * (uint64_t)argc > machine.end_mem) {
        glui32 first_bad = argaddr >= machine.end_mem ? argaddr : argaddr + 4 * ((machine.end_mem - argaddr) / 4);
        check_read_range(machine, first_bad, 4);
    }
    return take_arguments(argc, argaddr);
}

Outcome reference(StringState &s, glui32 obj, glui32 argc, glui32 argaddr)
{
    glui32 type = mem_read1(obj);
    push_terminator(s);
    if (type >= 0xE0) {
        interrupt(s);
        s.kind = 0;
        s.addr = obj;
        return Outcome::switched;
    }
    if (type >= 0xC0) {
        glui32 *args = reference_arguments(argc, argaddr);
        interrupt(s);
        begin_call(obj, argc, args);
        return Outcome::called;
    }
    vm_fatal("Unknown object while decoding string indirect reference.");
}

// A one-character leaf. Returns false when the filter function was started.
bool char_leaf(const Machine &machine, StringState &s, glui32 ch, bool unicode)
{
    if (machine.io_mode == 1) {
        interrupt(s);
        call_filter(ch);
        return false;
    }
    if (machine.io_mode == 2) {
        if (unicode)
            glk_write_unichar(ch);
        else
            glk_put_char((unsigned char)ch);
    }
    return true;
}

// An unencoded string of bytes or of words, up to its zero, through Glk.
void glk_write_unencoded_at(glui32 addr, bool unicode)
{
    Machine &machine = *vm;
    for (;;) {
        glui32 ch = unicode ? mem_read4(machine, addr) : mem_read1(machine, addr);
        addr += unicode ? 4 : 1;
        if (!ch)
            return;
        if (unicode)
            glk_write_unichar(ch);
        else
            glk_put_char((unsigned char)ch);
    }
}

// A leaf holding a whole string. Returns true when it was printed in place;
// false when decoding switched to the string (filter system).
bool string_leaf(const Machine &machine, StringState &s, glui32 payload, bool unicode)
{
    if (machine.io_mode == 1) {
        interrupt(s);
        s.kind = unicode ? 0xE2 : 0xE0;
        s.addr = payload;
        return false;
    }
    if (machine.io_mode == 2)
        glk_write_unencoded_at(payload, unicode);
    return true;
}

Outcome decode_uncached(StringState &s)
{
    Machine &machine = *vm;
    glui32 table = machine.decoding_table_addr;
    if (!table)
        vm_fatal("Attempted to print a compressed string with no table set.");
    glui32 node = mem_read4(machine, table + 8);
    bool at_root = true;
    bool have_byte = false;
    glui32 cur = 0;
    for (;;) {
        glui32 type = mem_read1(machine, node);
        if (type == 0x00) {
            if (!have_byte) {
                cur = mem_read1(machine, s.addr) >> s.bit;
                have_byte = true;
            }
            node = mem_read4(machine, node + ((cur & 1) ? 5 : 1));
            cur >>= 1;
            if (++s.bit == 8) {
                s.bit = 0;
                s.addr++;
                have_byte = false;
            }
            at_root = false;
            continue;
        }
        if (type == 0x01)
            return Outcome::ended;
        // A leaf at the root would print for ever without consuming a bit.
        if (at_root)
            vm_fatal("Unknown entity in string decoding.");
        switch (type) {
        case 0x02:
            if (!char_leaf(machine, s, mem_read1(machine, node + 1), false))
                return Outcome::called;
            break;
        case 0x04:
            if (!char_leaf(machine, s, mem_read4(machine, node + 1), true))
                return Outcome::called;
            break;
        case 0x03:
        case 0x05:
            if (!string_leaf(machine, s, node + 1, type == 0x05))
                return Outcome::switched;
            break;
        case 0x08:
            return reference(s, mem_read4(machine, node + 1), 0, 0);
        case 0x09:
            return reference(s, mem_read4(machine, mem_read4(machine, node + 1)), 0, 0);
        case 0x0A:
            return reference(s, mem_read4(machine, node + 1), mem_read4(machine, node + 5), node + 9);
        case 0x0B:
            return reference(s, mem_read4(machine, mem_read4(machine, node + 1)), mem_read4(machine, node + 5), node + 9);
        default:
            vm_fatal("Unknown entity in string decoding.");
        }
        node = mem_read4(machine, table + 8);
        at_root = true;
    }
}

Outcome decode_cached(StringState &s)
{
    Machine &machine = *vm;
    // A table whose root is a leaf prints every compressed string as empty.
    if (machine.strings->cache_root.node_type != 0)
        return Outcome::ended;
    DecodeCacheTable *const root = machine.strings->cache_root.table;
    DecodeCacheTable *t = root;

    // The buffer holds the `valid` bits that follow the current position;
    // next_load is the byte to be appended to it next. The position itself,
    // bit 8 * addr + bit of the string, is next_load * 8 - valid: it is put
    // into s only where something reads it.
    glui32 buf = mem_read1(machine, s.addr) >> s.bit;
    int valid = 8 - s.bit;
    glui32 next_load = s.addr + 1;
    auto settle = [&] {
        uint64_t position = uint64_t{next_load} * 8 - static_cast<uint64_t>(valid);
        s.addr = static_cast<glui32>(position >> 3);
        s.bit = static_cast<int>(position & 7);
    };
    for (;;) {
        if (valid < 4) {
            if (next_load < machine.end_mem) {
                buf |= (glui32)machine.memory[next_load] << valid;
                valid += 8;
                next_load++;
            } else if (t->slots[buf & 15].bits > valid) {
                // The string really runs past the end of memory.
                check_read_range(machine, next_load, 1);
            }
        }
        const DecodeCacheEntry &e = t->slots[buf & 15];
        buf >>= e.bits;
        valid -= e.bits;
        switch (e.node_type) {
        case 0x00:
            t = e.table;
            continue;
        case 0x01:
            settle();
            return Outcome::ended;
        case 0x02:
        case 0x04:
            // Through Glk a character needs nothing of the position.
            if (machine.io_mode == 2) {
                if (e.node_type == 0x04)
                    glk_write_unichar(e.value);
                else
                    glk_put_char((unsigned char)(e.value & 0xFF));
                break;
            }
            settle();
            if (!char_leaf(machine, s, e.node_type == 0x04 ? e.value : e.value & 0xFF, e.node_type == 0x04))
                return Outcome::called;
            break;
        case 0x03:
        case 0x05:
            settle();
            if (!string_leaf(machine, s, e.value, e.node_type == 0x05))
                return Outcome::switched;
            break;
        case 0x08:
            settle();
            return reference(s, e.value, 0, 0);
        case 0x09:
            settle();
            return reference(s, mem_read4(machine, e.value), 0, 0);
        case 0x0A:
            settle();
            return reference(s, mem_read4(machine, e.value), mem_read4(machine, e.value + 4), e.value + 8);
        case 0x0B:
            settle();
            return reference(s, mem_read4(machine, mem_read4(machine, e.value)), mem_read4(machine, e.value + 4), e.value + 8);
        default:
            vm_fatal("Unknown entity in string decoding (cached).");
        }
        t = root;
    }
}

// The text store's bounds: one string, and all of them together.
constexpr glui32 max_text_length = 1 << 16;
constexpr glui32 max_text_bytes = 1 << 24;

glui32 text_slot(glui32 addr, glui32 capacity) { return (addr * 0x9E3779B1u) & (capacity - 1); }

bool append_text(StringDecoder &d, glui32 start, unsigned char ch)
{
    if (d.text_used - start >= max_text_length || d.text_used >= max_text_bytes)
        return false;
    if (d.text_used == d.text_capacity) {
        glui32 capacity = d.text_capacity ? 2 * d.text_capacity : 4096;
        auto *grown = static_cast<unsigned char *>(vm_realloc(d.text, capacity));
        if (!grown)
            return false;
        d.text = grown;
        d.text_capacity = capacity;
    }
    d.text[d.text_used++] = ch;
    return true;
}

// Decodes the bits of a compressed string from addr into the text store,
// with no output: true when the string ended having printed only Latin-1
// characters, with every byte it read in ROM.
bool decode_to_text(const Machine &machine, StringDecoder &d, glui32 addr, glui32 start)
{
    const glui32 rom_end = machine.ram_start;
    // A table whose root is a leaf prints every compressed string as empty.
    if (d.cache_root.node_type != 0)
        return true;
    if (addr >= rom_end)
        return false;
    DecodeCacheTable *const root = d.cache_root.table;
    DecodeCacheTable *t = root;
    glui32 buf = machine.memory[addr];
    int valid = 8;
    glui32 next_load = addr + 1;
    for (;;) {
        if (valid < 4) {
            if (next_load >= rom_end)
                return false;
            buf |= (glui32)machine.memory[next_load] << valid;
            valid += 8;
            next_load++;
        }
        const DecodeCacheEntry &e = t->slots[buf & 15];
        buf >>= e.bits;
        valid -= e.bits;
        switch (e.node_type) {
        case 0x00:
            t = e.table;
            continue;
        case 0x01:
            return true;
        case 0x02:
            if (!append_text(d, start, (unsigned char)(e.value & 0xFF)))
                return false;
            break;
        case 0x03:
            for (glui32 at = e.value;; at++) {
                if (at >= rom_end && !(d.watched && at >= d.watch_lo && at < d.watch_hi))
                    return false;
                unsigned char ch = machine.memory[at];
                if (!ch)
                    break;
                if (!append_text(d, start, ch))
                    return false;
            }
            break;
        default:
            return false;
        }
        t = root;
    }
}

bool grow_texts(StringDecoder &d)
{
    glui32 capacity = d.texts_capacity ? 2 * d.texts_capacity : 1024;
    auto *slots = static_cast<StringText *>(vm_malloc(sizeof(StringText) * capacity));
    if (!slots)
        return false;
    for (glui32 i = 0; i < capacity; i++)
        slots[i].addr = 0;
    for (glui32 i = 0; i < d.texts_capacity; i++) {
        const StringText &old = d.texts[i];
        if (!old.addr)
            continue;
        glui32 j = text_slot(old.addr, capacity);
        while (slots[j].addr)
            j = (j + 1) & (capacity - 1);
        slots[j] = old;
    }
    vm_free(d.texts);
    d.texts = slots;
    d.texts_capacity = capacity;
    return true;
}

// The text of the compressed string whose type byte is at addr, decoded
// the first time it is asked for; null when it has none (it is then
// decoded as it is printed, every time).
const StringText *string_text(const Machine &machine, StringDecoder &d, glui32 addr)
{
    if (d.texts_capacity) {
        for (glui32 i = text_slot(addr, d.texts_capacity);; i = (i + 1) & (d.texts_capacity - 1)) {
            const StringText &t = d.texts[i];
            if (t.addr == addr)
                return t.length == no_text ? nullptr : &t;
            if (!t.addr)
                break;
        }
    }
    if (2 * (d.texts_count + 1) > d.texts_capacity && !grow_texts(d))
        return nullptr;
    glui32 start = d.text_used;
    glui32 length = no_text;
    if (decode_to_text(machine, d, addr + 1, start))
        length = d.text_used - start;
    else
        d.text_used = start;
    glui32 i = text_slot(addr, d.texts_capacity);
    while (d.texts[i].addr)
        i = (i + 1) & (d.texts_capacity - 1);
    d.texts[i] = StringText{addr, start, length};
    d.texts_count++;
    return length == no_text ? nullptr : &d.texts[i];
}

void drop_texts(StringDecoder &d)
{
    for (glui32 i = 0; i < d.texts_capacity; i++)
        d.texts[i].addr = 0;
    d.texts_count = 0;
    d.text_used = 0;
}

void string_loop(glui32 addr, int kind, int bit)
{
    Machine &machine = *vm;
    if (addr == 0)
        vm_fatal("Called stream_string with null address.");
    StringState s = {addr, kind, bit & 7, kind != 0};
    for (;;) {
        bool printed = false;
        if (s.kind == 0) {
            glui32 type = mem_read1(machine, s.addr);
            // A compressed string in ROM, through a table in ROM, printed
            // other than through the filter: its text as it was decoded
            // the first time.
            if (type == 0xE1 && machine.io_mode != 1 && machine.strings->cache_valid) {
                if (const StringText *t = string_text(machine, *machine.strings, s.addr)) {
                    if (machine.io_mode == 2 && t->length)
                        put_latin1_run(machine.strings->text + t->start, t->length);
                    printed = true;
                }
            }
            s.addr += (type == 0xE2) ? 4 : 1;
            s.bit = 0;
            s.kind = (int)type;
        }
        if (printed) {
        } else if (s.kind == 0xE1) {
            Outcome o = machine.strings->cache_valid ? decode_cached(s) : decode_uncached(s);
            if (o == Outcome::called)
                return;
            if (o == Outcome::switched)
                continue;
        } else if (s.kind == 0xE0 || s.kind == 0xE2) {
            bool unicode = s.kind == 0xE2;
            if (machine.io_mode == 1) {
                push_terminator(s);
                glui32 ch = unicode ? mem_read4(machine, s.addr) : mem_read1(machine, s.addr);
                if (ch) {
                    machine.pc = s.addr + (unicode ? 4 : 1);
                    push_stub(unicode ? 0x14 : 0x13, 0);
                    call_filter(ch);
                    return;
                }
            } else if (machine.io_mode == 2) {
                glk_write_unencoded_at(s.addr, unicode);
            }
        } else if (s.kind >= 0xE0) {
            vm_fatal("Attempt to print unknown type of string.");
        } else {
            vm_fatal("Attempt to print non-string.");
        }

        // The end of a string: the operation ends, or the compressed string
        // that led here resumes.
        if (!s.nested)
            return;
        PrintResume resume = pop_print_stub();
        if (resume.finished)
            return;
        s.addr = resume.addr;
        s.bit = (int)(resume.bit & 7);
        s.kind = 0xE1;
    }
}


// The host-side cache. Real decoding trees are shallow and small; a table
// whose tree is deeper, loops back on itself, has nodes outside ROM or
// needs too many lookup tables is decoded without the cache.
constexpr int max_cache_depth = 128;
constexpr int max_cache_tables = 8192;

struct CacheBuilder {
    int tables;
    bool failed;
    glui32 lo, hi; // a table in RAM: nodes may lie here too
};

bool in_rom(glui32 addr, glui32 length) { return (uint64_t)addr + length <= vm->ram_start; }

bool readable(const CacheBuilder &b, glui32 addr, glui32 length)
{
    return in_rom(addr, length) || (addr >= b.lo && (uint64_t)addr + length <= b.hi);
}

void free_decode_table(DecodeCacheTable *t)
{
    for (DecodeCacheEntry &e : t->slots) {
        if (e.node_type == 0 && e.table) {
            free_decode_table(e.table);
            e.table = nullptr;
        }
    }
    vm_free(t);
}

void fill_decode_cache(CacheBuilder &b, DecodeCacheEntry *slots, glui32 node, int depth, int index,
                       int level)
{
    if (b.failed)
        return;
    if (!readable(b, node, 1)) {
        b.failed = true;
        return;
    }
    glui32 type = vm->memory[node];
    if (type == 0x00) {
        if (!readable(b, node, 9) || level >= max_cache_depth) {
            b.failed = true;
            return;
        }
        if (depth == 4) {
            if (b.tables >= max_cache_tables) {
                b.failed = true;
                return;
            }
            DecodeCacheTable *t = (DecodeCacheTable *)vm_malloc(sizeof(DecodeCacheTable));
            if (!t) {
                b.failed = true;
                return;
            }
            b.tables++;
            for (DecodeCacheEntry &e : t->slots) {
                e.bits = 0;
                e.node_type = -1;
                e.value = 0;
            }
            slots[index].bits = 4;
            slots[index].node_type = 0;
            slots[index].table = t;
            fill_decode_cache(b, t->slots, node, 0, 0, level);
        } else {
            fill_decode_cache(b, slots, mem_read4(node + 1), depth + 1, index, level + 1);
            fill_decode_cache(b, slots, mem_read4(node + 5), depth + 1, index | (1 << depth),
                              level + 1);
        }
        return;
    }
    glui32 value = 0;
    // Through a table in RAM, a tree that the decoder without the cache
    // stops on (an unknown node, a leaf other than the end at the root) is
    // decoded without it, so that it stops with the same message.
    if (b.hi != 0 && ((type > 0x0B || type == 0x06 || type == 0x07) || (level == 0 && type != 0x01))) {
        b.failed = true;
        return;
    }
    switch (type) {
    case 0x02:
        if (!readable(b, node, 2)) {
            b.failed = true;
            return;
        }
        value = vm->memory[node + 1];
        break;
    case 0x04:
    case 0x08:
    case 0x09:
        if (!readable(b, node, 5)) {
            b.failed = true;
            return;
        }
        value = mem_read4(node + 1);
        break;
    case 0x03:
    case 0x05:
    case 0x0A:
    case 0x0B:
        value = node + 1;
        break;
    default:
        break;
    }
    for (int i = index; i < 16; i += 1 << depth) {
        slots[i].bits = depth;
        slots[i].node_type = (glsi32)type;
        slots[i].value = value;
    }
}

void drop_decode_cache()
{
    Machine &machine = *vm;
    if (machine.strings->cache_root.node_type == 0 && machine.strings->cache_root.table)
        free_decode_table(machine.strings->cache_root.table);
    machine.strings->cache_root.node_type = -1;
    machine.strings->cache_root.value = 0;
    machine.strings->cache_valid = false;
    machine.strings->watched = false;
    drop_texts(*machine.strings);
}

// The largest table in RAM that is cached.
constexpr glui32 max_watched_bytes = 1 << 20;

// Builds the cache of the table at addr, when it can be had.
void build_decode_cache(glui32 addr)
{
    Machine &machine = *vm;
    StringDecoder &d = *machine.strings;
    glui32 length = mem_read4(machine, addr);
    glui32 root = mem_read4(machine, addr + 8);
    CacheBuilder b = {0, false, 0, 0};
    if (!in_rom(addr, length)) {
        if (addr < machine.ram_start || length > max_watched_bytes || length < 12 ||
            (uint64_t)addr + length > machine.end_mem)
            return;
        auto *copy = static_cast<unsigned char *>(vm_realloc(d.watch_copy, length));
        if (!copy)
            return;
        d.watch_copy = copy;
        std::memcpy(copy, machine.memory + addr, length);
        b.lo = addr;
        b.hi = addr + length;
    }
    d.cache_root.bits = 0;
    d.cache_root.node_type = -1;
    d.cache_root.value = 0;
    fill_decode_cache(b, &d.cache_root, root, 4, 0, 0);
    if (b.failed) {
        drop_decode_cache();
        return;
    }
    d.cache_valid = true;
    d.watched = b.hi != 0;
    d.watch_lo = b.lo;
    d.watch_hi = b.hi;
}

// A cached table in RAM that memory no longer holds as it was read is read
// again. `marked_only`: only where its pages' write marks show a store.
void check_watched_table(bool marked_only)
{
    Machine &machine = *vm;
    StringDecoder &d = *machine.strings;
    if (!d.watched)
        return;
    bool same = d.watch_hi <= machine.end_mem;
    if (same) {
        bool marked = !marked_only;
        // A store of up to four bytes marks only the page it starts in.
        glui32 first = d.watch_lo >> page_shift;
        if (first > 0)
            first--;
        for (glui32 p = first; !marked && p <= (d.watch_hi - 1) >> page_shift; p++)
            marked = machine.page_marks[p] != 0;
        if (!marked)
            return;
        same = std::memcmp(machine.memory + d.watch_lo, d.watch_copy, d.watch_hi - d.watch_lo) == 0;
    }
    if (same)
        return;
    drop_decode_cache();
    build_decode_cache(machine.decoding_table_addr);
}

} // namespace

void stream_string(glui32 addr, int kind, int bit)
{
    Machine &machine = *vm;
    if (machine.strings->watched && !machine.strings->printing)
        check_watched_table(true);
    // The common case, a new compressed string in ROM with its text in the
    // store, printed through Glk: straight to the stream.
    if (kind == 0 && machine.io_mode == 2 && machine.strings->cache_valid && !machine.strings->printing &&
        addr < machine.ram_start && machine.memory[addr] == 0xE1) {
        if (const StringText *t = string_text(machine, *machine.strings, addr)) {
            if (t->length)
                put_latin1_run(machine.strings->text + t->start, t->length);
            return;
        }
    }
    if (machine.strings->printing) {
        machine.strings->resume_pending = true;
        machine.strings->pending_addr = addr;
        machine.strings->pending_kind = kind;
        machine.strings->pending_bit = bit;
        return;
    }
    machine.strings->printing = true;
    for (;;) {
        check_watched_table(true);
        string_loop(addr, kind, bit);
        if (!machine.strings->resume_pending)
            break;
        machine.strings->resume_pending = false;
        addr = machine.strings->pending_addr;
        kind = machine.strings->pending_kind;
        bit = machine.strings->pending_bit;
    }
    machine.strings->printing = false;
}

void abandon_string_printing()
{
    StringDecoder &d = *vm->strings;
    d.printing = false;
    d.resume_pending = false;
}

void select_decoding_table(glui32 addr)
{
    Machine &machine = *vm;
    if (addr == machine.decoding_table_addr)
        return;
    if (machine.strings->cache_valid)
        drop_decode_cache();
    machine.decoding_table_addr = addr;
    if (!addr)
        return;
    build_decode_cache(addr);
}

void check_decoding_table() { check_watched_table(true); }

glui32 current_decoding_table() { return vm->decoding_table_addr; }

bool decoding_cache_active() { return vm->strings->cache_valid; }
