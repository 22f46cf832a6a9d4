// The glk opcode: VM argument words in, a Glk call by dispatch number, results
// back into VM memory, onto the VM stack and into the result word. Single
// characters, the style and the current stream take fast paths; everything else walks
// the function's prototype twice, once to fill the argument cells and once to
// carry the results back.
#include <cstdint>
#include <cstring>

#include "bridge/arrays.h"
#include "bridge/dispatch.h"
#include "bridge/state.h"
#include "glk/library.h"
#include "vm/fatal.h"
#include "vm/host.h"
#include "vm/machine.h"

namespace {

// The address that stands for the VM stack in a reference argument.
constexpr glui32 stack_address = 0xFFFFFFFF;

// Enough for every prototype's VM arguments.
constexpr glui32 max_vm_arguments = 32;

const char *const msg_wrong_count = "Wrong number of arguments to Glk function.";
const char *const msg_illegal = "Illegal format string.";

// The state of one call on the general path.
struct PrototypeInfo {
    glui32 desc_count;
    glui32 cell_count;
    DispatchArgument *cells; // the bridge's cell buffer
    glui32 cell_capacity;
    glui32 argc;
    glui32 args[max_vm_arguments];
    glui32 result;
};

// Short strings are copied into the bridge's scratch words instead of into
// allocated memory.
constexpr glui32 scratch_bytes = 4 * string_scratch_words;

char *scratch_chars() { return reinterpret_cast<char *>(bridge->string_scratch); }

[[noreturn]] void illegal_format() { vm_fatal(msg_illegal); }

// A decimal count in a prototype; at least one digit.
glui32 read_count(const char *&p)
{
    if (*p < '0' || *p > '9')
        illegal_format();
    glui32 n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + static_cast<glui32>(*p - '0');
        if (n > 1000)
            illegal_format();
        p++;
    }
    return n;
}

// Steps past a bracketed field list whose '[' and count have been read, up
// to and including the matching ']'.
void skip_structure(const char *&p)
{
    int depth = 1;
    while (depth > 0) {
        if (*p == '\0')
            illegal_format();
        if (*p == '[')
            depth++;
        else if (*p == ']')
            depth--;
        p++;
    }
}

// Steps past the rest of a description whose type character has been read.
void skip_type_rest(char type, const char *&p)
{
    switch (type) {
    case 'I':
    case 'C':
    case 'Q':
        if (*p == '\0')
            illegal_format();
        p++;
        break;
    case 'S':
    case 'U':
        break;
    case '[':
        read_count(p);
        skip_structure(p);
        break;
    default:
        illegal_format();
    }
}

// The head of one description: its form, then its type character as the
// result. Fields of a structure are plain values.
char read_description(const char *&p, int depth, ArgumentForm &form)
{
    form = read_argument_form(p);
    char type = *p++;
    if (depth > 0 && (form.reference || form.array || type == '['))
        illegal_format();
    return type;
}

// Steps past a reference passed as null: the rest of its type, and for an
// array the VM argument that held its length.
void skip_null_reference(char type, const char *&p, const ArgumentForm &form, glui32 &j)
{
    skip_type_rest(type, p);
    if (form.array)
        j++;
}

// The class number of a class letter.
glui32 class_of(char letter)
{
    if (letter < 'a' || letter > 'd')
        illegal_format();
    return static_cast<glui32>(letter - 'a');
}

DispatchArgument &cell(PrototypeInfo &info, glui32 ix)
{
    if (ix >= info.cell_capacity)
        illegal_format();
    return info.cells[ix];
}

glui32 vm_arg(const PrototypeInfo &info, glui32 j)
{
    if (j >= info.argc)
        vm_fatal(msg_wrong_count);
    return info.args[j];
}

// ---- Strings ------------------------------------------------------------------

char *copy_string_argument(glui32 addr)
{
    if (mem_read1(addr) != 0xE0)
        vm_fatal("String argument to a Glk call must be unencoded.");
    glui32 start = addr + 1;
    // The bytes up to the terminator; without one, the first byte beyond the
    // end of memory fails its check.
    const void *nul = start < vm->end_mem ? std::memchr(vm->memory + start, 0, vm->end_mem - start) : nullptr;
    if (!nul)
        check_read_range(start < vm->end_mem ? vm->end_mem : start, 1);
    glui32 len = static_cast<glui32>(static_cast<const unsigned char *>(nul) - (vm->memory + start));
    char *copy;
    if (len <= scratch_bytes - 2) {
        copy = scratch_chars();
    } else {
        copy = static_cast<char *>(vm_malloc(static_cast<size_t>(len) + 1));
        if (!copy)
            vm_fatal("Unable to allocate space for string argument to Glk call.");
    }
    std::memcpy(copy, vm->memory + start, len);
    copy[len] = '\0';
    return copy;
}

