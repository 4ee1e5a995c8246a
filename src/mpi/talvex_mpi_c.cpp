// The C interface of the MPI companion: a talvex_job_summary is a JobSummary, gathered once.
#include "capi/CApi.hpp"
#include "mpi/CApiJob.hpp"
#include "mpi/JobData.hpp"

#include <memory>
#include <new>
#include <stdexcept>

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
    // The handle is allocated before the collective, and whether it could be is settled in the
    // gather's agreement with every other reason to stop: a rank that returned NOMEM without
    // entering the collective would leave the others waiting in it. Nothing after the
    // collective allocates, so every rank returns the same status.
    std::unique_ptr<talvex_job_summary> handle(
        new (std::nothrow) talvex_job_summary{TALVEX::detail::JobData::empty()});
    return guarded(TALVEX_ERR_NOMEM, [&] {
        try {
            TALVEX::JobSummary unused = TALVEX::detail::JobData::empty();
            TALVEX::detail::JobData::gather(handle != nullptr ? handle->job : unused, mon->em,
                                            nullptr, comm, nullptr, handle != nullptr);
        } catch (const std::logic_error& e) {
            if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) {
                return static_cast<int>(TALVEX_ERR_MISMATCH);
            }
            if (dynamic_cast<const std::length_error*>(&e) != nullptr ||
                dynamic_cast<const std::out_of_range*>(&e) != nullptr) {
                throw;
            }
            return static_cast<int>(TALVEX_ERR_MPI_STATE);
        } catch (const std::runtime_error&) {
            return static_cast<int>(TALVEX_ERR_MISMATCH);
        }
        *job = handle.release();
        return static_cast<int>(TALVEX_OK);
    });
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

void talvex_job_summary_free(talvex_job_summary* job) {
    delete job;
}

} // extern "C"
