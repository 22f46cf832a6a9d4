/*
 * vellum.h: Glulx games as values, for programs that play them.
 *
 * A session is one game running inside the calling process. It runs until
 * the game waits for input (a line, or a single key) or ends, and then
 * reports what it printed and what it waits for. The caller sends a line or
 * a key and the game runs on to its next wait. At any wait the whole session
 * (the machine, the library's windows, streams and files, the pending input
 * request and the game's undo states) can be taken as a snapshot into a
 * byte buffer and later put back, into the same session or into another
 * session of the same game.
 *
 * Errors are return values: no function ends the process or prints
 * anything. The game's text is UTF-8. Library errors (the lines the
 * program prints as "Glk library error: ...") are reported apart from the
 * game's text.
 *
 * Threads: any number of sessions may run at once on different threads.
 * A session is used by one thread at a time; it may move between threads
 * between calls.
 *
 * Link with -lvellum (pkg-config --cflags --libs vellum).
 */
#ifndef VELLUM_H
#define VELLUM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's functions are the only symbols its shared form exports. */
#if defined(__GNUC__)
#define VELLUM_API __attribute__((visibility("default")))
#else
#define VELLUM_API
#endif

#define VELLUM_VERSION_MAJOR 0
#define VELLUM_VERSION_MINOR 6

typedef struct vellum_session vellum_session;

/* What a session reports after it has run. */
typedef enum vellum_state {
    VELLUM_WAITING_LINE = 1, /* the game waits for a line (a command, or a file name) */
    VELLUM_WAITING_KEY = 2,  /* the game waits for a single key */
    VELLUM_ENDED = 3         /* the game has ended; see vellum_exit_status */
} vellum_state;

/* Return values of the functions that can fail. */
#define VELLUM_OK 0
#define VELLUM_FAILED (-1)

/* Options for opening a session. Zero fields take the defaults; a struct
 * cleared to zero (or a null pointer) gives every default. */
typedef struct vellum_options {
    /* The random-number seed, 1 to 4294967295, so that a run can be
     * replayed exactly; 0: a fresh seed from the system (as the program
     * without -s). */
    uint32_t seed;
    /* The window's size as the game is told: width more than 7 (default
     * 80), height more than 1 (default 24). */
    uint32_t width;
    uint32_t height;
    /* Non-zero: keep every file the game opens inside this directory, as
     * the program's -R option does (null: names are taken relative to the
     * current directory). */
    const char *file_root;
} vellum_options;

/* Opens a session of the game file at path (a Glulx image or a Blorb file)
 * and runs it to its first wait or its end. On success returns the session;
 * on failure (the file cannot be read, is no game, or the game cannot
 * start) returns null and, when error is not null, stores there a message
 * to be freed with vellum_free (or null when memory ran out).
 *
 * Sessions of the same file in one process share the game's bytes: opening
 * a game that is already open reads no file. */
VELLUM_API vellum_session *vellum_open(const char *path, const vellum_options *options, char **error);
/* The same from the bytes of a game file in memory (copied, or shared with
 * other sessions of the same bytes). */
VELLUM_API vellum_session *vellum_open_bytes(const void *bytes, size_t length, const vellum_options *options,
                                  char **error);

/* Closes the session and frees everything it holds. Files the game left
 * open are settled as at the end of the program. Null is ignored. */
VELLUM_API void vellum_close(vellum_session *session);

/* What the session waits for, or VELLUM_ENDED. */
VELLUM_API vellum_state vellum_get_state(const vellum_session *session);

/* The game's text printed since the last wait (or since the session was
 * opened), as UTF-8, not terminated; *length receives its length in bytes.
 * Valid until the next call that runs the game, restores or closes. */
VELLUM_API const char *vellum_output(const vellum_session *session, size_t *length);

/* The library errors reported since the last wait: their number, and each
 * message (without the "Glk library error: " prefix), 0-terminated. */
VELLUM_API size_t vellum_error_count(const vellum_session *session);
VELLUM_API const char *vellum_error_text(const vellum_session *session, size_t index);

/* After the end: the exit status the program would have ended with (0 the
 * game ended, 2 a fatal error), and the fatal error's message (null when
 * there was none). */
VELLUM_API int vellum_exit_status(const vellum_session *session);
VELLUM_API const char *vellum_fatal_error(const vellum_session *session);

/* Sends a line when the game waits for one (UTF-8, without a line end; at
 * most 254 bytes reach the game, as for a typed line) and runs the game to
 * its next wait or its end. VELLUM_FAILED when the game does not wait for a
 * line or the text holds a line break; the session is then unchanged. */
VELLUM_API int vellum_send_line(vellum_session *session, const char *text, size_t length);
/* Sends a key when the game waits for one: a Unicode character, or one of
 * the key codes below, and runs the game on. VELLUM_FAILED when the game
 * does not wait for a key or the value is neither. */
VELLUM_API int vellum_send_key(vellum_session *session, uint32_t key);

/* Key codes, as the game receives them. */
#define VELLUM_KEY_LEFT 0xFFFFFFFEu
#define VELLUM_KEY_RIGHT 0xFFFFFFFDu
#define VELLUM_KEY_UP 0xFFFFFFFCu
#define VELLUM_KEY_DOWN 0xFFFFFFFBu
#define VELLUM_KEY_RETURN 0xFFFFFFFAu
#define VELLUM_KEY_DELETE 0xFFFFFFF9u
#define VELLUM_KEY_ESCAPE 0xFFFFFFF8u
#define VELLUM_KEY_TAB 0xFFFFFFF7u
#define VELLUM_KEY_PAGE_UP 0xFFFFFFF6u
#define VELLUM_KEY_PAGE_DOWN 0xFFFFFFF5u
#define VELLUM_KEY_HOME 0xFFFFFFF4u
#define VELLUM_KEY_END 0xFFFFFFF3u
#define VELLUM_KEY_FUNC1 0xFFFFFFEFu /* ... down to */
#define VELLUM_KEY_FUNC12 0xFFFFFFE4u
/* The key code of a key's name ("left", "right", "up", "down", "return",
 * "delete", "escape", "tab", "pageup", "pagedown", "home", "end", "f1" to
 * "f12"), or of a one-character UTF-8 text; 0 for anything else. */
VELLUM_API uint32_t vellum_key_code(const char *name);

/* Takes a snapshot of the whole session while the game waits. On success
 * *bytes holds a buffer to be freed with vellum_free and *length its size.
 * VELLUM_FAILED when the game does not wait, or holds open a file stream or
 * a resource stream (a transcript being written, say), which a snapshot
 * cannot carry; the session is unchanged. */
VELLUM_API int vellum_snapshot(vellum_session *session, void **bytes, size_t *length);
/* Puts a snapshot back: the session then waits exactly as it did when the
 * snapshot was taken, and its output is empty. The snapshot may come from
 * this session or from another session of the same game, and may be put
 * back any number of times; a session that has ended can take one too.
 * VELLUM_FAILED for a damaged snapshot or one of another game; the session
 * is then left as it was. */
VELLUM_API int vellum_restore(vellum_session *session, const void *bytes, size_t length);

/* The message of the last call on this session that failed, or null. */
VELLUM_API const char *vellum_last_error(const vellum_session *session);

/* Frees a buffer or message returned by this library. */
VELLUM_API void vellum_free(void *pointer);

/* The library's version text, "0.6.0" for instance. */
VELLUM_API const char *vellum_version(void);

#ifdef __cplusplus
}
#endif

#endif
