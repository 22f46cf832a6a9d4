// A small machine for bridge tests: a fresh bridge for every test, VM memory
// and stack set up directly, the library's window open and current, terminal
// output captured in a temporary file, and helpers to lay out strings and
// words in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"
#include "bridge/bridge.h"
#include "bridge/dispatch.h"
#include "glk/library.h"
#include "test_session.h"
#include "vm/fatal.h"
#include "vm/machine.h"

namespace bridge_test {

constexpr glui32 memory_size = 0x2000;
constexpr glui32 rom_size = 0x100;
constexpr glui32 stack_bytes = 0x400;

// Glk dispatch numbers used across the tests.
enum : glui32 {
    fn_window_iterate = 0x0020,
    fn_window_get_rock = 0x0021,
    fn_window_get_root = 0x0022,
    fn_window_get_size = 0x0025,
    fn_stream_iterate = 0x0040,
    fn_stream_open_memory = 0x0043,
    fn_stream_close = 0x0044,
    fn_stream_set_current = 0x0047,
    fn_stream_get_current = 0x0048,
    fn_put_char = 0x0080,
    fn_put_char_stream = 0x0081,
    fn_put_string = 0x0082,
    fn_put_string_stream = 0x0083,
    fn_put_buffer = 0x0084,
    fn_get_buffer_stream = 0x0092,
    fn_char_to_lower = 0x00A0,
    fn_char_to_upper = 0x00A1,
    fn_select = 0x00C0,
    fn_request_line_event = 0x00D0,
    fn_cancel_line_event = 0x00D1,
    fn_put_char_uni = 0x0128,
    fn_put_string_uni = 0x0129,
    fn_put_char_stream_uni = 0x012B,
    fn_stream_open_memory_uni = 0x0139,
    fn_request_line_event_uni = 0x0141,
    fn_time_to_date_utc = 0x0168,
};

constexpr glui32 vm_stack_marker = 0xFFFFFFFF;

// Matches a death test's output that contains the text.
class ContainsTextMatcher : public ::testing::MatcherInterface<const std::string &> {
public:
    explicit ContainsTextMatcher(std::string text) : text_(std::move(text)) {}
    bool MatchAndExplain(const std::string &s, ::testing::MatchResultListener *) const override
    {
        return s.find(text_) != std::string::npos;
    }
    void DescribeTo(std::ostream *os) const override { *os << "contains \"" << text_ << "\""; }

private:
    std::string text_;
};

inline ::testing::Matcher<const std::string &> contains_text(std::string text)
{
    return ::testing::MakeMatcher(new ContainsTextMatcher(std::move(text)));
}

inline ::testing::Matcher<const std::string &> fatal_line(const std::string &message)
{
    return contains_text("Vellum fatal error: " + message + "\n");
}

// The statement must end the process with status 2 after printing the fatal
// error line. The library's terminal output goes to standard error in the
// child so that the death test sees it.
#define EXPECT_FATAL(statement, message)                                                          \
    EXPECT_EXIT(                                                                                  \
        {                                                                                         \
            tallow->glk_output = stderr;                                                          \
            statement;                                                                            \
        },                                                                                        \
        ::testing::ExitedWithCode(2), ::bridge_test::fatal_line(message))

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every test has a session of its own, whose bridge is installed here.
        ASSERT_NE(bridge, nullptr);
        ASSERT_TRUE(install_bridge());
        memory.assign(memory_size, 0);
        vm->memory = memory.data();
        set_memory_size(*vm, memory_size);
        vm->ram_start = rom_size;
        stack.assign(stack_bytes, 0);
        vm->stack = stack.data();
        vm->stack_size = stack_bytes;
        vm->stack_ptr = vm->frame_ptr = vm->locals_start = vm->values_start = 0;

        output = std::tmpfile();
        ASSERT_NE(output, nullptr);
        tallow->glk_output = output;
        vm->error_window = nullptr;
        if (!tallow->root_window)
            glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 0);
        ASSERT_NE(tallow->root_window, nullptr);
        glk_set_window(tallow->root_window);
    }

    void TearDown() override
    {
        // Buffers the library still retains go back before the bridge that
        // holds their copies does.
        if (tallow->root_window && (tallow->root_window->line_request || tallow->root_window->line_request_uni))
            glk_cancel_line_event(tallow->root_window, nullptr);
        for (strid_t str = glk_stream_iterate(nullptr, nullptr); str;) {
            strid_t next = glk_stream_iterate(str, nullptr);
            if (str->kind == stream_kind_memory && str->buffer_rock.ptr)
                glk_stream_close(str, nullptr);
            str = next;
        }
        vm->error_window = nullptr;
        tallow->glk_output = nullptr;
        tallow->glk_input = nullptr;
        if (input)
            std::fclose(input);
        input = nullptr;
        std::fclose(output);
        vm->memory = nullptr;
        vm->stack = nullptr;
        set_memory_size(*vm, 0);
        vm->stack_size = 0;
    }

    // Everything the library printed so far.
    std::string captured() { return test_files::stream_text(output); }

    // Forgets what was printed so far.
    void reset_output()
    {
        std::fclose(output);
        output = std::tmpfile();
        tallow->glk_output = output;
    }

    // Standard input for the library, as a script.
    void script_input(const std::string &text)
    {
        input = std::tmpfile();
        std::fputs(text.c_str(), input);
        std::rewind(input);
        tallow->glk_input = input;
    }

    glui32 call(glui32 number, std::initializer_list<glui32> args)
    {
        std::vector<glui32> words(args);
        return call_glk(number, static_cast<glui32>(words.size()), words.data());
    }

    void put_word(glui32 addr, glui32 value) { store_be4(vm->memory + addr, value); }
    glui32 word(glui32 addr) const { return load_be4(vm->memory + addr); }
    void put_bytes(glui32 addr, const std::string &bytes)
    {
        for (size_t i = 0; i < bytes.size(); i++)
            vm->memory[addr + i] = static_cast<unsigned char>(bytes[i]);
    }
    std::string bytes_at(glui32 addr, glui32 count) const
    {
        return std::string(reinterpret_cast<const char *>(vm->memory + addr), count);
    }
    // A Latin-1 string object: 0xE0, the bytes, a 0.
    void put_latin1(glui32 addr, const std::string &text)
    {
        vm->memory[addr] = 0xE0;
        put_bytes(addr + 1, text);
        vm->memory[addr + 1 + text.size()] = 0;
    }
    // A Unicode string object: 0xE2, three padding bytes, words, a zero word.
    void put_unicode(glui32 addr, const std::vector<glui32> &chars)
    {
        vm->memory[addr] = 0xE2;
        for (size_t i = 0; i < chars.size(); i++)
            put_word(addr + 4 + 4 * static_cast<glui32>(i), chars[i]);
        put_word(addr + 4 + 4 * static_cast<glui32>(chars.size()), 0);
    }

    void push(glui32 value) { stack_push(value); }
    glui32 pop() { return stack_pop(); }

    glui32 window_id() const { return object_id(tallow->root_window, gidisp_Class_Window); }
    glui32 window_stream_id() const { return id_for_stream(tallow->root_window->stream); }

    std::vector<unsigned char> memory;
    std::vector<unsigned char> stack;
    FILE *output = nullptr;
    FILE *input = nullptr;
};

} // namespace bridge_test
