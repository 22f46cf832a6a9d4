// The memory image: header, allocation, loading, restart, resizing and the
// range checks behind every access of the game to its memory.
#include <new>

#include "vm/accel.h"
#include "vm/engine.h"
#include "vm/fatal.h"
#include "vm/heap.h"
#include "vm/host.h"
#include "vm/machine.h"
#include "vm/operands.h"
#include "vm/output.h"
#include "vm/veneer.h"

// Keeps one Glulx machine per thread in vm, which must be set before loading, writing, checking or
// restarting, since those act on whatever it points to. prepare_machine reads the header, sizes
// the arrays from it, copies the image in and saves its RAM part, then hands over to
// restart_machine, which also serves later restarts by putting that saved RAM back. Block writes
// go through mark_written, so the page and region marks record what changed. The end_mem field is
// both the limit for range checks and the size used to free or resize memory, so it has to match
// the allocation.
thread_local constinit Machine *vm = nullptr;

Machine *machine_new(const MachineHost *host)
{
    Machine *m = new (std::nothrow) Machine;
    if (!m)
        return nullptr;
    m->host = host;
    // Both kinds of marks in one mapping: a session costs the system one
    // mapping the fewer to make and to take down.
    m->page_marks = static_cast<unsigned char *>(vm_zeroed_alloc(page_mark_bytes + region_mark_bytes));
    m->region_marks = m->page_marks ? m->page_marks + page_mark_bytes : nullptr;
    m->engine = engine_cache_new();
    m->support = support_routines_new();
    m->strings = string_decoder_new();
    if (!m->page_marks || !m->region_marks || !m->engine || !m->support || !m->strings) {
        machine_delete(m);
        return nullptr;
    }
    return m;
}

void machine_delete(Machine *m)
{
    if (!m)
        return;
    Machine *outer = vm;
    vm = m;
    if (m->engine && m->support && m->strings)
        release_machine();
    engine_cache_delete(m->engine);
    support_routines_delete(m->support);
    string_decoder_delete(m->strings);
    vm_zeroed_free(m->page_marks, page_mark_bytes + region_mark_bytes);
    vm = outer == m ? nullptr : outer;
    delete m;
}

void use_image_buffer(const unsigned char *bytes, glui32 length)
{
    // Only the pointer is kept, so the bytes must stay valid for as long as the image may be read.
    // A null pointer makes read_image_bytes turn to the stream.
    vm->image_buffer = bytes;
    vm->image_buffer_length = bytes ? length : 0;
}

// Reads up to `length` bytes of the image at `offset`; the count read.
glui32 read_image_bytes(glui32 offset, unsigned char *buf, glui32 length)
{
    if (vm->image_buffer) {
        if (offset >= vm->image_buffer_length)
            return 0;
        // The test above keeps this subtraction from wrapping. With a 100-byte buffer, a request
        // for 28 bytes at offset 90 yields 10, and callers detect the short count.
        glui32 avail = vm->image_buffer_length - offset;
        glui32 n = length < avail ? length : avail;
        std::memcpy(buf, vm->image_buffer + offset, n);
        return n;
    }
    if (!vm->image_stream)
        return 0;
    // Offsets count from image_start, so the image may begin partway into the stream.
    glk_stream_set_position(vm->image_stream, static_cast<glsi32>(vm->image_start + offset), seekmode_Start);
    return glk_get_buffer_stream(vm->image_stream, reinterpret_cast<char *>(buf), length);
}

// Marks the range and returns where to write it. Nothing is checked here, so the caller must
// already know that the range lies in memory.
unsigned char *mark_written(glui32 addr, glui32 length)
{
    // A zero length would make length - 1 wrap and mark far too much.
    if (length > 0) {
        glui32 last = addr + (length - 1);
        // Both end pages count: a write that starts in page 2 and ends in page 4 marks 4 - 2 + 1 =
        // 3 pages.
        std::memset(vm->page_marks + (addr >> page_shift), 1, (last >> page_shift) - (addr >> page_shift) + 1);
        std::memset(vm->region_marks + (addr >> region_shift), 1, (last >> region_shift) - (addr >> region_shift) + 1);
    }
    return vm->memory + addr;
}

void set_protected_range(glui32 start, glui32 length)
{
    // An empty range is stored as 0, 0 whatever its start, so tests for start below end see no
    // protection.
    if (length == 0) {
        vm->protect_start = 0;
        vm->protect_end = 0;
    } else {
        vm->protect_start = start;
        vm->protect_end = start + length;
    }
}

