/* The C interface of talvex: a monitor of checkpoints, its one-line reports and its summary,
 * for programs written in C (and for other languages through their C interop, Fortran's
 * iso_c_binding among them). C99; usable from C++ as well.
 *
 * A monitor is the C++ TALVEX::ExecMon: the texts are byte for byte the ones the C++ calls
 * return for the same stamps and figures. No C++ exception ever leaves these functions: each
 * reports what happened through its status.
 *
 * Texts are written as snprintf writes them: `*len` gets the full length of the text (without
 * its NUL), at most `cap - 1` bytes and a NUL are written to `buf`, and `buf == NULL` with
 * `cap == 0` asks for the length only. `len` may be NULL. `buf == NULL` with a `cap` above 0
 * is TALVEX_ERR_INVALID.
 *
 * Stamps are microseconds since 1970-01-01 00:00 UTC, converted exactly; a stamp outside the
 * years 1400 to 9999 is TALVEX_ERR_RANGE. A figure pair (size_kib, resident_kib) whose members
 * are both negative means "measure the process now"; any other pair is recorded as given.
 *
 * One monitor serves one thread at a time; concurrent calls that only read it are safe. */
#ifndef TALVEX_TALVEX_H
#define TALVEX_TALVEX_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define TALVEX_C_API __attribute__((visibility("default")))
#else
#define TALVEX_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/// The status every call returns; each call lists the ones it can return. talvex_strerror()
/// names each one and says what causes it.
enum talvex_status {
    /// Success.
    TALVEX_OK = 0,
    /// Memory ran out and nothing was recorded or written.
    TALVEX_ERR_NOMEM = 1,
    /// Memory ran out after the checkpoint was recorded in the time log: the text was not
    /// written. The memory log holds the checkpoint too unless talvex_size() shows the time log
    /// one checkpoint longer (the memory step itself ran out, as in C++).
    TALVEX_ERR_NOMEM_RECORDED = 2,
    /// A stamp outside what a time stamp can hold (the years 1400 to 9999), a checkpoint index
    /// past the end, or (the MPI companion) a figure beyond what a job summary carries: a
    /// phase's total beyond 64 bits of microseconds, or more than 2 GiB of phase names.
    TALVEX_ERR_RANGE = 3,
    /// A NULL monitor, message or result pointer, `buf == NULL` with `cap` above 0, two labels
    /// with the same key (talvex_record_head()), or (the MPI companion) a communicator that is
    /// MPI_COMM_NULL or an intercommunicator. Nothing was recorded or written.
    TALVEX_ERR_INVALID = 4,
    /// MPI is not initialised, or already finalised (the MPI companion only).
    TALVEX_ERR_MPI_STATE = 5,
    /// Checkpoints that must pair up do not: a monitor whose time log holds a checkpoint more
    /// than its memory log (as TALVEX_ERR_NOMEM_RECORDED can leave it) cannot write a record
    /// line; in the MPI companion the ranks hold different numbers of checkpoints (every rank
    /// gets this status alike), and an MPI call that failed under an error handler that
    /// returns is reported so too. Nothing was written.
    TALVEX_ERR_MISMATCH = 6,
    /// A failure talvex does not expect of itself: every exception of the C++ calls behind the
    /// C interface has a status above, so no call returns this one unless the library is at
    /// fault. Nothing was recorded or written.
    TALVEX_ERR_INTERNAL = 7
};

/// A monitor: a time log and a memory log that take every checkpoint.
typedef struct talvex_monitor talvex_monitor;

/// Creates a monitor in `*mon` and records checkpoint 0 (`msg`, `stamp_us`) with the figures
/// given, or measured now if both are negative. Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon`
/// or `msg` NULL), TALVEX_ERR_RANGE (the stamp) or TALVEX_ERR_NOMEM; `*mon` is NULL on failure.
TALVEX_C_API int talvex_monitor_create(talvex_monitor** mon, const char* msg, int64_t stamp_us,
                                       double size_kib, double resident_kib);

/// Frees a monitor made by talvex_monitor_create(); NULL is ignored.
TALVEX_C_API void talvex_monitor_free(talvex_monitor* mon);

