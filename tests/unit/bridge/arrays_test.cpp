// Host copies of VM arrays: the grab and release operations, retention and
// write-back, their bookkeeping errors, and line input and memory streams
// through the library.
#include "bridge_fixture.h"
#include "bridge/arrays.h"
#include "bridge/state.h"

namespace bridge_test {
namespace {

// Follows the path of a VM array through a library call: a grab makes the host copy, a release
// ends the call and writes back if asked, and a retain in between defers the write-back to the
// unretain. The first tests call these functions directly on addresses in VM memory and look at
// the bytes after each step. Misuse is matched by its exact fatal message, since the message tells
// which check stopped it. The last tests reach the same path through library calls, where a line
// event, a cancel or a stream close ends the retention.
typedef BridgeTest ArraysTest;

// Lets a test hand unretain_array a rock of its own choosing, such as null or another pointer,
// instead of the one retain_array returned.
DispatchRock rock_of(void *ptr)
{
    DispatchRock rock;
    rock.ptr = ptr;
    return rock;
}

// Null is what a zero-length grab returns, so release and unretain must accept it with length 0
// and not look for a record, which for an unknown pointer is fatal.
TEST_F(ArraysTest, ZeroLengthArraysMakeNoCopy)
{
    EXPECT_EQ(grab_byte_array(0x200, 0, true), nullptr);
    EXPECT_EQ(grab_word_array(0x200, 0, true), nullptr);
    EXPECT_EQ(grab_object_array(0x200, 0, gidisp_Class_Stream, true), nullptr);
    EXPECT_EQ(retain_array(nullptr, 0, "&+#!Cn").ptr, nullptr);
    release_byte_array(nullptr, 0x200, 0, true);
    unretain_array(nullptr, 0, "&+#!Cn", rock_of(nullptr));
}

TEST_F(ArraysTest, WordsAreHostOrderInTheCopyAndBigEndianInMemory)
{
    // The bytes of each word all differ, so any wrong byte order shows up in the comparison.
    put_word(0x200, 0x01020304);
    put_word(0x204, 0xA0B0C0D0);
    glui32 *copy = grab_word_array(0x200, 2, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy[0], 0x01020304u);
    EXPECT_EQ(copy[1], 0xA0B0C0D0u);
    copy[1] = 0x11223344;
    release_word_array(copy, 0x200, 2, true);
    EXPECT_EQ(bytes_at(0x204, 4), std::string("\x11\x22\x33\x44"));

    // Without copy-back memory keeps its bytes.
    char *bytes = grab_byte_array(0x300, 3, true);
    bytes[0] = 'z';
    release_byte_array(bytes, 0x300, 3, false);
    // The 'z' went only into the copy, so memory still holds the 0 it had before the grab.
    EXPECT_EQ(vm->memory[0x300], 0);
}

TEST_F(ArraysTest, ObjectArraysMapIdsBothWays)
{
    glui32 id = window_stream_id();
    put_word(0x200, id);
    put_word(0x204, 0);
    put_word(0x208, 0x7FFFFFF0); // never registered
    void **objects = grab_object_array(0x200, 3, gidisp_Class_Stream, true);
    EXPECT_EQ(objects[0], tallow->root_window->stream);
    EXPECT_EQ(objects[1], nullptr);
    EXPECT_EQ(objects[2], nullptr);
    // The way back works from the pointers alone: the unknown id became null in the copy, so
    // 0x7FFFFFF0 comes back as 0 and not as the id that was there.
    release_object_array(objects, 0x200, 3, gidisp_Class_Stream, true);
    EXPECT_EQ(word(0x200), id);
    EXPECT_EQ(word(0x204), 0u);
    EXPECT_EQ(word(0x208), 0u);
}

TEST_F(ArraysTest, RetainedCopiesOutliveTheCallAndAreWrittenBackWhole)
{
    put_bytes(0x200, "abcdef");
    char *copy = grab_byte_array(0x200, 6, true);
    DispatchRock rock = retain_array(copy, 6, "&+#!Cn");
    EXPECT_NE(rock.ptr, nullptr);
    copy[0] = 'X';
    release_byte_array(copy, 0x200, 6, true); // the end of the call: still kept
    EXPECT_EQ(bytes_at(0x200, 6), "abcdef");
    // Memory is now "abc!ef". The unretain writes all six bytes of the copy, not just the changed
    // one, so the '!' gives way to the copy's 'd'.
    put_bytes(0x203, "!");                     // the game writes meanwhile
    unretain_array(copy, 6, "&+#!Cn", rock);
    EXPECT_EQ(bytes_at(0x200, 6), "Xbcdef");

    // Words go back whole too, big-endian.
    put_word(0x400, 0xAAAAAAAA);
    // Grabbed with false, yet the unretain still writes it back. Both words are set first, so the
    // result does not depend on what the copy held at the start.
    glui32 *words = grab_word_array(0x400, 2, false);
    DispatchRock words_rock = retain_array(words, 2, "&+#!Iu");
    words[0] = 0;
    words[1] = 0x01020304;
    unretain_array(words, 2, "&+#!Iu", words_rock);
    EXPECT_EQ(word(0x400), 0u);
    EXPECT_EQ(word(0x404), 0x01020304u);
}

TEST_F(ArraysTest, BookkeepingErrorsAreFatal)
{
    // An ordinary local array that no grab made, so every lookup by its pointer fails.
    char other[4];
    EXPECT_FATAL(release_byte_array(other, 0x200, 4, true),
                 "Unable to re-find array argument in Glk call.");
    EXPECT_FATAL(retain_array(other, 4, "&+#!Cn"), "Unable to re-find array argument in Glk call.");
    EXPECT_FATAL(unretain_array(other, 4, "&+#!Cn", rock_of(other)),
                 "Unable to re-find array argument in Glk call.");
    // From here the pointer is known but one detail differs from the grab: the address, then the
    // length, then the element type, then the length given to retain.
    EXPECT_FATAL(release_byte_array(grab_byte_array(0x200, 4, true), 0x204, 4, true),
                 "Mismatched array argument in Glk call.");
    EXPECT_FATAL(release_byte_array(grab_byte_array(0x200, 4, true), 0x200, 3, true),
                 "Mismatched array argument in Glk call.");
    EXPECT_FATAL(retain_array(grab_byte_array(0x200, 4, true), 4, "&+#!Iu"),
                 "Mismatched array argument in Glk call.");
    EXPECT_FATAL(retain_array(grab_byte_array(0x200, 4, true), 5, "&+#!Cn"),
                 "Mismatched array argument in Glk call.");
    EXPECT_FATAL(
        {
            char *a = grab_byte_array(0x200, 4, true);
            char *b = grab_byte_array(0x300, 4, true);
            retain_array(a, 4, "&+#!Cn");
            DispatchRock rb = retain_array(b, 4, "&+#!Cn");
            unretain_array(a, 4, "&+#!Cn", rb);
        },
        "Mismatched array reference in Glk call.");
    // This copy was never retained either, but the null rock is what gets reported, so the rock is
    // compared before the retained state.
    EXPECT_FATAL(
        {
            char *a = grab_byte_array(0x200, 4, true);
            unretain_array(a, 4, "&+#!Cn", rock_of(nullptr));
        },
        "Mismatched array reference in Glk call.");
}

// A rock points at the array's record, which is why bridge->grabbed_arrays passes the rock
// comparison below and gets as far as the check for retention. A correct rock does not excuse a
// wrong length or element type.
TEST_F(ArraysTest, UnretainChecksSizeAndThatTheRecordStillExists)
{
    EXPECT_FATAL(
        {
            char *made = grab_byte_array(0x200, 4, false);
            DispatchRock r = retain_array(made, 4, "&+#!Cn");
            unretain_array(made, 3, "&+#!Cn", r);
        },
        "Mismatched array argument in Glk call.");
    EXPECT_FATAL(
        {
            glui32 *made = grab_word_array(0x200, 4, false);
            DispatchRock r = retain_array(made, 4, "&+#!Iu");
            unretain_array(made, 4, "&+#!Cn", r);
        },
        "Mismatched array argument in Glk call.");
    // A copy that was never retained, handed back with its own record.
    EXPECT_FATAL(
        {
            char *made = grab_byte_array(0x200, 4, false);
            unretain_array(made, 4, "&+#!Cn", rock_of(bridge->grabbed_arrays));
        },
        "Unretained array reference in Glk call.");
    // A second unretain of the same buffer finds no record.
    EXPECT_FATAL(
        {
            char *made = grab_byte_array(0x200, 4, false);
            DispatchRock r = retain_array(made, 4, "&+#!Cn");
            unretain_array(made, 4, "&+#!Cn", r);
            unretain_array(made, 4, "&+#!Cn", r);
        },
        "Unable to re-find array argument in Glk call.");
}

TEST_F(ArraysTest, WriteBackIntoRomIsRefusedOnlyAtWriteBack)
{
    // The grab and the retain stand outside EXPECT_FATAL and so must succeed; only the write-back
    // may fail. The address in the message is hexadecimal.
    char *copy = grab_byte_array(0x80, 4, true);
    DispatchRock rock = retain_array(copy, 4, "&+#!Cn");
    EXPECT_FATAL(unretain_array(copy, 4, "&+#!Cn", rock), "Memory write to read-only address (80)");
}

// ---- Through the library -------------------------------------------------------------

TEST_F(ArraysTest, LineInputReachesMemoryAtTheEventOnly)
{
    const glui32 buf = 0x400, ev = 0x500;
    put_bytes(buf, std::string(20, 'x'));
    script_input("look\n");
    call(fn_request_line_event, {window_id(), buf, 20, 0});
    EXPECT_EQ(bytes_at(buf, 20), std::string(20, 'x'));
    put_bytes(buf + 10, "Z"); // overwritten by the write-back
    call(fn_select, {ev});
    // All 20 bytes go back, not just the four typed, so the 'Z' at offset 10 is an 'x' again.
    EXPECT_EQ(bytes_at(buf, 20), "look" + std::string(16, 'x'));
    EXPECT_EQ(word(ev), evtype_LineInput);
    EXPECT_EQ(word(ev + 4), window_id());
    // The count leaves out the newline that ended the line.
    EXPECT_EQ(word(ev + 8), 4u);
    EXPECT_EQ(word(ev + 12), 0u);
}

TEST_F(ArraysTest, CancelledLineInputIsWrittenBackToo)
{
    const glui32 buf = 0x400, ev = 0x500;
    put_bytes(buf, "hello");
    call(fn_request_line_event, {window_id(), buf, 5, 0});
    put_bytes(buf, "HELLO");
    // A value that is no line input event, so the check on the type below passes only if the
    // cancel fills in the event.
    put_word(ev, 0xFFFF);
    call(fn_cancel_line_event, {window_id(), ev});
    // The copy was taken at the request, so its "hello" replaces the "HELLO" written since.
    EXPECT_EQ(bytes_at(buf, 5), "hello");
    EXPECT_EQ(word(ev), evtype_LineInput);
    EXPECT_EQ(word(ev + 8), 0u);
}

TEST_F(ArraysTest, UnicodeLineInputIsWrittenBackAsWords)
{
    const glui32 buf = 0x400;
    script_input("ok\n");
    call(fn_request_line_event_uni, {window_id(), buf, 3, 0});
    call(fn_select, {0x500});
    EXPECT_EQ(word(buf), static_cast<glui32>('o'));
    EXPECT_EQ(word(buf + 4), static_cast<glui32>('k'));
    EXPECT_EQ(word(buf + 8), 0u);
    // The third word of the event at 0x500: the count is in characters, 2, not in bytes.
    EXPECT_EQ(word(0x508), 2u);
}

TEST_F(ArraysTest, MemoryStreamTextReachesMemoryWhenClosed)
{
    const glui32 buf = 0x600, result = 0x700;
    glui32 str = call(fn_stream_open_memory, {buf, 16, filemode_Write, 0});
    ASSERT_NE(str, 0u);
    put_latin1(0x800, "hello");
    call(fn_put_string_stream, {str, 0x800});
    // The text is only in the host copy so far, so memory still shows zeros.
    EXPECT_EQ(bytes_at(buf, 5), std::string(5, '\0'));
    call(fn_stream_close, {str, result});
    EXPECT_EQ(bytes_at(buf, 5), "hello");
    EXPECT_EQ(word(result), 0u);
    // The second word of the result counts the characters written, the first those read.
    EXPECT_EQ(word(result + 4), 5u);
    EXPECT_EQ(stream_for_id(str), nullptr);

    // The Unicode form keeps big-endian words.
    str = call(fn_stream_open_memory_uni, {buf, 2, filemode_Write, 0});
    // One character fills only the first of the two words, which leaves the second to show what
    // the copy held from the start.
    call(fn_put_char_stream_uni, {str, 0x263A});
    EXPECT_EQ(word(buf), 0x68656C6Cu); // still "hell"
    call(fn_stream_close, {str, 0});
    EXPECT_EQ(word(buf), 0x263Au);
    EXPECT_EQ(word(buf + 4), 0x6F000000u); // the copied-in "o\0\0\0" comes back
}

} // namespace
} // namespace bridge_test
