#ifndef TALVEX_SRC_MPI_JOBDATA_HPP
#define TALVEX_SRC_MPI_JOBDATA_HPP

// The library's own way into a JobSummary's members: the collectives of Gather.cpp fill them
// for every public form of gather(). Private; never installed.
#include <TALVEX/JobSummary.hpp>

#include <mpi.h>

namespace TALVEX {
namespace detail {

struct JobData {
    /// Gathers `mon` (and `peak`, if not null) over `comm` into `job`, as JobSummary::gather
    /// does: the nodes are the groups of `*node_comm`, or the ranks that share memory where
    /// `node_comm` is null. Collective over `comm`; throws as JobSummary::gather does.
    static void gather(JobSummary& job, const ExecMon& mon, const PeakUsage* peak, MPI_Comm comm,
                       const MPI_Comm* node_comm);
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MPI_JOBDATA_HPP
