// The bridge's records: two of them share nothing, and records made and
// deleted in numbers, current or not, installed or not, leave nothing behind
// (the sanitizer build runs this under the leak checker).
#include "bridge_fixture.h"
#include "test_session.h"
#include "bridge/arrays.h"
#include "bridge/registry.h"
#include "vm/host.h"

namespace bridge_test {
namespace {

typedef BridgeTest BridgeRecordTest;

// Registers a stand-in stream record with the current bridge.
glui32 register_stand_in(Stream &record)
{
    record.dispatch_rock = register_object(&record, gidisp_Class_Stream);
    return object_id(&record, gidisp_Class_Stream);
}

TEST_F(BridgeRecordTest, TwoBridgesKeepTheirOwnObjectsAndIds)
{
    Bridge *installed = bridge;
    // Until they are installed, new bridges start every class at the same ID.
    Bridge *one = bridge_new();
    Bridge *two = bridge_new();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);

    Stream x{}, y{}, z{};
    bridge = one;
    glui32 id_x = register_stand_in(x);
    glui32 id_z = register_stand_in(z);
    EXPECT_EQ(id_z, id_x + 1);
    bridge = two;
    // Two's counter did not move with one's.
    EXPECT_EQ(register_stand_in(y), id_x);
    EXPECT_EQ(stream_for_id(id_x), &y);
    EXPECT_EQ(stream_for_id(id_z), nullptr);
    EXPECT_EQ(registry_lookup(gidisp_Class_Window, window_id()), nullptr);

    bridge = one;
    EXPECT_EQ(stream_for_id(id_x), &x);
    EXPECT_EQ(stream_for_id(id_z), &z);
    bridge = installed;
    EXPECT_NE(stream_for_id(id_z), &z);
    EXPECT_EQ(registry_lookup(gidisp_Class_Window, window_id()), tallow->root_window);

    // Objects go from their own bridge only.
    bridge = two;
    unregister_object(&y, gidisp_Class_Stream, y.dispatch_rock);
    EXPECT_EQ(stream_for_id(id_x), nullptr);
    bridge = one;
    EXPECT_EQ(stream_for_id(id_x), &x);

    // Array copies too belong to the bridge that made them.
    char *copy = grab_byte_array(0x200, 4, true);
    bridge = two;
    EXPECT_FATAL(retain_array(copy, 4, "&+#!Cn"), "Unable to re-find array argument in Glk call.");

    // Deleting records that are not current leaves the current one and the
    // library's hooks as they were.
    bridge = installed;
    bridge_delete(one);
    bridge_delete(two);
    EXPECT_EQ(bridge, installed);
    strid_t str = glk_stream_open_memory(nullptr, 0, filemode_Write, 0);
    EXPECT_NE(id_for_stream(str), 0u);
    EXPECT_EQ(stream_for_id(id_for_stream(str)), str);
    glk_stream_close(str, nullptr);
}

// Gives the current bridge something of everything it keeps: registered
// objects, retained copies, a copy a call still holds, argument cells and a
// string copied into allocated memory.
void fill_current_bridge(Stream (&stand_ins)[3])
{
    for (Stream &s : stand_ins)
        register_stand_in(s);
    char *bytes = grab_byte_array(0x200, 16, true);
    retain_array(bytes, 16, "&+#!Cn");
    glui32 *words = grab_word_array(0x300, 8, true);
    retain_array(words, 8, "&+#!Iu");
    grab_word_array(0x400, 4, true);
    glui32 args[2] = {gestalt_Version, 0};
    EXPECT_EQ(call_glk(0x0004, 2, args), 0x00000704u);
}

TEST_F(BridgeRecordTest, AThousandBridgesComeAndGoLeavingNothing)
{
    put_latin1(0x800, std::string(200, 'a'));
    for (int round = 0; round < 1000; round++) {
        // This round's bridge takes over the library's objects from the last.
        bridge_delete(bridge);
        ASSERT_EQ(bridge, nullptr);
        bridge = bridge_new();
        test_session::current->bridge = bridge;
        ASSERT_NE(bridge, nullptr);
        ASSERT_TRUE(install_bridge());
        ASSERT_EQ(registry_lookup(gidisp_Class_Window, window_id()), tallow->root_window);
        Bridge *current = bridge;

        // A second one beside it, never installed, deleted while current in
        // even rounds and while not in odd ones.
        Bridge *other = bridge_new();
        ASSERT_NE(other, nullptr);
        Stream stand_ins[2][3]{};
        bridge = other;
        fill_current_bridge(stand_ins[0]);
        if (round % 2 == 0) {
            bridge_delete(other);
            ASSERT_EQ(bridge, nullptr);
            bridge = current;
        } else {
            bridge = current;
            bridge_delete(other);
            ASSERT_EQ(bridge, current);
        }
        fill_current_bridge(stand_ins[1]);
        call(fn_put_string_stream, {window_stream_id(), 0x800});
    }
    // The last round's bridge still serves the library.
    strid_t str = glk_stream_open_memory(nullptr, 0, filemode_Write, 0);
    EXPECT_EQ(stream_for_id(id_for_stream(str)), str);
    glk_stream_close(str, nullptr);
}

} // namespace
} // namespace bridge_test
