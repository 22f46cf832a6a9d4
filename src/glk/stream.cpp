// Streams: the record and its list, opening file, memory and resource
// streams, closing, the current stream, and positions.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "glk/blorb.h"
#include "glk/library.h"

Stream *stream_new(StreamKind kind, bool readable, bool writable, glui32 rock) {
    Stream *str = static_cast<Stream *>(calloc(1, sizeof(Stream)));
    if (!str)
        return nullptr;
    str->kind = kind;
    str->readable = readable;
    str->writable = writable;
    str->rock = rock;
    list_push(str, tallow->stream_list);
    str->dispatch_rock = library_register(str, gidisp_Class_Stream);
    return str;
}

// Takes a stream from the game: no longer current or echo, unregistered and
// out of stream_list. Its file and buffer are left alone.
static void stream_let_go(Stream *str) {
    GlkLibrary *lib = tallow;
    if (lib->current_stream == str)
        lib->current_stream = nullptr;
    if (lib->root_window && lib->root_window->echo_stream == str)
        lib->root_window->echo_stream = nullptr;
    library_unregister(str, gidisp_Class_Stream, str->dispatch_rock);
    list_unlink(str, lib->stream_list);
}

// ---------------------------------------------------------------------------
// A saved game opened for writing is written to a new file beside its target
// and given the target's name only with every byte written, flushed and
// synced: at the end of the save (stream_commit), or when the stream is
// closed. Until then the old file stays as it was; a failed or interrupted
// save leaves it untouched (replace.cpp).

// True when the file took every byte written to it; a replacement is also
// synced to the disk.
static bool file_settled(Stream *str) {
    if (fflush(str->file) != 0 || ferror(str->file))
        return false;
    return !str->temp_path || fsync(fileno(str->file)) == 0;
}

bool stream_sync(Stream *str) {
    if (!str || str->kind != stream_kind_file || !str->file)
        return true;
    bool good = file_settled(str);
    str->synced = good;
    str->synced_count = str->write_count;
    // Its writer has been told: the bytes lost can only be dropped.
    if (!good)
        str->broken = true;
    return good;
}

bool stream_commit(Stream *str) {
    if (!stream_sync(str))
        return false;
    if (!str->temp_path)
        return true;
    char *temp = str->temp_path;
    int error = 0;
    if (str->temp_unnamed) {
        error = link_replacement(fileno(str->file), temp);
        // Named now: should the rename fail, the close removes the name.
        if (error == 0)
            str->temp_unnamed = false;
    }
    if (error == 0 && rename(temp, str->target_path) != 0)
        error = errno ? errno : EIO;
    if (error != 0) {
        str->broken = true;
        return false;
    }
    // In place: the stream goes on as a plain file stream on its target.
    replacement_gone(temp);
    free(str->temp_path);
    free(str->target_path);
    str->temp_path = str->target_path = nullptr;
    return true;
}

void stream_mark_broken(Stream *str) {
    if (str)
        str->broken = true;
}

// A replacement that was to be kept and could not be: its save has been
// reported done, so the loss is a library error.
static void report_lost_replacement(int error) {
    char message[160];
    snprintf(message, sizeof message, "stream_close: unable to put the saved game in place (%s).",
             strerror(error));
    glk_library_error(message);
}

// Closes a file stream's file. A replacement then takes the target's place
// when every byte reached the disk (and commit is set), or is removed.
// Returns the errno of a replacement that was to be kept and could not be,
// for the caller to report once the stream is settled; 0 otherwise.
static int close_file(Stream *str, bool commit) {
    if (!str->file)
        return 0;
    char *temp = str->temp_path;
    bool good = file_settled(str);
    int error = good ? 0 : (errno ? errno : EIO);
    bool keep = temp && commit && good && !str->broken && str->target_path;
    bool named = temp && !str->temp_unnamed;
    if (keep && !named) {
        // A file without a name gets one beside the target while it is
        // still open, then the target's own.
        error = link_replacement(fileno(str->file), temp);
        keep = error == 0;
        named = keep;
    }
    if (fclose(str->file) != 0 && keep) {
        error = errno;
        keep = false;
    }
    str->file = nullptr;
    if (temp) {
        if (keep && rename(temp, str->target_path) != 0) {
            error = errno;
            keep = false;
        }
        if (!keep && named)
            unlink(temp);
        if (named)
            replacement_gone(temp);
        if (keep || !commit || str->broken)
            error = 0;
        else if (!error)
            error = EIO;
    } else {
        error = 0;
    }
    free(str->temp_path);
    free(str->target_path);
    str->temp_path = str->target_path = nullptr;
    return error;
}

