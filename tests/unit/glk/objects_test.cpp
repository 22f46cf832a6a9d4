// Library objects: rocks, iteration order, the hooks and the error line.
#include "glk_fixture.h"

using Objects = GlkTest;

// The end of a walk and a refused argument both return null, and the rock tells them apart: the
// end stores 0, a refusal leaves the old value. The 7 is the rock that open_window gives its
// window.
TEST_F(Objects, WindowIterationWithAndWithoutWindow) {
    glui32 rock = 99;
    EXPECT_EQ(glk_window_iterate(nullptr, &rock), nullptr);
    EXPECT_EQ(rock, 0u);

    winid_t win = open_window();
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(glk_window_iterate(nullptr, &rock), win);
    EXPECT_EQ(rock, 7u);
    // Refilled because the previous step left 7 and the next must be seen to store 0.
    rock = 99;
    EXPECT_EQ(glk_window_iterate(win, &rock), nullptr);
    EXPECT_EQ(rock, 0u);
    EXPECT_EQ(glk_window_iterate(nullptr, nullptr), win);
    EXPECT_EQ(output(), "");

    // Anything that is not the window is refused and the rock is left alone.
    rock = 99;
    EXPECT_EQ(glk_window_iterate(reinterpret_cast<winid_t>(win->stream), &rock), nullptr);
    EXPECT_EQ(rock, 99u);
    EXPECT_EQ(output(), error_line("window_iterate: invalid id."));
}

// The window's stream was made first, so it comes last, and its rock is 0, not the window's 7.
TEST_F(Objects, StreamsIterateNewestFirstAndSurviveClosingDuringTheWalk) {
    winid_t win = open_window();
    char a_buf[4], b_buf[4], c_buf[4];
    strid_t a = glk_stream_open_memory(a_buf, 4, filemode_Write, 1);
    strid_t b = glk_stream_open_memory(b_buf, 4, filemode_Write, 2);
    strid_t c = glk_stream_open_memory(c_buf, 4, filemode_Write, 3);

    glui32 rock = 0;
    std::vector<strid_t> seen;
    std::vector<glui32> rocks;
    // The rock is stored by the same call that returns the stream, so both vectors stay in step:
    // 3, 2, 1 for the memory streams, then 0.
    for (strid_t s = glk_stream_iterate(nullptr, &rock); s; s = glk_stream_iterate(s, &rock)) {
        seen.push_back(s);
        rocks.push_back(rock);
    }
    EXPECT_EQ(seen, (std::vector<strid_t>{c, b, a, win->stream}));
    EXPECT_EQ(rocks, (std::vector<glui32>{3, 2, 1, 0}));
    EXPECT_EQ(rock, 0u);

    // Close the stream just visited and go on from the next older one.
    strid_t next = glk_stream_iterate(c, nullptr);
    // The stream closed is b, which next points to, while c stays open. After this, next is good
    // for comparing pointers but not for walking on; asking again from c must skip the gap and
    // give a.
    glk_stream_close(b, nullptr);
    EXPECT_EQ(next, b);
    EXPECT_EQ(glk_stream_iterate(c, nullptr), a);
    EXPECT_EQ(glk_stream_iterate(a, nullptr), win->stream);
}

// References are made by name without any file being created. Destroying b, the newest, must make
// a the start of the walk.
TEST_F(Objects, FileReferencesIterateNewestFirst) {
    frefid_t a = glk_fileref_create_by_name(fileusage_Data, const_cast<char *>("a"), 10);
    frefid_t b = glk_fileref_create_by_name(fileusage_Data, const_cast<char *>("b"), 20);
    glui32 rock = 0;
    EXPECT_EQ(glk_fileref_iterate(nullptr, &rock), b);
    EXPECT_EQ(rock, 20u);
    EXPECT_EQ(glk_fileref_iterate(b, &rock), a);
    EXPECT_EQ(rock, 10u);
    EXPECT_EQ(glk_fileref_iterate(a, &rock), nullptr);
    EXPECT_EQ(rock, 0u);
    glk_fileref_destroy(b);
    EXPECT_EQ(glk_fileref_iterate(nullptr, nullptr), a);
}