glui32 *copy_unicode_argument(glui32 addr)
{
    if (mem_read1(addr) != 0xE2)
        vm_fatal("Ustring argument to a Glk call must be unencoded.");
    glui32 start = addr + 4;
    glui32 n = 0;
    while (mem_read4(start + 4 * n) != 0)
        n++;
    glui32 *copy;
    if ((static_cast<uint64_t>(n) + 1) * 4 <= scratch_bytes - 2) {
        copy = bridge->string_scratch;
    } else {
        copy = static_cast<glui32 *>(vm_malloc((static_cast<size_t>(n) + 1) * 4));
        if (!copy)
            vm_fatal("Unable to allocate space for ustring argument to Glk call.");
    }
    for (glui32 i = 0; i < n; i++)
        copy[i] = load_be4(vm->memory + start + 4 * i);
    copy[n] = 0;
    return copy;
}

void free_string_argument(void *copy)
{
    if (copy && copy != static_cast<void *>(bridge->string_scratch))
        vm_free(copy);
}

// ---- The prototype walk -----------------------------------------------------------

void analyse_prototype(PrototypeInfo &info, const char *proto)
{
    const char *p = proto;
    info.desc_count = read_count(p);
    glui32 cells = 0;
    glui32 wanted = 0;
    for (glui32 i = 0; i < info.desc_count; i++) {
        ArgumentForm form = read_argument_form(p);
        cells += form.reference ? 2 : 1;
        if (!form.result)
            wanted += form.array ? 2 : 1;
        char type = *p++;
        if (type == '[') {
            cells += read_count(p);
            skip_structure(p);
        } else {
            skip_type_rest(type, p);
        }
    }
    if (*p != ':' && *p != '\0')
        illegal_format();
    if (info.argc != wanted)
        vm_fatal(msg_wrong_count);
    info.cell_count = cells;

    Bridge &b = *bridge;
    if (b.cell_buffer && b.cell_capacity < cells) {
        vm_free(b.cell_buffer);
        b.cell_buffer = nullptr;
        b.cell_capacity = 0;
    }
    if (!b.cell_buffer) {
        b.cell_buffer = static_cast<DispatchArgument *>(vm_malloc((cells + 16) * sizeof(DispatchArgument)));
        if (!b.cell_buffer)
            vm_fatal("Unable to allocate storage for Glk arguments.");
        b.cell_capacity = cells + 16;
    }
    info.cells = b.cell_buffer;
    info.cell_capacity = b.cell_capacity;
}