// At the end of the library or the process, saved games the game left open:
// one whose last sync found it whole, with nothing written since, replaces
// its target; any other is dropped, so an error in the middle of a save keeps
// the old file. Another process (a forked child) only forgets them.
void stream_settle_replacements(GlkLibrary *lib) {
    bool owner = getpid() == lib->replacing_process;
    for (Stream *str = lib->stream_list; str; str = str->next) {
        if (str->kind != stream_kind_file || !str->temp_path)
            continue;
        if (!owner) {
            free(str->temp_path);
            free(str->target_path);
            str->temp_path = str->target_path = nullptr;
        }
        if (int error = close_file(str, str->synced && str->synced_count == str->write_count))
            report_lost_replacement(error);
    }
}

// ---------------------------------------------------------------------------
// A write that the file did not take (a full disk, an I/O error) ends the
// stream's writing: what was written since the last reposition (the mark)
// and reached the file is still counted, nothing after it. A transcript,
// command record or data file says so in one library error line; a saved
// game's failure is its save's, told to the game by the save.

// What the file holds since the mark, in the stream's characters.
static glui32 reached_since_mark(const Stream *str) {
    int fd = fileno(str->file);
    off_t now = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (now <= str->mark_offset)
        return 0;
    off_t chars = (now - str->mark_offset) / (str->unicode ? 4 : 1);
    return chars > off_t(0xFFFFFFFF) ? 0xFFFFFFFF : static_cast<glui32>(chars);
}

void stream_write_failed(Stream *str, int error) {
    if (str->write_failed)
        return;
    str->write_failed = true;
    if (str->usage == fileusage_SavedGame)
        return;
    glui32 since = reached_since_mark(str);
    glui32 reached = str->mark_count + (since < str->write_count - str->mark_count ? since : str->write_count - str->mark_count);
    if (reached < str->write_count)
        str->write_count = reached;
    str->writable = false;
    const char *what = str->usage == fileusage_Transcript    ? "transcript"
                       : str->usage == fileusage_InputRecord ? "command record"
                                                             : "data file";
    char message[160];
    snprintf(message, sizeof message, "%s: unable to write to the file (%s); nothing more is written to it.",
             what, strerror(error ? error : EIO));
    glk_library_error(message);
}

static void stream_mark(Stream *str) {
    str->mark_count = str->write_count;
    off_t where = ftello(str->file);
    str->mark_offset = where < 0 ? 0 : where;
}

// Pushes a writable file stream's buffered bytes out, as before a close or
// a reposition; a failure ends its writing.
static void file_push(Stream *str) {
    if (str->kind != stream_kind_file || !str->file || !str->writable || str->write_failed)
        return;
    if (fflush(str->file) != 0 || ferror(str->file))
        stream_write_failed(str, errno);
}

// ---------------------------------------------------------------------------

void stream_delete(Stream *str) {
    // A memory stream's buffer goes back to the game first: that may end
    // the program (a fatal error), and the stream is then still listed.
    if (str->kind == stream_kind_memory) {
        if (str->unicode && str->buffer_uni)
            library_unretain(str->buffer_uni, str->buffer_length, typecode_unicode,
                             str->buffer_rock);
        else if (!str->unicode && str->buffer)
            library_unretain(str->buffer, str->buffer_length, typecode_latin1, str->buffer_rock);
    }
    if (str->released)
        list_unlink(str, tallow->released_streams);
    else
        stream_let_go(str);
    int error = str->kind == stream_kind_file ? close_file(str, true) : 0;
    free(str);
    if (error)
        report_lost_replacement(error);
}

// A file stream around an open file; null, with the file closed, without memory.
static Stream *file_stream(FILE *file, bool readable, bool writable, glui32 rock) {
    Stream *str = stream_new(stream_kind_file, readable, writable, rock);
    if (!str) {
        fclose(file);
        return nullptr;
    }
    str->file = file;
    str->last_access = 0;
    return str;
}

Stream *stream_open_path(const char *path, int write, int text, glui32 rock) {
    const char *mode = write ? (text ? "w" : "wb") : (text ? "r" : "rb");
    FILE *file = nullptr;
    if (write) {
        file = fopen(path, mode);
    } else {
        // Opened without waiting: a FIFO (which would wait for a writer)
        // or a socket is refused (ENXIO); a file, a directory or a device
        // reads as usual.
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        struct stat info;
        if (fstat(fd, &info) != 0 || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            close(fd);
            errno = ENXIO;
            return nullptr;
        }
        file = fdopen(fd, mode);
        if (!file)
            close(fd);
    }
    if (!file)
        return nullptr;
    return file_stream(file, !write, write, rock);
}

