#ifndef TALVEX_JOBSUMMARY_HPP
#define TALVEX_JOBSUMMARY_HPP

#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Export.hpp>

#include <mpi.h>

#include <string>
#include <vector>

namespace TALVEX {

/// The spread of every checkpoint of an MPI job over all its processes and nodes.
///
/// Each process keeps its own ExecMon; gather() joins them with collective reductions, so that
/// every rank gets the same summary. Times are differences of each rank's own stamps, so the
/// clocks of different nodes never need to agree. Memory and communication per rank grow with
/// the number of checkpoints, not with the number of ranks.
///
/// Part of the optional companion library talvex_mpi (target talvex::mpi).
class TALVEX_API JobSummary {
public:
    /// One figure over all processes.
    struct Spread {
        double min;   ///< the smallest value of any process
        double mean;  ///< sum / number of processes
        double max;   ///< the largest value of any process
        double sum;   ///< the sum over all processes
        int max_rank; ///< the lowest rank (in the communicator gathered over) holding `max`
    };

    /// One checkpoint over all processes.
    struct Checkpoint {
        std::string message;          ///< rank 0's message of this checkpoint
        Spread from_start_ms;         ///< each rank's ms since its own checkpoint 0
        Spread this_ms;               ///< each rank's ms since its previous checkpoint
        Spread size_kib;              ///< each rank's total program size
        Spread resident_kib;          ///< each rank's resident size
        double node_resident_kib_max; ///< the largest sum of resident_kib over one node's ranks
    };

    /// Gathers the checkpoints of `mon` over `comm`, grouping ranks into nodes by shared memory
    /// (MPI_Comm_split_type with MPI_COMM_TYPE_SHARED). Collective over `comm`: every rank
    /// must call it, and every rank returns the same summary.
    /// Throws std::logic_error if MPI is not initialised or already finalised, and
    /// std::runtime_error, on every rank alike, if the ranks hold different numbers of
    /// checkpoints (or one monitor's two logs differ in length).
    static JobSummary gather(const ExecMon& mon, MPI_Comm comm);

    /// As gather(mon, comm), with the nodes given by `node_comm`: each rank passes the
    /// communicator of its own group (a NUMA domain, say). The groups must partition `comm`;
    /// otherwise every rank throws std::invalid_argument. `node_comm` is only inspected,
    /// never communicated on.
    static JobSummary gather(const ExecMon& mon, MPI_Comm comm, MPI_Comm node_comm);

    /// Returns the number of processes gathered over.
    int processes() const noexcept { return m_processes; }

    /// Returns the number of nodes the processes ran on.
    int nodes() const noexcept { return m_nodes; }

    /// Returns every checkpoint, in order.
    const std::vector<Checkpoint>& checkpoints() const noexcept { return m_checkpoints; }

    /// Returns the spread of each rank's peak resident set over its life so far, in KiB
    /// (getrusage's ru_maxrss at the time of gather()).
    Spread peak_resident_kib() const noexcept { return m_peak_resident_kib; }

    /// Returns the report: "Job summary: <P> processes on <N> nodes", a legend line, then for
    /// every checkpoint a "TICK: " line and a "MEM: " line with the spreads, and a last
    /// "Peak resident: " line; every line ends with "\n". Numbers are written as the core
    /// reports write them.
    std::string text() const;

private:
    JobSummary() = default;

    int m_processes = 0;
    int m_nodes = 0;
    std::vector<Checkpoint> m_checkpoints;
    Spread m_peak_resident_kib{};
};

} // namespace TALVEX

#endif // TALVEX_JOBSUMMARY_HPP
