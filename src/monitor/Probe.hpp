// What a monitor measures with: the files it reads (shared with the other monitors of the
// process), the limit it follows, and the peak's bookkeeping, as PeakUsage keeps it, with the
// each_step reset of the kernel's mark. Private; never installed.
#ifndef TALVEX_SRC_MONITOR_PROBE_HPP
#define TALVEX_SRC_MONITOR_PROBE_HPP

#include <TALVEX/Monitor.hpp>

#include "detail/ProcFile.hpp"
#include "limits/LimitsReader.hpp"
#include "monitor/LimitFollower.hpp"
#include "monitor/Records.hpp"
#include "monitor/SharedFiles.hpp"
#include "peak/StepReset.hpp"

#include <cstdint>

namespace TALVEX {
namespace detail {

class Probe {
public:
    // Reads the limit with Options::limits where `read_limit`, else takes `read`.
    Probe(const Monitor::Options& options, const LimitFiles& read, bool read_limit);
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe();

    // Takes the peak's bookkeeping of `other`, the probe of the monitor this one's is a copy
    // of.
    void copy_peak_state(const Probe& other) noexcept;

    // Counts an each_step monitor in, resetting from its first checkpoint on.
    void start_each_step() noexcept;

    // The figures now; NaN for each that could not be read.
    Monitor::Figures measure() noexcept;

    // What the limit counts now (the figure its share is taken of), and the OOM kill count
    // plus 1 (0 if unread), into `r`, and the raw use into `raw`. For RLIMIT_AS the use is the
    // total size read with the checkpoint's other figures.
    void measure_limit(double size_kib, Record& r, double& raw) noexcept;

    // Resets the kernel's mark after a checkpoint of an each_step monitor; see Probe.cpp.
    void reset_mark(bool measured_now) noexcept;

    // Whether the peaks of an each_step monitor are exact so far.
    bool exact() const noexcept;

    // The OOM kills now, as LimitFollower::oom_kills() reads them.
    std::int64_t oom_kills() const noexcept { return m_limit_follower.oom_kills(m_limit); }

    const LimitFiles& limit() const noexcept { return m_limit; }

private:
    StatusFigures read_status() noexcept;
    StepReset step_reset() noexcept;

    Monitor::Peak m_peak;
    bool m_limits;
    LimitFiles m_limit;             // read once at construction, with Options::limits
    FileRef m_statm;                // without a peak
    FileRef m_status;               // with one
    FileRef m_clear_refs;           // with each_step
    LimitFollower m_limit_follower; // reads what the limit counts, with Options::limits
    std::int64_t m_page_kib = 4;

    // The peak, as PeakUsage keeps it (the fields of step_reset()).
    bool m_counted = false;   // holds a place in the count of each_step logs
    bool m_alone = false;     // no other each_step log was alive when it joined
    bool m_resetting = false; // every reset so far took effect
    bool m_all_read = true;   // every measured peak figure was read
    std::uint64_t m_joined = 0;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_PROBE_HPP
