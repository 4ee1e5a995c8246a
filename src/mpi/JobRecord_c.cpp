// The C interface of the job record, as JobSummary::record() writes it.
#include "CApiJob.hpp"
#include "capi/CApi.hpp"

using TALVEX::capi::guarded;
using TALVEX::capi::valid_buffer;
using TALVEX::capi::write_text;

extern "C" {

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

} // extern "C"