// Opens a file the game asked for, with open(2)'s flags: it must be a
// regular file or a character device (/dev/null). The open does not wait
// (a FIFO with no one at its other end would hold it for ever) and anything
// else, a FIFO, a directory or a socket, is refused. -1 when refused.
static int open_game_file(const char *path, int flags) {
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat info;
    int status = -1;
    if (fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISCHR(info.st_mode)))
        status = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (status != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static FILE *open_fd_file(int fd, const char *mode) {
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, mode);
    if (!file)
        close(fd);
    return file;
}

static strid_t open_file(frefid_t fref, glui32 fmode, glui32 rock, bool uni) {
    if (library_null_ref(fref, "stream_open_file: invalid fileref id."))
        return nullptr;
    int flags;
    const char *mode;
    switch (fmode) {
    case filemode_Write:
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        mode = fref->textmode ? "w" : "wb";
        break;
    case filemode_Read:
        flags = O_RDONLY;
        mode = fref->textmode ? "r" : "rb";
        break;
    case filemode_ReadWrite:
    case filemode_WriteAppend:
        // A missing file is created, an existing one left as it is.
        flags = O_RDWR | O_CREAT;
        mode = fref->textmode ? "r+" : "r+b";
        break;
    default:
        // No other mode has a meaning for a file.
        glk_library_error("stream_open_file: unable to open file.");
        return nullptr;
    }
    // A saved game written afresh over a regular file (or none) goes to a
    // replacement beside the file its name leads to; a device is written
    // as it is.
    std::string target, temp;
    bool replace = false, unnamed = false;
    FILE *file = nullptr;
    if (!fileref_allowed(fref)) {
        // Outside the file directory (-R): never opened.
    } else if (fmode == filemode_Write && fref->filetype == fileusage_SavedGame) {
        mode_t permissions = 0;
        switch (save_target(fref->filename, target, permissions)) {
        case SaveTarget::replace:
            replace = true;
            if (int fd = open_replacement(target, permissions, temp, unnamed); fd >= 0) {
                file = open_fd_file(fd, "wb");
                if (!file && !unnamed)
                    unlink(temp.c_str());
            }
            break;
        case SaveTarget::device:
            file = open_fd_file(open_game_file(target.c_str(), O_WRONLY), mode);
            break;
        case SaveTarget::refused:
            break;
        }
    } else {
        file = open_fd_file(open_game_file(fref->filename, flags), mode);
    }
    if (!file) {
        glk_library_error("stream_open_file: unable to open file.");
        return nullptr;
    }
    if (fmode == filemode_WriteAppend)
        fseeko(file, 0, SEEK_END);
    bool readable = fmode == filemode_Read || fmode == filemode_ReadWrite;
    Stream *str = file_stream(file, readable, fmode != filemode_Read, rock);
    if (str && replace) {
        str->temp_path = strdup(temp.c_str());
        str->target_path = strdup(target.c_str());
        str->temp_unnamed = unnamed;
        if (!str->temp_path || !str->target_path) {
            free(str->temp_path);
            str->temp_path = nullptr;
            stream_delete(str);
            str = nullptr;
        } else if (!unnamed) {
            replacement_named(str->temp_path);
        }
    }
    if (!str) {
        if (replace && !unnamed)
            unlink(temp.c_str());
        glk_library_error("stream_open_file: unable to create stream.");
        return nullptr;
    }
    str->unicode = uni;
    str->usage = fref->filetype;
    stream_mark(str);
    if (replace) {
        settle_files_at_exit();
        tallow->replacing_process = getpid();
    }
    return str;
}

strid_t glk_stream_open_file(frefid_t fref, glui32 fmode, glui32 rock) {
    return open_file(fref, fmode, rock, false);
}

strid_t glk_stream_open_file_uni(frefid_t fref, glui32 fmode, glui32 rock) {
    return open_file(fref, fmode, rock, true);
}

static strid_t open_memory(void *buf, glui32 buflen, glui32 fmode, glui32 rock, bool uni) {
    if (fmode != filemode_Write && fmode != filemode_Read && fmode != filemode_ReadWrite) {
        glk_library_error(uni ? "stream_open_memory_uni: illegal filemode"
                              : "stream_open_memory: illegal filemode");
        return nullptr;
    }
    Stream *str = stream_new(stream_kind_memory, fmode != filemode_Write, fmode != filemode_Read, rock);
    if (!str) {
        glk_library_error(uni ? "stream_open_memory_uni: unable to create stream."
                              : "stream_open_memory: unable to create stream.");
        return nullptr;
    }
    str->unicode = uni;
    if (buf && buflen) {
        if (uni)
            str->buffer_uni = static_cast<glui32 *>(buf);
        else
            str->buffer = static_cast<unsigned char *>(buf);
        str->buffer_length = buflen;
        str->position = 0;
        str->extent = fmode == filemode_Write ? 0 : buflen;
        if (RetainArrayHook retain = tallow->hook_retain_array)
            str->buffer_rock = retain(buf, buflen, uni ? typecode_unicode : typecode_latin1);
    }
    return str;
}

