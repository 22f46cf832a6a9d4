// Memory as saved games and snapshots keep it: the memory size, then one
// difference byte per address from ram_start (the byte XOR the image's byte
// below EXTSTART, the byte itself above), run-length coded.
//
// What differs from the image is kept ready page by page: every page that
// differs has a copy of its bytes, and the record of memory lists the copies
// in address order. A page keeps its copy until the game marks it again
// (machine.h) and its bytes then differ from the copy's.
//
// Every change of the record begins a new generation of it, and every copy
// knows the generations it stood in: from the one in which it was made to
// the one in which it left the record, replaced by a newer copy or cut off
// with memory. An undo state holds the record of its moment by naming its
// generation, so that taking one costs the pages written since the one
// before. A copy that leaves the record is kept (retired) while a state of
// the chain names a generation it stood in; a state is restored from its
// copies, and coded only when it is put into a session snapshot.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "persist/persist.h"
#include "persist/savestate.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/output.h"

// The bytes of one page at a moment: those of memory, zero outside it. It
// stands in the record from generation `born` on, and once retired until
// before the generation kept beside it.
struct PageCopy {
    unsigned char bytes[page_size];
    glui32 page;
    glui32 born;
};
// Its bytes and two words: with the C library's allocator, a block of 272
// bytes; one word more would make it 288.
static_assert(sizeof(PageCopy) == page_size + 8);

struct PageRecord {
    // The copies of the pages that differ from the image, in address order,
    // and their page numbers, followed by one larger than any page.
    PageCopy **pages;
    glui32 *numbers;
    glui32 count;
    glui32 capacity;
    glui32 numbers_capacity;
    // The copies that left the record and that a state of the chain still
    // holds, in the order they left: [retired_first, retired_end), and in
    // the same block after retired_capacity pointers the generation in which
    // each left. The room after them is at least the record's count, so
    // that an update that replaces every copy, or memory cut off, never
    // needs more.
    PageCopy **retired;
    glui32 retired_first;
    glui32 retired_end;
    glui32 retired_capacity;
    glui32 generation;
};

thread_local constinit Persistence *persist = nullptr;

namespace {

// The longest coding of one page: a single zero between two non-zero
// differences costs two bytes.
constexpr glui32 page_coding_max = page_size + page_size / 2 + 2;

glui32 page_of(glui32 addr) { return addr >> page_shift; }

// The number of pages that hold a memory of `size` bytes: the last one may be partial.
glui32 memory_pages(glui32 size) { return static_cast<glui32>((static_cast<uint64_t>(size) + page_size - 1) >> page_shift); }

// Pages per region of the region marks.
constexpr glui32 region_page_shift = region_shift - page_shift;

// Calls visit(r) for each marked region that [from, to) reaches, in order,
// stepping over eight unmarked regions at a time; stops when visit gives false.
template <typename Visit>
bool for_each_marked_region(glui32 from, glui32 to, Visit visit)
{
    if (from >= to)
        return true;
    glui32 last = (to - 1) >> region_page_shift;
    for (glui32 r = from >> region_page_shift; r <= last; r++) {
        if (r % 8 == 0 && last - r >= 8) {
            uint64_t w;
            std::memcpy(&w, vm->region_marks + r, sizeof w);
            if (w == 0) {
                r += 7;
                continue;
            }
        }
        if (vm->region_marks[r] && !visit(r))
            return false;
    }
    return true;
}

// Of the bytes of a word loaded from memory, the index of the first (at the
// lowest address) and of the last that is not zero; w is not zero.
glui32 first_byte(uint64_t w)
{
    return static_cast<glui32>(std::endian::native == std::endian::little ? std::countr_zero(w) : std::countl_zero(w)) / 8;
}
glui32 last_byte(uint64_t w)
{
    return 7 - static_cast<glui32>(std::endian::native == std::endian::little ? std::countl_zero(w) : std::countr_zero(w)) / 8;
}

// 0x80 in every byte of w that is zero, and 0 in the others.
uint64_t zero_bytes(uint64_t w)
{
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((w & low7) + low7) | w | low7);
}

// 0x80 in every byte of w that is not zero, and 0 in the others.
uint64_t nonzero_bytes(uint64_t w)
{
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return (((w & low7) + low7) | w) & ~low7;
}

// w, which is not zero, without the set bit of its first byte (in memory
// order) that has one.
uint64_t without_first_bit(uint64_t w)
{
    if constexpr (std::endian::native == std::endian::little)
        return w & (w - 1);
    else
        return w & ~((uint64_t{1} << 63) >> std::countl_zero(w));
}

