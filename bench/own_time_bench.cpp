// What a region's time holds besides its kernel, in a loop as a conjugate-gradient solver's:
// a dot product, an axpy and a sparse matrix-vector product (three nonzeros a row, in CSR),
// each inside its own host timer and its own region, and a checkpoint per iteration. The
// arrays (about 270 MiB with the default size) are larger than the last-level cache, so that
// every boundary runs right after a kernel that streamed them: cold, where a read of /proc
// costs several times what it costs warm. The same loop over arrays that fit in the cache is
// the warm case.
//
// The figure, per case and per region: the region's total (Monitor::regions()) less its host
// timer's total, per call. With a clock the monitor keeps its own time out of the region, and
// the goal is that this stays within 1 microsecond; without a clock it is what the boundaries
// themselves cost (the enter's read lands inside the region), shown for comparison.
//
// Usage: talvex_own_time_bench [--rows=N] [--iterations=K] [--quick]
// --quick runs small arrays a few times, so that the suite keeps the benchmark building and
// running; its figures mean nothing and no goal is checked. Otherwise exits 1 if a goal is
// missed.
#include <TALVEX/Monitor.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using TALVEX::Monitor;

// A sparse matrix of three nonzeros a row (the diagonal and two neighbours a stride apart), as
// a discretised operator has, in compressed rows.
struct Csr {
    std::vector<std::int32_t> cols;
    std::vector<double> values;
    std::size_t rows = 0;
};

Csr make_matrix(std::size_t rows) {
    Csr a;
    a.rows = rows;
    a.cols.resize(3 * rows);
    a.values.resize(3 * rows);
    const std::size_t stride = rows > 2048 ? 1024 : 1;
    for (std::size_t i = 0; i < rows; ++i) {
        a.cols[3 * i] = static_cast<std::int32_t>(i >= stride ? i - stride : i);
        a.cols[3 * i + 1] = static_cast<std::int32_t>(i);
        a.cols[3 * i + 2] = static_cast<std::int32_t>(i + stride < rows ? i + stride : i);
        a.values[3 * i] = -1;
        a.values[3 * i + 1] = 4;
        a.values[3 * i + 2] = -1;
    }
    return a;
}

[[gnu::noinline]] double dot(const std::vector<double>& x, const std::vector<double>& y) {
    double sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sum += x[i] * y[i];
    }
    return sum;
}

[[gnu::noinline]] void axpy(double a, const std::vector<double>& x, std::vector<double>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] += a * x[i];
    }
}

[[gnu::noinline]] void spmv(const Csr& a, const std::vector<double>& x, std::vector<double>& y) {
    for (std::size_t i = 0; i < a.rows; ++i) {
        const std::size_t k = 3 * i;
        y[i] = a.values[k] * x[static_cast<std::size_t>(a.cols[k])] +
               a.values[k + 1] * x[static_cast<std::size_t>(a.cols[k + 1])] +
               a.values[k + 2] * x[static_cast<std::size_t>(a.cols[k + 2])];
    }
}

TALVEX::sys_time<std::chrono::microseconds> now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

struct Figures {
    double dot_us, axpy_us, spmv_us; // region total less host timer, per call
};

