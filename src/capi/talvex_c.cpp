// The C interface of the core: a talvex_monitor holds a Monitor, and every call turns the C++
// results and exceptions into texts and statuses.
#include "capi/CApi.hpp"
#include "detail/Numbers.hpp"
#include "monitor/MonitorAccess.hpp"
#include "monitor/OwnTime.hpp"
#include "record/RecordText.hpp"

#include <TALVEX/Limits.hpp>
#include <TALVEX/Record.hpp>
#include <TALVEX/Version.hpp>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

// Puts a C interface over the C++ monitor, which the opaque handle holds by value. A call
// typically checks its pointers and buffer, converts the stamp with to_ptime(), then does the C++
// work inside guarded(), so exceptions become statuses; texts are built in full and then copied
// out by write_text(). The checkpoint and push calls meet in record(), the region calls in enter()
// and leave(), and these share stream_status(), which compares the stream's state before and after
// the call. A handle comes from one of the create calls, has to exist before the calls that need a
// monitor, and ends with talvex_monitor_free().
struct talvex_monitor {
    TALVEX::Monitor mon;
};

using TALVEX::Monitor;
using TALVEX::capi::guarded;
using TALVEX::capi::SizedArray;
using TALVEX::capi::to_ptime;
using TALVEX::capi::valid_buffer;
using TALVEX::capi::write_text;
using Access = TALVEX::detail::MonitorAccess;

namespace TALVEX::capi {

// The reference points into the handle itself, so it is good only while the handle has not been
// freed.
const Monitor& monitor_of(const talvex_monitor& handle) noexcept {
    return handle.mon;
}

} // namespace TALVEX::capi

namespace {

// The options a caller's struct holds, as far as its size says it holds them: a struct of an
// older release, shorter than today's, keeps the defaults for the members it lacks.
bool read_options(const talvex_options* in, Monitor::Options& out) {
    // No struct at all counts as success: `out` keeps the defaults it was constructed with.
    if (in == nullptr) {
        return true;
    }
    // A member counts as present only if its last byte lies within the caller's size. For a member
    // at offset 8 that is 4 bytes long, a size of 12 has it, while 11 does not and the default
    // stays. Reading `in->peak` and the others without this test could run past the end of a
    // shorter struct.
    const auto has = [in](std::size_t end) { return in->size >= end; };
    if (has(offsetof(talvex_options, peak) + sizeof in->peak)) {
        switch (in->peak) {
        case TALVEX_PEAK_NONE:
            out.peak = Monitor::Peak::none;
            break;
        case TALVEX_PEAK_SO_FAR:
            out.peak = Monitor::Peak::so_far;
            break;
        case TALVEX_PEAK_EACH_STEP:
            out.peak = Monitor::Peak::each_step;
            break;
        // A value outside the three is refused, not replaced by the default; create() turns this
        // false into TALVEX_ERR_INVALID before a monitor is built.
        default:
            return false;
        }
    }
    if (has(offsetof(talvex_options, limits) + sizeof in->limits)) {
        // C passes an integer here, and any non-zero value switches the option on.
        out.limits = in->limits != 0;
    }
    if (has(offsetof(talvex_options, expected_checkpoints) + sizeof in->expected_checkpoints)) {
        out.expected_checkpoints = in->expected_checkpoints;
    }
    return true;
}

// A message as C hands it in: NUL-terminated, or a pointer and a length (any bytes).
std::string_view message_of(const char* msg, std::size_t len) {
    // With a length of 0 the pointer is not looked at, which is why the callers let a NULL message
    // through when its length is 0.
    return len == 0 ? std::string_view() : std::string_view(msg, len);
}

// The figures of a C call: both negative asks for a measurement (null), any other pair is
// stored as given, with the peak given (NaN: none).
const Monitor::Figures* figures_of(double size_kib, double resident_kib, double peak_kib,
                                   Monitor::Figures& out) {
    // Both have to be negative: (-1, -1) asks for a measurement, while (-1, 2048) is stored as it
    // stands. NaN compares false with 0, so a pair with a NaN in it is stored too.
    if (size_kib < 0 && resident_kib < 0) {
        return nullptr;
    }
    out = Monitor::Figures{size_kib, resident_kib, peak_kib};
    // The result points at the caller's own `out`, which therefore has to live until the call that
    // uses the figures has returned.
    return &out;
}

// The smallest structs the reading calls accept: those of the release that added the calls.
// A later release that adds members writes them only where the caller's `size` holds them.
constexpr std::size_t first_checkpoint_info =
    offsetof(talvex_checkpoint_info, limit_used_kib) + sizeof(double);
// Measured to the end of the last member required, not with sizeof, so that members added after it
// do not raise the minimum and shut out callers built with the shorter struct.
constexpr std::size_t first_phase_info = offsetof(talvex_phase_info, peak_kib) + sizeof(double);
constexpr std::size_t first_region_info =
    offsetof(talvex_region_info, limit_share) + sizeof(double);

// A stamp as microseconds since 1970-01-01 UTC; INT64_MIN for a special one, which only a
// C++ caller can have handed in.
std::int64_t stamp_us_of(const TALVEX::TimeKeeper::ptime& stamp) {
    // Subtracting the epoch from a special value gives no usable number of microseconds. INT64_MIN
    // cannot be mistaken for a real stamp, since the earliest date a ptime holds, in 1400, is only
    // about -1.8e16 microseconds.
    if (stamp.is_special()) {
        return INT64_MIN;
    }
    static const TALVEX::TimeKeeper::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (stamp - epoch).total_microseconds();
}

// The status of a checkpoint just measured: TALVEX_ERR_UNREAD_RECORDED where a figure of it
// could not be read (NaN: a measured figure is NaN for nothing else), else TALVEX_OK.
int measured_status(const Monitor& mon) {
    // Index -1 is the latest checkpoint, so this has to run straight after the recording, before
    // another checkpoint is added.
    const Monitor::Checkpoint c = mon.at(-1);
    // A NaN peak counts as a failed read only where the monitor keeps a peak; under Peak::none it
    // says nothing about the measurement.
    const bool peak_unread = mon.peak() != Monitor::Peak::none && std::isnan(c.peak_kib);
    return std::isnan(c.size_kib) || std::isnan(c.resident_kib) || peak_unread
               ? TALVEX_ERR_UNREAD_RECORDED
               : TALVEX_OK;
}

// `status`, or TALVEX_ERR_WRITE with errno set to the write's error where the monitor streamed
// before the call (`was`) and a write of the call failed, which stopped the stream.
int stream_status(const Monitor& mon, bool was, int status) {
    // Without `was`, a stream that had failed in an earlier call would be reported again by each
    // later one. The write error takes precedence over `status`, so a TALVEX_ERR_UNREAD_RECORDED
    // passed in is lost when a write fails as well.
    if (was && !mon.stream_ok()) {
        errno = Access::stream_error(mon);
        return TALVEX_ERR_WRITE;
    }
    return status;
}

// Stamp and options are checked before anything is allocated. The public callers have already set
// *mon to NULL, so a refusal here leaves it NULL.
int create(talvex_monitor** mon, std::string_view msg, std::int64_t stamp_us,
           const Monitor::Figures* figures, const talvex_options* options) {
    TALVEX::TimeKeeper::ptime stamp;
    if (!to_ptime(stamp_us, stamp)) {
        return TALVEX_ERR_RANGE;
    }
    Monitor::Options opts;
    if (!read_options(options, opts)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        // The copy is made inside guarded(), so that running out of memory for the message comes
        // back as TALVEX_ERR_NOMEM and does not throw through the C boundary.
        const std::string first(msg);
        *mon = figures != nullptr ? new talvex_monitor{Monitor(first, stamp, *figures, opts)}
                                  : new talvex_monitor{Monitor(first, stamp, opts)};
        // Figures the caller gave are not checked for NaN, as nothing was measured. With measured
        // ones, TALVEX_ERR_UNREAD_RECORDED still comes with a live monitor in *mon, which the
        // caller has to free like any other.
        return figures != nullptr ? TALVEX_OK : measured_status((*mon)->mon);
    });
}

