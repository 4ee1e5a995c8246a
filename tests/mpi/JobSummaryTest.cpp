// JobSummary at whatever number of ranks the test runs with (CTest runs it at 1, 2 and 4).
// Every rank builds its own ExecMon from figures that depend on its rank; the expectations
// come from a plain loop over the ranks, or are written out for each rank count.
#include <TALVEX/JobSummary.hpp>

#include <gtest/gtest.h>

#include <mpi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

using TALVEX::ExecMon;
using TALVEX::JobSummary;
using TALVEX::MemUsage;
using TALVEX::TimeKeeper;

namespace {

int world_rank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int world_size() {
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

// 2026-01-01 00:00 plus `hours` and `ms`: every rank's clock starts elsewhere.
TimeKeeper::ptime stamp(int hours, std::int64_t ms) {
    using namespace boost::posix_time;
    return TimeKeeper::ptime(boost::gregorian::date(2026, 1, 1),
                             boost::posix_time::hours(hours) + milliseconds(ms));
}

// Rank r's monitor: three checkpoints "start", "load", "solve" (other ranks name theirs
// differently), with steps of 100 or 150 ms (ties between the odd ranks), then 200 - 10r ms.
struct RankFigures {
    std::int64_t this_ms[3];
    MemUsage::memusage mem[3];
};

RankFigures figures_of(int r) {
    return RankFigures{{0, 100 + 50 * (r % 2), 200 - 10 * r},
                       {MemUsage::memusage(1000 + 100 * r, 500 + 10 * r),
                        MemUsage::memusage(2000, 800 + 100 * (r % 2)),
                        MemUsage::memusage(1500 + r, 600 - r)}};
}

ExecMon monitor_of(int r) {
    const RankFigures f = figures_of(r);
    const char* names[] = {"start", "load", "solve"};
    const auto name = [&](int i) {
        return r == 0 ? std::string(names[i]) : "rank " + std::to_string(r) + " " + names[i];
    };
    std::int64_t at = 0;
    ExecMon mon(name(0), stamp(r, 0), f.mem[0]);
    for (int i = 1; i < 3; ++i) {
        at += f.this_ms[i];
        mon(name(i), stamp(r, at), f.mem[i]);
    }
    return mon;
}

// The spread of values[r] over the ranks, by a plain loop; ties go to the lowest rank.
JobSummary::Spread model_spread(const std::vector<double>& values) {
    JobSummary::Spread s{values[0], 0, values[0], 0, 0};
    for (std::size_t r = 0; r < values.size(); ++r) {
        s.min = std::min(s.min, values[r]);
        if (values[r] > s.max) {
            s.max = values[r];
            s.max_rank = static_cast<int>(r);
        }
        s.sum += values[r];
    }
    s.mean = s.sum / static_cast<double>(values.size());
    return s;
}

void expect_spread(const JobSummary::Spread& got, const JobSummary::Spread& want,
                   const std::string& what) {
    EXPECT_EQ(got.min, want.min) << what;
    EXPECT_EQ(got.mean, want.mean) << what;
    EXPECT_EQ(got.max, want.max) << what;
    EXPECT_EQ(got.sum, want.sum) << what;
    EXPECT_EQ(got.max_rank, want.max_rank) << what;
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
        std::vector<double> from_start, this_ms, size_kib, resident;
        for (int r = 0; r < size; ++r) {
            const RankFigures f = figures_of(r);
            std::int64_t total = 0;
            for (std::size_t k = 0; k <= i; ++k) {
                total += f.this_ms[k];
            }
            from_start.push_back(static_cast<double>(total));
            this_ms.push_back(static_cast<double>(f.this_ms[i]));
            size_kib.push_back(f.mem[i].first);
            resident.push_back(f.mem[i].second);
        }
        const JobSummary::Checkpoint& c = job.checkpoints()[i];
        const std::string at = "checkpoint " + std::to_string(i);
        expect_spread(c.from_start_ms, model_spread(from_start), at + " from_start_ms");
        expect_spread(c.this_ms, model_spread(this_ms), at + " this_ms");
        expect_spread(c.size_kib, model_spread(size_kib), at + " size_kib");
        expect_spread(c.resident_kib, model_spread(resident), at + " resident_kib");
        EXPECT_EQ(c.node_resident_kib_max, model_node_max(resident, group_of)) << at;
    }
    EXPECT_EQ(job.checkpoints()[0].message, "start");
    EXPECT_EQ(job.checkpoints()[1].message, "load");
    EXPECT_EQ(job.checkpoints()[2].message, "solve");
}

// The text up to its last line, which holds the measured peak resident set.
std::string without_peak_line(const std::string& text) {
    const std::size_t last = text.rfind("Peak resident: ");
    return last == std::string::npos ? text : text.substr(0, last);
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
// the fullest-node figures their own values.
TEST(JobSummary, TextToTheByte) {
    const std::map<int, std::string> expected = {
        {1, "Job summary: 1 process on 1 node\n"
            "Per process min/mean/max; (rank r) holds the max, the lowest such rank.\n"
            "TICK: 0/0/0 ms (this: 0/0/0 ms, slowest rank 0) start\n"
            "MEM: res=500/500/500K (rank 0), size=1000/1000/1000K (rank 0), job: res=500K, "
            "size=1000K, fullest node: res=500K start\n"
            "TICK: 100/100/100 ms (this: 100/100/100 ms, slowest rank 0) load\n"
            "MEM: res=800/800/800K (rank 0), size=2000/2000/2000K (rank 0), job: res=800K, "
            "size=2000K, fullest node: res=800K load\n"
            "TICK: 300/300/300 ms (this: 200/200/200 ms, slowest rank 0) solve\n"
            "MEM: res=600/600/600K (rank 0), size=1500/1500/1500K (rank 0), job: res=600K, "
            "size=1500K, fullest node: res=600K solve\n"},
        {2, "Job summary: 2 processes on 2 nodes\n"
            "Per process min/mean/max; (rank r) holds the max, the lowest such rank.\n"
            "TICK: 0/0/0 ms (this: 0/0/0 ms, slowest rank 0) start\n"
            "MEM: res=500/505/510K (rank 1), size=1000/1050/1100K (rank 1), job: res=1010K, "
            "size=2100K, fullest node: res=510K start\n"
            "TICK: 100/125/150 ms (this: 100/125/150 ms, slowest rank 1) load\n"
            "MEM: res=800/850/900K (rank 1), size=2000/2000/2000K (rank 0), job: res=1700K, "
            "size=4000K, fullest node: res=900K load\n"
            "TICK: 300/320/340 ms (this: 190/195/200 ms, slowest rank 0) solve\n"
            "MEM: res=599/599.5/600K (rank 0), size=1500/1500.5/1501K (rank 1), job: res=1199K, "
            "size=3001K, fullest node: res=600K solve\n"},
        {4, "Job summary: 4 processes on 2 nodes\n"
            "Per process min/mean/max; (rank r) holds the max, the lowest such rank.\n"
            "TICK: 0/0/0 ms (this: 0/0/0 ms, slowest rank 0) start\n"
            "MEM: res=500/515/530K (rank 3), size=1000/1150/1300K (rank 3), job: res=2060K, "
            "size=4600K, fullest node: res=1040K start\n"
            "TICK: 100/125/150 ms (this: 100/125/150 ms, slowest rank 1) load\n"
            "MEM: res=800/850/900K (rank 1), size=2000/2000/2000K (rank 0), job: res=3400K, "
            "size=8000K, fullest node: res=1800K load\n"
            "TICK: 280/310/340 ms (this: 170/185/200 ms, slowest rank 0) solve\n"
            "MEM: res=597/598.5/600K (rank 0), size=1500/1501.5/1503K (rank 3), job: res=2394K, "
            "size=6006K, fullest node: res=1198K solve\n"},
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
    EXPECT_EQ(without_peak_line(text), it->second);

    const JobSummary::Spread peak = job.peak_resident_kib();
    char last[256];
    std::snprintf(last, sizeof last, "Peak resident: %g/%g/%gK (rank %d), job: %gK\n", peak.min,
                  peak.mean, peak.max, peak.max_rank, peak.sum);
    EXPECT_EQ(text.substr(it->second.size()), last);
}

// Each rank's peak resident set, as getrusage reports it around the call.
TEST(JobSummary, PeakResidentSpread) {
    const auto peak_now = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_maxrss);
    };
    const int size = world_size();
    const double before = peak_now();
    const JobSummary job = JobSummary::gather(monitor_of(world_rank()), MPI_COMM_WORLD);
    const double after = peak_now();
    std::vector<double> befores(static_cast<std::size_t>(size)), afters(befores.size());
    MPI_Allgather(&before, 1, MPI_DOUBLE, befores.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
    MPI_Allgather(&after, 1, MPI_DOUBLE, afters.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
    const JobSummary::Spread peak = job.peak_resident_kib();
    EXPECT_GE(peak.min, *std::min_element(befores.begin(), befores.end()));
    EXPECT_LE(peak.max, *std::max_element(afters.begin(), afters.end()));
    EXPECT_GE(peak.sum, model_spread(befores).sum);
    EXPECT_LE(peak.sum, model_spread(afters).sum);
    EXPECT_GT(peak.min, 0);
}

// Measured checkpoints: the spreads agree with each rank's own memory log.
TEST(JobSummary, MeasuredMemoryAgreesWithEachRanksLog) {
    const int rank = world_rank();
    ExecMon mon("start", stamp(rank, 0));
    std::vector<char> block(static_cast<std::size_t>(rank + 1) << 20, 'x'); // uneven
    mon("allocated", stamp(rank, 10));
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    ASSERT_EQ(job.checkpoints().size(), 2U);
    for (std::int32_t i = 0; i < 2; ++i) {
        const MemUsage::memusage own = mon.mu[i].first;
        std::vector<double> sizes(static_cast<std::size_t>(world_size())), res(sizes.size());
        MPI_Allgather(&own.first, 1, MPI_DOUBLE, sizes.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
        MPI_Allgather(&own.second, 1, MPI_DOUBLE, res.data(), 1, MPI_DOUBLE, MPI_COMM_WORLD);
        const JobSummary::Checkpoint& c = job.checkpoints()[static_cast<std::size_t>(i)];
        expect_spread(c.size_kib, model_spread(sizes), "measured size");
        expect_spread(c.resident_kib, model_spread(res), "measured resident");
        EXPECT_GT(c.resident_kib.min, 0);
    }
    EXPECT_GT(block.size(), 0U);
}

// One rank with a checkpoint more: every rank throws the same error, and the communicator is
// still usable afterwards, so no rank was left inside a collective.
TEST(JobSummary, DifferentCheckpointCountsThrowOnEveryRank) {
    if (world_size() < 2) {
        GTEST_SKIP() << "needs two ranks";
    }
    ExecMon mon = monitor_of(world_rank());
    if (world_rank() == world_size() - 1) {
        mon("one more", stamp(world_rank(), 1000), MemUsage::memusage(1, 1));
    }
    std::string message;
    try {
        (void)JobSummary::gather(mon, MPI_COMM_WORLD);
        ADD_FAILURE() << "gather() did not throw";
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_NE(message.find("smallest 3, largest 4"), std::string::npos) << message;
    EXPECT_EQ(MPI_Barrier(MPI_COMM_WORLD), MPI_SUCCESS);
}

// node_comm must partition comm; every rank throws std::invalid_argument otherwise.
TEST(JobSummary, NodeCommThatDoesNotPartitionThrowsOnEveryRank) {
    if (world_size() < 2) {
        GTEST_SKIP() << "needs two ranks";
    }
    const int rank = world_rank();
    const ExecMon mon = monitor_of(rank);
    const auto expect_invalid = [&](MPI_Comm comm, MPI_Comm node, const char* what) {
        try {
            (void)JobSummary::gather(mon, comm, node);
            ADD_FAILURE() << what << ": gather() did not throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("partition"), std::string::npos) << e.what();
        }
        EXPECT_EQ(MPI_Barrier(MPI_COMM_WORLD), MPI_SUCCESS) << what;
    };
    // A rank with no node at all.
    expect_invalid(MPI_COMM_WORLD, rank == 0 ? MPI_COMM_NULL : MPI_COMM_SELF, "null on rank 0");
    // Groups that overlap: rank 0 claims everyone, the others only themselves.
    expect_invalid(MPI_COMM_WORLD, rank == 0 ? MPI_COMM_WORLD : MPI_COMM_SELF, "overlapping");
    // A node that reaches outside the communicator gathered over.
    MPI_Comm half;
    MPI_Comm_split(MPI_COMM_WORLD, rank < world_size() / 2 ? 0 : 1, rank, &half);
    expect_invalid(half, MPI_COMM_WORLD, "outside comm");
    MPI_Comm_free(&half);
}

// Messages of any bytes and length arrive as rank 0 recorded them.
TEST(JobSummary, MessagesOfAnyBytesAndLength) {
    const int rank = world_rank();
    const std::string with_nul("a\0b\nc\r\n", 7);
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 131) & 0xff);
    }
    const std::vector<std::string> mine =
        rank == 0 ? std::vector<std::string>{"", with_nul, big}
                  : std::vector<std::string>{"other", std::string(rank * 1000, 'r'), "x"};
    ExecMon mon(mine[0], stamp(0, 0), MemUsage::memusage(1, 1));
    mon(mine[1], stamp(0, 1), MemUsage::memusage(1, 1));
    mon(mine[2], stamp(0, 2), MemUsage::memusage(1, 1));
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    ASSERT_EQ(job.checkpoints().size(), 3U);
    EXPECT_EQ(job.checkpoints()[0].message, "");
    EXPECT_EQ(job.checkpoints()[1].message, with_nul);
    EXPECT_TRUE(job.checkpoints()[2].message == big); // no 1 MiB dump on failure
    EXPECT_NE(job.text().find("ms, slowest rank 0) " + with_nul + "\n"), std::string::npos);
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
