// File references: names built from the game's text, from the player's
// answer at a prompt, from a private temporary directory, or copied from
// another reference; existence tests and deletion.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "glk/library.h"

const char *extension_for_usage(glui32 filetype) {
    switch (filetype) {
    case fileusage_Data:
        return ".glkdata";
    case fileusage_SavedGame:
        return ".glksave";
    case fileusage_Transcript:
    case fileusage_InputRecord:
        return ".txt";
    default:
        return "";
    }
}

FileRef *fileref_new(const char *name, glui32 usage, glui32 rock) {
    FileRef *fref = static_cast<FileRef *>(calloc(1, sizeof(FileRef)));
    if (!fref)
        return nullptr;
    fref->filename = strdup(name);
    if (!fref->filename) {
        free(fref);
        return nullptr;
    }
    fref->rock = rock;
    fref->filetype = usage & fileusage_TypeMask;
    fref->textmode = (usage & fileusage_TextMode) != 0;
    list_push(fref, tallow->fileref_list);
    fref->dispatch_rock = library_register(fref, gidisp_Class_Fileref);
    return fref;
}

// ---------------------------------------------------------------------------
// -R confines the game's files to one directory: every name is the
// directory's own followed by a relative name without "..", and the file it
// leads to (through symbolic links, the directory the file would go in
// when there is none yet) lies inside the directory's real path.