// Records one checkpoint. Returns TALVEX_OK, TALVEX_ERR_UNREAD_RECORDED (recorded, a figure
// measured not read) or the status of what failed, nothing recorded.
int record(talvex_monitor* mon, std::string_view msg, std::int64_t stamp_us,
           const Monitor::Figures* figures) {
    // The stamp is converted before the monitor is touched, so a stamp out of range records
    // nothing.
    TALVEX::TimeKeeper::ptime stamp;
    if (!to_ptime(stamp_us, stamp)) {
        return TALVEX_ERR_RANGE;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        // Has to be read before the checkpoint: a failed write stops the stream, and afterwards
        // nothing would show that it had been running.
        const bool was = mon->mon.streaming();
        Access::checkpoint(mon->mon, msg, stamp, figures);
        // A failed write does not take the checkpoint back, so the callers that go on to build
        // text treat TALVEX_ERR_WRITE as recorded.
        return stream_status(mon->mon, was,
                             figures != nullptr ? TALVEX_OK : measured_status(mon->mon));
    });
}

// Stamps a C call's whole work in `scope`; left empty where the host's clock threw on entry
// (the call then counts nothing of its own, as with a clock that fails on exit).
void own_scope(talvex_monitor* mon, std::optional<TALVEX::detail::OwnScope>& scope) noexcept {
    try {
        // The scope is built in the caller's optional, not in a local one, so that it lasts until
        // the caller returns and takes in all the work done there.
        scope.emplace(*Access::own_clock(mon->mon));
    } catch (...) { // the clock's own exception: the call goes on, uncounted
    }
}

