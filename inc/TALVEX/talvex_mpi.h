/* The C interface of the MPI companion talvex_mpi: the spread of every checkpoint, phase and
 * region of a job over all its processes, gathered once (collective), then written as often as needed by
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
/// collective, as with any MPI collective), TALVEX_ERR_RANGE (on some rank a phase's or a
/// region's total leaves 64 bits of microseconds, or the names of the phases or the paths of
/// the regions rank 0 never entered take more than 2 GiB; on every rank alike) or TALVEX_ERR_NOMEM (on every rank alike, its handle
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

/// One figure over the processes, as TALVEX::JobSummary::Spread: the minimum, mean, maximum
/// and sum over the processes that have a figure, the lowest rank holding the maximum (-1
/// where none has one; then the figures are NaN) and the number of processes without one.
typedef struct talvex_job_spread {
    double min;
    double mean;
    double max;
    double sum;
    int max_rank;
    int no_figure;
} talvex_job_spread;

/// One region over the processes as talvex_job_summary_regions() reads it, as
/// TALVEX::JobSummary::Region, its path given by its own name and its parent's position (as
/// talvex_region_info gives a monitor's). Set up with talvex_job_region_info_init(): `size`
/// lets later releases add members that an older caller's struct lacks (they are not written).
typedef struct talvex_job_region_info {
    /// sizeof(talvex_job_region_info) as the caller was compiled; set by the init call.
    size_t size;
    /// The region's own name (any bytes, not NUL-terminated), inside the job summary: valid
    /// until it is freed.
    const char* name;
    /// The name's length in bytes.
    size_t name_len;
    /// 0 for a region entered with none open, else its parent's depth plus 1.
    size_t depth;
    /// The position of its parent among the regions read (always before it); SIZE_MAX for none.
    size_t parent;
    /// Each rank's calls; the ranks without the path are counted in `calls.no_figure`.
    talvex_job_spread calls;
    /// Each rank's time of its timed calls, ms from whole microseconds.
    talvex_job_spread total_ms;
    /// Each rank's total less that of the regions directly within it, ms.
    talvex_job_spread self_ms;
    /// Each rank's resident change over its calls, KiB.
    talvex_job_spread resident_change_kib;
    /// Each rank's peak within the region, KiB; no figure from a monitor that keeps none.
    talvex_job_spread peak_kib;
    /// Each rank's highest share of its memory limit within the region.
    talvex_job_spread limit_share;
    /// The calls left out of the times, summed over the ranks.
    uint64_t untimed;
    /// total_ms.max / total_ms.mean; NaN where the mean is 0 or below.
    double imbalance;
    /// The ranks on which the region was open when the summary was gathered.
    int open;
} talvex_job_region_info;

/// Sets `*info` to an empty region and its `size` to the size of the struct as the caller is
/// compiled (inline, as talvex_options_init()); NULL is ignored.
static inline void talvex_job_region_info_init(talvex_job_region_info* info) {
    if (info != NULL) {
        const talvex_job_spread none = {NAN, NAN, NAN, NAN, -1, 0};
        info->size = sizeof(talvex_job_region_info);
        info->name = NULL;
        info->name_len = 0;
        info->depth = 0;
        info->parent = SIZE_MAX;
        info->calls = none;
        info->total_ms = none;
        info->self_ms = none;
        info->resident_change_kib = none;
        info->peak_kib = none;
        info->limit_share = none;
        info->untimed = 0;
        info->imbalance = NAN;
        info->open = 0;
    }
}

/// Reads the job's regions, as a tree in depth-first order (each followed by the regions
/// within it, siblings in the order of their first enter on the lowest rank that has them), into
/// the `cap` structs at `regions` (each set up by talvex_job_region_info_init(); the first
/// one's `size` is the stride), and tells their number in `*count`, as snprintf does: a call
/// with `cap` 0 (and `regions` NULL) asks how many there are, and only the first `cap` are
/// written when there are more. No name is copied. Local. Returns TALVEX_OK or
/// TALVEX_ERR_INVALID (`job` or `count` NULL, `regions` NULL with `cap` above 0, or a `size`
/// smaller than the struct of the release that added the call).
TALVEX_C_API int talvex_job_summary_regions(const talvex_job_summary* job,
                                            talvex_job_region_info* regions, size_t cap,
                                            size_t* count);

/// Frees a job summary; NULL is ignored. Local.
TALVEX_C_API void talvex_job_summary_free(talvex_job_summary* job);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TALVEX_TALVEX_MPI_H */
