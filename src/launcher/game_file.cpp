// Opening the game file: tells a bare Glulx image from a Blorb container and
// records where the image lies. Problems are only stored here; start-up
// reports them once the library runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "glk/blorb.h"
#include "glk/library.h"
#include "launcher/launcher.h"
#include "vm/fatal.h"

namespace {

// Compares exactly four bytes and stops at no null, so the caller's buffer must hold at least
// four; the zero-filled buffers below meet that even after a short read.
bool same_bytes(const unsigned char *bytes, const char *magic) { return std::memcmp(bytes, magic, 4) == 0; }

// Big-endian, whatever the host's byte order: 00 03 01 02 gives 0x00030102. Each byte is widened
// before its shift so that the top one cannot run into an int's sign bit.
glui32 read_word(const unsigned char *bytes)
{
    return (glui32(bytes[0]) << 24) | (glui32(bytes[1]) << 16) | (glui32(bytes[2]) << 8) | glui32(bytes[3]);
}

}  // namespace

// Appends to bytes without clearing it first, and on failed or too_large may leave part of the
// data there. Once the pipe is open, every outcome leaves through the close at the end.
PipeRead read_game_pipe(const char *name, std::vector<unsigned char> &bytes)
{
    struct stat info;
    // A name that cannot be looked up also counts as not_a_pipe, so the caller goes on to the
    // ordinary open and reports the failure there.
    if (stat(name, &info) != 0 || !S_ISFIFO(info.st_mode))
        return PipeRead::not_a_pipe;
    // Without O_NONBLOCK, opening a FIFO that has no writer would itself block.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return PipeRead::failed;
    // Without waiting, a read finds out whether anything writes to it: the
    // end of the data at once means there is no writer.
    bool waiting = false;
    PipeRead result = PipeRead::read;
    unsigned char block[65536];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        // EAGAIN means a writer holds the pipe open but has sent nothing yet. From here on reads
        // block; if the switch fails, the test below reports failed.
        if (got < 0 && errno == EAGAIN && !waiting) {
            waiting = true;
            if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
                continue;
        }
        if (got < 0) {
            result = PipeRead::failed;
            break;
        }
        if (got == 0) {
            // A writer that closes without sending anything after the switch to blocking gives
            // read with no bytes, not no_writer.
            if (!waiting && bytes.empty())
                result = PipeRead::no_writer;
            break;
        }
        // Data proves there is a writer. The mode must change along with the flag, since a later
        // EAGAIN would count as a failure.
        if (!waiting) {
            waiting = true;
            if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
                result = PipeRead::failed;
                break;
            }
        }
        // Tested before the block is added, so bytes never grows past the limit that
        // open_game_bytes sets too.
        if (bytes.size() + static_cast<size_t>(got) > 0x7FFFFFFF) {
            result = PipeRead::too_large;
            break;
        }
        bytes.insert(bytes.end(), block, block + got);
    }
    close(fd);
    return result;
}

void open_game_file(Session &s, const GameArgv &args)
{
    const char *name = nullptr;
    for (int i = 1; i < args.count; i++) {
        if (name) {
            s.init_error = "You must supply exactly one game file.";
            return;
        }
        name = args.texts[i];
    }
    if (!name) {
        s.init_error = "You must supply the name of a game file.";
        return;
    }

    // The bytes go into the session, not a local, because the game stream reads them after this
    // function returns.
    switch (read_game_pipe(name, s.piped_game)) {
    case PipeRead::not_a_pipe:
        break;
    case PipeRead::read:
        open_game_bytes(s, s.piped_game.data(), s.piped_game.size());
        return;
    case PipeRead::no_writer:
        s.init_error = "The game file is a pipe that nothing writes to.";
        s.init_error_detail = name;
        return;
    case PipeRead::too_large:
        s.init_error = "The game file is too large.";
        return;
    case PipeRead::failed:
        s.init_error = "The game file could not be opened.";
        // Only the pointer is kept, so the argument text must last until the error is reported.
        s.init_error_detail = name;
        return;
    }
    s.game_stream = open_startup_stream(name, 0, 1);
    if (!s.game_stream) {
        s.init_error = "The game file could not be opened.";
        s.init_error_detail = name;
        return;
    }
    classify_game_stream(s);
}