static std::string directory_part(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

static bool leads_inside(const std::string &root, const char *path) {
    std::string file;
    if (!follow_links(path, file))
        return false;
    bool file_exists = true;
    char *real = realpath(file.c_str(), nullptr);
    if (!real && errno == ENOENT) {
        file_exists = false;
        real = realpath(directory_part(file).c_str(), nullptr);
    }
    if (!real)
        return false;
    std::string resolved = real;
    free(real);
    if (!file_exists && resolved == root)
        return true;
    return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
           (resolved[root.size()] == '/' || root == "/");
}

bool path_allowed(const char *path) {
    const GlkLibrary &lib = *tallow;
    if (lib.file_root.empty())
        return true;
    std::string prefix = std::string(lib.base_directory) + "/";
    if (strncmp(path, prefix.c_str(), prefix.size()) != 0)
        return false;
    const char *rest = path + prefix.size();
    if (*rest == '\0' || *rest == '/')
        return false;
    for (const char *part = rest; *part;) {
        const char *end = strchrnul(part, '/');
        if (end - part == 2 && part[0] == '.' && part[1] == '.')
            return false;
        part = *end ? end + 1 : end;
    }
    return leads_inside(lib.file_root, path);
}

// ---------------------------------------------------------------------------
// Temporary names live in a private directory made on first use, so no other
// process can predict or take them. The directory and the files named in it
// are removed with the library, or when the process that made them ends.

static std::string temp_name(const GlkLibrary *lib, unsigned index) {
    return lib->temp_dir + "/temp" + std::to_string(index);
}

void fileref_remove_temp_files(GlkLibrary *lib) {
    if (lib->temp_dir.empty() || getpid() != lib->temp_owner)
        return;
    for (unsigned i = 1; i <= lib->temp_count; i++)
        unlink(temp_name(lib, i).c_str());
    rmdir(lib->temp_dir.c_str());
    lib->temp_dir.clear();
    lib->temp_count = 0;
}

static bool make_temp_dir(GlkLibrary *lib) {
    if (!lib->temp_dir.empty())
        return true;
    const char *root = P_tmpdir;
    std::string pattern = std::string(root) + "/vellum-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return false;
    lib->temp_dir = pattern;
    lib->temp_owner = getpid();
    settle_files_at_exit();
    return true;
}

frefid_t glk_fileref_create_temp(glui32 usage, glui32 rock) {
    GlkLibrary *lib = tallow;
    FileRef *fref = nullptr;
    if (make_temp_dir(lib)) {
        lib->temp_count++;
        fref = fileref_new(temp_name(lib, lib->temp_count).c_str(), usage, rock);
        if (fref)
            fref->temporary = true;
    }
    if (!fref)
        glk_library_error("fileref_create_temp: unable to create fileref.");
    return fref;
}

// ---------------------------------------------------------------------------

frefid_t glk_fileref_create_by_name(glui32 usage, char *name, glui32 rock) {
    // The name is cut at its first dot and loses every character that could
    // name a directory or a device, so it always stays in base_directory.
    static const char skipped[] = "\"*/:<>?\\|";
    std::string clean;
    for (const char *p = name ? name : ""; *p && *p != '.' && clean.size() < 255; p++) {
        if (!strchr(skipped, *p))
            clean += *p;
    }
    if (clean.empty())
        clean = "null";
    std::string full = std::string(tallow->base_directory) + "/" + clean +
                       extension_for_usage(usage & fileusage_TypeMask);
    FileRef *fref = fileref_new(full.c_str(), usage, rock);
    if (!fref)
        glk_library_error("fileref_create_by_name: unable to create fileref.");
    return fref;
}

static void print_file_prompt(glui32 usage, glui32 fmode) {
    glui32 filetype = usage & fileusage_TypeMask;
    const char *prompt = filetype == fileusage_SavedGame     ? "Enter saved game"
                         : filetype == fileusage_Transcript  ? "Enter transcript file"
                         : filetype == fileusage_InputRecord ? "Enter command record file"
                                                             : "Enter data file";
    const char *purpose = fmode == filemode_Read ? "to load" : "to store";
    terminal_printf("%s %s: ", prompt, purpose);
    // Whoever drives the program through a pipe must see the prompt before
    // the program waits for the answer.
    terminal_flush();
}

bool library_prompt_waits(glui32 usage, glui32 fmode) {
    GlkLibrary &lib = *tallow;
    if (lib.line_sent)
        return false;
    if (!lib.prompt_shown) {
        print_file_prompt(usage, fmode);
        lib.prompt_shown = true;
    }
    lib.waiting = InputWait::line;
    return true;
}

frefid_t glk_fileref_create_by_prompt(glui32 usage, glui32 fmode, glui32 rock) {
    glui32 filetype = usage & fileusage_TypeMask;
    if (!tallow->prompt_shown)
        print_file_prompt(usage, fmode);

    char answer[typed_line_size];
    read_typed_line(answer);
    size_t length = strlen(answer);
    while (length > 0 &&
           (answer[length - 1] == '\n' || answer[length - 1] == '\r' || answer[length - 1] == ' '))
        answer[--length] = 0;
#ifdef VELLUM_FUZZ
    // Fuzzing builds answer with whatever the fuzzer makes up: the answer
    // may not name a file outside the working directory.
    for (char *p = answer; *p; p++) {
        if (*p == '/')
            *p = '_';
    }
#endif
    const char *start = answer;
    while (*start == ' ')
        start++;
    if (!*start)
        return nullptr;
    // The answer is the player's own choice of file and is not cleaned: an
    // absolute path is taken as typed, anything else is placed in
    // base_directory.
    std::string path =
        start[0] == '/' ? std::string(start) : std::string(tallow->base_directory) + "/" + start;
    size_t slash = path.rfind('/');
    if (path.find('.', slash + 1) == std::string::npos)
        path += extension_for_usage(filetype);
    FileRef *fref = fileref_new(path.c_str(), usage, rock);
    if (!fref)
        glk_library_error("fileref_create_by_prompt: unable to create fileref.");
    return fref;
}

frefid_t glk_fileref_create_from_fileref(glui32 usage, frefid_t fref, glui32 rock) {
    if (library_null_ref(fref, "fileref_create_from_fileref: invalid ref"))
        return nullptr;
    FileRef *copy = fileref_new(fref->filename, usage, rock);
    if (!copy)
        glk_library_error("fileref_create_from_fileref: unable to create fileref.");
    else
        copy->temporary = fref->temporary;
    return copy;
}

void glk_fileref_destroy(frefid_t fref) {
    if (library_null_ref(fref, "fileref_destroy: invalid ref"))
        return;
    library_unregister(fref, gidisp_Class_Fileref, fref->dispatch_rock);
    free(fref->filename);
    fref->filename = nullptr;
    list_unlink(fref, tallow->fileref_list);
    free(fref);
}

void glk_fileref_delete_file(frefid_t fref) {
    if (library_null_ref(fref, "fileref_delete_file: invalid ref"))
        return;
    if (fileref_allowed(fref))
        unlink(fref->filename);
}

glui32 glk_fileref_does_file_exist(frefid_t fref) {
    if (library_null_ref(fref, "fileref_does_file_exist: invalid ref"))
        return 0;
    if (!fileref_allowed(fref))
        return 0;
    struct stat info;
    if (stat(fref->filename, &info) != 0)
        return 0;
    return S_ISREG(info.st_mode) ? 1 : 0;
}
