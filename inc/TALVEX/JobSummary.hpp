#ifndef TALVEX_JOBSUMMARY_HPP
#define TALVEX_JOBSUMMARY_HPP

#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Export.hpp>
#include <TALVEX/Monitor.hpp>
#include <TALVEX/PeakUsage.hpp>

#include <mpi.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace TALVEX {

namespace detail {
struct JobData;
struct JobSummaryAccess;
} // namespace detail

/// The spread of every checkpoint of an MPI job over all its processes and nodes.
///
/// Each process keeps its own ExecMon; gather() joins them with collective reductions, so that
/// every rank gets the same summary. Times are differences of each rank's own stamps, so the
/// clocks of different nodes never need to agree. Memory and communication per rank grow with
/// the number of checkpoints, phases and regions, not with the number of ranks.
///
/// It belongs to the optional companion library talvex_mpi (target talvex::mpi), whose SOVERSION is
/// its own: the layout of these types is part of its ABI.
class TALVEX_API JobSummary {
public:
    /// One figure over all processes. A process whose figure is NaN (a special stamp gives
    /// NaN times; a host may supply NaN sizes) has none: it is left out of the minimum, mean,
    /// maximum and sum, and counted in `no_figure`.
    struct Spread {
        double min;    ///< the smallest value of the processes that have one
        double mean;   ///< the mean over those processes, always between min and max
        double max;    ///< the largest value of those processes
        double sum;    ///< the sum over those processes, rounded once from the exact sum
                       ///< (inf where it exceeds a double)
        int max_rank;  ///< the lowest rank (in the communicator gathered over) holding `max`;
                       ///< -1 where no process has a figure
        int no_figure; ///< the number of processes without a figure; where it is every
                       ///< process, min, mean, max and sum are NaN
    };

