#ifndef TALVEX_MONITOR_HPP
#define TALVEX_MONITOR_HPP

#include <TALVEX/Chrono.hpp>
#include <TALVEX/Export.hpp>
#include <TALVEX/Limits.hpp>
#include <TALVEX/Phases.hpp>
#include <TALVEX/Record.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace TALVEX {

namespace detail {
struct MonitorAccess;

/// A reading of a host's clock in nanoseconds since its epoch: a std::chrono time point of any
/// clock.
template <class Clock, class Duration>
std::int64_t clock_reading_ns(const std::chrono::time_point<Clock, Duration>& t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
/// A reading of a host's clock in nanoseconds since 1970-01-01: a boost ptime.
inline std::int64_t clock_reading_ns(const boost::posix_time::ptime& t) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return (t - epoch).total_nanoseconds();
}
} // namespace detail

/// The monitor of one job, in one object: every checkpoint's time, memory and (optionally)
/// peak, its report lines, the phases and the record.
///
/// Each checkpoint takes all of its figures from one read of one file, at one moment, through
/// a descriptor kept open and re-read from its start: /proc/self/statm without a peak (total
/// and resident size), /proc/self/status with one (VmSize, VmRSS and VmHWM). An each_step peak
/// resets the kernel's mark through /proc/self/clear_refs, kept open too. A checkpoint
/// therefore costs a fraction of what ExecMon's two opens, reads and closes cost, and that cost
/// lands in the step after the checkpoint's stamp, as every monitor's does, unless the monitor
/// is given a clock (see own time below).
///
/// Descriptors: the monitors of a process share one descriptor per file (statm, status,
/// clear_refs and each file of a memory limit), however many monitors there are, and the last
/// monitor of a file to go closes it. A descriptor whose number the host has closed and given
/// to a file of its own is never written to, closed or read as the monitor's file: clear_refs
/// is checked (fstat: the same device and inode) before every write, every descriptor before
/// it is closed, and a text that does not read as its file's (statm's seven fields, status's
/// "Name:" line and figures) is checked before it counts, the file opened again where the
/// descriptor is no longer its own.
///
/// The texts are those of the other classes for the same figures, byte for byte: line() is
/// ExecMon's checkpoint report (plus the PeakUsage line when a peak is kept), summary() is
/// ExecMon's summary (plus the peak log's), phases_text() and the record functions are those of
/// <TALVEX/Phases.hpp> and <TALVEX/Record.hpp>.
///
/// Checkpoints are stored in blocks that are never moved or copied as the log grows, each
/// message once, and the phases are kept up to date at each checkpoint: no checkpoint's cost
/// depends on how many came before it, and phases() costs time in the number of phases.
///
/// The figures: total and resident size in KiB as the core's memory log reads them, except
/// that a figure that could not be read (the file could not be opened or read, or lacks the
/// figure) is NaN, never 0 (null in the record, "nan" in the texts); the peak as PeakUsage
/// defines it (Peak::so_far: the process's peak so far; Peak::each_step: the peak within the
/// step ending at that checkpoint), never below the resident figure of the same read, NaN where
/// the kernel's mark could not be read. An each_step monitor counts in PeakUsage's process-wide
/// count of each_step logs: at most one of them can be exact at a time.
///
/// Fork: a child process that does not share the memory (fork(), _Fork(), clone() without
/// CLONE_VM) never reads its parent's figures nor resets its parent's mark: the descriptors are
/// reopened in the child before its first read (the inherited ones closed if they still name
/// their files), and its peaks are as PeakUsage's are in a child (its own, its count of
/// each_step logs afresh). A copy shares the descriptors, as every monitor does; the last
/// monitor to go closes them. A file that failed to open is tried again at each checkpoint.
///
/// Own time: given the host's clock (set_clock(), or the constructor that takes one), the
/// monitor reads it on entry to and on exit from each of its calls that does work (checkpoint,
/// operator(), enter, leave) and keeps that time, its own, out of every step and region: a
/// step's time (line(), summary(), phases(), the MPI gather) and a region call's (regions(),
/// the leave line's "us") is the difference of its stamps less the monitor's own time inside
/// it, and every record line written since carries "own_us" (docs/formats.md). It reads no
/// clock but the one it is given; without one, every figure is the difference of the stamps,
/// and a checkpoint's cost lands in the step after its stamp, as every monitor's does.
///
/// Every call that takes a ptime stamp also takes a std::chrono::system_clock time point of any
/// duration (TALVEX::sys_time), converted by to_ptime() before anything is recorded.
///
/// Nothing throws but std::bad_alloc, except where a call says otherwise. One object serves one
/// thread at a time; concurrent const calls are safe (begin() and end() aside where a stream is
/// set: they write to it).
class TALVEX_API Monitor {
public:
    /// The peak a monitor keeps at each checkpoint.
    enum class Peak {
        none,     ///< no peak figure (NaN in at())
        so_far,   ///< the process's peak so far
        each_step ///< the peak within each step, resetting the kernel's mark after each
    };

