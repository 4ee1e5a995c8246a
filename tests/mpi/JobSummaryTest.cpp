// JobSummary::gather at whatever number of ranks the test runs with (CTest runs it at 1, 2
// and 4). Every rank builds its own ExecMon from figures that depend on its rank; the
// expectations come from a plain loop over the ranks, or are written out for each rank count.
#include <TALVEX/JobSummary.hpp>

#include "Ranks.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using TALVEX::ExecMon;
using TALVEX::JobSummary;
using TALVEX::MemUsage;
using TALVEX::TimeKeeper;

using talvex_mpi_test::expect_spread;
using talvex_mpi_test::model_spread;
using talvex_mpi_test::stamp;
using talvex_mpi_test::world_rank;
using talvex_mpi_test::world_size;

namespace {

// Rank r's monitor: three checkpoints "start", "load" and "solve" ("solve on rank r" on the
// odd ranks). The steps are 100 ms, or 150.001 ms on the odd ranks, then over 20 minutes,
// 10.001 ms shorter on each higher rank, so that the means need rounding both ways; sizes of
// millions of KiB differ by a few KiB.
struct RankFigures {
    std::int64_t this_us[3];
    MemUsage::memusage mem[3];
    std::string message[3];
};

RankFigures figures_of(int r) {
    const double size = 4474208 + 100 * r;
    const double res = 2097150 + 3 * r;
    return RankFigures{
        {0, 100000 + 50001 * (r % 2), 1234567890 - 10001 * r},
        {MemUsage::memusage(size, res), MemUsage::memusage(size, res + 1000 * (r % 2)),
         MemUsage::memusage(1500 + r, 600 - r)},
        {"start", "load", r % 2 == 0 ? "solve" : "solve on rank " + std::to_string(r)}};
}

ExecMon monitor_of(int r) {
    const RankFigures f = figures_of(r);
    std::int64_t at = 0;
    ExecMon mon(f.message[0], stamp(r, 0), f.mem[0]);
    for (int i = 1; i < 3; ++i) {
        at += f.this_us[i];
        mon(f.message[i], stamp(r, at), f.mem[i]);
    }
    return mon;
}

// The largest sum of resident[r] over the ranks of one group, where group_of(r) names groups.
template <class GroupOf>
double model_node_max(const std::vector<double>& resident, GroupOf group_of) {
    std::map<int, double> sums;
    for (std::size_t r = 0; r < resident.size(); ++r) {
        sums[group_of(static_cast<int>(r))] += resident[r];
    }
    double best = sums.begin()->second;
    for (const auto& entry : sums) {
        best = std::max(best, entry.second);
    }
    return best;
}

template <class GroupOf>
void expect_model(const JobSummary& job, GroupOf group_of) {
    const int size = world_size();
    ASSERT_EQ(job.processes(), size);
    ASSERT_EQ(job.checkpoints().size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        std::vector<double> from_start, this_us, size_kib, resident;
        bool agree = true;
        for (int r = 0; r < size; ++r) {
            const RankFigures f = figures_of(r);
            std::int64_t total = 0;
            for (std::size_t k = 0; k <= i; ++k) {
                total += f.this_us[k];
            }
            from_start.push_back(static_cast<double>(total));
            this_us.push_back(static_cast<double>(f.this_us[i]));
            size_kib.push_back(f.mem[i].first);
            resident.push_back(f.mem[i].second);
            agree = agree && f.message[i] == figures_of(0).message[i];
        }
        const JobSummary::Checkpoint& c = job.checkpoints()[i];
        const std::string at = "checkpoint " + std::to_string(i);
        expect_spread(c.from_start_ms, model_spread(from_start, 1000), at + " from_start_ms");
        expect_spread(c.this_ms, model_spread(this_us, 1000), at + " this_ms");
        expect_spread(c.size_kib, model_spread(size_kib), at + " size_kib");
        expect_spread(c.resident_kib, model_spread(resident), at + " resident_kib");
        EXPECT_EQ(c.node_resident_kib_max, model_node_max(resident, group_of)) << at;
        EXPECT_EQ(c.message, figures_of(0).message[i]) << at;
        EXPECT_EQ(c.messages_agree, agree) << at;
        // Without a peak log the peak figures are NaN.
        EXPECT_TRUE(std::isnan(c.peak_kib.min) && std::isnan(c.peak_kib.max) &&
                    std::isnan(c.node_peak_kib_max))
            << at;
    }
    // The phases: "load" on every rank, "solve" on the even ranks, and on each odd rank a
    // phase of its own, appended after rank 0's in rank order; 0 where a rank never entered.
    std::vector<std::string> names = {"load", "solve"};
    for (int r = 1; r < size; r += 2) {
        names.push_back(figures_of(r).message[2]);
    }
    ASSERT_EQ(job.phases().size(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        std::vector<double> total_us, calls;
        for (int r = 0; r < size; ++r) {
            const RankFigures f = figures_of(r);
            const std::size_t step = k == 0 ? 1 : 2;
            const bool entered = f.message[step] == names[k];
            total_us.push_back(entered ? static_cast<double>(f.this_us[step]) : 0.0);
            calls.push_back(entered ? 1.0 : 0.0);
        }
        const JobSummary::Phase& p = job.phases()[k];
        EXPECT_EQ(p.message, names[k]);
        expect_spread(p.total_ms, model_spread(total_us, 1000), names[k] + " total_ms");
        expect_spread(p.calls, model_spread(calls), names[k] + " calls");
        EXPECT_DOUBLE_EQ(p.imbalance, p.total_ms.max / model_spread(total_us, 1000).mean);
    }
}

TEST(JobSummary, EveryFieldOnOneNode) {
    const ExecMon mon = monitor_of(world_rank());
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    EXPECT_EQ(job.nodes(), 1); // the ranks of this test share one machine
    expect_model(job, [](int) { return 0; });
}

TEST(JobSummary, TwoNodesSplitByRankParity) {
    MPI_Comm parity;
    MPI_Comm_split(MPI_COMM_WORLD, world_rank() % 2, world_rank(), &parity);
    const ExecMon mon = monitor_of(world_rank());
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD, parity);
    MPI_Comm_free(&parity);
    EXPECT_EQ(job.nodes(), std::min(world_size(), 2));
    expect_model(job, [](int r) { return r % 2; });
}

// The text, byte for byte, for each rank count the test runs with; the parity split gives
// the fullest-node figures their own values. Written out from the grammar by hand (and by a
// small exact-fraction script), not from the code.
TEST(JobSummary, TextToTheByte) {
    const std::map<int, std::string> expected = {
        {1, "Job summary: 1 process on 1 node\n"
            "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank "
            "holding the max.\n"
            "TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start\n"
            "MEM: res=2097150/2097150/2097150K (rank 0), size=4474208/4474208/4474208K (rank 0), "
            "job: res=2097150K, size=4474208K, fullest node: res=2097150K start\n"
            "TICK: 100.000/100.000/100.000 ms (this: 100.000/100.000/100.000 ms, longest step: "
            "rank 0) load\n"
            "MEM: res=2097150/2097150/2097150K (rank 0), size=4474208/4474208/4474208K (rank 0), "
            "job: res=2097150K, size=4474208K, fullest node: res=2097150K load\n"
            "TICK: 1234667.890/1234667.890/1234667.890 ms (this: "
            "1234567.890/1234567.890/1234567.890 ms, longest step: rank 0) solve\n"
            "MEM: res=600/600/600K (rank 0), size=1500/1500/1500K (rank 0), job: res=600K, "
            "size=1500K, fullest node: res=600K solve\n"},
        {2,
         "Job summary: 2 processes on 2 nodes\n"
         "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank holding "
         "the max.\n"
         "TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start\n"
         "MEM: res=2097150/2097151.5/2097153K (rank 1), size=4474208/4474258/4474308K (rank 1), "
         "job: res=4194303K, size=8948516K, fullest node: res=2097153K start\n"
         "TICK: 100.000/125.000/150.001 ms (this: 100.000/125.000/150.001 ms, longest step: rank "
         "1) load\n"
         "MEM: res=2097150/2097651.5/2098153K (rank 1), size=4474208/4474258/4474308K (rank 1), "
         "job: res=4195303K, size=8948516K, fullest node: res=2098153K load\n"
         "TICK: 1234667.890/1234687.890/1234707.890 ms (this: 1234557.889/1234562.890/1234567.890 "
         "ms, longest step: rank 0) (messages differ across ranks) solve\n"
         "MEM: res=599/599.5/600K (rank 0), size=1500/1500.5/1501K (rank 1), job: res=1199K, "
         "size=3001K, fullest node: res=600K (messages differ across ranks) solve\n"},
        {4,
         "Job summary: 4 processes on 2 nodes\n"
         "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank holding "
         "the max.\n"
         "TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start\n"
         "MEM: res=2097150/2097154.5/2097159K (rank 3), size=4474208/4474358/4474508K (rank 3), "
         "job: res=8388618K, size=17897432K, fullest node: res=4194312K start\n"
         "TICK: 100.000/125.000/150.001 ms (this: 100.000/125.000/150.001 ms, longest step: rank "
         "1) load\n"
         "MEM: res=2097150/2097654.5/2098159K (rank 3), size=4474208/4474358/4474508K (rank 3), "
         "job: res=8390618K, size=17897432K, fullest node: res=4196312K load\n"
         "TICK: 1234647.888/1234677.889/1234707.890 ms (this: 1234537.887/1234552.888/1234567.890 "
         "ms, longest step: rank 0) (messages differ across ranks) solve\n"
         "MEM: res=597/598.5/600K (rank 0), size=1500/1501.5/1503K (rank 3), job: res=2394K, "
         "size=6006K, fullest node: res=1198K (messages differ across ranks) solve\n"},
    };
    const auto it = expected.find(world_size());
    if (it == expected.end()) {
        GTEST_SKIP() << "no text written out for " << world_size() << " ranks";
    }
    MPI_Comm parity;
    MPI_Comm_split(MPI_COMM_WORLD, world_rank() % 2, world_rank(), &parity);
    const JobSummary job = JobSummary::gather(monitor_of(world_rank()), MPI_COMM_WORLD, parity);
    MPI_Comm_free(&parity);
    const std::string text = job.text();
    ASSERT_EQ(text.substr(0, it->second.size()), it->second);

    // The peak line: each rank's largest resident figure (its supplied figures are far above
    // the real mark of this small test); then the phases, longest mean first: "solve" on the
    // even ranks, each odd rank's own "solve on rank r", and "load" everywhere.
    const std::map<int, std::string> tail = {
        {1, "Peak resident: 2097150/2097150/2097150K (rank 0), job: 2097150K\n"
            "Phases:\n"
            "PHASE: 1234567.890/1234567.890/1234567.890 ms (rank 0), imbalance 1.00, calls 1/1 "
            "solve\n"
            "PHASE: 100.000/100.000/100.000 ms (rank 0), imbalance 1.00, calls 1/1 load\n"},
        {2, "Peak resident: 2097150/2097651.5/2098153K (rank 1), job: 4195303K\n"
            "Phases:\n"
            "PHASE: 0.000/617283.945/1234567.890 ms (rank 0), imbalance 2.00, calls 0/1 solve\n"
            "PHASE: 0.000/617278.944/1234557.889 ms (rank 1), imbalance 2.00, calls 0/1 solve on "
            "rank 1\n"
            "PHASE: 100.000/125.000/150.001 ms (rank 1), imbalance 1.20, calls 1/1 load\n"},
        {4, "Peak resident: 2097150/2097654.5/2098159K (rank 3), job: 8390618K\n"
            "Phases:\n"
            "PHASE: 0.000/617278.944/1234567.890 ms (rank 0), imbalance 2.00, calls 0/1 solve\n"
            "PHASE: 0.000/308639.472/1234557.889 ms (rank 1), imbalance 4.00, calls 0/1 solve on "
            "rank 1\n"
            "PHASE: 0.000/308634.472/1234537.887 ms (rank 3), imbalance 4.00, calls 0/1 solve on "
            "rank 3\n"
            "PHASE: 100.000/125.000/150.001 ms (rank 1), imbalance 1.20, calls 1/1 load\n"},
    };
    EXPECT_EQ(text.substr(it->second.size()), tail.at(world_size()));
}

// Each rank's largest resident figure: the larger of the kernel's mark (VmHWM) and the current
// resident size (VmRSS), from /proc/self/status, in KiB.
double mark_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    double best = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0 || line.rfind("VmRSS:", 0) == 0) {
            best = std::max(best, std::stod(line.substr(6)));
        }
    }
    return best;
}

