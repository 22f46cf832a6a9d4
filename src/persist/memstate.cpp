// Memory as saved games and snapshots keep it: the memory size, then one
// difference byte per address from ram_start (the byte XOR the image's byte
// below EXTSTART, the byte itself above), run-length coded.
//
// The coding is kept ready page by page. Every page that differs from the
// image has a record: where its first and last differing bytes lie, and the
// coding of the differences between them. Between two records lie only
// unchanged bytes, one run of zero differences, and after the last record
// nothing is written. A page keeps its record until the game marks it again
// (machine.h), so a snapshot costs the pages written since the one before,
// and copying the codings.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "persist/persist.h"
#include "persist/savestate.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/output.h"

// One page that differs from the image.
struct PageChange {
    glui32 begin;    // address of its first differing byte
    glui32 end;      // one past its last differing byte
    glui32 at;       // where the coding of [begin, end) lies in the pool
    glui32 length;   // its length
};

// The records in address order, and the pool that holds their codings.
struct ChangeList {
    PageChange *pages;
    glui32 count;
    glui32 capacity;
    unsigned char *pool;
    glui32 used;
    glui32 room;
};

thread_local constinit Persistence *persist = nullptr;

namespace {

// The longest coding of one page: a single zero between two non-zero
// differences costs two bytes.
constexpr glui32 page_coding_max = page_size + page_size / 2 + 2;

glui32 page_of(glui32 addr) { return addr >> page_shift; }

// The number of pages that hold memory: the last one may be partial.
glui32 memory_pages() { return static_cast<glui32>((static_cast<uint64_t>(vm->end_mem) + page_size - 1) >> page_shift); }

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

// Calls visit(page) for every marked page in [from, to), in order, stepping
// over unmarked regions at once and over unmarked stretches of a marked
// region 32 pages at a time.
template <typename Visit>
bool for_each_mark(glui32 from, glui32 to, Visit visit)
{
    return for_each_marked_region(from, to, [&](glui32 r) {
        glui32 p = r << region_page_shift;
        glui32 end = (r + 1) << region_page_shift;
        if (p < from)
            p = from;
        if (end > to)
            end = to;
        while (p < end) {
            if (p % 32 == 0 && end - p >= 32) {
                uint64_t w[4];
                std::memcpy(w, vm->page_marks + p, sizeof w);
                if ((w[0] | w[1] | w[2] | w[3]) == 0) {
                    p += 32;
                    continue;
                }
            }
            if (vm->page_marks[p] && !visit(p))
                return false;
            p++;
        }
        return true;
    });
}

// Clears the marks of every region that [from, to) reaches, whole: a page
// mark never stands without its region's. Pages of those regions outside
// the range are below RAM, where nothing is stored, or beyond the end of
// memory, which comes back zero and without a record when memory grows.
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
    uint64_t want = *room ? *room : 64;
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

bool add_record(ChangeList &list, const PageChange &c, const unsigned char *coding)
{
    if (!grow(reinterpret_cast<void **>(&list.pages), &list.capacity, list.count + 1, sizeof(PageChange)) ||
        !grow(reinterpret_cast<void **>(&list.pool), &list.room, list.used + c.length, 1))
        return false;
    PageChange &r = list.pages[list.count++];
    r = c;
    r.at = list.used;
    std::memcpy(list.pool + list.used, coding, c.length);
    list.used += c.length;
    return true;
}

// The differences of memory from the image over [lo, hi), at most a page.
void page_differences(glui32 lo, glui32 hi, unsigned char *diff)
{
    glui32 n = hi - lo;
    glui32 m = 0;  // the bytes below EXTSTART
    if (lo < vm->ext_start) {
        m = (hi < vm->ext_start ? hi : vm->ext_start) - lo;
        const unsigned char *now = vm->memory + lo;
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
    std::memcpy(diff + m, vm->memory + lo + m, n - m);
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

// The page's bounds in memory: [lo, hi), empty for a page below RAM.
void page_bounds(glui32 page, glui32 &lo, glui32 &hi)
{
    lo = page << page_shift;
    uint64_t top = (static_cast<uint64_t>(page) + 1) << page_shift;
    hi = top < vm->end_mem ? static_cast<glui32>(top) : vm->end_mem;
    if (lo < vm->ram_start)
        lo = vm->ram_start;
}

// Codes one page as memory holds it now and adds its record to `out`,
// unless it is as in the image. False when the list could not grow.
bool code_page(ChangeList &out, glui32 page)
{
    glui32 lo, hi;
    page_bounds(page, lo, hi);
    if (lo >= hi)
        return true;
    glui32 n = hi - lo;
    unsigned char diff[page_size];
    page_differences(lo, hi, diff);
    glui32 first = next_nonzero(diff, 0, n);
    if (first == n)
        return true;
    glui32 last = last_nonzero(diff, n);

    // Changed bytes are copied eight at a time, each word whole: the buffer
    // has room for the bytes written beyond the coding's end.
    unsigned char coding[page_coding_max + 8];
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
    return add_record(out, PageChange{lo + first, lo + last + 1, 0, length}, coding);
}

// Whether the first bytes of a page that a store into the page before can
// have reached differ from the image as its record (or its absence) says.
bool head_as_recorded(glui32 page, const PageChange *record)
{
    glui32 lo, hi;
    page_bounds(page, lo, hi);
    glui32 head = hi - lo < 3 ? hi - lo : 3;
    if (record && record->begin < lo + head)
        return false;  // the record's own bytes: code the page again
    unsigned char diff[page_size];
    page_differences(lo, lo + head, diff);
    return next_nonzero(diff, 0, head) == head;
}

// Takes the pages marked since the last update into the records. False when
// the new list could not be had; records and marks then stay as they were.
bool update_changes()
{
    glui32 pages = memory_pages();
    glui32 first = page_of(vm->ram_start);
    ChangeList &old = persist->lists[persist->current];
    ChangeList &out = persist->lists[1 - persist->current];
    out.count = 0;
    out.used = 0;
    glui32 k = 0;          // the next old record
    glui32 fresh = first;  // pages below this one are coded anew already
    bool any = false;

    // Old records of pages below `page` carry over as they are.
    auto keep_below = [&](glui32 page) {
        for (; k < old.count && page_of(old.pages[k].begin) < page; k++)
            if (!add_record(out, old.pages[k], old.pool + old.pages[k].at))
                return false;
        return true;
    };
    auto recode = [&](glui32 page, bool whole) {
        if (!keep_below(page))
            return false;
        const PageChange *record = k < old.count && page_of(old.pages[k].begin) == page ? &old.pages[k] : nullptr;
        if (!whole && head_as_recorded(page, record))
            return true;  // the record, if any, carries over
        if (record)
            k++;
        return code_page(out, page);
    };
    // A marked page, and the head of the next one, which a store of several
    // bytes may have reached.
    bool ok = for_each_mark(first, pages, [&](glui32 p) {
        any = true;
        if (p >= fresh && !recode(p, true))
            return false;
        fresh = p + 1;
        if (p + 1 < pages && !vm->page_marks[p + 1]) {
            if (!recode(p + 1, false))
                return false;
            fresh = p + 2;
        }
        return true;
    });
    if (!any)
        return true;
    if (!ok || !keep_below(pages))
        return false;
    clear_marks(first, pages);
    persist->current = 1 - persist->current;
    return true;
}

// The length of the coding of memory as the records describe it.
uint64_t coding_length()
{
    const ChangeList &list = persist->lists[persist->current];
    uint64_t length = 4;
    glui32 prev = vm->ram_start;
    for (glui32 i = 0; i < list.count; i++) {
        const PageChange &c = list.pages[i];
        length += 2 * ((static_cast<uint64_t>(c.begin - prev) + 255) / 256) + c.length;
        prev = c.end;
    }
    return length;
}

void write_coding(unsigned char *out)
{
    const ChangeList &list = persist->lists[persist->current];
    store_be4(out, vm->end_mem);
    out += 4;
    glui32 prev = vm->ram_start;
    for (glui32 i = 0; i < list.count; i++) {
        const PageChange &c = list.pages[i];
        for (glui32 run = c.begin - prev; run > 0;) {
            glui32 k = run < 256 ? run : 256;
            *out++ = 0;
            *out++ = static_cast<unsigned char>(k - 1);
            run -= k;
        }
        std::memcpy(out, list.pool + c.at, c.length);
        out += c.length;
        prev = c.end;
    }
}

#ifndef NDEBUG
// Memories larger than this are not checked: the full coding walks all of it.
constexpr glui32 reference_limit = 64u << 20;

// The safety net of debug builds: the coding kept page by page must be the
// full coding, byte for byte. A store that did not mark its page shows here.
void check_against_reference(const unsigned char *coding, glui32 length)
{
    if (vm->end_mem > reference_limit)
        return;
    SaveSink ref;
    sink_open_buffer(ref);
    if (encode_memory_reference(ref) == 0 &&
        (ref.length != length || std::memcmp(ref.buffer, coding, length) != 0)) {
        glui32 at = 0;
        while (at < length && at < ref.length && ref.buffer[at] == coding[at])
            at++;
        std::fprintf(stderr,
                     "Vellum internal error: the memory coding kept by page differs from the full coding "
                     "at byte %u of %u (%u): a store into memory did not mark its page.\n",
                     at, length, ref.length);
        std::abort();
    }
    sink_release(ref);
}

void check_changes()
{
    uint64_t length;
    if (!update_changes() || (length = coding_length()) > 0xFFFFFFFFu)
        return;
    unsigned char *coding = static_cast<unsigned char *>(vm_malloc(static_cast<size_t>(length)));
    if (!coding)
        return;
    write_coding(coding);
    check_against_reference(coding, static_cast<glui32>(length));
    vm_free(coding);
}
#endif

}  // namespace

void reset_memory_changes()
{
    for (int i = 0; i < 2; i++) {
        ChangeList &list = persist->lists[i];
        vm_free(list.pages);
        vm_free(list.pool);
        list = ChangeList{};
    }
    persist->current = 0;
}

Persistence *persistence_new()
{
    Persistence *p = new (std::nothrow) Persistence;
    if (!p)
        return nullptr;
    p->lists = new (std::nothrow) ChangeList[2]{};
    if (!p->lists) {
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
    delete[] p->lists;
    delete p;
}

void memory_shrunk(glui32 new_size)
{
    ChangeList &list = persist->lists[persist->current];
    while (list.count > 0 && list.pages[list.count - 1].end > new_size) {
        // A page cut in two is coded again from what is left of it.
        if (list.pages[list.count - 1].begin < new_size)
            mark_page(list.pages[list.count - 1].begin);
        list.count--;
    }
}

void clear_memory_from(glui32 from)
{
    if (from >= vm->end_mem)
        return;
    if (!update_changes()) {
        // Without the records, every page that is not zero is cleared.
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
    const ChangeList &list = persist->lists[persist->current];
    for (glui32 i = 0; i < list.count; i++) {
        const PageChange &c = list.pages[i];
        if (c.end > from) {
            glui32 lo = c.begin > from ? c.begin : from;
            write_unprotected(lo, nullptr, c.end - lo);
        }
    }
#ifndef NDEBUG
    check_changes();
#endif
}

int encode_memory_state(SaveSink &sink)
{
    if (!update_changes())
        return 1;
    uint64_t length = coding_length();
    if (length > 0xFFFFFFFFu)
        return 1;
    unsigned char *temp = nullptr;
    unsigned char *out = sink_claim(sink, static_cast<glui32>(length));
    if (!out && sink.kind == save_kind_stream)
        out = temp = static_cast<unsigned char *>(vm_malloc(static_cast<size_t>(length)));
    if (!out)
        return 1;
    write_coding(out);
#ifndef NDEBUG
    check_against_reference(out, static_cast<glui32>(length));
#endif
    if (temp) {
        bool ok = sink_write(sink, temp, static_cast<glui32>(length));
        vm_free(temp);
        if (!ok)
            return 1;
    }
    return 0;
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
