// The glk opcode's call: fast paths, marshalling of strings, arrays,
// references and structures, the VM stack as argument source and target,
// and every fatal error and the warning.
#include "bridge_fixture.h"

namespace bridge_test {
namespace {

typedef BridgeTest GlkCallTest;

TEST_F(GlkCallTest, FastPathsPassLowBytesOrWholeWords)
{
    call(fn_put_char, {0x141});
    call(fn_put_char_uni, {0x42});
    call(fn_put_char_stream, {window_stream_id(), 0x343});
    call(fn_put_char_stream_uni, {window_stream_id(), 0x44});
    EXPECT_EQ(captured(), "ABCD");
    EXPECT_EQ(call(fn_char_to_lower, {0x141}), 0x61u);
    EXPECT_EQ(call(fn_char_to_upper, {0xE9}), 0xC9u);
    EXPECT_EQ(call(fn_char_to_upper, {0xFFFFFF7A}), 0x5Au);
}

TEST_F(GlkCallTest, CurrentStreamByIdWithNoneForUnknownIds)
{
    EXPECT_EQ(call(fn_stream_get_current, {}), window_stream_id());
    call(fn_stream_set_current, {0});
    EXPECT_EQ(call(fn_stream_get_current, {}), 0u);
    call(fn_stream_set_current, {window_stream_id()});
    EXPECT_EQ(call(fn_stream_get_current, {}), window_stream_id());
    call(fn_stream_set_current, {0x7FFFFFF0});
    EXPECT_EQ(call(fn_stream_get_current, {}), 0u);
    EXPECT_EQ(captured(), "");
}

TEST_F(GlkCallTest, UnknownStreamOnTheFastPathIsTheLibrarysError)
{
    call(fn_put_char_stream, {0x7FFFFFF0, 'x'});
    call(fn_put_char, {'y'});
    EXPECT_EQ(captured(), "Glk library error: put_char_stream: invalid ref\ny");
    // The same ID on the general path stops the game.
    put_latin1(0x200, "x");
    EXPECT_FATAL(call(fn_put_string_stream, {0x7FFFFFF0, 0x200}), "Reference to nonexistent Glk object.");
    EXPECT_FATAL(call(fn_window_get_rock, {window_id() + 1000}), "Reference to nonexistent Glk object.");
}

TEST_F(GlkCallTest, WrongArgumentCountsAreFatal)
{
    const struct {
        glui32 number;
        std::vector<glui32> args;
    } cases[] = {
        {fn_put_char, {1, 2}},
        {fn_put_char, {}},
        {fn_stream_get_current, {1}},
        {fn_stream_set_current, {}},
        {fn_put_char_stream, {1}},
        {fn_char_to_lower, {1, 2}},
        {fn_char_to_upper, {}},
        {fn_set_style, {}},
        {fn_set_style, {1, 2}},
        {fn_put_char_uni, {1, 2}},
        {fn_put_char_stream_uni, {1, 2, 3}},
        {fn_window_get_root, {1}},
        {fn_window_get_size, {1, 2}},
        {fn_put_buffer, {0x200}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_FATAL(call_glk(c.number, static_cast<glui32>(c.args.size()), c.args.data()),
                     "Wrong number of arguments to Glk function.");
    }
}

TEST_F(GlkCallTest, NumbersWithoutPrototypeAreUnknown)
{
    for (glui32 number : {0x0002u, 0x0006u, 0x0170u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(number);
        EXPECT_FATAL(call(number, {}), "Unknown Glk function.");
    }
}

TEST_F(GlkCallTest, ObjectsTravelAsIds)
{
    EXPECT_EQ(call(fn_window_get_root, {}), window_id());
    tallow->root_window->rock = 42;
    EXPECT_EQ(call(fn_window_get_rock, {window_id()}), 42u);
    tallow->root_window->rock = 0;
    // An object written through a reference: stream_iterate "3Qb<Iu:Qb".
    glui32 first = call(fn_stream_iterate, {0, 0x300});
    EXPECT_EQ(first, id_for_stream(tallow->stream_list));
    EXPECT_EQ(word(0x300), tallow->stream_list->rock);
}

TEST_F(GlkCallTest, StringsAreCopiedWhateverTheirLength)
{
    // 126 characters fit the scratch buffer, 127 do not; for Unicode 30 and 31.
    for (size_t len : {0u, 1u, 126u, 127u, 300u}) {
        std::string text(len, 'q');
        if (len)
            text[len - 1] = 'e';
        put_latin1(0x200, text);
        call(fn_put_string, {0x200});
        EXPECT_EQ(captured(), text);
        reset_output();
    }
    for (size_t len : {0u, 30u, 31u, 100u}) {
        std::vector<glui32> chars(len, 'u');
        if (len)
            chars[len - 1] = 'E';
        put_unicode(0x800, chars);
        call(fn_put_string_uni, {0x800});
        std::string expected(len, 'u');
        if (len)
            expected[len - 1] = 'E';
        EXPECT_EQ(captured(), expected);
        reset_output();
    }
}

TEST_F(GlkCallTest, StringArgumentErrorsAreFatal)
{
    vm->memory[0x200] = 0xE1;
    EXPECT_FATAL(call(fn_put_string, {0x200}), "String argument to a Glk call must be unencoded.");
    vm->memory[0x200] = 0xE0;
    EXPECT_FATAL(call(fn_put_string_uni, {0x200}), "Ustring argument to a Glk call must be unencoded.");
    // No terminator before the end of memory.
    vm->memory[vm->end_mem - 4] = 0xE0;
    put_bytes(vm->end_mem - 3, "abc");
    EXPECT_FATAL(call(fn_put_string, {vm->end_mem - 4}), "Memory access out of range (2000)");
    vm->memory[vm->end_mem - 8] = 0xE2;
    put_word(vm->end_mem - 4, 'a');
    EXPECT_FATAL(call(fn_put_string_uni, {vm->end_mem - 8}), "Memory access out of range (2000)");
    EXPECT_FATAL(call(fn_put_string, {vm->end_mem}), "Memory access out of range (2000)");
}

TEST_F(GlkCallTest, NullReferencesDependOnTheirMark)
{
    EXPECT_FATAL(call(fn_put_buffer, {0, 0}), "Zero passed invalidly to Glk function.");
    EXPECT_FATAL(call(fn_put_buffer, {0, 10}), "Zero passed invalidly to Glk function.");
    EXPECT_FATAL(call(fn_select, {0}), "Zero passed invalidly to Glk function.");
    // A memory stream may have no buffer; gestalt_ext may have no array.
    glui32 str = call(fn_stream_open_memory, {0, 0, filemode_Write, 0});
    EXPECT_NE(str, 0u);
    call(fn_stream_close, {str, 0});
    EXPECT_EQ(call(0x0005, {gestalt_Version, 0, 0, 0}), 0x00000704u);
    // window_get_size with no outputs at all.
    call(fn_window_get_size, {window_id(), 0, 0});
    EXPECT_EQ(captured(), "");
}

TEST_F(GlkCallTest, ArraysAreCopiedInAndOut)
{
    put_bytes(0x200, "buffer!");
    call(fn_put_buffer, {0x200, 6});
    EXPECT_EQ(captured(), "buffer");
    // gestalt_ext "4IuIu&#Iu:Iu" writes into its word array.
    put_word(0x300, 0);
    EXPECT_EQ(call(0x0005, {gestalt_CharOutput, 'A', 0x300, 1}), gestalt_CharOutput_ExactPrint);
    EXPECT_EQ(word(0x300), 1u);
}

TEST_F(GlkCallTest, ReferencesGoToMemoryOrTheStack)
{
    call(fn_window_get_size, {window_id(), 0x300, 0x304});
    EXPECT_EQ(word(0x300), static_cast<glui32>(tallow->screen_width));
    EXPECT_EQ(word(0x304), static_cast<glui32>(tallow->screen_height));
    // With the stack for both, the width is pushed first.
    call(fn_window_get_size, {window_id(), vm_stack_marker, vm_stack_marker});
    EXPECT_EQ(vm->stack_ptr, 8u);
    EXPECT_EQ(pop(), static_cast<glui32>(tallow->screen_height));
    EXPECT_EQ(pop(), static_cast<glui32>(tallow->screen_width));
    // Only one of them on the stack.
    call(fn_window_get_size, {window_id(), 0, vm_stack_marker});
    EXPECT_EQ(vm->stack_ptr, 4u);
    EXPECT_EQ(pop(), static_cast<glui32>(tallow->screen_height));
}

TEST_F(GlkCallTest, StructuresGoToMemoryOrTheStack)
{
    script_input("hi\n");
    call(fn_request_line_event, {window_id(), 0x400, 10, 0});
    call(fn_select, {vm_stack_marker});
    ASSERT_EQ(vm->stack_ptr, 16u);
    EXPECT_EQ(pop(), 0u);          // val2, pushed last
    EXPECT_EQ(pop(), 2u);          // val1
    EXPECT_EQ(pop(), window_id()); // window
    EXPECT_EQ(pop(), evtype_LineInput);
    EXPECT_EQ(bytes_at(0x400, 2), "hi");

    // A structure taken from the stack has its first field on top.
    push(0);                // microseconds
    push(365 * 86400);      // low seconds
    push(0);                // high seconds, on top
    call(fn_time_to_date_utc, {vm_stack_marker, 0x600});
    EXPECT_EQ(vm->stack_ptr, 0u);
    EXPECT_EQ(word(0x600), 1971u);
    EXPECT_EQ(word(0x604), 1u);
    EXPECT_EQ(word(0x608), 1u);
    // And from memory, with the date pushed back on the stack (last field on top).
    put_word(0x500, 0);
    put_word(0x504, 86400);
    put_word(0x508, 3);
    call(fn_time_to_date_utc, {0x500, vm_stack_marker});
    ASSERT_EQ(vm->stack_ptr, 32u);
    EXPECT_EQ(pop(), 3u);     // microseconds
    vm->stack_ptr = 4;
    EXPECT_EQ(pop(), 1970u);  // year, at the bottom
}

TEST_F(GlkCallTest, StackTransfersAreBoundsChecked)
{
    // A pop below the current frame's values.
    push(1);
    push(2);
    vm->values_start = 4;
    EXPECT_FATAL(call(fn_time_to_date_utc, {vm_stack_marker, 0x600}), "Stack underflow in operand.");
    // A push past the end of the stack.
    vm->stack_ptr = vm->stack_size - 4;
    EXPECT_FATAL(call(fn_window_get_size, {window_id(), vm_stack_marker, vm_stack_marker}),
                 "Stack overflow in store operand.");
}

TEST_F(GlkCallTest, MemoryChecksGuardEveryReferenceAndArray)
{
    EXPECT_FATAL(call(fn_window_get_size, {window_id(), 0x80, 0}), "Memory write to read-only address (80)");
    EXPECT_FATAL(call(fn_window_get_size, {window_id(), vm->end_mem - 2, 0}), "Memory access out of range (2001)");
    EXPECT_FATAL(call(fn_time_to_date_utc, {vm->end_mem - 6, 0x600}), "Memory access out of range (2001)");
    EXPECT_FATAL(call(fn_put_buffer, {vm->end_mem, 1}), "Memory access out of range (2000)");
    // A read into ROM fails only when the copy is written back.
    glui32 str = call(fn_stream_open_memory, {0x200, 4, filemode_Read, 0});
    EXPECT_FATAL(call(fn_get_buffer_stream, {str, 0x10, 4}), "Memory write to read-only address (10)");
    call(fn_stream_close, {str, 0});
}

TEST_F(GlkCallTest, OverlongArraysAreShortenedWithAWarning)
{
    put_bytes(0x200, "0123456789abcdef");
    glui32 str = call(fn_stream_open_memory, {0x200, 16, filemode_Read, 0});
    put_bytes(vm->end_mem - 8, std::string(8, '.'));
    EXPECT_EQ(call(fn_get_buffer_stream, {str, vm->end_mem - 8, 100}), 8u);
    EXPECT_EQ(bytes_at(vm->end_mem - 8, 8), "01234567");
    EXPECT_EQ(captured(),
              "Vellum warning: Memory access was much too long -- perhaps a print_to_array call "
              "with only one argument (64)\n");
    call(fn_stream_close, {str, 0});

    // Word arrays are measured in words: 3 words fit before the end.
    glui32 ustr = call(fn_stream_open_memory_uni, {0x300, 4, filemode_Read, 0});
    EXPECT_EQ(call(0x0131, {ustr, vm->end_mem - 12, 5}), 3u);
    call(fn_stream_close, {ustr, 0});
}

TEST_F(GlkCallTest, MalformedPrototypesAreIllegal)
{
    const struct {
        const char *proto;
        glui32 argc;
    } cases[] = {
        {"", 0},           {"x:", 0},         {"1Xu:", 1},        {"1Iq:", 1},
        {"1Cx:", 1},       {"1Qz:", 1},       {"1Iu;", 1},        {"2[2IuIu:", 1},
        {"1<[1<Iu]:", 1},  {"1>#Xu:", 2},     {"1<[2IuIu}:", 1},  {"1:#Iu", 0},
        {"1I", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proto);
        std::vector<glui32> args(c.argc, 0x300);
        EXPECT_FATAL(call_glk_with_prototype(0x0003, c.proto, c.argc, args.data()), "Illegal format string.");
    }
}

} // namespace
} // namespace bridge_test
