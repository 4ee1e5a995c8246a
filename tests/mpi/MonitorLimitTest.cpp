// JobSummary::gather of Monitors that follow a memory limit, at whatever number of ranks the
// test runs with (CTest runs it at 1, 2 and 4): each checkpoint's spread of the ranks' shares
// of their limits, the node of the fullest rank, the fullest cgroup node, and the "Limit:"
// line and record members they make. Each rank's monitor reads RLIMIT_AS, set here to a
// size of its own, so that the limits differ by rank; what each checkpoint counted is read
// back from the monitor's record lines (a cgroup with less room left may bind instead; the
// expected figures follow whichever limit the monitor found).
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/Monitor.hpp>

#include "Ranks.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using TALVEX::JobSummary;
using TALVEX::Monitor;

using talvex_mpi_test::model_spread;
using talvex_mpi_test::stamp;
using talvex_mpi_test::world_rank;
using talvex_mpi_test::world_size;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

const char* const messages[] = {"start", "grow", "grow more"};
constexpr std::size_t checkpoints = 3;

// "limit_used_kib" of a record line, NaN where it is null or absent.
double used_of(const std::string& line) {
    const std::string key = "\"limit_used_kib\":";
    const std::size_t at = line.find(key);
    double value = std::numeric_limits<double>::quiet_NaN();
    if (at != std::string::npos) {
        const char* begin = line.data() + at + key.size();
        std::from_chars(begin, line.data() + line.size(), value);
    }
    return value;
}

// What one rank's monitor saw: its share of its limit at every checkpoint (NaN without one)
// and whether that limit is a cgroup's.
struct Seen {
    std::vector<double> share;
    bool cgroup = false;
};

// A monitor of three measured checkpoints whose total size grows by a step of the rank's own;
// with `follow`, it reads the limit under an RLIMIT_AS of the rank's own size, set only while
// it is made (the limit is read once, then; the checkpoints only read what it counts): the
// higher the rank, the less room, so that the fullest rank lies on the last node.
Monitor grown_monitor(bool follow, int rank, std::vector<std::vector<char>>& held, Seen& seen) {
    Monitor::Options options;
    options.limits = follow;
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    const double size_bytes = Monitor("probe", stamp(rank, 0)).at(0).size_kib * 1024;
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(size_bytes) +
                     (rlim_t{256} << 20) * static_cast<rlim_t>(world_size() - rank);
    if (old.rlim_max != RLIM_INFINITY) {
        tight.rlim_cur = std::min(tight.rlim_cur, old.rlim_max);
    }
    EXPECT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    Monitor mon(messages[0], stamp(rank, 0), options);
    EXPECT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    for (std::size_t i = 1; i < checkpoints; ++i) {
        held.emplace_back(static_cast<std::size_t>(16 + 8 * rank) << 20);
        mon.checkpoint(messages[i], stamp(rank, static_cast<std::int64_t>(1000 * i)));
    }
    const TALVEX::MemoryLimit limit = mon.limit();
    seen.cgroup = limit.source.rfind("cgroup", 0) == 0;
    for (std::size_t i = 0; i < checkpoints; ++i) {
        const double used = used_of(mon.record_line(static_cast<std::int32_t>(i)));
        seen.share.push_back(std::isfinite(limit.kib) ? used / limit.kib
                                                      : std::numeric_limits<double>::quiet_NaN());
    }
    if (follow && !std::isfinite(limit.kib)) {
        ADD_FAILURE() << "no limit found under RLIMIT_AS";
    }
    return mon;
}

// The node of each rank as the gather numbers them: in the order of each node's lowest rank.
std::vector<int> node_numbers(MPI_Comm node) {
    int lowest = world_rank();
    MPI_Allreduce(MPI_IN_PLACE, &lowest, 1, MPI_INT, MPI_MIN, node);
    std::vector<int> leaders(static_cast<std::size_t>(world_size()));
    MPI_Allgather(&lowest, 1, MPI_INT, leaders.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::vector<int> sorted = leaders;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<int> numbers;
    for (const int l : leaders) {
        numbers.push_back(
            static_cast<int>(std::lower_bound(sorted.begin(), sorted.end(), l) - sorted.begin()));
    }
    return numbers;
}

std::string percent(double share) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", 100 * share);
    return buf;
}

