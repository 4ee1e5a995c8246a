// JobSummary::gather of Monitors at whatever number of ranks the test runs with (CTest runs it
// at 1, 2 and 4): the same result, text and record as gathering the ExecMon and PeakUsage that
// hold the same checkpoints and figures, with a peak and without.
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/Monitor.hpp>
#include <TALVEX/PeakUsage.hpp>

#include "Ranks.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <cmath>
#include <string>
#include <utility>

using TALVEX::ExecMon;
using TALVEX::JobSummary;
using TALVEX::Monitor;
using TALVEX::PeakUsage;

using talvex_mpi_test::stamp;
using talvex_mpi_test::world_rank;

namespace {

struct Step {
    const char* message;
    std::int64_t us;
    double size, resident, peak;
};

// Rank r's checkpoints: figures and steps that differ by rank, a message of the rank's own, a
// peak below its resident size, and a NaN figure on rank 1.
std::vector<Step> steps_of(int r) {
    const double nan = std::nan("");
    return {{"start", 0, 1000.0 + r, 500.0 + r, 600.0 + r},
            {"load", 100000 + 1001 * r, 2000.0 + r, 900.0 + 2 * r, 950.5},
            {r % 2 == 0 ? "solve" : "solve on an odd rank", 250000 + 7 * r, 2100.25, 800.0 + r,
             r == 1 ? nan : 4000.0 + 3 * r},
            {"load", 400000 + 13 * r, 1900.0, 700.0 - r, 700.0 - r}};
}

// A never peak log holding exactly the given figures.
PeakUsage given_peak_log() {
    PeakUsage emptied("unused");
    PeakUsage taken = std::move(emptied);
    return emptied;
}

// `text` without the lines holding `mark`: the process's own peak, read by each gather when
// it runs, may grow between two of them.
std::string without(const std::string& text, const std::string& mark) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        if (line.find(mark) == std::string::npos) {
            kept += line;
        }
        at = end;
    }
    return kept;
}

void expect_same_job(const JobSummary& a, const JobSummary& b) {
    EXPECT_EQ(without(a.text(), "Peak resident:"), without(b.text(), "Peak resident:"));
    EXPECT_EQ(without(a.record(), "peak_resident_kib"), without(b.record(), "peak_resident_kib"));
    EXPECT_NE(a.text().find("Peak resident:"), std::string::npos);
    ASSERT_EQ(a.checkpoints().size(), b.checkpoints().size());
    ASSERT_EQ(a.phases().size(), b.phases().size());
}

TEST(MonitorGather, EqualsTheGatherOfTheSameLogs) {
    const int r = world_rank();
    const std::vector<Step> steps = steps_of(r);
    for (const Monitor::Peak kept : {Monitor::Peak::none, Monitor::Peak::so_far}) {
        SCOPED_TRACE(kept == Monitor::Peak::none ? "no peak" : "a peak");
        Monitor::Options options;
        options.peak = kept;
        Monitor mon(steps[0].message, stamp(0, steps[0].us),
                    Monitor::Figures{steps[0].size, steps[0].resident, steps[0].peak}, options);
        ExecMon em(steps[0].message, stamp(0, steps[0].us), {steps[0].size, steps[0].resident});
        PeakUsage peak = given_peak_log();
        static_cast<void>(peak(steps[0].message, steps[0].peak));
        for (std::size_t i = 1; i < steps.size(); ++i) {
            const Step& s = steps[i];
            mon.checkpoint(s.message, stamp(0, s.us), Monitor::Figures{s.size, s.resident, s.peak});
            em.push(s.message, stamp(0, s.us), {s.size, s.resident});
            static_cast<void>(peak(s.message, s.peak));
        }
        const JobSummary from_monitor = JobSummary::gather(mon, MPI_COMM_WORLD);
        const JobSummary from_logs = kept == Monitor::Peak::none
                                         ? JobSummary::gather(em, MPI_COMM_WORLD)
                                         : JobSummary::gather(em, peak, MPI_COMM_WORLD);
        expect_same_job(from_monitor, from_logs);
        // The nodes given: the ranks of one shared-memory node here.
        MPI_Comm node = MPI_COMM_NULL;
        MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, r, MPI_INFO_NULL, &node);
        const JobSummary by_node = JobSummary::gather(mon, MPI_COMM_WORLD, node);
        const JobSummary by_node_logs = kept == Monitor::Peak::none
                                            ? JobSummary::gather(em, MPI_COMM_WORLD, node)
                                            : JobSummary::gather(em, peak, MPI_COMM_WORLD, node);
        expect_same_job(by_node, by_node_logs);
        MPI_Comm_free(&node);
    }
}

} // namespace
