// JobSummary::gather of Monitors given a clock, at whatever number of ranks CTest runs (1, 2,
// 4): each rank's clock is a made-up one by which every call of its monitor takes a time of
// the rank's own, beside a rank whose clock is set late and one without a clock. The job's
// checkpoint times, phases and regions are the net figures of each rank's own Monitor (its
// stamps' differences less its own time, own_us), and those are the host's kernels alone; the
// job's own_total_ms is the ranks' own totals. The text and the record are pinned byte for
// byte at 2 ranks.
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/Monitor.hpp>

#include "Ranks.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using TALVEX::JobSummary;
using TALVEX::Monitor;

using talvex_mpi_test::expect_spread;
using talvex_mpi_test::model_spread;
using talvex_mpi_test::world_rank;
using talvex_mpi_test::world_size;

namespace {

using ptime = boost::posix_time::ptime;
using Figures = Monitor::Figures;

// The made-up time of one rank, in nanoseconds. The monitor reads it twice a call, on entry
// and on exit; the first of the two moves it on by `cost_ns`, the call's own work. The host's
// time moves only by its kernels, and its stamps start `hours` after 2026-01-01 (the ranks'
// clocks need not agree).
struct FakeTime {
    int hours = 0;
    std::int64_t cost_ns = 0;
    std::int64_t now_ns = 0;
    std::uint64_t readings = 0;