std::vector<double> over_ranks(double mine) {
    std::vector<double> all(static_cast<std::size_t>(world_size()));
    MPI_Allgather(&mine, 1, MPI_DOUBLE, all.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
    return all;
}

// "Peak resident" is each rank's largest of the kernel's mark and of every figure it
// recorded, so it is never below a checkpoint's resident figure.
TEST(JobSummary, PeakResidentIsNeverBelowARecordedFigure) {
    const int rank = world_rank();
    const int size = world_size();
    {
        // Supplied figures far above the real mark: the peak is each rank's largest of them.
        const JobSummary job = JobSummary::gather(monitor_of(rank), MPI_COMM_WORLD);
        std::vector<double> largest;
        for (int r = 0; r < size; ++r) {
            const RankFigures f = figures_of(r);
            largest.push_back(std::max({f.mem[0].second, f.mem[1].second, f.mem[2].second}));
        }
        expect_spread(job.peak_resident_kib(), model_spread(largest), "supplied figures");
    }
    // Measured: between the mark before and after the call, and above every checkpoint.
    ExecMon mon("start", stamp(rank, 0));
    std::vector<char> block(static_cast<std::size_t>(rank + 1) << 20, 'x');
    mon("touched", stamp(rank, 10));
    const double before = mark_kib();
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    const double after = mark_kib();
    const double own = std::max(mon.mu.at(0).first.second, mon.mu.at(1).first.second);
    const std::vector<double> low = over_ranks(std::max(before, own));
    const std::vector<double> high = over_ranks(std::max(after, own));
    const JobSummary::Spread peak = job.peak_resident_kib();
    EXPECT_GE(peak.min, *std::min_element(low.begin(), low.end()));
    EXPECT_LE(peak.max, *std::max_element(high.begin(), high.end()));
    EXPECT_GE(peak.sum, model_spread(low).sum);
    EXPECT_LE(peak.sum, model_spread(high).sum);
    for (const JobSummary::Checkpoint& c : job.checkpoints()) {
        EXPECT_GE(peak.max, c.resident_kib.max) << c.message;
        EXPECT_GE(peak.min, c.resident_kib.min) << c.message;
    }
    EXPECT_EQ(block[block.size() / 2], 'x');
}

// Measured checkpoints: the spreads agree with each rank's own memory log, and the block each
// rank touched (rank r: r + 1 MiB) shows in its log, so the ranks' figures really differ.
TEST(JobSummary, MeasuredMemoryAgreesWithEachRanksLog) {
    const int rank = world_rank();
    ExecMon mon("start", stamp(rank, 0));
    const std::size_t block_kib = static_cast<std::size_t>(rank + 1) * 1024;
    std::vector<char> block(block_kib * 1024, 'x');
    mon("allocated", stamp(rank, 10));
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    ASSERT_EQ(job.checkpoints().size(), 2U);
    for (std::int32_t i = 0; i < 2; ++i) {
        const MemUsage::memusage own = mon.mu.at(i).first;
        std::vector<double> sizes(static_cast<std::size_t>(world_size())), res(sizes.size());
        MPI_Allgather(&own.first, 1, MPI_DOUBLE, sizes.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
        MPI_Allgather(&own.second, 1, MPI_DOUBLE, res.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
        const JobSummary::Checkpoint& c = job.checkpoints()[static_cast<std::size_t>(i)];
        expect_spread(c.size_kib, model_spread(sizes), "measured size");
        expect_spread(c.resident_kib, model_spread(res), "measured resident");
        EXPECT_GT(c.resident_kib.min, 0);
    }
    const double grew = mon.mu.at(1).first.second - mon.mu.at(0).first.second;
    EXPECT_GE(grew, 0.9 * static_cast<double>(block_kib)) << "the block was not resident";
    EXPECT_EQ(block[block.size() / 2], 'x');
}

// Reasons to stop that only some ranks see: every rank throws the same error, and the
// communicator is still usable afterwards, so no rank was left inside a collective.
TEST(JobSummary, MismatchedLogsThrowOnEveryRank) {
    struct Case {
        const char* what;
        void (*spoil)(ExecMon&, int rank);
        const char* says;
    };
    const Case cases[] = {
        {"a checkpoint more on the last rank",
         [](ExecMon& mon, int rank) {
             mon("one more", stamp(rank, 1000), MemUsage::memusage(1, 1));
         },
         "smallest 3, largest 4"},
        {"the last rank's time log longer than its memory log",
         [](ExecMon& mon, int rank) { mon.tk.push("time only", stamp(rank, 1000)); },
         "time and memory logs differ in length"},
        {"the last rank's memory log longer than its time log",
         [](ExecMon& mon, int) { mon.mu.push("memory only", MemUsage::memusage(1, 1)); },
         "time and memory logs differ in length"},
    };
    for (const Case& c : cases) {
        if (world_size() < 2 && std::string(c.says).find("smallest") == 0) {
            continue; // needs a second rank
        }
        ExecMon mon = monitor_of(world_rank());
        if (world_rank() == world_size() - 1) {
            c.spoil(mon, world_rank());
        }
        std::string message;
        try {
            (void)JobSummary::gather(mon, MPI_COMM_WORLD);
            ADD_FAILURE() << c.what << ": gather() did not throw";
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.says), std::string::npos) << c.what << ": " << message;
        EXPECT_EQ(MPI_Barrier(MPI_COMM_WORLD), MPI_SUCCESS) << c.what;
    }
}

void expect_invalid_everywhere(const ExecMon& mon, MPI_Comm comm, MPI_Comm node, bool with_node,
                               const char* says, const char* what) {
    try {
        if (with_node) {
            (void)JobSummary::gather(mon, comm, node);
        } else {
            (void)JobSummary::gather(mon, comm);
        }
        ADD_FAILURE() << what << ": gather() did not throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << what << ": " << e.what();
    }
    EXPECT_EQ(MPI_Barrier(MPI_COMM_WORLD), MPI_SUCCESS) << what;
}

// node_comm must partition comm; every rank throws std::invalid_argument otherwise.
TEST(JobSummary, NodeCommThatDoesNotPartitionThrowsOnEveryRank) {
    if (world_size() < 2) {
        GTEST_SKIP() << "needs two ranks";
    }
    const int rank = world_rank();
    const ExecMon mon = monitor_of(rank);
    // A rank with no node at all.
    expect_invalid_everywhere(mon, MPI_COMM_WORLD, rank == 0 ? MPI_COMM_NULL : MPI_COMM_SELF, true,
                              "partition", "null on rank 0");
    // Groups that overlap: rank 0 claims everyone, the others only themselves.
    expect_invalid_everywhere(mon, MPI_COMM_WORLD, rank == 0 ? MPI_COMM_WORLD : MPI_COMM_SELF, true,
                              "partition", "overlapping");
    // A node that reaches outside the communicator gathered over.
    MPI_Comm half;
    MPI_Comm_split(MPI_COMM_WORLD, rank < world_size() / 2 ? 0 : 1, rank, &half);
    expect_invalid_everywhere(mon, half, MPI_COMM_WORLD, true, "partition", "outside comm");
    MPI_Comm_free(&half);
}

// An intercommunicator between the two halves of the job, as comm (both forms) or as
// node_comm: std::invalid_argument on every rank, no crash, no hang.
TEST(JobSummary, IntercommunicatorThrowsOnEveryRank) {
    if (world_size() < 2) {
        GTEST_SKIP() << "needs two ranks";
    }
    const int rank = world_rank();
    const int half = world_size() / 2;
    const bool lower = rank < half;
    MPI_Comm local;
    MPI_Comm_split(MPI_COMM_WORLD, lower ? 0 : 1, rank, &local);
    MPI_Comm inter;
    ASSERT_EQ(MPI_Intercomm_create(local, 0, MPI_COMM_WORLD, lower ? half : 0, 14, &inter),
              MPI_SUCCESS);
    int is_inter = 0;
    MPI_Comm_test_inter(inter, &is_inter);
    ASSERT_TRUE(is_inter);
    const ExecMon mon = monitor_of(rank);
    expect_invalid_everywhere(mon, inter, MPI_COMM_NULL, false, "intercommunicator",
                              "two-argument form");
    expect_invalid_everywhere(mon, inter, local, true, "intercommunicator", "three-argument form");
    expect_invalid_everywhere(mon, MPI_COMM_WORLD, inter, true, "partition", "as node_comm");
    MPI_Comm_free(&inter);
    MPI_Comm_free(&local);
}

// Messages of any bytes and length arrive as rank 0 recorded them; where the other ranks
// recorded others, the checkpoint says so.
TEST(JobSummary, MessagesOfAnyBytesAndLength) {
    const int rank = world_rank();
    const std::string with_nul("a\0b\nc\r\n", 7);
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 131) & 0xff);
    }
    const std::vector<std::string> mine =
        rank == 0 ? std::vector<std::string>{"", with_nul, big}
                  : std::vector<std::string>{"", std::string(rank * 1000, 'r'), big};
    ExecMon mon(mine[0], stamp(0, 0), MemUsage::memusage(1, 1));
    mon(mine[1], stamp(0, 1), MemUsage::memusage(1, 1));
    mon(mine[2], stamp(0, 2), MemUsage::memusage(1, 1));
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    ASSERT_EQ(job.checkpoints().size(), 3U);
    EXPECT_EQ(job.checkpoints()[0].message, "");
    EXPECT_EQ(job.checkpoints()[1].message, with_nul);
    EXPECT_TRUE(job.checkpoints()[2].message == big); // no 1 MiB dump on failure
    const bool alone = world_size() == 1;
    EXPECT_TRUE(job.checkpoints()[0].messages_agree);
    EXPECT_EQ(job.checkpoints()[1].messages_agree, alone);
    EXPECT_TRUE(job.checkpoints()[2].messages_agree);
    const std::string marker = alone ? "" : "(messages differ across ranks) ";
    EXPECT_NE(job.text().find("longest step: rank 0) " + marker + with_nul + "\n"),
              std::string::npos);
}

