// What a checkpoint costs, against the least the kernel charges for the same figures and
// against what a host would otherwise write. Run through scripts/bench, which prints a table
// of medians and of the ratios between them, all taken from the same run.
#include <TALVEX/ExecMon.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace TALVEX {
double memusage_size();
double memusage_resident();
double memusage_shared();
} // namespace TALVEX

namespace {

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using TALVEX::TimeKeeper;
using ptime = TimeKeeper::ptime;

const ptime t0(boost::gregorian::date(2026, 1, 1), boost::posix_time::hours(12));

// Stamps handed in by the host; the library never reads a clock, so neither do the loops.
ptime stamp(std::int64_t i) {
    return t0 + boost::posix_time::microseconds(i * 37);
}

// A short message of the kind a job writes, allocated outside the timed region per call.
const std::string step_msg = "step done";

// ---- the floor -----------------------------------------------------------------------------

long read_statm_once() {
    char buf[256];
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return static_cast<long>(n);
}

void floor_two_statm_reads(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_statm_once());
        benchmark::DoNotOptimize(read_statm_once());
    }
}
BENCHMARK(floor_two_statm_reads);

// ---- the library ---------------------------------------------------------------------------

void execmon_checkpoint_measured(benchmark::State& state) {
    ExecMon em("start", t0);
    std::int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(em(step_msg, stamp(++i)));
    }
}
BENCHMARK(execmon_checkpoint_measured);

void execmon_checkpoint_supplied(benchmark::State& state) {
    ExecMon em("start", t0);
    std::int64_t i = 0;
    for (auto _ : state) {
        ++i;
        benchmark::DoNotOptimize(em(step_msg, stamp(i), MemUsage::memusage(800 + i, 480)));
    }
}
BENCHMARK(execmon_checkpoint_supplied);

void timekeeper_checkpoint(benchmark::State& state) {
    TimeKeeper tk("start", t0);
    std::int64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tk(step_msg, stamp(++i)));
    }
}
BENCHMARK(timekeeper_checkpoint);

void memusage_current(benchmark::State& state) {
    const MemUsage mu("start");
    for (auto _ : state) {
        benchmark::DoNotOptimize(mu.current());
    }
}
BENCHMARK(memusage_current);

void probe_size(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TALVEX::memusage_size());
    }
}
BENCHMARK(probe_size);

void probe_resident(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TALVEX::memusage_resident());
    }
}
BENCHMARK(probe_resident);

void probe_shared(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TALVEX::memusage_shared());
    }
}
BENCHMARK(probe_shared);

// A monitor with `events` checkpoints of supplied figures, built once per size.
const ExecMon& monitor_with(std::int64_t events) {
    static std::map<std::int64_t, std::unique_ptr<ExecMon>> built;
    auto& slot = built[events];
    if (!slot) {
        slot = std::make_unique<ExecMon>("start", t0);
        for (std::int64_t i = 1; i < events; ++i) {
            (*slot)("checkpoint", stamp(i), MemUsage::memusage(1000 + i % 977, 500 + i % 313));
        }
    }
    return *slot;
}

void execmon_summary(benchmark::State& state) {
    const ExecMon& em = monitor_with(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(em.summary());
    }
    // Two report lines per checkpoint: one time line and one memory line.
    state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}
BENCHMARK(execmon_summary)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void index_operator(benchmark::State& state) {
    const ExecMon& em = monitor_with(1000000);
    const auto ind = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(em.mu[ind]);
    }
}
BENCHMARK(index_operator)->Arg(-1)->Arg(INT_MIN);

// ---- what a host would otherwise write -----------------------------------------------------

