#ifndef TALVEX_SRC_MPI_JOBDATA_HPP
#define TALVEX_SRC_MPI_JOBDATA_HPP

// The library's own way into a JobSummary's members: the collectives of Gather.cpp fill them
// for every public form of gather() and for the C interface. Private; never installed.
#include <TALVEX/JobSummary.hpp>

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TALVEX {
namespace detail {

/// A rank's share of its memory limit at every checkpoint (limit_used_kib / limit_kib; NaN
/// where the use was not read), and whether that limit is a cgroup's.
struct LimitShares {
    std::vector<double> share;
    bool cgroup = false;
};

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

/// The peak figures a gather takes beside a monitor's logs, one per checkpoint, each as it is
/// (the gather raises it to the checkpoint's resident figure): a peak log's, or figures held
/// as they are, such as a Monitor's, whose given figures a peak log cannot hold (it measures
/// where it is given a negative one).
class PeakFigures {
public:
    explicit PeakFigures(const PeakUsage& log) noexcept
        : m_log(&log), m_size(log.size()), m_lifetime(log.lifetime_kib()) {}
    PeakFigures(const std::vector<double>& figures, double lifetime_kib) noexcept
        : m_figures(&figures), m_size(figures.size()), m_lifetime(lifetime_kib) {}

    std::size_t size() const noexcept { return m_size; }
    /// The figure of checkpoint `i`, below size().
    double at(std::size_t i) const {
        return m_log != nullptr ? m_log->at(static_cast<std::int32_t>(i)).first : (*m_figures)[i];
    }
    /// The largest figure recorded, as PeakUsage::lifetime_kib() has it.
    double lifetime_kib() const noexcept { return m_lifetime; }

private:
    const PeakUsage* m_log = nullptr;
    const std::vector<double>* m_figures = nullptr;
    std::size_t m_size;
    double m_lifetime;
};

struct JobData {
    /// A summary of nothing, which gather() fills: the C interface allocates its handle with
    /// one before the collective. Allocates nothing.
    static JobSummary empty() noexcept { return JobSummary(); }

    /// Gathers `mon` (and `peak`, if not null) over `comm` into `job`, as JobSummary::gather
    /// does: the nodes are the groups of `*node_comm`, or the ranks that share memory where
    /// `node_comm` is null. `ready` false says that this rank ran out of memory before the
    /// call (the C interface's handle): the agreement then makes every rank throw
    /// std::bad_alloc, as for any allocation of the gather that failed. `limits`, if not null
    /// and of one share per checkpoint, gives this rank's shares of its limit; without them
    /// the rank has no figure of Checkpoint::limit_share. `moved_from` true says that this
    /// rank's Monitor was moved from (it passes empty logs): the agreement then makes every
    /// rank throw std::logic_error, as every other call on a moved-from monitor does.
    /// Collective over `comm`; throws as JobSummary::gather does.
    static void gather(JobSummary& job, const ExecMon& mon, const PeakFigures* peak, MPI_Comm comm,
                       const MPI_Comm* node_comm, bool ready = true,
                       const LimitShares* limits = nullptr, bool moved_from = false);
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MPI_JOBDATA_HPP