// Calls visit(page) for every marked page in [from, to), in order, stepping
// over unmarked regions at once and over the marks of a marked region 32
// at a time.
template <typename Visit>
bool for_each_mark(glui32 from, glui32 to, Visit visit)
{
    return for_each_marked_region(from, to, [&](glui32 r) {
        glui32 begin = r << region_page_shift;
        glui32 end = (r + 1) << region_page_shift;
        if (begin < from)
            begin = from;
        if (end > to)
            end = to;
        // Whole words of marks, four at a time, 32-aligned: the region's
        // own 256 marks; the pages outside [begin, end) are left out one by
        // one. A mark is any byte that is not zero.
        for (glui32 p = begin & ~31u; p < end; p += 32) {
            uint64_t words[4];
            std::memcpy(words, vm->page_marks + p, sizeof words);
            if ((words[0] | words[1] | words[2] | words[3]) == 0)
                continue;
            for (glui32 j = 0; j < 4; j++) {
                uint64_t marked = nonzero_bytes(words[j]);
                glui32 at = p + 8 * j;
                while (marked != 0) {
                    glui32 page = at + first_byte(marked);
                    marked = without_first_bit(marked);
                    if (page - begin < end - begin && !visit(page))
                        return false;
                }
            }
        }
        return true;
    });
}

// Clears the marks of every region that [from, to) reaches, whole: a page
// mark never stands without its region's. Pages of those regions outside
// the range are below RAM, where nothing is stored, or beyond the end of
// memory, which comes back zero and without a copy when memory grows.
void clear_marks(glui32 from, glui32 to)
{
    // The decoding cache looks at the marks too.
    check_decoding_table();
    for_each_marked_region(from, to, [](glui32 r) {
        std::memset(vm->page_marks + (static_cast<size_t>(r) << region_page_shift), 0, size_t(1) << region_page_shift);
        vm->region_marks[r] = 0;
        return true;
    });
}

bool grow(void **block, glui32 *room, glui32 need, size_t unit)
{
    if (need <= *room)
        return true;
    uint64_t want = *room ? *room : 16;
    while (want < need)
        want *= 2;
    if (want > 0xFFFFFFFFu)
        want = need;
    void *p = vm_realloc(*block, static_cast<size_t>(want) * unit);
    if (!p)
        return false;
    *block = p;
    *room = static_cast<glui32>(want);
    return true;
}

// A copy that nothing holds goes to the session's spare copies, which the
// next copies are taken from.
void free_copy(PageCopy *c)
{
    c->page = 0;
    std::memcpy(c->bytes, &persist->spare_copies, sizeof persist->spare_copies);
    persist->spare_copies = c;
}

// The generations in which the retired copies left the record.
glui32 *retired_died(const PageRecord &rec) { return reinterpret_cast<glui32 *>(rec.retired + rec.retired_capacity); }

// Makes room for `need` retired copies and their generations, with a
// quarter more; false when memory runs out.
bool grow_retired(PageRecord &rec, glui32 need)
{
    if (need <= rec.retired_capacity)
        return true;
    constexpr size_t unit = sizeof(PageCopy *) + sizeof(glui32);
    uint64_t want = uint64_t{need} + need / 4 + 16;
    if (want > 0xFFFFFFFFu / unit)
        return false;
    void *p = vm_realloc(rec.retired, static_cast<size_t>(want) * unit);
    if (!p)
        return false;
    PageCopy **block = static_cast<PageCopy **>(p);
    std::memmove(block + want, block + rec.retired_capacity, rec.retired_end * sizeof(glui32));
    rec.retired = block;
    rec.retired_capacity = static_cast<glui32>(want);
    return true;
}

// The generations of the oldest and the newest state of the chain that
// hold copies; false when none does. Those states are the newest of the
// chain (the coded ones come only from a session snapshot, which replaces
// the chain), newest first, and their generations go down.
bool held_generations(glui32 &oldest, glui32 &newest)
{
    const UndoState *chain = persist->undo;
    glui32 n = persist->undo_count;
    if (n == 0 || chain[0].coded)
        return false;
    while (chain[n - 1].coded)
        n--;
    newest = chain[0].generation;
    oldest = chain[n - 1].generation;
    return true;
}

// A copy leaves the record in generation `gen`: it is kept while a state
// names a generation it stood in, which can only be the newest state
// (`held` when there is one) or an older one.
void retire_copy(PageRecord &rec, PageCopy *c, glui32 gen, bool held, glui32 newest)
{
    if (held && newest >= c->born) {
        retired_died(rec)[rec.retired_end] = gen;
        rec.retired[rec.retired_end++] = c;
    } else {
        free_copy(c);
    }
}

