/* A program of the library's users, built against the installed header and
 * library (through pkg-config) by check_install.py:
 *
 *     api_client OUT GAME COMMANDS [GAME COMMANDS ...]
 *
 * Each game runs on a thread of its own, seed 1, typing the lines of its
 * command file (the first character of a line where the game waits for a
 * key), and its whole transcript (the game's text, nothing typed) goes to
 * OUT.N, N counting the games from 1. Half-way through its commands a
 * thread takes a snapshot; after its last command it opens a second
 * session from the game's bytes in memory, restores the snapshot there,
 * types the second half again and checks that the text is the same as the
 * first time. Exit status 0 when every game ran and matched; 1 otherwise,
 * with a line on standard error. */
#include <vellum.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    const char *out;
    const char *game;
    const char *commands;
    int number;
    int failed;
} job;

typedef struct {
    char *text;
    size_t length, capacity;
} buffer;

static void append(buffer *b, const char *text, size_t length)
{
    if (b->length + length + 1 > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 4096;
        while (capacity < b->length + length + 1)
            capacity *= 2;
        b->text = realloc(b->text, capacity);
        if (!b->text) {
            fprintf(stderr, "api_client: out of memory\n");
            exit(1);
        }
        b->capacity = capacity;
    }
    memcpy(b->text + b->length, text, length);
    b->length += length;
    b->text[b->length] = '\0';
}

static char *read_file(const char *path, size_t *length)
{
    FILE *f = fopen(path, "rb");
    buffer b = {0};
    char chunk[65536];
    size_t n;
    if (!f)
        return NULL;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        append(&b, chunk, n);
    fclose(f);
    *length = b.length;
    if (!b.text)
        b.text = calloc(1, 1);
    return b.text;
}

static int fail(job *j, const char *what, const char *detail)
{
    fprintf(stderr, "api_client: %s: %s%s%s\n", j->game, what, detail ? ": " : "", detail ? detail : "");
    j->failed = 1;
    return 1;
}

/* Types one line (or its first character as a key) and adds what the game
 * printed in answer to the transcript. */
static int type_line(job *j, vellum_session *s, const char *line, buffer *transcript)
{
    size_t length;
    const char *text;
    int result;
    if (vellum_get_state(s) == VELLUM_WAITING_KEY)
        result = vellum_send_key(s, line[0] ? (unsigned char)line[0] : VELLUM_KEY_RETURN);
    else
        result = vellum_send_line(s, line, strlen(line));
    if (result != VELLUM_OK)
        return fail(j, "sending input failed", vellum_last_error(s));
    text = vellum_output(s, &length);
    append(transcript, text, length);
    return 0;
}

static void *run(void *argument)
{
    job *j = argument;
    vellum_options options = {0};
    char *error = NULL, *commands, *game_bytes, path[4096], *line, *next;
    char *lines[4096];
    size_t count = 0, length, game_length, i, half, snapshot_length = 0;
    void *snapshot = NULL;
    buffer transcript = {0}, again = {0};
    size_t mark = 0;
    const char *text;
    vellum_session *s, *t;
    FILE *out;

    commands = read_file(j->commands, &length);
    if (!commands) {
        fail(j, "cannot read the commands", j->commands);
        return NULL;
    }
    /* Every line, empty ones too (Enter where a key is wanted). */
    for (line = commands; *line && count < 4096; line = next) {
        next = strchr(line, '\n');
        next = next ? (*next = '\0', next + 1) : line + strlen(line);
        lines[count++] = line;
    }
    half = count / 2;

    options.seed = 1;
    s = vellum_open(j->game, &options, &error);
    if (!s) {
        fail(j, "cannot open", error);
        vellum_free(error);
        return NULL;
    }
    text = vellum_output(s, &length);
    append(&transcript, text, length);
    for (i = 0; i < count && vellum_get_state(s) != VELLUM_ENDED; i++) {
        if (i == half) {
            if (vellum_snapshot(s, &snapshot, &snapshot_length) != VELLUM_OK)
                fail(j, "snapshot failed", vellum_last_error(s));
            mark = transcript.length;
        }
        if (type_line(j, s, lines[i], &transcript))
            break;
    }
    if (vellum_get_state(s) != VELLUM_ENDED)
        fail(j, "the game did not end with its commands", NULL);
    else if (vellum_exit_status(s) != 0)
        fail(j, "the game's exit status is not 0", vellum_fatal_error(s));
    vellum_close(s);

    snprintf(path, sizeof path, "%s.%d", j->out, j->number);
    out = fopen(path, "wb");
    if (!out || fwrite(transcript.text, 1, transcript.length, out) != transcript.length || fclose(out) != 0)
        fail(j, "cannot write the transcript", path);

    /* The second half again, in a session of the game's bytes restored from
     * the snapshot. */
    game_bytes = read_file(j->game, &game_length);
    t = game_bytes && snapshot ? vellum_open_bytes(game_bytes, game_length, &options, &error) : NULL;
    if (!t) {
        fail(j, "cannot open from bytes", error);
        vellum_free(error);
    } else if (vellum_restore(t, snapshot, snapshot_length) != VELLUM_OK) {
        fail(j, "restoring the snapshot in a fresh session failed", vellum_last_error(t));
    } else {
        for (i = half; i < count && vellum_get_state(t) != VELLUM_ENDED; i++)
            if (type_line(j, t, lines[i], &again))
                break;
        if (again.length != transcript.length - mark ||
            memcmp(again.text ? again.text : "", transcript.text + mark, again.length) != 0)
            fail(j, "the restored session's text differs from the first run's", NULL);
    }
    vellum_close(t);
    vellum_free(snapshot);
    free(game_bytes);
    free(commands);
    free(transcript.text);
    free(again.text);
    return NULL;
}

int main(int argc, char **argv)
{
    job jobs[8];
    pthread_t threads[8];
    int n = 0, i, failed = 0;
    if (argc < 4 || argc % 2 != 0 || (argc - 2) / 2 > 8) {
        fprintf(stderr, "usage: api_client OUT GAME COMMANDS [GAME COMMANDS ...]\n");
        return 1;
    }
    for (i = 2; i + 1 < argc; i += 2, n++) {
        jobs[n].out = argv[1];
        jobs[n].game = argv[i];
        jobs[n].commands = argv[i + 1];
        jobs[n].number = n + 1;
        jobs[n].failed = 0;
    }
    for (i = 0; i < n; i++)
        if (pthread_create(&threads[i], NULL, run, &jobs[i]) != 0) {
            fprintf(stderr, "api_client: cannot start a thread\n");
            return 1;
        }
    for (i = 0; i < n; i++) {
        pthread_join(threads[i], NULL);
        failed |= jobs[i].failed;
    }
    return failed;
}
