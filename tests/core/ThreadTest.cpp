// The probe functions may be called from any number of threads; separate objects may be used
// from separate threads; const calls on one object nobody modifies may run concurrently.
// Run under ThreadSanitizer by scripts/test.
#include <TALVEX/ExecMon.hpp>

#include "support/Probe.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using talvex_test::noon_plus;

namespace {

// Calls a copy of `body` in `count` threads with the indices 0 to count - 1 and joins them all
// before returning. Callers rely on the join: the lambdas capture locals by reference, and what
// the threads wrote is read afterwards without a lock.
template <class Body>
void run_threads(int count, Body body) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int t = 0; t < count; ++t) {
        threads.emplace_back(body, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// A measured figure must be a positive whole number of kibibytes. NaN fails the first comparison.
bool plausible(double kib) {
    return kib > 0 && kib == std::floor(kib);
}

TEST(Threads, ProbeFunctionsFromSixteenThreads) {
    std::atomic<long> bad{0};
    run_threads(16, [&](int) {
        for (int i = 0; i < 10000; ++i) {
            const double size = TALVEX::memusage_size();
            const double resident = TALVEX::memusage_resident();
            const double shared = TALVEX::memusage_shared();
            // The shared figure may be zero, so it is only required not to be negative.
            if (!plausible(size) || !plausible(resident) || shared < 0) {
                ++bad;
            }
        }
    });
    EXPECT_EQ(bad.load(), 0);
}

TEST(Threads, OneExecMonPerThread) {
    constexpr int checkpoints = 2000;
    // Sized before the threads start, so that each one assigns to its own element and the vector
    // never reallocates under them.
    std::vector<std::string> summaries(8);
    run_threads(8, [&](int t) {
        ExecMon em("thread " + std::to_string(t), noon_plus(0));
        for (int i = 1; i <= checkpoints; ++i) {
            // Every other checkpoint is measured, the rest carry the thread's own figures.
            const MemUsage::memusage mu =
                i % 2 ? MemUsage::memusage(-1, -1) : MemUsage::memusage(t * 1000 + i, i);
            em("t" + std::to_string(t) + " step " + std::to_string(i), noon_plus(i * 1000), mu);
        }
        summaries[static_cast<std::size_t>(t)] = em.summary();
    });
    for (int t = 0; t < 8; ++t) {
        const std::string& text = summaries[static_cast<std::size_t>(t)];
        // The last step, 2000, is even and so carries known figures: thread 3 reports size=5000K,
        // res=2000K. Step 1999 was measured, which is why the text searched for below stops before
        // the increment's value.
        const std::string last = "t" + std::to_string(t) + " step " + std::to_string(checkpoints);
        EXPECT_NE(text.find("TICK: 2000 ms (this: 1 ms) " + last + "\n\nMemory usage:\n"),
                  std::string::npos)
            << "thread " << t;
        EXPECT_NE(text.find("size=" + std::to_string(t * 1000 + checkpoints) +
                            "K, res=" + std::to_string(checkpoints) + "K increment: size="),
                  std::string::npos)
            << "thread " << t;
        // Both summaries have 2001 lines, one for the start and one per step. The two headings and
        // the blank line between the parts add 3, giving 4005.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * (checkpoints + 1) + 3);
    }
}

TEST(Threads, ConcurrentConstCallsOnOneObject) {
    ExecMon em("start", noon_plus(0));
    // All changes to `em` end with this loop, before any thread starts. The threads then make
    // const calls alone.
    for (int i = 1; i <= 200; ++i) {
        em("step " + std::to_string(i), noon_plus(i * 2000), MemUsage::memusage(i, i / 2.0));
    }
    const std::string expected = em.summary();
    // Negative indices count from the end: with 201 events, -7 is event 194, "step 194".
    const auto expected_tk = em.tk[-7];
    const auto expected_mu = em.mu[-7];
    std::atomic<long> mismatches{0};
    run_threads(8, [&](int) {
        for (int i = 0; i < 50; ++i) {
            // Stamps are 2000 microseconds apart, so the last duration is 2 ms.
            if (em.summary() != expected || em.tk[-7] != expected_tk || em.mu[-7] != expected_mu ||
                em.tk.last_duration() != boost::posix_time::milliseconds(2) ||
                em.mu.summary().empty()) {
                ++mismatches;
            }
        }
    });
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