// Before the generations run out, each is numbered again by its place
// among those that states name and the record's own (twice the count of
// those below it, and one more for one of them), which keeps every
// comparison with those.
void renumber_generations(PageRecord &rec)
{
    glui32 named[undo_store_size + 1];
    glui32 n = 0;
    for (glui32 i = 0; i < persist->undo_count; i++)
        if (!persist->undo[i].coded)
            named[n++] = persist->undo[i].generation;
    named[n++] = rec.generation;
    for (glui32 i = 1; i < n; i++)
        for (glui32 j = i; j > 0 && named[j - 1] > named[j]; j--)
            std::swap(named[j - 1], named[j]);
    n = static_cast<glui32>(std::unique(named, named + n) - named);
    auto renumber = [&](glui32 &g) {
        glui32 below = static_cast<glui32>(std::lower_bound(named, named + n, g) - named);
        g = 2 * below + (below < n && named[below] == g ? 1 : 0);
    };
    for (glui32 i = 0; i < rec.count; i++)
        renumber(rec.pages[i]->born);
    glui32 *died = retired_died(rec);
    for (glui32 i = rec.retired_first; i < rec.retired_end; i++) {
        renumber(rec.retired[i]->born);
        renumber(died[i]);
    }
    for (glui32 i = 0; i < persist->undo_count; i++)
        if (!persist->undo[i].coded)
            renumber(persist->undo[i].generation);
    renumber(rec.generation);
}

// The page's bounds in a memory of `size` bytes: [lo, hi), empty for a page
// below RAM or beyond the end.
void page_bounds(glui32 page, glui32 size, glui32 &lo, glui32 &hi)
{
    lo = page << page_shift;
    uint64_t top = (static_cast<uint64_t>(page) + 1) << page_shift;
    hi = top < size ? static_cast<glui32>(top) : size;
    if (lo < vm->ram_start)
        lo = vm->ram_start;
    if (lo > hi)
        lo = hi;
}

// Whether memory's bytes [lo, hi), inside a page, are the image's.
bool as_in_image(glui32 lo, glui32 hi)
{
    const unsigned char *now = vm->memory + lo;
    glui32 m = 0;  // the bytes below EXTSTART
    if (lo < vm->ext_start) {
        m = (hi < vm->ext_start ? hi : vm->ext_start) - lo;
        if (std::memcmp(now, vm->original_ram + (lo - vm->ram_start), m) != 0)
            return false;
    }
    return m == hi - lo || (now[m] == 0 && std::memcmp(now + m, now + m + 1, hi - lo - m - 1) == 0);
}

// The differences from the image of the bytes [lo, hi) of a page, at most a
// page, whose bytes are at `now`.
void page_differences(glui32 lo, glui32 hi, const unsigned char *now, unsigned char *diff)
{
    glui32 n = hi - lo;
    glui32 m = 0;  // the bytes below EXTSTART
    if (lo < vm->ext_start) {
        m = (hi < vm->ext_start ? hi : vm->ext_start) - lo;
        const unsigned char *orig = vm->original_ram + (lo - vm->ram_start);
        glui32 i = 0;
        for (; i + 8 <= m; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, now + i, 8);
            std::memcpy(&b, orig + i, 8);
            a ^= b;
            std::memcpy(diff + i, &a, 8);
        }
        for (; i < m; i++)
            diff[i] = now[i] ^ orig[i];
    }
    std::memcpy(diff + m, now + m, n - m);
}

// The first non-zero byte of diff[from, n), or n; eight at a time.
glui32 next_nonzero(const unsigned char *diff, glui32 from, glui32 n)
{
    for (uint64_t w; n - from >= 8; from += 8) {
        std::memcpy(&w, diff + from, 8);
        if (w != 0)
            return from + first_byte(w);
    }
    while (from < n && diff[from] == 0)
        from++;
    return from;
}

// The last non-zero byte of diff[0, n), which holds one; eight at a time.
glui32 last_nonzero(const unsigned char *diff, glui32 n)
{
    for (uint64_t w; n >= 8; n -= 8) {
        std::memcpy(&w, diff + n - 8, 8);
        if (w != 0)
            return n - 8 + last_byte(w);
    }
    while (diff[n - 1] == 0)
        n--;
    return n - 1;
}

// One page's part of the coding: the differences from begin to end, the
// first and last that are not zero, with the runs of zeros between them.
struct PageCoding {
    glui32 begin;
    glui32 end;
    glui32 length;
    // Changed bytes are copied eight at a time, each word whole: room for
    // the bytes written beyond the coding's end.
    unsigned char bytes[page_coding_max + 8];
};

// Codes the copy of a page in a memory of `size` bytes; false when it is as
// in the image.
bool code_page(const PageCopy &copy, glui32 size, PageCoding &out)
{
    glui32 lo, hi;
    page_bounds(copy.page, size, lo, hi);
    if (lo >= hi)
        return false;
    glui32 n = hi - lo;
    unsigned char diff[page_size];
    page_differences(lo, hi, copy.bytes + (lo & (page_size - 1)), diff);
    glui32 first = next_nonzero(diff, 0, n);
    if (first == n)
        return false;
    glui32 last = last_nonzero(diff, n);

    unsigned char *coding = out.bytes;
    glui32 length = 0;
    glui32 end = last + 1;
    for (glui32 i = first;;) {
        // diff[i] is not zero: the changed bytes from here on.
        bool whole = true;
        for (uint64_t w; whole && end - i >= 8;) {
            std::memcpy(&w, diff + i, 8);
            std::memcpy(coding + length, &w, 8);
            uint64_t zeros = zero_bytes(w);
            glui32 k = zeros ? first_byte(zeros) : 8;
            length += k;
            i += k;
            whole = k == 8;
        }
        while (whole && i < end && diff[i] != 0)
            coding[length++] = diff[i++];
        if (i == end)
            break;
        // A run inside the page ends at a non-zero byte, at last at diff[last].
        glui32 j = next_nonzero(diff, i + 1, last);
        coding[length++] = 0;
        coding[length++] = static_cast<unsigned char>(j - i - 1);
        i = j;
    }
    out.begin = lo + first;
    out.end = lo + end;
    out.length = length;
    return true;
}

