// What talvex-run costs the program it runs.
//
// 1. A CPU-bound child (this program with "work N", a fixed amount of work) run alone and under
// talvex-run at its
//    default interval, in alternating rounds: the child's wall time under talvex-run against
//    alone, and talvex-run's own CPU time (its end line's wrapper_cpu_us) against the wall
//    time. Goal: at most 1% for each (the median over the rounds). Then the fixed part, the
//    start and end of a run, from a child that does nothing.
// 2. One sample of a tree of 1 and of 8 processes (the tree found, statm of each read, the
//    limit's use read) against the floor of its reads: a pread of each process's statm through
//    a descriptor kept open. Warm, and cold (right after streaming 64 MiB, as a program that
//    works between samples leaves the caches).
//
// Usage: talvex_run_bench [--rounds=N] [--child-ms=MS] [--samples=N] [--talvex-run=PATH]

#include "RunParts.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The CPU-bound child: a fixed amount of work, so that a slower child takes longer.
void work(long batches) {
    volatile unsigned long x = 0;
    for (long b = 0; b < batches; ++b) {
        for (int i = 0; i < 100000; ++i) {
            x = x * 6364136223846793005UL + 1;
        }
    }
}

// The batches of work() that take about `ms` milliseconds here.
long batches_for(long ms) {
    const auto t0 = Clock::now();
    long n = 0;
    while (Clock::now() - t0 < std::chrono::milliseconds(200)) {
        work(10);
        n += 10;
    }
    return n * ms / 200;
}

// Runs argv, returns its wall seconds.
double run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run_bench: %s failed\n", args[0].c_str());
        std::exit(1);
    }
    return s;
}

long long wrapper_cpu_us(const std::string& record) {
    std::ifstream in(record);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.rfind("\"wrapper_cpu_us\":");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 17);
}

// Made only for the second part: the children this program runs as must not carry it.
std::vector<char> g_stream;

void stream_caches() {
    if (g_stream.empty()) {
        g_stream.assign(64 << 20, 1);
    }
    volatile long sum = 0;
    for (std::size_t i = 0; i < g_stream.size(); i += 64) {
        g_stream[i] = static_cast<char>(g_stream[i] + 1);
        sum = sum + g_stream[i];
    }
}

// The microseconds of one call of `f`, the median of `n`, each after streaming when `cold`.
template <class F>
double per_call_us(F f, int n, bool cold) {
    std::vector<double> v;
    for (int k = 0; k < n; ++k) {
        if (cold) {
            stream_caches();
        }
        const auto t0 = Clock::now();
        f();
        v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return median(v);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    long child_ms = 10000;
    int samples = 400;
    std::string wrapper = TALVEX_RUN_PATH;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "work" && k + 1 < argc) {
            work(std::atol(argv[k + 1]));
            return 0;
        }
        if (a.rfind("--rounds=", 0) == 0) {
            rounds = std::atoi(a.c_str() + 9);
        } else if (a.rfind("--child-ms=", 0) == 0) {
            child_ms = std::atol(a.c_str() + 11);
        } else if (a.rfind("--samples=", 0) == 0) {
            samples = std::atoi(a.c_str() + 10);
        } else if (a.rfind("--talvex-run=", 0) == 0) {
            wrapper = a.substr(13);
        } else {
            std::fprintf(stderr, "usage: talvex_run_bench [--rounds=N] [--child-ms=MS] "
                                 "[--samples=N] [--talvex-run=PATH]\n");
            return 2;
        }
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return 1;
    }
    const std::string record = "run_bench.record.jsonl";
    const std::string batches = std::to_string(batches_for(child_ms));

    std::vector<double> wall_ratio;
    std::vector<double> cpu_share;
    for (int r = 0; r < rounds; ++r) {
        const double alone = run({self, "work", batches});
        const double wrapped = run({wrapper, "-o", record, "--", self, "work", batches});
        const long long cpu = wrapper_cpu_us(record);
        wall_ratio.push_back((wrapped - alone) / alone * 100);
        cpu_share.push_back(static_cast<double>(cpu) / 1e6 / wrapped * 100);
        std::printf("round %d: alone %.3f s, under talvex-run %.3f s, its own CPU %.3f ms\n", r + 1,
                    alone, wrapped, static_cast<double>(cpu) / 1e3);
    }
    std::remove(record.c_str());
    const double wall = median(wall_ratio);
    const double cpu = median(cpu_share);
    std::printf(
        "\nA CPU-bound child of about %ld ms at the default interval (%.2f s), median of %d:\n",
        child_ms, talvex_run::Options().interval_s, rounds);
    std::printf("  wall time under talvex-run: %+.3f%% (goal: at most 1%%) %s\n", wall,
                wall <= 1 ? "met" : "NOT MET");
    std::printf("  talvex-run's own CPU: %.3f%% of one core (goal: at most 1%%) %s\n", cpu,
                cpu <= 1 ? "met" : "NOT MET");

    // The fixed part: a child that does nothing, run alone and under talvex-run.
    std::vector<double> fixed;
    for (int r = 0; r < 10; ++r) {
        const double alone = run({self, "work", "0"});
        fixed.push_back((run({wrapper, "-o", record, "--", self, "work", "0"}) - alone) * 1e3);
    }
    std::remove(record.c_str());
    std::printf("  of which the start and end of a run (a child that does nothing): %.1f ms\n",
                median(fixed));

    // 2. One sample against the floor of its reads.
    std::printf("\nOne sample of a tree (median of %d), against the floor of its reads:\n",
                samples);
    std::printf("  %-10s %-5s %12s %12s %8s\n", "processes", "cache", "sample us", "floor us",
                "ratio");
    const talvex_run::Tree tree;
    const talvex_run::ChildLimit limit = talvex_run::find_child_limit(::getpid());
    for (const int n : {1, 8}) {
        std::vector<pid_t> kids;
        for (int k = 0; k < n; ++k) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::pause();
                ::_exit(0);
            }
            kids.push_back(pid);
        }
        std::vector<int> fds;
        for (const pid_t pid : kids) {
            fds.push_back(::open(("/proc/" + std::to_string(pid) + "/statm").c_str(), O_RDONLY));
        }
        for (const bool cold : {false, true}) {
            const double sample = per_call_us(
                [&] {
                    const std::vector<pid_t> pids = tree.descendants(::getpid());
                    const talvex_run::TreeFigures f = tree.figures(pids);
                    const talvex_run::LimitUse u = talvex_run::read_limit_use(limit, 0);
                    if (f.processes < 0 || u.oom_kills < -1) {
                        std::abort();
                    }
                },
                samples, cold);
            const double floor = per_call_us(
                [&] {
                    char buf[256];
                    for (const int fd : fds) {
                        if (::pread(fd, buf, sizeof buf, 0) <= 0) {
                            std::abort();
                        }
                    }
                },
                samples, cold);
            std::printf("  %-10d %-5s %12.1f %12.1f %7.1fx\n", n, cold ? "cold" : "warm", sample,
                        floor, sample / floor);
        }
        for (const int fd : fds) {
            ::close(fd);
        }
        for (const pid_t pid : kids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    return 0;
}