strid_t glk_stream_open_memory(char *buf, glui32 buflen, glui32 fmode, glui32 rock) {
    return open_memory(buf, buflen, fmode, rock, false);
}

strid_t glk_stream_open_memory_uni(glui32 *buf, glui32 buflen, glui32 fmode, glui32 rock) {
    return open_memory(buf, buflen, fmode, rock, true);
}

static strid_t open_resource(glui32 filenum, glui32 rock, bool uni) {
    giblorb_map_t *map = giblorb_get_resource_map();
    if (!map)
        return nullptr;
    giblorb_result_t res;
    if (giblorb_load_resource(map, giblorb_method_Memory, &res, giblorb_ID_Data, filenum) !=
        giblorb_err_None)
        return nullptr;
    bool binary;
    if (res.chunktype == giblorb_ID_TEXT)
        binary = false;
    else if (res.chunktype == giblorb_ID_BINA || res.chunktype == giblorb_ID_FORM)
        binary = true;
    else
        return nullptr;
    Stream *str = stream_new(stream_kind_resource, true, false, rock);
    if (!str) {
        glk_library_error(uni ? "stream_open_resource_uni: unable to create stream."
                              : "stream_open_resource: unable to create stream.");
        return nullptr;
    }
    str->binary = binary;
    str->unicode = uni;
    if (res.data.ptr && res.length) {
        str->buffer = static_cast<unsigned char *>(res.data.ptr);
        str->buffer_length = res.length;
        str->extent = res.length;
        str->position = 0;
    }
    return str;
}

strid_t glk_stream_open_resource(glui32 filenum, glui32 rock) {
    return open_resource(filenum, rock, false);
}

strid_t glk_stream_open_resource_uni(glui32 filenum, glui32 rock) {
    return open_resource(filenum, rock, true);
}

void glk_stream_close(strid_t str, stream_result_t *result) {
    if (library_null_ref(str, "stream_close: invalid ref."))
        return;
    if (str->kind == stream_kind_window) {
        glk_library_error("stream_close: cannot close window stream");
        return;
    }
    // What the file did not take is not counted.
    if (!str->temp_path)
        file_push(str);
    if (result) {
        result->readcount = str->read_count;
        result->writecount = str->write_count;
    }
    if (str->kept) {
        // The game file's stream: the game lets go of it like any other
        // stream, but the file stays open for restart, verify and saving.
        if (str->released)
            return;  // already let go of
        stream_let_go(str);
        str->next = str->prev = nullptr;
        list_push(str, tallow->released_streams);
        str->released = true;
        return;
    }
    stream_delete(str);
}

void glk_stream_set_current(strid_t str) { tallow->current_stream = str; }

strid_t glk_stream_get_current() { return tallow->current_stream; }

void glk_stream_set_position(strid_t str, glsi32 pos, glui32 seekmode) {
    if (library_null_ref(str, "stream_set_position: invalid ref"))
        return;
    switch (str->kind) {
    case stream_kind_window:
        return;
    case stream_kind_file: {
        str->last_access = 0;
        off_t offset = str->unicode ? off_t(pos) * 4 : off_t(pos);
        int whence = seekmode == seekmode_Current ? SEEK_CUR : seekmode == seekmode_End ? SEEK_END : SEEK_SET;
        if (!str->temp_path)
            file_push(str);
        fseeko(str->file, offset, whence);
        stream_mark(str);
        return;
    }
    case stream_kind_memory:
    case stream_kind_resource: {
        int64_t base = 0;
        if (seekmode == seekmode_Current)
            base = str->position;
        else if (seekmode == seekmode_End)
            base = str->extent;
        int64_t target = base + int64_t(pos);
        if (target < 0)
            target = 0;
        if (target > int64_t(str->extent))
            target = str->extent;
        str->position = static_cast<glui32>(target);
        return;
    }
    }
}

glui32 glk_stream_get_position(strid_t str) {
    if (library_null_ref(str, "stream_get_position: invalid ref"))
        return 0;
    switch (str->kind) {
    case stream_kind_file: {
        off_t where = ftello(str->file);
        if (where < 0)
            return 0;
        return static_cast<glui32>(str->unicode ? where / 4 : where);
    }
    case stream_kind_memory:
    case stream_kind_resource:
        return str->position;
    case stream_kind_window:
        break;
    }
    return 0;
}

void switch_file_direction(Stream *str, int op) {
    if (str->last_access != 0 && str->last_access != op) {
        if (str->last_access == 1 && !str->temp_path)
            file_push(str);
        off_t where = ftello(str->file);
        if (where >= 0)
            fseeko(str->file, where, SEEK_SET);
        if (op == 1)
            stream_mark(str);
    }
    str->last_access = op;
}
