/* Replays a regions script (regions_script.py says its format) through the C interface and
 * prints what replay_host_cpp prints: the record, streamed line by line as a host writes it,
 * the end line, the regions' tree and the phases. With a clock line, the monitor gets the
 * script's made-up clock through talvex_set_clock right after checkpoint 0.
 *
 * Usage: replay_host_c SCRIPT */
#include <TALVEX/talvex.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Exit status 2 means the replay itself could not go on: bad usage, an unreadable or malformed
   script, or no memory. A library call that fails ends in check() with status 1 instead. */
static void fail(const char* why) {
    fprintf(stderr, "replay_host_c: %s\n", why);
    exit(2);
}

static void check(int status, const char* what) {
    if (status != TALVEX_OK) {
        fprintf(stderr, "replay_host_c: %s: %s\n", what, talvex_strerror(status));
        exit(1);
    }
}

/* The shape of the calls put_indexed() takes: talvex_record_line for checkpoints,
   talvex_region_line for enter and leave. The int32_t is the index, for which put_indexed() passes
   -1 right after the event. */
typedef int (*text_call)(const talvex_monitor*, int32_t, char*, size_t, size_t*);

/* Writes one of the monitor's texts whole, NULs included: its length first, then the text. */
static void put_text(int status, const char* text, size_t len, const char* what) {
    /* The status is checked before anything is written, so a buffer that a failed call left
       unfilled is never printed. */
    check(status, what);
    fwrite(text, 1, len, stdout);
}

static void put_indexed(const talvex_monitor* mon, text_call call, const char* what) {
    size_t len = 0;
    /* With no buffer and a capacity of 0 this call only asks for the length. The second call fills
       a buffer one byte larger, for the closing NUL, which is not printed. */
    check(call(mon, -1, NULL, 0, &len), what);
    char* text = malloc(len + 1);
    if (text == NULL)
        fail("out of memory");
    put_text(call(mon, -1, text, len + 1, NULL), text, len, what);
    free(text);
    fputc('\n', stdout);
}

/* The same two calls for texts that take no index. No newline is added here, so the caller writes
   one where the text needs it, as after the record head. */
static void put_whole(const talvex_monitor* mon,
                      int (*call)(const talvex_monitor*, char*, size_t, size_t*),
                      const char* what) {
    size_t len = 0;
    check(call(mon, NULL, 0, &len), what);
    char* text = malloc(len + 1);
    if (text == NULL)
        fail("out of memory");
    put_text(call(mon, text, len + 1, NULL), text, len, what);
    free(text);
}

/* The record's head without labels. */
static int record_head(const talvex_monitor* mon, char* buf, size_t cap, size_t* len) {
    return talvex_monitor_record_head_n(mon, NULL, NULL, NULL, NULL, 0, buf, cap, len);
}

/* The bytes of a text field ("x" and hex) into `out`, their number into `*len`. */
static void bytes_of(const char* field, char* out, size_t* len) {
    /* Each byte is two hex digits after the x, so a valid field has an odd length: "x4142" has 5
       characters and gives the two bytes 4142 hex, and "x" alone is the empty text. The odd length
       also keeps the loop's steps of two from jumping over the closing NUL. */
    if (field == NULL || field[0] != 'x' || strlen(field) % 2 == 0)
        fail("not a text field");
    *len = 0;
    for (const char* p = field + 1; *p != '\0'; p += 2) {
        char hex[3] = {p[0], p[1], '\0'};
        /* No NUL is added after the bytes, and a byte may itself be 0, so callers must pass the
           length along with the buffer. */
        out[(*len)++] = (char)strtol(hex, NULL, 16);
    }
}

/* Stamps are whole numbers in an int64_t here, which leaves no way to pass on a special one. */
static int64_t stamp_of(const char* field) {
    if (field == NULL || strcmp(field, "special") == 0)
        fail("a special stamp needs C++");
    return strtoll(field, NULL, 10);
}

/* The script's made-up clock: reading k is origin + k*step + (k mod 3)*jitter nanoseconds. */
struct made_up_clock {
    /* Set once a clock line was read; without it the monitor keeps its own clock. */
    int clocked;
    /* The number of readings handed out so far, which is also the k of the next one. */
    int64_t origin, step, jitter, readings;
};

/* Each call uses up one k, so the printed times depend on how often the monitor reads its clock.
   With origin 100, step 10 and jitter 3 the readings are 100, 113, 126 and 130. */
static int64_t made_up_ns(void* context) {
    struct made_up_clock* clock = context;
    const int64_t k = clock->readings++;
    return clock->origin + k * clock->step + k % 3 * clock->jitter;
}

/* Takes the next word of the line main() last gave to strtok(), so the calls must follow the order
   of the fields. */
static int64_t whole(void) {
    const char* field = strtok(NULL, " \n");
    if (field == NULL)
        fail("a clock's figure missing");
    return strtoll(field, NULL, 10);
}