// Writes [lo, hi) from bytes, which holds the bytes from `from` on, or
// zeros when it is null.
static void write_span(glui32 lo, glui32 hi, const unsigned char *bytes, glui32 from)
{
    unsigned char *to = mark_written(lo, hi - lo);
    if (bytes)
        std::memcpy(to, bytes + (lo - from), hi - lo);
    else
        std::memset(to, 0, hi - lo);
}

void write_unprotected(glui32 addr, const unsigned char *bytes, glui32 n)
{
    glui32 end = addr + n;
    // Writes only the parts outside the protected range. For 50 bytes at 100 with 120 to 130
    // protected, [100, 120) and [130, 150) are written, the second from source offset 30. A write
    // wholly inside the range changes nothing.
    if (vm->protect_start < vm->protect_end && vm->protect_start < end && vm->protect_end > addr) {
        if (vm->protect_start > addr)
            write_span(addr, vm->protect_start, bytes, addr);
        if (vm->protect_end < end)
            write_span(vm->protect_end, end, bytes, addr);
        return;
    }
    write_span(addr, end, bytes, addr);
}

[[noreturn]] void memory_range_fault(glui32 addr, glui32 length)
{
    // Reports the first address when that is already outside, otherwise the last byte. With
    // end_mem 0x1000, a 4-byte access at 0xFFE reports 0x1001.
    if (addr >= vm->end_mem || length <= 1)
        vm_fatal_value("Memory access out of range", addr);
    vm_fatal_value("Memory access out of range", addr + length - 1);
}

[[noreturn]] void memory_readonly_fault(glui32 addr) { vm_fatal_value("Memory write to read-only address", addr); }

[[noreturn]] void memory_write_fault(glui32 addr, glui32 length)
{
    if (addr < vm->ram_start)
        memory_readonly_fault(addr);
    memory_range_fault(addr, length);
}

[[gnu::noinline]] void check_and_mark_page(glui32 addr, glui32 length)
{
    Machine &m = *vm;
    if (addr - m.ram_start >= m.write_bound[length])
        memory_write_fault(addr, length);
    // The region's mark is written whether or not it stands already.
    const glui32 page = addr >> page_shift;
    m.region_marks[addr >> region_shift] = 1;
    m.page_marks[page] = page - m.writable_first < m.writable_count ? page_writable : page_marked;
}

void set_memory_bounds(Machine &m)
{
    const glui32 ram = m.end_mem > m.ram_start ? m.end_mem - m.ram_start : 0;
    for (glui32 length : {1u, 2u, 4u}) {
        m.read_bound[length] = m.end_mem >= length ? m.end_mem - length + 1 : 0;
        m.write_bound[length] = ram >= length ? ram - length + 1 : 0;
    }
    // A writable page lies in RAM, and so do the three bytes after it that
    // a store of four bytes at its end reaches.
    const uint64_t first = (uint64_t{m.ram_start} + page_size - 1) >> page_shift;
    const uint64_t end = m.end_mem >= page_size + 3 ? ((uint64_t{m.end_mem} - 3) >> page_shift) : 0;
    const uint64_t old_first = m.writable_first, old_end = old_first + m.writable_count;
    m.writable_first = static_cast<glui32>(first);
    m.writable_count = static_cast<glui32>(end > first ? end - first : 0);
    // The pages that were writable and are no longer keep their marks.
    if (m.page_marks) {
        auto unwritable = [&m](uint64_t from, uint64_t to) {
            for (uint64_t p = from; p < to; p++)
                if (m.page_marks[p] == page_writable)
                    m.page_marks[p] = page_marked;
        };
        const uint64_t kept_first = first > old_first ? first : old_first;
        const uint64_t kept_end = end < old_end ? end : old_end;
        if (kept_first >= kept_end) {
            unwritable(old_first, old_end);
        } else {
            unwritable(old_first, kept_first);
            unwritable(kept_end, old_end);
        }
    }
}

void check_array_range(glui32 addr, glui32 count, glui32 element_size)
{
    // The start must lie in memory even for an empty array.
    if (addr >= vm->end_mem)
        vm_fatal_value("Memory access out of range", addr);
    if (count == 0)
        return;
    glui32 bytes = count * element_size;
    if (bytes < count)
        vm_fatal_value("Memory access way too long", addr);
    // Ruling out a wrapped sum here lets the next test compare addr + bytes directly.
    if (bytes > vm->end_mem || addr + bytes < addr)
        vm_fatal_value("Memory access much too long", addr);
    if (addr + bytes > vm->end_mem)
        vm_fatal_value("Memory access too long", addr);
}

