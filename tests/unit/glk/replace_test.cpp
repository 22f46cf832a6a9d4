// Saved games opened for writing go to a new file beside their target, which
// they replace only when closed with every byte written; a failed or
// unfinished save leaves the old file byte for byte as it was.
#include <sys/stat.h>
#include <unistd.h>

#include "glk_fixture.h"

using SaveReplacement = GlkTest;

namespace {

const std::string old_save = "OLD SAVE, 18 bytes";

frefid_t save_ref(const char *name) {
    return glk_fileref_create_by_name(fileusage_SavedGame, const_cast<char *>(name), 0);
}

void put(strid_t str, const char *text) { glk_put_string_stream(str, const_cast<char *>(text)); }

mode_t mode_of(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

}  // namespace

TEST_F(SaveReplacement, TheTargetChangesOnlyWhenTheStreamIsClosed) {
    write_file("g.glksave", old_save);
    ASSERT_EQ(chmod("g.glksave", 0640), 0);
    strid_t str = glk_stream_open_file(save_ref("g"), filemode_Write, 0);
    ASSERT_NE(str, nullptr);
    put(str, "new save");
    EXPECT_TRUE(stream_sync(str));
    // Written and synced, but not closed: the old file is still there, and
    // the new one lies beside it.
    EXPECT_EQ(file_contents("g.glksave"), old_save);
    std::vector<std::string> names = test_files::directory_names(".");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "g.glksave");
    EXPECT_EQ(names[1].rfind("g.glksave.", 0), 0u) << names[1];
    EXPECT_EQ(file_contents(names[1]), "new save");

    glk_stream_close(str, nullptr);
    EXPECT_EQ(file_contents("g.glksave"), "new save");
    EXPECT_EQ(mode_of("g.glksave") & 07777, 0640u);
    EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{"g.glksave"});
    EXPECT_EQ(output(), "");

    // A save with no file before it gets the permissions of a new file.
    mode_t mask = umask(027);
    str = glk_stream_open_file_uni(save_ref("fresh"), filemode_Write, 0);
    umask(mask);
    put(str, "A");
    glk_stream_close(str, nullptr);
    EXPECT_EQ(file_contents("fresh.glksave"), std::string("\0\0\0A", 4));
    EXPECT_EQ(mode_of("fresh.glksave") & 07777, 0640u);
}

TEST_F(SaveReplacement, AppendingAndReadWriteWorkInPlace) {
    for (glui32 fmode : {filemode_WriteAppend, filemode_ReadWrite}) {
        SCOPED_TRACE(fmode);
        write_file("g.glksave", "OLD");
        strid_t str = glk_stream_open_file(save_ref("g"), fmode, 0);
        ASSERT_NE(str, nullptr);
        glk_stream_set_position(str, 0, seekmode_End);
        put(str, "new");
        EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{"g.glksave"});
        glk_stream_close(str, nullptr);
        EXPECT_EQ(file_contents("g.glksave"), "OLDnew");
    }
}

TEST_F(SaveReplacement, AFailedWriteOrSaveLeavesTheOldFile) {
    // The file takes `room` bytes and then fails as a full disk does; or
    // the disk takes every byte, but the writer gives up part-way.
    struct Case {
        const char *name;
        size_t room;
        bool broken;
    } cases[] = {{"no room at all", 0, false}, {"room for a part", 5, false}, {"given up", 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file("g.glksave", old_save);
        strid_t str = glk_stream_open_file(save_ref("g"), filemode_Write, 0);
        ASSERT_NE(str, nullptr);
        test_files::FullDisk disk{c.room, ""};
        if (!c.broken) {
            FILE *real = str->file;
            str->file = test_files::open_full_disk(disk);
            fclose(real);
        }
        put(str, "a new save that is longer than the room");
        EXPECT_EQ(stream_sync(str), c.broken);
        if (c.broken)
            stream_mark_broken(str);
        glk_stream_close(str, nullptr);
        EXPECT_EQ(file_contents("g.glksave"), old_save);
        EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{"g.glksave"});
    }
    EXPECT_EQ(output(), "");
}

TEST_F(SaveReplacement, ALinkKeepsPointingAtTheReplacedFile) {
    write_file("real.glksave", old_save);
    ASSERT_EQ(symlink("real.glksave", "link.glksave"), 0);
    strid_t str = glk_stream_open_file(save_ref("link"), filemode_Write, 0);
    put(str, "new save");
    glk_stream_close(str, nullptr);
    EXPECT_TRUE(S_ISLNK([] {
        struct stat info;
        return lstat("link.glksave", &info) == 0 ? info.st_mode : 0;
    }()));
    EXPECT_EQ(file_contents("real.glksave"), "new save");
    EXPECT_EQ(test_files::directory_names("."), (std::vector<std::string>{"link.glksave", "real.glksave"}));
}

TEST_F(SaveReplacement, ADeviceIsWrittenAsItIsAndNeverReplaced) {
    frefid_t fref = fileref_new("/dev/null", fileusage_SavedGame, 0);
    strid_t str = glk_stream_open_file(fref, filemode_Write, 0);
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(str->temp_path, nullptr);
    put(str, "into nothing");
    EXPECT_TRUE(stream_sync(str));
    glk_stream_close(str, nullptr);
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
}

TEST_F(SaveReplacement, AFileThatMayNotBeWrittenIsRefused) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may write any file";
    write_file("g.glksave", old_save);
    ASSERT_EQ(chmod("g.glksave", 0444), 0);
    EXPECT_EQ(glk_stream_open_file(save_ref("g"), filemode_Write, 0), nullptr);
    EXPECT_EQ(output(), error_line("stream_open_file: unable to open file."));
    EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{"g.glksave"});
}

// A game that ends without closing its save stream keeps the save only when
// its last sync found it whole and nothing was written after it.
TEST_F(SaveReplacement, TheProcessEndKeepsOnlyASaveThatWasWhole) {
    struct Case {
        const char *name;
        bool sync, write_after;
        std::string kept;
    } cases[] = {{"synced", true, false, "new save"},
                 {"written after the sync", true, true, old_save},
                 {"never synced", false, false, old_save}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file("g.glksave", old_save);
        EXPECT_EXIT(
            {
                strid_t str = glk_stream_open_file(save_ref("g"), filemode_Write, 0);
                put(str, "new save");
                if (c.sync)
                    stream_sync(str);
                if (c.write_after)
                    put(str, " and more");
                glk_exit();
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(file_contents("g.glksave"), c.kept);
        EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{"g.glksave"});
    }
}
