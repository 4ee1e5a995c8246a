/* The C interface's header compiles on its own as strict C99 and as C++ (the tests compile this
 * file both ways), warnings as errors. Every declaration is taken by a pointer of the type the
 * header promises. */
#include <TALVEX/talvex.h>

int (*const create)(talvex_monitor**, const char*, int64_t, double, double) = talvex_monitor_create;
void (*const destroy)(talvex_monitor*) = talvex_monitor_free;
int (*const checkpoint)(talvex_monitor*, const char*, int64_t, double, double, char*, size_t,
                        size_t*) = talvex_checkpoint;
int (*const push)(talvex_monitor*, const char*, int64_t, double, double) = talvex_push;
int (*const line)(const talvex_monitor*, int32_t, char*, size_t, size_t*) = talvex_line;
int (*const summary)(const talvex_monitor*, char*, size_t, size_t*) = talvex_summary;
int (*const head)(const char* const*, const char* const*, size_t, char*, size_t,
                  size_t*) = talvex_record_head;
int (*const record_line)(const talvex_monitor*, int32_t, char*, size_t,
                         size_t*) = talvex_record_line;
int (*const size)(const talvex_monitor*, size_t*, size_t*) = talvex_size;
int64_t (*const now)(void) = talvex_now_us;
const char* (*const name)(int) = talvex_strerror;
int (*const stream_fd)(talvex_monitor*, int, const char* const*, const char* const*,
                       size_t) = talvex_stream_fd;
int (*const stream_fd_n)(talvex_monitor*, int, const char* const*, const size_t*,
                         const char* const*, const size_t*, size_t) = talvex_stream_fd_n;
int (*const stream_stop)(talvex_monitor*) = talvex_stream_stop;
const int write_failed = TALVEX_ERR_WRITE;
const int statuses[] = {TALVEX_OK,           TALVEX_ERR_NOMEM,    TALVEX_ERR_NOMEM_RECORDED,
                        TALVEX_ERR_RANGE,    TALVEX_ERR_INVALID,  TALVEX_ERR_MPI_STATE,
                        TALVEX_ERR_MISMATCH, TALVEX_ERR_INTERNAL, TALVEX_ERR_UNREAD_RECORDED};