static void release_arrays()
{
    if (vm->memory) {
        vm_zeroed_free(vm->memory, vm->end_mem);
        vm->memory = nullptr;
    }
    if (vm->original_ram) {
        glui32 length = vm->ext_start - vm->ram_start;
        if (vm->original_ram_source == Machine::RamSource::copied)
            vm_free(const_cast<unsigned char *>(vm->original_ram));
        else if (vm->original_ram_source == Machine::RamSource::mapped)
            vm_unmap_file(vm->original_ram, length);
        vm->original_ram = nullptr;
    }
    vm->original_ram_source = Machine::RamSource::copied;
    vm->memory_mapped = vm->memory_shared_end = 0;
    if (vm->stack) {
        vm_free(vm->stack);
        vm->stack = nullptr;
    }
    if (vm->code_seen) {
        vm_zeroed_free(vm->code_seen, vm->code_seen_bytes);
        vm->code_seen = nullptr;
        vm->code_seen_bytes = 0;
    }
    vm->end_mem = 0;
    set_memory_bounds(*vm);
    vm->stack_ptr = vm->frame_ptr = vm->locals_start = vm->values_start = 0;
}

void prepare_machine()
{
    release_arrays();
    vm->pc = 0;
    vm->char_output = nullptr;
    vm->unichar_output = nullptr;

    unsigned char header[28];
    if (read_image_bytes(8, header, 28) < 28)
        vm_fatal("The game file header is too short.");
    vm->ram_start = load_be4(header);
    vm->ext_start = load_be4(header + 4);
    vm->initial_end_mem = load_be4(header + 8);
    vm->stack_size = load_be4(header + 12);
    vm->start_func = load_be4(header + 16);
    vm->header_string_table = load_be4(header + 20);
    vm->header_checksum = load_be4(header + 24);
    vm->protect_start = vm->protect_end = 0;

    if ((vm->ram_start | vm->ext_start | vm->initial_end_mem | vm->stack_size) & 0xFF)
        vm_warning("One of the segment boundaries in the header is not 256-byte aligned.", nullptr, false, 0);
    glui32 file_length = vm->image_buffer ? vm->image_buffer_length : vm->image_length;
    if (vm->ext_start != file_length)
        vm_warning("The gamefile length does not match the header endgamefile length.", nullptr, false, 0);
    if (vm->ram_start < 256 || vm->ext_start < vm->ram_start || vm->initial_end_mem < vm->ext_start)
        vm_fatal("The segment boundaries in the header are in an impossible order.");
    if (vm->stack_size < 256)
        vm_fatal("The stack size in the header is too small.");

    vm->end_mem = vm->initial_end_mem;
    set_memory_bounds(*vm);
    vm->memory = static_cast<unsigned char *>(vm_zeroed_alloc(vm->initial_end_mem));
    // The image's RAM as it is in the file: the host's bytes, or the file's
    // pages, or a copy when neither can be had.
    glui32 ram_length = vm->ext_start - vm->ram_start;
    glui32 file_length_known = vm->image_buffer ? vm->image_buffer_length : vm->image_length;
    if (vm->image_buffer && vm->image_buffer_length >= vm->ext_start) {
        vm->original_ram = vm->image_buffer + vm->ram_start;
        vm->original_ram_source = Machine::RamSource::buffer;
    } else if (vm->image_fd >= 0 && ram_length > 0 && file_length_known >= vm->ext_start &&
               (vm->original_ram = vm_map_file(vm->image_fd, uint64_t{vm->image_start} + vm->ram_start, ram_length))) {
        vm->original_ram_source = Machine::RamSource::mapped;
    } else {
        vm->original_ram = static_cast<unsigned char *>(vm_malloc(ram_length));
        vm->original_ram_source = Machine::RamSource::copied;
    }
    if (!vm->memory || !vm->original_ram) {
        release_arrays();
        vm_fatal("Unable to allocate Glulx memory space.");
    }
    vm->stack = static_cast<unsigned char *>(vm_malloc(vm->stack_size));
    if (!vm->stack) {
        release_arrays();
        vm_fatal("Unable to allocate Glulx stack space.");
    }
    // Without these marks every instruction is decoded when it first runs.
    if (!vm->decode_at_first_run) {
        vm->code_seen_bytes = vm->ram_start / 8 + 1;
        vm->code_seen = static_cast<unsigned char *>(vm_zeroed_alloc_filled(vm->code_seen_bytes));
        if (!vm->code_seen)
            vm->code_seen_bytes = 0;
    }

    select_decoding_table(0);
    reset_accelerated();
    vm->host->machine_prepared();
    vm->stopped = false;

    // The image in one block; memory above it is zero from the allocation.
    // ROM's whole pages are the file's own pages when the image lies at a
    // page boundary of a file that holds all of them: nothing is copied,
    // and only the pages the game reads become resident.
    if (vm->image_fd >= 0 && vm->ram_start < vm->initial_end_mem && file_length_known >= vm->ram_start)
        vm->memory_mapped = static_cast<glui32>(
            vm_map_file_prefix(vm->memory, vm->ram_start, vm->image_fd, vm->image_start));
    // RAM's whole pages too, from a sealed file: a page is copied only when
    // the game first stores into it.
    vm->memory_shared_end = vm->memory_mapped;
    if (vm->memory_mapped > 0 && vm->image_fd_sealed && vm->ext_start > vm->memory_mapped)
        vm->memory_shared_end += static_cast<glui32>(
            vm_map_file_copy_on_write(vm->memory + vm->memory_mapped, vm->ext_start - vm->memory_mapped, vm->image_fd,
                                      uint64_t{vm->image_start} + vm->memory_mapped));
    glui32 copied = vm->ext_start - vm->memory_shared_end;
    if (read_image_bytes(vm->memory_shared_end, vm->memory + vm->memory_shared_end, copied) != copied)
        vm_fatal("The game file ended unexpectedly.");
    if (vm->original_ram_source == Machine::RamSource::copied)
        std::memcpy(const_cast<unsigned char *>(vm->original_ram), vm->memory + vm->ram_start, ram_length);
    vm->memory_is_fresh = true;
    restart_machine();
}

