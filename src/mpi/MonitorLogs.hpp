// A Monitor's checkpoints as the logs the gather takes (an ExecMon, its peak figures where the
// monitor keeps a peak, and its shares of the limit it follows), for the gathers of a Monitor, the
// C++ one and the C one. Private; never installed.
#ifndef TALVEX_SRC_MPI_MONITORLOGS_HPP
#define TALVEX_SRC_MPI_MONITORLOGS_HPP

#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Monitor.hpp>

#include "mpi/JobData.hpp"

#include <new>
#include <optional>
#include <vector>

namespace TALVEX {
namespace detail {

/// The logs of a monitor: the same checkpoints, figures and messages, and, where it follows
/// a limit it found, its share of that limit at every checkpoint.
struct MonitorLogs {
    ExecMon em;
    /// Where the monitor keeps a peak: its figures as they are, a negative given one included
    /// (the gather, as the record, raises each to its checkpoint's resident figure), and its
    /// lifetime peak.
    std::optional<std::vector<double>> peak;
    double lifetime_peak_kib = 0;
    std::optional<LimitShares> limits;

    /// The peak figures, or null without a peak.
    std::optional<PeakFigures> peak_figures() const {
        if (!peak) {
            return std::nullopt;
        }
        return PeakFigures(*peak, lifetime_peak_kib);
    }
};

/// The logs of `mon`, which was not moved from (size() > 0), or nothing if memory ran out
/// making them: a gather then enters the collective with empty_logs() and ready false, so
/// that every rank stops alike.
std::optional<MonitorLogs> logs_of(const Monitor& mon) noexcept;

/// Empty logs (a moved-from monitor's), made when the library is loaded.
const ExecMon& empty_logs() noexcept;

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MPI_MONITORLOGS_HPP
