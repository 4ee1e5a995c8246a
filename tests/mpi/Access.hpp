#ifndef TALVEX_TESTS_MPI_ACCESS_HPP
#define TALVEX_TESTS_MPI_ACCESS_HPP

// The tests' way into a JobSummary: one built from known spreads, for texts that a gather
// gives only with figures no machine has (fractions of a microsecond, ties chosen), and the
// addresses of its private members, for the layout test. The library declares this friend and
// never defines it.
#include <TALVEX/JobSummary.hpp>

#include <cstddef>
#include <utility>
#include <vector>

namespace TALVEX {
namespace detail {

struct JobSummaryAccess {
    static JobSummary make(int processes, int nodes,
                           std::vector<JobSummary::Checkpoint> checkpoints,
                           std::vector<JobSummary::Phase> phases, JobSummary::Spread peak,
                           bool peak_log, bool limits = false,
                           std::vector<JobSummary::Region> regions = {}) {
        JobSummary job;
        job.m_processes = processes;
        job.m_nodes = nodes;
        job.m_checkpoints = std::move(checkpoints);
        job.m_phases = std::move(phases);
        job.m_peak_resident_kib = peak;
        job.m_peak_log = peak_log;
        job.m_limits = limits;
        job.m_regions = std::move(regions);
        return job;
    }

    /// The offsets of the private members, in declaration order.
    static std::vector<std::size_t> member_offsets() {
        const JobSummary job;
        const auto at = [&job](const void* member) {
            return static_cast<std::size_t>(static_cast<const char*>(member) -
                                            reinterpret_cast<const char*>(&job));
        };
        return {at(&job.m_processes),
                at(&job.m_nodes),
                at(&job.m_checkpoints),
                at(&job.m_phases),
                at(&job.m_peak_resident_kib),
                at(&job.m_peak_log),
                at(&job.m_limits),
                at(&job.m_regions),
                at(&job.m_own_total_ms)};
    }
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_TESTS_MPI_ACCESS_HPP