// A copy of memory's page, or null when memory runs out; not in the record yet.
[[gnu::always_inline]] inline PageCopy *copy_page(glui32 page, glui32 lo, glui32 hi)
{
    PageCopy *c = persist->spare_copies;
    if (c)
        std::memcpy(&persist->spare_copies, c->bytes, sizeof persist->spare_copies);
    else if (!(c = static_cast<PageCopy *>(vm_malloc(sizeof(PageCopy)))))
        return nullptr;
    c->page = page;
    glui32 at = lo & (page_size - 1);
    glui32 n = hi - lo;
    if (n < page_size) {
        std::memset(c->bytes, 0, at);
        std::memset(c->bytes + at + n, 0, page_size - at - n);
    }
    std::memcpy(c->bytes + at, vm->memory + lo, n);
    return c;
}

// Takes the pages marked since the last update into the record. False when
// memory ran out; the record and the marks then stay as they were.
//
// Between updates every page holds the bytes of its copy, or the image's
// when it has none: a page that nothing marked holds them still, but for
// the first three bytes, which a store of up to four bytes into the page
// before may have reached.
bool update_changes()
{
    PageRecord &rec = *persist->record;
    if (rec.generation >= page_generation_limit)
        renumber_generations(rec);
    glui32 pages = memory_pages(vm->end_mem);
    glui32 first = page_of(vm->ram_start);
    static constexpr glui32 no_pages = ~0u;
    const glui32 *numbers = rec.numbers ? rec.numbers : &no_pages;
    glui32 count = rec.count;
    // A new copy takes the place of the one before at once, which goes to
    // the end of the retired copies (there is room for the whole record)
    // until the update is through; the copies of pages new to the record
    // wait in `inserts`, in address order.
    glui32 retired_from = rec.retired_end;
    PageCopy **inserts = nullptr;
    glui32 insert_count = 0, insert_room = 0;
    glui32 k = 0;         // the next copy of the record
    glui32 seen = first;  // pages below this one are looked at already
    bool any = false;

    // A page that may have changed (in its first three bytes only when it
    // is the unmarked successor of a marked page): its copy stays if memory
    // still holds those bytes, otherwise a new copy goes in its place, or in
    // its own for a page without a copy, unless that page holds the image's
    // bytes. (A page that had a copy and is now as in the image keeps a
    // copy, whose coding is empty.)
    auto look_at = [&](glui32 page, bool successor) __attribute__((always_inline)) {
        while (numbers[k] < page)
            k++;
        PageCopy *copy = numbers[k] == page ? rec.pages[k] : nullptr;
        glui32 lo, hi;
        page_bounds(page, vm->end_mem, lo, hi);
        if (lo >= hi)
            return true;
        bool same;
        if (successor) {
            // At most three bytes.
            glui32 reach = (page << page_shift) + 3;
            glui32 n = (reach < hi ? reach : hi) - lo;
            static constexpr unsigned char zeros[3] = {};
            const unsigned char *now = vm->memory + lo;
            const unsigned char *was = copy                   ? copy->bytes + (lo & (page_size - 1))
                                       : lo + n <= vm->ext_start ? vm->original_ram + (lo - vm->ram_start)
                                       : lo >= vm->ext_start     ? zeros
                                                                 : nullptr;
            if (was) {
                same = now[0] == was[0] && (n < 2 || now[1] == was[1]) && (n < 3 || now[2] == was[2]);
            } else {
                // EXTSTART falls among them.
                same = true;
                for (glui32 a = lo; same && a < lo + n; a++)
                    same = vm->memory[a] == (a < vm->ext_start ? vm->original_ram[a - vm->ram_start] : 0);
            }
        } else {
            same = copy ? std::memcmp(vm->memory + lo, copy->bytes + (lo & (page_size - 1)), hi - lo) == 0
                        : as_in_image(lo, hi);
        }
        if (same)
            return true;
        PageCopy *fresh = copy_page(page, lo, hi);
        if (!fresh)
            return false;
        fresh->born = rec.generation + 1;
        if (copy) {
            rec.retired[rec.retired_end++] = copy;
            rec.pages[k] = fresh;
            return true;
        }
        if (grow(reinterpret_cast<void **>(&inserts), &insert_room, insert_count + 1, sizeof(PageCopy *))) {
            inserts[insert_count++] = fresh;
            return true;
        }
        free_copy(fresh);
        return false;
    };
    // A marked page, and the next one, whose first bytes a store of several
    // bytes may have reached.
    bool ok = for_each_mark(first, pages, [&](glui32 p) {
        any = true;
        if (p >= seen && !look_at(p, false))
            return false;
        seen = p + 1;
        if (p + 1 < pages && !vm->page_marks[p + 1]) {
            if (!look_at(p + 1, true))
                return false;
            seen = p + 2;
        }
        return true;
    });
    if (!any)
        return true;
    // Room for the copies of new pages, and after the retired copies for the
    // record that will be, made from the room of retired copies gone first
    // or else anew. The copies still held move down only once those gone
    // are at least as many, so that each moves once for every copy that
    // left before it, not once a turn; until then the block grows.
    glui32 total = count + insert_count;
    if (ok && rec.retired_end + total > rec.retired_capacity && rec.retired_first > 0 &&
        rec.retired_first >= rec.retired_end - rec.retired_first) {
        glui32 gone = rec.retired_first;
        rec.retired_end -= gone;
        retired_from -= gone;
        std::memmove(rec.retired, rec.retired + gone, rec.retired_end * sizeof(PageCopy *));
        glui32 *died = retired_died(rec);
        std::memmove(died, died + gone, rec.retired_end * sizeof(glui32));
        rec.retired_first = 0;
    }
    if (ok && insert_count > 0)
        ok = grow(reinterpret_cast<void **>(&rec.pages), &rec.capacity, total, sizeof(PageCopy *)) &&
             grow(reinterpret_cast<void **>(&rec.numbers), &rec.numbers_capacity, total + 1, sizeof(glui32));
    if (ok)
        ok = grow_retired(rec, rec.retired_end + total);
    if (!ok) {
        // The record stands as it was: the new copies go, and the copies
        // they replaced come back.
        for (glui32 i = retired_from; i < rec.retired_end; i++) {
            PageCopy *old = rec.retired[i];
            glui32 at = static_cast<glui32>(std::lower_bound(rec.numbers, rec.numbers + count, old->page) - rec.numbers);
            free_copy(rec.pages[at]);
            rec.pages[at] = old;
        }
        rec.retired_end = retired_from;
        for (glui32 i = 0; i < insert_count; i++)
            free_copy(inserts[i]);
        vm_free(inserts);
        return false;
    }
    if (rec.retired_end > retired_from || insert_count > 0) {
        glui32 gen = ++rec.generation;
        // The copies replaced are kept only for a state that holds them.
        glui32 oldest, newest;
        bool held = held_generations(oldest, newest);
        glui32 *died = retired_died(rec);
        glui32 kept = retired_from;
        for (glui32 i = retired_from; i < rec.retired_end; i++) {
            PageCopy *c = rec.retired[i];
            if (held && newest >= c->born) {
                died[kept] = gen;
                rec.retired[kept++] = c;
            } else {
                free_copy(c);
            }
        }
        rec.retired_end = kept;
        if (insert_count > 0) {
            // The copies of new pages go in from the end, each after the
            // copies of the pages below it.
            glui32 to = total, from = count;
            for (glui32 i = insert_count; i-- > 0;) {
                PageCopy *c = inserts[i];
                while (from > 0 && rec.numbers[from - 1] > c->page) {
                    --to, --from;
                    rec.pages[to] = rec.pages[from];
                    rec.numbers[to] = rec.numbers[from];
                }
                --to;
                rec.pages[to] = c;
                rec.numbers[to] = c->page;
            }
            rec.count = total;
            rec.numbers[total] = no_pages;
        }
    }
    vm_free(inserts);
    clear_marks(first, pages);
    return true;
}

