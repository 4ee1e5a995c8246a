#ifndef TALVEX_SRC_MPI_JOBDATA_HPP
#define TALVEX_SRC_MPI_JOBDATA_HPP

// The library's own way into a JobSummary's members: the collectives of Gather.cpp fill them
// for every public form of gather() and for the C interface. Private; never installed.
#include <TALVEX/JobSummary.hpp>

#include <mpi.h>

namespace TALVEX {
namespace detail {

struct JobData {
    /// A summary of nothing, which gather() fills: the C interface allocates its handle with
    /// one before the collective. Allocates nothing.
    static JobSummary empty() noexcept { return JobSummary(); }

    /// Gathers `mon` (and `peak`, if not null) over `comm` into `job`, as JobSummary::gather
    /// does: the nodes are the groups of `*node_comm`, or the ranks that share memory where
    /// `node_comm` is null. `ready` false says that this rank ran out of memory before the
    /// call (the C interface's handle): the agreement then makes every rank throw
    /// std::bad_alloc, as for any allocation of the gather that failed. Collective over
    /// `comm`; throws as JobSummary::gather does.
    static void gather(JobSummary& job, const ExecMon& mon, const PeakUsage* peak, MPI_Comm comm,
                       const MPI_Comm* node_comm, bool ready = true);
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MPI_JOBDATA_HPP
