// An MPI job watched by one ExecMon and one PeakUsage per rank: every rank generates its own
// share of records, then runs a time-step loop of two phases, "compute" (local work on its
// share) and "exchange" (a reduction over all ranks, where the ranks wait for each other), and
// finally takes the median of its share through a sorted copy, a large temporary freed before
// the checkpoint. The shares are uneven (rank r takes r + 1 parts), so the job summary shows
// which phase and which rank make the job slow. Rank 0 prints the summary at the end and,
// given a file name, writes the job record there. With --records PREFIX every rank also
// writes its own record, labelled with its rank, to PREFIX<rank>.jsonl.
//
// Usage: mpirun -n 4 talvex_mpi_pipeline [--records PREFIX] [records-per-part [job-record-file]]
//        (default 200000 records per part, no record)
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/PeakUsage.hpp>
#include <TALVEX/Record.hpp>

#include <mpi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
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
           count <= (std::size_t{1} << 26);
}

// One checkpoint in both logs, the peak right after the monitor's, so that it covers the
// moment the monitor measured.
void checkpoint(TALVEX::ExecMon& mon, TALVEX::PeakUsage& peak, const std::string& msg) {
    mon(msg, now());
    peak(msg);
}

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string records_prefix;
    if (args.size() >= 2 && args[0] == "--records") {
        records_prefix = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    std::size_t per_part = 200000;
    if (args.size() > 2 || (!args.empty() && !parse_count(args[0], per_part)) ||
        (!args.empty() && args[0] == "--records")) {
        if (rank == 0) {
            std::cerr << "usage: mpirun -n <ranks> " << argv[0]
                      << " [--records PREFIX] [records-per-part [job-record-file]]   (1 to "
                         "67108864, default 200000)\n";
        }
        MPI_Finalize();
        return 2;
    }

    TALVEX::ExecMon mon("start", now());
    TALVEX::PeakUsage peak("start");
    const std::size_t count = per_part * static_cast<std::size_t>(rank + 1);
    std::vector<double> values(count);
    std::mt19937_64 rng(20261222 + static_cast<unsigned>(rank));
    std::uniform_real_distribution<double> value(0.0, 100.0);
    for (double& v : values) {
        v = value(rng);
    }
    checkpoint(mon, peak, "generated");

    // The time-step loop: local work that grows with the rank, then a reduction in which
    // every rank waits for the slowest.
    constexpr int steps = 4;
    double energy = 0;
    for (int step = 0; step < steps; ++step) {
        double local = 0;
        for (double& v : values) {
            v = std::fmod(v * 1.000001 + std::sqrt(v + step), 100.0);
            local += std::sin(v);
        }
        checkpoint(mon, peak, "compute");
        MPI_Allreduce(&local, &energy, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        checkpoint(mon, peak, "exchange");
    }

    // A sorted copy, freed before the checkpoint: only the peak log sees it.
    double median = 0;
    {
        std::vector<double> sorted(values);
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(count / 2),
                         sorted.end());
        median = sorted[count / 2];
    }
    checkpoint(mon, peak, "median");

    std::vector<double>().swap(values);
    checkpoint(mon, peak, "freed");

    const TALVEX::JobSummary job = TALVEX::JobSummary::gather(mon, peak, MPI_COMM_WORLD);
    int status = 0;
    const auto write = [&](const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
        if (!out.flush()) {
            std::cerr << argv[0] << ": cannot write " << path << '\n';
            status = 1;
        }
    };
    if (!records_prefix.empty()) {
        write(records_prefix + std::to_string(rank) + ".jsonl",
              TALVEX::record(mon, peak,
                             {{"rank", std::to_string(rank)}, {"ranks", std::to_string(size)}}));
    }
    if (rank == 0) {
        std::cout << job.text();
        if (args.size() == 2) {
            write(args[1], job.record());
        }
    }
    if (!std::isfinite(energy + median)) {
        std::cerr << "rank " << rank << ": the figures are not finite\n";
    }
    MPI_Finalize();
    return status;
}
