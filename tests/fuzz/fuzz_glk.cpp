// Fuzz target (e): Glk calls through the glk opcode's bridge, with the
// functions and their arguments chosen by the fuzzer. A small machine with
// 64 KB of memory holds strings and room for buffers; the input is a
// program of steps:
//
//   byte 0          bit 0 UTF-8 input, bit 1 UTF-8 output
//   0x00 to 0xEF    a call of the dispatch table's function at that index
//                   (modulo the table's size) with as many arguments as its
//                   prototype asks for, each an argument as below
//   0xF0 w          push the word w (4 bytes, big-endian) on the VM stack
//   0xF1 a n b...   write the n bytes b at address a (2 bytes) of memory
//   0xF2 f n x...   call the function with number f (2 bytes) with the n
//                   raw words x, whatever its prototype asks for
//   anything else   ends the program
//
// An argument is a tag byte and what it needs: 0 a byte; 1 a word; 2 an
// address (2 bytes); 3 the ID of one of the library's objects (a byte
// chooses it among the windows, streams and file references); 4 zero;
// 5 0xFFFFFFFF, the VM stack; 6 one of the prepared strings and buffers
// (a byte chooses); 7 the word 1 shifted left by a byte's count.
// Typed input, for select and the file prompts, is a fixed set of lines.
#include <vector>

#include "bridge/bridge.h"
#include "bridge/dispatch.h"
#include "glk/library.h"
#include "glulx_asm.h"
#include "harness.h"
#include "vm/host.h"
#include "vm/machine.h"

namespace {

constexpr glui32 memory_size = 0x10000;

const char typed_lines[] =
    "hello\n"
    "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\n"
    "save1\n"
    "y\n"
    "\n"
    "a line that is longer than most of the buffers the calls are given\n"
    "\x80\xFF\xC3\n"
    "transcript\n";

// Where the image keeps its strings and buffers.
constexpr glui32 latin1_string = 0x200;
constexpr glui32 empty_string = 0x240;
constexpr glui32 unicode_string = 0x280;
constexpr glui32 compressed_string = 0x2C0;
const glui32 prepared[] = {latin1_string, empty_string, unicode_string, compressed_string,
                           0x1000, 0x2000, 0x8000, memory_size - 16, memory_size - 4};

std::vector<unsigned char> make_image()
{
    using namespace glulx_asm;
    Asm a({.ram_start = 0x100, .ext_start = 0x1000, .end_mem = memory_size, .stack_size = 0x4000});
    a.func(0xC1, {{4, 2}});  // two locals; quit
    a.op(opcodes::QUIT, {});
    a.org(latin1_string);
    a.latin1("Hello, w\xF6rld.\n");
    a.org(empty_string);
    a.latin1("");
    a.org(unicode_string);
    a.unicode({'H', 0xE9, 0x20AC, 0x1F600, '\n'});
    a.org(compressed_string);
    a.compressed({});
    return a.build();
}

// Reads the input from the front; runs dry as zeros.
struct Reader {
    const uint8_t *data;
    size_t size, pos = 0;
    bool empty() const { return pos >= size; }
    glui32 byte() { return pos < size ? data[pos++] : 0; }
    glui32 half()
    {
        glui32 hi = byte();
        return (hi << 8) | byte();
    }
    glui32 word()
    {
        glui32 hi = half();
        return (hi << 16) | half();
    }
};

// The number of VM arguments a prototype takes: an array takes two, the
// result none.
glui32 vm_argument_count(const char *proto)
{
    glui32 count = 0, descriptions = 0;
    while (*proto >= '0' && *proto <= '9')
        descriptions = descriptions * 10 + static_cast<glui32>(*proto++ - '0');
    for (glui32 d = 0; d < descriptions && *proto; d++) {
        ArgumentForm form = read_argument_form(proto);
        if (!form.result)
            count += form.array ? 2 : 1;
        if (*proto == '[') {
            int depth = 0;
            do {
                depth += *proto == '[' ? 1 : *proto == ']' ? -1 : 0;
                proto++;
            } while (depth > 0 && *proto);
        } else if (*proto == 'I' || *proto == 'C' || *proto == 'Q') {
            proto += proto[1] ? 2 : 1;
        } else if (*proto) {
            proto++;
        }
    }
    return count;
}

glui32 some_object(glui32 choice)
{
    std::vector<std::pair<void *, glui32>> objects;
    if (tallow->root_window)
        objects.push_back({tallow->root_window, gidisp_Class_Window});
    for (Stream *str = tallow->stream_list; str; str = str->next)
        objects.push_back({str, gidisp_Class_Stream});
    for (FileRef *fref = tallow->fileref_list; fref; fref = fref->next)
        objects.push_back({fref, gidisp_Class_Fileref});
    if (objects.empty())
        return 0;
    auto [object, objclass] = objects[choice % objects.size()];
    return object_id(object, objclass);
}

glui32 argument(Reader &in)
{
    switch (in.byte() % 8) {
    case 0:
        return in.byte();
    case 1:
        return in.word();
    case 2:
        return in.half();
    case 3:
        return some_object(in.byte());
    case 4:
        return 0;
    case 5:
        return 0xFFFFFFFF;
    case 6:
        return prepared[in.byte() % std::size(prepared)];
    default:
        return 1u << (in.byte() % 32);
    }
}

void run(Reader &in)
{
    while (!in.empty()) {
        glui32 step = in.byte();
        if (step < 0xF0) {
            const DispatchFunction *fn = dispatch_function_at(step % dispatch_function_count());
            const char *proto = dispatch_prototype(fn->number);
            glui32 args[32];
            glui32 argc = proto ? vm_argument_count(proto) : 0;
            for (glui32 i = 0; i < argc && i < 32; i++)
                args[i] = argument(in);
            call_glk(fn->number, argc, args);
        } else if (step == 0xF0) {
            stack_push(in.word());
        } else if (step == 0xF1) {
            glui32 addr = in.half(), n = in.byte();
            for (glui32 i = 0; i < n; i++) {
                glui32 b = in.byte();
                if (addr + i >= vm->ram_start && addr + i < vm->end_mem)
                    vm->memory[addr + i] = static_cast<unsigned char>(b);
            }
        } else if (step == 0xF2) {
            glui32 number = in.half(), argc = in.byte() % 12;
            glui32 args[12];
            for (glui32 i = 0; i < argc; i++)
                args[i] = in.word();
            call_glk(number, argc, args);
        } else {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    fuzz::setup();
    static const std::vector<unsigned char> image = make_image();
    fuzz::set_typed_input(typed_lines);
    Reader in{data, size, 1};
    fuzz::guarded([&] {
        tallow->utf8_input = (data[0] & 1) != 0;
        tallow->utf8_output = (data[0] & 2) != 0;
        use_image_buffer(image.data(), static_cast<glui32>(image.size()));
        vm_set_random(vm->random, 0x5EED);
        install_bridge();
        prepare_machine();
        run(in);
    });
    fuzz::reset();
    return 0;
}
