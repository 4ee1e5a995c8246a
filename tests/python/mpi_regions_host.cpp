// An MPI host whose job summary has regions: every rank gathers a Monitor of given stamps and
// figures with a tree of regions of its own (rank 1 has a path rank 0 lacks, and a name that
// holds the path separator), and rank 0 writes the job record and the text.
// Usage: mpiexec -n 2 talvex_plot_mpi_regions_host JOB_RECORD JOB_TEXT
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/Monitor.hpp>

#include <mpi.h>

#include <fstream>
#include <string>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    int status = 0;
    if (argc != 3) {
        status = 2;
    } else {
        using namespace boost::posix_time;
        using Figures = TALVEX::Monitor::Figures;
        const ptime t0(boost::gregorian::date(2026, 12, 22), hours(12 + rank));
        const auto at = [&](long ms) { return t0 + milliseconds(ms); };
        TALVEX::Monitor::Options options;
        options.peak = TALVEX::Monitor::Peak::each_step;
        const double r = rank;
        TALVEX::Monitor mon("start", t0, Figures{3000, 1000 + r, 1000 + r}, options);
        for (int i = 0; i < 2; ++i) {
            const long t = 100 * i;
            mon.enter("solve", at(t), Figures{3000, 2000, 2000});
            mon.enter(rank == 1 ? "write/out" : "assemble", at(t + 10), Figures{3000, 2000, 2000});
            mon.leave(at(t + 30 + 10 * rank), Figures{3000, 2100, 2500 + r});
            mon.checkpoint("iterate", at(t + 60), Figures{3000, 2100, 2100});
            mon.leave("solve", at(t + 80), Figures{3000, 2000, 2100});
        }
        mon.checkpoint("end", at(250), Figures{3000, 2000, 2000});
        const TALVEX::JobSummary job = TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
        if (rank == 0) {
            std::ofstream(argv[1], std::ios::binary) << job.record();
            std::ofstream(argv[2], std::ios::binary) << job.text();
        }
    }
    MPI_Finalize();
    return status;
}