/// Records a checkpoint (`msg`, `stamp_us`, figures as in talvex_monitor_create()) and writes
/// its report, "Time: TICK: ...\nMemory: MEM: ..." without a final line break, into `buf`.
/// The checkpoint is recorded even when its text does not fit; talvex_line(mon, -1, ...) gets
/// it again. Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` or `msg` NULL, or `buf` NULL with
/// `cap` above 0) or TALVEX_ERR_RANGE (the stamp), recording nothing, TALVEX_ERR_NOMEM
/// (nothing recorded) or TALVEX_ERR_NOMEM_RECORDED (recorded, no text).
TALVEX_C_API int talvex_checkpoint(talvex_monitor* mon, const char* msg, int64_t stamp_us,
                                   double size_kib, double resident_kib, char* buf, size_t cap,
                                   size_t* len);

/// Records a checkpoint as talvex_checkpoint() does, without making its report. Returns
/// TALVEX_OK, TALVEX_ERR_INVALID (`mon` or `msg` NULL) or TALVEX_ERR_RANGE (the stamp),
/// recording nothing, TALVEX_ERR_NOMEM (nothing recorded) or TALVEX_ERR_NOMEM_RECORDED (the
/// time log took the checkpoint, the memory log did not).
TALVEX_C_API int talvex_push(talvex_monitor* mon, const char* msg, int64_t stamp_us,
                             double size_kib, double resident_kib);

/// Writes the report of checkpoint `ind` as talvex_checkpoint() writes it: a non-negative
/// index counts from checkpoint 0, a negative one from the end (-1 is the last), wrapping
/// around modulo the number of checkpoints; each log applies the rule to its own length.
/// Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL, or `buf` NULL with `cap` above 0),
/// TALVEX_ERR_RANGE (`ind` past the end) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_line(const talvex_monitor* mon, int32_t ind, char* buf, size_t cap,
                             size_t* len);

/// Writes the summary: "Time summary:\n", every time line followed by "\n", "\nMemory
/// usage:\n" and every memory line followed by "\n". Returns TALVEX_OK, TALVEX_ERR_INVALID
/// (`mon` NULL, or `buf` NULL with `cap` above 0) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_summary(const talvex_monitor* mon, char* buf, size_t cap, size_t* len);

/// Writes the head line of a per-process record (JSON Lines, without a line break) with the
/// `n` labels keys[i] = values[i], in order. `keys` and `values` may be NULL when `n` is 0.
/// Returns TALVEX_OK, TALVEX_ERR_INVALID (`keys` or `values` NULL with `n` above 0, a NULL key
/// or value, two keys alike, or `buf` NULL with `cap` above 0) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_record_head(const char* const* keys, const char* const* values, size_t n,
                                    char* buf, size_t cap, size_t* len);

/// Writes the record line of checkpoint `ind` (the index rule of talvex_line()), without a
/// line break. Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL, or `buf` NULL with `cap`
/// above 0), TALVEX_ERR_RANGE (`ind` past the end), TALVEX_ERR_MISMATCH (the time log holds a
/// checkpoint more than the memory log, as a memory step that ran out leaves it) or
/// TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_record_line(const talvex_monitor* mon, int32_t ind, char* buf, size_t cap,
                                    size_t* len);

/// Tells the number of checkpoints in the time log and in the memory log (either pointer may be
/// NULL). They differ only after a memory step ran out (TALVEX_ERR_NOMEM_RECORDED). Returns
/// TALVEX_OK or TALVEX_ERR_INVALID (`mon` NULL).
TALVEX_C_API int talvex_size(const talvex_monitor* mon, size_t* time_checkpoints,
                             size_t* memory_checkpoints);

/// Returns the time now, CLOCK_REALTIME, in whole microseconds since 1970-01-01 00:00 UTC,
/// truncated toward zero as the C++ stamps of std::chrono::system_clock are: before 1970 that
/// is toward 1970, not down (-0.5 us is 0). Returns INT64_MIN if the clock cannot be read.
TALVEX_C_API int64_t talvex_now_us(void);

/// Returns a constant English text that names `status` and says what causes it, for any
/// value ("unknown talvex status" for a value that is none of them).
TALVEX_C_API const char* talvex_strerror(int status);

/// Returns the version of the library that is loaded, "MAJOR.MINOR.PATCH", a constant text (the
/// same as TALVEX::version()).
TALVEX_C_API const char* talvex_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TALVEX_TALVEX_H */