// Fills the cells of one level of the prototype: the top level (depth 0), or
// the fields of a structure at struct_addr. Returns the number of cells.
glui32 marshal_arguments(PrototypeInfo &info, int depth, const char *&p, glui32 start, glui32 count,
                         glui32 struct_addr, bool struct_input)
{
    glui32 ix = start;
    for (glui32 j = 0, i = 0; i < count; i++, j++) {
        ArgumentForm form;
        char type = read_description(p, depth, form);

        if (form.reference) {
            if (form.result || vm_arg(info, j) != 0) {
                cell(info, ix++).uint = 1;
            } else {
                if (!form.may_be_null)
                    vm_fatal("Zero passed invalidly to Glk function.");
                cell(info, ix++).uint = 0;
                skip_null_reference(type, p, form, j);
                continue;
            }
        }

        if (type == '[') {
            if (form.result)
                illegal_format();
            glui32 fields = read_count(p);
            ix += marshal_arguments(info, depth + 1, p, ix, fields, vm_arg(info, j), form.input);
            if (*p != ']')
                illegal_format();
            p++;
            continue;
        }

        if (form.array) {
            if (form.result)
                illegal_format();
            glui32 addr = vm_arg(info, j);
            glui32 len = vm_arg(info, j + 1);
            void *copy;
            switch (type) {
            case 'C':
                if (len > vm->end_mem || addr + len > vm->end_mem) {
                    vm_warning("Memory access was much too long -- perhaps a print_to_array call "
                               "with only one argument",
                               nullptr, true, len);
                    len = vm->end_mem - addr;
                    info.args[j + 1] = len;
                }
                check_array_range(addr, len, 1);
                copy = grab_byte_array(addr, len, form.input);
                break;
            case 'I':
                if (len > vm->end_mem / 4 || len > (vm->end_mem - addr) / 4) {
                    vm_warning("Memory access was much too long -- perhaps a print_to_array call "
                               "with only one argument",
                               nullptr, true, len);
                    len = (vm->end_mem - addr) / 4;
                    info.args[j + 1] = len;
                }
                check_array_range(addr, len, 4);
                copy = grab_word_array(addr, len, form.input);
                break;
            case 'Q':
                check_array_range(addr, len, 4);
                copy = grab_object_array(addr, len, class_of(*p), form.input);
                break;
            default:
                illegal_format();
            }
            if (*p == '\0')
                illegal_format();
            p++;
            cell(info, ix++).array = copy;
            cell(info, ix++).uint = len;
            j++;
            continue;
        }

        // A single value.
        glui32 value = 0;
        if (form.result) {
            value = 0;
        } else if (depth > 0) {
            if (struct_input)
                value = struct_addr == stack_address ? stack_pop() : mem_read4(struct_addr + 4 * j);
        } else if (form.reference) {
            if (form.input) {
                glui32 addr = vm_arg(info, j);
                value = addr == stack_address ? stack_pop() : mem_read4(addr);
            }
        } else {
            value = vm_arg(info, j);
        }

        DispatchArgument &c = cell(info, ix++);
        switch (type) {
        case 'I':
            if (*p != 'u' && *p != 's')
                illegal_format();
            p++;
            c.uint = value;
            break;
        case 'C':
            if (*p != 'u' && *p != 's' && *p != 'n')
                illegal_format();
            p++;
            c.uint = value & 0xFF;
            break;
        case 'Q': {
            glui32 objclass = class_of(*p++);
            if (value == 0) {
                c.opaque = nullptr;
            } else {
                void *object = registry_lookup(objclass, value);
                if (!object)
                    vm_fatal("Reference to nonexistent Glk object.");
                c.opaque = object;
            }
            break;
        }
        case 'S':
            c.charstr = copy_string_argument(value);
            break;
        case 'U':
            c.unicharstr = copy_unicode_argument(value);
            break;
        default:
            illegal_format();
        }
    }
    if (depth == 0 && *p != ':' && *p != '\0')
        illegal_format();
    return ix - start;
}

// Stores one value where an output goes: a structure field or a reference at
// depth 0, in VM memory or on the VM stack.
void store_output(glui32 addr, glui32 value)
{
    if (addr == stack_address)
        stack_push(value);
    else
        mem_write4(addr, value);
}

// Walks the same prototype, cells and VM arguments as marshal_arguments and
// carries the results back. Returns the number of cells consumed.
glui32 unmarshal_results(PrototypeInfo &info, int depth, const char *&p, glui32 start, glui32 count,
                         glui32 struct_addr, bool struct_output)
{
    glui32 ix = start;
    for (glui32 j = 0, i = 0; i < count; i++, j++) {
        ArgumentForm form;
        char type = read_description(p, depth, form);

        if (form.reference) {
            if (!cell(info, ix++).uint) {
                skip_null_reference(type, p, form, j);
                continue;
            }
        }

        if (type == '[') {
            glui32 fields = read_count(p);
            ix += unmarshal_results(info, depth + 1, p, ix, fields, vm_arg(info, j), form.output);
            if (*p != ']')
                illegal_format();
            p++;
            continue;
        }

        if (form.array) {
            glui32 addr = vm_arg(info, j);
            glui32 len = vm_arg(info, j + 1);
            void *copy = cell(info, ix).array;
            switch (type) {
            case 'C':
                release_byte_array(static_cast<char *>(copy), addr, len, form.output);
                break;
            case 'I':
                release_word_array(static_cast<glui32 *>(copy), addr, len, form.output);
                break;
            case 'Q':
                release_object_array(static_cast<void **>(copy), addr, len, class_of(*p), form.output);
                break;
            default:
                illegal_format();
            }
            if (*p == '\0')
                illegal_format();
            p++;
            ix += 2;
            j++;
            continue;
        }

        // A single value.
        bool take = form.result || (depth > 0 ? struct_output : form.reference && form.output);
        DispatchArgument &c = cell(info, ix++);
        glui32 value = 0;
        switch (type) {
        case 'I':
            if (take && *p != 'u' && *p != 's')
                illegal_format();
            if (*p == '\0')
                illegal_format();
            p++;
            if (take)
                value = c.uint;
            break;
        case 'C': {
            char sign = *p;
            if (take && sign != 'u' && sign != 's' && sign != 'n')
                illegal_format();
            if (sign == '\0')
                illegal_format();
            p++;
            if (take) {
                glui32 low = c.uint & 0xFF;
                value = (sign == 'u' || low < 0x80) ? low : low | 0xFFFFFF00u;
            }
            break;
        }
        case 'Q': {
            glui32 objclass = class_of(*p++);
            if (take)
                value = object_id(c.opaque, objclass);
            break;
        }
        case 'S':
            free_string_argument(c.charstr);
            break;
        case 'U':
            free_string_argument(c.unicharstr);
            break;
        default:
            illegal_format();
        }
        if (!take)
            continue;

        if (form.result)
            info.result = value;
        else if (depth > 0)
            store_output(struct_addr == stack_address ? stack_address : struct_addr + 4 * j, value);
        else
            store_output(vm_arg(info, j), value);
    }
    return ix - start;
}

