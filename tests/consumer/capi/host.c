/* A C host: the checkpoints, stamps and figures of host.cpp through the C interface, writing
 * the same bytes. Its texts come through buffers of every kind: one that fits, one too small
 * (the checkpoint is recorded anyway and fetched again) and a length query first. */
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

int main(void) {
    const int64_t t0 = 1798761600000000; /* 2027-01-01 00:00 UTC */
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
    return 0;
}
