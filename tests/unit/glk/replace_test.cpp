// Saved games opened for writing go to a new file beside their target, which
// they replace only when closed with every byte written; a failed or
// unfinished save leaves the old file byte for byte as it was, and a save
// whose file cannot be put in place is never quietly lost.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

// Both kinds of replacement: one without a name until it is complete (where
// the file system allows it), and one named beside its target from the start.
TEST_F(SaveReplacement, TheTargetChangesOnlyWhenTheStreamIsClosed) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        tallow->unnamed_replacements = unnamed;
        write_file("g.glksave", old_save);
        ASSERT_EQ(chmod("g.glksave", 0640), 0);
        strid_t str = glk_stream_open_file(save_ref("g"), filemode_Write, 0);
        ASSERT_NE(str, nullptr);
        EXPECT_EQ(str->temp_unnamed, unnamed);
        put(str, "new save");
        EXPECT_TRUE(stream_sync(str));
        // Written and synced, but not closed: the old file is still there,
        // and the new one lies beside it, under a name of its own or none.
        EXPECT_EQ(file_contents("g.glksave"), old_save);
        std::vector<std::string> names = test_files::directory_names(".");
        ASSERT_EQ(names.size(), unnamed ? 1u : 2u);
        EXPECT_EQ(names[0], "g.glksave");
        if (!unnamed) {
            EXPECT_EQ(names[1].rfind("g.glksave.", 0), 0u) << names[1];
            EXPECT_EQ(names[1].size(), std::string("g.glksave.XXXXXX").size());
            EXPECT_EQ(file_contents(names[1]), "new save");
        }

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
        unlink("fresh.glksave");
    }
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

// A name that is a symbolic link, live or dangling, is written through: the
// file the link leads to is replaced, beside itself, and the link stays.
TEST_F(SaveReplacement, ALinkKeepsPointingAtTheReplacedFile) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;  // name, what it holds
        bool real_exists;
        std::string real;  // the file the chain ends at, from the scratch directory
    };
    const std::string absolute = dir_ + "/sub/real.glksave";
    const std::vector<Case> cases = {
        {"live", {{"link.glksave", "real.glksave"}}, true, "real.glksave"},
        {"dangling", {{"link.glksave", "real.glksave"}}, false, "real.glksave"},
        {"into a directory", {{"link.glksave", "sub/real.glksave"}}, false, "sub/real.glksave"},
        {"absolute", {{"link.glksave", absolute}}, true, "sub/real.glksave"},
        {"link to a link", {{"link.glksave", "sub/mid"}, {"sub/mid", "real.glksave"}}, false, "sub/real.glksave"},
    };
    for (bool unnamed : {true, false}) {
        tallow->unnamed_replacements = unnamed;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
            ASSERT_EQ(mkdir("sub", 0755), 0);
            for (const auto &[name, content] : c.links)
                ASSERT_EQ(symlink(content.c_str(), name.c_str()), 0);
            if (c.real_exists)
                write_file(c.real, old_save);
            const std::vector<std::string> here = test_files::directory_names(".");
            const std::vector<std::string> in_sub = test_files::directory_names("sub");

            strid_t str = glk_stream_open_file(save_ref("link"), filemode_Write, 0);
            ASSERT_NE(str, nullptr);
            put(str, "new save");
            EXPECT_TRUE(stream_sync(str));
            // A named replacement lies beside the file it replaces.
            std::string real_dir = c.real.find('/') == std::string::npos ? "." : "sub";
            EXPECT_EQ(test_files::directory_names(real_dir).size(),
                      (real_dir == "." ? here : in_sub).size() + (unnamed ? 0 : 1));
            glk_stream_close(str, nullptr);

            EXPECT_EQ(output(), "");
            EXPECT_EQ(file_contents(c.real), "new save");
            for (const auto &[name, content] : c.links) {
                char held[4096] = {};
                EXPECT_EQ(readlink(name.c_str(), held, sizeof held - 1), ssize_t(content.size())) << name;
                EXPECT_EQ(held, content);
            }
            std::vector<std::string> expected_here = here, expected_sub = in_sub;
            std::vector<std::string> &gains = real_dir == "." ? expected_here : expected_sub;
            if (!c.real_exists) {
                gains.push_back(c.real.substr(c.real.rfind('/') + 1));
                std::sort(gains.begin(), gains.end());
            }
            EXPECT_EQ(test_files::directory_names("."), expected_here);
            EXPECT_EQ(test_files::directory_names("sub"), expected_sub);
            ASSERT_EQ(system("rm -rf sub link.glksave real.glksave"), 0);
        }
    }
    // Links that never end at a file: nothing is written anywhere.
    ASSERT_EQ(symlink("loop.glksave", "loop.glksave"), 0);
    EXPECT_EQ(glk_stream_open_file(save_ref("loop"), filemode_Write, 0), nullptr);
    EXPECT_EQ(output(), error_line("stream_open_file: unable to open file."));
    EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{"loop.glksave"});
}

