#ifndef TALVEX_SRC_MPI_JOBDATA_HPP
#define TALVEX_SRC_MPI_JOBDATA_HPP

// The library's own way into a JobSummary's members: the collectives of Gather.cpp fill them
// for every public form of gather() and for the C interface. Private; never installed.
#include <TALVEX/JobSummary.hpp>

#include "detail/RunView.hpp"

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TALVEX {
namespace detail {

/// The first checkpoint of `checkpoints` with the largest limit_share.max, or
/// checkpoints.size() where no rank has a share anywhere: the text's "Limit:" line and the
/// record's "limit_highest".
inline std::size_t highest_share(const std::vector<JobSummary::Checkpoint>& checkpoints) {
    std::size_t best = checkpoints.size();
    for (std::size_t i = 0; i < checkpoints.size(); ++i) {
        const JobSummary::Spread& s = checkpoints[i].limit_share;
        if (s.max_rank >= 0 &&
            (best == checkpoints.size() || s.max > checkpoints[best].limit_share.max)) {
            best = i;
        }
    }
    return best;
}

struct JobData {
    /// A summary of nothing, which gather() fills: the C interface allocates its handle with
    /// one before the collective. Allocates nothing.
    static JobSummary empty() noexcept { return JobSummary(); }

    /// Gathers `run` over `comm` into `job`, as JobSummary::gather does: the nodes are the
    /// groups of `*node_comm`, or the ranks that share memory where `node_comm` is null.
    /// `ready` false says that this rank ran out of memory before the call (the C interface's
    /// handle): the agreement then makes every rank throw std::bad_alloc, as for any
    /// allocation of the gather that failed. A run that is not live (a moved-from Monitor's)
    /// makes every rank throw std::logic_error, as every other call on a moved-from monitor
    /// does. Collective over `comm`; throws as JobSummary::gather does.
    static void gather(JobSummary& job, const RunView& run, MPI_Comm comm,
                       const MPI_Comm* node_comm, bool ready = true);
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MPI_JOBDATA_HPP
