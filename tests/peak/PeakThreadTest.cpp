// Other threads allocate and free while one thread records peaks: their memory counts, and
// the figures stay sound. Run under ThreadSanitizer by scripts/test.
#include <TALVEX/PeakUsage.hpp>

#include "support/Probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

using TALVEX::PeakUsage;

namespace {

constexpr std::size_t chunk = 16 << 20;
constexpr int workers = 4;

// Every worker maps and touches a chunk, waits until all hold theirs at once, and lets go;
// `rounds` times. Meanwhile `record` runs on this thread.
template <class Record>
void with_workers(int rounds, Record record) {
    std::atomic<int> holding{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                void* p = ::mmap(nullptr, chunk, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) {
                    break;
                }
                std::memset(p, 1, chunk);
                holding.fetch_add(1);
                while (holding.load() < workers * (r + 1)) {
                    std::this_thread::yield();
                }
                ::munmap(p, chunk);
            }
            done.fetch_add(1);
        });
    }
    while (done.load() < workers) {
        record();
    }
    for (std::thread& t : threads) {
        t.join();
    }
    record();
}

void check(PeakUsage::Reset reset) {
    const double before = TALVEX::memusage_resident();
    PeakUsage peak("start", reset);
    int count = 0;
    with_workers(5, [&] { peak("step " + std::to_string(++count)); });
    ASSERT_EQ(peak.size(), static_cast<std::size_t>(count) + 1);
    double largest = 0;
    for (std::size_t i = 0; i < peak.size(); ++i) {
        const double kib = peak[static_cast<std::int32_t>(i)].first;
        EXPECT_GT(kib, 0);
        EXPECT_EQ(kib, std::floor(kib));
        if (reset == PeakUsage::Reset::never && i > 0) {
            EXPECT_GE(kib, peak[static_cast<std::int32_t>(i - 1)].first) << i;
        }
        largest = std::max(largest, kib);
    }
    EXPECT_EQ(peak.lifetime_kib(), largest);
    // All four chunks were resident at once at some moment of some step.
    EXPECT_GE(largest, before + workers * (chunk / 1024.0) - 4096);
}

TEST(PeakThreads, NeverWhileOthersAllocate) {
    check(PeakUsage::Reset::never);
}

TEST(PeakThreads, EachStepWhileOthersAllocate) {
    check(PeakUsage::Reset::each_step);
}

} // namespace