static double figure(void) {
    const char* field = strtok(NULL, " \n");
    if (field == NULL)
        fail("figures missing");
    return strtod(field, NULL); /* "nan" is NaN */
}

int main(int argc, char** argv) {
    if (argc != 2)
        fail("usage: replay_host_c SCRIPT");
    FILE* in = fopen(argv[1], "r");
    if (in == NULL)
        fail("cannot open the script");
    static char line[1 << 16];
    /* Large enough for any field: fgets() stores at most 65535 characters, and an x with two
       digits a byte makes at most 32767 bytes of them. */
    static char text[1 << 15];
    talvex_options options;
    talvex_options_init(&options);
    talvex_monitor* mon = NULL;
    char* end = NULL;
    size_t end_len = 0;
    /* The monitor gets a pointer to this, so it must stay in place until the monitor is freed at
       the end of main(). */
    struct made_up_clock clock = {0, 0, 0, 0, 0};
    while (fgets(line, sizeof line, in) != NULL) {
        /* Blank lines are skipped before strtok(), which would return NULL for them and break the
           strcmp() below. */
        if (line[0] == '#' || line[0] == '\n' || strncmp(line, "talvex-regions-script", 21) == 0) {
            continue;
        }
        const char* kind = strtok(line, " \n");
        if (strcmp(kind, "peak") == 0) {
            const char* peak = strtok(NULL, " \n");
            /* Any other word means no peak. The line must precede start, where the options are
               handed over. */
            options.peak = strcmp(peak, "each_step") == 0 ? TALVEX_PEAK_EACH_STEP
                           : strcmp(peak, "so_far") == 0  ? TALVEX_PEAK_SO_FAR
                                                          : TALVEX_PEAK_NONE;
        } else if (strcmp(kind, "clock") == 0) {
            clock.clocked = 1;
            clock.origin = whole();
            clock.step = whole();
            clock.jitter = whole();
        } else if (strcmp(kind, "start") == 0) {
            const int64_t t = stamp_of(strtok(NULL, " \n"));
            /* Separate declarators run from left to right. Called directly as arguments, figure()
               could read the fields in any order. */
            const double size = figure(), resident = figure(), peak = figure();
            check(talvex_monitor_create_figures_n(&mon, "start", 5, t, size, resident, peak,
                                                  &options),
                  "create");
            if (clock.clocked)
                check(talvex_set_clock(mon, made_up_ns, &clock), "set clock");
            put_whole(mon, record_head, "record head");
            fputc('\n', stdout);
            put_indexed(mon, talvex_record_line, "record line");
        } else if (strcmp(kind, "end") == 0) {
            const int64_t t = stamp_of(strtok(NULL, " \n"));
            /* The first call gives the length, the second the text, both with the same stamp. The
               text is kept until the loop is over, to be printed after the streamed lines. */
            check(talvex_end(mon, t, NULL, 0, &end_len), "end");
            end = malloc(end_len + 1);
            if (end == NULL)
                fail("out of memory");
            check(talvex_end(mon, t, end, end_len + 1, NULL), "end");
        } else {
            const char* name = strtok(NULL, " \n");
            size_t len = 0;
            /* A "-" stands for no name, which differs from the empty name "x": leave then passes
               NULL rather than a text of length 0. */
            const int nameless = strcmp(name, "-") == 0;
            if (!nameless)
                bytes_of(name, text, &len);
            const int64_t t = stamp_of(strtok(NULL, " \n"));
            const double size = figure(), resident = figure(), peak = figure();
            if (strcmp(kind, "checkpoint") == 0) {
                check(talvex_push_figures_n(mon, text, len, t, size, resident, peak), "push");
                put_indexed(mon, talvex_record_line, "record line");
                /* A checkpoint has printed its record line, so it must not reach the region line
                   below, which is for enter and leave. */
                continue;
            } else if (strcmp(kind, "enter") == 0) {
                check(talvex_enter_figures_n(mon, text, len, t, size, resident, peak), "enter");
            } else if (strcmp(kind, "leave") == 0) {
                check(talvex_leave_figures_n(mon, nameless ? NULL : text, len, t, size, resident,
                                             peak),
                      "leave");
            } else {
                fail("no such event");
            }
            put_indexed(mon, talvex_region_line, "region line");
        }
    }
    fclose(in);
    if (mon == NULL || end == NULL)
        fail("no start or no end in the script");
    fwrite(end, 1, end_len, stdout);
    fputc('\n', stdout);
    free(end);
    put_whole(mon, talvex_regions_text, "regions text");
    put_whole(mon, talvex_phases_text, "phases text");
    talvex_monitor_free(mon);
    /* Output may still sit in the buffer, so a failed write can first show here and must change
       the exit status. */
    return fflush(stdout) == 0 ? 0 : 1;
}