TEST_F(Objects, GetRockAcceptsLiveObjectsAndReportsNull) {
    winid_t win = open_window();
    char buf[2];
    strid_t str = glk_stream_open_memory(buf, 2, filemode_Write, 42);
    frefid_t fref = glk_fileref_create_by_name(fileusage_Data, const_cast<char *>("x"), 43);
    EXPECT_EQ(glk_window_get_rock(win), 7u);
    EXPECT_EQ(glk_stream_get_rock(str), 42u);
    EXPECT_EQ(glk_fileref_get_rock(fref), 43u);
    // Empties the pending output, so that the text compared below holds just the three null calls.
    // Windows are refused as "invalid id", streams and file references as "invalid ref".
    EXPECT_EQ(output(), "");

    EXPECT_EQ(glk_window_get_rock(nullptr), 0u);
    EXPECT_EQ(glk_stream_get_rock(nullptr), 0u);
    EXPECT_EQ(glk_fileref_get_rock(nullptr), 0u);
    EXPECT_EQ(output(), error_line("window_get_rock: invalid id.") +
                            error_line("stream_get_rock: invalid ref.") +
                            error_line("fileref_get_rock: invalid ref."));
}

TEST_F(Objects, ErrorLineGoesStraightToOutputNotThroughStreams) {
    winid_t win = open_window();
    // Makes the window's stream the current one. An error line sent through the current stream
    // would then raise its write count, which must stay 0.
    glk_set_window(win);
    glk_library_error("some call: went wrong.");
    EXPECT_EQ(output(), "Glk library error: some call: went wrong.\n");
    EXPECT_EQ(win->stream->write_count, 0u);
}

TEST_F(Objects, HooksRegisterExistingObjectsInOrderThenNewOnes) {
    // Objects made before the hooks carry no rock.
    winid_t win = open_window();
    char buf[4];
    strid_t mem = glk_stream_open_memory(buf, 4, filemode_Write, 0);
    frefid_t fref = glk_fileref_create_by_name(fileusage_Data, const_cast<char *>("f"), 0);
    EXPECT_EQ(get_dispatch_rock(mem, gidisp_Class_Stream).ptr, nullptr);
    EXPECT_TRUE(hook_calls.empty());

    // Installing the hooks registers what already exists, class by class: the window, then the
    // streams newest first, then the file reference. That puts mem ahead of the older window
    // stream.
    install_object_hooks(test_register, test_unregister);
    ASSERT_EQ(hook_calls.size(), 4u);
    EXPECT_EQ(hook_calls[0].object, win);
    EXPECT_EQ(hook_calls[0].number, gidisp_Class_Window);
    EXPECT_EQ(hook_calls[1].object, mem);
    EXPECT_EQ(hook_calls[2].object, win->stream);
    EXPECT_EQ(hook_calls[3].object, fref);
    EXPECT_EQ(hook_calls[3].number, gidisp_Class_Fileref);
    // test_register hands out 1, 2, 3, 4 in call order, so the file reference, fourth in line,
    // carries 4. The counter hook_serial isn't reset by SetUp, so these numbers need a process in
    // which nothing was registered earlier.
    EXPECT_EQ(get_dispatch_rock(win, gidisp_Class_Window).num, 1u);
    EXPECT_EQ(get_dispatch_rock(mem, gidisp_Class_Stream).num, 2u);
    EXPECT_EQ(get_dispatch_rock(fref, gidisp_Class_Fileref).num, 4u);
    // The class is part of the question: a window asked for as a sound channel yields an empty
    // rock.
    EXPECT_EQ(get_dispatch_rock(win, gidisp_Class_Schannel).ptr, nullptr);

    // A new window registers its stream first, then itself; closing it
    // unregisters the window before its stream.
    glk_window_close(win, nullptr);
    // Drops the calls made by closing the first window, so that the indexes below count from the
    // new one.
    hook_calls.clear();
    win = open_window();
    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[0].number, gidisp_Class_Stream);
    EXPECT_EQ(hook_calls[0].object, win->stream);
    EXPECT_EQ(hook_calls[1].number, gidisp_Class_Window);
    // Kept before the close, since win must not be read once its window is gone. The pointer is
    // just compared with what the hook recorded.
    void *stream = win->stream;
    hook_calls.clear();
    glk_window_close(win, nullptr);
    ASSERT_EQ(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[0].what, "unregister");
    EXPECT_EQ(hook_calls[0].number, gidisp_Class_Window);
    EXPECT_EQ(hook_calls[1].object, stream);

    hook_calls.clear();
    glk_fileref_destroy(fref);
    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(hook_calls[0].what, "unregister");
    EXPECT_EQ(hook_calls[0].number, gidisp_Class_Fileref);
}