// A name the system cannot take is refused when the file is opened, so the
// save fails there and is never reported done. A long name that the system
// takes is saved under it, however long the replacement's own name would be.
TEST_F(SaveReplacement, ANameTooLongIsRefusedWhenOpened) {
    struct Case {
        size_t length;
        bool typed;  // at the prompt, or chosen by the game
        bool fits;
    } cases[] = {{240, true, true},   {247, true, true},    // 247 + ".glksave" is 255 bytes
                 {248, true, false},  {400, true, false},
                 {247, false, true},  {250, false, false}};
    for (bool unnamed : {true, false}) {
        tallow->unnamed_replacements = unnamed;
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.length << (c.typed ? " typed" : " chosen")
                                            << (unnamed ? ", unnamed" : ", named"));
            const std::string name(c.length, 'n');
            frefid_t fref;
            if (c.typed) {
                type(name + "\n");
                fref = glk_fileref_create_by_prompt(fileusage_SavedGame, filemode_Write, 0);
                EXPECT_EQ(output(), "Enter saved game to store: ");
            } else {
                fref = save_ref(name.c_str());
            }
            ASSERT_NE(fref, nullptr);
            strid_t str = glk_stream_open_file(fref, filemode_Write, 0);
            if (!c.fits) {
                EXPECT_EQ(str, nullptr);
                EXPECT_EQ(output(), error_line("stream_open_file: unable to open file."));
                EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{});
                continue;
            }
            ASSERT_NE(str, nullptr);
            put(str, "new save");
            EXPECT_TRUE(stream_sync(str));
            glk_stream_close(str, nullptr);
            EXPECT_EQ(output(), "");
            EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{name + ".glksave"});
            EXPECT_EQ(file_contents(name + ".glksave"), "new save");
            unlink((name + ".glksave").c_str());
        }
    }
}

// The target's name taken by a directory while the save was written: the
// replacement cannot take its place, which is an error, and it is removed.
TEST_F(SaveReplacement, AReplacementThatCannotTakeTheNameIsAnError) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        tallow->unnamed_replacements = unnamed;
        strid_t str = glk_stream_open_file(save_ref("g"), filemode_Write, 0);
        ASSERT_NE(str, nullptr);
        put(str, "new save");
        EXPECT_TRUE(stream_sync(str));
        ASSERT_EQ(mkdir("g.glksave", 0755), 0);
        glk_stream_close(str, nullptr);
        EXPECT_EQ(output(), error_line("stream_close: unable to put the saved game in place (Is a directory)."));
        EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{"g.glksave"});
        EXPECT_EQ(test_files::directory_names("g.glksave"), std::vector<std::string>{});
        ASSERT_EQ(rmdir("g.glksave"), 0);
    }
}

// A save cut short by a signal that ends the process leaves the old file
// and nothing beside it: a named replacement is removed by the signal's
// handler; one without a name never had a name to leave, even under SIGKILL.
TEST_F(SaveReplacement, ASignalInTheMiddleOfASaveLeavesNothingBehind) {
    struct Case {
        bool unnamed;
        int signal;
    } cases[] = {{false, SIGINT}, {false, SIGTERM}, {false, SIGHUP}, {true, SIGTERM}, {true, SIGKILL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << strsignal(c.signal) << (c.unnamed ? ", unnamed" : ", named"));
        write_file("g.glksave", old_save);
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            tallow->unnamed_replacements = c.unnamed;
            strid_t str = glk_stream_open_file(save_ref("g"), filemode_Write, 0);
            put(str, "new save");
            // Half-way: the replacement is there, named or not.
            if (!str || !stream_sync(str) || str->temp_unnamed != c.unnamed ||
                test_files::directory_names(".").size() != (c.unnamed ? 1u : 2u))
                _exit(3);
            kill(getpid(), c.signal);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child exited with " << WEXITSTATUS(status);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), c.signal);
        }
        EXPECT_EQ(file_contents("g.glksave"), old_save);
        EXPECT_EQ(test_files::directory_names("."), std::vector<std::string>{"g.glksave"});
    }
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
