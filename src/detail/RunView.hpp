#ifndef TALVEX_SRC_DETAIL_RUNVIEW_HPP
#define TALVEX_SRC_DETAIL_RUNVIEW_HPP

// One run as its readers see it: its checkpoints, its phases, its regions, its peaks and its
// share of the memory limit, read where they are kept. A Monitor's storage is read through
// MonitorRun (src/run) without a copy of a checkpoint or a message; an ExecMon and a PeakUsage
// reach the same readers through LogsRun. Private; never installed.
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace TALVEX {
namespace detail {

/// One checkpoint as a reader sees it; the message is a view into the run's own storage.
struct RunPoint {
    std::string_view message;
    boost::posix_time::ptime stamp;
    double size_kib;
    double resident_kib;
    double peak_kib;    ///< as recorded (NaN for a run without a peak)
    double limit_share; ///< the limit's use over the limit; NaN without a limit or its use
};

/// One phase: the steps charged to one message (a step is charged to the message of the
/// checkpoint that ends it), its message a view into the run's own storage.
struct RunPhase {
    std::string_view message;
    std::uint64_t calls;
    std::uint64_t untimed;
    std::int64_t total_us;
    std::int64_t min_us;
    std::int64_t max_us;
    double resident_increment_kib;
    double peak_kib;
};

/// One region (a path of names, the outermost first), as Monitor::regions() has it: its own
/// name a view into the run's own storage, its depth, and the position of its parent among the
/// regions read (always before it; SIZE_MAX for none).
struct RunRegion {
    std::string_view name;
    std::size_t depth;
    std::size_t parent;
    bool open;
    std::uint64_t calls;
    std::uint64_t untimed;
    std::int64_t total_us;
    std::int64_t self_us;
    std::int64_t min_us;
    std::int64_t max_us;
    double resident_change_kib;
    double peak_kib;
    double limit_share;
};

/// What every reader of a run needs of it.
class RunView {
public:
    RunView(const RunView&) = delete;
    RunView& operator=(const RunView&) = delete;

    /// False for a moved-from Monitor, which has no checkpoints to read.
    virtual bool live() const noexcept { return true; }
    /// The checkpoints every figure can be read of.
    virtual std::size_t size() const noexcept = 0;
    /// The number of time checkpoints, which the ranks of a gather compare.
    virtual std::size_t time_count() const noexcept { return size(); }
    /// Whether the logs behind the view hold one number of checkpoints (a Monitor always does).
    virtual bool one_length() const noexcept { return true; }
    /// Checkpoint `pos`, below size().
    virtual RunPoint at(std::size_t pos) const noexcept = 0;
    /// Whether the run keeps a peak at every checkpoint.
    virtual bool keeps_peak() const noexcept = 0;
    /// Whether its peaks are one per checkpoint (a peak log beside a monitor may hold others).
    virtual bool peak_of_count() const noexcept { return true; }
    /// The largest peak recorded, as PeakUsage::lifetime_kib() has it; 0 without a peak.
    virtual double lifetime_peak_kib() const noexcept = 0;
    /// Whether the limit the shares are of is a cgroup's, whose use counts every process in it.
    virtual bool cgroup_limit() const noexcept = 0;
    /// The monitor's own time since its clock was set, in whole microseconds, which every
    /// figure of the view already leaves out; NaN for a run without a clock.
    virtual double own_total_us() const noexcept {
        return std::numeric_limits<double>::quiet_NaN();
    }
    /// Appends the phases to `out` in the order of their first steps; with `times_only` a
    /// view may leave a phase's resident change at 0 and its peak NaN where it would have to
    /// add them up (a reader that needs only the times, as the gather, pays for no more).
    /// Returns false where a phase's total left 64 bits of microseconds. Throws
    /// std::bad_alloc, and std::length_error for a log beyond what the phases can count.
    virtual bool phases(std::vector<RunPhase>& out, bool times_only) const = 0;
    /// Appends the regions to `out` as a tree in depth-first order, siblings in the order of
    /// their first enter, with the figures Monitor::regions() gives (a run without regions
    /// appends none). Returns false where a region's total left 64 bits of microseconds,
    /// appending none. Throws std::bad_alloc.
    virtual bool regions(std::vector<RunRegion>& out) const = 0;

protected:
    RunView() = default;
    ~RunView() = default;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_DETAIL_RUNVIEW_HPP
