// gather() before MPI_Init and after MPI_Finalize, in both forms: a std::logic_error that
// says so, not a crash. A plain program, since GoogleTest's main would not leave MPI uninitialised.
#include <TALVEX/JobSummary.hpp>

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

} // namespace

int main(int argc, char** argv) {
    for (const bool with_node_comm : {false, true}) {
        expect_logic_error("before MPI_Init", "not initialised", with_node_comm);
    }
    MPI_Init(&argc, &argv);
    MPI_Finalize();
    for (const bool with_node_comm : {false, true}) {
        expect_logic_error("after MPI_Finalize", "already finalised", with_node_comm);
    }
    if (g_failures == 0) {
        std::printf("both forms of gather() refuse to run without MPI, before MPI_Init and "
                    "after MPI_Finalize\n");
    }
    return g_failures == 0 ? 0 : 1;
}