    /// One checkpoint over all processes. The limit's figures, last, default to "no figure", so
    /// that a checkpoint written member by member without them has none.
    struct Checkpoint {
        std::string message;  ///< rank 0's message of this checkpoint
        bool messages_agree;  ///< whether every rank gave this checkpoint the same message
        Spread from_start_ms; ///< each rank's ms since its own checkpoint 0 (whole microseconds)
        Spread this_ms;       ///< each rank's ms since its previous checkpoint (whole microseconds)
        Spread size_kib;      ///< each rank's total program size
        Spread resident_kib;  ///< each rank's resident size
        double node_resident_kib_max; ///< the largest sum of resident_kib over one node's ranks
        Spread peak_kib;              ///< each rank's peak resident size; NaN without a peak log
        double node_peak_kib_max; ///< the largest sum of peak_kib over one node; NaN without one
        /// Each rank's share of its memory limit, limit_used_kib / limit_kib, from 0 to 1 (may
        /// pass 1 where the use outgrew the limit), of a Monitor gathered with Options::limits.
        /// A rank without a limit (or gathered as an ExecMon), or whose use was not read, has
        /// no figure.
        Spread limit_share = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::quiet_NaN(),
                              -1,
                              0};
        /// The largest share of one node among the ranks whose limit is a cgroup's: a cgroup's
        /// use already counts all its processes, so the ranks of one cgroup count it once, and
        /// a node's share is the largest of its ranks'. NaN where no rank's limit is a cgroup's.
        double node_limit_share_max = std::numeric_limits<double>::quiet_NaN();
        /// The node of limit_share.max_rank, numbered from 0 in the order of each node's lowest
        /// rank (the node of rank 0 is node 0); -1 where no rank has a share.
        int limit_share_max_node = -1;
    };

    /// One phase (the checkpoints that share a message) over all processes.
    struct Phase {
        std::string message; ///< the message that names the phase
        /// Each rank's total of its timed steps in the phase: 0 on a rank that never entered
        /// it; no figure on a rank that entered it but timed none of its steps (every one has a
        /// special stamp). `max_rank` is the lowest rank holding the largest total among the
        /// ranks that entered the phase (-1 if none of them has a figure): where all of those
        /// totals are below 0, `max` is the 0 of the ranks that never entered it, and
        /// `max_rank` names the rank that entered with the largest total all the same.
        Spread total_ms;
        Spread calls;          ///< each rank's number of steps in the phase (0 if none)
        std::uint64_t untimed; ///< the steps left out of the totals, summed over the ranks
        double imbalance;      ///< total_ms.max / total_ms.mean; NaN where the mean is 0 or below
    };

    /// One region of a TALVEX::Monitor (see Monitor::regions()) over all processes: every path
    /// some rank has, each rank's figures of it as that rank's Monitor::regions() gives them. A
    /// rank without the path has no figure in any of its spreads (so `calls.no_figure` counts
    /// the ranks without it); a rank that has it without a timed call (its first call still
    /// open, or every call with a special stamp) has no time figure, and one that left no call
    /// yet no resident change.
    struct Region {
        std::vector<std::string> path; ///< the names from the outermost region down, byte-exact
        Spread calls;                  ///< each rank's calls left of the region
        Spread total_ms;               ///< each rank's time of its timed calls (whole microseconds)
        Spread self_ms; ///< each rank's total_ms less that of the regions directly within it
        Spread resident_change_kib; ///< each rank's resident change over its calls
        Spread peak_kib;            ///< each rank's peak within the region; NaN without a peak
        Spread limit_share;         ///< each rank's highest share of its memory limit within it
        std::uint64_t untimed;      ///< the calls left out of the times, summed over the ranks
        /// total_ms.max / total_ms.mean, over the ranks with a time figure: how much the others
        /// waited for total_ms.max_rank; NaN where the mean is 0 or below.
        double imbalance;
        int open; ///< the ranks on which the region is open at the time of gather()
    };

    /// Gathers the checkpoints and the phases of `mon` over `comm`, grouping ranks into nodes
    /// by shared memory (MPI_Comm_split_type with MPI_COMM_TYPE_SHARED). Collective over
    /// `comm`: every rank must call it, and every rank returns the same summary, or every rank
    /// throws. The peak figures of the checkpoints are NaN (see the form with a PeakUsage).
    ///
    /// Phases (TALVEX::phases(mon) on each rank) are matched across ranks by their exact
    /// message: rank 0's phases come first, in its order, then those no rank 0 phase matches,
    /// in rank order (each rank's in its own order, each message once). A rank that never
    /// entered a phase counts 0 calls and 0 ms in it. Every sum and mean is rounded once
    /// from the exact sum of the ranks' figures, whatever order the reductions take.
    ///
    /// Throws std::logic_error if MPI is not initialised or already finalised;
    /// std::invalid_argument if `comm` is an intercommunicator or null; std::runtime_error if
    /// the ranks hold different numbers of checkpoints or a monitor's two logs differ in
    /// length; std::overflow_error if a phase's total on some rank leaves the range of 64 bits
    /// of microseconds (or a region's, gathering a Monitor); std::length_error if the names of
    /// the phases (or the paths of the regions) rank 0 never entered take more than 2 GiB in
    /// all; std::bad_alloc if any rank runs out of memory. All but the first two
    /// are thrown on every rank alike, and no rank is left waiting in a collective call. An MPI
    /// call that fails (under an error handler that returns, such as MPI_ERRORS_RETURN) throws
    /// std::runtime_error on the rank where it failed; the other ranks may then be left waiting
    /// in the collective, as with any MPI collective.
    static JobSummary gather(const ExecMon& mon, MPI_Comm comm);

    /// As gather(mon, comm), with the nodes given by `node_comm`: each rank passes the
    /// communicator of its own group (a NUMA domain, say). The groups must partition `comm`;
    /// otherwise (or if `node_comm` is an intercommunicator on any rank) every rank throws
    /// std::invalid_argument. `node_comm` is only inspected, never communicated on.
    static JobSummary gather(const ExecMon& mon, MPI_Comm comm, MPI_Comm node_comm);

    /// As gather(mon, comm), with each rank's peak log `peak` (recorded beside `mon`, one
    /// figure per checkpoint): every checkpoint also gets `peak_kib`, the spread of the ranks'
    /// figures, and `node_peak_kib_max`, the largest sum of them over one node (an upper bound
    /// of the node's peak, since the ranks need not peak at the same moment). Every rank must
    /// pass a peak log; if on some rank `peak.size()` differs from the monitor's number of
    /// checkpoints, or some ranks call the form without one, every rank throws
    /// std::invalid_argument. Throws otherwise as gather(mon, comm) does.
    static JobSummary gather(const ExecMon& mon, const PeakUsage& peak, MPI_Comm comm);

    /// As gather(mon, comm) for the checkpoints of a TALVEX::Monitor, with its peaks when it
    /// keeps them: the same result as gathering the ExecMon and PeakUsage that hold the same
    /// checkpoints and figures, and, for a monitor with Options::limits that found a limit,
    /// each checkpoint's share of that limit (Checkpoint::limit_share). Each peak figure is the
    /// one the monitor's record has, raised to its checkpoint's resident figure: a negative
    /// given peak is never taken for a request to measure. Collective over `comm`; throws as
    /// gather(mon, peak, comm) does (every rank must keep a peak, or none), and std::logic_error on
    /// every rank if any rank's monitor was moved from. Its regions (Monitor::regions(), read as
    /// the monitor computes them) are gathered too: see regions().
    static JobSummary gather(const Monitor& mon, MPI_Comm comm);

    /// As gather(mon, comm) for a Monitor, with the nodes given by `node_comm` as in
    /// gather(mon, comm, node_comm).
    static JobSummary gather(const Monitor& mon, MPI_Comm comm, MPI_Comm node_comm);

    /// As gather(mon, peak, comm), with the nodes given by `node_comm` as in
    /// gather(mon, comm, node_comm).
    static JobSummary gather(const ExecMon& mon, const PeakUsage& peak, MPI_Comm comm,
                             MPI_Comm node_comm);

    /// Returns the number of processes gathered over.
    int processes() const noexcept { return m_processes; }

    /// Returns the number of nodes the processes ran on.
    int nodes() const noexcept { return m_nodes; }

    /// Returns every checkpoint, in order.
    [[nodiscard]] const std::vector<Checkpoint>& checkpoints() const noexcept {
        return m_checkpoints;
    }

    /// Returns the phases: rank 0's in its order of first appearance, then the others' (see
    /// gather()). Empty for a monitor with fewer than two checkpoints.
    [[nodiscard]] const std::vector<Phase>& phases() const noexcept { return m_phases; }

    /// Returns the regions, as a tree in depth-first order, each followed by the regions within
    /// it: siblings in the order of their first enter on the lowest rank that has them (rank
    /// 0's tree in its own order, then the paths it lacks, a rank's at a time). Empty when no
    /// rank entered a region, and when gathered from an ExecMon.
    [[nodiscard]] const std::vector<Region>& regions() const noexcept { return m_regions; }

    /// Returns the spread of each rank's peak resident set over its life so far, in KiB: on
    /// each rank the largest of the kernel's high-water mark at the time of gather() (VmHWM
    /// in /proc/self/status; left out where it cannot be read), every resident figure of the
    /// rank's monitor and, when gathered with one, every figure of its peak log and its
    /// lifetime_kib(). So it never reads below a checkpoint's figure. (getrusage's ru_maxrss
    /// is not used: it may hold the peak of a program that exec'd this one.) `sum` is an upper
    /// bound of the job's peak, since the ranks need not peak at the same moment.
    Spread peak_resident_kib() const noexcept { return m_peak_resident_kib; }

    /// Returns the spread of each rank's own time in ms, from whole microseconds: the time its
    /// Monitor's calls took by the clock it was given (Monitor::own_total_us()), which every
    /// checkpoint's times, phase and region above already leave out. A rank without a clock
    /// (every rank gathered from an ExecMon) has no figure.
    Spread own_total_ms() const noexcept { return m_own_total_ms; }

    /// Returns the report, every line ending with "\n": "Job summary: <P> processes on <N>
    /// nodes", a legend line, a "TICK: " and a "MEM: " line for every checkpoint, a
    /// "Peak resident: " line, and "Phases:" with one "PHASE: " line per phase, longest mean
    /// total first. Where some rank has a share of its memory limit (Checkpoint::limit_share),
    /// "Limit: highest share <percent>% (rank r, node n) at checkpoint k <message>" comes
    /// before the "Peak resident: " line, for the first checkpoint with the largest share.
    /// Milliseconds carry three decimals up to 2^53 microseconds, sizes are
    /// written in full, a spread some ranks have no figure for is followed by "(no figure on
    /// <k> ranks)", an imbalance that is NaN is written "-", and nothing depends on the global
    /// locale (docs/formats.md pins the grammar). Where some rank has a region, "Regions:"
    /// follows the phases, with one line per region of regions(), indented two spaces per
    /// level, its name escaped as Monitor::regions_text() writes it. Where some rank's monitor
    /// has a clock, "Own time: " and the spread of own_total_ms() comes last. May throw
    /// std::bad_alloc.
    [[nodiscard]] std::string text() const;

    /// Returns the same figures as JSON Lines: a head line {"talvex":"job","version":1,...},
    /// one line per checkpoint, one per phase, and a last line with the peak resident set;
    /// every spread carries its "no_figure" count, every phase its "untimed" steps. Numbers
    /// follow the record's number rule; NaN and infinite figures are null, and so is a
    /// max_rank of -1. Where some rank has a share of its memory limit, every checkpoint line
    /// gains "limit_share", "node_limit_share_max" and "limit_share_max_node", and the last
    /// line "limit_highest" (the text's "Limit:" line). Where some rank has a region, one
    /// {"region":<path>,...} line per region of regions() comes before the last line, the path
    /// written as the monitor's record writes it. Where some rank's monitor has a clock, the last
    /// line gains "own_total_ms", the spread of own_total_ms(). May throw std::bad_alloc.
    [[nodiscard]] std::string record() const;

private:
    friend struct detail::JobData;
    friend struct detail::JobSummaryAccess;

    JobSummary() = default;

    int m_processes = 0;
    int m_nodes = 0;
    std::vector<Checkpoint> m_checkpoints;
    std::vector<Phase> m_phases;
    Spread m_peak_resident_kib{};
    bool m_peak_log = false; // whether the peak figures of the checkpoints were gathered
    bool m_limits = false;   // whether some rank has a share of its limit at some checkpoint
    std::vector<Region> m_regions;
    // Each rank's own time; no figure on any rank until gathered.
    Spread m_own_total_ms{std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::quiet_NaN(),
                          -1,
                          0};
};

} // namespace TALVEX

#endif // TALVEX_JOBSUMMARY_HPP