// Messages that differ in one byte on one rank only: that checkpoint alone is marked.
TEST(JobSummary, OneByteOfOneRankMarksItsCheckpoint) {
    const int rank = world_rank();
    const int odd_one = world_size() - 1;
    const std::string first = "a message long enough for the heap";
    std::string second = "and a second one, as long as the first";
    if (world_size() > 1 && rank == odd_one) {
        second[20] = static_cast<char>(second[20] + 1);
    }
    ExecMon mon(first, stamp(rank, 0), MemUsage::memusage(1, 1));
    mon(second, stamp(rank, 5), MemUsage::memusage(1, 1));
    mon(first, stamp(rank, 9), MemUsage::memusage(1, 1));
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    ASSERT_EQ(job.checkpoints().size(), 3U);
    EXPECT_TRUE(job.checkpoints()[0].messages_agree);
    EXPECT_EQ(job.checkpoints()[1].messages_agree, world_size() == 1);
    EXPECT_TRUE(job.checkpoints()[2].messages_agree);
    const std::string text = job.text();
    const std::size_t marks = [&] {
        std::size_t n = 0;
        for (std::size_t at = text.find("(messages differ"); at != std::string::npos;
             at = text.find("(messages differ", at + 1)) {
            ++n;
        }
        return n;
    }();
    EXPECT_EQ(marks, world_size() == 1 ? 0U : 2U) << text; // its TICK and MEM lines
}