void status_getline(benchmark::State& state) {
    for (auto _ : state) {
        std::ifstream in("/proc/self/status");
        std::string line;
        long size = 0, rss = 0;
        while (std::getline(in, line)) {
            if (line.compare(0, 7, "VmSize:") == 0) {
                size = std::strtol(line.c_str() + 7, nullptr, 10);
            } else if (line.compare(0, 6, "VmRSS:") == 0) {
                rss = std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
        benchmark::DoNotOptimize(size);
        benchmark::DoNotOptimize(rss);
    }
}
BENCHMARK(status_getline);

void getrusage_self(benchmark::State& state) {
    for (auto _ : state) {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        benchmark::DoNotOptimize(usage.ru_maxrss);
    }
}
BENCHMARK(getrusage_self);

void glibc_mallinfo2(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(::mallinfo2().uordblks);
    }
}
BENCHMARK(glibc_mallinfo2);

// ---- memory ---------------------------------------------------------------------------------

// Process memory (resident size) per recorded checkpoint, with 10-byte messages.
void bytes_per_checkpoint(benchmark::State& state) {
    const auto count = state.range(0);
    double per_checkpoint = 0;
    for (auto _ : state) {
        ::malloc_trim(0);
        const double before = TALVEX::memusage_resident();
        auto em = std::make_unique<ExecMon>("start", t0);
        const std::string msg = "ten bytes!";
        for (std::int64_t i = 1; i < count; ++i) {
            (*em)(msg, stamp(i), MemUsage::memusage(1000, 500));
        }
        const double after = TALVEX::memusage_resident();
        per_checkpoint = (after - before) * 1024 / static_cast<double>(count);
        state.PauseTiming();
        em.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_checkpoint"] = per_checkpoint;
}
BENCHMARK(bytes_per_checkpoint)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- the table ------------------------------------------------------------------------------

// Keeps the median of every benchmark while the console reporter prints the usual output.
class MedianCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
                continue;
            }
            Median& m = medians[run.run_name.str()];
            m.ns = run.GetAdjustedRealTime() * unit_ns(run.time_unit);
            for (const auto& [name, counter] : run.counters) {
                m.counters[name] = counter.value;
            }
        }
    }

    struct Median {
        double ns = 0;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Median> medians;

private:
    static double unit_ns(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1;
        }
    }
};

void print_table(const MedianCollector& c) {
    const auto ns = [&](const std::string& name) {
        const auto it = c.medians.find(name);
        return it == c.medians.end() ? 0.0 : it->second.ns;
    };
    std::printf("\n| benchmark | median |\n|---|---:|\n");
    for (const auto& [name, m] : c.medians) {
        if (m.counters.count("bytes_per_checkpoint")) {
            std::printf("| %s | %.1f bytes per checkpoint |\n", name.c_str(),
                        m.counters.at("bytes_per_checkpoint"));
        } else if (name.rfind("execmon_summary/", 0) == 0) {
            const double lines = 2 * std::atof(name.c_str() + 16);
            std::printf("| %s | %.3f ms (%.1f ns per line) |\n", name.c_str(), m.ns / 1e6,
                        m.ns / lines);
        } else {
            std::printf("| %s | %.1f ns |\n", name.c_str(), m.ns);
        }
    }

    const double measured = ns("execmon_checkpoint_measured");
    const double per_line_small = ns("execmon_summary/1000") / 2000;
    const double per_line_large = ns("execmon_summary/1000000") / 2000000;
    const auto bytes = c.medians.find("bytes_per_checkpoint/1000000/iterations:1");
    const double bytes_per =
        bytes == c.medians.end() ? 0 : bytes->second.counters.at("bytes_per_checkpoint");
    struct Goal {
        const char* what;
        double value;
        double limit;
        const char* unit;
    };
    const Goal goals[] = {
        {"measured ExecMon checkpoint / two statm reads", measured / ns("floor_two_statm_reads"),
         1.20, "x"},
        {"measured ExecMon checkpoint / one /proc/self/status parse",
         measured / ns("status_getline"), 1.0, "x"},
        {"summary per line, 1,000,000 events / 1,000 events", per_line_large / per_line_small, 1.3,
         "x"},
        {"index INT_MIN / index -1", ns("index_operator/-2147483648") / ns("index_operator/-1"),
         1.2, "x"},
        {"process memory per checkpoint, 10-byte messages", bytes_per, 200, " bytes"},
    };
    std::printf("\n| goal | measured | limit | met |\n|---|---:|---:|---|\n");
    for (const Goal& g : goals) {
        std::printf("| %s | %.2f%s | %.2f%s | %s |\n", g.what, g.value, g.unit, g.limit, g.unit,
                    g.value <= g.limit ? "yes" : "NO");
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    print_table(collector);
    return 0;
}
