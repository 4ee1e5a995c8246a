// gather() before MPI_Init and after MPI_Finalize: a std::logic_error that says so, not a
// crash. A plain program, since GoogleTest's main would not leave MPI uninitialised.
#include <TALVEX/JobSummary.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

int g_failures = 0;

void expect_logic_error(const char* when, const char* says) {
    const TALVEX::ExecMon mon("start",
                              TALVEX::TimeKeeper::ptime(boost::gregorian::date(2026, 1, 1)),
                              TALVEX::MemUsage::memusage(1, 1));
    try {
        (void)TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
        std::fprintf(stderr, "%s: gather() did not throw\n", when);
        ++g_failures;
    } catch (const std::logic_error& e) {
        if (std::string(e.what()).find(says) == std::string::npos) {
            std::fprintf(stderr, "%s: the message does not say \"%s\": %s\n", when, says, e.what());
            ++g_failures;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    expect_logic_error("before MPI_Init", "not initialised");
    MPI_Init(&argc, &argv);
    MPI_Finalize();
    expect_logic_error("after MPI_Finalize", "already finalised");
    if (g_failures == 0) {
        std::printf("gather() refuses to run without MPI, before MPI_Init and after "
                    "MPI_Finalize\n");
    }
    return g_failures == 0 ? 0 : 1;
}
