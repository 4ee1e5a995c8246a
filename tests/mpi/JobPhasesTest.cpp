// The phases and the peak figures of JobSummary::gather, at whatever number of ranks the test
// runs with (1, 2 and 4 under CTest). Each rank builds its monitor from known steps that depend
// on its rank; the expectations come from a plain loop over the ranks, or are written out.
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/Phases.hpp>

#include "Ranks.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using TALVEX::ExecMon;
using TALVEX::JobSummary;
using TALVEX::MemUsage;
using TALVEX::PeakUsage;
using TALVEX::TimeKeeper;

using talvex_mpi_test::expect_spread;
using talvex_mpi_test::model_spread;
using talvex_mpi_test::stamp;
using talvex_mpi_test::world_rank;
using talvex_mpi_test::world_size;

namespace {

using Step = std::pair<std::string, std::int64_t>; // message, microseconds

// Rank r's steps after "start", as many on every rank: a loop of "compute", "exchange" and a
// third step, whose lengths differ by rank and call. The third step is "exchange" again on
// rank 0 and "late" on the others, but "odd branch" in the first round of the odd ranks and
// "even extra" in that of rank 2. Then "tie b" and "tie a", equally long everywhere, and a
// last step: a phase of its own on the last rank (rank 0 at one rank), "exchange" elsewhere.
std::vector<Step> steps_of(int r, int size) {
    std::vector<Step> steps;
    for (int i = 0; i < 3; ++i) {
        steps.emplace_back("compute", 1000001 + 7001 * r + 3 * i);
        steps.emplace_back("exchange", 300 - 11 * r + i);
        if (r == 0) {
            steps.emplace_back("exchange", 40 + i);
        } else if (i == 0 && r % 2 == 1) {
            steps.emplace_back("odd branch", 13 * r + 1);
        } else if (i == 0 && r == 2) {
            steps.emplace_back("even extra", 77);
        } else {
            steps.emplace_back("late", 5 + r);
        }
    }
    steps.emplace_back("tie b", 500);
    steps.emplace_back("tie a", 500);
    if (r == size - 1) {
        steps.emplace_back("only on rank " + std::to_string(r), 9999);
    } else {
        steps.emplace_back("exchange", 1);
    }
    return steps;
}

ExecMon monitor_of(int r, int size) {
    std::int64_t at = 0;
    ExecMon mon("start", stamp(r, 0), MemUsage::memusage(100, 50));
    for (const Step& s : steps_of(r, size)) {
        at += s.second;
        mon(s.first, stamp(r, at), MemUsage::memusage(100, 50));
    }
    return mon;
}

// The job's phases by a plain loop: names in rank order, each rank's in the order it met them,
// each name once; per rank the sum of its steps of that name and their number, 0 if none.
std::vector<JobSummary::Phase> model_phases(int size) {
    std::vector<std::string> names;
    for (int r = 0; r < size; ++r) {
        for (const Step& s : steps_of(r, size)) {
            if (std::find(names.begin(), names.end(), s.first) == names.end()) {
                names.push_back(s.first);
            }
        }
    }
    std::vector<JobSummary::Phase> phases;
    for (const std::string& name : names) {
        std::vector<double> total_us(static_cast<std::size_t>(size), 0.0);
        std::vector<double> calls(total_us.size(), 0.0);
        for (int r = 0; r < size; ++r) {
            for (const Step& s : steps_of(r, size)) {
                if (s.first == name) {
                    total_us[static_cast<std::size_t>(r)] += static_cast<double>(s.second);
                    calls[static_cast<std::size_t>(r)] += 1;
                }
            }
        }
        const JobSummary::Spread total = model_spread(total_us, 1000);
        phases.push_back(
            {name, total, model_spread(calls), 0,
             total.mean > 0 ? total.max / total.mean : std::numeric_limits<double>::quiet_NaN()});
    }
    return phases;
}

TEST(JobPhases, MatchedByMessageAcrossRanksAgainstAModel) {
    const int size = world_size();
    const JobSummary job = JobSummary::gather(monitor_of(world_rank(), size), MPI_COMM_WORLD);
    const std::vector<JobSummary::Phase> want = model_phases(size);
    ASSERT_EQ(job.phases().size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        const JobSummary::Phase& got = job.phases()[k];
        EXPECT_EQ(got.message, want[k].message) << k;
        expect_spread(got.total_ms, want[k].total_ms, want[k].message + " total_ms");
        expect_spread(got.calls, want[k].calls, want[k].message + " calls");
        EXPECT_DOUBLE_EQ(got.imbalance, want[k].imbalance) << want[k].message;
    }
    if (size == 1) {
        // One rank: every spread is that rank's exact sum of its steps, to the microsecond.
        const JobSummary::Phase& compute = job.phases().at(0);
        ASSERT_EQ(compute.message, "compute");
        EXPECT_EQ(compute.total_ms.min, 3000.012);
        EXPECT_EQ(compute.total_ms.max, 3000.012);
        EXPECT_EQ(compute.imbalance, 1.0);
    }

    // The text: longest mean first, the equal "tie b" and "tie a" in the order of appearance.
    const std::string text = job.text();
    const std::size_t heading = text.find("Phases:\n");
    ASSERT_NE(heading, std::string::npos);
    const std::size_t tie_b = text.find("calls 1/1 tie b\n", heading);
    const std::size_t tie_a = text.find("calls 1/1 tie a\n", heading);
    ASSERT_NE(tie_b, std::string::npos) << text;
    ASSERT_NE(tie_a, std::string::npos) << text;
    EXPECT_LT(tie_b, tie_a) << text;
    EXPECT_EQ(text.find("PHASE: ", heading), heading + 8) << text;
    std::size_t lines = 0;
    double last_mean = 1e300;
    for (std::size_t at = text.find("PHASE: ", heading); at != std::string::npos;
         at = text.find("PHASE: ", at + 1)) {
        const std::size_t slash = text.find('/', at);
        const double mean = std::stod(text.substr(slash + 1));
        EXPECT_LE(mean, last_mean) << text;
        last_mean = mean;
        ++lines;
    }
    EXPECT_EQ(lines, want.size());

    // The record: one line per phase, in the order of phases().
    const std::string record = job.record();
    std::size_t from = 0;
    for (const JobSummary::Phase& p : want) {
        from = record.find("{\"phase\":\"" + p.message + "\",\"total_ms\":{\"min\":", from);
        ASSERT_NE(from, std::string::npos) << p.message << "\n" << record;
    }
}

// Rank r sleeps r x 5 ms in every "work" step, then all meet in a barrier ("wait"): the
// last rank must hold the largest "work" total, every rank's total must be at least its
// sleeps, and the gathered totals must be each rank's own exact phases.
TEST(JobPhases, RealImbalanceNamesTheSlowRank) {
    const int rank = world_rank();
    const int size = world_size();
    constexpr int rounds = 4;
    MPI_Barrier(MPI_COMM_WORLD);
    const auto now = [] { return boost::posix_time::microsec_clock::universal_time(); };
    ExecMon mon("start", now());
    for (int i = 0; i < rounds; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * rank));
        mon("work", now());
        MPI_Barrier(MPI_COMM_WORLD);
        mon("wait", now());
    }
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    ASSERT_EQ(job.phases().size(), 2U);
    const JobSummary::Phase& work = job.phases()[0];
    const JobSummary::Phase& wait = job.phases()[1];
    ASSERT_EQ(work.message, "work");
    ASSERT_EQ(wait.message, "wait");
    EXPECT_EQ(work.calls.min, rounds);
    EXPECT_EQ(work.calls.max, rounds);
    EXPECT_EQ(wait.calls.sum, rounds * size);
    EXPECT_GE(work.total_ms.max, rounds * 5.0 * (size - 1));
    EXPECT_GE(work.total_ms.min, 0);
    if (size > 1) {
        EXPECT_EQ(work.total_ms.max_rank, size - 1);
        EXPECT_GT(work.imbalance, 1.0);
    }

    // Each rank's own exact phases, gathered by hand: the spreads are made of them.
    const std::vector<TALVEX::Phase> own = TALVEX::phases(mon);
    ASSERT_EQ(own.size(), 2U);
    std::vector<double> work_us(static_cast<std::size_t>(size)), wait_us(work_us.size());
    const double mine[2] = {static_cast<double>(own[0].total_us),
                            static_cast<double>(own[1].total_us)};
    EXPECT_GE(mine[0], rounds * 5000.0 * rank);
    MPI_Allgather(&mine[0], 1, MPI_DOUBLE, work_us.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
    MPI_Allgather(&mine[1], 1, MPI_DOUBLE, wait_us.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
    expect_spread(work.total_ms, model_spread(work_us, 1000), "work");
    expect_spread(wait.total_ms, model_spread(wait_us, 1000), "wait");
    EXPECT_DOUBLE_EQ(work.imbalance, work.total_ms.max / model_spread(work_us, 1000).mean);

    // The text names the phase and the rank that make the job slow.
    const std::string line = "ms (rank " + std::to_string(size - 1) + "), imbalance ";
    EXPECT_NE(job.text().find(line), std::string::npos) << job.text();
}

// Totals at or below 0 (stamps that go back, steps of no time): the max names a rank that
// entered the phase, never one that counts 0 for not entering it, and there is no imbalance
// (NaN, written "-"). Odd ranks step back by (r + 1) ms in "back", the even ranks record
// "other" instead; every rank records a step of 0 in "still".
TEST(JobPhases, TotalsAtOrBelowZeroHaveNoImbalanceAndNameARankThatEntered) {
    const int rank = world_rank();
    const int size = world_size();
    ExecMon mon("start", stamp(rank, 0), MemUsage::memusage(1, 1));
    mon("still", stamp(rank, 0), MemUsage::memusage(1, 1));
    mon("forward", stamp(rank, 20000), MemUsage::memusage(1, 1));
    if (rank % 2 == 1) {
        mon("back", stamp(rank, 20000 - 1000 * (rank + 1)), MemUsage::memusage(1, 1));
    } else {
        mon("other", stamp(rank, 20001), MemUsage::memusage(1, 1));
    }
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    const std::string text = job.text();
    const std::string record = job.record();
    const auto phase = [&job](const std::string& name) -> const JobSummary::Phase* {
        for (const JobSummary::Phase& p : job.phases()) {
            if (p.message == name) {
                return &p;
            }
        }
        return nullptr;
    };

    const JobSummary::Phase* still = phase("still");
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->total_ms.max, 0);
    EXPECT_TRUE(std::isnan(still->imbalance)) << still->imbalance;
    EXPECT_NE(text.find("PHASE: 0.000/0.000/0.000 ms (rank 0), imbalance -, calls 1/1 still\n"),
              std::string::npos)
        << text;
    EXPECT_NE(record.find("{\"phase\":\"still\","), std::string::npos);
    EXPECT_NE(record.find(",\"imbalance\":null}\n"), std::string::npos) << record;

    if (size < 2) {
        EXPECT_EQ(phase("back"), nullptr);
        return;
    }
    // "back": -2 ms on rank 1, -4 ms on rank 3, 0 on the ranks that never entered it.
    const JobSummary::Phase* back = phase("back");
    ASSERT_NE(back, nullptr);
    const int last_odd = size % 2 == 0 ? size - 1 : size - 2;
    std::vector<double> totals;
    for (int r = 0; r < size; ++r) {
        totals.push_back(r % 2 == 1 ? -1000.0 * (r + 1) : 0.0);
    }
    const JobSummary::Spread model = model_spread(totals, 1000);
    EXPECT_EQ(back->total_ms.min, -(last_odd + 1.0));
    EXPECT_EQ(back->total_ms.max, 0); // the ranks that never entered it
    EXPECT_EQ(back->total_ms.sum, model.sum);
    EXPECT_DOUBLE_EQ(back->total_ms.mean, model.mean);
    EXPECT_EQ(back->total_ms.max_rank, 1); // the largest total of the ranks that entered
    EXPECT_TRUE(std::isnan(back->imbalance)) << back->imbalance;
    EXPECT_NE(text.find(" ms (rank 1), imbalance -, calls 0/1 back\n"), std::string::npos) << text;
}