    std::int64_t read() {
        const std::int64_t t = now_ns;
        if (readings++ % 2 == 0) {
            now_ns += cost_ns;
        }
        return t;
    }
    // The host's stamp now: its nanoseconds rounded half up to the stamps' microseconds.
    ptime stamp() const { return talvex_mpi_test::stamp(hours, (now_ns + 500) / 1000); }
    void kernel(std::int64_t us) { now_ns += us * 1000; }
};

// How a rank's monitor gets its clock.
enum class Clock {
    after_start, // set right after checkpoint 0, of given figures
    at_start,    // from the constructor on (checkpoint 0 measured)
    late,        // set after the first iteration
    none,
};

// Rank r's way: the last rank of a job of several has no clock; rank 1 of a job of more than
// two is given it by the constructor, rank 2 late.
Clock clock_of(int r, int size) {
    if (size > 1 && r == size - 1) {
        return Clock::none;
    }
    return r == 1 ? Clock::at_start : r == 2 ? Clock::late : Clock::after_start;
}

// Each call of rank r's monitor takes 3 + r us by its clock, rank 1's 2.5 us (half
// microseconds, so that the lines' own_us are differences of rounded totals).
std::int64_t cost_of(int r) {
    return r == 1 ? 2500 : 1000 * (3 + r);
}

// Rank r's host kernels, in whole microseconds.
struct Kernels {
    std::int64_t solve, assemble, write;
};
Kernels kernels_of(int r) {
    return {100 + 10 * r, 30 + 5 * r, 50 + 20 * r};
}

constexpr int iterations = 2;

// Rank r's run: per iteration, "solve" holding "assemble", then the checkpoint "iteration",
// then the host writes and the checkpoint "write". Every figure given but checkpoint 0's on the
// rank whose constructor takes the clock; the sizes are far above what a test process holds, so
// that the peak resident line is the figures'.
struct RankRun {
    FakeTime time;
    std::unique_ptr<Monitor> mon;
};

std::unique_ptr<RankRun> run_of(int r, int size) {
    auto run = std::make_unique<RankRun>();
    FakeTime& t = run->time;
    t.hours = r;
    t.cost_ns = cost_of(r);
    const Clock how = clock_of(r, size);
    const Kernels k = kernels_of(r);
    const double base = 4'000'000.0 + 100'000.0 * r;
    const Figures fig{base + 1'000'000, base, 0};
    Monitor::Options options;
    options.peak = Monitor::Peak::so_far;
    const auto clock = [&t] { return t.read(); };
    if (how == Clock::at_start) {
        run->mon = std::make_unique<Monitor>("start", t.stamp(), options,
                                             std::function<std::int64_t()>(clock));
    } else {
        run->mon = std::make_unique<Monitor>("start", t.stamp(), fig, options);
        if (how == Clock::after_start) {
            run->mon->set_clock_ns(clock);
        }
    }
    Monitor& mon = *run->mon;
    for (int i = 0; i < iterations; ++i) {
        mon.enter("solve", t.stamp(), fig);
        t.kernel(k.solve);
        mon.enter("assemble", t.stamp(), fig);
        t.kernel(k.assemble);
        mon.leave("assemble", t.stamp(), fig);
        mon.leave("solve", t.stamp(), fig);
        mon.checkpoint("iteration", t.stamp(), fig);
        t.kernel(k.write);
        mon.checkpoint("write", t.stamp(), Figures{base + 1'000'000, base + 500, base + 500});
        if (how == Clock::late && i == 0) {
            mon.set_clock_ns(clock);
        }
    }
    return run;
}

// Every rank's value of each of `mine`, gathered by plain MPI: out[j][rank].
std::vector<std::vector<double>> every_rank(const std::vector<double>& mine) {
    const int size = world_size();
    std::vector<double> all(mine.size() * static_cast<std::size_t>(size));
    MPI_Allgather(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, all.data(),
                  static_cast<int>(mine.size()), MPI_DOUBLE, MPI_COMM_WORLD);
    std::vector<std::vector<double>> out(mine.size(),
                                         std::vector<double>(static_cast<std::size_t>(size)));
    for (std::size_t from = 0; from < static_cast<std::size_t>(size); ++from) {
        for (std::size_t j = 0; j < mine.size(); ++j) {
            out[j][from] = all[from * mine.size() + j];
        }
    }
    return out;
}

// The checkpoints' times, phases and regions of the job are each rank's net figures: the
// model takes them from each rank's own Monitor (stamps' differences less own_us for the
// checkpoints, phases() and regions() for the rest) and checks them against the host's
// kernels, which is what the made-up clocks leave once the monitor's own time is out.
TEST(OwnTimeGather, TheJobsTimesAreEachRanksNetTimes) {
    const int r = world_rank();
    const int size = world_size();
    const std::unique_ptr<RankRun> run = run_of(r, size);
    const Monitor& mon = *run->mon;
    const Kernels k = kernels_of(r);
    const Clock how = clock_of(r, size);
    // Within 1 us of the kernels where a call's cost is not whole microseconds (rounding of
    // the stamps and of the own time), exactly otherwise.
    const std::int64_t slack = cost_of(r) % 1000 == 0 ? 0 : 1;

    // The checkpoints: this rank's net this and from_start, in us.
    const std::size_t count = mon.size();
    ASSERT_EQ(count, 1u + 2u * iterations);
    std::vector<double> mine;
    std::int64_t from_start = 0;
    std::int64_t own_in_steps = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto ind = static_cast<std::int32_t>(i);
        std::int64_t net = 0;
        if (i > 0) {
            const std::int64_t stamps =
                (mon.at(ind).stamp - mon.at(ind - 1).stamp).total_microseconds();
            net = stamps - mon.own_us(ind);
            own_in_steps += mon.own_us(ind);
            // Steps alternate: "iteration" ends the solve, "write" the host's write.
            const std::int64_t kernels = i % 2 == 1 ? k.solve + k.assemble : k.write;
            const bool clocked = how != Clock::none && !(how == Clock::late && i <= 2);
            if (clocked) {
                EXPECT_GT(mon.own_us(ind), 0) << "checkpoint " << i;
                EXPECT_LE(std::llabs(net - kernels), slack) << "checkpoint " << i;
            } else {
                // No clock read, so the made-up time moved by the kernels alone.
                EXPECT_EQ(mon.own_us(ind), 0) << "checkpoint " << i;
                EXPECT_EQ(net, kernels) << "checkpoint " << i;
            }
        }
        from_start += net;
        mine.push_back(static_cast<double>(from_start));
        mine.push_back(static_cast<double>(net));
    }
    // The own time: every call the clock stamped (enter, leave and checkpoint, six an
    // iteration, and the constructor that takes the clock) at the rank's cost, rounded half up.
    const std::int64_t calls = how == Clock::none ? 0
                               : how == Clock::late
                                   ? 6
                                   : 6 * iterations + (how == Clock::at_start ? 1 : 0);
    EXPECT_EQ(mon.own_total_us(), (calls * cost_of(r) + 500) / 1000);
    if (how != Clock::none) {
        EXPECT_GT(own_in_steps, 0);
        EXPECT_LE(own_in_steps, mon.own_total_us());
    }

