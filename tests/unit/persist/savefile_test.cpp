// Saved-game files: the layout byte by byte, round trips, and damaged files
// that must be refused without changing the running game.
#include <functional>

#include "iff_bytes.h"
#include "machine_fixture.h"
#include "test_files.h"

using namespace persist_test;

namespace {

using iff_bytes::Chunk;
using iff_bytes::word;

std::vector<Chunk> parse_chunks(const std::string &file)
{
    std::vector<Chunk> chunks;
    size_t pos = 12;
    while (pos + 8 <= file.size()) {
        glui32 len = be4(file, pos + 4);
        chunks.push_back({file.substr(pos, 4), file.substr(pos + 8, len)});
        pos += 8 + len + (len & 1);
    }
    return chunks;
}

std::string words(std::initializer_list<glui32> vs)
{
    std::string s;
    for (glui32 v : vs)
        s += word(v);
    return s;
}

std::string build_file(const std::vector<Chunk> &chunks)
{
    std::string body;
    for (const Chunk &c : chunks)
        body += iff_bytes::chunk(c.type, c.data);
    return iff_bytes::form("IFZS", body);
}

Chunk *find_chunk(std::vector<Chunk> &chunks, const std::string &type)
{
    for (Chunk &c : chunks)
        if (c.type == type)
            return &c;
    return nullptr;
}

class SaveFileTest : public MachineTest {
protected:
    // A game in the middle of things: RAM changed below and above EXTSTART,
    // two heap blocks, and three frames with 1-, 2- and 4-byte locals and
    // values on their stacks.
    void play_a_little()
    {
        poke(kRamStart + 3, vm->memory[kRamStart + 3] ^ 0x11);
        poke(kRamStart + 0x2F0, 0);
        poke(kExtStart + 0x20, 0x99);
        set_stack_word(vm->locals_start, 0x01020304);
        vm->stack[vm->locals_start + 8] = 0xAB;
        stack_push(0xDEADBEEF);

        push_stub(0, 0);
        const glui32 mixed_args[] = {0x1234, 0xFFFF5678, 0x9ABC, 0xCAFEF00D};
        begin_call(kMixedFunc, 4, mixed_args);
        stack_push(7);

        push_stub(3, 0);
        const glui32 stack_args[] = {5, 6};
        begin_call(kStackFunc, 2, stack_args);
        vm->stack[vm->locals_start + 2] = 0x42;

        block_a_ = heap_allocate(16);
        block_b_ = heap_allocate(40);
        ASSERT_NE(block_a_, 0u);
        poke(block_a_ + 1, 0x5A);
        poke(block_b_ + 39, 0xA5);
    }

