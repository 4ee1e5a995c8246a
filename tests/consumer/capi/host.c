/* A C host: the checkpoints, stamps and figures of host.cpp through the C interface, writing
 * the same bytes. Its texts come through buffers of every kind: one that fits, one too small
 * (the checkpoint is recorded anyway and fetched again) and a length query first. Messages
 * with a NUL inside go through the calls that take a length, and are written with theirs. */
#include <TALVEX/talvex.h>

#include <stdio.h>
#include <stdlib.h>

static int failed(int status, const char* what) {
    if (status != TALVEX_OK) {
        fprintf(stderr, "%s: %s\n", what, talvex_strerror(status));
        return 1;
    }
    return 0;
}

/* Writes the report of checkpoint ind, asking for its length first. */
static int print_line(const talvex_monitor* mon, int32_t ind) {
    size_t len = 0;
    char* text;
    if (failed(talvex_line(mon, ind, NULL, 0, &len), "talvex_line")) {
        return 1;
    }
    text = malloc(len + 1);
    if (text == NULL || failed(talvex_line(mon, ind, text, len + 1, NULL), "talvex_line")) {
        free(text);
        return 1;
    }
    printf("%s\n", text);
    free(text);
    return 0;
}

static const int64_t t0 = 1798761600000000; /* 2027-01-01 00:00 UTC */

/* A text of the monitor: its length asked for first, then written whole, NULs included,
 * followed by `end`. */
typedef int (*indexed_text)(const talvex_monitor*, int32_t, char*, size_t, size_t*);
typedef int (*whole_text)(const talvex_monitor*, char*, size_t, size_t*);

static int put(const char* text, size_t len, const char* end) {
    return fwrite(text, 1, len, stdout) != len || fputs(end, stdout) == EOF;
}

static int put_indexed(indexed_text call, const talvex_monitor* mon, int32_t ind, const char* end,
                       const char* what) {
    size_t len = 0;
    char* text;
    int bad;
    if (failed(call(mon, ind, NULL, 0, &len), what)) {
        return 1;
    }
    text = malloc(len + 1);
    bad = text == NULL || failed(call(mon, ind, text, len + 1, &len), what) || put(text, len, end);
    free(text);
    return bad;
}

static int put_whole(whole_text call, const talvex_monitor* mon, const char* what) {
    size_t len = 0;
    char* text;
    int bad;
    if (failed(call(mon, NULL, 0, &len), what)) {
        return 1;
    }
    text = malloc(len + 1);
    bad = text == NULL || failed(call(mon, text, len + 1, &len), what) || put(text, len, "");
    free(text);
    return bad;
}

/* A short text written into a buffer meant to hold it: reports, begin and end lines, record
 * heads. `len` is read once the call that wrote it has returned `status`. */
static int put_short(int status, const char* buf, size_t cap, const size_t* len, const char* what) {
    if (failed(status, what)) {
        return 1;
    }
    if (*len >= cap) {
        fprintf(stderr, "%s: %zu bytes do not fit\n", what, *len);
        return 1;
    }
    return put(buf, *len, "\n");
}

/* The report of the checkpoint just recorded, then its peak line, as Monitor::line() has them. */
static int put_report_and_peak(const talvex_monitor* mon) {
    return put_indexed(talvex_line, mon, -1, "\n", "talvex_line") ||
           put_indexed(talvex_peak_line, mon, -1, "\n", "talvex_peak_line");
}

/* The Monitor part of host.cpp: with `peak` TALVEX_PEAK_NONE checkpoints go through
 * talvex_checkpoint_n (the pair given, the peak left out), otherwise through
 * talvex_push_figures_n with all three figures. */
