// What the library's interfaces for other languages need of a Monitor beyond its public
// calls: messages as byte ranges (so that any bytes pass, with no copy into a std::string
// first), the report lines without the peak line and each checkpoint's use of the limit. Private;
// never installed.
#ifndef TALVEX_SRC_MONITOR_MONITORACCESS_HPP
#define TALVEX_SRC_MONITOR_MONITORACCESS_HPP

#include <TALVEX/Export.hpp>
#include <TALVEX/Monitor.hpp>

#include "detail/RunView.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace TALVEX {
namespace detail {

struct OwnClock;

struct MonitorAccess {
    /// The monitor's clock and own time, for a call of another language's interface that
    /// stamps its whole work (its texts too). Throws std::logic_error for a moved-from monitor.
    static OwnClock* own_clock(Monitor& mon);

    /// Monitor::checkpoint(msg, stamp), or checkpoint(msg, stamp, *figures) when `figures` is
    /// given, with the message as a byte range.
    static std::size_t checkpoint(Monitor& mon, std::string_view msg,
                                  const boost::posix_time::ptime& stamp,
                                  const Monitor::Figures* figures);
    /// ExecMon's two report lines of checkpoint `ind`, without the peak line.
    static void append_report(const Monitor& mon, std::int32_t ind, std::string& text);
    /// "PEAK: res=<KiB>K <message>" of checkpoint `ind`.
    static void append_peak_line(const Monitor& mon, std::int32_t ind, std::string& text);
    /// What the monitor's limit counted at checkpoint `pos` (0 to size() - 1), the record
    /// line's "limit_used_kib": NaN without Options::limits or where it was not read. Exported,
    /// for the MPI companion's gather of a Monitor. Throws std::out_of_range for a `pos` out of
    /// range, std::logic_error for a moved-from monitor.
    TALVEX_API static double limit_used_kib(const Monitor& mon, std::size_t pos);
    /// Monitor::begin() with the message as a byte range: the line appended to `text` (and
    /// written to the stream, if one is set).
    static void append_begin(const Monitor& mon, std::string_view msg,
                             const boost::posix_time::ptime& stamp, std::string& text);
    /// Monitor::stream() to descriptor `fd` (the host's; never closed), written with write(2):
    /// each line whole, through EINTR and short counts, a descriptor that would block waited
    /// for with poll(). Throws as Monitor::stream() does.
    static void stream_fd(Monitor& mon, int fd, const RecordLabels& labels);
    /// The errno of the write(2) that stopped a descriptor's stream; 0 where none failed.
    static int stream_error(const Monitor& mon) noexcept;
    /// The record line of checkpoint `ind` (the index rule of Monitor::at()) and a line break,
    /// appended to `text`. Throws std::out_of_range for an index out of range.
    static void append_record_line(const Monitor& mon, std::int32_t ind, std::string& text);

    /// Checkpoint `ind` (the index rule of Monitor::at()) with the limit's use beside it.
    struct CheckpointView {
        Monitor::Checkpoint checkpoint; ///< as Monitor::at() gives it
        double limit_used_kib;          ///< as limit_used_kib() gives it
    };
    /// Checkpoint `ind` as a view into the monitor. Throws std::out_of_range for an index out of
    /// range, std::logic_error for a moved-from monitor.
    static CheckpointView checkpoint_at(const Monitor& mon, std::int32_t ind);

    /// A phase as the monitor keeps it: Monitor::Phase's figures, the message a view into the
    /// monitor that stays valid as long as the monitor (messages are never moved).
    using PhaseView = RunPhase;
    /// Calls `visit(context, phase)` for every phase, in the order of Monitor::phases(), and
    /// returns their number; with `visit` null it only counts them. Nothing is copied or
    /// allocated, so the cost grows with the phases, not the checkpoints. Throws
    /// std::overflow_error as Monitor::phases() does, before visiting any, and
    /// std::logic_error for a moved-from monitor.
    TALVEX_API static std::size_t phases(const Monitor& mon, void (*visit)(void*, const PhaseView&),
                                         void* context);

    /// Monitor::enter(name, stamp), measured now, with the name as a byte range.
    static void enter(Monitor& mon, std::string_view name, const boost::posix_time::ptime& stamp,
                      const Monitor::Figures* figures);
    /// Monitor::leave(stamp), or leave(*name, stamp) when `name` is given, measured now, with
    /// the name as a byte range. Throws std::logic_error as those do.
    static void leave(Monitor& mon, const std::string_view* name,
                      const boost::posix_time::ptime& stamp, const Monitor::Figures* figures);

    /// A region as the monitor keeps it, in the order of Monitor::regions(): its own name (a
    /// view into the monitor, valid as long as it), its depth, the position of its parent in
    /// that order (or SIZE_MAX for none) and its figures.
    struct RegionView {
        std::string_view name;
        std::size_t depth;
        std::size_t parent;
        bool open;
        std::uint64_t calls, untimed;
        std::int64_t total_us, self_us, min_us, max_us;
        double resident_change_kib, peak_kib, limit_share;
    };
    /// Calls `visit(context, region)` for every region and returns their number; with `visit`
    /// null it only counts them. Throws std::overflow_error as Monitor::regions() does, before
    /// visiting any, and std::bad_alloc. Exported, for the MPI companion's gather of a Monitor.
    TALVEX_API static std::size_t regions(const Monitor& mon,
                                          void (*visit)(void*, const RegionView&), void* context);

    /// Checkpoint `pos` (below size(), unchecked) as a reader of the run sees it, its share of
    /// the limit taken of limit_kib(), its stamp less the monitor's own time before it (with a
    /// clock), so that the difference of two stamps is the time of the interval between them.
    /// Exported, for the MPI companion's gather.
    TALVEX_API static RunPoint point_at(const Monitor& mon, std::size_t pos) noexcept;
    /// The limit the monitor follows in KiB, as limit().kib without a copy of its source:
    /// +infinity without Options::limits or where none was found. 0 for a moved-from monitor.
    TALVEX_API static double limit_kib(const Monitor& mon) noexcept;
    /// Monitor::own_total_us() as a double, NaN for a monitor without a clock or moved from.
    /// Exported, for the MPI companion's gather.
    TALVEX_API static double own_total_us(const Monitor& mon) noexcept;
    /// Whether the limit the monitor follows is a cgroup's (its use read from the cgroup's
    /// files), whose use counts every process in the cgroup. False for a moved-from monitor.
    TALVEX_API static bool limit_is_cgroup(const Monitor& mon) noexcept;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_MONITORACCESS_HPP