// Works in two stages whose failures mean different things: first record(), then the report's
// text. After TALVEX_ERR_NOMEM_RECORDED the checkpoint is in the log and only the text is missing,
// so repeating the call would record it a second time; talvex_line() with index -1 can fetch the
// text instead.
int checkpoint(talvex_monitor* mon, std::string_view msg, std::int64_t stamp_us, double size_kib,
               double resident_kib, char* buf, std::size_t cap, std::size_t* len) {
    // Tested before recording, so that a bad buffer does not leave a checkpoint behind a call that
    // reports an invalid argument.
    if (!valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    // The report's text is the monitor's own time as well.
    std::optional<TALVEX::detail::OwnScope> own;
    // Opened ahead of record(), so that the recording and the formatting both fall inside it.
    own_scope(mon, own);
    // Lives in this frame because figures_of() may return its address, which record() then reads.
    // This call has no peak argument, hence the NAN.
    Monitor::Figures given{};
    const int status = record(mon, msg, stamp_us, figures_of(size_kib, resident_kib, NAN, given));
    // These three statuses mean that the checkpoint is in the log. With any other one there is no
    // new line to report, and index -1 would name an older checkpoint; `buf` and `len` are then
    // left alone.
    if (status != TALVEX_OK && status != TALVEX_ERR_UNREAD_RECORDED && status != TALVEX_ERR_WRITE) {
        return status;
    }
    // Recorded: from here, running out of memory costs only the text.
    return guarded(TALVEX_ERR_NOMEM_RECORDED, [&] {
        // Built in full before the caller's buffer is written, so an exception on the way leaves
        // `buf` and `len` as they were.
        std::string text;
        Access::append_report(mon->mon, -1, text);
        write_text(text, buf, cap, len);
        // Hands back the recording's status, so that an unread figure or a failed write is not
        // hidden by the text having succeeded.
        return status;
    });
}

// The `n` labels of a C call, NUL-terminated or, with lengths, byte ranges: whether they can be
// read (a list where n is above 0, no NULL label but an empty range).
bool valid_labels(const char* const* keys, const std::size_t* key_lens, const char* const* values,
                  const std::size_t* value_lens, std::size_t n) {
    // With n at 0 both lists may be NULL, as neither is read.
    if (n > 0 && (keys == nullptr || values == nullptr)) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        // A NULL label passes only where a length array is given and says 0 for it: keys[0] NULL
        // with key_lens[0] == 0 is an empty key, while the same NULL without key_lens would have
        // to be read up to its NUL and is refused.
        if ((keys[i] == nullptr && (key_lens == nullptr || key_lens[i] > 0)) ||
            (values[i] == nullptr && (value_lens == nullptr || value_lens[i] > 0))) {
            return false;
        }
    }
    return true;
}

// The labels valid_labels() accepted, as the C++ calls take them.
TALVEX::RecordLabels labels_of(const char* const* keys, const std::size_t* key_lens,
                               const char* const* values, const std::size_t* value_lens,
                               std::size_t n) {
    // Copies each label into strings, which can run out of memory, so the callers run this inside
    // guarded(). valid_labels() has to have accepted the lists first, since the pointers are read
    // here without another check.
    TALVEX::RecordLabels labels;
    labels.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A NULL length array means NUL-terminated labels, read up to the NUL. With lengths, a
        // label goes through message_of(), which turns a NULL of length 0 into an empty string.
        labels.emplace_back(
            key_lens != nullptr ? std::string(message_of(keys[i], key_lens[i])) : keys[i],
            value_lens != nullptr ? std::string(message_of(values[i], value_lens[i])) : values[i]);
    }
    return labels;
}

// A NULL `mon` is no error here: it selects the head that belongs to no monitor. Calls that
// require a monitor have to refuse NULL before they come here.
int record_head(const talvex_monitor* mon, const char* const* keys, const std::size_t* key_lens,
                const char* const* values, const std::size_t* value_lens, std::size_t n, char* buf,
                std::size_t cap, std::size_t* len) {
    if (!valid_buffer(buf, cap) || !valid_labels(keys, key_lens, values, value_lens, n)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        const TALVEX::RecordLabels labels = labels_of(keys, key_lens, values, value_lens, n);
        // Two labels with one key come back as TALVEX_ERR_INVALID through guarded(), the same
        // status as for unreadable lists.
        write_text(mon != nullptr ? mon->mon.record_head(labels) : TALVEX::record_head(labels), buf,
                   cap, len);
        return TALVEX_OK;
    });
}

// Checks the monitor and the buffer for both public begin calls, which look only at their message
// before passing the rest on.
int begin(const talvex_monitor* mon, std::string_view msg, std::int64_t stamp_us, char* buf,
          std::size_t cap, std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    TALVEX::TimeKeeper::ptime stamp;
    if (!to_ptime(stamp_us, stamp)) {
        return TALVEX_ERR_RANGE;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        const bool was = mon->mon.streaming();
        std::string text;
        Access::append_begin(mon->mon, msg, stamp, text);
        // The text goes out before the stream is checked, so the caller has its line even when the
        // call returns TALVEX_ERR_WRITE.
        write_text(text, buf, cap, len);
        return stream_status(mon->mon, was, TALVEX_OK);
    });
}