// Writes the memory size and the coding of a memory of `size` bytes that
// is as the image but for the copies.
bool write_coding(SaveSink &sink, glui32 size, PageCopy *const *copies, glui32 count)
{
    // A buffer takes the whole coding at once rather than growing step by
    // step (a memory of gigabytes codes to tens of megabytes).
    uint64_t bound = memory_coding_bound(size, count);
    if (bound <= 0xFFFFFFFFu - sink.position && !sink_reserve(sink, bound))
        return false;
    unsigned char staged[4096];
    glui32 used = 0;
    store_be4(staged, size);
    used = 4;
    glui32 prev = vm->ram_start;
    PageCoding coding;
    for (glui32 i = 0; i < count; i++) {
        if (!code_page(*copies[i], size, coding))
            continue;
        for (glui32 run = coding.begin - prev; run > 0;) {
            glui32 k = run < 256 ? run : 256;
            if (used + 2 > sizeof staged) {
                if (!sink_write(sink, staged, used))
                    return false;
                used = 0;
            }
            staged[used++] = 0;
            staged[used++] = static_cast<unsigned char>(k - 1);
            run -= k;
        }
        if (sizeof staged - used < coding.length) {
            if (!sink_write(sink, staged, used))
                return false;
            used = 0;
        }
        std::memcpy(staged + used, coding.bytes, coding.length);
        used += coding.length;
        prev = coding.end;
    }
    return sink_write(sink, staged, used);
}

