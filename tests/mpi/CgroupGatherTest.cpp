// JobSummary::gather of Monitors whose limit is a cgroup's, whose use counts every process in
// it: each checkpoint's spread of the ranks' shares, and the fullest node's share, which only a
// cgroup's limit has. Every rank sees a made-up cgroup v2 tree of its own, with a memory.max
// and a memory.current that the test rewrites before each checkpoint.
//
// The fake files must not be seen by anything else on the machine, nor by the test runner's
// own process: main() forks, and the child moves into a private mount namespace (and makes
// every mount private) before it mounts anything; there it mounts a tmpfs on a folder of the
// build tree, binds the fake /proc/self/cgroup and mountinfo over the real ones, and then
// becomes this program again with exec, to run as the launcher's rank (MPI finds its rank in
// the environment). The parent only waits for it and exits with its status.
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/Monitor.hpp>

#include "Ranks.hpp"
#include "RunUnderMpi.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using TALVEX::JobSummary;
using TALVEX::Monitor;
using talvex_mpi_test::model_spread;
using talvex_mpi_test::stamp;
using talvex_mpi_test::world_rank;
using talvex_mpi_test::world_size;

constexpr const char* state_variable = "TALVEX_TEST_FAKE_CGROUP";
constexpr double limit_bytes = 1024.0 * 1024 * 1024; // memory.max: 1 GiB
constexpr std::size_t checkpoints = 3;