    // The phases: iteration and write, in that order on every rank.
    const std::vector<Monitor::Phase> phases = mon.phases();
    ASSERT_EQ(phases.size(), 2u);
    EXPECT_EQ(phases[0].phase.message, "iteration");
    EXPECT_EQ(phases[1].phase.message, "write");
    const std::size_t phases_at = mine.size();
    for (const Monitor::Phase& p : phases) {
        mine.push_back(static_cast<double>(p.phase.total_us));
        mine.push_back(static_cast<double>(p.phase.calls));
    }
    // Without a clock (or before it), the first step of "iteration" also holds nothing of the
    // monitor's, so every phase is the kernels' on every rank, within the rounding.
    EXPECT_LE(std::llabs(phases[0].phase.total_us - iterations * (k.solve + k.assemble)),
              iterations * slack);
    EXPECT_LE(std::llabs(phases[1].phase.total_us - iterations * k.write), iterations * slack);

    // The regions: solve > assemble, on every rank.
    const std::vector<Monitor::Region> regions = mon.regions();
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].path, std::vector<std::string>{"solve"});
    EXPECT_EQ(regions[1].path, (std::vector<std::string>{"solve", "assemble"}));
    const std::size_t regions_at = mine.size();
    for (const Monitor::Region& g : regions) {
        mine.push_back(static_cast<double>(g.total_us));
        mine.push_back(static_cast<double>(g.self_us));
    }
    EXPECT_LE(std::llabs(regions[0].total_us - iterations * (k.solve + k.assemble)),
              iterations * slack);
    EXPECT_LE(std::llabs(regions[1].total_us - iterations * k.assemble), iterations * slack);

    // Last, each rank's own total, none without a clock.
    const std::size_t own_at = mine.size();
    mine.push_back(how == Clock::none ? std::nan("") : static_cast<double>(mon.own_total_us()));

    const std::vector<std::vector<double>> all = every_rank(mine);
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    ASSERT_EQ(job.checkpoints().size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        const JobSummary::Checkpoint& c = job.checkpoints()[i];
        expect_spread(c.from_start_ms, model_spread(all[2 * i], 1000),
                      "from_start_ms of checkpoint " + std::to_string(i));
        expect_spread(c.this_ms, model_spread(all[2 * i + 1], 1000),
                      "this_ms of checkpoint " + std::to_string(i));
    }
    ASSERT_EQ(job.phases().size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) {
        const JobSummary::Phase& got = job.phases()[p];
        EXPECT_EQ(got.message, phases[p].phase.message);
        expect_spread(got.total_ms, model_spread(all[phases_at + 2 * p], 1000),
                      "total_ms of phase " + got.message);
        expect_spread(got.calls, model_spread(all[phases_at + 2 * p + 1]),
                      "calls of phase " + got.message);
        EXPECT_EQ(got.untimed, 0u);
    }
    ASSERT_EQ(job.regions().size(), 2u);
    for (std::size_t g = 0; g < 2; ++g) {
        const JobSummary::Region& got = job.regions()[g];
        EXPECT_EQ(got.path, regions[g].path);
        expect_spread(got.total_ms, model_spread(all[regions_at + 2 * g], 1000),
                      "total_ms of region " + got.path.back());
        expect_spread(got.self_ms, model_spread(all[regions_at + 2 * g + 1], 1000),
                      "self_ms of region " + got.path.back());
    }
    expect_spread(job.own_total_ms(), model_spread(all[own_at], 1000), "own_total_ms");
    const std::string text = job.text();
    const std::string record = job.record();
    EXPECT_NE(text.find("\nOwn time: "), std::string::npos) << text;
    EXPECT_NE(record.find(",\"own_total_ms\":{"), std::string::npos) << record;
}

// A job where no rank's monitor has a clock, and one of ExecMons: no figure of own time on
// any rank, and not a byte of it in the text or the record.
TEST(OwnTimeGather, WithoutAClockTheJobSaysNothingOfOwnTime) {
    const int r = world_rank();
    const int size = world_size();
    Monitor mon("start", talvex_mpi_test::stamp(r, 0), Figures{5000, 4000, 4000});
    mon.checkpoint("solve", talvex_mpi_test::stamp(r, 1000 + r), Figures{5000, 4000, 4000});
    TALVEX::ExecMon em("start", talvex_mpi_test::stamp(r, 0), {5000, 4000});
    em.push("solve", talvex_mpi_test::stamp(r, 1000 + r), {5000, 4000});
    for (const bool monitor : {true, false}) {
        SCOPED_TRACE(monitor ? "a Monitor" : "an ExecMon");
        const JobSummary job = monitor ? JobSummary::gather(mon, MPI_COMM_WORLD)
                                       : JobSummary::gather(em, MPI_COMM_WORLD);
        const double nan = std::nan("");
        expect_spread(job.own_total_ms(), JobSummary::Spread{nan, nan, nan, nan, -1, size},
                      "own_total_ms");
        EXPECT_EQ(job.text().find("Own time"), std::string::npos) << job.text();
        EXPECT_EQ(job.record().find("own_total"), std::string::npos) << job.record();
    }
}