#ifndef NDEBUG
// Memories larger than this are not checked: the full coding walks all of it.
constexpr glui32 reference_limit = 64u << 20;

// The safety net of debug builds: the coding kept page by page must be the
// full coding, byte for byte. A store that did not mark its page shows here.
void check_against_reference()
{
    if (vm->end_mem > reference_limit)
        return;
    SaveSink kept, ref;
    sink_open_buffer(kept);
    sink_open_buffer(ref);
    // Every retired copy is held by a state of the chain, in the order the
    // copies left, with room after them for the whole record.
    const PageRecord &rec = *persist->record;
    bool kept_right = rec.retired_capacity >= rec.retired_end + rec.count;
    const glui32 *died = retired_died(rec);
    for (glui32 i = rec.retired_first; kept_right && i < rec.retired_end; i++) {
        const PageCopy *c = rec.retired[i];
        bool held = false;
        for (glui32 j = 0; j < persist->undo_count; j++) {
            const UndoState &state = persist->undo[j];
            held = held || (!state.coded && c->born <= state.generation && state.generation < died[i]);
        }
        kept_right = held && (i == rec.retired_first || died[i - 1] <= died[i]);
    }
    if (!kept_right) {
        std::fprintf(stderr, "Vellum internal error: the retired page copies are not those the undo chain holds.\n");
        std::abort();
    }
    if (write_coding(kept, vm->end_mem, rec.pages, rec.count) && encode_memory_reference(ref) == 0 &&
        (ref.length != kept.length || std::memcmp(ref.buffer, kept.buffer, kept.length) != 0)) {
        glui32 at = 0;
        while (at < kept.length && at < ref.length && ref.buffer[at] == kept.buffer[at])
            at++;
        std::fprintf(stderr,
                     "Vellum internal error: the memory coding kept by page differs from the full coding "
                     "at byte %u of %u (%u): a store into memory did not mark its page.\n",
                     at, kept.length, ref.length);
        std::abort();
    }
    sink_release(kept);
    sink_release(ref);
}
#endif

}  // namespace

void reset_memory_changes()
{
    PageRecord &rec = *persist->record;
    for (glui32 i = 0; i < rec.count; i++)
        free_copy(rec.pages[i]);
    for (glui32 i = rec.retired_first; i < rec.retired_end; i++)
        free_copy(rec.retired[i]);
    vm_free(rec.pages);
    vm_free(rec.numbers);
    vm_free(rec.retired);
    glui32 generation = rec.generation;
    rec = PageRecord{};
    // States taken before are gone; the generations go on from where they were.
    rec.generation = generation;
    while (PageCopy *c = persist->spare_copies) {
        std::memcpy(&persist->spare_copies, c->bytes, sizeof persist->spare_copies);
        vm_free(c);
    }
}

Persistence *persistence_new()
{
    Persistence *p = new (std::nothrow) Persistence;
    if (!p)
        return nullptr;
    p->record = new (std::nothrow) PageRecord{};
    if (!p->record) {
        delete p;
        return nullptr;
    }
    return p;
}

void persistence_delete(Persistence *p)
{
    if (!p)
        return;
    Persistence *outer = persist;
    persist = p;
    release_undo_store();
    reset_memory_changes();
    persist = outer == p ? nullptr : outer;
    delete p->record;
    delete p;
}

void memory_shrunk(glui32 new_size)
{
    PageRecord &rec = *persist->record;
    auto beyond = [&] {
        return rec.count > 0 && (static_cast<uint64_t>(rec.pages[rec.count - 1]->page) + 1) << page_shift > new_size;
    };
    if (!beyond())
        return;
    if (rec.generation >= page_generation_limit)
        renumber_generations(rec);
    glui32 oldest, newest;
    bool held = held_generations(oldest, newest);
    glui32 gen = ++rec.generation;
    while (beyond()) {
        // A page cut in two is looked at again for what is left of it.
        PageCopy *c = rec.pages[--rec.count];
        rec.numbers[rec.count] = ~0u;
        if (c->page << page_shift < new_size)
            mark_page(c->page << page_shift);
        retire_copy(rec, c, gen, held, newest);
    }
}

void clear_memory_from(glui32 from)
{
    if (from >= vm->end_mem)
        return;
    if (!update_changes()) {
        // Without the record, every page that is not zero is cleared.
        for (glui32 lo = from; lo < vm->end_mem;) {
            glui32 hi = (page_of(lo) + 1) << page_shift;
            if (hi == 0 || hi > vm->end_mem)
                hi = vm->end_mem;
            const unsigned char *p = vm->memory + lo;
            if (p[0] != 0 || std::memcmp(p, p + 1, hi - lo - 1) != 0)
                write_unprotected(lo, nullptr, hi - lo);
            lo = hi;
        }
        return;
    }
    const PageRecord &rec = *persist->record;
    for (glui32 i = 0; i < rec.count; i++) {
        glui32 lo, hi;
        page_bounds(rec.pages[i]->page, vm->end_mem, lo, hi);
        if (hi > from) {
            if (lo < from)
                lo = from;
            write_unprotected(lo, nullptr, hi - lo);
        }
    }
#ifndef NDEBUG
    if (update_changes())
        check_against_reference();
#endif
}