    glui32 block_a_ = 0, block_b_ = 0;
};

TEST_F(SaveFileTest, FreshSaveHasTheStandardLayout)
{
    glui32 result = 99;
    std::string f = save_to_string(&result);
    ASSERT_EQ(result, 0u);
    ASSERT_EQ(f.size(), 220u);
    EXPECT_EQ(f.substr(0, 4), "FORM");
    EXPECT_EQ(be4(f, 4), f.size() - 8);
    EXPECT_EQ(f.substr(8, 8), "IFZSIFhd");
    EXPECT_EQ(be4(f, 16), 128u);
    EXPECT_EQ(f.substr(20, 128), image_.substr(0, 128));
    // RAM unchanged: the memory size alone.
    EXPECT_EQ(f.substr(148, 4), "CMem");
    EXPECT_EQ(be4(f, 152), 4u);
    EXPECT_EQ(be4(f, 156), kEndMem);
    // No heap.
    EXPECT_EQ(f.substr(160, 4), "MAll");
    EXPECT_EQ(be4(f, 164), 0u);
    // The start function's frame, big-endian, then the save's stub.
    EXPECT_EQ(f.substr(168, 4), "Stks");
    EXPECT_EQ(be4(f, 172), 44u);
    EXPECT_EQ(be4(f, 176), 28u);   // frame length
    EXPECT_EQ(be4(f, 180), 16u);   // locals position
    EXPECT_EQ(f.substr(184, 8), std::string("\x04\x02\x01\x01\x00\x00\x00\x00", 8));
    EXPECT_EQ(f.substr(192, 12), std::string(12, '\0'));
    EXPECT_EQ(be4(f, 204), 1u);                  // stub: store in memory
    EXPECT_EQ(be4(f, 208), kResultAddr);
    EXPECT_EQ(be4(f, 212), kStartFunc + 7);      // pc after the save
    EXPECT_EQ(be4(f, 216), 0u);                  // frame of the save
}

TEST_F(SaveFileTest, MemoryIsRunLengthCodedAndOddChunksArePadded)
{
    // 300 unchanged bytes, then one change: two runs (256 and 44), then the
    // XOR value; the rest of memory costs nothing.
    poke(kRamStart + 300, vm->memory[kRamStart + 300] ^ 0x5A);
    std::string f = save_to_string();
    EXPECT_EQ(be4(f, 152), 9u);
    EXPECT_EQ(be4(f, 156), kEndMem);
    EXPECT_EQ(f.substr(160, 5), std::string("\x00\xFF\x00\x2B\x5A", 5));
    EXPECT_EQ(f[165], '\0');   // pad byte, not counted
    EXPECT_EQ(f.substr(166, 4), "MAll");
    EXPECT_EQ(be4(f, 4), f.size() - 8);

    // Above EXTSTART the difference is the byte itself.
    poke(kRamStart + 300, vm->memory[kRamStart + 300] ^ 0x5A);
    poke(kExtStart, 0x77);
    f = save_to_string();
    glui32 run = kExtStart - kRamStart;   // 768 = 3 runs of 256
    ASSERT_EQ(run, 768u);
    EXPECT_EQ(be4(f, 152), 4u + 6 + 1);
    EXPECT_EQ(f.substr(160, 7), std::string("\x00\xFF\x00\xFF\x00\xFF\x77", 7));
}

TEST_F(SaveFileTest, StackFramesAreConvertedLocalByLocal)
{
    play_a_little();
    std::string f = save_to_string();
    auto chunks = parse_chunks(f);
    Chunk *stks = find_chunk(chunks, "Stks");
    ASSERT_NE(stks, nullptr);
    const std::string &s = stks->data;
    // Start frame (28) + value + stub, then the mixed frame.
    glui32 mixed = 28 + 4 + 16;
    EXPECT_EQ(be4(s, 16), 0x01020304u);
    EXPECT_EQ(static_cast<unsigned char>(s[24]), 0xABu);
    EXPECT_EQ(be4(s, 28), 0xDEADBEEFu);
    // Mixed frame: format (2,3),(4,1),(0,0) + pad; three 2-byte locals, a
    // 2-byte gap, the 4-byte local.
    EXPECT_EQ(be4(s, mixed), 8u + 8 + 12);
    EXPECT_EQ(be4(s, mixed + 4), 16u);
    EXPECT_EQ(s.substr(mixed + 16, 12), std::string("\x12\x34\x56\x78\x9A\xBC\x00\x00\xCA\xFE\xF0\x0D", 12));
    EXPECT_EQ(be4(s, mixed + 28), 7u);
    EXPECT_EQ(be4(s, mixed - 4), 0u);              // the stub that entered it: the start frame
    EXPECT_EQ(be4(s, mixed + 28 + 4 + 12), mixed); // the stub of its own call
    // Newest frame: arguments on its stack, top first the count.
    glui32 top = mixed + 28 + 4 + 16;
    EXPECT_EQ(be4(s, top), 8u + 4 + 4);
    EXPECT_EQ(be4(s, top + 4), 12u);
    EXPECT_EQ(s.substr(top + 12, 4), std::string("\x00\x00\x42\x00", 4));
    EXPECT_EQ(be4(s, top + 16), 6u);
    EXPECT_EQ(be4(s, top + 20), 5u);
    EXPECT_EQ(be4(s, top + 24), 2u);
    EXPECT_EQ(be4(s, static_cast<glui32>(s.size()) - 4), top);
}

TEST_F(SaveFileTest, RestoreBringsBackTheSavedGame)
{
    play_a_little();
    MachineState before = capture_state();
    glui32 saved_pc = vm->pc;
    std::string f = save_to_string();

    // Play on: a restart throws away stack, heap and RAM changes.
    restart_machine();
    select_output_system(2, 0);
    poke(kRamStart + 9, 1);
    ASSERT_NE(heap_allocate(300), 0u);

    ASSERT_EQ(restore_from_string(f), 0u);
    // The save instruction completes again, now with -1.
    store_be4(before.memory.data() + kResultAddr, 0xFFFFFFFF);
    EXPECT_TRUE(capture_state() == before);
    EXPECT_EQ(vm->pc, saved_pc);
    EXPECT_EQ(heap_origin(), kEndMem);
    // The heap works on: freeing both blocks ends it.
    heap_release(block_a_);
    heap_release(block_b_);
    EXPECT_FALSE(heap_in_use());
    EXPECT_EQ(vm->end_mem, kEndMem);
}

TEST_F(SaveFileTest, SaveIntoAStreamThatDoesNotStartAtZero)
{
    play_a_little();
    std::string plain = save_to_string();

    std::string buf(1 << 16, '\0');
    strid_t str = glk_stream_open_memory(buf.data(), static_cast<glui32>(buf.size()), filemode_Write, 0);
    glk_put_buffer_stream(str, const_cast<char *>("0123456789"), 10);
    push_stub(1, kResultAddr);
    glui32 r = save_game(str);
    pop_stub(r);
    ASSERT_EQ(r, 0u);
    // The stream is left after the saved game.
    EXPECT_EQ(glk_stream_get_position(str), 10 + plain.size());
    glk_stream_close(str, nullptr);
    EXPECT_EQ(buf.substr(0, 10), "0123456789");
    EXPECT_EQ(buf.substr(10, plain.size()), plain);

    // And it restores from there.
    MachineState before = capture_state();
    restart_machine();
    select_output_system(2, 0);
    strid_t in = glk_stream_open_memory(buf.data(), static_cast<glui32>(10 + plain.size()), filemode_Read, 0);
    glk_stream_set_position(in, 10, seekmode_Start);
    ASSERT_EQ(restore_game(in), 0u);
    glk_stream_close(in, nullptr);
    pop_stub(0xFFFFFFFF);
    store_be4(before.memory.data() + kResultAddr, 0xFFFFFFFF);
    EXPECT_TRUE(capture_state() == before);
}

TEST_F(SaveFileTest, UnknownChunksAreSkippedAndHeapBlocksSorted)
{
    play_a_little();
    MachineState before = capture_state();
    auto chunks = parse_chunks(save_to_string());
    // The heap's blocks in reverse order, and two chunks of other kinds.
    Chunk *mall = find_chunk(chunks, "MAll");
    ASSERT_EQ(mall->data.size(), 24u);
    mall->data = mall->data.substr(0, 8) + mall->data.substr(16, 8) + mall->data.substr(8, 8);
    chunks.insert(chunks.begin() + 1, Chunk{"AUTH", "someone"});
    chunks.push_back(Chunk{"ANNO", "x"});

    poke(kRamStart + 40, vm->memory[kRamStart + 40] ^ 0xFF);
    ASSERT_EQ(restore_from_string(build_file(chunks)), 0u);
    store_be4(before.memory.data() + kResultAddr, 0xFFFFFFFF);
    EXPECT_TRUE(capture_state() == before);
}

TEST_F(SaveFileTest, RestoreKeepsTheProtectedRange)
{
    std::string f = save_to_string();
    set_protected_range(kRamStart + 0x10, 4);
    for (glui32 a = kRamStart + 0x0E; a < kRamStart + 0x16; a++)
        poke(a, 0xEE);
    ASSERT_EQ(restore_from_string(f), 0u);
    EXPECT_EQ(vm->memory[kRamStart + 0x0F], image_ram_byte(kRamStart + 0x0F));
    for (glui32 a = kRamStart + 0x10; a < kRamStart + 0x14; a++)
        EXPECT_EQ(vm->memory[a], 0xEE) << a;
    EXPECT_EQ(vm->memory[kRamStart + 0x14], image_ram_byte(kRamStart + 0x14));
}

TEST_F(SaveFileTest, DamagedFilesAreRefusedAndChangeNothing)
{
    play_a_little();
    std::string good = save_to_string();
    const auto chunks = parse_chunks(good);
    glui32 base = kEndMem;
    glui32 mem_now = vm->end_mem;

    auto with = [&](const std::string &type, std::string data) {
        auto c = chunks;
        find_chunk(c, type)->data = std::move(data);
        return build_file(c);
    };
    auto without = [&](const std::string &type) {
        auto c = chunks;
        for (size_t i = 0; i < c.size(); i++)
            if (c[i].type == type)
                c.erase(c.begin() + static_cast<long>(i));
        return build_file(c);
    };
    auto patched = [&](size_t at, glui32 value) {
        std::string f = good;
        f.replace(at, 4, word(value));
        return f;
    };
    auto chunk_at = [&](const std::string &type) { return good.find(type); };
    const std::string stks = find_chunk(const_cast<std::vector<Chunk> &>(chunks), "Stks")->data;
    auto stack_with = [&](size_t at, glui32 value) {
        std::string s = stks;
        s.replace(at, 4, word(value));
        return with("Stks", s);
    };
    std::string cmem = find_chunk(const_cast<std::vector<Chunk> &>(chunks), "CMem")->data;

    struct Case {
        const char *name;
        std::string file;
    };
    std::vector<Case> cases = {
        {"not a FORM", "FORN" + good.substr(4)},
        {"not IFZS", good.substr(0, 8) + "IFZT" + good.substr(12)},
        {"FORM length one short", patched(4, static_cast<glui32>(good.size()) - 9)},
        {"FORM length one long", patched(4, static_cast<glui32>(good.size()) - 7)},
        {"FORM length huge", patched(4, 0xFFFFFFF0)},
        {"IFhd of another game", with("IFhd", std::string(128, '\x01'))},
        {"IFhd too short", with("IFhd", image_.substr(0, 127))},
        {"CMem length one short", patched(chunk_at("CMem") + 4, static_cast<glui32>(cmem.size()) - 1)},
        {"CMem length one long", patched(chunk_at("CMem") + 4, static_cast<glui32>(cmem.size()) + 1)},
        {"MAll length one short", patched(chunk_at("MAll") + 4, 23)},
        {"MAll length one long", patched(chunk_at("MAll") + 4, 25)},
        {"Stks length one short", patched(chunk_at("Stks") + 4, static_cast<glui32>(stks.size()) - 1)},
        {"Stks length one long", patched(chunk_at("Stks") + 4, static_cast<glui32>(stks.size()) + 1)},
        {"no IFhd", without("IFhd")},
        {"no CMem", without("CMem")},
        {"no Stks", without("Stks")},
        {"two CMem", [&] { auto c = chunks; c.push_back(c[1]); return build_file(c); }()},
        {"memory size not on a 256-byte boundary", with("CMem", word(mem_now + 1) + cmem.substr(4))},
        {"memory size below the initial size", with("CMem", word(kEndMem - 256) + cmem.substr(4))},
        {"memory size word cut short", with("CMem", cmem.substr(0, 3))},
        {"run without its count", with("CMem", cmem + std::string(1, '\0'))},
        {"coding past the end of memory",
         with("CMem", word(mem_now) + [&] {
             std::string runs;
             for (glui32 n = 0; n < mem_now / 256 + 1; n++)
                 runs += std::string("\x00\xFF", 2);
             return runs + "\x01";
         }())},
        {"heap summary with an odd word count", with("MAll", words({base, 1, base}))},
        {"heap summary with a wrong block count", with("MAll", words({base, 2, base, 16}))},
        {"heap blocks overlapping", with("MAll", words({base, 2, base, 32, base + 16, 8}))},
        {"heap block past the memory size", with("MAll", words({base, 1, mem_now - 8, 16}))},
        {"heap block of length 0", with("MAll", words({base, 1, base, 0}))},
        {"heap base off a 256-byte boundary", with("MAll", words({base + 4, 1, base + 4, 16}))},
        {"heap base below the initial size", with("MAll", words({kRamStart, 1, kRamStart, 16}))},
        {"heap blocks but no base", with("MAll", words({0, 1, base, 16}))},
        {"stack larger than the stack", with("Stks", std::string(kStackSize + 4, '\0'))},
        {"stack not whole words", with("Stks", stks.substr(0, stks.size() - 2))},
        {"empty stack", with("Stks", "")},
        {"top frame pointer outside the stack", stack_with(stks.size() - 4, 0x10000)},
        {"top frame pointer not aligned", stack_with(stks.size() - 4, 30)},
        {"top frame pointer at the top", stack_with(stks.size() - 4, static_cast<glui32>(stks.size()) - 4)},
        {"frame length past the next frame", stack_with(0, 0x400)},
        {"frame length not whole words", stack_with(0, 30)},
        {"frame length past its locals", stack_with(0, 32)},
        {"locals position past the frame", stack_with(4, 32)},
        {"locals position inside the format list", stack_with(4, 12)},
        {"locals position below the header", stack_with(4, 4)},
        {"locals position past the format list", stack_with(4, 20)},
        {"unknown local size", [&] {
             std::string s = stks;
             s[8] = 3;
             return with("Stks", s);
         }()},
        {"format list without its end", [&] {
             std::string s = stks;
             for (int i = 12; i < 16; i++)
                 s[i] = 1;
             return with("Stks", s);
         }()},
        {"locals running past the frame", [&] {
             std::string s = stks;
             s[9] = 100;
             return with("Stks", s);
         }()},
        {"oldest frame pointer word broken", stack_with(28 + 4 + 12, 8)},
        {"top stub of a print operation", stack_with(stks.size() - 16, 0x11)},
        {"top stub storing into a local past the frame",
         [&] {
             std::string s = stks;
             s.replace(s.size() - 16, 8, words({2, 0x40}));
             return with("Stks", s);
         }()},
    };
    // Every truncation of the good file, down to an empty one.
    for (size_t n = 0; n < good.size(); n++)
        cases.push_back({"truncated", good.substr(0, n)});

    MachineState before = capture_state();
    for (const Case &c : cases) {
        EXPECT_EQ(restore_from_string(c.file), 1u) << c.name << " (" << c.file.size() << " bytes)";
        ASSERT_TRUE(capture_state() == before) << c.name << " (" << c.file.size() << " bytes)";
    }
    // The good file still restores after all that.
    EXPECT_EQ(restore_from_string(good), 0u);
}

TEST_F(SaveFileTest, StreamsThatCannotHoldOrGiveASave)
{
    glui32 result = 0;
    // A memory stream too small for the file.
    save_to_string(&result, 100);
    EXPECT_EQ(result, 1u);
    // No stream.
    push_stub(1, kResultAddr);
    result = save_game(nullptr);
    pop_stub(result);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(restore_game(nullptr), 1u);
    // A stream that cannot be written, or read.
    std::string buf(4096, '\0');
    strid_t ro = glk_stream_open_memory(buf.data(), 4096, filemode_Read, 0);
    push_stub(1, kResultAddr);
    result = save_game(ro);
    pop_stub(result);
    EXPECT_EQ(result, 1u);
    strid_t wo = glk_stream_open_memory(buf.data(), 4096, filemode_Write, 0);
    EXPECT_EQ(restore_game(wo), 1u);
}

// A save onto a disk that fills up part-way fails, and the save that was in
// the file before stays byte for byte as it was.
TEST_F(SaveFileTest, SaveOntoAFullDiskFailsAndKeepsThePreviousSave)
{
    char tmpl[] = "/tmp/vellum-save-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/s.glksave";
    auto save_to_file = [&](test_files::FullDisk *disk) {
        frefid_t fref = fileref_new(path.c_str(), fileusage_SavedGame, 0);
        strid_t str = glk_stream_open_file(fref, filemode_Write, 0);
        glk_fileref_destroy(fref);
        EXPECT_NE(str, nullptr);
        if (disk) {
            std::FILE *real = str->file;
            str->file = test_files::open_full_disk(*disk);
            std::fclose(real);
        }
        push_stub(1, kResultAddr);
        glui32 r = save_game(str);
        pop_stub(r);
        glk_stream_close(str, nullptr);
        return r;
    };
    ASSERT_EQ(save_to_file(nullptr), 0u);
    const std::string previous = test_files::read_file(path);
    ASSERT_GT(previous.size(), 200u);

    play_a_little();
    // Room for nothing, for a part, and for all but the last byte; the
    // whole file would be smaller than the C library's buffer, so most of
    // these writes fail only when the buffer is pushed out.
    for (size_t room : {size_t(0), size_t(100), previous.size() - 1}) {
        SCOPED_TRACE(room);
        test_files::FullDisk disk{room, ""};
        EXPECT_EQ(save_to_file(&disk), 1u);
        EXPECT_EQ(test_files::read_file(path), previous);
        EXPECT_EQ(test_files::directory_names(dir), std::vector<std::string>{"s.glksave"});
    }
    ASSERT_EQ(save_to_file(nullptr), 0u);
    EXPECT_NE(test_files::read_file(path), previous);
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

// A save is told done only once it has its target's name: the file is in
// place when the game hears of success, before the stream is closed, and a
// target that cannot be replaced (a directory has taken its name) is the
// save's failure, with nothing left beside it, rather than an error at the
// close after success was told.
TEST_F(SaveFileTest, ASaveIsToldDoneOnlyInPlace)
{
    char tmpl[] = "/tmp/vellum-save-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/s.glksave";
    std::string errors;
    tallow->error_report = [](void *context, const char *message) {
        *static_cast<std::string *>(context) += message;
    };
    tallow->error_report_context = &errors;
    for (bool unnamed : {true, false}) {
        for (bool blocked : {false, true}) {
            SCOPED_TRACE(testing::Message() << (unnamed ? "unnamed" : "named")
                                            << (blocked ? ", blocked" : ""));
            tallow->unnamed_replacements = unnamed;
            ASSERT_TRUE(test_files::write_file(path, "old save"));
            frefid_t fref = fileref_new(path.c_str(), fileusage_SavedGame, 0);
            strid_t str = glk_stream_open_file(fref, filemode_Write, 0);
            glk_fileref_destroy(fref);
            ASSERT_NE(str, nullptr);
            if (blocked) {
                ASSERT_EQ(std::remove(path.c_str()), 0);
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                ASSERT_EQ(mkdir((path + "/inside").c_str(), 0755), 0);
            }
            push_stub(1, kResultAddr);
            glui32 r = save_game(str);
            pop_stub(r);
            EXPECT_EQ(r, blocked ? 1u : 0u);
            if (!blocked) {
                EXPECT_EQ(test_files::read_file(path).substr(0, 4), "FORM");
            }
            glk_stream_close(str, nullptr);
            EXPECT_EQ(errors, "");
            EXPECT_EQ(test_files::directory_names(dir), std::vector<std::string>{"s.glksave"});
            if (blocked) {
                EXPECT_EQ(test_files::directory_names(path), std::vector<std::string>{"inside"});
                rmdir((path + "/inside").c_str());
                rmdir(path.c_str());
            } else {
                std::remove(path.c_str());
            }
        }
    }
    tallow->error_report = nullptr;
    rmdir(dir.c_str());
}

TEST_F(SaveFileTest, ARestoredGameCanBeSavedAgainIdentically)
{
    play_a_little();
    std::string first = save_to_string();
    restart_machine();
    select_output_system(2, 0);
    ASSERT_EQ(restore_from_string(first), 0u);
    // The restore stored -1 where the first save stored 0; put it back.
    mem_write4(kResultAddr, 0);
    EXPECT_EQ(save_to_string(), first);
}

TEST_F(SaveFileTest, WorksOnAnImageHeldInMemory)
{
    // Tools run images from a host buffer, without a game stream.
    release_machine();
    close_all_streams();
    use_image_buffer(reinterpret_cast<const unsigned char *>(image_.data()),
                     static_cast<glui32>(image_.size()));
    prepare_machine();
    select_output_system(2, 0);
    play_a_little();
    MachineState before = capture_state();
    std::string f = save_to_string();
    restart_machine();
    select_output_system(2, 0);
    glui32 r = restore_from_string(f);
    use_image_buffer(nullptr, 0);
    ASSERT_EQ(r, 0u);
    store_be4(before.memory.data() + kResultAddr, 0xFFFFFFFF);
    EXPECT_TRUE(capture_state() == before);
}

using SaveFileDeathTest = SaveFileTest;

TEST_F(SaveFileDeathTest, FatalErrors)
{
    // The library's output is a temporary file in the test; errors show on stderr here.
    auto fatal = [](std::function<void()> body) {
        expect_exit();
        tallow->glk_output = stderr;
        body();
    };
    EXPECT_EXIT(fatal([] {
                    select_output_system(0, 0);
                    save_game(nullptr);
                }),
                ::testing::ExitedWithCode(2), "Streams are only available in Glk I/O system\\.");
    EXPECT_EXIT(fatal([] {
                    select_output_system(1, 0);
                    restore_game(nullptr);
                }),
                ::testing::ExitedWithCode(2), "Streams are only available in Glk I/O system\\.");
    EXPECT_EXIT(fatal([this] {
                    set_stack_word(vm->frame_ptr + 4, 12);   // locals position inside the format list
                    save_to_string();
                }),
                ::testing::ExitedWithCode(2), "Inconsistent stack frame during save\\.");
}

TEST_F(SaveFileTest, TheImageIsReadOnceAtStartUp)
{
    // The game file cut short after start-up: save, restore, undo and
    // restart go on with the image loaded then.
    play_a_little();
    MachineState before = capture_state();
    std::string f = save_to_string();
    std::string cut = image_.substr(0, kRamStart + 10);
    glk_stream_close(vm->image_stream, nullptr);
    vm->image_stream = glk_stream_open_memory(cut.data(), static_cast<glui32>(cut.size()), filemode_Read, 0);
    EXPECT_EQ(save_to_string(), f);
    ASSERT_EQ(push_undo(), 0u);
    restart_machine();
    select_output_system(2, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(vm->memory), kExtStart), image_.substr(0, kExtStart));
    ASSERT_EQ(restore_from_string(f), 0u);
    store_be4(before.memory.data() + kResultAddr, 0xFFFFFFFF);
    EXPECT_TRUE(capture_state() == before);
}

// The process's peak resident memory in kB, from the moment the peak was
// last reset; -1 where the system does not tell or cannot reset it.
long peak_resident_kb()
{
    std::FILE *f = std::fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld", &kb) == 1)
            break;
    if (f)
        std::fclose(f);
    return kb;
}

bool reset_peak_resident()
{
    std::FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (!f)
        return false;
    bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// The memory size of the damaged files below: nearly 4 GB.
constexpr glui32 kClaim = 0xFFFFFF00;

// A damaged file of a few hundred bytes whose memory size says nearly 4 GB:
// it costs what it describes. Memory that never was written stays untouched,
// and saved games and snapshots of that memory are as small as before.
TEST_F(SaveFileTest, AClaimOfNearlyFourGigabytesCostsWhatTheFileHolds)
{
    play_a_little();
    std::vector<Chunk> chunks = parse_chunks(save_to_string());
    Chunk *mem = find_chunk(chunks, "CMem");
    ASSERT_NE(mem, nullptr);
    // RAM as in the image, then 12 runs of 256 unchanged bytes and one
    // change, above the old end of memory.
    mem->data = word(kClaim);
    for (int i = 0; i < 12; i++)
        mem->data += std::string("\x00\xFF", 2);
    mem->data += "\x42";
    constexpr glui32 kChanged = kRamStart + 12 * 256;
    static_assert(kChanged > kEndMem);
    const std::string damaged = build_file(chunks);
    ASSERT_LT(damaged.size(), 400u);

    bool measured = reset_peak_resident();
    long before = peak_resident_kb();
    ASSERT_EQ(restore_from_string(damaged), 0u);
    ASSERT_EQ(vm->end_mem, kClaim);
    EXPECT_EQ(vm->memory[kRamStart + 3], image_ram_byte(kRamStart + 3));
    EXPECT_EQ(vm->memory[kExtStart + 0x20], 0);
    EXPECT_EQ(vm->memory[kChanged], 0x42);
    EXPECT_EQ(vm->memory[kChanged + 1], 0);
    EXPECT_EQ(vm->memory[kClaim - 1], 0);
    EXPECT_EQ(vm->memory[0x80000000u], 0);
    constexpr glui32 kWritten = kChanged + 0x1000;
    mem_write1(kWritten, 7);

    // Saving and undo see only the pages written.
    std::string again = save_to_string();
    EXPECT_LT(again.size(), 1000u);
    ASSERT_EQ(save_undo(), 0u);
    mem_write1(kWritten, 8);
    ASSERT_EQ(restore_undo(), 0u);
    EXPECT_EQ(vm->memory[kWritten], 7);
    long after = peak_resident_kb();
    if (measured && before > 0 && after > 0) {
        EXPECT_LT(after - before, 50 * 1024) << "kB resident";
    }

    // Back to the game as it was saved, at its own size.
    ASSERT_EQ(restore_from_string(again), 0u);
    EXPECT_EQ(vm->end_mem, kClaim);
    EXPECT_EQ(vm->memory[kWritten], 7);
    restart_machine();
    select_output_system(2, 0);
    EXPECT_EQ(vm->end_mem, kEndMem);
}

// The game restored from such a file writes at the very top of the memory
// it claims. The snapshot of that memory codes the long unchanged stretch
// in a few megabytes, and rolling back to it costs those, not the 4 GB,
// with or without a protected range over all of it.
TEST_F(SaveFileTest, UndoOfAByteAtTheTopOfNearlyFourGigabytes)
{
    play_a_little();
    std::vector<Chunk> chunks = parse_chunks(save_to_string());
    Chunk *mem = find_chunk(chunks, "CMem");
    ASSERT_NE(mem, nullptr);
    mem->data = word(kClaim);
    ASSERT_EQ(restore_from_string(build_file(chunks)), 0u);
    ASSERT_EQ(vm->end_mem, kClaim);

    bool measured = reset_peak_resident();
    long before = peak_resident_kb();
    constexpr glui32 kTop = kClaim - 4;
    mem_write4(kTop, 0x01020304);
    mem_write1(kExtStart + 0x10, 9);
    ASSERT_EQ(save_undo(), 0u);
    mem_write4(kTop, 0xFFFFFFFF);
    mem_write4(kTop - 0x10000000, 5);
    mem_write1(kExtStart + 0x10, 0);
    mem_write1(kRamStart + 3, image_ram_byte(kRamStart + 3) ^ 0x80);
    ASSERT_EQ(restore_undo(), 0u);
    EXPECT_EQ(mem_read4(kTop), 0x01020304u);
    EXPECT_EQ(mem_read4(kTop - 0x10000000), 0u);
    EXPECT_EQ(vm->memory[kExtStart + 0x10], 9);
    EXPECT_EQ(vm->memory[kRamStart + 3], image_ram_byte(kRamStart + 3));

    // A protected range over nearly all of that memory keeps its bytes at
    // no cost for the ones never written.
    constexpr glui32 kGuarded = kExtStart + 0x20;
    set_protected_range(kGuarded, kTop - kGuarded);
    ASSERT_EQ(save_undo(), 0u);
    mem_write1(kGuarded, 0x33);
    mem_write4(kTop, 0xAAAAAAAA);
    ASSERT_EQ(restore_undo(), 0u);
    set_protected_range(0, 0);
    EXPECT_EQ(vm->memory[kGuarded], 0x33);
    EXPECT_EQ(mem_read4(kTop), 0x01020304u);

    long after = peak_resident_kb();
    if (measured && before > 0 && after > 0) {
        EXPECT_LT(after - before, 200 * 1024) << "kB resident";
    }
}

}  // namespace
