// Object IDs and class registries: objects that predate the bridge, the
// first IDs and their order, no reuse, unknown IDs and shared buckets.
#include "bridge_fixture.h"
#include "test_session.h"
#include "bridge/registry.h"

namespace bridge_test {
namespace {

typedef BridgeTest RegistryTest;

TEST_F(RegistryTest, ObjectsThatPredateTheBridgeAreRegisteredWhenItIsInstalled)
{
    // A stream opened while no bridge is installed has no ID.
    bridge_delete(bridge);
    strid_t early = glk_stream_open_memory(nullptr, 0, filemode_Write, 11);
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(id_for_stream(early), 0u);

    bridge = bridge_new();

    test_session::current->bridge = bridge;
    ASSERT_TRUE(install_bridge());
    // Installation registered every stream, in iteration order, with IDs
    // counting up from one between 1 and 101.
    glui32 first = 0, expected = 0;
    for (strid_t str = glk_stream_iterate(nullptr, nullptr); str; str = glk_stream_iterate(str, nullptr)) {
        glui32 id = id_for_stream(str);
        if (!first) {
            first = expected = id;
            EXPECT_GE(first, 1u);
            EXPECT_LE(first, 101u);
        }
        EXPECT_EQ(id, expected++);
        EXPECT_EQ(stream_for_id(id), str);
    }
    EXPECT_NE(id_for_stream(early), 0u);
    glui32 first_window_id = window_id();
    EXPECT_GE(first_window_id, 1u);
    EXPECT_LE(first_window_id, 101u);

    // Objects opened later go on counting: a new window's stream takes the
    // next stream ID.
    glk_stream_close(early, nullptr);
    glk_window_close(tallow->root_window, nullptr);
    glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 0);
    glk_set_window(tallow->root_window);
    EXPECT_EQ(window_stream_id(), expected);
    EXPECT_EQ(window_id(), first_window_id + 1);
}

TEST_F(RegistryTest, IdsAreNeverReused)
{
    strid_t a = glk_stream_open_memory(nullptr, 0, filemode_Write, 0);
    strid_t b = glk_stream_open_memory(nullptr, 0, filemode_Write, 0);
    glui32 ida = id_for_stream(a), idb = id_for_stream(b);
    EXPECT_EQ(idb, ida + 1);
    glk_stream_close(a, nullptr);
    EXPECT_EQ(stream_for_id(ida), nullptr);
    EXPECT_EQ(stream_for_id(idb), b);
    strid_t c = glk_stream_open_memory(nullptr, 0, filemode_Write, 0);
    EXPECT_EQ(id_for_stream(c), idb + 1);
    glk_stream_close(b, nullptr);
    glk_stream_close(c, nullptr);

    // A window closed and opened again gets a fresh ID.
    glui32 old_id = window_id();
    glk_window_close(tallow->root_window, nullptr);
    EXPECT_EQ(registry_lookup(gidisp_Class_Window, old_id), nullptr);
    glk_window_open(nullptr, 0, 0, wintype_TextBuffer, 0);
    EXPECT_GT(window_id(), old_id);
    EXPECT_EQ(registry_lookup(gidisp_Class_Window, window_id()), tallow->root_window);
}

TEST_F(RegistryTest, NoneAndUnknownIdsFindNothing)
{
    EXPECT_EQ(stream_for_id(0), nullptr);
    EXPECT_EQ(id_for_stream(nullptr), 0u);
    EXPECT_EQ(object_id(nullptr, gidisp_Class_Window), 0u);
    EXPECT_EQ(registry_lookup(gidisp_Class_Stream, 0), nullptr);
    EXPECT_EQ(stream_for_id(0x7FFFFFFF), nullptr);
    EXPECT_EQ(registry_lookup(4, window_id()), nullptr);
    EXPECT_EQ(register_object(tallow->root_window, 4).ptr, nullptr);
    // Repeated installation keeps the registries.
    EXPECT_TRUE(install_bridge());
    EXPECT_EQ(registry_lookup(gidisp_Class_Window, window_id()), tallow->root_window);
}

TEST_F(RegistryTest, IdsThatShareABucketAreBothFound)
{
    // Sound channels never come from this library, so the class is free for
    // stand-in objects: 32 consecutive IDs hold a pair 31 apart.
    static int objects[32];
    for (int i = 0; i < 32; i++)
        ASSERT_NE(register_object(&objects[i], gidisp_Class_Schannel).ptr, nullptr);
    // The class's IDs start at most at 101 and are consecutive.
    glui32 first = 0;
    for (glui32 id = 1; id <= 101 && !first; id++)
        if (registry_lookup(gidisp_Class_Schannel, id) == &objects[0])
            first = id;
    ASSERT_NE(first, 0u);
    for (glui32 i = 0; i < 32; i++)
        EXPECT_EQ(registry_lookup(gidisp_Class_Schannel, first + i), &objects[i]) << i;
    // first and first + 31 sit in one bucket.
    EXPECT_EQ(registry_lookup(gidisp_Class_Schannel, first + 32), nullptr);
}

TEST_F(RegistryTest, AnEntryWithoutObjectWarnsAndIsStillRemoved)
{
    Stream fake{};
    fake.dispatch_rock = register_object(nullptr, gidisp_Class_Stream);
    glui32 id = object_id(&fake, gidisp_Class_Stream);
    ASSERT_NE(id, 0u);
    unregister_object(&fake, gidisp_Class_Stream, fake.dispatch_rock);
    EXPECT_EQ(captured(), "Vellum warning: attempt to free NULL object!\n");
    EXPECT_EQ(registry_lookup(gidisp_Class_Stream, id), nullptr);
}

} // namespace
} // namespace bridge_test
