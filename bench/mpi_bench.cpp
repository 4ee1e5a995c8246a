// Times JobSummary::gather() under mpirun and measures the memory it takes. Every round starts
// at a barrier and its time is the slowest rank's; rank 0 prints the median and the quartiles.
//
// For 100 and 10,000 checkpoints per rank, each with a message of its own, and for 10,000 of a
// loop of two phases, it prints side by side:
// - read:   reading this rank's two logs with at() and laying out its figures, no MPI at all;
// - self:   gather() over MPI_COMM_SELF, the local work with trivial collectives;
// - splits: the two communicator splits of the two-argument form, alone;
// - gather: gather(mon, MPI_COMM_WORLD), everything.
// Then, with rank 0 holding 64 different messages of <big> MiB / 64 each (the other ranks
// short ones), and again with every rank holding the same long messages, the time of gather()
// beside one MPI_Bcast of the same bytes, and how far each rank's peak resident set (VmHWM,
// reset through /proc/self/clear_refs before each case) rose above its resident set before
// the call.
//
// The rounds above follow a warm-up, so they time a gather into a heap that has served one
// before. `fresh` times the first gather of a fresh process instead, once, for 10,000
// checkpoints of a loop of two phases (`fresh loop`) or of a phase each (`fresh own`): start
// it once per figure wanted.
//
// `runs` gathers the same checkpoints held two ways, side by side: a Monitor, and an ExecMon
// with the PeakUsage recorded beside it (the figures given, a loop of two phases, a peak at
// every checkpoint), at 10,000 and 1,000,000 checkpoints per rank: the slowest rank's time
// over the rounds, and for one gather the allocations it made and how far the heap rose above
// where it started, as the largest rank has them (counted by this program's own operator new).
// Given `monitor` or `logs` last, it times that kind alone, so that a heap that served the other
// kind's gather does not weigh on it. `runs fresh <monitor|logs> <checkpoints>` times the first
// gather of a fresh process of one kind, with its allocations and heap: start it once per
// figure wanted.
//
// `regions` gathers a Monitor of a few checkpoints with 100 and with <paths> region paths (one
// region and the paths within it, each entered once), held three ways: no regions at all (the
// floor), the same paths on every rank, and paths of each rank's own (the worst case: every
// path of the other ranks is one rank 0 lacks), with the allocations and the heap's rise of one
// gather, as `runs` counts them.
//
// Usage: mpirun -n <ranks> talvex_mpi_bench [rounds [big-MiB]]   (default 30 and 256)
//        mpirun -n <ranks> talvex_mpi_bench fresh [loop|own]
//        mpirun -n <ranks> talvex_mpi_bench runs [rounds [largest checkpoints [monitor|logs]]]
//        mpirun -n <ranks> talvex_mpi_bench runs fresh <monitor|logs> <checkpoints>
//        mpirun -n <ranks> talvex_mpi_bench regions [rounds [paths]]   (default 15 and 10000)
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/Monitor.hpp>
#include <TALVEX/PeakUsage.hpp>

#include <mpi.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

// Every allocation of the process, for the counts of `runs`: how many, and the heap's bytes
// now and at their highest since the last reset.
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::int64_t> heap_now{0};
std::atomic<std::int64_t> heap_high{0};

void* counted(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto now = heap_now.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t high = heap_high.load(std::memory_order_relaxed);
    while (now > high && !heap_high.compare_exchange_weak(high, now)) {
    }
    return p;
}

void uncounted(void* p) noexcept {
    if (p != nullptr) {
        heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
        std::free(p);
    }
}

void* operator new(std::size_t n) {
    return counted(n);
}
void* operator new[](std::size_t n) {
    return counted(n);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    uncounted(p);
}

