/* The C interface of talvex: a monitor of checkpoints, its one-line reports and its summary,
 * for programs written in C (and for other languages through their C interop, Fortran's
 * iso_c_binding among them). C99; usable from C++ as well.
 *
 * A monitor is the C++ TALVEX::Monitor: the texts are byte for byte the ones the C++ calls
 * return for the same stamps and figures (those of ExecMon for a monitor that keeps no peak).
 * No C++ exception ever leaves these functions: each reports what happened through its status.
 *
 * Messages: every call that takes a message (or a label) has a form whose name ends in _n that
 * takes it as a pointer followed by its length in bytes, so that any bytes pass, NUL included;
 * the plain form takes a NUL-terminated string. A NULL pointer with length 0 is the empty
 * message.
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

#include <math.h>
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
    /// Memory ran out after the checkpoint was recorded: its text was not written
    /// (talvex_line(mon, -1, ...) gets it later). A checkpoint is recorded whole or not at all.
    TALVEX_ERR_NOMEM_RECORDED = 2,
    /// A stamp outside what a time stamp can hold (the years 1400 to 9999), a checkpoint index
    /// past the end, a phase's total beyond 64 bits of microseconds (talvex_phases_text(), and
    /// on some rank in the MPI companion's gather), or more than 2 GiB of phase names (the
    /// gather).
    TALVEX_ERR_RANGE = 3,
    /// A NULL monitor, message or result pointer, `buf == NULL` with `cap` above 0, two labels
    /// with the same key (the record heads), an option out of its range, a peak line asked of
    /// a monitor that keeps no peak, or (the MPI companion) a communicator that is
    /// MPI_COMM_NULL or an intercommunicator. Nothing was recorded or written.
    TALVEX_ERR_INVALID = 4,
    /// MPI is not initialised, or already finalised (the MPI companion only).
    TALVEX_ERR_MPI_STATE = 5,
    /// Checkpoints that must pair up do not (the MPI companion): the ranks hold different
    /// numbers of checkpoints (every rank gets this status alike), and an MPI call that failed
    /// under an error handler that returns is reported so too. Nothing was written.
    TALVEX_ERR_MISMATCH = 6,
    /// A failure talvex does not expect of itself: every exception of the C++ calls behind the
    /// C interface has a status above, so no call returns this one unless the library is at
    /// fault. Nothing was recorded or written.
    TALVEX_ERR_INTERNAL = 7,
    /// The checkpoint was recorded (and its text written, where the call writes one), but a
    /// figure measured for it could not be read: the total or resident size, or the peak of a
    /// monitor that keeps one. That figure is NaN: null in the record, "nan" in the texts.
    /// Only a call that measures returns it, never one with figures given; the cause is a
    /// file of /proc that could not be opened or read (no descriptor left under
    /// RLIMIT_NOFILE, a /proc without the file, a figure missing from it). The monitor is
    /// sound and later checkpoints measure again.
    TALVEX_ERR_UNREAD_RECORDED = 8,
    /// A region left that is not open: talvex_leave() with no region open, or
    /// talvex_leave_n() naming another region than the innermost one open. Nothing was
    /// recorded.
    TALVEX_ERR_REGION = 9,
    /// A write to the monitor's stream (talvex_stream_fd()) failed: the call did its work (a
    /// checkpoint or boundary recorded, its text written where it writes one), but a line did
    /// not reach the descriptor whole, and the stream is stopped. errno holds the error of
    /// write(2) (EPIPE for a pipe whose reader is gone, with SIGPIPE ignored; ENOSPC for a full
    /// disk). Later calls write nothing more to it; talvex_stream_fd() starts a stream anew.
    TALVEX_ERR_WRITE = 10
};

/// A monitor: every checkpoint's time, memory and (optionally) peak.
typedef struct talvex_monitor talvex_monitor;

/// The peaks a monitor can keep (talvex_options.peak), as TALVEX::Monitor::Peak.
enum talvex_peak {
    /// No peak (the default).
    TALVEX_PEAK_NONE = 0,
    /// The process's peak so far at every checkpoint.
    TALVEX_PEAK_SO_FAR = 1,
    /// The peak within each step, resetting the kernel's mark after every checkpoint.
    TALVEX_PEAK_EACH_STEP = 2
};

/// What a monitor keeps, as TALVEX::Monitor::Options. Set it up with talvex_options_init(),
/// then set members: `size` lets later releases add members that an older caller's struct
/// lacks (they keep their defaults).
typedef struct talvex_options {
    /// sizeof(talvex_options) as the caller was compiled; set by talvex_options_init().
    size_t size;
    /// TALVEX_PEAK_NONE, TALVEX_PEAK_SO_FAR or TALVEX_PEAK_EACH_STEP.
    int peak;
    /// Nonzero: follow the memory limit that binds the process (its use in every record
    /// line, the highest use in the summary).
    int limits;
    /// Room reserved up front for this many checkpoints.
    size_t expected_checkpoints;
} talvex_options;

/// Sets `*options` to the defaults (no peak, no limits) and its `size` to the size of the struct
/// as the caller is compiled (inline, so that a newer library never writes past an older
/// caller's struct); NULL is ignored.
static inline void talvex_options_init(talvex_options* options) {
    if (options != NULL) {
        options->size = sizeof(talvex_options);
        options->peak = TALVEX_PEAK_NONE;
        options->limits = 0;
        options->expected_checkpoints = 0;
    }
}

/// Creates a monitor in `*mon` that keeps no peak and records checkpoint 0 (`msg`, `stamp_us`)
/// with the figures given, or measured now if both are negative. Returns TALVEX_OK,
/// TALVEX_ERR_UNREAD_RECORDED (measured, a figure not read: the monitor is made),
/// TALVEX_ERR_INVALID (`mon` or `msg` NULL), TALVEX_ERR_RANGE (the stamp) or TALVEX_ERR_NOMEM;
/// `*mon` is NULL on failure.
TALVEX_C_API int talvex_monitor_create(talvex_monitor** mon, const char* msg, int64_t stamp_us,
                                       double size_kib, double resident_kib);

/// Creates a monitor in `*mon` that keeps what `options` says (NULL: the defaults) and records
/// checkpoint 0, measured now. Returns TALVEX_OK, TALVEX_ERR_UNREAD_RECORDED (a figure not
/// read: the monitor is made), TALVEX_ERR_INVALID (`mon` or `msg` NULL, or an option out of its
/// range), TALVEX_ERR_RANGE (the stamp) or TALVEX_ERR_NOMEM; `*mon` is NULL on failure.
TALVEX_C_API int talvex_monitor_create_with(talvex_monitor** mon, const char* msg, int64_t stamp_us,
                                            const talvex_options* options);

/// As talvex_monitor_create_with(), the message `msg_len` bytes at `msg`. Returns TALVEX_OK,
/// TALVEX_ERR_UNREAD_RECORDED (a figure not read: the monitor is made), TALVEX_ERR_INVALID
/// (`mon` NULL, `msg` NULL with `msg_len` above 0, or an option out of its range),
/// TALVEX_ERR_RANGE (the stamp) or TALVEX_ERR_NOMEM; `*mon` is NULL on failure.
TALVEX_C_API int talvex_monitor_create_with_n(talvex_monitor** mon, const char* msg, size_t msg_len,
                                              int64_t stamp_us, const talvex_options* options);

/// As talvex_monitor_create_with_n(), checkpoint 0 recorded with the three figures given, stored
/// as they are (NaN included; the peak is ignored by a monitor that keeps none). Returns
/// TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL, `msg` NULL with `msg_len` above 0, or an option
/// out of its range), TALVEX_ERR_RANGE (the stamp) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_monitor_create_figures_n(talvex_monitor** mon, const char* msg,
                                                 size_t msg_len, int64_t stamp_us, double size_kib,
                                                 double resident_kib, double peak_kib,
                                                 const talvex_options* options);

/// Frees a monitor made by one of the talvex_monitor_create calls; NULL is ignored.
TALVEX_C_API void talvex_monitor_free(talvex_monitor* mon);

/// Gives the monitor the host's clock: `clock_ns(context)` returns nanoseconds of any epoch
/// (a steady clock; clock_gettime(CLOCK_MONOTONIC) for one). From then on the monitor reads it
/// on entry to and on exit from each of its calls that does work (the checkpoint, push, enter
/// and leave calls, a checkpoint's report text included) and keeps that own time out of every
/// step and region, as TALVEX::Monitor::set_clock() says: talvex_line(), talvex_summary()
/// (which gains an "Own time:" line), talvex_phases(), talvex_regions() and the texts give net
/// times, and every record line written since carries "own_us". A clock set again replaces
/// the one before. The clock is called from the thread that calls the monitor; `context` must
/// stay valid as long as the monitor. Returns TALVEX_OK or TALVEX_ERR_INVALID (`mon` or
/// `clock_ns` NULL).
TALVEX_C_API int talvex_set_clock(talvex_monitor* mon, int64_t (*clock_ns)(void* context),
                                  void* context);

/// Tells in `*total_us` the monitor's own time since its clock was set, in whole microseconds
/// (0 without a clock), as the end line's "own_total_us". Returns TALVEX_OK or
/// TALVEX_ERR_INVALID (`mon` or `total_us` NULL).
TALVEX_C_API int talvex_own_total_us(const talvex_monitor* mon, int64_t* total_us);

/// Records a checkpoint (`msg`, `stamp_us`, figures as in talvex_monitor_create()) and writes
/// its report, "Time: TICK: ...\nMemory: MEM: ..." without a final line break, into `buf`.
/// The checkpoint is recorded even when its text does not fit; talvex_line(mon, -1, ...) gets
/// it again. Given figures on a monitor that keeps a peak record a NaN peak (see
/// talvex_push_figures_n()). The report never holds the peak line: talvex_peak_line() writes
/// it. Returns TALVEX_OK, TALVEX_ERR_UNREAD_RECORDED (measured, a figure not read: recorded,
/// its text written), TALVEX_ERR_WRITE (recorded, its text written, its line not streamed;
/// it takes precedence over TALVEX_ERR_UNREAD_RECORDED), TALVEX_ERR_INVALID (`mon` or `msg`
/// NULL, or `buf` NULL with `cap` above 0) or TALVEX_ERR_RANGE (the stamp), recording nothing,
/// TALVEX_ERR_NOMEM (nothing recorded) or TALVEX_ERR_NOMEM_RECORDED (recorded, no text; it
/// takes precedence over both).
TALVEX_C_API int talvex_checkpoint(talvex_monitor* mon, const char* msg, int64_t stamp_us,
                                   double size_kib, double resident_kib, char* buf, size_t cap,
                                   size_t* len);

/// As talvex_checkpoint(), the message `msg_len` bytes at `msg`. Returns TALVEX_OK,
/// TALVEX_ERR_UNREAD_RECORDED (measured, a figure not read: recorded, its text written),
/// TALVEX_ERR_WRITE (recorded, its text written, its line not streamed), TALVEX_ERR_INVALID (`mon`
/// NULL, `msg` NULL with `msg_len` above 0, or `buf` NULL with `cap` above 0) or TALVEX_ERR_RANGE
/// (the stamp), recording nothing, TALVEX_ERR_NOMEM (nothing recorded) or TALVEX_ERR_NOMEM_RECORDED
/// (recorded, no text).
TALVEX_C_API int talvex_checkpoint_n(talvex_monitor* mon, const char* msg, size_t msg_len,
                                     int64_t stamp_us, double size_kib, double resident_kib,
                                     char* buf, size_t cap, size_t* len);

/// Records a checkpoint as talvex_checkpoint() does, without making its report. Returns
/// TALVEX_OK, TALVEX_ERR_UNREAD_RECORDED (measured, a figure not read: recorded),
/// TALVEX_ERR_WRITE (recorded, its line not streamed), TALVEX_ERR_INVALID (`mon` or `msg` NULL) or
/// TALVEX_ERR_RANGE (the stamp), recording nothing, or TALVEX_ERR_NOMEM (nothing recorded).
TALVEX_C_API int talvex_push(talvex_monitor* mon, const char* msg, int64_t stamp_us,
                             double size_kib, double resident_kib);

/// As talvex_push(), the message `msg_len` bytes at `msg`. Returns TALVEX_OK,
/// TALVEX_ERR_UNREAD_RECORDED (measured, a figure not read: recorded), TALVEX_ERR_WRITE
/// (recorded, its line not streamed), TALVEX_ERR_INVALID
/// (`mon` NULL, or `msg` NULL with `msg_len` above 0) or TALVEX_ERR_RANGE (the stamp),
/// recording nothing, or TALVEX_ERR_NOMEM (nothing recorded).
TALVEX_C_API int talvex_push_n(talvex_monitor* mon, const char* msg, size_t msg_len,
                               int64_t stamp_us, double size_kib, double resident_kib);

/// Records a checkpoint with all three figures given, stored as they are (NaN included; the
/// peak is ignored by a monitor that keeps none), as TALVEX::Monitor::checkpoint(msg, stamp,
/// figures). Returns TALVEX_OK, TALVEX_ERR_WRITE (recorded, its line not streamed),
/// TALVEX_ERR_INVALID (`mon` NULL, or `msg` NULL with `msg_len` above 0) or TALVEX_ERR_RANGE
/// (the stamp), recording nothing, or TALVEX_ERR_NOMEM (nothing recorded).
TALVEX_C_API int talvex_push_figures_n(talvex_monitor* mon, const char* msg, size_t msg_len,
                                       int64_t stamp_us, double size_kib, double resident_kib,
                                       double peak_kib);

/// Writes the report of checkpoint `ind` as talvex_checkpoint() writes it: a non-negative
/// index counts from checkpoint 0, a negative one from the end (-1 is the last), wrapping
/// around modulo the number of checkpoints.
/// Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL, or `buf` NULL with `cap` above 0),
/// TALVEX_ERR_RANGE (`ind` past the end) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_line(const talvex_monitor* mon, int32_t ind, char* buf, size_t cap,
                             size_t* len);

/// Writes the peak line of checkpoint `ind` (the index rule of talvex_line()), "PEAK:
/// res=<KiB>K <msg>", without a line break. Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL,
/// a monitor that keeps no peak, or `buf` NULL with `cap` above 0), TALVEX_ERR_RANGE (`ind`
/// past the end) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_peak_line(const talvex_monitor* mon, int32_t ind, char* buf, size_t cap,
                                  size_t* len);

/// Writes the summary: "Time summary:\n", every time line followed by "\n", "\nMemory
/// usage:\n" and every memory line followed by "\n"; with a peak "\nPeak usage:\n" and every
/// peak line, and with limits the "Limit:" line, as TALVEX::Monitor::summary(). Returns
/// TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL, or `buf` NULL with `cap` above 0) or
/// TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_summary(const talvex_monitor* mon, char* buf, size_t cap, size_t* len);

/// Writes the phases, "Phases:\n" and one "PHASE: ..." line per message, longest first, as
/// TALVEX::Monitor::phases_text(). Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL, or `buf`
/// NULL with `cap` above 0), TALVEX_ERR_RANGE (a phase's total beyond 64 bits of microseconds)
/// or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_phases_text(const talvex_monitor* mon, char* buf, size_t cap, size_t* len);

/// Tells in `*kib` the largest peak the monitor recorded (0 without a peak). Returns TALVEX_OK
/// or TALVEX_ERR_INVALID (`mon` or `kib` NULL).
TALVEX_C_API int talvex_lifetime_peak_kib(const talvex_monitor* mon, double* kib);

/// Writes the head line of a per-process record (JSON Lines, without a line break) with the
/// `n` labels keys[i] = values[i], in order. `keys` and `values` may be NULL when `n` is 0.
/// Returns TALVEX_OK, TALVEX_ERR_INVALID (`keys` or `values` NULL with `n` above 0, a NULL key
/// or value, two keys alike, or `buf` NULL with `cap` above 0) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_record_head(const char* const* keys, const char* const* values, size_t n,
                                    char* buf, size_t cap, size_t* len);

/// Writes the head line of the monitor's record, without a line break: the labels as
/// talvex_record_head() writes them, then the peak's and the limit's members where the monitor
/// keeps them. Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL, `keys` or `values` NULL with
/// `n` above 0, a NULL key or value, two keys alike, or `buf` NULL with `cap` above 0) or
/// TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_monitor_record_head(const talvex_monitor* mon, const char* const* keys,
                                            const char* const* values, size_t n, char* buf,
                                            size_t cap, size_t* len);

/// As talvex_monitor_record_head(), label i being `key_lens[i]` bytes at keys[i] and
/// `value_lens[i]` bytes at values[i] (NULL with length 0: empty). Returns TALVEX_OK,
/// TALVEX_ERR_INVALID (`mon` NULL, keys, values or their lengths NULL with `n` above 0, a NULL
/// key or value with a length above 0, two keys alike, or `buf` NULL with `cap` above 0) or
/// TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_monitor_record_head_n(const talvex_monitor* mon, const char* const* keys,
                                              const size_t* key_lens, const char* const* values,
                                              const size_t* value_lens, size_t n, char* buf,
                                              size_t cap, size_t* len);

/// Writes the record line of checkpoint `ind` (the index rule of talvex_line()), without a
/// line break, with "peak_kib" when the monitor keeps a peak and the limit's use when it
/// follows its limit. Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL, or `buf` NULL with
/// `cap` above 0), TALVEX_ERR_RANGE (`ind` past the end) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_record_line(const talvex_monitor* mon, int32_t ind, char* buf, size_t cap,
                                    size_t* len);

/// Tells the number of checkpoints, in both pointers (either may be NULL; they are always
/// equal, a checkpoint being recorded whole or not at all). Returns TALVEX_OK or
/// TALVEX_ERR_INVALID (`mon` NULL).
TALVEX_C_API int talvex_size(const talvex_monitor* mon, size_t* time_checkpoints,
                             size_t* memory_checkpoints);

/// Tells in `*count` the number of checkpoints. Returns TALVEX_OK or TALVEX_ERR_INVALID (`mon`
/// or `count` NULL).
TALVEX_C_API int talvex_count(const talvex_monitor* mon, size_t* count);

/// One checkpoint as talvex_at() reads it. Set up with talvex_checkpoint_info_init(): `size`
/// lets later releases add members that an older caller's struct lacks (they are not written).
typedef struct talvex_checkpoint_info {
    /// sizeof(talvex_checkpoint_info) as the caller was compiled; set by the init call.
    size_t size;
    /// The stamp handed in, microseconds since 1970-01-01 00:00 UTC.
    int64_t stamp_us;
    /// The message's bytes (any bytes, not NUL-terminated), inside the monitor: valid until
    /// the monitor is freed.
    const char* message;
    /// The message's length in bytes.
    size_t message_len;
    /// Total program size, KiB.
    double size_kib;
    /// Resident set size, KiB.
    double resident_kib;
    /// The peak, KiB; NaN for a monitor that keeps none.
    double peak_kib;
    /// What the memory limit counted, the record line's "limit_used_kib", KiB; NaN for a
    /// monitor that does not follow its limit, or where it was not read.
    double limit_used_kib;
} talvex_checkpoint_info;

/// Sets `*info` to an empty checkpoint and its `size` to the size of the struct as the caller
/// is compiled (inline, as talvex_options_init()); NULL is ignored.
static inline void talvex_checkpoint_info_init(talvex_checkpoint_info* info) {
    if (info != NULL) {
        info->size = sizeof(talvex_checkpoint_info);
        info->stamp_us = 0;
        info->message = NULL;
        info->message_len = 0;
        info->size_kib = NAN;
        info->resident_kib = NAN;
        info->peak_kib = NAN;
        info->limit_used_kib = NAN;
    }
}

/// Reads checkpoint `ind` (the index rule of talvex_line()) into `*info`, its message without a
/// copy. Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` or `info` NULL, or `info->size` smaller
/// than the struct of the release that added the call) or TALVEX_ERR_RANGE (`ind` past the end).
TALVEX_C_API int talvex_at(const talvex_monitor* mon, int32_t ind, talvex_checkpoint_info* info);

/// One phase as talvex_phases() reads it: the steps of one message added up, a step charged to
/// the message of the checkpoint that ends it, as TALVEX::Monitor::phases(). Set up with
/// talvex_phase_info_init(), as talvex_checkpoint_info.
typedef struct talvex_phase_info {
    /// sizeof(talvex_phase_info) as the caller was compiled; set by the init call.
    size_t size;
    /// The message's bytes (not NUL-terminated), inside the monitor: valid until it is freed.
    const char* message;
    /// The message's length in bytes.
    size_t message_len;
    /// The steps charged to the phase, untimed ones included.
    uint64_t calls;
    /// The steps left out of the times (a special stamp; never for stamps handed in through C).
    uint64_t untimed;
    /// The sum of the timed steps, exact microseconds.
    int64_t total_us;
    /// The shortest timed step, microseconds; 0 when none is timed.
    int64_t min_us;
    /// The longest timed step, microseconds; 0 when none is timed.
    int64_t max_us;
    /// The sum of the steps' resident increments, KiB: the net change over them.
    double resident_change_kib;
    /// The largest peak of the phase's steps, KiB; NaN for a monitor that keeps none.
    double peak_kib;
} talvex_phase_info;

/// Sets `*info` to an empty phase and its `size` to the size of the struct as the caller is
/// compiled (inline); NULL is ignored.
static inline void talvex_phase_info_init(talvex_phase_info* info) {
    if (info != NULL) {
        info->size = sizeof(talvex_phase_info);
        info->message = NULL;
        info->message_len = 0;
        info->calls = 0;
        info->untimed = 0;
        info->total_us = 0;
        info->min_us = 0;
        info->max_us = 0;
        info->resident_change_kib = 0;
        info->peak_kib = NAN;
    }
}

/// Reads the phases, in the order in which their first steps came, into the `cap` structs at
/// `phases` (each set up by talvex_phase_info_init(); the first one's `size` is the stride),
/// and tells their number in `*count`, as snprintf does: a call with `cap` 0 (and `phases`
/// NULL) asks how many there are, and only the first `cap` are written when there are more.
/// No message is copied; the cost grows with the phases, not the checkpoints. Returns
/// TALVEX_OK, TALVEX_ERR_INVALID (`mon` or `count` NULL, `phases` NULL with `cap` above 0, or
/// a `size` smaller than the struct of the release that added the call) or TALVEX_ERR_RANGE (a
/// phase's total beyond 64 bits of microseconds; nothing written).
TALVEX_C_API int talvex_phases(const talvex_monitor* mon, talvex_phase_info* phases, size_t cap,
                               size_t* count);

/// Enters region `name` (`name_len` bytes, any bytes) at `stamp_us` within the innermost region
/// open, measured now, as TALVEX::Monitor::enter(). Records no checkpoint. Returns TALVEX_OK,
/// TALVEX_ERR_WRITE (recorded, its line not streamed), TALVEX_ERR_INVALID (`mon` NULL, or
/// `name` NULL with `name_len` above 0) or TALVEX_ERR_RANGE (the stamp), recording nothing, or
/// TALVEX_ERR_NOMEM (nothing recorded).
TALVEX_C_API int talvex_enter_n(talvex_monitor* mon, const char* name, size_t name_len,
                                int64_t stamp_us);

/// Leaves the innermost region open at `stamp_us`, measured now, as TALVEX::Monitor::leave().
/// Returns TALVEX_OK, TALVEX_ERR_WRITE (recorded, its line not streamed), TALVEX_ERR_INVALID
/// (`mon` NULL), TALVEX_ERR_RANGE (the stamp) or
/// TALVEX_ERR_REGION (no region open), recording nothing, or TALVEX_ERR_NOMEM (nothing
/// recorded).
TALVEX_C_API int talvex_leave(talvex_monitor* mon, int64_t stamp_us);

/// As talvex_leave(), checking that the innermost region open is `name` (`name_len` bytes).
/// Returns TALVEX_OK, TALVEX_ERR_WRITE (recorded, its line not streamed), TALVEX_ERR_INVALID (`mon`
/// NULL, or `name` NULL with `name_len` above 0), TALVEX_ERR_RANGE (the stamp) or TALVEX_ERR_REGION
/// (no region open, or another one innermost), recording nothing, or TALVEX_ERR_NOMEM (nothing
/// recorded).
TALVEX_C_API int talvex_leave_n(talvex_monitor* mon, const char* name, size_t name_len,
                                int64_t stamp_us);

/// As talvex_enter_n(), with the three figures given, stored as they are (NaN included; the
/// peak is ignored by a monitor that keeps none). Returns TALVEX_OK, TALVEX_ERR_WRITE
/// (recorded, its line not streamed), TALVEX_ERR_INVALID (`mon` NULL, or `name` NULL with
/// `name_len` above 0) or TALVEX_ERR_RANGE (the stamp), recording nothing, or TALVEX_ERR_NOMEM
/// (nothing recorded).
TALVEX_C_API int talvex_enter_figures_n(talvex_monitor* mon, const char* name, size_t name_len,
                                        int64_t stamp_us, double size_kib, double resident_kib,
                                        double peak_kib);

/// As talvex_leave_n() with the three figures given, stored as they are; with `name` NULL (and
/// `name_len` 0) as talvex_leave(), leaving the innermost region whatever its name. Returns
/// TALVEX_OK, TALVEX_ERR_WRITE (recorded, its line not streamed), TALVEX_ERR_INVALID (`mon` NULL,
/// or `name` NULL with `name_len` above 0), TALVEX_ERR_RANGE (the stamp) or TALVEX_ERR_REGION (no
/// region open, or another one innermost), recording nothing, or TALVEX_ERR_NOMEM (nothing
/// recorded).
TALVEX_C_API int talvex_leave_figures_n(talvex_monitor* mon, const char* name, size_t name_len,
                                        int64_t stamp_us, double size_kib, double resident_kib,
                                        double peak_kib);

/// One region as talvex_regions() reads it, as TALVEX::Monitor::Region, its path given by its
/// own name and its parent's position. Set up with talvex_region_info_init(), as
/// talvex_phase_info.
typedef struct talvex_region_info {
    /// sizeof(talvex_region_info) as the caller was compiled; set by the init call.
    size_t size;
    /// The region's own name (not NUL-terminated), inside the monitor: valid until it is freed.
    const char* name;
    /// The name's length in bytes.
    size_t name_len;
    /// 0 for a region entered with none open, else its parent's depth plus 1.
    size_t depth;
    /// The position of its parent among the regions read (always before it); SIZE_MAX for none.
    size_t parent;
    /// Nonzero for a region open now.
    int open;
    /// The calls left; a region open counts the ones before.
    uint64_t calls;
    /// The calls left out of the times (a special stamp; never for stamps handed in through C).
    uint64_t untimed;
    /// The time of all its timed calls, exact microseconds.
    int64_t total_us;
    /// total_us less the time of the calls of the regions directly within it.
    int64_t self_us;
    /// The shortest timed call, microseconds; 0 when none is timed.
    int64_t min_us;
    /// The longest timed call, microseconds; 0 when none is timed.
    int64_t max_us;
    /// The resident size at each leave less that at its enter, added up, KiB.
    double resident_change_kib;
    /// The peak within it, KiB (see TALVEX::Monitor::Region); NaN for a monitor that keeps none.
    double peak_kib;
    /// The highest share of the memory limit within it; NaN where none was read.
    double limit_share;
} talvex_region_info;

/// Sets `*info` to an empty region and its `size` to the size of the struct as the caller is
/// compiled (inline); NULL is ignored.
static inline void talvex_region_info_init(talvex_region_info* info) {
    if (info != NULL) {
        info->size = sizeof(talvex_region_info);
        info->name = NULL;
        info->name_len = 0;
        info->depth = 0;
        info->parent = SIZE_MAX;
        info->open = 0;
        info->calls = 0;
        info->untimed = 0;
        info->total_us = 0;
        info->self_us = 0;
        info->min_us = 0;
        info->max_us = 0;
        info->resident_change_kib = 0;
        info->peak_kib = NAN;
        info->limit_share = NAN;
    }
}

/// Reads the regions, as a tree in depth-first order (each followed by the regions within it,
/// siblings in the order of their first enter), into the `cap` structs at `regions` (each set
/// up by talvex_region_info_init(); the first one's `size` is the stride), and tells their
/// number in `*count`, as talvex_phases() does. No name is copied. Returns TALVEX_OK,
/// TALVEX_ERR_INVALID (`mon` or `count` NULL, `regions` NULL with `cap` above 0, or a `size`
/// smaller than the struct of the release that added the call), TALVEX_ERR_RANGE (a region's
/// total beyond 64 bits of microseconds; nothing written) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_regions(const talvex_monitor* mon, talvex_region_info* regions, size_t cap,
                                size_t* count);

/// Writes the regions' tree, "Regions:\n" and one line per region, as
/// TALVEX::Monitor::regions_text(). Returns TALVEX_OK, TALVEX_ERR_INVALID (`mon` NULL, or `buf`
/// NULL with `cap` above 0), TALVEX_ERR_RANGE (a region's total beyond 64 bits of
/// microseconds) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_regions_text(const talvex_monitor* mon, char* buf, size_t cap, size_t* len);

/// Writes the record line of region boundary `ind` (an enter or a leave; the index rule of
/// talvex_line()), without a line break, as TALVEX::Monitor::region_line(): a host that
/// streams its record writes it after each enter and leave. Returns TALVEX_OK,
/// TALVEX_ERR_INVALID (`mon` NULL, or `buf` NULL with `cap` above 0), TALVEX_ERR_RANGE (`ind`
/// past the end, or no boundary recorded) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_region_line(const talvex_monitor* mon, int32_t ind, char* buf, size_t cap,
                                    size_t* len);

/// Writes region name `name` (`name_len` bytes, any bytes) as a path writes it, in the tree,
/// the record and the tools: `%` as %25, `/` as %2F, a control byte, 0x7F and each byte of a
/// sequence that is not well-formed UTF-8 as `%` and two upper-case hex digits, every other
/// byte as it is; the names of a path so written are joined by `/`. Returns TALVEX_OK,
/// TALVEX_ERR_INVALID (`name` NULL with `name_len` above 0, or `buf` NULL with `cap` above 0)
/// or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_region_name_text(const char* name, size_t name_len, char* buf, size_t cap,
                                         size_t* len);

/// Writes the record line that says a step has begun, {"begin":<index of the checkpoint that
/// will end it>,"message":...,"stamp":...}, without a line break, as TALVEX::Monitor::begin(),
/// and with a stream (talvex_stream_fd()) writes it there. Records nothing. Returns TALVEX_OK,
/// TALVEX_ERR_WRITE (the text written, the line not streamed), TALVEX_ERR_INVALID (`mon` or
/// `msg` NULL, or `buf` NULL with `cap` above 0), TALVEX_ERR_RANGE (the stamp) or
/// TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_begin(const talvex_monitor* mon, const char* msg, int64_t stamp_us,
                              char* buf, size_t cap, size_t* len);

/// As talvex_begin(), the message `msg_len` bytes at `msg`. Returns TALVEX_OK,
/// TALVEX_ERR_WRITE (the text written, the line not streamed), TALVEX_ERR_INVALID (`mon` NULL,
/// `msg` NULL with `msg_len` above 0, or `buf` NULL with `cap` above 0), TALVEX_ERR_RANGE (the
/// stamp) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_begin_n(const talvex_monitor* mon, const char* msg, size_t msg_len,
                                int64_t stamp_us, char* buf, size_t cap, size_t* len);

/// Records a checkpoint as talvex_push_n() does and writes, in the same call, the lines that a
/// host streaming its record writes for it: the checkpoint's record line (as
/// talvex_record_line() writes it) and a line break, then, where `next` is not NULL, the begin
/// line of the step that this checkpoint starts (as talvex_begin_n() writes it for the message
/// `next`, `next_len` bytes, at the checkpoint's stamp) and a line break. Unlike every other
/// message of this interface, a NULL `next` is no message (no begin line): the empty message
/// is a pointer to "" with length 0. Lines of region boundaries recorded before the checkpoint
/// are not written (talvex_region_line() writes them, before these). The checkpoint is
/// recorded even when its lines do not fit: talvex_record_line(mon, -1, ...) and
/// talvex_begin_n() write them again. With a stream (talvex_stream_fd()) the monitor writes
/// the checkpoint's line there as well, and the begin line too. Returns TALVEX_OK,
/// TALVEX_ERR_UNREAD_RECORDED (measured, a figure not read: recorded, its lines written),
/// TALVEX_ERR_WRITE (recorded, its lines written, a line not streamed), TALVEX_ERR_INVALID (`mon`
/// NULL, `msg` NULL with `msg_len` above 0, `next` NULL with `next_len` above 0, or `buf` NULL with
/// `cap` above 0) or TALVEX_ERR_RANGE (the stamp), recording nothing, TALVEX_ERR_NOMEM (nothing
/// recorded) or TALVEX_ERR_NOMEM_RECORDED (recorded, no lines; it takes precedence over
/// TALVEX_ERR_UNREAD_RECORDED).
TALVEX_C_API int talvex_checkpoint_record_n(talvex_monitor* mon, const char* msg, size_t msg_len,
                                            int64_t stamp_us, double size_kib, double resident_kib,
                                            const char* next, size_t next_len, char* buf,
                                            size_t cap, size_t* len);

/// Writes the record's last line, {"end":<last index>,"stamp":...}, without a line break, as
/// TALVEX::Monitor::end(), and with a stream (talvex_stream_fd()) writes it there and stops
/// the stream. Returns TALVEX_OK, TALVEX_ERR_WRITE (the text written, the line not streamed),
/// TALVEX_ERR_INVALID (`mon` NULL, or `buf` NULL with `cap` above 0), TALVEX_ERR_RANGE (the
/// stamp) or TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_end(const talvex_monitor* mon, int64_t stamp_us, char* buf, size_t cap,
                            size_t* len);

/// Streams the monitor's record to descriptor `fd` (a file, a pipe, a socket), as
/// TALVEX::Monitor::stream() streams it: writes the head with the `n` labels keys[i] =
/// values[i] (as talvex_monitor_record_head() takes them) and every line recorded so far, then
/// each line as it is recorded: every checkpoint's, every region boundary's, the begin lines
/// of talvex_begin() and, last, the end line of talvex_end(), which stops the stream. Each
/// line goes out whole with write(2) before the call returns, through EINTR and short counts
/// (a descriptor that would block is waited for), nothing kept back for a later call: a job
/// killed at any moment leaves every line recorded before. Replaces any stream set before.
/// The descriptor stays the caller's (talvex never closes it); keep it open until the stream
/// stops. A pipe whose reader is gone raises SIGPIPE: ignore it for TALVEX_ERR_WRITE. A child
/// process (fork()) never writes to the stream its parent set. Returns TALVEX_OK,
/// TALVEX_ERR_WRITE (a write failed: the stream is stopped, errno holds its error),
/// TALVEX_ERR_INVALID (`mon` NULL, `fd` negative, `keys` or `values` NULL with `n` above 0, a
/// NULL key or value, or two keys alike) or TALVEX_ERR_NOMEM, nothing changed.
TALVEX_C_API int talvex_stream_fd(talvex_monitor* mon, int fd, const char* const* keys,
                                  const char* const* values, size_t n);

/// As talvex_stream_fd(), label i being `key_lens[i]` bytes at keys[i] and `value_lens[i]`
/// bytes at values[i] (NULL with length 0: empty). Returns TALVEX_OK, TALVEX_ERR_WRITE (a write
/// failed: the stream is stopped, errno holds its error), TALVEX_ERR_INVALID (`mon` NULL, `fd`
/// negative, keys, values or their lengths NULL with `n` above 0, a NULL key or value with a
/// length above 0, or two keys alike) or TALVEX_ERR_NOMEM, nothing changed.
TALVEX_C_API int talvex_stream_fd_n(talvex_monitor* mon, int fd, const char* const* keys,
                                    const size_t* key_lens, const char* const* values,
                                    const size_t* value_lens, size_t n);

/// Stops the monitor's stream, if any: nothing more is written to its descriptor, which the
/// caller may then close. Returns TALVEX_OK or TALVEX_ERR_INVALID (`mon` NULL).
TALVEX_C_API int talvex_stream_stop(talvex_monitor* mon);

/// The room for each text of a talvex_limit, its NUL included; a longer text is cut.
#define TALVEX_LIMIT_SOURCE_SIZE 512

/// The memory limit that binds the process, as TALVEX::MemoryLimit has it (see
/// <TALVEX/Limits.hpp>). Set up with talvex_limit_init().
typedef struct talvex_limit {
    /// sizeof(talvex_limit) as the caller was compiled; set by talvex_limit_init().
    size_t size;
    /// The binding limit in KiB; +infinity when there is none.
    double kib;
    /// What the limit counts now, KiB (a cgroup's working set, as MemoryLimit::used_kib); NaN
    /// when there is none or it cannot be read.
    double used_kib;
    /// cgroup v2 memory.high in KiB, which throttles and never kills; +infinity for none.
    double throttle_kib;
    /// What Slurm was asked for on this node, KiB; NaN when nothing was asked.
    double requested_kib;
    /// Which limit `kib` is ("cgroup v2 memory.max /slurm/uid_1000/job_42", "RLIMIT_AS");
    /// empty for none.
    char source[TALVEX_LIMIT_SOURCE_SIZE];
    /// Which memory.high `throttle_kib` is; empty for none.
    char throttle_source[TALVEX_LIMIT_SOURCE_SIZE];
} talvex_limit;

/// Sets `*limit` to none found and its `size` to the size of the struct as the caller is
/// compiled (inline, as talvex_options_init()); NULL is ignored.
static inline void talvex_limit_init(talvex_limit* limit) {
    if (limit != NULL) {
        limit->size = sizeof(talvex_limit);
        limit->kib = HUGE_VAL;
        limit->used_kib = NAN;
        limit->throttle_kib = HUGE_VAL;
        limit->requested_kib = NAN;
        limit->source[0] = '\0';
        limit->throttle_source[0] = '\0';
    }
}

/// Reads the memory limit now, as TALVEX::memory_limit(). Returns TALVEX_OK,
/// TALVEX_ERR_INVALID (`limit` NULL, or its size smaller than this release's) or
/// TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_memory_limit(talvex_limit* limit);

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
