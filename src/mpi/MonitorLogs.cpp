#include "mpi/MonitorLogs.hpp"

#include <TALVEX/JobSummary.hpp>

#include "monitor/MonitorAccess.hpp"
#include "mpi/JobData.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

namespace TALVEX {
namespace detail {

namespace {

MonitorLogs make_logs(const Monitor& mon) {
    const Monitor::Checkpoint first = mon.at(0);
    MonitorLogs logs{
        ExecMon(std::string(first.message), first.stamp, {first.size_kib, first.resident_kib}),
        std::nullopt, 0, std::nullopt};
    if (mon.peak() != Monitor::Peak::none) {
        // The figures as the monitor holds them: a peak log would measure the process where a
        // given figure is negative.
        logs.peak.emplace();
        logs.peak->reserve(mon.size());
        logs.peak->push_back(first.peak_kib);
        logs.lifetime_peak_kib = mon.lifetime_peak_kib();
    }
    for (std::size_t i = 1; i < mon.size(); ++i) {
        const Monitor::Checkpoint c = mon.at(static_cast<std::int32_t>(i));
        logs.em.push(std::string(c.message), c.stamp, {c.size_kib, c.resident_kib});
        if (logs.peak) {
            logs.peak->push_back(c.peak_kib);
        }
    }
    // A limit that was not found (+infinity) gives no share.
    const MemoryLimit limit = mon.limit();
    if (std::isfinite(limit.kib) && limit.kib > 0) {
        logs.limits.emplace();
        logs.limits->cgroup = limit.source.rfind("cgroup", 0) == 0;
        logs.limits->share.resize(mon.size());
        for (std::size_t i = 0; i < mon.size(); ++i) {
            logs.limits->share[i] = MonitorAccess::limit_used_kib(mon, i) / limit.kib;
        }
    }
    return logs;
}

const ExecMon& loaded_empty_logs = empty_logs();

// Gathers `mon` as its logs, settling in the agreement whether they could be made and whether
// `mon` was moved from (size() 0: such a rank enters the collective with empty logs, so that
// every rank throws std::logic_error rather than some waiting for it).
JobSummary gather_monitor(const Monitor& mon, MPI_Comm comm, const MPI_Comm* node_comm) {
    const bool moved_from = mon.size() == 0;
    const std::optional<MonitorLogs> logs = moved_from ? std::nullopt : logs_of(mon);
    JobSummary job = JobData::empty();
    // A rank that ran out of memory passes no logs and no peak log; the agreement stops every
    // rank on its memory before it looks at who passed a peak log.
    const std::optional<PeakFigures> peak = logs ? logs->peak_figures() : std::nullopt;
    const LimitShares* limits = logs && logs->limits ? &*logs->limits : nullptr;
    JobData::gather(job, logs ? logs->em : empty_logs(), peak ? &*peak : nullptr, comm, node_comm,
                    moved_from || logs.has_value(), limits, moved_from);
    return job;
}

} // namespace

std::optional<MonitorLogs> logs_of(const Monitor& mon) noexcept {
    try {
        return make_logs(mon);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

const ExecMon& empty_logs() noexcept {
    static const ExecMon empty = [] {
        ExecMon made("", TimeKeeper::ptime(), {0, 0});
        ExecMon taken(std::move(made));
        return made;
    }();
    return empty;
}

} // namespace detail

JobSummary JobSummary::gather(const Monitor& mon, MPI_Comm comm) {
    return detail::gather_monitor(mon, comm, nullptr);
}

JobSummary JobSummary::gather(const Monitor& mon, MPI_Comm comm, MPI_Comm node_comm) {
    return detail::gather_monitor(mon, comm, &node_comm);
}

} // namespace TALVEX