// Figures near the largest double: the sum is infinite, but the mean stays between the
// minimum and the maximum.
TEST(JobSummary, HugeFiguresKeepTheMeanBetweenMinAndMax) {
    const int rank = world_rank();
    const double huge = 1.7e308;
    ExecMon mon("start", stamp(rank, 0), MemUsage::memusage(huge, huge - 1e292 * rank));
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    const JobSummary::Checkpoint& c = job.checkpoints().at(0);
    EXPECT_EQ(c.size_kib.mean, huge);
    EXPECT_EQ(c.size_kib.min, huge);
    EXPECT_GE(c.resident_kib.mean, c.resident_kib.min);
    EXPECT_LE(c.resident_kib.mean, c.resident_kib.max);
    EXPECT_TRUE(std::isfinite(c.resident_kib.mean));
    if (world_size() > 1) {
        EXPECT_TRUE(std::isinf(c.size_kib.sum));
    }
    EXPECT_NE(job.text().find("size=1.7e+308/1.7e+308/1.7e+308K (rank 0)"), std::string::npos)
        << job.text();
}

// Supplied figures in fractions of a KiB: each sum is the exact sum of the ranks' figures,
// rounded once, whatever order the reduction adds them in; a plain sum pairwise, or the
// minimum plus the differences from it, gives 150018000.00199997 for these parts.
TEST(JobSummary, SumsOfFractionalKibAreCorrectlyRounded) {
    const std::map<int, std::vector<double>> parts = {
        {1, {150018000.002}},
        {2, {0.404, 150017999.598}},
        {4, {0.58, 0.127, 0.971, 150017998.324}},
    };
    const auto it = parts.find(world_size());
    if (it == parts.end()) {
        GTEST_SKIP() << "no parts written out for " << world_size() << " ranks";
    }
    const int rank = world_rank();
    const double mine = it->second[static_cast<std::size_t>(rank)];
    ExecMon mon("start", stamp(rank, 0), MemUsage::memusage(mine, mine));
    mon("twice", stamp(rank, 1), MemUsage::memusage(2 * mine, mine));
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    const JobSummary::Checkpoint& c = job.checkpoints().at(0);
    EXPECT_EQ(c.resident_kib.sum, 150018000.002);
    EXPECT_EQ(c.size_kib.sum, 150018000.002);
    EXPECT_EQ(c.resident_kib.mean, 150018000.002 / world_size()); // an exact power of two
    EXPECT_EQ(c.node_resident_kib_max, 150018000.002);            // one node
    EXPECT_EQ(job.checkpoints().at(1).size_kib.sum, 300036000.004);
    EXPECT_NE(job.text().find("job: res=150018000.002K, size=150018000.002K, fullest node: "
                              "res=150018000.002K start\n"),
              std::string::npos)
        << job.text();
}

