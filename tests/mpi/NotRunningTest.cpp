// gather() before MPI_Init and after MPI_Finalize, in both forms: a std::logic_error that
// says so, not a crash; the C interface's gathers, with a C and with a Fortran handle, return
// TALVEX_ERR_MPI_STATE. A plain program, since GoogleTest's main would not leave MPI
// uninitialised.
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/talvex_mpi.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

int g_failures = 0;

void expect_logic_error(const char* when, const char* says, bool with_node_comm) {
    const TALVEX::ExecMon mon("start",
                              TALVEX::TimeKeeper::ptime(boost::gregorian::date(2026, 1, 1)),
                              TALVEX::MemUsage::memusage(1, 1));
    const char* form = with_node_comm ? "three-argument form" : "two-argument form";
    try {
        if (with_node_comm) {
            (void)TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD, MPI_COMM_SELF);
        } else {
            (void)TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
        }
        std::fprintf(stderr, "%s, %s: gather() did not throw\n", when, form);
        ++g_failures;
    } catch (const std::logic_error& e) {
        if (std::string(e.what()).find(says) == std::string::npos) {
            std::fprintf(stderr, "%s, %s: the message does not say \"%s\": %s\n", when, form, says,
                         e.what());
            ++g_failures;
        }
    }
}

// The C interface says so in its status, with a C handle and with a Fortran one (which must
// not reach MPI_Comm_f2c: some MPI libraries abort the job there when MPI is not running).
void expect_state_status(const char* when, MPI_Fint fortran_world) {
    talvex_monitor* mon = nullptr;
    if (talvex_monitor_create(&mon, "start", 0, 1, 1) != TALVEX_OK) {
        std::fprintf(stderr, "%s: talvex_monitor_create() failed\n", when);
        ++g_failures;
        return;
    }
    for (const bool fortran : {false, true}) {
        talvex_job_summary* job = nullptr;
        const int status = fortran ? talvex_job_summary_gather_f(&job, mon, fortran_world)
                                   : talvex_job_summary_gather(&job, mon, MPI_COMM_WORLD);
        if (status != TALVEX_ERR_MPI_STATE || job != nullptr) {
            std::fprintf(stderr, "%s: %s returned %d, not TALVEX_ERR_MPI_STATE\n", when,
                         fortran ? "talvex_job_summary_gather_f()" : "talvex_job_summary_gather()",
                         status);
            ++g_failures;
        }
        talvex_job_summary_free(job);
    }
    talvex_monitor_free(mon);
}

} // namespace

int main(int argc, char** argv) {
    for (const bool with_node_comm : {false, true}) {
        expect_logic_error("before MPI_Init", "not initialised", with_node_comm);
    }
    // No handle is valid before MPI_Init, and none may be asked for: any value does.
    expect_state_status("before MPI_Init", 0);
    MPI_Init(&argc, &argv);
    const MPI_Fint fortran_world = MPI_Comm_c2f(MPI_COMM_WORLD);
    MPI_Finalize();
    for (const bool with_node_comm : {false, true}) {
        expect_logic_error("after MPI_Finalize", "already finalised", with_node_comm);
    }
    expect_state_status("after MPI_Finalize", fortran_world);
    if (g_failures == 0) {
        std::printf("both forms of gather() and both C gathers refuse to run without MPI, "
                    "before MPI_Init and after MPI_Finalize\n");
    }
    return g_failures == 0 ? 0 : 1;
}