int encode_memory_state(SaveSink &sink)
{
    if (!update_changes())
        return 1;
#ifndef NDEBUG
    check_against_reference();
#endif
    const PageRecord &rec = *persist->record;
    return write_coding(sink, vm->end_mem, rec.pages, rec.count) ? 0 : 1;
}

bool hold_memory_pages(glui32 &size, glui32 &generation)
{
    if (!update_changes())
        return false;
#ifndef NDEBUG
    check_against_reference();
#endif
    size = vm->end_mem;
    generation = persist->record->generation;
    return true;
}

void memory_pages_released(bool newest)
{
    PageRecord &rec = *persist->record;
    glui32 *died = retired_died(rec);
    glui32 oldest_held, newest_held;
    if (!held_generations(oldest_held, newest_held)) {
        for (glui32 i = rec.retired_first; i < rec.retired_end; i++)
            free_copy(rec.retired[i]);
        rec.retired_first = rec.retired_end = 0;
    } else if (newest) {
        // The copies made after the newest state that is left.
        glui32 kept = rec.retired_first;
        for (glui32 i = rec.retired_first; i < rec.retired_end; i++) {
            PageCopy *c = rec.retired[i];
            if (c->born > newest_held) {
                free_copy(c);
            } else {
                died[kept] = died[i];
                rec.retired[kept++] = c;
            }
        }
        rec.retired_end = kept;
    } else {
        // The copies that left before the oldest state that is left: they
        // come first.
        while (rec.retired_first < rec.retired_end && died[rec.retired_first] <= oldest_held)
            free_copy(rec.retired[rec.retired_first++]);
    }
}

bool held_memory_pages(glui32 generation, PageCopy **&copies, glui32 &count)
{
    const PageRecord &rec = *persist->record;
    glui32 room = rec.count + (rec.retired_end - rec.retired_first);
    PageCopy **held = static_cast<PageCopy **>(vm_malloc((room ? room : 1) * sizeof(PageCopy *)));
    if (!held)
        return false;
    glui32 n = 0;
    for (glui32 i = 0; i < rec.count; i++)
        if (rec.pages[i]->born <= generation)
            held[n++] = rec.pages[i];
    bool sorted = true;
    const glui32 *died = retired_died(rec);
    for (glui32 i = rec.retired_first; i < rec.retired_end; i++) {
        PageCopy *c = rec.retired[i];
        if (c->born <= generation && generation < died[i]) {
            held[n++] = c;
            sorted = false;
        }
    }
    // A page stood in each generation with one copy at most.
    if (!sorted)
        std::sort(held, held + n, [](const PageCopy *a, const PageCopy *b) { return a->page < b->page; });
    copies = held;
    count = n;
    return true;
}

bool current_memory_pages(const UndoState &state, PageCopy **&copies, glui32 &count)
{
    return update_changes() && held_memory_pages(state.generation, copies, count);
}

void restore_memory_pages(PageCopy *const *copies, glui32 count)
{
    const PageRecord &rec = *persist->record;
    unsigned char page[page_size];
    // The pages that differ now (the record's) and those that differed
    // then (the copies), each once, in address order.
    for (glui32 i = 0, k = 0; i < count || k < rec.count;) {
        const PageCopy *then = nullptr;
        glui32 p;
        if (k == rec.count || (i < count && copies[i]->page <= rec.numbers[k])) {
            then = copies[i++];
            p = then->page;
            if (k < rec.count && rec.numbers[k] == p)
                k++;
        } else {
            p = rec.numbers[k++];
        }
        glui32 lo, hi;
        page_bounds(p, vm->end_mem, lo, hi);
        if (lo >= hi)
            continue;
        glui32 n = hi - lo;
        const unsigned char *want;
        if (then) {
            want = then->bytes + (lo & (page_size - 1));
        } else {
            glui32 m = lo < vm->ext_start ? (hi < vm->ext_start ? hi : vm->ext_start) - lo : 0;
            std::memcpy(page, vm->original_ram + (lo - vm->ram_start), m);
            std::memset(page + m, 0, n - m);
            want = page;
        }
        if (vm->protect_start < vm->protect_end && lo < vm->protect_end && hi > vm->protect_start) {
            // The protected bytes stay as they are.
            if (want != page) {
                std::memcpy(page, want, n);
                want = page;
            }
            glui32 plo = vm->protect_start > lo ? vm->protect_start : lo;
            glui32 phi = vm->protect_end < hi ? vm->protect_end : hi;
            std::memcpy(page + (plo - lo), vm->memory + plo, phi - plo);
        }
        if (std::memcmp(vm->memory + lo, want, n) != 0)
            std::memcpy(mark_written(lo, n), want, n);
    }
}

