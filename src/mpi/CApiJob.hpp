// The job summary behind the C interface's opaque handle. Private; never installed.
#ifndef TALVEX_SRC_MPI_CAPIJOB_HPP
#define TALVEX_SRC_MPI_CAPIJOB_HPP

#include <TALVEX/JobSummary.hpp>
#include <TALVEX/talvex_mpi.h>

struct talvex_job_summary {
    TALVEX::JobSummary job;
};

#endif // TALVEX_SRC_MPI_CAPIJOB_HPP
