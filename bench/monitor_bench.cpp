// What a Monitor allocates and holds per checkpoint, counted by a replaced global operator new,
// and what phases() costs on a long log. Each figure is checked against its goal:
// - no checkpoint allocates more than its message's copy plus one arena chunk, over 2^21
//   checkpoints of one message repeated and of all messages distinct: no allocation inside a
//   checkpoint grows with the number of checkpoints;
// - memory per checkpoint at most 64 bytes plus one copy of the message (20-byte messages,
//   repeated), against ExecMon's two events and two copies;
// - phases() on 1M checkpoints of 10 phases within 10 microseconds;
// - no region boundary allocates more than one arena chunk, nor more than once, over as many
//   enters and leaves, of one region repeated and of many paths in turn.
// Usage: talvex_monitor_bench [--checkpoints=N]; exits 1 if a goal is missed.
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Monitor.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// Counting, per thread: this program runs one thread.
std::size_t g_bytes = 0;   // bytes allocated since the last reset
std::size_t g_count = 0;   // allocations since the last reset
std::size_t g_largest = 0; // the largest single allocation since the last reset

void note(std::size_t n) {
    g_bytes += n;
    ++g_count;
    g_largest = std::max(g_largest, n);
}

void reset_counts() {
    g_bytes = g_count = g_largest = 0;
}

[[gnu::noinline]] void* acquire(std::size_t n) noexcept {
    return std::malloc(n);
}

// Out of line, so that the compiler does not pair the replaced operators with malloc and free.
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}

} // namespace