void skip_page_generations(glui32 to)
{
    PageRecord &rec = *persist->record;
    if (rec.generation < to)
        rec.generation = to;
}

uint64_t memory_coding_bound(glui32 size, glui32 count)
{
    // The size word, two bytes for each run of up to 256 unchanged bytes,
    // and each page's longest coding.
    return 4 + 2 * ((uint64_t{size} + 255) / 256) + uint64_t{count} * page_coding_max;
}

int encode_memory_pages(SaveSink &sink, glui32 size, PageCopy *const *copies, glui32 count)
{
    return write_coding(sink, size, copies, count) ? 0 : 1;
}

// ---- The full coding ------------------------------------------------------

void run_begin(RunEncoder &enc)
{
    enc.zeros = 0;
    enc.used = 0;
}

static bool run_flush(RunEncoder &enc, SaveSink &sink)
{
    bool ok = sink_write(sink, enc.out, enc.used);
    enc.used = 0;
    return ok;
}

static bool run_emit(RunEncoder &enc, SaveSink &sink, unsigned char b)
{
    if (enc.used == sizeof enc.out && !run_flush(enc, sink))
        return false;
    enc.out[enc.used++] = b;
    return true;
}

bool run_put(RunEncoder &enc, SaveSink &sink, const unsigned char *diffs, glui32 count)
{
    for (glui32 i = 0; i < count; i++) {
        unsigned char d = diffs[i];
        if (d == 0) {
            // Unchanged bytes come in long runs: step over them eight at a time.
            glui32 j = i + 1;
            for (uint64_t word; count - j >= 8; j += 8) {
                std::memcpy(&word, diffs + j, 8);
                if (word != 0)
                    break;
            }
            while (j < count && diffs[j] == 0)
                j++;
            enc.zeros += j - i;
            i = j - 1;
            continue;
        }
        while (enc.zeros > 0) {
            glui32 k = enc.zeros < 256 ? enc.zeros : 256;
            if (!run_emit(enc, sink, 0) || !run_emit(enc, sink, static_cast<unsigned char>(k - 1)))
                return false;
            enc.zeros -= k;
        }
        if (!run_emit(enc, sink, d))
            return false;
    }
    return true;
}

bool run_end(RunEncoder &enc, SaveSink &sink)
{
    // Unchanged memory at the end costs nothing.
    enc.zeros = 0;
    return run_flush(enc, sink);
}

int encode_memory_reference(SaveSink &sink)
{
    if (!sink_write_word(sink, vm->end_mem))
        return 1;
    RunEncoder enc;
    run_begin(enc);
    unsigned char block[8192];
    glui32 addr = vm->ram_start;
    // Below EXTSTART: the difference from the image.
    while (addr < vm->ext_start) {
        glui32 n = vm->ext_start - addr < sizeof block ? vm->ext_start - addr : static_cast<glui32>(sizeof block);
        for (glui32 i = 0; i < n; i++)
            block[i] = vm->memory[addr + i] ^ vm->original_ram[addr - vm->ram_start + i];
        if (!run_put(enc, sink, block, n))
            return 1;
        addr += n;
    }
    // From EXTSTART on: the bytes themselves.
    if (vm->end_mem > addr && !run_put(enc, sink, vm->memory + addr, vm->end_mem - addr))
        return 1;
    return run_end(enc, sink) ? 0 : 1;
}

// ---- Decoding ----------------------------------------------------------------

int decode_memory_state(SaveSource &source, glui32 length, PendingState &state)
{
    if (state.have_memory || length < 4)
        return 1;
    const unsigned char *data;
    unsigned char *owned;
    if (!source_take(source, length, &data, &owned))
        return 1;
    int result = 1;
    glui32 new_size = load_be4(data);
    // A size that memory could never have had is a damaged file, not a
    // reason to stop the game.
    if (new_size >= vm->initial_end_mem && (new_size & 0xFF) == 0) {
        glui32 span = new_size - vm->ram_start;
        // The coding must stay inside the chunk and inside memory.
        uint64_t extent = 0;
        bool ok = true;
        for (glui32 i = 4; i < length;) {
            if (extent >= span) {
                ok = false;
                break;
            }
            unsigned char b = data[i++];
            if (b != 0) {
                extent++;
                continue;
            }
            if (i >= length) {
                ok = false;
                break;
            }
            extent += static_cast<glui32>(data[i++]) + 1;
        }
        if (ok) {
            // The coding is kept as it is and applied run by run, so that
            // memory the file describes as unchanged costs nothing here.
            state.have_memory = true;
            state.mem_size = new_size;
            state.memory_coding = data + 4;
            state.memory_coding_length = length - 4;
            state.memory_owned = owned;
            owned = nullptr;
            result = 0;
        }
    }
    if (owned)
        vm_free(owned);
    return result;
}