// The folder the fake cgroup tree is mounted on, as the child set it up.
std::string tree() {
    const char* state = std::getenv(state_variable);
    return state != nullptr && std::strncmp(state, "ok:", 3) == 0 ? std::string(state + 3) : "";
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// What rank `rank`'s cgroup counts at checkpoint `k`, in bytes: each rank and each checkpoint
// its own, so that the fullest rank changes from one checkpoint to the next.
double used_bytes(int rank, std::size_t k) {
    const double mib = 1024.0 * 1024;
    const double by_rank[] = {100, 300, 200, 250};
    return (by_rank[rank % 4] + (k == 1 ? 400.0 * (rank % 2) : 10.0 * static_cast<double>(k))) *
           mib;
}

// In the forked child: the private namespace, the tmpfs and the fake files. Returns why it
// could not, or "" once they are in place.
std::string set_up_fake_cgroup(const std::string& folder) {
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no private mount namespace here: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    ::mkdir(folder.c_str(), 0755);
    if (::mount("talvex-test", folder.c_str(), "tmpfs", 0, "mode=755") != 0) {
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    const std::string job = folder + "/cg/job";
    ::mkdir((folder + "/cg").c_str(), 0755);
    ::mkdir(job.c_str(), 0755);
    const std::string mountinfo = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                  "29 22 0:26 / " +
                                  folder +
                                  "/cg rw,nosuid,nodev,noexec,relatime shared:4 - "
                                  "cgroup2 cgroup2 rw,nsdelegate\n";
    const bool written =
        write_file(folder + "/cgroup", "0::/job\n") &&
        write_file(folder + "/mountinfo", mountinfo) &&
        write_file(job + "/memory.max",
                   std::to_string(static_cast<long long>(limit_bytes)) + "\n") &&
        write_file(job + "/memory.high", "max\n") && write_file(job + "/memory.current", "0\n") &&
        write_file(job + "/memory.events", "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n");
    if (!written) {
        return "cannot write the fake cgroup files";
    }
    const std::string self = "/proc/" + std::to_string(::getpid());
    for (const char* name : {"cgroup", "mountinfo"}) {
        if (::mount((folder + "/" + name).c_str(), (self + "/" + name).c_str(), nullptr, MS_BIND,
                    nullptr) != 0) {
            return std::string("cannot bind a file over /proc/self/") + name + ": " +
                   std::strerror(errno);
        }
    }
    return "";
}

// A monitor that follows its limit, over three checkpoints whose cgroup use the test sets.
std::vector<double> checkpoint_shares(Monitor& mon, int rank) {
    std::vector<double> shares;
    for (std::size_t k = 0; k < checkpoints; ++k) {
        EXPECT_TRUE(write_file(tree() + "/cg/job/memory.current",
                               std::to_string(static_cast<long long>(used_bytes(rank, k))) + "\n"));
        if (k > 0) {
            mon.checkpoint("step", stamp(rank, static_cast<std::int64_t>(k) * 1000));
        }
        shares.push_back(used_bytes(rank, k) / limit_bytes);
    }
    return shares;
}

TEST(CgroupLimitGather, ANodesShareIsItsFullestRanksWhereTheLimitIsACgroups) {
    const std::string folder = tree();
    if (folder.empty()) {
        GTEST_SKIP() << std::getenv(state_variable);
    }
    const int rank = world_rank();
    const int size = world_size();
    Monitor::Options options;
    options.limits = true;
    // Checkpoint 0 reads the use the test writes first.
    ASSERT_TRUE(write_file(folder + "/cg/job/memory.current",
                           std::to_string(static_cast<long long>(used_bytes(rank, 0))) + "\n"));
    Monitor mon("start", stamp(rank, 0), options);
    ASSERT_EQ(mon.limit().source, "cgroup v2 memory.max /job");
    ASSERT_EQ(mon.limit().kib, limit_bytes / 1024);
    const std::vector<double> mine = checkpoint_shares(mon, rank);

    // Every rank's shares, by a plain gather, for the model.
    std::vector<double> all(mine.size() * static_cast<std::size_t>(size));
    MPI_Allgather(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, all.data(),
                  static_cast<int>(mine.size()), MPI_DOUBLE, MPI_COMM_WORLD);

    // One node of every rank, and a node per rank: the fullest node's share is then the
    // fullest rank's, and each node's its own rank's.
    MPI_Comm each = MPI_COMM_NULL;
    MPI_Comm_split(MPI_COMM_WORLD, rank, 0, &each);
    const JobSummary one_node = JobSummary::gather(mon, MPI_COMM_WORLD, MPI_COMM_WORLD);
    const JobSummary node_each = JobSummary::gather(mon, MPI_COMM_WORLD, each);
    MPI_Comm_free(&each);
    ASSERT_EQ(one_node.checkpoints().size(), checkpoints);
    for (std::size_t k = 0; k < checkpoints; ++k) {
        SCOPED_TRACE("checkpoint " + std::to_string(k));
        std::vector<double> shares;
        for (int r = 0; r < size; ++r) {
            shares.push_back(all[static_cast<std::size_t>(r) * checkpoints + k]);
        }
        const JobSummary::Spread want = model_spread(shares);
        for (const JobSummary* job : {&one_node, &node_each}) {
            const JobSummary::Checkpoint& c = job->checkpoints()[k];
            EXPECT_DOUBLE_EQ(c.limit_share.max, want.max);
            EXPECT_DOUBLE_EQ(c.limit_share.min, want.min);
            EXPECT_EQ(c.limit_share.max_rank, want.max_rank);
            EXPECT_EQ(c.limit_share.no_figure, 0);
            // A cgroup's use counts every process in it: a node's share is its fullest rank's.
            EXPECT_DOUBLE_EQ(c.node_limit_share_max, want.max);
        }
        EXPECT_EQ(one_node.checkpoints()[k].limit_share_max_node, 0);
        EXPECT_EQ(node_each.checkpoints()[k].limit_share_max_node, want.max_rank)
            << "a node per rank, numbered by rank";
    }
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv(state_variable) == nullptr) {
        const std::string folder =
            "fake-cgroup-" + std::to_string(static_cast<long long>(::getpid()));
        const pid_t child = ::fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            char cwd[4096];
            const std::string why = set_up_fake_cgroup(
                (::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string(".")) + "/" +
                folder);
            const std::string state = why.empty() ? "ok:" + std::string(cwd) + "/" + folder : why;
            ::setenv(state_variable, state.c_str(), 1);
            ::execv("/proc/self/exe", argv);
            std::perror("execv");
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        ::rmdir(folder.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return talvex_mpi_test::run_under_mpi(argc, argv);
}
