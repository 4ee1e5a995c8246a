/* The C interface of the MPI companion talvex_mpi: the spread of every checkpoint of a job
 * over all its processes, gathered once (collective), then written as often as needed by
 * local calls, so that a buffer too small never repeats a collective. C99; usable from C++.
 * Texts are written as in <TALVEX/talvex.h>, with its statuses. */
#ifndef TALVEX_TALVEX_MPI_H
#define TALVEX_TALVEX_MPI_H

#include <TALVEX/talvex.h>

#include <mpi.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A job summary gathered over the ranks of a communicator.
typedef struct talvex_job_summary talvex_job_summary;

/// Gathers the checkpoints of `mon` over `comm` into `*job`, grouping ranks into nodes by
/// shared memory. Collective over `comm`: every rank calls it, and every rank gets the same
/// summary. Returns TALVEX_OK, TALVEX_ERR_INVALID (`job` or `mon` NULL, or `comm`
/// MPI_COMM_NULL or an intercommunicator; then the call does not communicate, so every rank
/// must pass valid arguments), TALVEX_ERR_MPI_STATE (MPI not initialised or finalised; not
/// communicated either), TALVEX_ERR_MISMATCH (the ranks hold different numbers of
/// checkpoints, on every rank alike; also a failed MPI call under an error handler that
/// returns, on the rank where it failed, while the others may be left waiting in the
/// collective, as with any MPI collective), TALVEX_ERR_RANGE (on some rank a phase's total
/// leaves 64 bits of microseconds, or the names of the phases rank 0 never entered take more
/// than 2 GiB; on every rank alike) or TALVEX_ERR_NOMEM (on every rank alike, its handle
/// included). `*job` is NULL on failure.
TALVEX_C_API int talvex_job_summary_gather(talvex_job_summary** job, const talvex_monitor* mon,
                                           MPI_Comm comm);

/// As talvex_job_summary_gather(), with the communicator as a Fortran handle (MPI_Fint, as
/// mpi_f08's MPI_Comm%MPI_VAL or the old mpi module's integer). Before MPI_Init and after
/// MPI_Finalize it returns TALVEX_ERR_MPI_STATE without converting the handle.
TALVEX_C_API int talvex_job_summary_gather_f(talvex_job_summary** job, const talvex_monitor* mon,
                                             MPI_Fint comm);

/// Writes the job summary text (every line ending "\n") as snprintf writes. Local. Returns
/// TALVEX_OK, TALVEX_ERR_INVALID (`job` NULL, or `buf` NULL with `cap` above 0) or
/// TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_job_summary_text(const talvex_job_summary* job, char* buf, size_t cap,
                                         size_t* len);

/// Writes the job record (JSON Lines, every line ending "\n") as snprintf writes. Local.
/// Returns TALVEX_OK, TALVEX_ERR_INVALID (`job` NULL, or `buf` NULL with `cap` above 0) or
/// TALVEX_ERR_NOMEM.
TALVEX_C_API int talvex_job_summary_record(const talvex_job_summary* job, char* buf, size_t cap,
                                           size_t* len);

/// Frees a job summary; NULL is ignored. Local.
TALVEX_C_API void talvex_job_summary_free(talvex_job_summary* job);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TALVEX_TALVEX_MPI_H */