// A monitor with one checkpoint has no phases; the heading stays.
TEST(JobPhases, NoStepsNoPhases) {
    const ExecMon mon("start", stamp(world_rank(), 0), MemUsage::memusage(1, 1));
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    EXPECT_TRUE(job.phases().empty());
    EXPECT_EQ(job.text().substr(job.text().size() - 8), "Phases:\n");
}

// Rank r's monitor for the peak tests; the spike's peak figure (about 4 GiB, below) is far
// above the real mark of this test, so the "Peak resident" line is known too.
ExecMon spike_monitor_of(int r) {
    ExecMon mon("start", stamp(r, 0), MemUsage::memusage(1000 + r, 500 + r));
    mon("spike", stamp(r, 2000 + r), MemUsage::memusage(1000 + r, 600 + 2 * r));
    return mon;
}

// A peak log of two supplied figures. The constructor measures checkpoint 0, so the log is
// built from a moved-from one, whose next checkpoint becomes its checkpoint 0.
PeakUsage spike_peak_of(int r) {
    PeakUsage peak("unused");
    PeakUsage taken(std::move(peak));
    peak("start", 700 + 10 * r);
    peak("spike", 4000000 + 1001 * r);
    return peak;
}

TEST(JobPeaks, TextWithPeakPartsToTheByte) {
    const std::map<int, std::string> expected = {
        {1, "Job summary: 1 process on 1 node\n"
            "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank "
            "holding the max.\n"
            "TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start\n"
            "MEM: res=500/500/500K (rank 0), size=1000/1000/1000K (rank 0), peak=700/700/700K "
            "(rank 0), job: res=500K, size=1000K, fullest node: res=500K, node peak at most "
            "700K start\n"
            "TICK: 2.000/2.000/2.000 ms (this: 2.000/2.000/2.000 ms, longest step: rank 0) spike\n"
            "MEM: res=600/600/600K (rank 0), size=1000/1000/1000K (rank 0), "
            "peak=4000000/4000000/4000000K (rank 0), job: res=600K, size=1000K, fullest node: "
            "res=600K, node peak at most 4000000K spike\n"
            "Peak resident: 4000000/4000000/4000000K (rank 0), job: 4000000K\n"
            "Phases:\n"
            "PHASE: 2.000/2.000/2.000 ms (rank 0), imbalance 1.00, calls 1/1 spike\n"},
        {2, "Job summary: 2 processes on 2 nodes\n"
            "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank "
            "holding the max.\n"
            "TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start\n"
            "MEM: res=500/500.5/501K (rank 1), size=1000/1000.5/1001K (rank 1), "
            "peak=700/705/710K (rank 1), job: res=1001K, size=2001K, fullest node: res=501K, "
            "node peak at most 710K start\n"
            "TICK: 2.000/2.000/2.001 ms (this: 2.000/2.000/2.001 ms, longest step: rank 1) spike\n"
            "MEM: res=600/601/602K (rank 1), size=1000/1000.5/1001K (rank 1), "
            "peak=4000000/4000500.5/4001001K (rank 1), job: res=1202K, size=2001K, fullest "
            "node: res=602K, node peak at most 4001001K spike\n"
            "Peak resident: 4000000/4000500.5/4001001K (rank 1), job: 8001001K\n"
            "Phases:\n"
            "PHASE: 2.000/2.000/2.001 ms (rank 1), imbalance 1.00, calls 1/1 spike\n"},
        {4, "Job summary: 4 processes on 2 nodes\n"
            "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank "
            "holding the max.\n"
            "TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start\n"
            "MEM: res=500/501.5/503K (rank 3), size=1000/1001.5/1003K (rank 3), "
            "peak=700/715/730K (rank 3), job: res=2006K, size=4006K, fullest node: res=1004K, "
            "node peak at most 1440K start\n"
            "TICK: 2.000/2.002/2.003 ms (this: 2.000/2.002/2.003 ms, longest step: rank 3) spike\n"
            "MEM: res=600/603/606K (rank 3), size=1000/1001.5/1003K (rank 3), "
            "peak=4000000/4001501.5/4003003K (rank 3), job: res=2412K, size=4006K, fullest "
            "node: res=1208K, node peak at most 8004004K spike\n"
            "Peak resident: 4000000/4001501.5/4003003K (rank 3), job: 16006006K\n"
            "Phases:\n"
            "PHASE: 2.000/2.002/2.003 ms (rank 3), imbalance 1.00, calls 1/1 spike\n"},
    };
    const auto it = expected.find(world_size());
    if (it == expected.end()) {
        GTEST_SKIP() << "no text written out for " << world_size() << " ranks";
    }
    const int rank = world_rank();
    MPI_Comm parity;
    MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &parity);
    const PeakUsage peak = spike_peak_of(rank);
    ASSERT_EQ(peak.size(), 2U);
    const JobSummary job = JobSummary::gather(spike_monitor_of(rank), peak, MPI_COMM_WORLD, parity);
    MPI_Comm_free(&parity);
    EXPECT_EQ(job.text(), it->second);
    const std::string record = job.record();
    EXPECT_EQ(record.rfind("{\"talvex\":\"job\",\"version\":1,\"processes\":" +
                               std::to_string(world_size()) + ",\"nodes\":" +
                               std::to_string(std::min(world_size(), 2)) + ",\"peak_log\":true}\n",
                           0),
              0U)
        << record;
    EXPECT_NE(record.find(",\"peak_kib\":{\"min\":700,"), std::string::npos) << record;
    EXPECT_NE(record.find("\"node_peak_kib_max\":" +
                          std::string(world_size() == 1   ? "4000000"
                                      : world_size() == 2 ? "4001001"
                                                          : "8004004") +
                          "}\n"),
              std::string::npos)
        << record;
}

