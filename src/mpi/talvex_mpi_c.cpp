// The C interface of the MPI companion: a talvex_job_summary is a JobSummary, gathered once.
#include "capi/CApi.hpp"
#include "mpi/CApiJob.hpp"

#include <stdexcept>

using TALVEX::capi::guarded;
using TALVEX::capi::valid_buffer;
using TALVEX::capi::write_text;

extern "C" {

int talvex_job_summary_gather(talvex_job_summary** job, const talvex_monitor* mon, MPI_Comm comm) {
    if (job == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *job = nullptr;
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    // JobSummary::gather throws the same exception on every rank, so every rank returns the
    // same status.
    return guarded(TALVEX_ERR_NOMEM, [&] {
        try {
            *job = new talvex_job_summary{TALVEX::JobSummary::gather(mon->em, comm)};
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
        return static_cast<int>(TALVEX_OK);
    });
}

int talvex_job_summary_gather_f(talvex_job_summary** job, const talvex_monitor* mon,
                                MPI_Fint comm) {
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