// At 2 ranks, rank 0 with its clock set right after checkpoint 0 (3 us a call), rank 1 without
// one: every byte of the text and the record. Rank 0's times are its kernels', as rank 1's
// are; its stamps run 3 us a call further, 36 us in its 12 calls, the own time that the last
// line of each gives, with no figure on rank 1.
TEST(OwnTimeGather, TextAndRecordOfAClockBesideNone) {
    if (world_size() != 2) {
        GTEST_SKIP() << "the bytes are pinned for 2 ranks";
    }
    const std::unique_ptr<RankRun> run = run_of(world_rank(), 2);
    const JobSummary job = JobSummary::gather(*run->mon, MPI_COMM_WORLD);
    EXPECT_EQ(
        job.text(),
        "Job summary: 2 processes on 1 node\n"
        "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank holding "
        "the max.\n"
        "TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start\n"
        "MEM: res=4000000/4050000/4100000K (rank 1), size=5000000/5050000/5100000K (rank 1), "
        "peak=4000000/4050000/4100000K (rank 1), job: res=8100000K, size=10100000K, fullest node: "
        "res=8100000K, node peak at most 8100000K start\n"
        "TICK: 0.130/0.138/0.145 ms (this: 0.130/0.138/0.145 ms, longest step: rank 1) iteration\n"
        "MEM: res=4000000/4050000/4100000K (rank 1), size=5000000/5050000/5100000K (rank 1), "
        "peak=4000000/4050000/4100000K (rank 1), job: res=8100000K, size=10100000K, fullest node: "
        "res=8100000K, node peak at most 8100000K iteration\n"
        "TICK: 0.180/0.198/0.215 ms (this: 0.050/0.060/0.070 ms, longest step: rank 1) write\n"
        "MEM: res=4000500/4050500/4100500K (rank 1), size=5000000/5050000/5100000K (rank 1), "
        "peak=4000500/4050500/4100500K (rank 1), job: res=8101000K, size=10100000K, fullest node: "
        "res=8101000K, node peak at most 8101000K write\n"
        "TICK: 0.310/0.335/0.360 ms (this: 0.130/0.138/0.145 ms, longest step: rank 1) iteration\n"
        "MEM: res=4000000/4050000/4100000K (rank 1), size=5000000/5050000/5100000K (rank 1), "
        "peak=4000000/4050000/4100000K (rank 1), job: res=8100000K, size=10100000K, fullest node: "
        "res=8100000K, node peak at most 8100000K iteration\n"
        "TICK: 0.360/0.395/0.430 ms (this: 0.050/0.060/0.070 ms, longest step: rank 1) write\n"
        "MEM: res=4000500/4050500/4100500K (rank 1), size=5000000/5050000/5100000K (rank 1), "
        "peak=4000500/4050500/4100500K (rank 1), job: res=8101000K, size=10100000K, fullest node: "
        "res=8101000K, node peak at most 8101000K write\n"
        "Peak resident: 4000500/4050500/4100500K (rank 1), job: 8101000K\n"
        "Phases:\n"
        "PHASE: 0.260/0.275/0.290 ms (rank 1), imbalance 1.05, calls 2/2 iteration\n"
        "PHASE: 0.100/0.120/0.140 ms (rank 1), imbalance 1.17, calls 2/2 write\n"
        "Regions:\n"
        "solve: 0.260/0.275/0.290 ms (rank 1), imbalance 1.05, self 0.200/0.210/0.220 ms, calls "
        "2/2, res +0/+0/+0K, peak 4000000/4050000/4100000K (rank 1)\n"
        "  assemble: 0.060/0.065/0.070 ms (rank 1), imbalance 1.08, self 0.060/0.065/0.070 ms, "
        "calls 2/2, res +0/+0/+0K, peak 4000000/4050000/4100000K (rank 1)\n"
        "Own time: 0.036/0.036/0.036 ms (rank 0) (no figure on 1 rank), left out of every step "
        "and region\n");
    EXPECT_EQ(
        job.record(),
        "{\"talvex\":\"job\",\"version\":1,\"processes\":2,\"nodes\":1,\"peak_log\":true}\n"
        "{\"checkpoint\":0,\"message\":\"start\",\"messages_agree\":true,\"from_start_ms\":{"
        "\"min\":0,\"mean\":0,\"max\":0,\"sum\":0,\"max_rank\":0,\"no_figure\":0},\"this_ms\":{"
        "\"min\":0,\"mean\":0,\"max\":0,\"sum\":0,\"max_rank\":0,\"no_figure\":0},\"size_kib\":{"
        "\"min\":5000000,\"mean\":5050000,\"max\":5100000,\"sum\":10100000,\"max_rank\":1,\"no_"
        "figure\":0},\"resident_kib\":{\"min\":4000000,\"mean\":4050000,\"max\":4100000,\"sum\":"
        "8100000,\"max_rank\":1,\"no_figure\":0},\"node_resident_kib_max\":8100000,\"peak_kib\":{"
        "\"min\":4000000,\"mean\":4050000,\"max\":4100000,\"sum\":8100000,\"max_rank\":1,\"no_"
        "figure\":0},\"node_peak_kib_max\":8100000}\n"
        "{\"checkpoint\":1,\"message\":\"iteration\",\"messages_agree\":true,\"from_start_ms\":{"
        "\"min\":0.13,\"mean\":0.1375,\"max\":0.145,\"sum\":0.275,\"max_rank\":1,\"no_figure\":0},"
        "\"this_ms\":{\"min\":0.13,\"mean\":0.1375,\"max\":0.145,\"sum\":0.275,\"max_rank\":1,\"no_"
        "figure\":0},\"size_kib\":{\"min\":5000000,\"mean\":5050000,\"max\":5100000,\"sum\":"
        "10100000,\"max_rank\":1,\"no_figure\":0},\"resident_kib\":{\"min\":4000000,\"mean\":"
        "4050000,\"max\":4100000,\"sum\":8100000,\"max_rank\":1,\"no_figure\":0},\"node_resident_"
        "kib_max\":8100000,\"peak_kib\":{\"min\":4000000,\"mean\":4050000,\"max\":4100000,\"sum\":"
        "8100000,\"max_rank\":1,\"no_figure\":0},\"node_peak_kib_max\":8100000}\n"
        "{\"checkpoint\":2,\"message\":\"write\",\"messages_agree\":true,\"from_start_ms\":{"
        "\"min\":0.18,\"mean\":0.1975,\"max\":0.215,\"sum\":0.395,\"max_rank\":1,\"no_figure\":0},"
        "\"this_ms\":{\"min\":0.05,\"mean\":0.06,\"max\":0.07,\"sum\":0.12,\"max_rank\":1,\"no_"
        "figure\":0},\"size_kib\":{\"min\":5000000,\"mean\":5050000,\"max\":5100000,\"sum\":"
        "10100000,\"max_rank\":1,\"no_figure\":0},\"resident_kib\":{\"min\":4000500,\"mean\":"
        "4050500,\"max\":4100500,\"sum\":8101000,\"max_rank\":1,\"no_figure\":0},\"node_resident_"
        "kib_max\":8101000,\"peak_kib\":{\"min\":4000500,\"mean\":4050500,\"max\":4100500,\"sum\":"
        "8101000,\"max_rank\":1,\"no_figure\":0},\"node_peak_kib_max\":8101000}\n"
        "{\"checkpoint\":3,\"message\":\"iteration\",\"messages_agree\":true,\"from_start_ms\":{"
        "\"min\":0.31,\"mean\":0.335,\"max\":0.36,\"sum\":0.67,\"max_rank\":1,\"no_figure\":0},"
        "\"this_ms\":{\"min\":0.13,\"mean\":0.1375,\"max\":0.145,\"sum\":0.275,\"max_rank\":1,\"no_"
        "figure\":0},\"size_kib\":{\"min\":5000000,\"mean\":5050000,\"max\":5100000,\"sum\":"
        "10100000,\"max_rank\":1,\"no_figure\":0},\"resident_kib\":{\"min\":4000000,\"mean\":"
        "4050000,\"max\":4100000,\"sum\":8100000,\"max_rank\":1,\"no_figure\":0},\"node_resident_"
        "kib_max\":8100000,\"peak_kib\":{\"min\":4000000,\"mean\":4050000,\"max\":4100000,\"sum\":"
        "8100000,\"max_rank\":1,\"no_figure\":0},\"node_peak_kib_max\":8100000}\n"
        "{\"checkpoint\":4,\"message\":\"write\",\"messages_agree\":true,\"from_start_ms\":{"
        "\"min\":0.36,\"mean\":0.395,\"max\":0.43,\"sum\":0.79,\"max_rank\":1,\"no_figure\":0},"
        "\"this_ms\":{\"min\":0.05,\"mean\":0.06,\"max\":0.07,\"sum\":0.12,\"max_rank\":1,\"no_"
        "figure\":0},\"size_kib\":{\"min\":5000000,\"mean\":5050000,\"max\":5100000,\"sum\":"
        "10100000,\"max_rank\":1,\"no_figure\":0},\"resident_kib\":{\"min\":4000500,\"mean\":"
        "4050500,\"max\":4100500,\"sum\":8101000,\"max_rank\":1,\"no_figure\":0},\"node_resident_"
        "kib_max\":8101000,\"peak_kib\":{\"min\":4000500,\"mean\":4050500,\"max\":4100500,\"sum\":"
        "8101000,\"max_rank\":1,\"no_figure\":0},\"node_peak_kib_max\":8101000}\n"
        "{\"phase\":\"iteration\",\"total_ms\":{\"min\":0.26,\"mean\":0.275,\"max\":0.29,\"sum\":0."
        "55,\"max_rank\":1,\"no_figure\":0},\"calls\":{\"min\":2,\"mean\":2,\"max\":2,\"sum\":4,"
        "\"max_rank\":0,\"no_figure\":0},\"untimed\":0,\"imbalance\":1.0545454545454545}\n"
        "{\"phase\":\"write\",\"total_ms\":{\"min\":0.1,\"mean\":0.12,\"max\":0.14,\"sum\":0.24,"
        "\"max_rank\":1,\"no_figure\":0},\"calls\":{\"min\":2,\"mean\":2,\"max\":2,\"sum\":4,\"max_"
        "rank\":0,\"no_figure\":0},\"untimed\":0,\"imbalance\":1.1666666666666667}\n"
        "{\"region\":\"solve\",\"depth\":0,\"calls\":{\"min\":2,\"mean\":2,\"max\":2,\"sum\":4,"
        "\"max_rank\":0,\"no_figure\":0},\"untimed\":0,\"total_ms\":{\"min\":0.26,\"mean\":0.275,"
        "\"max\":0.29,\"sum\":0.55,\"max_rank\":1,\"no_figure\":0},\"self_ms\":{\"min\":0.2,"
        "\"mean\":0.21,\"max\":0.22,\"sum\":0.42,\"max_rank\":1,\"no_figure\":0},\"imbalance\":1."
        "0545454545454545,\"resident_change_kib\":{\"min\":0,\"mean\":0,\"max\":0,\"sum\":0,\"max_"
        "rank\":0,\"no_figure\":0},\"peak_kib\":{\"min\":4000000,\"mean\":4050000,\"max\":4100000,"
        "\"sum\":8100000,\"max_rank\":1,\"no_figure\":0},\"open\":0}\n"
        "{\"region\":\"solve/"
        "assemble\",\"depth\":1,\"calls\":{\"min\":2,\"mean\":2,\"max\":2,\"sum\":4,\"max_rank\":0,"
        "\"no_figure\":0},\"untimed\":0,\"total_ms\":{\"min\":0.06,\"mean\":0.065,\"max\":0.07,"
        "\"sum\":0.13,\"max_rank\":1,\"no_figure\":0},\"self_ms\":{\"min\":0.06,\"mean\":0.065,"
        "\"max\":0.07,\"sum\":0.13,\"max_rank\":1,\"no_figure\":0},\"imbalance\":1.076923076923077,"
        "\"resident_change_kib\":{\"min\":0,\"mean\":0,\"max\":0,\"sum\":0,\"max_rank\":0,\"no_"
        "figure\":0},\"peak_kib\":{\"min\":4000000,\"mean\":4050000,\"max\":4100000,\"sum\":"
        "8100000,\"max_rank\":1,\"no_figure\":0},\"open\":0}\n"
        "{\"peak_resident_kib\":{\"min\":4000500,\"mean\":4050500,\"max\":4100500,\"sum\":8101000,"
        "\"max_rank\":1,\"no_figure\":0},\"own_total_ms\":{\"min\":0.036,\"mean\":0.036,\"max\":0."
        "036,"
        "\"sum\":0.036,\"max_rank\":0,\"no_figure\":1}}\n");
}

} // namespace
