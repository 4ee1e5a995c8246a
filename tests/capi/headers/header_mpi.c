/* The MPI companion's C header compiles on its own as strict C99 and as C++, warnings as errors. */
#include <TALVEX/talvex_mpi.h>

int (*const gather)(talvex_job_summary**, const talvex_monitor*,
                    MPI_Comm) = talvex_job_summary_gather;
int (*const gather_f)(talvex_job_summary**, const talvex_monitor*,
                      MPI_Fint) = talvex_job_summary_gather_f;
int (*const text)(const talvex_job_summary*, char*, size_t, size_t*) = talvex_job_summary_text;
int (*const record)(const talvex_job_summary*, char*, size_t, size_t*) = talvex_job_summary_record;
void (*const destroy)(talvex_job_summary*) = talvex_job_summary_free;
int (*const regions)(const talvex_job_summary*, talvex_job_region_info*, size_t,
                     size_t*) = talvex_job_summary_regions;
void (*const region_init)(talvex_job_region_info*) = talvex_job_region_info_init;