void open_game_bytes(Session &s, const unsigned char *bytes, size_t length)
{
    // Must come before the cast to 32 bits below, which would cut a length of 0x100000010 to 0x10.
    if (length > 0x7FFFFFFF) {
        s.init_error = "The game file is too large.";
        return;
    }
    // A memory stream that only reads: the bytes are never written.
    s.game_stream = glk_stream_open_memory(const_cast<char *>(reinterpret_cast<const char *>(bytes)),
                                           static_cast<glui32>(length), filemode_Read, 1);
    if (!s.game_stream) {
        s.init_error = "The game file could not be opened.";
        return;
    }
    s.game_stream->kept = true;
    classify_game_stream(s);
}

void classify_game_stream(Session &s)
{
    // A short file reads as if padded with zero bytes.
    unsigned char buf[12] = {};
    glk_stream_set_position(s.game_stream, 0, seekmode_Start);
    glui32 count = glk_get_buffer_stream(s.game_stream, reinterpret_cast<char *>(buf), sizeof buf);
    if (count == 0) {
        s.init_error = "The data in this stand-alone game is too short to read.";
        return;
    }
    // A file of just these four bytes passes here; check_game_file then refuses it for having
    // fewer than eight.
    if (same_bytes(buf, "Glul")) {
        locate_game_image(s, false);
        return;
    }
    // Bytes 4 to 7 hold the container's length, which plays no part in recognising it.
    if (same_bytes(buf, "FORM") && same_bytes(buf + 8, "IFRS")) {
        locate_game_image(s, true);
        return;
    }
    s.init_error = "This is neither a Glulx game file nor a Blorb file which contains one.";
    return;
}

bool locate_game_image(Session &s, bool is_blorb)
{
    if (!is_blorb) {
        s.game_file_start = 0;
        // Measures the file by seeking to its end, which leaves the stream there; check_game_file
        // seeks for itself before reading.
        glk_stream_set_position(s.game_stream, 0, seekmode_End);
        s.game_file_length = glk_stream_get_position(s.game_stream);
        return true;
    }
    if (giblorb_set_resource_map(s.game_stream) != giblorb_err_None) {
        s.init_error = "This Blorb file seems to be invalid.";
        return false;
    }
    giblorb_result_t result;
    // Needs the map set just above. The FilePos method asks for the chunk's place in the file
    // instead of its contents, which is why data.startpos is the field read below.
    if (giblorb_load_resource(giblorb_get_resource_map(), giblorb_method_FilePos, &result,
                              giblorb_ID_Exec, 0) != giblorb_err_None) {
        s.init_error = "This Blorb file does not contain an executable Glulx chunk.";
        return false;
    }
    if (result.chunktype != giblorb_ID_GLUL) {
        s.init_error = "This Blorb file contains an executable chunk, but it is not a Glulx file.";
        return false;
    }
    s.game_file_start = result.data.startpos;
    s.game_file_length = result.length;
    return true;
}

// Reads at game_file_start, so for a Blorb it tests the chunk inside, not the container; the image
// must have been located first.
void check_game_file(Session &s)
{
    unsigned char buf[8] = {};
    glk_stream_set_position(s.game_stream, static_cast<glsi32>(s.game_file_start), seekmode_Start);
    glui32 count = glk_get_buffer_stream(s.game_stream, reinterpret_cast<char *>(buf), sizeof buf);
    if (count < sizeof buf)
        vm_fatal("This is too short to be a valid Glulx file.");
    if (!same_bytes(buf, "Glul"))
        vm_fatal("This is not a valid Glulx file.");
    // The major number fills the upper 16 bits, then a byte each for minor and subminor:
    // 0x00030102 is 3.1.2. Both limits are themselves accepted, while 0x00030200 is too new.
    glui32 version = read_word(buf + 4);
    if (version < GAME_VERSION_MIN)
        vm_fatal("This Glulx file is too old a version to execute.");
    if (version > GAME_VERSION_MAX)
        vm_fatal("This Glulx file is too new a version to execute.");
}