void* operator new(std::size_t n) {
    note(n);
    if (void* p = acquire(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}

namespace {

const boost::posix_time::ptime t0(boost::gregorian::date(2026, 1, 1), boost::posix_time::hours(12));

boost::posix_time::ptime stamp(std::int64_t i) {
    return t0 + boost::posix_time::microseconds(i);
}

struct Growth {
    std::size_t worst_bytes = 0; // the most one checkpoint allocated
    std::size_t worst_count = 0; // the most allocations in one checkpoint
    double per_checkpoint = 0;   // bytes allocated in all, per checkpoint
};

// 2^21 checkpoints (or `n`) of 20-byte messages, repeated or all distinct.
Growth monitor_growth(std::int64_t n, bool distinct) {
    Growth g;
    std::string msg = "step 20 bytes long..";
    reset_counts();
    TALVEX::Monitor mon("start", t0, TALVEX::Monitor::Figures{1, 1, 1});
    std::size_t total = g_bytes;
    for (std::int64_t i = 1; i < n; ++i) {
        if (distinct) {
            // 20 bytes whatever i: the index in the last 8 characters.
            std::snprintf(&msg[12], 9, "%08x", static_cast<unsigned>(i) & 0xffffffffU);
        }
        reset_counts();
        mon.checkpoint(msg, stamp(i), TALVEX::Monitor::Figures{1, 1, 1});
        g.worst_bytes = std::max(g.worst_bytes, g_bytes);
        g.worst_count = std::max(g.worst_count, g_count);
        total += g_bytes;
    }
    g.per_checkpoint = static_cast<double>(total) / static_cast<double>(n);
    return g;
}

// `n` region boundaries (enters and leaves in turn) of one region repeated, or of many paths
// in turn (down to depth 10, each level's name one of 100 drawn from the call): what one
// boundary allocates, at worst, after the first. The first enter sets up the regions' storage
// (the path and boundary blocks, the stack of open regions), once per monitor, which a monitor
// that never enters a region never pays: `first` gets what it allocated.
Growth boundary_growth(std::int64_t n, bool paths, std::size_t* first = nullptr) {
    Growth g;
    const TALVEX::Monitor::Figures fig{1, 1, 1};
    std::vector<std::string> names;
    for (int k = 0; k < 100; ++k) {
        names.push_back("region " + std::to_string(k) + " of the loop");
    }
    TALVEX::Monitor mon("start", t0, fig);
    std::size_t open = 0;
    std::int64_t call = 0;
    for (std::int64_t i = 1; i < n; ++i) {
        reset_counts();
        if (!paths) {
            if (open == 0) {
                mon.enter(names[0], stamp(i), fig);
                ++open;
            } else {
                mon.leave(stamp(i), fig);
                --open;
            }
        } else if (open < 10 && (open == 0 || call % 10 != 0)) {
            // Down to depth 10, each level's name drawn from the call: 1,000 paths in all.
            mon.enter(
                names[static_cast<std::size_t>((call + static_cast<std::int64_t>(open)) % 100)],
                stamp(i), fig);
            ++open;
        } else {
            mon.leave(stamp(i), fig);
            if (--open == 0) {
                ++call;
            }
        }
        if (i == 1) {
            if (first != nullptr) {
                *first = g_bytes;
            }
            continue;
        }
        g.worst_bytes = std::max(g.worst_bytes, g_bytes);
        g.worst_count = std::max(g.worst_count, g_count);
    }
    return g;
}

double execmon_per_checkpoint(std::int64_t n) {
    const std::string msg = "step 20 bytes long..";
    reset_counts();
    TALVEX::ExecMon em("start", t0, {1, 1});
    for (std::int64_t i = 1; i < n; ++i) {
        em.push(msg, stamp(i), {1, 1});
    }
    // A vector doubles: what it holds at the end, not what it moved through, is the figure.
    const double held = static_cast<double>(em.tk.size()) *
                        (sizeof(TALVEX::TimeKeeper::event) + sizeof(TALVEX::MemUsage::event));
    return held / static_cast<double>(n);
}

double phases_ns(std::int64_t n) {
    TALVEX::Monitor mon("start", t0, TALVEX::Monitor::Figures{1, 1, 1});
    mon.reserve(static_cast<std::size_t>(n));
    const char* names[] = {"assemble", "solve",  "exchange", "write", "read",
                           "halo",     "reduce", "refine",   "check", "log"};
    for (std::int64_t i = 1; i < n; ++i) {
        mon.checkpoint(names[i % 10], stamp(i), TALVEX::Monitor::Figures{1, 1, 1});
    }
    std::vector<double> ns;
    for (int round = 0; round < 101; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const std::vector<TALVEX::Monitor::Phase> list = mon.phases();
        ns.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count());
        if (list.size() != 10) {
            std::fprintf(stderr, "phases: %zu phases, not 10\n", list.size());
            std::exit(1);
        }
    }
    std::sort(ns.begin(), ns.end());
    return ns[ns.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::int64_t n = std::int64_t{1} << 21;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--checkpoints=", 0) == 0) {
            n = std::atoll(arg.c_str() + 14);
        } else {
            std::fprintf(stderr, "usage: %s [--checkpoints=N]\n", argv[0]);
            return 2;
        }
    }
    // One arena chunk and its header: the bound on what one checkpoint allocates besides a
    // message longer than a quarter chunk, which gets its own copy.
    const std::size_t chunk = 128 * 1024 + 16;
    const Growth repeated = monitor_growth(n, false);
    const Growth distinct = monitor_growth(n, true);
    const double execmon = execmon_per_checkpoint(n);
    const double phases = phases_ns(std::min<std::int64_t>(n, 1000000) < 1000000 ? n : 1000000);
    bool met = true;
    const auto row = [&](const char* what, double figure, const char* unit, double limit) {
        const bool ok = figure <= limit;
        met = met && ok;
        std::printf("| %s | %.1f %s | %.1f %s | %s |\n", what, figure, unit, limit, unit,
                    ok ? "yes" : "NO");
    };
    std::printf("%lld checkpoints of 20-byte messages\n\n| goal | figure | limit | met |\n"
                "|---|---:|---:|---|\n",
                static_cast<long long>(n));
    row("most bytes one checkpoint allocates, one message repeated",
        static_cast<double>(repeated.worst_bytes), "B", static_cast<double>(chunk));
    row("most bytes one checkpoint allocates, all messages distinct",
        static_cast<double>(distinct.worst_bytes), "B", static_cast<double>(chunk));
    row("most allocations in one checkpoint, all messages distinct",
        static_cast<double>(distinct.worst_count), "", 1);
    row("memory per checkpoint, one message repeated", repeated.per_checkpoint, "B", 64 + 20);
    std::size_t first_enter = 0;
    const Growth one_region = boundary_growth(n, false, &first_enter);
    const Growth many_paths = boundary_growth(n, true);
    row("most bytes one region boundary allocates, one region repeated",
        static_cast<double>(one_region.worst_bytes), "B", static_cast<double>(chunk));
    row("most bytes one region boundary allocates, many paths in turn",
        static_cast<double>(many_paths.worst_bytes), "B", static_cast<double>(chunk));
    row("most allocations in one region boundary, many paths in turn",
        static_cast<double>(many_paths.worst_count), "", 1);
    std::printf("| (context) the first enter of a monitor, which sets up the regions' storage | "
                "%zu B | | |\n",
                first_enter);
    std::printf("| (context) memory per checkpoint, all messages distinct (a phase each) | %.1f B "
                "| | |\n",
                distinct.per_checkpoint);
    std::printf("| (context) ExecMon events per checkpoint, without its two message copies | "
                "%.1f B | | |\n",
                execmon);
    row("phases() on 1M checkpoints, 10 phases", phases / 1000, "us", 10);
    return met ? 0 : 1;
}
