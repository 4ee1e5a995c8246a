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
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

using TALVEX::ExecMon;
using TALVEX::JobSummary;
using TALVEX::Monitor;
using TALVEX::PeakUsage;

using talvex_mpi_test::stamp;
using talvex_mpi_test::world_rank;
using talvex_mpi_test::world_size;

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

// A moved-from monitor on one rank, or on all: every rank throws std::logic_error from the
// agreement, before any other collective, so that none is left waiting; the ranks whose monitor
// is whole (and keeps a peak, which the moved-from one no longer does) throw alike, and the
// communicator serves the next gather.
TEST(MonitorGather, AMovedFromMonitorThrowsLogicErrorOnEveryRank) {
    const int r = world_rank();
    const int size = world_size();
    Monitor::Options options;
    options.peak = Monitor::Peak::so_far;
    for (const int moved : {0, size - 1, -1}) {
        SCOPED_TRACE(moved < 0 ? "moved from on every rank"
                               : "moved from on rank " + std::to_string(moved));
        Monitor mon("start", stamp(r, 0), Monitor::Figures{1000, 500, 600}, options);
        mon.checkpoint("solve", stamp(r, 1000), Monitor::Figures{1100, 700, 800});
        std::optional<Monitor> taken;
        if (moved < 0 || moved == r) {
            taken.emplace(std::move(mon));
        }
        MPI_Comm node = MPI_COMM_NULL;
        MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, r, MPI_INFO_NULL, &node);
        for (const bool by_node : {false, true}) {
            try {
                const JobSummary job = by_node ? JobSummary::gather(mon, MPI_COMM_WORLD, node)
                                               : JobSummary::gather(mon, MPI_COMM_WORLD);
                ADD_FAILURE() << "gathered " << job.checkpoints().size() << " checkpoints";
            } catch (const std::logic_error& e) {
                EXPECT_NE(std::string(e.what()).find("moved from"), std::string::npos) << e.what();
            }
        }
        MPI_Comm_free(&node);
        const Monitor& whole = taken ? *taken : mon;
        const JobSummary job = JobSummary::gather(whole, MPI_COMM_WORLD);
        EXPECT_EQ(job.processes(), size);
        ASSERT_EQ(job.checkpoints().size(), 2u);
        EXPECT_EQ(job.checkpoints()[1].peak_kib.max, 800);
    }
}

// The figure "peak_kib" of `line`, a record line.
double record_peak(const std::string& line) {
    const std::string member = "\"peak_kib\":";
    const std::size_t at = line.find(member);
    EXPECT_NE(at, std::string::npos) << line;
    return at == std::string::npos ? std::nan("")
                                   : std::strtod(line.c_str() + at + member.size(), nullptr);
}

// Given peaks below the resident figure, negative ones among them: the gather takes the figure
// the monitor's record writes (the resident one, where it is larger), never a measurement of the
// process at the time of the gather. A resident NaN leaves the given peak as it is, in both.
TEST(MonitorGather, TakesTheRecordsFigureOfAGivenPeak) {
    const double nan = std::nan("");
    const std::vector<Monitor::Figures> given = {
        {100, 50, -1}, {200, 80, -5.5}, {300, 90, 40}, {300, 120, 130}, {300, nan, -2}};
    for (const Monitor::Peak kept : {Monitor::Peak::so_far, Monitor::Peak::each_step}) {
        SCOPED_TRACE(kept == Monitor::Peak::so_far ? "so_far" : "each_step");
        Monitor::Options options;
        options.peak = kept;
        Monitor mon("start", stamp(0, 0), given[0], options);
        for (std::size_t i = 1; i < given.size(); ++i) {
            mon.checkpoint("step", stamp(0, static_cast<std::int64_t>(i) * 1000), given[i]);
        }
        const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
        ASSERT_EQ(job.checkpoints().size(), given.size());
        for (std::size_t i = 0; i < given.size(); ++i) {
            const double want = record_peak(mon.record_line(static_cast<std::int32_t>(i)));
            const JobSummary::Spread& got = job.checkpoints()[i].peak_kib;
            EXPECT_EQ(got.min, want) << "checkpoint " << i;
            EXPECT_EQ(got.max, want) << "checkpoint " << i;
            EXPECT_EQ(got.no_figure, 0) << "checkpoint " << i;
        }
        EXPECT_EQ(job.checkpoints()[0].peak_kib.max, 50);
        EXPECT_EQ(job.checkpoints()[4].peak_kib.max, -2);
    }
}

} // namespace