// A measured peak log: every checkpoint's peak spread is at least its resident spread, and
// the job's "Peak resident" at least every figure of either.
TEST(JobPeaks, MeasuredPeakNeverBelowTheCheckpoints) {
    const int rank = world_rank();
    const auto now = [] { return boost::posix_time::microsec_clock::universal_time(); };
    ExecMon mon("start", now());
    PeakUsage peak("start");
    {
        std::vector<char> spike(static_cast<std::size_t>(rank + 4) << 20, 's');
        mon("spike", now());
        peak("spike");
        EXPECT_EQ(spike[spike.size() / 3], 's');
    }
    mon("freed", now());
    peak("freed");
    const JobSummary job = JobSummary::gather(mon, peak, MPI_COMM_WORLD);
    ASSERT_EQ(job.checkpoints().size(), 3U);
    const JobSummary::Spread top = job.peak_resident_kib();
    for (const JobSummary::Checkpoint& c : job.checkpoints()) {
        EXPECT_GE(c.peak_kib.min, c.resident_kib.min) << c.message;
        EXPECT_GE(c.peak_kib.max, c.resident_kib.max) << c.message;
        EXPECT_GE(c.node_peak_kib_max, c.node_resident_kib_max) << c.message;
        EXPECT_GE(top.min, c.peak_kib.min) << c.message;
        EXPECT_GE(top.max, c.peak_kib.max) << c.message;
        EXPECT_GE(top.sum, c.peak_kib.sum) << c.message;
    }
    // A peak so far: "freed" keeps the spike's peak.
    EXPECT_GE(job.checkpoints()[2].peak_kib.min, job.checkpoints()[1].peak_kib.min);
    EXPECT_GE(top.min, peak.lifetime_kib() > 0 ? 1.0 : 0.0);
}

