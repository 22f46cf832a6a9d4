// File references: names from the game, from the prompt, temporary names,
// copies, existence and deletion.
#include <sys/stat.h>

#include "glk_fixture.h"

using FileRefs = GlkTest;

TEST_F(FileRefs, NamesFromTheGameAreCleanedAndGivenTheUsageExtension) {
    struct Case {
        std::string name;
        glui32 usage;
        std::string expected;
    };
    // A name is cut at its first dot, then loses slashes and the other characters files cannot
    // bear everywhere: "my:game.sav" becomes "mygame" and gets .glksave. If nothing is left, as
    // with "../../etc/passwd", the name is "null". The limit of 255 counts the characters kept, so
    // the last row, 254 letters and a z among four slashes, fits whole. Usage 5 has no extension
    // of its own.
    std::vector<Case> cases = {
        {"my:game.sav", fileusage_SavedGame, "./mygame.glksave"},
        {"", fileusage_Data, "./null.glkdata"},
        {".hidden", fileusage_Data, "./null.glkdata"},
        {"\"*/:<>?\\|", fileusage_SavedGame, "./null.glksave"},
        {"../../etc/passwd", fileusage_Data, "./null.glkdata"},
        {"a/b\\c", fileusage_Transcript, "./abc.txt"},
        {"log", fileusage_Transcript | fileusage_TextMode, "./log.txt"},
        {"cmds", fileusage_InputRecord, "./cmds.txt"},
        {"raw", 5, "./raw"},
        {"with space", fileusage_Data, "./with space.glkdata"},
        {std::string(300, 'n'), fileusage_Data, "./" + std::string(255, 'n') + ".glkdata"},
        {"//" + std::string(254, 'k') + "//z", fileusage_Data, "./" + std::string(254, 'k') + "z.glkdata"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        frefid_t fref = glk_fileref_create_by_name(c.usage, const_cast<char *>(c.name.c_str()), 3);
        ASSERT_NE(fref, nullptr);
        EXPECT_EQ(std::string(fref->filename), c.expected);
        // The usage carries the file type and the text flag in one number; the reference keeps
        // them apart.
        EXPECT_EQ(fref->filetype, c.usage & fileusage_TypeMask);
        EXPECT_EQ(fref->textmode, (c.usage & fileusage_TextMode) != 0);
        glk_fileref_destroy(fref);
    }
    EXPECT_EQ(output(), "");
}

TEST_F(FileRefs, PromptAnswersBecomePaths) {
    struct Case {
        glui32 usage, mode;
        std::string answer, prompt, expected;
    };
    // Spaces around the answer are trimmed. The dot that stops the extension must be in the last
    // part of the path: "a.b/c" still gets .glkdata, "game.sav" stays as it is. A relative answer
    // is put behind the base directory, here ".", and an absolute one is not. The usage picks the
    // noun of the prompt, with "data file" for an unknown type such as 7, and every mode here but
    // Read says "store".
    std::vector<Case> cases = {
        {fileusage_SavedGame, filemode_Read, "  save1  \n", "Enter saved game to load: ", "./save1.glksave"},
        {fileusage_SavedGame, filemode_Write, "game.sav\n", "Enter saved game to store: ", "./game.sav"},
        {fileusage_Transcript, filemode_WriteAppend, "script\r\n", "Enter transcript file to store: ", "./script.txt"},
        {fileusage_InputRecord, filemode_Write, "rec\n", "Enter command record file to store: ", "./rec.txt"},
        {fileusage_Data, filemode_ReadWrite, "a.b/c\n", "Enter data file to store: ", "./a.b/c.glkdata"},
        {7, filemode_Read, "odd\n", "Enter data file to load: ", "./odd"},
        {fileusage_Data, filemode_Read, "last", "Enter data file to load: ", "./last.glkdata"},
        // The player's answer is taken as typed: absolute paths and parent
        // steps included, and only a name without a dot gets the extension.
        {fileusage_SavedGame, filemode_Read, "/tmp/x\n", "Enter saved game to load: ", "/tmp/x.glksave"},
        {fileusage_SavedGame, filemode_Read, "/tmp/x.sav\n", "Enter saved game to load: ", "/tmp/x.sav"},
        {fileusage_SavedGame, filemode_Write, "  /tmp/d.e/f \n", "Enter saved game to store: ", "/tmp/d.e/f.glksave"},
        {fileusage_SavedGame, filemode_Write, "../up\n", "Enter saved game to store: ", "./../up.glksave"},
        {fileusage_Transcript, filemode_Write, "a/../b:c\n", "Enter transcript file to store: ", "./a/../b:c.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        type(c.answer);
        frefid_t fref = glk_fileref_create_by_prompt(c.usage, c.mode, 0);
        ASSERT_NE(fref, nullptr);
        EXPECT_EQ(std::string(fref->filename), c.expected);
        // Exactly the prompt and no more: the answer is not echoed and no error is printed.
        EXPECT_EQ(output(), c.prompt);
    }
}

// The answer is one line: the tail of an answer longer than one read (254
// bytes) is dropped and does not reach the next prompt or request.
TEST_F(FileRefs, LongPromptAnswersLoseTheirTail) {
    type(std::string(300, 'a') + "\r\nsecond\r\n");
    frefid_t first = glk_fileref_create_by_prompt(fileusage_SavedGame, filemode_Write, 0);
    ASSERT_NE(first, nullptr);
    // The extension is added after the cut, so it comes on top of the 254 characters kept.
    EXPECT_EQ(std::string(first->filename), "./" + std::string(254, 'a') + ".glksave");
    frefid_t second = glk_fileref_create_by_prompt(fileusage_SavedGame, filemode_Write, 0);
    ASSERT_NE(second, nullptr);
    // Would be a run of the letter a if the 46 characters left over had stayed in the input.
    EXPECT_EQ(std::string(second->filename), "./second.glksave");
}

TEST_F(FileRefs, EmptyPromptAnswerDeclinesSilently) {
    // The second answer is empty only after its line end and its spaces are gone, so trimming has
    // to come before the test for an empty name.
    for (const char *answer : {"\n", "   \r\n"}) {
        type(answer);
        EXPECT_EQ(glk_fileref_create_by_prompt(fileusage_SavedGame, filemode_Write, 0), nullptr);
        EXPECT_EQ(output(), "Enter saved game to store: ");
    }
    // Declining must leave no reference behind in the library's list.
    EXPECT_EQ(tallow->fileref_list, nullptr);
}

TEST_F(FileRefs, EndOfInputAtThePromptEndsTheProgram) {
    type("");
    // Emptied first, so that the text compared below comes only from the child process that
    // EXPECT_EXIT runs.
    output();
    EXPECT_EXIT(glk_fileref_create_by_prompt(fileusage_SavedGame, filemode_Read, 0),
                ::testing::ExitedWithCode(0), "");
    // The prompt ends without a newline, so the notice starts with one to get a line of its own.
    EXPECT_EQ(output(), "Enter saved game to load: \n<end of input>\n");
}

TEST_F(FileRefs, TemporaryNamesArePrivateAndUnique) {
    frefid_t a = glk_fileref_create_temp(fileusage_Data, 1);
    frefid_t b = glk_fileref_create_temp(fileusage_SavedGame | fileusage_TextMode, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Copied into strings, so that the comparison is between the names and not between two
    // pointers.
    std::string name_a = a->filename, name_b = b->filename;
    EXPECT_NE(name_a, name_b);
    EXPECT_TRUE(b->textmode);
    // Not created yet, and the directory they live in is ours alone.
    EXPECT_EQ(glk_fileref_does_file_exist(a), 0u);
    // Everything before the last slash. Both names must share this directory and differ only in
    // what follows it.
    std::string dir = name_a.substr(0, name_a.rfind('/'));
    EXPECT_EQ(dir, name_b.substr(0, name_b.rfind('/')));
    struct stat info;
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Masks the permission bits of group and others, all of which must be off; 0700 passes and
    // 0755 would not.
    EXPECT_EQ(info.st_mode & 077, 0u);

    // Creating the name makes no file; opening it for writing does, which the existence check
    // below confirms.
    strid_t str = glk_stream_open_file(a, filemode_Write, 0);
    ASSERT_NE(str, nullptr);
    glk_put_string_stream(str, const_cast<char *>("scratch"));
    glk_stream_close(str, nullptr);
    EXPECT_EQ(glk_fileref_does_file_exist(a), 1u);
    EXPECT_EQ(output(), "");
}

TEST_F(FileRefs, CopiesKeepTheNameAndTakeTheNewUsage) {
    frefid_t save = glk_fileref_create_by_name(fileusage_SavedGame, const_cast<char *>("s"), 0);
    frefid_t copy = glk_fileref_create_from_fileref(fileusage_Data | fileusage_TextMode, save, 9);
    ASSERT_NE(copy, nullptr);
    // The name is taken over whole. The new usage is Data, yet the extension stays .glksave,
    // because the copy has to lead to the same file.
    EXPECT_EQ(std::string(copy->filename), "./s.glksave");
    EXPECT_EQ(copy->filetype, fileusage_Data);
    EXPECT_TRUE(copy->textmode);
    EXPECT_EQ(glk_fileref_get_rock(copy), 9u);
    // Compares the pointers: each reference holds its own string, so destroying one leaves the
    // name of the other intact.
    EXPECT_NE(copy->filename, save->filename);
    glk_fileref_destroy(save);
    EXPECT_EQ(std::string(copy->filename), "./s.glksave");
}

TEST_F(FileRefs, ExistenceAndDeletion) {
    frefid_t fref = glk_fileref_create_by_name(fileusage_Data, const_cast<char *>("thing"), 0);
    EXPECT_EQ(glk_fileref_does_file_exist(fref), 0u);
    glk_fileref_delete_file(fref);  // nothing there: no message
    // The name the reference was given, with its extension. An empty file is enough to count as
    // existing.
    write_file("thing.glkdata", "");
    EXPECT_EQ(glk_fileref_does_file_exist(fref), 1u);
    glk_fileref_delete_file(fref);
    EXPECT_EQ(glk_fileref_does_file_exist(fref), 0u);
    // A directory now bears the same name. It does not count as an existing file, and deleting
    // through the reference must leave it in place without a message.
    ASSERT_EQ(mkdir("thing.glkdata", 0700), 0);
    EXPECT_EQ(glk_fileref_does_file_exist(fref), 0u);
    glk_fileref_delete_file(fref);  // a directory is not removed
    struct stat info;
    EXPECT_EQ(stat("thing.glkdata", &info), 0);
    EXPECT_EQ(output(), "");

    // A file stream outlives the reference it was opened from.
    rmdir("thing.glkdata");
    // Works only once the directory of that name has been removed, since a directory cannot be
    // opened for writing.
    strid_t str = glk_stream_open_file(fref, filemode_Write, 0);
    // Destroyed while the stream is still open, so the write and the close below must not depend
    // on it.
    glk_fileref_destroy(fref);
    glk_put_string_stream(str, const_cast<char *>("kept"));
    glk_stream_close(str, nullptr);
    EXPECT_EQ(file_contents("thing.glkdata"), "kept");
}

// Each call given a null reference prints one message under its own name and returns a harmless
// value, null or 0 where it returns one. The messages are compared as one text, so their order
// must match the order of the calls.
TEST_F(FileRefs, NullReferencesReportTheirMessage) {
    EXPECT_EQ(glk_fileref_create_from_fileref(0, nullptr, 0), nullptr);
    glk_fileref_destroy(nullptr);
    glk_fileref_delete_file(nullptr);
    EXPECT_EQ(glk_fileref_does_file_exist(nullptr), 0u);
    EXPECT_EQ(output(), error_line("fileref_create_from_fileref: invalid ref") +
                            error_line("fileref_destroy: invalid ref") +
                            error_line("fileref_delete_file: invalid ref") +
                            error_line("fileref_does_file_exist: invalid ref"));
}
