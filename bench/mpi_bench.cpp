// Times JobSummary::gather() under mpirun: for 100 and 10,000 checkpoints per rank, every
// round starts at a barrier and its time is the slowest rank's; rank 0 prints the median and
// the quartiles of the rounds, and the bytes this rank sent into the reductions.
//
// Usage: mpirun -n <ranks> talvex_mpi_bench [rounds]   (default 30)
#include <TALVEX/JobSummary.hpp>

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TALVEX::ExecMon monitor(int checkpoints, int rank) {
    using namespace boost::posix_time;
    const ptime t0(boost::gregorian::date(2026, 1, 1), hours(rank));
    TALVEX::ExecMon mon("checkpoint 0", t0, {1000.0 + rank, 500.0 + rank});
    for (int i = 1; i < checkpoints; ++i) {
        mon("checkpoint " + std::to_string(i), t0 + milliseconds(i * 10 + rank),
            {1000.0 + i + rank, 500.0 + i});
    }
    return mon;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    if (rank == 0) {
        std::printf("ranks  checkpoints  median ms  q1 ms  q3 ms  per checkpoint us  "
                    "reduced bytes per rank\n");
    }
    for (const int checkpoints : {100, 10000}) {
        const TALVEX::ExecMon mon = monitor(checkpoints, rank);
        (void)TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD); // warm-up
        std::vector<double> times;
        for (int round = 0; round < rounds; ++round) {
            MPI_Barrier(MPI_COMM_WORLD);
            const double start = MPI_Wtime();
            const TALVEX::JobSummary job = TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
            double took = MPI_Wtime() - start;
            MPI_Allreduce(MPI_IN_PLACE, &took, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
            times.push_back(took * 1e3);
            if (job.checkpoints().size() != static_cast<std::size_t>(checkpoints)) {
                MPI_Abort(MPI_COMM_WORLD, 1);
            }
        }
        // Four figures per checkpoint go into MIN, SUM (8 bytes each) and MAXLOC (16 bytes),
        // and the resident size into the two node reductions (8 bytes each).
        const double reduced = checkpoints * (4.0 * (8 + 8 + 16) + 8 + 8);
        if (rank == 0) {
            const double median = quantile(times, 0.5);
            std::printf("%5d  %11d  %9.3f  %5.3f  %5.3f  %17.3f  %22.0f\n", size, checkpoints,
                        median, quantile(times, 0.25), quantile(times, 0.75),
                        median * 1e3 / checkpoints, reduced);
        }
    }
    MPI_Finalize();
    return 0;
}