void restart_machine()
{
    // The game starts again with an empty instruction cache, as at set-up.
    forget_cached_code();
    // Must precede the resize, which is fatal for a non-internal call while the heap is in use.
    heap_reset();
    if (resize_memory(vm->initial_end_mem, 0) != 0)
        vm_fatal("Memory could not be reset to its original size.");

    // Just after loading, memory already equals the image, so the restore is skipped once.
    if (!vm->memory_is_fresh) {
        // RAM from the image, outside the protected range. ROM needs nothing:
        // no store reaches it.
        glui32 lo = vm->protect_start > vm->ram_start ? vm->protect_start : vm->ram_start;
        glui32 hi = vm->protect_end < vm->ext_start ? vm->protect_end : vm->ext_start;
        // lo and hi are the protected range clipped to the image's RAM. With RAM 0x1000 to 0x3000
        // and 0x800 to 0x1800 protected, the first copy is empty and the second covers 0x1800 to
        // 0x3000. With no protection hi is 0, so all of it is restored.
        if (lo < hi) {
            std::memcpy(mark_written(vm->ram_start, lo - vm->ram_start), vm->original_ram, lo - vm->ram_start);
            std::memcpy(mark_written(hi, vm->ext_start - hi), vm->original_ram + (hi - vm->ram_start), vm->ext_start - hi);
        } else {
            std::memcpy(mark_written(vm->ram_start, vm->ext_start - vm->ram_start), vm->original_ram, vm->ext_start - vm->ram_start);
        }
        // Above the image, the pages the game wrote become zero again.
        vm->host->clear_memory_from(vm->ext_start);
    }
    vm->memory_is_fresh = false;
    // The support routines recognised are checked again against the code
    // now in memory.
    recheck_support_routines();

    vm->stack_ptr = 0;
    vm->frame_ptr = 0;
    vm->pc = 0;
    select_output_system(0, 0);
    select_decoding_table(vm->header_string_table);
    vm->values_start = 0;
    vm->locals_start = 0;
    // Comes last, when memory, stack pointers and string table are back in their starting state.
    begin_call(vm->start_func, 0, nullptr);
}

glui32 resize_memory(glui32 new_size, int internal)
{
    if (new_size == vm->end_mem)
        return 0;
    if (!internal && heap_in_use())
        vm_fatal("Cannot resize Glulx memory space while heap is active.");
    if (new_size < vm->initial_end_mem)
        vm_fatal("Cannot resize Glulx memory space smaller than it started.");
    if (new_size & 0xFF)
        vm_fatal("Can only resize Glulx memory space to a 256-byte boundary.");
    // Memory that grows comes zero from the system.
    unsigned char *resized = static_cast<unsigned char *>(vm_mapped_resize(
        vm->memory, vm->end_mem, new_size, vm->memory_mapped, vm->memory_shared_end, vm->image_fd, vm->image_start));
    if (!resized)
        return 1;
    if (resized != vm->memory)
        vm->memory_shared_end = vm->memory_mapped; // RAM copied into the new block

    vm->memory = resized;
    if (new_size < vm->end_mem)
        vm->host->memory_shrunk(new_size);
    vm->end_mem = new_size;
    set_memory_bounds(*vm);
    return 0;
}

void release_machine()
{
    // The heap is reset while memory still exists; a repeated call finds memory null and skips
    // this.
    if (vm->memory)
        heap_reset();
    select_decoding_table(0);
    release_arrays();
    release_argument_arrays();
    vm->host->machine_released();
    release_accel_table();
    forget_cached_code();
}