// A buffer is retained when the library takes it and unretained when it gives it back, whether by
// cancelling the request, closing the window or closing the stream.
TEST_F(Objects, ArrayHooksSeeEveryRetainedBuffer) {
    install_array_hooks(test_retain, test_unretain);
    winid_t win = open_window();

    char line[20];
    glk_request_line_event(win, line, 20, 0);
    event_t ev;
    glk_cancel_line_event(win, &ev);
    glui32 line_uni[8];
    glk_request_line_event_uni(win, line_uni, 8, 0);
    // The second line request is still pending, so it is the close that has to give line_uni back.
    glk_window_close(win, nullptr);

    char mem[5];
    glui32 mem_uni[3];
    strid_t a = glk_stream_open_memory(mem, 5, filemode_Write, 0);
    strid_t b = glk_stream_open_memory_uni(mem_uni, 3, filemode_Read, 0);
    // A null buffer of length 0 calls no hook, neither here nor on closing, which is why the table
    // has no row for it.
    strid_t none = glk_stream_open_memory(nullptr, 0, filemode_Write, 0);
    glk_stream_close(a, nullptr);
    glk_stream_close(b, nullptr);
    glk_stream_close(none, nullptr);

    struct Expected {
        const char *what;
        void *array;
        glui32 len;
        const char *code;
    };
    // Lengths count elements, not bytes: mem_uni is 3, not 12. Both memory streams are opened
    // before either is closed, so their two retains come before their two unretains.
    std::vector<Expected> expected = {
        {"retain", line, 20, "&+#!Cn"},      {"unretain", line, 20, "&+#!Cn"},
        {"retain", line_uni, 8, "&+#!Iu"},   {"unretain", line_uni, 8, "&+#!Iu"},
        {"retain", mem, 5, "&+#!Cn"},        {"retain", mem_uni, 3, "&+#!Iu"},
        {"unretain", mem, 5, "&+#!Cn"},      {"unretain", mem_uni, 3, "&+#!Iu"},
    };
    // An assertion, because the loop indexes hook_calls by the size of the expected table.
    ASSERT_EQ(hook_calls.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hook_calls[i].what, expected[i].what);
        EXPECT_EQ(hook_calls[i].object, expected[i].array);
        EXPECT_EQ(hook_calls[i].number, expected[i].len);
        EXPECT_EQ(hook_calls[i].typecode, expected[i].code);
    }
}

// 0xD7 and 0xF7 are the multiplication and division signs, inside the letter ranges but without
// case. 0xDF and 0xFF are letters with no capital in Latin-1, so they map to themselves.
TEST_F(Objects, CaseTablesFollowLatin1) {
    struct Case {
        unsigned ch, lower, upper;
    };
    for (Case c : std::vector<Case>{{0x41, 0x61, 0x41}, {0x61, 0x61, 0x41}, {0xE9, 0xE9, 0xC9},
                                    {0xC9, 0xE9, 0xC9}, {0xD7, 0xD7, 0xD7}, {0xF7, 0xF7, 0xF7},
                                    {0xDF, 0xDF, 0xDF}, {0xFF, 0xFF, 0xFF}, {0x5B, 0x5B, 0x5B},
                                    {0xDE, 0xFE, 0xDE}, {0x141, 0x61, 0x41}}) {
        SCOPED_TRACE(c.ch);
        // The cast keeps the low eight bits, so 0x141 arrives as 0x41 and gives 0x61 and 0x41.
        EXPECT_EQ(glk_char_to_lower(static_cast<unsigned char>(c.ch)), c.lower);
        EXPECT_EQ(glk_char_to_upper(static_cast<unsigned char>(c.ch)), c.upper);
    }
}

// The same existing file is refused before the startup phase and opened during it. A missing file
// gives null as well, and the empty output at the end shows that neither refusal prints an error.
TEST_F(Objects, StartupStreamOnlyDuringStartup) {
    write_file("game.ulx", "Glul");
    EXPECT_EQ(open_startup_stream("game.ulx", 0, 1), nullptr);
    tallow->startup_phase = true;
    strid_t str = open_startup_stream("game.ulx", 0, 1);
    EXPECT_EQ(open_startup_stream("missing.ulx", 0, 1), nullptr);
    // The phase limits opening, not use: the stream is read after it has ended. Writing to it is
    // ignored without a message or a counted character.
    tallow->startup_phase = false;
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(glk_stream_get_rock(str), 1u);
    EXPECT_EQ(glk_get_char_stream(str), 'G');
    glk_put_char_stream(str, 'x');  // read-only
    EXPECT_EQ(str->write_count, 0u);
    EXPECT_EQ(output(), "");
}

// The exit runs in a child process, so the test program itself goes on. The fixture sets no exit
// handler, so glk_exit ends that process with status 0.
TEST_F(Objects, ExitEndsWithStatusZero) {
    EXPECT_EXIT(glk_exit(), ::testing::ExitedWithCode(0), "");
}
