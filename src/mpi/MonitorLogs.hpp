// A Monitor's checkpoints as the logs the gather takes (an ExecMon, a PeakUsage where the
// monitor keeps a peak, and its shares of the limit it follows), for the gathers of a Monitor, the
// C++ one and the C one. Private; never installed.
#ifndef TALVEX_SRC_MPI_MONITORLOGS_HPP
#define TALVEX_SRC_MPI_MONITORLOGS_HPP

#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Monitor.hpp>
#include <TALVEX/PeakUsage.hpp>

#include "mpi/JobData.hpp"

#include <new>
#include <optional>

namespace TALVEX {
namespace detail {

/// The logs of a monitor: the same checkpoints, figures and messages, and, where it follows
/// a limit it found, its share of that limit at every checkpoint.
struct MonitorLogs {
    ExecMon em;
    std::optional<PeakUsage> peak;
    std::optional<LimitShares> limits;
};

/// The logs of `mon`, or nothing if memory ran out making them: a gather then enters the
/// collective with empty_logs() and ready false, so that every rank stops alike.
std::optional<MonitorLogs> logs_of(const Monitor& mon) noexcept;

/// Empty logs (a moved-from monitor's), made when the library is loaded.
const ExecMon& empty_logs() noexcept;

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MPI_MONITORLOGS_HPP
