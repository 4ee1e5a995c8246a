// The C interface of the MPI companion: a talvex_job_summary is a JobSummary, gathered once.
#include "capi/CApi.hpp"
#include "mpi/CApiJob.hpp"
#include "mpi/JobData.hpp"
#include "run/MonitorRun.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using TALVEX::capi::guarded;
using TALVEX::capi::valid_buffer;
using TALVEX::capi::write_text;

namespace {

bool mpi_running() {
    int initialized = 0;
    int finalized = 0;
    MPI_Initialized(&initialized);
    MPI_Finalized(&finalized);
    return initialized != 0 && finalized == 0;
}

// The size of talvex_job_region_info in the release that added it: a caller's struct must
// hold at least that much.
constexpr std::size_t first_job_region_info = offsetof(talvex_job_region_info, open) + sizeof(int);

talvex_job_spread spread_of(const TALVEX::JobSummary::Spread& s) {
    return {s.min, s.mean, s.max, s.sum, s.max_rank, s.no_figure};
}

} // namespace

extern "C" {

int talvex_job_summary_gather(talvex_job_summary** job, const talvex_monitor* mon, MPI_Comm comm) {
    if (job == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *job = nullptr;
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    // The handle is made before the collective, and whether it could be is settled in the
    // gather's agreement with every other reason to stop: a rank that returned NOMEM without
    // entering the collective would leave the others waiting in it. The monitor is read where
    // it is kept, with nothing to allocate. Nothing after the collective allocates, so every
    // rank returns the same status.
    std::unique_ptr<talvex_job_summary> handle(
        new (std::nothrow) talvex_job_summary{TALVEX::detail::JobData::empty()});
    const bool ready = handle != nullptr;
    // Each exception the gather documents has its status. All but MPI_STATE and INVALID for a
    // communicator come from the agreement, so every rank returns the same status; those two
    // come from local checks made before any communication, as INVALID's own checks above are.
    try {
        TALVEX::JobSummary unused = TALVEX::detail::JobData::empty();
        const TALVEX::detail::MonitorRun run(TALVEX::capi::monitor_of(*mon));
        TALVEX::detail::JobData::gather(ready ? handle->job : unused, run, comm, nullptr, ready);
    } catch (const TALVEX::detail::MpiNotRunning&) {
        return TALVEX_ERR_MPI_STATE;
    } catch (const std::invalid_argument&) {
        return TALVEX_ERR_INVALID; // comm is MPI_COMM_NULL or an intercommunicator
    } catch (const std::bad_alloc&) {
        return TALVEX_ERR_NOMEM;
    } catch (const std::overflow_error&) {
        return TALVEX_ERR_RANGE; // a phase's total beyond 64 bits of microseconds
    } catch (const std::length_error&) {
        return TALVEX_ERR_RANGE; // the names of the phases rank 0 never entered beyond 2 GiB
    } catch (const std::runtime_error&) {
        // The ranks hold different numbers of checkpoints, or an MPI call failed under an
        // error handler that returns.
        return TALVEX_ERR_MISMATCH;
    } catch (...) {
        return TALVEX_ERR_INTERNAL;
    }
    *job = handle.release();
    return TALVEX_OK;
}

int talvex_job_summary_gather_f(talvex_job_summary** job, const talvex_monitor* mon,
                                MPI_Fint comm) {
    if (job == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *job = nullptr;
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    // MPI_Comm_f2c is an MPI call like any other: before MPI_Init or after MPI_Finalize some
    // MPI libraries abort the job in it, so the state is checked first.
    if (!mpi_running()) {
        return TALVEX_ERR_MPI_STATE;
    }
    return talvex_job_summary_gather(job, mon, MPI_Comm_f2c(comm));
}

int talvex_job_summary_text(const talvex_job_summary* job, char* buf, std::size_t cap,
                            std::size_t* len) {
    if (job == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        write_text(job->job.text(), buf, cap, len);
        return static_cast<int>(TALVEX_OK);
    });
}

int talvex_job_summary_record(const talvex_job_summary* job, char* buf, std::size_t cap,
                              std::size_t* len) {
    if (job == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        write_text(job->job.record(), buf, cap, len);
        return static_cast<int>(TALVEX_OK);
    });
}

int talvex_job_summary_regions(const talvex_job_summary* job, talvex_job_region_info* regions,
                               std::size_t cap, std::size_t* count) {
    if (job == nullptr || count == nullptr || (regions == nullptr && cap > 0) ||
        (cap > 0 && regions->size < first_job_region_info)) {
        return TALVEX_ERR_INVALID;
    }
    const std::vector<TALVEX::JobSummary::Region>& list = job->job.regions();
    *count = list.size();
    // A region's parent is the nearest region before it that is less deep: from the one just
    // before, up the parents already written, so that each costs its depth at most.
    char* const first = reinterpret_cast<char*>(regions);
    const std::size_t stride = cap > 0 ? regions->size : 0;
    const auto written = [&](std::size_t k) {
        return reinterpret_cast<talvex_job_region_info*>(first + k * stride);
    };
    for (std::size_t i = 0; i < list.size() && i < cap; ++i) {
        const TALVEX::JobSummary::Region& r = list[i];
        talvex_job_region_info* info = written(i);
        const std::size_t depth = r.path.size() - 1;
        std::size_t parent = i == 0 ? SIZE_MAX : i - 1;
        while (parent != SIZE_MAX && written(parent)->depth >= depth) {
            parent = written(parent)->parent;
        }
        info->name = r.path.back().data();
        info->name_len = r.path.back().size();
        info->depth = depth;
        info->parent = parent;
        info->calls = spread_of(r.calls);
        info->total_ms = spread_of(r.total_ms);
        info->self_ms = spread_of(r.self_ms);
        info->resident_change_kib = spread_of(r.resident_change_kib);
        info->peak_kib = spread_of(r.peak_kib);
        info->limit_share = spread_of(r.limit_share);
        info->untimed = r.untimed;
        info->imbalance = r.imbalance;
        info->open = r.open;
    }
    return TALVEX_OK;
}

void talvex_job_summary_free(talvex_job_summary* job) {
    delete job;
}

} // extern "C"