// One case: `iterations` of the loop, each kernel in its region and its timer.
Figures run_case(std::size_t rows, int iterations, Monitor::Peak peak, bool with_clock,
                 double& sink) {
    std::vector<double> x(rows, 1.0), p(rows, 0.5), q(rows, 0.0), r(rows, 0.25);
    const Csr a = make_matrix(rows);
    Monitor::Options options;
    options.peak = peak;
    Monitor mon("start", now(), options);
    if (with_clock) {
        mon.set_clock([] { return Clock::now(); });
    }
    Clock::duration timer[3] = {};
    // The host times each kernel alone, as an application's own timers do.
    const auto timed = [&](int k, const char* name, auto kernel) {
        mon.enter(name, now());
        const Clock::time_point start = Clock::now();
        kernel();
        timer[k] += Clock::now() - start;
        mon.leave(name, now());
    };
    for (int it = 0; it < iterations; ++it) {
        double alpha = 0;
        timed(0, "dot", [&] { alpha = dot(p, r) / (1.0 + static_cast<double>(rows)); });
        timed(1, "axpy", [&] { axpy(alpha, p, x); });
        timed(2, "spmv", [&] { spmv(a, p, q); });
        sink += alpha + q[rows / 2] + x[rows / 3];
        mon.checkpoint("iteration", now());
    }
    const std::vector<Monitor::Region> regions = mon.regions();
    const auto us = [](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    const auto less_timer = [&](std::size_t i, int k) {
        return (static_cast<double>(regions.at(i).total_us) - us(timer[k])) / iterations;
    };
    return {less_timer(0, 0), less_timer(1, 1), less_timer(2, 2)};
}

} // namespace

int main(int argc, char** argv) {
    std::size_t rows = std::size_t{1} << 22; // 4Mi rows: 4 vectors of 32 MiB, a 144 MiB matrix
    int iterations = 100;
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rows=", 0) == 0) {
            rows = static_cast<std::size_t>(std::atoll(arg.c_str() + 7));
        } else if (arg.rfind("--iterations=", 0) == 0) {
            iterations = std::atoi(arg.c_str() + 13);
        } else if (arg == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: %s [--rows=N] [--iterations=K] [--quick]\n", argv[0]);
            return 2;
        }
    }
    if (quick) {
        rows = 1 << 14;
        iterations = 3;
    }
    // Warm: arrays of 1/256 the rows (about 1 MiB in all), which stay in the cache.
    const std::size_t warm_rows = std::max<std::size_t>(rows / 256, 1024);
    const double mib = static_cast<double>(rows) * (4 * 8 + 3 * 12) / (1024.0 * 1024.0);
    std::printf("%zu rows (%.0f MiB of arrays) cold, %zu rows warm, %d iterations a case\n\n", rows,
                mib, warm_rows, iterations);
    std::printf("| case | dot | axpy | spmv | goal | met |\n|---|---:|---:|---:|---:|---|\n");
    double sink = 0;
    bool met = true;
    struct Row {
        const char* name;
        bool cold;
        Monitor::Peak peak;
        bool clock;
    };
    const Row cases[] = {
        {"cold, no peak, with a clock", true, Monitor::Peak::none, true},
        {"cold, each_step, with a clock", true, Monitor::Peak::each_step, true},
        {"warm, no peak, with a clock", false, Monitor::Peak::none, true},
        {"warm, each_step, with a clock", false, Monitor::Peak::each_step, true},
        {"(context) cold, no peak, no clock", true, Monitor::Peak::none, false},
        {"(context) cold, each_step, no clock", true, Monitor::Peak::each_step, false},
        {"(context) warm, no peak, no clock", false, Monitor::Peak::none, false},
        {"(context) warm, each_step, no clock", false, Monitor::Peak::each_step, false},
    };
    for (const Row& c : cases) {
        const Figures f = run_case(c.cold ? rows : warm_rows, iterations, c.peak, c.clock, sink);
        const double worst = std::max({f.dot_us, f.axpy_us, f.spmv_us});
        const bool ok = worst <= 1.0;
        if (c.clock) {
            met = met && ok;
        }
        std::printf("| %s | %.2f us | %.2f us | %.2f us | %s | %s |\n", c.name, f.dot_us, f.axpy_us,
                    f.spmv_us, c.clock ? "1 us" : "", c.clock ? (ok ? "yes" : "NO") : "");
    }
    std::printf("\nEach figure: the region's total less its host timer's, per call.\n");
    if (sink == 42.4242) {
        std::printf("%g\n", sink); // keeps the kernels' results alive
    }
    return met || quick ? 0 : 1;
}