    /// What a monitor keeps, set at construction.
    struct Options {
        /// The peak kept at each checkpoint.
        Peak peak = Peak::none;
        /// Whether the memory limit that binds the process is followed: read once at
        /// construction (as memory_limit() reads it), then its use (and a cgroup's OOM kill
        /// count) read at every measured checkpoint, from descriptors kept open as the others.
        /// The record's head then names the limit and every line carries its use; summary()
        /// ends with the highest use.
        bool limits = false;
        /// Room reserved up front for this many checkpoints (see reserve()).
        std::size_t expected_checkpoints = 0;
    };

    /// The figures of one checkpoint in KiB, for checkpoints recorded with given figures.
    struct Figures {
        double size_kib;     ///< total program size
        double resident_kib; ///< resident set size
        double peak_kib;     ///< the peak (ignored by a monitor without one)
    };

    /// A phase (the steps of one message added up, as TALVEX::phases() has them) and its peak.
    struct Phase {
        /// The phase's calls, times and resident increment, exactly as TALVEX::phases() gives
        /// them for the same checkpoints.
        TALVEX::Phase phase;
        /// The largest per-step peak of the phase's steps, in KiB; NaN without a peak. With
        /// Peak::so_far it is the peak so far at the end of the phase's last step that raised it.
        double peak_kib;
    };

    /// One checkpoint, as a view into the monitor: the message stays valid until the monitor
    /// is moved from, assigned or destroyed.
    struct Checkpoint {
        std::string_view message;       ///< the checkpoint's message
        boost::posix_time::ptime stamp; ///< the stamp handed in
        double size_kib;                ///< total program size
        double resident_kib;            ///< resident set size
        double peak_kib;                ///< the peak; NaN without one
    };

    /// A region: the figures of every call of one path (see enter()).
    struct Region {
        /// The names from the outermost region down to this one.
        std::vector<std::string> path;
        /// The calls that were left; a region open now counts the ones before.
        std::size_t calls;
        /// The calls whose enter or leave had a special stamp, left out of the times.
        std::size_t untimed;
        /// The time of all its timed calls, in microseconds.
        std::int64_t total_us;
        /// total_us less the time of the timed calls of the regions within it.
        std::int64_t self_us;
        /// The shortest and longest timed call; 0 without one.
        std::int64_t min_us;
        std::int64_t max_us; ///< see min_us
        /// The resident size at each leave less that at its enter, added up over the calls, KiB.
        double resident_change_kib;
        /// The peak within it, KiB: with Peak::each_step the largest peak of the intervals its
        /// calls hold (each boundary ends one), exact where exact() is; with Peak::so_far the
        /// peak so far at the end of its last call; NaN without a peak or where none was read.
        /// Each interval's peak is, as the record writes it, never below the resident figure of
        /// the read that ends it.
        double peak_kib;
        /// The highest share of the memory limit at its boundaries and the checkpoints within
        /// it (1 is the whole limit); NaN where none was read.
        double limit_share;
    };

