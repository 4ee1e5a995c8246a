// A minimal MPI host program built against an installed talvex with its MPI component.
#include <TALVEX/JobSummary.hpp>

#include <mpi.h>

#include <iostream>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    using namespace boost::posix_time;
    const ptime t0(boost::gregorian::date(2026, 1, 1), hours(12));
    TALVEX::ExecMon mon("start", t0, {100, 50});
    mon("step", t0 + milliseconds(250 + 10 * rank), {100, 60.0 + rank});
    const TALVEX::JobSummary job = TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
    const bool ok = job.checkpoints().size() == 2 && job.checkpoints()[1].this_ms.min == 250;
    if (rank == 0) {
        std::cout << job.text();
    }
    MPI_Finalize();
    return ok ? 0 : 1;
}
