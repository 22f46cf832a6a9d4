// The vellum program itself: the state opcodes in a small test game, and the
// demo game's own SAVE in one run with RESTORE in the next, from the same
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "glulx_asm.h"
#include "test_files.h"

namespace {

using test_files::read_file;
using test_files::write_file;

unsigned be4(const std::string &s, size_t at)
{
    return glulx_asm::load_word(reinterpret_cast<const unsigned char *>(s.data() + at));
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        program_ = std::string(VELLUM_BINARY_DIR) + "/vellum";
        game_ = std::string(VELLUM_SOURCE_DIR) + "/games/demo.ulx";
        struct stat st;
        if (stat(program_.c_str(), &st) != 0 || stat(game_.c_str(), &st) != 0)
            GTEST_SKIP() << "the vellum program or the demo game is not built";
        char tmpl[] = "/tmp/vellum-persist-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write_file(dir_ + "/demo.ulx", read_file(game_));
        write_file(dir_ + "/state_ops.ulx",
                   read_file(std::string(VELLUM_SOURCE_DIR) + "/tests/unit/persist/games/state_ops.ulx"));
    }

    void TearDown() override
    {
        if (!dir_.empty())
            std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Runs the game in the scratch directory with the lines as standard
    // input; returns standard output.
    std::string play(const std::string &input, const std::string &game = "demo.ulx")
    {
        write_file(dir_ + "/input.txt", input);
        std::string cmd = "cd '" + dir_ + "' && '" + program_ + "' -q " + game +
                          " < input.txt > output.txt 2> errors.txt";
        int status = std::system(cmd.c_str());
        EXPECT_EQ(status, 0) << read_file(dir_ + "/errors.txt");
        EXPECT_EQ(read_file(dir_ + "/errors.txt"), "");
        return read_file(dir_ + "/output.txt");
    }

    std::string program_, game_, dir_;
};

TEST_F(ProcessTest, StateOpcodes)
{
    EXPECT_EQ(play("", "state_ops.ulx"),
              "restoreundo with no snapshot: 1\n"
              "saveundo: 0\n"
              "undone: -1, protected word 2\n"
              "undone: -1, unprotected word 3\n"
              "save: 0\n"
              "restore from no stream: 1\n"
              "restore from junk: 1, heap 0\n"
              "restored: -1, heap 1, block byte 77, protected word 6\n"
              "after restart: 7\n");
}

TEST_F(ProcessTest, SaveInOneRunRestoreInTheNext)
{
    std::string first = play("search pot\nsave\nbindery\nquit\ny\n");
    EXPECT_NE(first.find("Enter saved game to store: Ok."), std::string::npos) << first;

    // The file follows the standard layout.
    std::string file = read_file(dir_ + "/bindery.glksave");
    ASSERT_GT(file.size(), 200u);
    EXPECT_EQ(file.substr(0, 4), "FORM");
    EXPECT_EQ(be4(file, 4), file.size() - 8);
    EXPECT_EQ(file.substr(8, 8), "IFZSIFhd");
    EXPECT_EQ(file.substr(20, 128), read_file(game_).substr(0, 128));
    size_t pos = 148;
    std::string order;
    while (pos + 8 <= file.size()) {
        unsigned len = be4(file, pos + 4);
        order += file.substr(pos, 4) + " ";
        pos += 8 + len + (len & 1);
    }
    EXPECT_EQ(order, "CMem MAll Stks ");
    EXPECT_EQ(pos, file.size());

    std::string second = play("restore\nbindery\ninventory\nscore\nquit\ny\n");
    EXPECT_NE(second.find("Enter saved game to load: Ok."), std::string::npos) << second;
    EXPECT_NE(second.find("an iron key"), std::string::npos) << second;
    EXPECT_NE(second.find("scored 5 out of a possible 30"), std::string::npos) << second;

    // A damaged copy is refused and the game goes on as it was; the good
    // file still restores afterwards.
    write_file(dir_ + "/cut.glksave", file.substr(0, file.size() - 9));
    std::string third = play("restore\ncut\ninventory\nrestore\nbindery\ninventory\nquit\ny\n");
    EXPECT_NE(third.find("Enter saved game to load: Restore failed.\n\n>You're carrying nothing."),
              std::string::npos)
        << third;
    EXPECT_NE(third.find("Enter saved game to load: Ok.\n\n>You're carrying:\n  an iron key"),
              std::string::npos)
        << third;
}

TEST_F(ProcessTest, UndoAfterARestore)
{
    play("search pot\nsave\nbindery\nquit\ny\n");
    // Undo snapshots belong to the running game: after the restore, undo
    // takes back the move made since.
    std::string out = play("restore\nbindery\nunlock door with key\nundo\nexamine door\nquit\ny\n");
    EXPECT_NE(out.find("You unlock the green door."), std::string::npos) << out;
    EXPECT_NE(out.find("[Previous turn undone.]"), std::string::npos) << out;
    EXPECT_NE(out.find("It is shut and locked."), std::string::npos) << out;
}

}  // namespace