// A peak log of another length than the monitor on one rank, or a peak log on some ranks
// only: std::invalid_argument on every rank, and the communicator still works.
TEST(JobPeaks, MismatchedPeakLogsThrowOnEveryRank) {
    const int rank = world_rank();
    const int last = world_size() - 1;
    const ExecMon mon = spike_monitor_of(rank);
    PeakUsage peak = spike_peak_of(rank);
    if (rank == last) {
        peak("one more", 1);
    }
    for (const bool with_node : {false, true}) {
        try {
            (void)(with_node ? JobSummary::gather(mon, peak, MPI_COMM_WORLD, MPI_COMM_SELF)
                             : JobSummary::gather(mon, peak, MPI_COMM_WORLD));
            ADD_FAILURE() << "a longer peak log on rank " << last << " was not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("peak log"), std::string::npos) << e.what();
        }
        EXPECT_EQ(MPI_Barrier(MPI_COMM_WORLD), MPI_SUCCESS);
    }
    if (world_size() > 1) {
        const PeakUsage good = spike_peak_of(rank);
        try {
            (void)(rank == 0 ? JobSummary::gather(mon, MPI_COMM_WORLD)
                             : JobSummary::gather(mon, good, MPI_COMM_WORLD));
            ADD_FAILURE() << "a peak log on some ranks only was not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("peak log"), std::string::npos) << e.what();
        }
        EXPECT_EQ(MPI_Barrier(MPI_COMM_WORLD), MPI_SUCCESS);
    }
}

} // namespace