static int monitor(int peak, const char* name) {
    static const char blanks[] = "read  ";
    static const char sorted[] = "sort\0ed";
    static const char* const keys[] = {"rank", "job"};
    static const size_t key_lens[] = {4, 3};
    static const char* const values[] = {"0", "a\0b"};
    static const size_t value_lens[] = {1, 3};
    const struct {
        const char* msg;
        size_t len;
        int64_t begun_us, stamp_us;
        double size_kib, resident_kib, peak_kib;
    } steps[] = {
        {blanks, sizeof blanks - 1, 100, 107412, 161984, 159680, 162000},
        {sorted, sizeof sorted - 1, 107500, 250000, 90000.5, 80000, 170000.25},
        {blanks, sizeof blanks - 1, -1, 300000, 0.25, -3, 1e7},
    };
    talvex_options options;
    talvex_monitor* mon = NULL;
    char buf[512];
    size_t len = 0;
    double lifetime = -1;
    size_t i;

    printf("\n== Monitor, peak %s\n", name);
    talvex_options_init(&options);
    options.peak = peak;
    if (failed(talvex_monitor_create_figures_n(&mon, "start", 5, t0, 5732, 3372, 5800, &options),
               "talvex_monitor_create_figures_n") ||
        put_short(talvex_monitor_record_head_n(mon, keys, key_lens, values, value_lens, 2, buf,
                                               sizeof buf, &len),
                  buf, sizeof buf, &len, "talvex_monitor_record_head_n") ||
        put_indexed(talvex_record_line, mon, 0, "\n", "talvex_record_line")) {
        talvex_monitor_free(mon);
        return 1;
    }
    for (i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        int bad = 0;
        if (steps[i].begun_us >= 0) {
            bad = put_short(talvex_begin_n(mon, steps[i].msg, steps[i].len, t0 + steps[i].begun_us,
                                           buf, sizeof buf, &len),
                            buf, sizeof buf, &len, "talvex_begin_n");
        }
        if (!bad && peak == TALVEX_PEAK_NONE) {
            bad = put_short(talvex_checkpoint_n(mon, steps[i].msg, steps[i].len,
                                                t0 + steps[i].stamp_us, steps[i].size_kib,
                                                steps[i].resident_kib, buf, sizeof buf, &len),
                            buf, sizeof buf, &len, "talvex_checkpoint_n");
        } else if (!bad) {
            bad = failed(talvex_push_figures_n(mon, steps[i].msg, steps[i].len,
                                               t0 + steps[i].stamp_us, steps[i].size_kib,
                                               steps[i].resident_kib, steps[i].peak_kib),
                         "talvex_push_figures_n") ||
                  put_report_and_peak(mon);
        }
        if (bad || put_indexed(talvex_record_line, mon, -1, "\n", "talvex_record_line")) {
            talvex_monitor_free(mon);
            return 1;
        }
    }
    if (put_short(talvex_end(mon, t0 + 400000, buf, sizeof buf, &len), buf, sizeof buf, &len,
                  "talvex_end") ||
        put_whole(talvex_phases_text, mon, "talvex_phases_text") ||
        put_whole(talvex_summary, mon, "talvex_summary") ||
        failed(talvex_lifetime_peak_kib(mon, &lifetime), "talvex_lifetime_peak_kib")) {
        talvex_monitor_free(mon);
        return 1;
    }
    printf("Lifetime peak: %lldK\n", (long long)lifetime);
    talvex_monitor_free(mon);
    return 0;
}

int main(void) {
    talvex_monitor* mon = NULL;
    char buf[512];
    char tiny[8];
    size_t len = 0;
    size_t times = 0, mems = 0;
    char* summary;

    if (failed(talvex_monitor_create(&mon, "start", t0, 5732, 3372), "create")) {
        return 1;
    }
    if (failed(talvex_checkpoint(mon, "loaded samples", t0 + 107412, 161984, 159680, buf,
                                 sizeof buf, &len),
               "checkpoint")) {
        return 1;
    }
    printf("%s\n", buf);
    if (failed(talvex_push(mon, "pushed", t0 + 120999, 161984.5, 1e7), "push")) {
        return 1;
    }
    if (print_line(mon, -1)) {
        return 1;
    }
    /* Too small: the checkpoint is recorded all the same, and its text fetched again. */
    if (failed(talvex_checkpoint(mon, "clock stepped back", t0 + 100000, 0.25, -3, tiny,
                                 sizeof tiny, &len),
               "checkpoint") ||
        len < sizeof tiny || print_line(mon, -1)) {
        return 1;
    }
    if (failed(talvex_checkpoint(mon,
                                 "gr\xc3\xb6\xc3\x9f"
                                 "e \xe2\x9c\x93 released",
                                 t0 + INT64_C(86400000000), 5732, 3436, buf, sizeof buf, NULL),
               "checkpoint")) {
        return 1;
    }
    printf("%s\n\n", buf);

    if (failed(talvex_summary(mon, NULL, 0, &len), "summary")) {
        return 1;
    }
    summary = malloc(len + 1);
    if (summary == NULL || failed(talvex_summary(mon, summary, len + 1, &len), "summary")) {
        return 1;
    }
    fputs(summary, stdout);
    free(summary);

    if (failed(talvex_size(mon, &times, &mems), "size") || times != 5 || mems != 5) {
        return 1;
    }
    talvex_monitor_free(mon);
    return monitor(TALVEX_PEAK_NONE, "none") || monitor(TALVEX_PEAK_SO_FAR, "so_far");
}