TEST(MonitorLimitGather, SharesOfEachRanksLimitGatherToTheirSpread) {
    if (sanitized) {
        GTEST_SKIP() << "a sanitizer's shadow memory takes more address space than any "
                        "RLIMIT_AS this test could set";
    }
    const int r = world_rank();
    const auto size = static_cast<std::size_t>(world_size());
    struct Case {
        const char* name;
        bool odd_ranks_follow; // even ranks always follow the limit
        int nodes_by;          // nodes of ranks r % 2 (2), of r / 2 (1), else shared memory (0)
    };
    const Case cases[] = {
        {"every rank, shared-memory nodes", true, 0},
        {"even ranks only, shared-memory nodes", false, 0},
        {"every rank, nodes of two neighbours", true, 1},
        {"even ranks only, interleaved nodes", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<char>> held;
        Seen seen;
        const Monitor mon = grown_monitor(r % 2 == 0 || c.odd_ranks_follow, r, held, seen);
        MPI_Comm node = MPI_COMM_NULL;
        if (c.nodes_by != 0) {
            MPI_Comm_split(MPI_COMM_WORLD, c.nodes_by == 2 ? r % 2 : r / 2, r, &node);
        } else {
            MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, r, MPI_INFO_NULL, &node);
        }
        const std::vector<int> numbers = node_numbers(node);
        const JobSummary job = c.nodes_by != 0 ? JobSummary::gather(mon, MPI_COMM_WORLD, node)
                                               : JobSummary::gather(mon, MPI_COMM_WORLD);
        MPI_Comm_free(&node);

        // Every rank's shares and kinds of limit, the model the gather is checked against.
        std::vector<double> all(checkpoints * size);
        MPI_Allgather(seen.share.data(), static_cast<int>(checkpoints), MPI_DOUBLE, all.data(),
                      static_cast<int>(checkpoints), MPI_DOUBLE, MPI_COMM_WORLD);
        int cgroup = seen.cgroup ? 1 : 0;
        std::vector<int> cgroups(size);
        MPI_Allgather(&cgroup, 1, MPI_INT, cgroups.data(), 1, MPI_INT, MPI_COMM_WORLD);

        ASSERT_EQ(job.checkpoints().size(), checkpoints);
        std::size_t highest = checkpoints;
        for (std::size_t i = 0; i < checkpoints; ++i) {
            SCOPED_TRACE("checkpoint " + std::to_string(i));
            std::vector<double> shares(size);
            double cgroup_max = -std::numeric_limits<double>::infinity();
            for (std::size_t k = 0; k < size; ++k) {
                shares[k] = all[k * checkpoints + i];
                if (cgroups[k] != 0 && !std::isnan(shares[k])) {
                    cgroup_max = std::max(cgroup_max, shares[k]);
                }
            }
            const JobSummary::Spread want = model_spread(shares);
            const JobSummary::Checkpoint& got = job.checkpoints()[i];
            EXPECT_EQ(got.limit_share.min, want.min);
            EXPECT_EQ(got.limit_share.max, want.max);
            EXPECT_NEAR(got.limit_share.sum, want.sum, 1e-12);
            EXPECT_NEAR(got.limit_share.mean, want.mean, 1e-12);
            EXPECT_LE(got.limit_share.min, got.limit_share.mean);
            EXPECT_LE(got.limit_share.mean, got.limit_share.max);
            EXPECT_EQ(got.limit_share.max_rank, want.max_rank);
            EXPECT_EQ(got.limit_share.no_figure,
                      c.odd_ranks_follow ? 0 : static_cast<int>(size / 2));
            EXPECT_EQ(got.limit_share_max_node, numbers[static_cast<std::size_t>(want.max_rank)]);
            if (std::isinf(cgroup_max)) {
                EXPECT_TRUE(std::isnan(got.node_limit_share_max)) << got.node_limit_share_max;
            } else {
                EXPECT_EQ(got.node_limit_share_max, cgroup_max);
            }
            if (highest == checkpoints || want.max > job.checkpoints()[highest].limit_share.max) {
                highest = i;
            }
        }

        const JobSummary::Checkpoint& top = job.checkpoints()[highest];
        const std::string rank = std::to_string(top.limit_share.max_rank);
        const std::string node_number = std::to_string(top.limit_share_max_node);
        const std::string line = "Limit: highest share " + percent(top.limit_share.max) +
                                 "% (rank " + rank + ", node " + node_number + ") at checkpoint " +
                                 std::to_string(highest) + " " + messages[highest] +
                                 "\nPeak resident: ";
        EXPECT_NE(job.text().find(line), std::string::npos) << line << "\n" << job.text();
        const std::string record = job.record();
        EXPECT_NE(record.find("\"limit_highest\":{\"checkpoint\":" + std::to_string(highest) +
                              ",\"share\":"),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find(",\"rank\":" + rank + ",\"node\":" + node_number + ",\"message\":\"" +
                              messages[highest] + "\"}}\n"),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find("\"limit_share\":{\"min\":"), std::string::npos) << record;
    }
}

// A monitor that follows no limit gathers as before: no share on any rank, no "Limit:" line,
// no limit member in the record.
TEST(MonitorLimitGather, WithoutLimitsNothingIsAdded) {
    const int r = world_rank();
    std::vector<std::vector<char>> held;
    Seen seen;
    const Monitor mon = grown_monitor(false, r, held, seen);
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    for (const JobSummary::Checkpoint& c : job.checkpoints()) {
        EXPECT_EQ(c.limit_share.max_rank, -1);
        EXPECT_EQ(c.limit_share.no_figure, world_size());
        EXPECT_TRUE(std::isnan(c.limit_share.max));
        EXPECT_TRUE(std::isnan(c.node_limit_share_max));
        EXPECT_EQ(c.limit_share_max_node, -1);
    }
    EXPECT_EQ(job.text().find("Limit:"), std::string::npos) << job.text();
    EXPECT_EQ(job.record().find("limit"), std::string::npos) << job.record();
}

} // namespace
