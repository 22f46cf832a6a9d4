// The demo game saved onto a file system that is full: the game is told
// "Save failed.", the save made before stays byte for byte as it was, and
// the game goes on (a transcript started then loses what cannot be written,
// which one error line tells, and nothing else). The test mounts a small tmpfs of its own in a private mount
// namespace (inside a user namespace of its own when it runs without the
// right to mount) and skips itself where it may not.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_files.h"

namespace {

class FullDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mount is seen by this process and the games it starts, and
        // goes away with them.
        if (unshare(CLONE_NEWNS) != 0 && !enter_user_namespace())
            GTEST_SKIP() << "no private mount namespace here";
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "mounts cannot be made private here";
        char disk[] = "/tmp/vellum-disk-XXXXXX";
        char work[] = "/tmp/vellum-work-XXXXXX";
        ASSERT_NE(mkdtemp(disk), nullptr);
        ASSERT_NE(mkdtemp(work), nullptr);
        disk_ = disk;
        work_ = work;
        if (mount("tmpfs", disk, "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here";
        mounted_ = true;
    }

    // Without the right to mount, a user namespace of our own gives it,
    // with the same user and group inside, so the files keep their owner.
    static bool enter_user_namespace()
    {
        const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        return test_files::write_file("/proc/self/setgroups", "deny") &&
               test_files::write_file("/proc/self/uid_map", uid + " " + uid + " 1") &&
               test_files::write_file("/proc/self/gid_map", gid + " " + gid + " 1");
    }

    void TearDown() override
    {
        if (mounted_)
            umount2(disk_.c_str(), MNT_DETACH);
        for (const std::string &dir : {disk_, work_}) {
            if (!dir.empty()) {
                EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
            }
        }
    }

    // Runs the demo game in the full disk's directory on the typed lines;
    // returns what it printed.
    std::string play(const std::string &typed)
    {
        const std::string in = work_ + "/in", out = work_ + "/out";
        EXPECT_TRUE(test_files::write_file(in, typed));
        std::string command = "cd '" + disk_ + "' && '" VELLUM_BINARY_DIR "/vellum' -q '" VELLUM_SOURCE_DIR
                              "/games/demo.ulx' <'" + in + "' >'" + out + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return test_files::read_file(out);
    }

    // Fills the file system to the last byte.
    void fill_up()
    {
        FILE *filler = std::fopen((disk_ + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::setvbuf(filler, nullptr, _IONBF, 0);
        char block[512] = {};
        while (std::fwrite(block, 1, sizeof block, filler) == sizeof block) {
        }
        while (std::fputc(0, filler) != EOF) {
        }
        std::fclose(filler);
    }

    std::string disk_, work_;
    bool mounted_ = false;
};

TEST_F(FullDisk, SaveFailsAndTheOldSaveStays)
{
    std::string first = play("save\nbindery\nquit\ny\n");
    EXPECT_NE(first.find("Enter saved game to store: Ok."), std::string::npos) << first;
    const std::string previous = test_files::read_file(disk_ + "/bindery.glksave");
    ASSERT_GT(previous.size(), 500u);

    fill_up();
    std::string second = play("search pot\nsave\nbindery\nscript\nt\nlook\nunscript\nscore\nquit\ny\n");
    EXPECT_NE(second.find("Enter saved game to store: Save failed."), std::string::npos) << second;
    EXPECT_EQ(second.find("Ok."), std::string::npos) << second;
    // The transcript that the full disk cannot take says so once, and play
    // goes on.
    const std::string lost = "Glk library error: transcript: unable to write to the file (No space left on "
                             "device); nothing more is written to it.\n";
    size_t told = second.find(lost);
    EXPECT_NE(told, std::string::npos) << second;
    EXPECT_EQ(second.find(lost, told + 1), std::string::npos) << second;
    EXPECT_EQ(second.find("Glk library error"), told) << second;
    // After the transcript the game still answers and quits as usual.
    EXPECT_NE(second.find("You have so far scored 5 out of a possible 30"), std::string::npos) << second;
    EXPECT_NE(second.find("Are you sure you want to quit?"), std::string::npos) << second;
    const std::string kept = test_files::read_file(disk_ + "/bindery.glksave");
    EXPECT_TRUE(kept == previous) << "the save now holds " << kept.size() << " bytes, not the "
                                  << previous.size() << " it held";
    EXPECT_EQ(test_files::directory_names(disk_),
              (std::vector<std::string>{"bindery.glksave", "filler", "t.txt"}));
}

}  // namespace
