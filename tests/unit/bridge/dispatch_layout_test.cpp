// Every function's cells, laid out from its own prototype string and checked
// against the generated cases of the dispatch call: the call must write its
// result cell and the fields of its output structures, may write the value
// cells of its output references, and must leave every other cell alone, with
// the optional references all absent and then all present.
#include "bridge_fixture.h"
#include "bridge/arrays.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace bridge_test {
namespace {

enum class Role { input, output, result, field };

struct Grab {
    char type;
    void *buffer;
    glui32 addr;
    glui32 count;
};

struct Layout {
    std::vector<DispatchArgument> cells;
    std::vector<Role> roles;
    std::vector<Grab> grabs;
};

// Host values for the plain arguments: 1 for numbers (no zero factors or
// sizes), no object, a one-letter string.
char latin1_text[] = "x";
glui32 unicode_text[] = {'x', 0};

void add(Layout &l, Role role, DispatchArgument value)
{
    l.cells.push_back(value);
    l.roles.push_back(role);
}

DispatchArgument word_cell(glui32 v)
{
    DispatchArgument c;
    std::memset(&c, 0, sizeof c);
    c.uint = v;
    return c;
}

DispatchArgument pattern_cell()
{
    DispatchArgument c;
    std::memset(&c, 0xA5, sizeof c);
    return c;
}

DispatchArgument pointer_cell(void *p)
{
    DispatchArgument c;
    c.opaque = p;
    return c;
}

// Lays out the cells of a prototype; arrays are real host copies of VM
// memory so that the library may retain them.
Layout lay_out(const char *proto, bool optional_present)
{
    Layout l;
    const char *p = proto;
    char *end;
    unsigned long count = std::strtoul(p, &end, 10);
    p = end;
    glui32 next_addr = 0x200;
    for (unsigned long d = 0; d < count; d++) {
        ArgumentForm form = read_argument_form(p);
        char type = *p++;
        char letter = 0;
        glui32 fields = 0;
        if (type == '[') {
            fields = static_cast<glui32>(std::strtoul(p, &end, 10));
            p = std::strchr(end, ']') + 1;
        } else if (type != 'S' && type != 'U') {
            letter = *p++;
        }
        if (form.reference) {
            bool present = form.result || !form.may_be_null || optional_present;
            add(l, Role::input, word_cell(present ? 1 : 0));
            if (!present)
                continue;
        }
        if (form.result) {
            add(l, Role::result, pattern_cell());
        } else if (form.array) {
            Grab g{type, nullptr, next_addr, 4};
            next_addr += 0x100;
            if (type == 'C')
                g.buffer = grab_byte_array(g.addr, g.count, true);
            else if (type == 'I')
                g.buffer = grab_word_array(g.addr, g.count, true);
            else
                g.buffer = grab_object_array(g.addr, g.count, static_cast<glui32>(letter - 'a'), true);
            l.grabs.push_back(g);
            add(l, Role::input, pointer_cell(g.buffer));
            add(l, Role::input, word_cell(g.count));
        } else if (type == '[') {
            for (glui32 f = 0; f < fields; f++)
                add(l, form.output ? Role::field : Role::input, form.output ? pattern_cell() : word_cell(1));
        } else if (form.reference) {
            add(l, Role::output, word_cell(0));
        } else if (type == 'Q') {
            add(l, Role::input, pointer_cell(nullptr));
        } else if (type == 'S') {
            add(l, Role::input, pointer_cell(latin1_text));
        } else if (type == 'U') {
            add(l, Role::input, pointer_cell(unicode_text));
        } else {
            add(l, Role::input, word_cell(1));
        }
    }
    return l;
}

// Ends the call as the glk opcode would: the copies go back (retained ones
// stay), and objects the call created are destroyed again.
void finish(glui32 number, const Layout &l, const DispatchArgument *cells)
{
    for (const Grab &g : l.grabs) {
        if (g.type == 'C')
            release_byte_array(static_cast<char *>(g.buffer), g.addr, g.count, false);
        else if (g.type == 'I')
            release_word_array(static_cast<glui32 *>(g.buffer), g.addr, g.count, false);
        else
            release_object_array(static_cast<void **>(g.buffer), g.addr, g.count, 3, false);
    }
    const DispatchArgument &result = cells[l.cells.size() - 1];
    switch (number) {
    case 0x0043:
    case 0x0049:
    case 0x0139:
    case 0x013A:
        if (result.opaque)
            glk_stream_close(static_cast<strid_t>(result.opaque), nullptr);
        break;
    case 0x0060:
    case 0x0061:
    case 0x0068:
        if (result.opaque)
            glk_fileref_destroy(static_cast<frefid_t>(result.opaque));
        break;
    default:
        break;
    }
    glk_set_window(tallow->root_window);
}

typedef BridgeTest DispatchLayoutTest;

TEST_F(DispatchLayoutTest, EveryFunctionUsesTheCellsItsPrototypeGives)
{
    // exit ends the process; select and the file-name prompt wait for input.
    const glui32 skipped[] = {0x0001, 0x00C0, 0x0062};
    constexpr size_t spare = 8;
    for (glui32 i = 0; i < dispatch_function_count(); i++) {
        glui32 number = dispatch_function_at(i)->number;
        const char *proto = dispatch_prototype(number);
        if (!proto || std::find(std::begin(skipped), std::end(skipped), number) != std::end(skipped))
            continue;
        for (bool present : {false, true}) {
            SCOPED_TRACE(::testing::Message() << std::hex << number << " " << proto
                                              << (present ? " all present" : " optional absent"));
            Layout l = lay_out(proto, present);
            std::vector<DispatchArgument> cells = l.cells;
            for (size_t k = 0; k < spare; k++)
                cells.push_back(pattern_cell());
            std::vector<DispatchArgument> before = cells;
            dispatch_call(number, static_cast<glui32>(l.cells.size()), cells.data());
            for (size_t k = 0; k < cells.size(); k++) {
                bool same = std::memcmp(&cells[k], &before[k], sizeof(DispatchArgument)) == 0;
                Role role = k < l.roles.size() ? l.roles[k] : Role::input;
                if (role == Role::input) {
                    EXPECT_TRUE(same) << "cell " << k << " was written";
                } else if (role == Role::result || role == Role::field) {
                    EXPECT_FALSE(same) << "cell " << k << " was not written";
                }
            }
            if (!l.cells.empty())
                finish(number, l, cells.data());
            else
                glk_set_window(tallow->root_window);
        }
    }
}

} // namespace
} // namespace bridge_test