// Cuts a long text so that the NUL always fits: in an array of 8 bytes, a text of 10 would keep
// its first 7. The array is taken by reference because sizeof on a plain pointer would give the
// pointer's size.
void copy_source(const std::string& from, char (&to)[TALVEX_LIMIT_SOURCE_SIZE]) {
    const std::size_t n = std::min(from.size(), sizeof to - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

} // namespace

extern "C" {

int talvex_monitor_create(talvex_monitor** mon, const char* msg, std::int64_t stamp_us,
                          double size_kib, double resident_kib) {
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *mon = nullptr;
    // Checked after *mon is cleared, so that a caller who frees the handle whatever the status
    // passes NULL and not an uninitialised pointer.
    if (msg == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    Monitor::Figures given{};
    return create(mon, msg, stamp_us, figures_of(size_kib, resident_kib, NAN, given), nullptr);
}

int talvex_monitor_create_with(talvex_monitor** mon, const char* msg, std::int64_t stamp_us,
                               const talvex_options* options) {
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *mon = nullptr;
    if (msg == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    // NULL figures make the monitor measure its first checkpoint itself, so this call can return
    // TALVEX_ERR_UNREAD_RECORDED together with a valid handle.
    return create(mon, msg, stamp_us, nullptr, options);
}

int talvex_monitor_create_with_n(talvex_monitor** mon, const char* msg, std::size_t msg_len,
                                 std::int64_t stamp_us, const talvex_options* options) {
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *mon = nullptr;
    if (msg == nullptr && msg_len > 0) {
        return TALVEX_ERR_INVALID;
    }
    return create(mon, message_of(msg, msg_len), stamp_us, nullptr, options);
}

int talvex_monitor_create_figures_n(talvex_monitor** mon, const char* msg, std::size_t msg_len,
                                    std::int64_t stamp_us, double size_kib, double resident_kib,
                                    double peak_kib, const talvex_options* options) {
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *mon = nullptr;
    if (msg == nullptr && msg_len > 0) {
        return TALVEX_ERR_INVALID;
    }
    // The address is passed on whatever the values are: unlike figures_of(), a pair of negative
    // figures does not ask for a measurement here.
    const Monitor::Figures given{size_kib, resident_kib, peak_kib};
    return create(mon, message_of(msg, msg_len), stamp_us, &given, options);
}

void talvex_monitor_free(talvex_monitor* mon) {
    // Deleting NULL does nothing, so a handle left NULL by a failed create call may be passed.
    delete mon;
}

int talvex_set_clock(talvex_monitor* mon, std::int64_t (*clock_ns)(void* context), void* context) {
    if (mon == nullptr || clock_ns == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        // The function pointer and the context pointer are captured by value, but what `context`
        // points to stays the caller's, and has to remain valid for as long as the monitor may
        // call the clock.
        mon->mon.set_clock_ns([clock_ns, context] { return clock_ns(context); });
        return TALVEX_OK;
    });
}

int talvex_own_total_us(const talvex_monitor* mon, std::int64_t* total_us) {
    if (mon == nullptr || total_us == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    // Given TALVEX_ERR_INTERNAL as its memory status, guarded() reports even a std::bad_alloc as
    // internal here. The caller's total is assigned only once own_total_us() has returned, so a
    // failure leaves it unchanged.
    return guarded(TALVEX_ERR_INTERNAL, [&] {
        *total_us = mon->mon.own_total_us();
        return TALVEX_OK;
    });
}

int talvex_checkpoint(talvex_monitor* mon, const char* msg, std::int64_t stamp_us, double size_kib,
                      double resident_kib, char* buf, std::size_t cap, std::size_t* len) {
    // NULL has to be refused before the call below, where the message becomes a string_view by
    // being read up to its NUL.
    if (mon == nullptr || msg == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    return checkpoint(mon, msg, stamp_us, size_kib, resident_kib, buf, cap, len);
}

int talvex_checkpoint_n(talvex_monitor* mon, const char* msg, std::size_t msg_len,
                        std::int64_t stamp_us, double size_kib, double resident_kib, char* buf,
                        std::size_t cap, std::size_t* len) {
    if (mon == nullptr || (msg == nullptr && msg_len > 0)) {
        return TALVEX_ERR_INVALID;
    }
    return checkpoint(mon, message_of(msg, msg_len), stamp_us, size_kib, resident_kib, buf, cap,
                      len);
}

int talvex_push(talvex_monitor* mon, const char* msg, std::int64_t stamp_us, double size_kib,
                double resident_kib) {
    if (mon == nullptr || msg == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    Monitor::Figures given{};
    // Records as talvex_checkpoint() does but builds no report, so TALVEX_ERR_NOMEM_RECORDED
    // cannot come from here.
    return record(mon, msg, stamp_us, figures_of(size_kib, resident_kib, NAN, given));
}

int talvex_push_n(talvex_monitor* mon, const char* msg, std::size_t msg_len, std::int64_t stamp_us,
                  double size_kib, double resident_kib) {
    if (mon == nullptr || (msg == nullptr && msg_len > 0)) {
        return TALVEX_ERR_INVALID;
    }
    Monitor::Figures given{};
    return record(mon, message_of(msg, msg_len), stamp_us,
                  figures_of(size_kib, resident_kib, NAN, given));
}

int talvex_push_figures_n(talvex_monitor* mon, const char* msg, std::size_t msg_len,
                          std::int64_t stamp_us, double size_kib, double resident_kib,
                          double peak_kib) {
    if (mon == nullptr || (msg == nullptr && msg_len > 0)) {
        return TALVEX_ERR_INVALID;
    }
    const Monitor::Figures given{size_kib, resident_kib, peak_kib};
    // Since figures are always passed, record() does not look for unread ones, and a NaN among
    // them still returns TALVEX_OK.
    return record(mon, message_of(msg, msg_len), stamp_us, &given);
}

int talvex_line(const talvex_monitor* mon, std::int32_t ind, char* buf, std::size_t cap,
                std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        std::string text;
        // An index past the end throws std::out_of_range, which guarded() turns into
        // TALVEX_ERR_RANGE; buffer and length are untouched then.
        Access::append_report(mon->mon, ind, text);
        write_text(text, buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_peak_line(const talvex_monitor* mon, std::int32_t ind, char* buf, std::size_t cap,
                     std::size_t* len) {
    // The order matters: peak() may be asked only once `mon` is known not to be NULL.
    if (mon == nullptr || !valid_buffer(buf, cap) || mon->mon.peak() == Monitor::Peak::none) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        std::string text;
        Access::append_peak_line(mon->mon, ind, text);
        write_text(text, buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_summary(const talvex_monitor* mon, char* buf, std::size_t cap, std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        // The whole summary is built on every call, even one with a NULL buffer and cap 0 that
        // only asks for the length. A caller who asks for the length and then for the text needs
        // the log unchanged in between for the two to match.
        write_text(mon->mon.summary(), buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_phases_text(const talvex_monitor* mon, char* buf, std::size_t cap, std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        write_text(mon->mon.phases_text(), buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_lifetime_peak_kib(const talvex_monitor* mon, double* kib) {
    if (mon == nullptr || kib == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *kib = mon->mon.lifetime_peak_kib();
    return TALVEX_OK;
}

int talvex_size(const talvex_monitor* mon, std::size_t* time_checkpoints,
                std::size_t* memory_checkpoints) {
    // Only the monitor is required: either count may be NULL, and is then skipped.
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    // One log: every checkpoint is in both or in neither.
    if (time_checkpoints != nullptr) {
        *time_checkpoints = mon->mon.size();
    }
    if (memory_checkpoints != nullptr) {
        *memory_checkpoints = mon->mon.size();
    }
    return TALVEX_OK;
}

int talvex_count(const talvex_monitor* mon, std::size_t* count) {
    if (mon == nullptr || count == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *count = mon->mon.size();
    return TALVEX_OK;
}

int talvex_at(const talvex_monitor* mon, std::int32_t ind, talvex_checkpoint_info* info) {
    // `size` is an input the caller sets before the call. A struct that ends before limit_used_kib
    // is refused, because every member up to that one is written below.
    if (mon == nullptr || info == nullptr || info->size < first_checkpoint_info) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        const Access::CheckpointView view = Access::checkpoint_at(mon->mon, ind);
        // Refers into `view`, which therefore has to stay alive while the members are copied.
        const Monitor::Checkpoint& c = view.checkpoint;
        info->stamp_us = stamp_us_of(c.stamp);
        // A pointer and not a copy. The length marks the end, as a message may hold any bytes, a
        // NUL included.
        info->message = c.message.data();
        info->message_len = c.message.size();
        info->size_kib = c.size_kib;
        info->resident_kib = c.resident_kib;
        info->peak_kib = c.peak_kib;
        info->limit_used_kib = view.limit_used_kib;
        return TALVEX_OK;
    });
}

int talvex_phases(const talvex_monitor* mon, talvex_phase_info* phases, std::size_t cap,
                  std::size_t* count) {
    // The size is read from the first struct only, and only when cap is above 0; a NULL array with
    // cap 0 is the way to ask for the count alone.
    if (mon == nullptr || count == nullptr || (phases == nullptr && cap > 0) ||
        (cap > 0 && phases->size < first_phase_info)) {
        return TALVEX_ERR_INVALID;
    }
    // Relies on the size check above: the stride is the caller's own size, and one shorter than
    // the members written would make neighbouring structs overlap.
    SizedArray<talvex_phase_info> out(phases, cap);
    // Captures nothing, so that the unary plus below can turn it into a plain function pointer;
    // the array travels through `context` instead.
    const auto put = [](void* context, const Access::PhaseView& p) {
        talvex_phase_info* info = static_cast<SizedArray<talvex_phase_info>*>(context)->next();
        // Once all `cap` structs are filled, further phases are skipped, so nothing is written
        // beyond the caller's array.
        if (info == nullptr) {
            return;
        }
        info->message = p.message.data();
        info->message_len = p.message.size();
        info->calls = p.calls;
        info->untimed = p.untimed;
        info->total_us = p.total_us;
        info->min_us = p.min_us;
        info->max_us = p.max_us;
        info->resident_change_kib = p.resident_increment_kib;
        info->peak_kib = p.peak_kib;
    };
    // With cap 0 a null callback is passed and only the count is wanted. A phase total that
    // overflows comes back as TALVEX_ERR_RANGE.
    return guarded(TALVEX_ERR_NOMEM, [&] {
        *count = Access::phases(mon->mon, cap > 0 ? +put : nullptr, &out);
        return TALVEX_OK;
    });
}

namespace {

int enter(talvex_monitor* mon, const char* name, std::size_t name_len, std::int64_t stamp_us,
          const Monitor::Figures* figures) {
    if (mon == nullptr || (name == nullptr && name_len > 0)) {
        return TALVEX_ERR_INVALID;
    }
    TALVEX::TimeKeeper::ptime stamp;
    if (!to_ptime(stamp_us, stamp)) {
        return TALVEX_ERR_RANGE;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        const bool was = mon->mon.streaming();
        Access::enter(mon->mon, message_of(name, name_len), stamp, figures);
        // Passes TALVEX_OK where record() passes measured_status(), so the status of entering a
        // region does not tell of a figure that could not be read.
        return stream_status(mon->mon, was, TALVEX_OK);
    });
}

// A null `name` leaves the innermost region whatever it is called; otherwise the innermost one has
// to bear that name. An empty view is still a name, so it is not the same as null.
int leave(talvex_monitor* mon, const std::string_view* name, std::int64_t stamp_us,
          const Monitor::Figures* figures = nullptr) {
    TALVEX::TimeKeeper::ptime stamp;
    if (!to_ptime(stamp_us, stamp)) {
        return TALVEX_ERR_RANGE;
    }
    return guarded(TALVEX_ERR_NOMEM, [&]() -> int {
        const bool was = mon->mon.streaming();
        // Needed because guarded() would report a std::logic_error as TALVEX_ERR_INTERNAL, while
        // here it means that the region cannot be left. std::length_error derives from
        // std::logic_error, so its handler has to come first, or a lack of room would pass for a
        // wrong region.
        try {
            Access::leave(mon->mon, name, stamp, figures);
        } catch (const std::length_error&) {
            throw; // room that could not be had: guarded() says so
        } catch (const std::logic_error&) {
            return TALVEX_ERR_REGION; // no region open, or another one innermost
        }
        return stream_status(mon->mon, was, TALVEX_OK);
    });
}

} // namespace

int talvex_enter_n(talvex_monitor* mon, const char* name, std::size_t name_len,
                   std::int64_t stamp_us) {
    return enter(mon, name, name_len, stamp_us, nullptr);
}

int talvex_enter_figures_n(talvex_monitor* mon, const char* name, std::size_t name_len,
                           std::int64_t stamp_us, double size_kib, double resident_kib,
                           double peak_kib) {
    const Monitor::Figures given{size_kib, resident_kib, peak_kib};
    return enter(mon, name, name_len, stamp_us, &given);
}

int talvex_leave_figures_n(talvex_monitor* mon, const char* name, std::size_t name_len,
                           std::int64_t stamp_us, double size_kib, double resident_kib,
                           double peak_kib) {
    if (mon == nullptr || (name == nullptr && name_len > 0)) {
        return TALVEX_ERR_INVALID;
    }
    const Monitor::Figures given{size_kib, resident_kib, peak_kib};
    const std::string_view checked = message_of(name, name_len);
    // A NULL name leaves whatever region is innermost, here with the caller's figures.
    // talvex_leave_n() differs: there NULL with length 0 stands for the empty name.
    return leave(mon, name != nullptr ? &checked : nullptr, stamp_us, &given);
}

int talvex_leave(talvex_monitor* mon, std::int64_t stamp_us) {
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    return leave(mon, nullptr, stamp_us);
}

int talvex_leave_n(talvex_monitor* mon, const char* name, std::size_t name_len,
                   std::int64_t stamp_us) {
    if (mon == nullptr || (name == nullptr && name_len > 0)) {
        return TALVEX_ERR_INVALID;
    }
    const std::string_view checked = message_of(name, name_len);
    // Always passes a name, so the innermost region's name is checked even when the one given is
    // empty. Leaving without that check is what talvex_leave() is for.
    return leave(mon, &checked, stamp_us);
}

int talvex_regions(const talvex_monitor* mon, talvex_region_info* regions, std::size_t cap,
                   std::size_t* count) {
    if (mon == nullptr || count == nullptr || (regions == nullptr && cap > 0) ||
        (cap > 0 && regions->size < first_region_info)) {
        return TALVEX_ERR_INVALID;
    }
    SizedArray<talvex_region_info> out(regions, cap);
    const auto put = [](void* context, const Access::RegionView& r) {
        talvex_region_info* info = static_cast<SizedArray<talvex_region_info>*>(context)->next();
        // Regions past `cap` are dropped here, as in talvex_phases().
        if (info == nullptr) {
            return;
        }
        info->name = r.name.data();
        info->name_len = r.name.size();
        info->depth = r.depth;
        info->parent = r.parent;
        info->open = r.open ? 1 : 0;
        info->calls = r.calls;
        info->untimed = r.untimed;
        info->total_us = r.total_us;
        info->self_us = r.self_us;
        info->min_us = r.min_us;
        info->max_us = r.max_us;
        info->resident_change_kib = r.resident_change_kib;
        info->peak_kib = r.peak_kib;
        info->limit_share = r.limit_share;
    };
    return guarded(TALVEX_ERR_NOMEM, [&] {
        *count = Access::regions(mon->mon, cap > 0 ? +put : nullptr, &out);
        return TALVEX_OK;
    });
}

int talvex_regions_text(const talvex_monitor* mon, char* buf, std::size_t cap, std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        write_text(mon->mon.regions_text(), buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_region_name_text(const char* name, std::size_t name_len, char* buf, std::size_t cap,
                            std::size_t* len) {
    if ((name == nullptr && name_len > 0) || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        std::string text;
        // An empty name is replaced by "" so that the view handed on never carries a NULL pointer.
        TALVEX::detail::append_region_name(text,
                                           std::string_view(name_len > 0 ? name : "", name_len));
        write_text(text, buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_region_line(const talvex_monitor* mon, std::int32_t ind, char* buf, std::size_t cap,
                       std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        write_text(mon->mon.region_line(ind), buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_begin(const talvex_monitor* mon, const char* msg, std::int64_t stamp_us, char* buf,
                 std::size_t cap, std::size_t* len) {
    if (msg == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    return begin(mon, msg, stamp_us, buf, cap, len);
}

int talvex_begin_n(const talvex_monitor* mon, const char* msg, std::size_t msg_len,
                   std::int64_t stamp_us, char* buf, std::size_t cap, std::size_t* len) {
    if (msg == nullptr && msg_len > 0) {
        return TALVEX_ERR_INVALID;
    }
    return begin(mon, message_of(msg, msg_len), stamp_us, buf, cap, len);
}

int talvex_checkpoint_record_n(talvex_monitor* mon, const char* msg, std::size_t msg_len,
                               std::int64_t stamp_us, double size_kib, double resident_kib,
                               const char* next, std::size_t next_len, char* buf, std::size_t cap,
                               std::size_t* len) {
    // The buffer and the next message are checked along with the first one, before recording, so
    // an invalid argument leaves the log unchanged.
    if (mon == nullptr || (msg == nullptr && msg_len > 0) || (next == nullptr && next_len > 0) ||
        !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    // The lines' text is the monitor's own time as well.
    std::optional<TALVEX::detail::OwnScope> own;
    own_scope(mon, own);
    Monitor::Figures given{};
    const int status = record(mon, message_of(msg, msg_len), stamp_us,
                              figures_of(size_kib, resident_kib, NAN, given));
    // The same split as in checkpoint(): past this point the checkpoint is in the log, and a
    // failure can cost only the text.
    if (status != TALVEX_OK && status != TALVEX_ERR_UNREAD_RECORDED && status != TALVEX_ERR_WRITE) {
        return status;
    }
    // Recorded (so the stamp converts): from here, running out of memory costs only the lines.
    return guarded(TALVEX_ERR_NOMEM_RECORDED, [&] {
        std::string text;
        Access::append_record_line(mon->mon, -1, text);
        // NULL leaves the begin line out, while a non-NULL `next` of length 0 adds one with an
        // empty message. The begin line follows the checkpoint's record line in the same buffer,
        // so `len` covers both.
        if (next != nullptr) {
            TALVEX::TimeKeeper::ptime stamp;
            to_ptime(stamp_us, stamp);
            Access::append_begin(mon->mon, message_of(next, next_len), stamp, text);
            text += '\n';
        }
        write_text(text, buf, cap, len);
        return status;
    });
}

int talvex_end(const talvex_monitor* mon, std::int64_t stamp_us, char* buf, std::size_t cap,
               std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    TALVEX::TimeKeeper::ptime stamp;
    if (!to_ptime(stamp_us, stamp)) {
        return TALVEX_ERR_RANGE;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        const bool was = mon->mon.streaming();
        // Written out before the stream is checked, so the text reaches the caller even where the
        // status is TALVEX_ERR_WRITE.
        write_text(mon->mon.end(stamp), buf, cap, len);
        return stream_status(mon->mon, was, TALVEX_OK);
    });
}

namespace {

int stream_fd(talvex_monitor* mon, int fd, const char* const* keys, const std::size_t* key_lens,
              const char* const* values, const std::size_t* value_lens, std::size_t n) {
    if (mon == nullptr || fd < 0 || !valid_labels(keys, key_lens, values, value_lens, n)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        Access::stream_fd(mon->mon, fd, labels_of(keys, key_lens, values, value_lens, n));
        // `true` stands in for the earlier state, because the stream begins with this call: a
        // write that failed while starting it has to be reported although nothing was streaming
        // before.
        return stream_status(mon->mon, true, TALVEX_OK);
    });
}

} // namespace

int talvex_stream_fd(talvex_monitor* mon, int fd, const char* const* keys,
                     const char* const* values, std::size_t n) {
    return stream_fd(mon, fd, keys, nullptr, values, nullptr, n);
}

int talvex_stream_fd_n(talvex_monitor* mon, int fd, const char* const* keys,
                       const std::size_t* key_lens, const char* const* values,
                       const std::size_t* value_lens, std::size_t n) {
    // Missing length arrays have to be refused here, as stream_fd() would take NULL ones to mean
    // NUL-terminated labels and read past the end of plain byte ranges.
    if (n > 0 && (key_lens == nullptr || value_lens == nullptr)) {
        return TALVEX_ERR_INVALID;
    }
    return stream_fd(mon, fd, keys, key_lens, values, value_lens, n);
}

int talvex_stream_stop(talvex_monitor* mon) {
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    mon->mon.stop_stream();
    return TALVEX_OK;
}

int talvex_memory_limit(talvex_limit* limit) {
    // Requires the whole struct as it is compiled here, unlike talvex_at() and the array calls,
    // which accept a shorter one. The caller sets `size` beforehand, and it is not written back.
    if (limit == nullptr || limit->size < sizeof(talvex_limit)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        // All figures come from this single reading, taken before the first member is written, so
        // a failure in it leaves the caller's struct as it was.
        const TALVEX::MemoryLimit read = TALVEX::memory_limit();
        limit->kib = read.kib;
        limit->used_kib = read.used_kib;
        limit->throttle_kib = read.throttle_kib;
        limit->requested_kib = read.requested_kib;
        copy_source(read.source, limit->source);
        copy_source(read.throttle_source, limit->throttle_source);
        return TALVEX_OK;
    });
}

std::int64_t talvex_now_us(void) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        // Passing this value on as a stamp is harmless to the log: it lies far before 1400, so
        // to_ptime() refuses it and the call returns TALVEX_ERR_RANGE.
        return INT64_MIN;
    }
    // For 1 s and 2500 ns this gives 1000002. Half a microsecond before 1970 is held as -1 s and
    // 999999500 ns: the sum is -1, and the remainder of 500 takes it up to 0.
    return TALVEX::capi::microseconds_of(now);
}

const char* talvex_strerror(int status) {
    // The results are string literals, so they stay valid for the life of the program and must not
    // be freed. A status without a case of its own still gets a text, never NULL.
    switch (status) {
    case TALVEX_OK:
        return "success";
    case TALVEX_ERR_NOMEM:
        return "out of memory; nothing was recorded";
    case TALVEX_ERR_NOMEM_RECORDED:
        return "out of memory; the checkpoint was recorded without its text";
    case TALVEX_ERR_RANGE:
        return "out of range: a stamp outside the years 1400 to 9999, a checkpoint index past "
               "the end, a phase total beyond 64 bits of microseconds, or more phase names than "
               "a job summary carries";
    case TALVEX_ERR_INVALID:
        return "invalid argument: a NULL monitor, message or pointer, a NULL buffer with room "
               "above 0, a label key given twice, an option out of its range, a peak line of a "
               "monitor that keeps no peak, or a null or inter-communicator";
    case TALVEX_ERR_MPI_STATE:
        return "MPI is not initialised or already finalised";
    case TALVEX_ERR_MISMATCH:
        return "the ranks' checkpoints do not pair up: they hold different numbers of them (or "
               "an MPI call failed)";
    case TALVEX_ERR_INTERNAL:
        return "internal error: a failure talvex does not expect of itself (a fault of the "
               "library)";
    case TALVEX_ERR_UNREAD_RECORDED:
        return "recorded, but a figure could not be read: it is NaN (null in the record), as "
               "when /proc cannot be opened for want of descriptors";
    case TALVEX_ERR_REGION:
        return "no such region to leave: none is open, or the innermost one open has another "
               "name; nothing was recorded";
    case TALVEX_ERR_WRITE:
        return "a write to the monitor's stream failed (errno says why): the call did its work, "
               "but a line did not reach the stream whole, and the stream is stopped";
    default:
        return "unknown talvex status";
    }
}

int talvex_record_head(const char* const* keys, const char* const* values, std::size_t n, char* buf,
                       std::size_t cap, std::size_t* len) {
    // The NULL monitor selects the free function TALVEX::record_head(), and the NULL length arrays
    // say that the labels are NUL-terminated.
    return record_head(nullptr, keys, nullptr, values, nullptr, n, buf, cap, len);
}

int talvex_monitor_record_head(const talvex_monitor* mon, const char* const* keys,
                               const char* const* values, std::size_t n, char* buf, std::size_t cap,
                               std::size_t* len) {
    // Without this check a NULL monitor would not fail but quietly produce the head that belongs
    // to no monitor.
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    return record_head(mon, keys, nullptr, values, nullptr, n, buf, cap, len);
}

int talvex_monitor_record_head_n(const talvex_monitor* mon, const char* const* keys,
                                 const std::size_t* key_lens, const char* const* values,
                                 const std::size_t* value_lens, std::size_t n, char* buf,
                                 std::size_t cap, std::size_t* len) {
    // With labels present both length arrays are required, since a NULL one would switch the
    // reading to NUL-terminated strings.
    if (mon == nullptr || (n > 0 && (key_lens == nullptr || value_lens == nullptr))) {
        return TALVEX_ERR_INVALID;
    }
    return record_head(mon, keys, key_lens, values, value_lens, n, buf, cap, len);
}

int talvex_record_line(const talvex_monitor* mon, std::int32_t ind, char* buf, std::size_t cap,
                       std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        // Indexed like talvex_line(): an index past the end returns TALVEX_ERR_RANGE and leaves
        // the buffer alone.
        write_text(mon->mon.record_line(ind), buf, cap, len);
        return TALVEX_OK;
    });
}

const char* talvex_version(void) {
    return TALVEX::version();
}

} // extern "C"