    /// Records checkpoint 0 with message `msg` at `stamp`, measured now, keeping no peak.
    Monitor(const std::string& msg, boost::posix_time::ptime stamp);
    /// Records checkpoint 0 with message `msg` at `stamp`, measured now, keeping what `options`
    /// asks for. With Peak::each_step the kernel's mark is then reset.
    Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Options& options);
    /// Records checkpoint 0 with the given figures, stored as they are, keeping no peak.
    Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Figures& figures);
    /// Records checkpoint 0 with the given figures, stored as they are, keeping what `options`
    /// asks for.
    Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Figures& figures,
            const Options& options);
    /// As Monitor(msg, stamp, options), and from the start with the clock `clock_ns` (returning
    /// nanoseconds), read before anything else: the constructor's own time (opening the files,
    /// the first read) is then kept out of step 1 as well. See set_clock_ns(). Throws
    /// std::invalid_argument for an empty clock.
    Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Options& options,
            std::function<std::int64_t()> clock_ns);
    /// As the constructor above, with any clock set_clock() takes.
    template <class Clock, class = decltype(detail::clock_reading_ns(std::declval<Clock&>()()))>
    Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Options& options,
            Clock clock)
        : Monitor(msg, stamp, options, own_clock_ns(std::move(clock))) {}
    /// As the constructors above, with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does.
    template <class Duration, class... Rest>
    Monitor(const std::string& msg, sys_time<Duration> stamp, const Rest&... rest)
        : Monitor(msg, to_ptime(stamp), rest...) {}

    /// An independent copy (sharing the descriptors, as every monitor of the process does),
    /// which does not stream. Copying an each_step monitor makes a second live each_step log,
    /// which makes exact() false in both.
    Monitor(const Monitor& other);
    /// Takes the checkpoints, the files and the stream (see stream()); `other` is left empty
    /// (size() 0), and every call on it but assignment, destruction, size(), at()
    /// (std::out_of_range), peak(), exact(), lifetime_peak_kib(), stop_stream(), streaming()
    /// and stream_ok() then throws std::logic_error.
    Monitor(Monitor&& other) noexcept;
    /// Copy assignment, as the copy constructor: a stream this monitor had is stopped, and
    /// the copy does not stream.
    Monitor& operator=(const Monitor& other);
    /// Move assignment, as the move constructor.
    Monitor& operator=(Monitor&& other) noexcept;
    /// Leaves the shared descriptors (the last monitor of a file closes it) and the count of
    /// each_step logs.
    ~Monitor();

    /// Gives the monitor the host's clock: any callable returning a std::chrono time point (of
    /// any clock) or a boost ptime, read as nanoseconds. From then on the monitor stamps both
    /// sides of each of its calls that does work and keeps that own time out of every step and
    /// region (see the class's notes); the lines recorded before carry no "own_us". A clock set
    /// again replaces the one before; the own time counted so far stays. The clock is read
    /// from the thread that calls the monitor, twice a call; it should be steady (a reading
    /// earlier than the one before it in the same call counts as no time) and should not
    /// throw: a reading that throws on entry leaves the call undone, as any exception of the
    /// call would, and one that throws on exit leaves the call's own time uncounted.
    template <class Clock, class = decltype(detail::clock_reading_ns(std::declval<Clock&>()()))>
    void set_clock(Clock clock) {
        set_clock_ns(own_clock_ns(std::move(clock)));
    }
    /// As set_clock(), with a clock returning nanoseconds as a whole number (of any epoch).
    /// Throws std::invalid_argument for an empty one.
    void set_clock_ns(std::function<std::int64_t()> clock_ns);
    /// Returns the monitor's own time within the step that checkpoint `ind` ends, in whole
    /// microseconds: what its step's time (line(), phases()) leaves out of the difference of
    /// the stamps. 0 for checkpoint 0 and without a clock. Throws std::out_of_range for an
    /// index out of range.
    [[nodiscard]] std::int64_t own_us(std::int32_t ind) const;
    /// Returns the monitor's own time since its clock was set, in whole microseconds (the
    /// nanoseconds rounded half up; the end line's "own_total_us"); 0 without a clock.
    [[nodiscard]] std::int64_t own_total_us() const;

    /// Measures, records a checkpoint and returns its index. Builds no text. A figure that
    /// could not be read is NaN (see the figures above); nothing throws for it.
    std::size_t checkpoint(const std::string& msg, boost::posix_time::ptime stamp);
    /// Records a checkpoint with the given figures, stored as they are (NaN included), and
    /// returns its index. With Peak::each_step the mark is still reset after it.
    std::size_t checkpoint(const std::string& msg, boost::posix_time::ptime stamp,
                           const Figures& figures);
    /// As checkpoint(msg, ptime), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does, recording nothing.
    template <class Duration>
    std::size_t checkpoint(const std::string& msg, sys_time<Duration> stamp) {
        return checkpoint(msg, to_ptime(stamp));
    }
    /// As checkpoint(msg, ptime, figures), with a system_clock stamp. Throws std::out_of_range
    /// as to_ptime() does, recording nothing.
    template <class Duration>
    std::size_t checkpoint(const std::string& msg, sys_time<Duration> stamp,
                           const Figures& figures) {
        return checkpoint(msg, to_ptime(stamp), figures);
    }

    /// Records a measured checkpoint and returns line(-1): for the same figures the same bytes
    /// as ExecMon's call operator (with the peak line after it when a peak is kept).
    std::string operator()(const std::string& msg, boost::posix_time::ptime stamp);
    /// As operator()(msg, ptime), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does, recording nothing.
    template <class Duration>
    std::string operator()(const std::string& msg, sys_time<Duration> stamp) {
        return (*this)(msg, to_ptime(stamp));
    }

    /// Returns the report of checkpoint `ind` (negative counts from the end): ExecMon's two
    /// lines "Time: TICK: ...\nMemory: MEM: ...", and with a peak "\nPEAK: res=<KiB>K <msg>",
    /// without a final line break. Throws std::out_of_range for an index out of range.
    [[nodiscard]] std::string line(std::int32_t ind) const;
    /// Returns ExecMon's summary of the checkpoints, then, with a peak, "\nPeak usage:\n" and
    /// every checkpoint's PEAK line, each followed by "\n"; with Options::limits,
    /// "\nLimit: <KiB>K (<source>), highest use <KiB>K (<percent>%) at checkpoint <k>
    /// <message>\n" ("Limit: none found" without a limit); with a clock, last, "\nOwn time:
    /// <ms> ms in <calls> calls, left out of every step and region\n" (own_total_us(), three
    /// decimals).
    [[nodiscard]] std::string summary() const;
    /// Returns the record head of <TALVEX/Record.hpp> with `labels`, the peak members when a
    /// peak is kept, and with Options::limits "limit_kib", "limit_source", "throttle_kib" and
    /// "requested_kib" (null where there is none). Throws std::invalid_argument for a label key
    /// given twice.
    [[nodiscard]] std::string record_head(const RecordLabels& labels = {}) const;
    /// Returns the record line of checkpoint `ind`, with `peak_kib` when a peak is kept, and
    /// with Options::limits "limit_used_kib", where the cgroup's OOM kill count changed since
    /// the checkpoint before "oom_kills", and where the limit's raw use differs from
    /// limit_used_kib (a cgroup's working set, taken past half the limit) "limit_raw_kib";
    /// last, for a checkpoint recorded with a clock, "own_us": the monitor's own time in whole
    /// microseconds since the stamp of the record line before it (checkpoint, enter or leave).
    /// Throws std::out_of_range for an index out of range.
    [[nodiscard]] std::string record_line(std::int32_t ind) const;
    /// Returns the whole record: record_head(labels), "\n", and every record line followed by
    /// "\n", each region boundary's line (see region_line()) in its place among them. Throws
    /// std::invalid_argument as record_head() does.
    [[nodiscard]] std::string record(const RecordLabels& labels = {}) const;
    /// Returns the record line that says a step has begun, without a line break:
    /// {"begin":<index of the checkpoint that will end it>,"message":...,"stamp":...}. A host
    /// that streams its record writes (and flushes) it before the step, so that a job killed
    /// inside the step leaves a record that names it; with a stream set (see stream()), the
    /// monitor writes it there. Records nothing.
    std::string begin(const std::string& msg, boost::posix_time::ptime stamp) const;
    /// As begin(msg, ptime), with a system_clock stamp. Throws std::out_of_range as to_ptime()
    /// does.
    template <class Duration>
    std::string begin(const std::string& msg, sys_time<Duration> stamp) const {
        return begin(msg, to_ptime(stamp));
    }
    /// Returns the record's last line, without a line break: {"end":<last index>,"stamp":...}.
    /// With Options::limits, where the cgroup's OOM kill count read now differs from the last
    /// checkpoint's, "oom_kills" follows the stamp. Where a region is open, "region" follows,
    /// the whole path of the innermost one open. With a clock, last, "own_us" (the own time
    /// since the last line) and "own_total_us" (own_total_us()). A record without it did not
    /// finish. With a stream set (see stream()), the monitor writes it there and stops the
    /// stream. Records nothing.
    std::string end(boost::posix_time::ptime stamp) const;
    /// As end(ptime), with a system_clock stamp. Throws std::out_of_range as to_ptime() does.
    template <class Duration>
    std::string end(sys_time<Duration> stamp) const {
        return end(to_ptime(stamp));
    }
    /// Streams the record to `out`: writes record_head(labels) and every line recorded so far
    /// (the whole record as record(labels) has it, whenever the stream is set), then each line
    /// as it is recorded: every checkpoint's, every enter and leave line, the begin line of
    /// begin() and, last, the end line of end(), which stops the stream. Each line is written
    /// whole with its line break and flushed at once, so that a job killed at any moment
    /// leaves every line recorded before. With a clock (see set_clock()), the writes are the
    /// monitor's own time, begin()'s and end()'s included. Without begin() lines, the bytes written
    /// up to end() are record(labels) followed by end()'s line and "\n" (the head's peak_exact as
    /// exact() is when the stream is set). A second call replaces the stream, the new one getting
    /// the whole record; the old one gets nothing more.
    ///
    /// `out` must stay valid until the stream stops: stop_stream(), end(), another stream()
    /// call, a failed write, or the monitor's destruction or assignment (a move hands the
    /// stream to the new monitor, a copy does not stream). A child process (fork()) never
    /// writes to the stream its parent set: there it is stopped.
    ///
    /// A write that fails (`out` failed or bad after the write and its flush, or threw)
    /// stops the stream and makes stream_ok() false; nothing throws for it and the figures are
    /// untouched. With a stream, begin() and end() write to it: they are then no longer calls
    /// that only read the monitor, for concurrency. A line that cannot be built for want of
    /// memory after its checkpoint or boundary was recorded stays due, written in its place by
    /// the next call that writes. Throws std::invalid_argument for a label key given twice,
    /// std::bad_alloc, each before anything changed.
    void stream(std::ostream& out, const RecordLabels& labels = {});
    /// Stops the stream, if any: nothing more is written to it, and the ostream may go.
    void stop_stream() noexcept;
    /// Returns whether a stream is set now (see stream()).
    [[nodiscard]] bool streaming() const noexcept;
    /// Returns false once a write to the stream set last failed (the stream then stopped),
    /// until the next stream() call; true otherwise.
    [[nodiscard]] bool stream_ok() const noexcept;

    /// Returns the memory limit read at construction when Options::limits is set (its
    /// used_kib as read then); without it, a MemoryLimit that names none.
    [[nodiscard]] MemoryLimit limit() const;

    /// Returns one Phase per distinct message, in the order of first appearance over the steps
    /// of checkpoints 1 to n-1. Throws std::overflow_error as TALVEX::phases() does.
    [[nodiscard]] std::vector<Phase> phases() const;
    /// Returns the text of TALVEX::phases_text() for these phases; with a peak each line gains
    /// ", peak <KiB>K" after its resident change. Throws as phases() does.
    [[nodiscard]] std::string phases_text() const;

    /// Enters region `name` (any bytes) at `stamp`, measured now, within the innermost region
    /// open now: regions nest, and a region is known by its path, the names from the outermost
    /// down ("assemble" within "solve" and within "setup" are two regions). A checkpoint is a
    /// step of the innermost region open. Every enter and leave is a boundary as a checkpoint
    /// is: it reads the figures and, with Peak::each_step, resets the kernel's mark, so that a
    /// region's peak is exact; a checkpoint's peak is then the largest of the intervals its
    /// step holds, so the checkpoints' figures stay what they would be without regions.
    /// Records no checkpoint; the record gains an enter line. Nothing it allocates grows with
    /// the log (room for the paths, the open regions and the boundaries comes in blocks).
    void enter(const std::string& name, boost::posix_time::ptime stamp);
    /// As enter(name, stamp), with the given figures, stored as they are (NaN included).
    void enter(const std::string& name, boost::posix_time::ptime stamp, const Figures& figures);
    /// Leaves the innermost region open at `stamp`, measured now, and adds the call to its
    /// path's figures. Throws std::logic_error, recording nothing, where no region is open.
    void leave(boost::posix_time::ptime stamp);
    /// As leave(stamp), with the given figures, stored as they are (NaN included).
    void leave(boost::posix_time::ptime stamp, const Figures& figures);
    /// As leave(stamp), and throws std::logic_error, recording nothing, where the innermost
    /// region open is not named `name`.
    void leave(const std::string& name, boost::posix_time::ptime stamp);
    /// As leave(name, stamp), with the given figures, stored as they are (NaN included).
    void leave(const std::string& name, boost::posix_time::ptime stamp, const Figures& figures);
    /// As enter(name, ptime), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does, recording nothing.
    template <class Duration>
    void enter(const std::string& name, sys_time<Duration> stamp) {
        enter(name, to_ptime(stamp));
    }
    /// As leave(ptime), with a system_clock stamp. Throws std::out_of_range as to_ptime()
    /// does, recording nothing.
    template <class Duration>
    void leave(sys_time<Duration> stamp) {
        leave(to_ptime(stamp));
    }
    /// As leave(name, ptime), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does, recording nothing.
    template <class Duration>
    void leave(const std::string& name, sys_time<Duration> stamp) {
        leave(name, to_ptime(stamp));
    }
    /// Returns the number of regions open now.
    [[nodiscard]] std::size_t open_regions() const;
    /// Returns one Region per path entered, as a tree in depth-first order: each region
    /// followed by the regions within it, siblings in the order of their first enter. Throws
    /// std::overflow_error where a total leaves 64 bits of microseconds.
    [[nodiscard]] std::vector<Region> regions() const;
    /// Returns the regions' tree for people: "Regions:\n", then one line per region in the
    /// order of regions(), "<two spaces per level><name>: <total ms> ms in <calls> calls (self
    /// <ms> ms, min <ms> ms, max <ms> ms), res <+/-KiB>K[, peak <KiB>K][, limit <percent>%]
    /// [, open]\n", names written by the region names' escape rule (docs/regions.md). Throws
    /// as regions() does.
    [[nodiscard]] std::string regions_text() const;
    /// Returns the record line of region boundary `ind` (the index rule of at()), the
    /// enter or leave line record() writes for it (with a clock, "own_us" last, as a
    /// checkpoint's; a leave's "us" is the call's time less the own time inside it), without a
    /// line break: a host that streams
    /// its record writes (and flushes) it after each enter() and leave(), so that a job killed
    /// inside a region leaves a record whose last enter lines name it by its whole path.
    /// Throws std::out_of_range for an index out of range.
    [[nodiscard]] std::string region_line(std::int32_t ind) const;
    /// Returns the number of region boundaries (enters and leaves) recorded.
    [[nodiscard]] std::size_t region_boundaries() const;

    /// Returns the number of checkpoints; 0 only for a moved-from monitor.
    [[nodiscard]] std::size_t size() const noexcept;
    /// Returns checkpoint `ind` (negative counts from the end). Throws std::out_of_range for an
    /// index out of range.
    [[nodiscard]] Checkpoint at(std::int32_t ind) const;
    /// Returns the peak kept, as asked for at construction.
    [[nodiscard]] Peak peak() const noexcept;
    /// Returns true when every peak figure is the peak of its own step, as PeakUsage::exact():
    /// an each_step monitor whose every reset took effect and whose every figure was read,
    /// with no other each_step log alive beside it. False without a peak and for so_far.
    [[nodiscard]] bool exact() const noexcept;
    /// Returns the largest peak figure recorded (NaN aside), 0 without a peak: the process's
    /// peak over its life so far even where each_step's resets lowered the kernel's own.
    [[nodiscard]] double lifetime_peak_kib() const noexcept;
    /// Makes room for `n` checkpoints in all, so that none of them allocates for its own
    /// storage (messages longer than the room set aside for them aside).
    void reserve(std::size_t n);

private:
    // A host's clock as nanoseconds.
    template <class Clock>
    static std::function<std::int64_t()> own_clock_ns(Clock clock) {
        return [clock = std::move(clock)]() mutable { return detail::clock_reading_ns(clock()); };
    }

    friend struct detail::MonitorAccess; // the library's own interfaces for other languages
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace TALVEX

#endif // TALVEX_MONITOR_HPP