// Figures some ranks lack: the last rank stamps checkpoint 1 with not_a_date_time (so its
// times there and its next step are NaN) and supplies a NaN resident size at checkpoint 0.
// Every spread is over the ranks that have a figure, counts the others, and the text says
// so; the phases leave those steps out of the totals and count them as untimed. At one rank
// no rank has those figures.
TEST(JobSummary, FiguresSomeRanksLackAreLeftOutAndCounted) {
    const int rank = world_rank();
    const int size = world_size();
    const int odd_one = size - 1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto step_us = [](int r) { return 1000.0 * (r + 1); };
    ExecMon mon("start", stamp(rank, 0),
                MemUsage::memusage(100, rank == odd_one ? nan : 10 + rank));
    mon("step", rank == odd_one ? TimeKeeper::ptime() : stamp(rank, 1000 * (rank + 1)),
        MemUsage::memusage(100, 20));
    mon("again", stamp(rank, 5000), MemUsage::memusage(100, 20));
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);

    std::vector<double> resident, step, again_this;
    for (int r = 0; r < size; ++r) {
        resident.push_back(r == odd_one ? nan : 10 + r);
        step.push_back(r == odd_one ? nan : step_us(r));
        again_this.push_back(r == odd_one ? nan : 5000 - step_us(r));
    }
    const JobSummary::Checkpoint& start = job.checkpoints().at(0);
    const JobSummary::Checkpoint& at_step = job.checkpoints().at(1);
    const JobSummary::Checkpoint& again = job.checkpoints().at(2);
    expect_spread(start.resident_kib, model_spread(resident), "resident at start");
    expect_spread(at_step.from_start_ms, model_spread(step, 1000), "from_start at step");
    expect_spread(at_step.this_ms, model_spread(step, 1000), "this at step");
    expect_spread(again.this_ms, model_spread(again_this, 1000), "this at again");
    expect_spread(again.from_start_ms, model_spread(std::vector<double>(size, 5000.0), 1000),
                  "from_start at again");
    EXPECT_EQ(start.resident_kib.no_figure, 1);
    EXPECT_EQ(start.size_kib.no_figure, 0);
    if (size > 1) {
        EXPECT_EQ(start.node_resident_kib_max, model_spread(resident).sum); // one node
    } else {
        EXPECT_TRUE(std::isnan(start.node_resident_kib_max));
    }

    // The phases: the odd rank's two steps are untimed; "step" has no total there.
    ASSERT_EQ(job.phases().size(), 2U);
    const JobSummary::Phase& p_step = job.phases()[0];
    const JobSummary::Phase& p_again = job.phases()[1];
    EXPECT_EQ(p_step.untimed, 1U);
    EXPECT_EQ(p_again.untimed, 1U);
    expect_spread(p_step.total_ms, model_spread(step, 1000), "step total");
    expect_spread(p_step.calls, model_spread(std::vector<double>(size, 1.0)), "step calls");
    expect_spread(p_again.total_ms, model_spread(again_this, 1000), "again total");

    const std::string text = job.text();
    const std::string record = job.record();
    if (size == 1) {
        EXPECT_NE(text.find("MEM: res=nan/nan/nanK (rank -) (no figure on 1 rank), size="),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("TICK: nan/nan/nan ms (no figure on 1 rank) (this: nan/nan/nan ms "
                            "(no figure on 1 rank), longest step: rank -) step\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("PHASE: nan/nan/nan ms (rank -) (no figure on 1 rank), imbalance -, "
                            "calls 1/1, 1 untimed step\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(record.find("\"max_rank\":null,\"no_figure\":1}"), std::string::npos) << record;
    } else if (size == 2 || size == 4) { // the texts written out
        // Rank 0 at 10 KiB, rank 1 at 11 KiB, ...; the odd one is left out.
        const std::string res = size == 2 ? "10/10/10K (rank 0)" : "10/11/12K (rank 2)";
        EXPECT_NE(text.find("MEM: res=" + res + " (no figure on 1 rank), size=100/100/100K"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(size == 2 ? "job: res=10K" : "job: res=33K"), std::string::npos)
            << text;
        const std::string ms = size == 2 ? "1.000/1.000/1.000" : "1.000/2.000/3.000";
        EXPECT_NE(text.find("TICK: " + ms + " ms (no figure on 1 rank) (this: " + ms +
                            " ms (no figure on 1 rank), longest step: rank " +
                            std::to_string(size - 2) + ") step\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("PHASE: " + ms + " ms (rank " + std::to_string(size - 2) +
                            ") (no figure on 1 rank), imbalance "),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(", calls 1/1, 1 untimed step\n"), std::string::npos) << text;
    }
    EXPECT_NE(record.find(",\"no_figure\":1}"), std::string::npos) << record;
    EXPECT_NE(record.find("{\"phase\":\"step\","), std::string::npos) << record;
    EXPECT_NE(record.find(",\"untimed\":1,\"imbalance\":"), std::string::npos) << record;
}

// The job record: a head, one line per checkpoint, the peak, all parsed by eye here and by
// the exact test of the record from known spreads.
TEST(JobSummary, RecordHasAHeadALinePerCheckpointAndThePeak) {
    MPI_Comm parity;
    MPI_Comm_split(MPI_COMM_WORLD, world_rank() % 2, world_rank(), &parity);
    const JobSummary job = JobSummary::gather(monitor_of(world_rank()), MPI_COMM_WORLD, parity);
    MPI_Comm_free(&parity);
    const std::string record = job.record();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < record.size();) {
        const std::size_t end = record.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the record does not end with a line break";
        lines.push_back(record.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 5U + job.phases().size()) << record;
    EXPECT_EQ(lines[0],
              "{\"talvex\":\"job\",\"version\":1,\"processes\":" + std::to_string(world_size()) +
                  ",\"nodes\":" + std::to_string(std::min(world_size(), 2)) + "}");
    EXPECT_EQ(lines[3].rfind("{\"checkpoint\":2,\"message\":\"solve\",\"messages_agree\":" +
                                 std::string(world_size() == 1 ? "true" : "false") +
                                 ",\"from_start_ms\":{\"min\":1234" +
                                 (world_size() < 4 ? "667.89" : "647.888"),
                             0),
              0U)
        << lines[3];
    EXPECT_NE(lines[2].find(",\"this_ms\":{\"min\":100,"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[4].rfind("{\"phase\":\"load\",\"total_ms\":{\"min\":100,", 0), 0U) << lines[4];
    EXPECT_EQ(lines.back().rfind("{\"peak_resident_kib\":{\"min\":", 0), 0U) << lines.back();
}

// A monitor left empty by a move has no checkpoints: the summary has none either.
TEST(JobSummary, EmptyMonitorsGiveNoCheckpoints) {
    ExecMon from = monitor_of(world_rank());
    const ExecMon to = std::move(from);
    const JobSummary job = JobSummary::gather(from, MPI_COMM_WORLD);
    EXPECT_TRUE(job.checkpoints().empty());
    EXPECT_EQ(job.processes(), world_size());
    EXPECT_EQ(job.text().rfind("Job summary: ", 0), 0U);
    EXPECT_EQ(to.tk.size(), 3U);
}

} // namespace
