// -R: every file the game names, typed at a prompt or chosen by the game,
// is taken relative to the file directory, and one that would lie outside
// it (an absolute name, a way up with "..", a symbolic link leading out) is
// never opened, tested or deleted.
#include <sys/stat.h>
#include <unistd.h>

#include "glk_fixture.h"

class Confined : public GlkTest {
protected:
    void SetUp() override {
        GlkTest::SetUp();
        ASSERT_EQ(mkdir("root", 0755), 0);
        ASSERT_EQ(mkdir("root/sub", 0755), 0);
        ASSERT_EQ(mkdir("outside", 0755), 0);
        write_file("outside/secret.glkdata", "secret");
        write_file("root/inside.glkdata", "inside");
        char *real = realpath("root", nullptr);
        tallow->file_root = real;
        free(real);
        tallow->base_directory = tallow->file_root.c_str();
    }

    frefid_t typed(const std::string &answer, glui32 usage = fileusage_Data) {
        type(answer + "\n");
        frefid_t fref = glk_fileref_create_by_prompt(usage, filemode_Write, 0);
        output();
        return fref;
    }
};

TEST_F(Confined, NamesInsideAreOpenedAndNamesOutsideAreRefused) {
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(symlink("../outside/secret.glkdata", "root/out.glkdata"), 0);
    ASSERT_EQ(symlink((outside + "/new.glkdata").c_str(), "root/dangling.glkdata"), 0);
    ASSERT_EQ(symlink(outside.c_str(), "root/away"), 0);
    ASSERT_EQ(symlink("sub", "root/down"), 0);
    ASSERT_EQ(symlink("inside.glkdata", "root/alias.glkdata"), 0);
    struct Case {
        std::string answer;
        bool allowed;
    } cases[] = {
        {"plain", true},
        {"sub/deeper", true},
        {"down/through", true},                  // a link to a directory inside
        {"alias", true},                         // a link to a file inside
        {"./here", true},
        {outside + "/secret.glkdata", false},    // absolute
        {"/tmp/anything", false},
        {"../outside/secret", false},
        {"sub/../plain", false},                 // ".." even where it stays inside
        {"..", false},
        {"out", false},                          // a link to a file outside
        {"dangling", false},                     // to a file outside not made yet
        {"away/secret", false},                  // through a link to a directory outside
        {"away/fresh", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        frefid_t fref = typed(c.answer);
        ASSERT_NE(fref, nullptr);
        strid_t str = glk_stream_open_file(fref, filemode_WriteAppend, 0);
        if (c.allowed) {
            ASSERT_NE(str, nullptr);
            EXPECT_EQ(output(), "");
            glk_stream_close(str, nullptr);
            EXPECT_EQ(glk_fileref_does_file_exist(fref), 1u);
        } else {
            EXPECT_EQ(str, nullptr);
            EXPECT_EQ(output(), error_line("stream_open_file: unable to open file."));
            EXPECT_EQ(glk_fileref_does_file_exist(fref), 0u);
            glk_fileref_delete_file(fref);
        }
        glk_fileref_destroy(fref);
    }
    // Nothing outside was made, changed or deleted.
    EXPECT_EQ(test_files::directory_names("outside"), std::vector<std::string>{"secret.glkdata"});
    EXPECT_EQ(file_contents("outside/secret.glkdata"), "secret");
    EXPECT_EQ(test_files::directory_names("."), (std::vector<std::string>{"outside", "root"}));

    // A saved game through a link leading out is refused as well.
    ASSERT_EQ(symlink((outside + "/game.glksave").c_str(), "root/game.glksave"), 0);
    frefid_t save = glk_fileref_create_by_name(fileusage_SavedGame, const_cast<char *>("game"), 0);
    EXPECT_EQ(glk_stream_open_file(save, filemode_Write, 0), nullptr);
    EXPECT_EQ(output(), error_line("stream_open_file: unable to open file."));
    EXPECT_EQ(test_files::directory_names("outside"), std::vector<std::string>{"secret.glkdata"});
}

// Names the game chooses land in the directory; the library's own temporary
// files, outside it, stay usable.
TEST_F(Confined, ChosenNamesAndTemporaryFiles) {
    frefid_t chosen = glk_fileref_create_by_name(fileusage_Data, const_cast<char *>("/etc/notes"), 0);
    strid_t str = glk_stream_open_file(chosen, filemode_Write, 0);
    ASSERT_NE(str, nullptr);
    glk_stream_close(str, nullptr);
    EXPECT_EQ(test_files::directory_names("root"),
              (std::vector<std::string>{"etcnotes.glkdata", "inside.glkdata", "sub"}));

    frefid_t temp = glk_fileref_create_temp(fileusage_Data, 0);
    str = glk_stream_open_file(temp, filemode_Write, 0);
    ASSERT_NE(str, nullptr);
    glk_stream_close(str, nullptr);
    EXPECT_EQ(glk_fileref_does_file_exist(temp), 1u);
    frefid_t copy = glk_fileref_create_from_fileref(fileusage_Data, temp, 0);
    glk_fileref_delete_file(copy);
    EXPECT_EQ(glk_fileref_does_file_exist(temp), 0u);
    EXPECT_EQ(output(), "");
}