void require_args(glui32 argc, glui32 wanted)
{
    if (argc != wanted)
        vm_fatal(msg_wrong_count);
}

} // namespace

glui32 call_glk_with_prototype(glui32 number, const char *proto, glui32 argc, const glui32 *args)
{
    PrototypeInfo info;
    info.argc = argc;
    info.result = 0;
    // No prototype takes anywhere near this many; analyse_prototype reports
    // the wrong count before the copy would be needed.
    if (argc > max_vm_arguments)
        vm_fatal(msg_wrong_count);
    for (glui32 i = 0; i < argc; i++)
        info.args[i] = args[i];

    analyse_prototype(info, proto);

    const char *p = proto;
    read_count(p);
    glui32 filled = marshal_arguments(info, 0, p, 0, info.desc_count, 0, false);

    dispatch_call(number, filled, info.cells);

    p = proto;
    read_count(p);
    glui32 consumed = unmarshal_results(info, 0, p, 0, info.desc_count, 0, false);
    if (consumed != filled)
        vm_fatal("Argument counts did not match.");
    return info.result;
}

glui32 call_glk(glui32 number, glui32 argc, const glui32 *args)
{
    switch (number) {
    case 0x0047: // stream_set_current
        require_args(argc, 1);
        glk_stream_set_current(stream_for_id(args[0]));
        return 0;
    case 0x0048: // stream_get_current
        require_args(argc, 0);
        return id_for_stream(glk_stream_get_current());
    case 0x0080: // put_char
        require_args(argc, 1);
        glk_put_char(static_cast<unsigned char>(args[0] & 0xFF));
        return 0;
    case 0x0081: // put_char_stream
        require_args(argc, 2);
        glk_put_char_stream(stream_for_id(args[0]), static_cast<unsigned char>(args[1] & 0xFF));
        return 0;
    case 0x0086: // set_style
        require_args(argc, 1);
        glk_set_style(args[0]);
        return 0;
    case 0x00A0: // char_to_lower
        require_args(argc, 1);
        return glk_char_to_lower(static_cast<unsigned char>(args[0] & 0xFF)) & 0xFF;
    case 0x00A1: // char_to_upper
        require_args(argc, 1);
        return glk_char_to_upper(static_cast<unsigned char>(args[0] & 0xFF)) & 0xFF;
    case 0x0128: // put_char_uni
        require_args(argc, 1);
        glk_put_char_uni(args[0]);
        return 0;
    case 0x012B: // put_char_stream_uni
        require_args(argc, 2);
        glk_put_char_stream_uni(stream_for_id(args[0]), args[1]);
        return 0;
    default: {
        const char *proto = dispatch_prototype(number);
        if (!proto)
            vm_fatal("Unknown Glk function.");
        return call_glk_with_prototype(number, proto, argc, args);
    }
    }
}

bool glk_call_waits(glui32 number, glui32 argc, const glui32 *args)
{
    switch (number) {
    case 0x00C0: // select
        return library_select_waits();
    case 0x0062: // fileref_create_by_prompt (usage, fmode, rock)
        // A call with the wrong count goes on to its fatal error.
        return argc == 3 && library_prompt_waits(args[0], args[1]);
    default:
        return false;
    }
}
