// An MPI job watched by one ExecMon per rank: every rank generates, sorts and aggregates its
// own share of records, and the shares are uneven (rank r takes r + 1 parts), so the job
// summary shows real imbalance. Rank 0 prints the summary over all ranks at the end.
//
// Usage: mpirun -n 4 talvex_mpi_pipeline [records-per-part]   (default 500000)
#include <TALVEX/JobSummary.hpp>

#include <mpi.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

TALVEX::TimeKeeper::ptime now() {
    return boost::posix_time::microsec_clock::universal_time();
}

bool parse_count(std::string_view text, std::size_t& count) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    return ec == std::errc() && end == text.data() + text.size() && count > 0 &&
           count <= (std::size_t{1} << 28);
}

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    std::size_t per_part = 500000;
    if (argc > 2 || (argc == 2 && !parse_count(argv[1], per_part))) {
        if (rank == 0) {
            std::cerr << "usage: mpirun -n <ranks> " << argv[0]
                      << " [records-per-part]   (1 to 268435456, default 500000)\n";
        }
        MPI_Finalize();
        return 2;
    }

    TALVEX::ExecMon mon("start", now());
    const std::size_t count = per_part * static_cast<std::size_t>(rank + 1);
    std::vector<double> values(count);
    std::mt19937_64 rng(20261222 + static_cast<unsigned>(rank));
    std::uniform_real_distribution<double> value(0.0, 100.0);
    for (double& v : values) {
        v = value(rng);
    }
    mon("generated", now());

    std::sort(values.begin(), values.end());
    mon("sorted", now());

    double sum = 0;
    for (const double v : values) {
        sum += v;
    }
    double job_sum = 0;
    MPI_Allreduce(&sum, &job_sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    mon("aggregated", now());

    std::vector<double>().swap(values);
    mon("freed", now());

    const TALVEX::JobSummary job = TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
    if (rank == 0) {
        std::cout << job.text();
    }
    MPI_Finalize();
    return 0;
}