namespace {

using TALVEX::ExecMon;
using TALVEX::JobSummary;
using TALVEX::Monitor;
using TALVEX::PeakUsage;

// Every checkpoint with a message of its own (as many phases as checkpoints, the worst case
// for the phases), or a time-step loop of two phases, "compute" and "exchange".
ExecMon monitor(int checkpoints, int rank, bool loop) {
    using namespace boost::posix_time;
    const ptime t0(boost::gregorian::date(2026, 1, 1), hours(rank));
    ExecMon mon("checkpoint 0", t0, {1000.0 + rank, 500.0 + rank});
    for (int i = 1; i < checkpoints; ++i) {
        mon(loop ? (i % 2 == 1 ? "compute" : "exchange") : "checkpoint " + std::to_string(i),
            t0 + milliseconds(i * 10 + rank), {1000.0 + i + rank, 500.0 + i});
    }
    return mon;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Timing {
    double median, q1, q3;
};

// The slowest rank's time of `work`, in ms, over `rounds` rounds after one warm-up.
Timing time_rounds(int rounds, const std::function<void()>& work) {
    work();
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        work();
        double took = MPI_Wtime() - start;
        MPI_Allreduce(MPI_IN_PLACE, &took, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        times.push_back(took * 1e3);
    }
    return {quantile(times, 0.5), quantile(times, 0.25), quantile(times, 0.75)};
}

void require(bool ok) {
    if (!ok) {
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

// The kernel's high-water mark of the resident set (VmHWM), in KiB.
double peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atof(line.c_str() + 6);
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

// Lowers the high-water mark to the current resident set, so that each case measures its own
// peak. Returns false where the kernel does not allow it.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The i-th of 64 long messages: all different, so that each is a phase of its own.
std::string long_message(std::size_t bytes, int i) {
    std::string message(bytes, static_cast<char>('a' + i % 26));
    const std::string tag = std::to_string(i) + ":";
    message.replace(0, std::min(tag.size(), bytes), tag, 0, std::min(tag.size(), bytes));
    return message;
}

double resident_kib() {
    std::ifstream statm("/proc/self/statm");
    double pages_size = 0;
    double pages_resident = 0;
    statm >> pages_size >> pages_resident;
    return pages_resident * 4.0;
}

// The first gather of this process, timed as the slowest rank's, after a barrier.
int fresh(int rank, int size, bool loop) {
    const int checkpoints = 10000;
    const ExecMon mon = monitor(checkpoints, rank, loop);
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    double took = MPI_Wtime() - start;
    require(job.checkpoints().size() == static_cast<std::size_t>(checkpoints));
    MPI_Allreduce(MPI_IN_PLACE, &took, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    if (rank == 0) {
        std::printf("fresh process: %d ranks, %d checkpoints, %zu phases: first gather %.3f ms\n",
                    size, checkpoints, job.phases().size(), took * 1e3);
    }
    MPI_Finalize();
    return 0;
}

// The same checkpoints held two ways: a Monitor, and an ExecMon with its PeakUsage. A loop of
// two phases, every figure given.
struct HeldTwoWays {
    Monitor mon;
    ExecMon em;
    PeakUsage peak;
};

HeldTwoWays held(int checkpoints, int rank) {
    using namespace boost::posix_time;
    const ptime t0(boost::gregorian::date(2026, 1, 1), hours(rank));
    Monitor::Options options;
    options.peak = Monitor::Peak::so_far;
    options.expected_checkpoints = static_cast<std::size_t>(checkpoints);
    PeakUsage peak("checkpoint 0"); // checkpoint 0 measured: the monitor takes its figure
    peak.reserve(static_cast<std::size_t>(checkpoints));
    const double first_peak = peak.at(0).first;
    HeldTwoWays h{Monitor("checkpoint 0", t0,
                          Monitor::Figures{1000.0 + rank, 500.0 + rank, first_peak}, options),
                  ExecMon("checkpoint 0", t0, {1000.0 + rank, 500.0 + rank}), std::move(peak)};
    for (int i = 1; i < checkpoints; ++i) {
        const std::string msg = i % 2 == 1 ? "compute" : "exchange";
        const ptime t = t0 + microseconds(static_cast<std::int64_t>(i) * 10 + rank);
        const double size = 1000.0 + i + rank;
        const double resident = 500.0 + i;
        const double peak_kib = first_peak + i;
        h.mon.checkpoint(msg, t, Monitor::Figures{size, resident, peak_kib});
        h.em.push(msg, t, {size, resident});
        static_cast<void>(h.peak(msg, peak_kib));
    }
    return h;
}

// The allocations and the heap's rise of one call of `work`, the largest over the ranks.
struct Cost {
    double allocations;
    double heap_mib;
};

Cost cost_of(const std::function<void()>& work) {
    MPI_Barrier(MPI_COMM_WORLD);
    const std::uint64_t before = allocations.load();
    const std::int64_t start = heap_now.load();
    heap_high.store(start);
    work();
    double figures[2] = {static_cast<double>(allocations.load() - before),
                         static_cast<double>(heap_high.load() - start) / (1024.0 * 1024)};
    MPI_Allreduce(MPI_IN_PLACE, figures, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return {figures[0], figures[1]};
}

int runs(int rank, int size, int argc, char** argv) {
    if (argc > 2 && std::string(argv[2]) == "fresh") {
        const bool of_monitor = argc > 3 && std::string(argv[3]) == "monitor";
        const int checkpoints = argc > 4 ? std::max(2, std::atoi(argv[4])) : 10000;
        const HeldTwoWays h = held(checkpoints, rank);
        double took = 0;
        const Cost c = cost_of([&] {
            const double start = MPI_Wtime();
            const JobSummary job = of_monitor ? JobSummary::gather(h.mon, MPI_COMM_WORLD)
                                              : JobSummary::gather(h.em, h.peak, MPI_COMM_WORLD);
            took = MPI_Wtime() - start;
            require(job.checkpoints().size() == static_cast<std::size_t>(checkpoints));
        });
        MPI_Allreduce(MPI_IN_PLACE, &took, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        if (rank == 0) {
            std::printf("fresh process: %d ranks, %d checkpoints, gather of %s: %.3f ms, %.0f "
                        "allocations, heap +%.2f MiB\n",
                        size, checkpoints, of_monitor ? "a Monitor" : "an ExecMon + PeakUsage",
                        took * 1e3, c.allocations, c.heap_mib);
        }
        MPI_Finalize();
        return 0;
    }
    const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 15;
    const int largest = argc > 3 ? std::max(2, std::atoi(argv[3])) : 1000000;
    const std::string only = argc > 4 ? argv[4] : "";
    const bool kinds[2] = {only != "logs", only != "monitor"};
    if (rank == 0) {
        std::printf("ranks  checkpoints  held as            gather ms (q1 to q3)  allocations  "
                    "heap MiB\n");
    }
    for (const int checkpoints : {std::min(10000, largest), largest}) {
        const HeldTwoWays h = held(checkpoints, rank);
        const std::function<void()> gather_monitor = [&] {
            require(JobSummary::gather(h.mon, MPI_COMM_WORLD).checkpoints().size() ==
                    static_cast<std::size_t>(checkpoints));
        };
        const std::function<void()> gather_logs = [&] {
            require(JobSummary::gather(h.em, h.peak, MPI_COMM_WORLD).checkpoints().size() ==
                    static_cast<std::size_t>(checkpoints));
        };
        // Alternated round by round, so that drift of the machine falls on both alike.
        std::vector<double> times[2];
        for (int which = 0; which < 2; ++which) {
            if (kinds[which]) {
                (which == 0 ? gather_monitor : gather_logs)();
            }
        }
        for (int round = 0; round < rounds; ++round) {
            for (int which = 0; which < 2; ++which) {
                if (!kinds[which]) {
                    continue;
                }
                MPI_Barrier(MPI_COMM_WORLD);
                const double start = MPI_Wtime();
                (which == 0 ? gather_monitor : gather_logs)();
                double took = MPI_Wtime() - start;
                MPI_Allreduce(MPI_IN_PLACE, &took, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
                times[which].push_back(took * 1e3);
            }
        }
        const Cost costs[2] = {kinds[0] ? cost_of(gather_monitor) : Cost{},
                               kinds[1] ? cost_of(gather_logs) : Cost{}};
        if (rank == 0) {
            const char* names[2] = {"Monitor", "ExecMon+PeakUsage"};
            for (int which = 0; which < 2; ++which) {
                if (!kinds[which]) {
                    continue;
                }
                std::printf("%5d  %11d  %-17s  %9.3f (%.3f to %.3f)  %11.0f  %8.2f\n", size,
                            checkpoints, names[which], quantile(times[which], 0.5),
                            quantile(times[which], 0.25), quantile(times[which], 0.75),
                            costs[which].allocations, costs[which].heap_mib);
            }
        }
    }
    MPI_Finalize();
    return 0;
}

// A Monitor of 4 checkpoints and, unless `paths` is 0, `paths` regions: "solve" and the paths
// within it, each entered once; with `own`, the names within it are this rank's own.
Monitor with_regions(int paths, int rank, bool own) {
    using namespace boost::posix_time;
    using Figures = Monitor::Figures;
    const ptime t0(boost::gregorian::date(2026, 1, 1), hours(rank));
    Monitor mon("checkpoint 0", t0, Figures{1000.0 + rank, 500.0 + rank, 500.0 + rank});
    mon.checkpoint("compute", t0 + milliseconds(1), Figures{1000, 600, 600});
    if (paths > 0) {
        const std::string prefix = own ? "rank " + std::to_string(rank) + ", part " : "part ";
        mon.enter("solve", t0 + milliseconds(2), Figures{1000, 600, 600});
        for (int i = 1; i < paths; ++i) {
            const ptime at = t0 + milliseconds(2) + microseconds(2 * i);
            mon.enter(prefix + std::to_string(i), at, Figures{1000, 600, 600});
            mon.leave(at + microseconds(1 + rank), Figures{1000, 600.0 + i, 610.0 + i});
        }
        mon.leave(t0 + milliseconds(100), Figures{1000, 600, 700});
    }
    mon.checkpoint("exchange", t0 + milliseconds(101), Figures{1000, 600, 700});
    mon.checkpoint("compute", t0 + milliseconds(102), Figures{1000, 600, 700});
    return mon;
}

int regions(int rank, int size, int argc, char** argv) {
    const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 15;
    const int largest = argc > 3 ? std::max(2, std::atoi(argv[3])) : 10000;
    if (rank == 0) {
        std::printf("ranks  paths  held as            gather ms (q1 to q3)  allocations  "
                    "heap MiB\n");
    }
    for (const int paths : {std::min(100, largest), largest}) {
        const char* names[3] = {"no regions", "the same on all", "each rank's own"};
        for (int layout = 0; layout < 3; ++layout) {
            const Monitor mon = with_regions(layout == 0 ? 0 : paths, rank, layout == 2);
            // Rank 0's paths, and every other rank's paths of its own.
            const std::size_t expected =
                layout == 0 ? 0
                            : static_cast<std::size_t>(paths) +
                                  (layout == 2 ? static_cast<std::size_t>(paths - 1) *
                                                     static_cast<std::size_t>(size - 1)
                                               : 0);
            const std::function<void()> gather = [&] {
                require(JobSummary::gather(mon, MPI_COMM_WORLD).regions().size() == expected);
            };
            const Timing t = time_rounds(rounds, gather);
            const Cost c = cost_of(gather);
            if (rank == 0) {
                std::printf("%5d  %5d  %-17s  %9.3f (%.3f to %.3f)  %11.0f  %8.2f\n", size,
                            layout == 0 ? 0 : paths, names[layout], t.median, t.q1, t.q3,
                            c.allocations, c.heap_mib);
            }
        }
    }
    MPI_Finalize();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (argc > 1 && std::string(argv[1]) == "runs") {
        return runs(rank, size, argc, argv);
    }
    if (argc > 1 && std::string(argv[1]) == "regions") {
        return regions(rank, size, argc, argv);
    }
    if (argc > 1 && std::string(argv[1]) == "fresh") {
        return fresh(rank, size, !(argc > 2 && std::string(argv[2]) == "own"));
    }
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    const long big_mib = argc > 2 ? std::max(1L, std::atol(argv[2])) : 256;
    if (rank == 0) {
        std::printf("ranks  checkpoints  phases  read ms  self ms  splits ms  gather ms (q1 to "
                    "q3)  gather us per checkpoint\n");
    }
    const std::pair<int, bool> cases[] = {{100, false}, {10000, false}, {10000, true}};
    for (const auto& [checkpoints, loop] : cases) {
        const ExecMon mon = monitor(checkpoints, rank, loop);
        double sink = 0;
        const Timing read = time_rounds(rounds, [&] {
            std::vector<double> figures(static_cast<std::size_t>(checkpoints) * 4);
            const auto t0 = mon.tk.at(0).first;
            for (int i = 0; i < checkpoints; ++i) {
                const auto& t = mon.tk.at(i);
                const auto& m = mon.mu.at(i);
                double* row = figures.data() + static_cast<std::size_t>(i) * 4;
                row[0] = static_cast<double>((t.first - t0).total_microseconds());
                row[1] = row[0];
                row[2] = m.first.first;
                row[3] = m.first.second + static_cast<double>(t.second.size());
            }
            sink += figures.back();
        });
        const Timing self = time_rounds(rounds, [&] {
            require(JobSummary::gather(mon, MPI_COMM_SELF).checkpoints().size() ==
                    static_cast<std::size_t>(checkpoints));
        });
        const Timing splits = time_rounds(rounds, [&] {
            MPI_Comm node = MPI_COMM_NULL;
            MPI_Comm by_leader = MPI_COMM_NULL;
            MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, &node);
            MPI_Comm_split(MPI_COMM_WORLD, 0, rank, &by_leader);
            MPI_Comm_free(&by_leader);
            MPI_Comm_free(&node);
        });
        const Timing all = time_rounds(rounds, [&] {
            require(JobSummary::gather(mon, MPI_COMM_WORLD).checkpoints().size() ==
                    static_cast<std::size_t>(checkpoints));
        });
        if (rank == 0) {
            std::printf("%5d  %11d  %6d  %7.3f  %7.3f  %9.3f  %9.3f (%.3f to %.3f)  %8.3f\n", size,
                        checkpoints, loop ? 2 : checkpoints - 1, read.median, self.median,
                        splits.median, all.median, all.q1, all.q3, all.median * 1e3 / checkpoints);
        }
        require(sink > 0);
    }

    // Rank 0 holds the big messages, then every rank holds the same ones; gather() must bring
    // rank 0's to every rank.
    for (const bool everywhere : {false, true}) {
        const std::size_t each = static_cast<std::size_t>(big_mib) * 1024 * 1024 / 64;
        using namespace boost::posix_time;
        const ptime t0(boost::gregorian::date(2026, 1, 1));
        const bool long_here = rank == 0 || everywhere;
        ExecMon mon(long_here ? long_message(each, 0) : "m", t0, {1, 1});
        for (int i = 1; i < 64; ++i) {
            mon(long_here ? long_message(each, i) : "m", t0 + milliseconds(i), {1, 1});
        }
        const bool reset = reset_peak();
        const double before = resident_kib();
        const double peak_before = peak_kib();
        MPI_Barrier(MPI_COMM_WORLD);
        double start = MPI_Wtime();
        {
            const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
            require(job.checkpoints().size() == 64 && job.checkpoints()[1].message.size() == each);
        }
        double took = MPI_Wtime() - start;
        MPI_Allreduce(MPI_IN_PLACE, &took, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        // Above the resident size before the call; where the mark could not be reset, above
        // the peak so far, which may hide the rise.
        double rise = peak_kib() - (reset ? before : std::max(before, peak_before));
        std::vector<double> rises(static_cast<std::size_t>(size));
        MPI_Gather(&rise, 1, MPI_DOUBLE, rises.data(), 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);

        std::vector<char> bytes(each * 64, 'b');
        MPI_Barrier(MPI_COMM_WORLD);
        start = MPI_Wtime();
        for (std::size_t at = 0; at < bytes.size(); at += std::size_t{1} << 30) {
            const std::size_t n = std::min(std::size_t{1} << 30, bytes.size() - at);
            MPI_Bcast(bytes.data() + at, static_cast<int>(n), MPI_BYTE, 0, MPI_COMM_WORLD);
        }
        double bcast = MPI_Wtime() - start;
        MPI_Allreduce(MPI_IN_PLACE, &bcast, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        if (rank == 0) {
            std::printf("\n%ld MiB of messages on %s: gather %.3f s, one MPI_Bcast of the "
                        "bytes %.3f s\npeak resident rise per rank, MiB:",
                        big_mib, everywhere ? "every rank" : "rank 0", took, bcast);
            for (const double r : rises) {
                std::printf(" %.0f", r / 1024);
            }
            std::printf("\n");
        }
    }
    MPI_Finalize();
    return 0;
}
