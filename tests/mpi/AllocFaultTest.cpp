// Allocation failures inside JobSummary::gather on one rank: the global allocation functions
// of this test binary are replaced so that, on the chosen rank, the k-th allocation after
// arming throws std::bad_alloc. k is swept over every allocation gather() makes there, for the
// chosen rank 0 (which sends the messages and its phase names) and the last rank (which
// receives them and shares a phase name of its own), in every form of gather() and through
// the C interface's gathers (whose handle is allocated too). For every k all ranks must end
// alike: all with std::bad_alloc (TALVEX_ERR_NOMEM in C) or all with the whole summary, and
// the communicator must still work, so that no rank waits for one that gave up. A rank left
// waiting hangs the test into its CTest timeout.
//
// The same allocation functions count the bytes alive, so that a test can see how much a
// gather holds at its highest on each rank.
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/PeakUsage.hpp>
#include <TALVEX/talvex_mpi.h>

#include "Ranks.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

using talvex_mpi_test::world_rank;
using talvex_mpi_test::world_size;

namespace {

// -1: disarmed. Otherwise the number of allocations still allowed before one fails.
thread_local long g_allowed = -1;
thread_local bool g_failed = false;

// The bytes of operator new alive, and the most of them since the last reset.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_highest{0};

void* allocate(std::size_t size) {
    if (g_allowed == 0) {
        g_allowed = -1; // fail once, then let the unwinding path allocate if it must
        g_failed = true;
        return nullptr;
    }
    if (g_allowed > 0) {
        --g_allowed;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        const std::size_t live = g_live += malloc_usable_size(p);
        std::size_t highest = g_highest.load();
        while (live > highest && !g_highest.compare_exchange_weak(highest, live)) {
        }
    }
    return p;
}

void release(void* p) {
    if (p != nullptr) {
        g_live -= malloc_usable_size(p);
        std::free(p);
    }
}

void* allocate_or_throw(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* operator new(std::size_t n) {
    return allocate_or_throw(n);
}
void* operator new[](std::size_t n) {
    return allocate_or_throw(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

namespace {

// Messages long enough to live on the heap, some differing by rank, and one empty; the
// phases differ too: rank 0's come first, the others' own names are shared with the
// remaining ranks, and "again" is entered twice.
struct Step {
    std::string message;
    long ms; // after the rank's first checkpoint
    double size_kib, resident_kib;
};

std::vector<Step> steps_of(int rank) {
    const std::string again = "again, a phase entered twice on every rank";
    return {{"the first checkpoint of this job", 0, 1000.0 + rank, 500.0},
            {"", 5, 1001, 501.0 + rank},
            {"checkpoint two, rank " + std::to_string(rank) + ", padded past the short form",
             9 + rank, 1002, 502},
            {again, 12 + rank, 1002, 503},
            {again, 20 + rank, 1002, 504}};
}

TALVEX::ExecMon monitor_of(int rank) {
    using namespace boost::posix_time;
    const ptime t0(boost::gregorian::date(2026, 1, 1), hours(rank));
    const std::vector<Step> steps = steps_of(rank);
    TALVEX::ExecMon mon(steps[0].message, t0, {steps[0].size_kib, steps[0].resident_kib});
    for (std::size_t i = 1; i < steps.size(); ++i) {
        mon(steps[i].message, t0 + milliseconds(steps[i].ms),
            {steps[i].size_kib, steps[i].resident_kib});
    }
    return mon;
}

// The same checkpoints in a Monitor, with regions that differ by rank: every rank has
// solve > inner, the last rank also solve > a path of its own (long enough to live on the heap)
// and a top region of its own below that, which rank 0 lacks.
TALVEX::Monitor regions_monitor_of(int rank) {
    using namespace boost::posix_time;
    using Figures = TALVEX::Monitor::Figures;
    const ptime t0(boost::gregorian::date(2026, 1, 1), hours(rank));
    const std::vector<Step> steps = steps_of(rank);
    TALVEX::Monitor mon(steps[0].message, t0, Figures{steps[0].size_kib, steps[0].resident_kib, 0});
    mon.enter("solve", t0, Figures{1000, 500, 500});
    mon.enter("inner", t0 + milliseconds(1), Figures{1000, 500, 500});
    mon.leave(t0 + milliseconds(2 + rank), Figures{1000, 501, 501});
    if (rank == world_size() - 1) {
        const std::string own =
            "a region of rank " + std::to_string(rank) + ", past the short form";
        mon.enter(own, t0 + milliseconds(3), Figures{1000, 500, 500});
        mon.enter("below it", t0 + milliseconds(3), Figures{1000, 500, 500});
        mon.leave(t0 + milliseconds(4), Figures{1000, 500, 500});
        mon.leave(t0 + milliseconds(4), Figures{1000, 500, 500});
    }
    mon.leave(t0 + milliseconds(5), Figures{1000, 502, 502});
    for (std::size_t i = 1; i < steps.size(); ++i) {
        mon.checkpoint(steps[i].message, t0 + milliseconds(steps[i].ms),
                       Figures{steps[i].size_kib, steps[i].resident_kib, 0});
    }
    return mon;
}

// The same monitor through the C interface.
talvex_monitor* c_monitor_of(int rank) {
    const std::int64_t t0 = 1767225600000000 + std::int64_t{3600000000} * rank;
    const std::vector<Step> steps = steps_of(rank);
    talvex_monitor* mon = nullptr;
    EXPECT_EQ(talvex_monitor_create(&mon, steps[0].message.c_str(), t0, steps[0].size_kib,
                                    steps[0].resident_kib),
              TALVEX_OK);
    for (std::size_t i = 1; i < steps.size(); ++i) {
        EXPECT_EQ(talvex_push(mon, steps[i].message.c_str(), t0 + 1000 * steps[i].ms,
                              steps[i].size_kib, steps[i].resident_kib),
                  TALVEX_OK);
    }
    return mon;
}

// Its peak log: supplied figures, one per checkpoint.
TALVEX::PeakUsage peak_of(int rank) {
    TALVEX::PeakUsage peak("unused");
    TALVEX::PeakUsage taken(std::move(peak));
    for (int i = 0; i < 5; ++i) {
        peak("peak", 600.0 + 10 * i + rank);
    }
    return peak;
}

constexpr std::size_t checkpoints_of_monitor = 5;

enum Outcome { whole = 0, out_of_memory = 1, other = 2 };

enum Form {
    plain,
    with_nodes,
    with_peak,
    with_peak_and_nodes,
    c_handle,
    fortran_handle,
    monitor_regions
};

// What a gather gave, read once the allocations are disarmed.
struct Result {
    std::size_t checkpoints = 0;
    std::string last_message;
    std::size_t phase_count = 0;
    std::string last_phase;
    std::string c_text; // the C interface's text, checked against the C++ one's
    std::size_t region_count = 0;
    std::string last_region; // the last region's own name

    explicit Result(const TALVEX::JobSummary& job)
        : checkpoints(job.checkpoints().size()), last_message(job.checkpoints().at(2).message),
          phase_count(job.phases().size()), last_phase(job.phases().back().message),
          region_count(job.regions().size()),
          last_region(job.regions().empty() ? "" : job.regions().back().path.back()) {}
    Result() = default;
};

// One gather through the C interface: its status as an outcome, and its text.
Outcome c_gather(talvex_monitor* mon, bool fortran, Result& result) {
    talvex_job_summary* job = nullptr;
    const int status = fortran
                           ? talvex_job_summary_gather_f(&job, mon, MPI_Comm_c2f(MPI_COMM_WORLD))
                           : talvex_job_summary_gather(&job, mon, MPI_COMM_WORLD);
    g_allowed = -1;
    if (status != TALVEX_OK) {
        EXPECT_EQ(job, nullptr);
        return status == TALVEX_ERR_NOMEM ? out_of_memory : other;
    }
    std::size_t len = 0;
    EXPECT_EQ(talvex_job_summary_text(job, nullptr, 0, &len), TALVEX_OK);
    result.c_text.assign(len + 1, '?');
    EXPECT_EQ(talvex_job_summary_text(job, &result.c_text[0], len + 1, &len), TALVEX_OK);
    result.c_text.resize(len);
    talvex_job_summary_free(job);
    return whole;
}

// A summary's text without its "Peak resident: " line, which each gather reads anew.
std::string without_peak(std::string text) {
    const std::size_t at = text.find("\nPeak resident: ");
    if (at != std::string::npos) {
        text.erase(at + 1, text.find('\n', at + 1) - at);
    }
    return text;
}

struct FreeMonitor {
    void operator()(talvex_monitor* mon) const { talvex_monitor_free(mon); }
};

void sweep(Form form) {
    const int rank = world_rank();
    const int size = world_size();
    const TALVEX::ExecMon mon = monitor_of(rank);
    const TALVEX::Monitor with_regions = regions_monitor_of(rank);
    const TALVEX::PeakUsage peak = peak_of(rank);
    const std::unique_ptr<talvex_monitor, FreeMonitor> c_mon(c_monitor_of(rank));
    const bool in_c = form == c_handle || form == fortran_handle;
    // Rank 0's phases, then the other ranks' own "checkpoint two" phases, in rank order.
    const std::size_t phases = 3 + static_cast<std::size_t>(size - 1);
    const std::set<int> chosen = {0, size - 1};
    for (const int victim : chosen) {
        for (long k = 0;; ++k) {
            ASSERT_LT(k, 1000) << "gather() never got through";
            Outcome outcome = whole;
            bool fired = false;
            Result result;
            if (rank == victim) {
                g_failed = false;
                g_allowed = k;
            }
            try {
                if (in_c) {
                    outcome = c_gather(c_mon.get(), form == fortran_handle, result);
                } else {
                    const TALVEX::JobSummary job = [&] {
                        switch (form) {
                        case plain:
                            return TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
                        case with_nodes:
                            return TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD, MPI_COMM_SELF);
                        case with_peak:
                            return TALVEX::JobSummary::gather(mon, peak, MPI_COMM_WORLD);
                        case monitor_regions:
                            return TALVEX::JobSummary::gather(with_regions, MPI_COMM_WORLD);
                        default:
                            return TALVEX::JobSummary::gather(mon, peak, MPI_COMM_WORLD,
                                                              MPI_COMM_SELF);
                        }
                    }();
                    g_allowed = -1;
                    result = Result(job);
                }
            } catch (const std::bad_alloc&) {
                g_allowed = -1;
                outcome = out_of_memory;
            } catch (...) {
                g_allowed = -1;
                outcome = other;
            }
            fired = g_failed;
            g_failed = false;

            int outcomes[2] = {outcome, -outcome};
            MPI_Allreduce(MPI_IN_PLACE, outcomes, 2, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
            ASSERT_EQ(outcomes[0], -outcomes[1])
                << "the ranks ended differently, failing allocation " << k << " on rank " << victim;
            ASSERT_NE(outcome, other) << "allocation " << k << " on rank " << victim;
            if (outcome == whole && in_c) {
                // Every rank has its C summary: the C++ one of the same monitors, to compare.
                const TALVEX::JobSummary job = TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
                EXPECT_EQ(without_peak(result.c_text), without_peak(job.text()));
                result = Result(job);
            }
            if (outcome == whole) {
                EXPECT_EQ(result.checkpoints, checkpoints_of_monitor);
                EXPECT_EQ(result.last_message, monitor_of(0).tk.at(2).second);
                EXPECT_EQ(result.phase_count, phases);
                EXPECT_EQ(result.last_phase, monitor_of(size - 1).tk.at(size == 1 ? 3 : 2).second);
                // solve, inner, the last rank's own path and the one below it.
                EXPECT_EQ(result.region_count, form == monitor_regions ? 4u : 0u);
                EXPECT_EQ(result.last_region, form == monitor_regions ? "below it" : "");
            }
            ASSERT_EQ(MPI_Barrier(MPI_COMM_WORLD), MPI_SUCCESS);
            int any_fired = fired ? 1 : 0;
            MPI_Allreduce(MPI_IN_PLACE, &any_fired, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
            if (any_fired == 0) {
                ASSERT_EQ(outcome, whole);
                ASSERT_GT(k, 0) << "gather() allocates nothing on rank " << victim;
                break; // every allocation of this rank has failed once
            }
            // A failed allocation must end in std::bad_alloc on every rank, not in a summary.
            ASSERT_EQ(outcome, out_of_memory)
                << "allocation " << k << " failed on rank " << victim << " and was swallowed";
        }
    }
}

TEST(JobSummaryAllocation, EveryFailureOfOneRankEndsAlikeOnAllRanks) {
    sweep(plain);
}

TEST(JobSummaryAllocation, EveryFailureOfOneRankEndsAlikeOnAllRanksWithNodes) {
    sweep(with_nodes);
}

TEST(JobSummaryAllocation, EveryFailureOfOneRankEndsAlikeOnAllRanksWithPeakLog) {
    sweep(with_peak);
}

TEST(JobSummaryAllocation, EveryFailureOfOneRankEndsAlikeOnAllRanksWithPeakLogAndNodes) {
    sweep(with_peak_and_nodes);
}

TEST(JobSummaryAllocation, EveryFailureOfOneRankEndsAlikeOnAllRanksThroughTheCInterface) {
    sweep(c_handle);
}

TEST(JobSummaryAllocation, EveryFailureOfOneRankEndsAlikeOnAllRanksWithAFortranHandle) {
    sweep(fortran_handle);
}

TEST(JobSummaryAllocation, EveryFailureOfOneRankEndsAlikeOnAllRanksWithRegions) {
    sweep(monitor_regions);
}

// Long messages, the same on every rank, each its own phase: every rank holds them at most
// twice during the gather, once in the result's checkpoints and once in its phases, and never
// a copy of its own phases' names beside them.
TEST(JobSummaryMemory, LongMessagesOnEveryRankAreHeldTwiceAtMost) {
    using namespace boost::posix_time;
    const ptime t0(boost::gregorian::date(2026, 1, 1));
    struct Case {
        const char* what;
        std::size_t messages, bytes_each;
    };
    // Beyond 1 MiB in all the messages go straight into the result's strings; below it they
    // travel packed, and the packed buffer is held for a moment too.
    const Case cases[] = {{"16 messages of 256 KiB", 16, 256 << 10},
                          {"8 messages of 64 KiB, packed", 8, 64 << 10}};
    for (const Case& c : cases) {
        TALVEX::ExecMon mon(std::string(c.bytes_each, 'a'), t0, {1, 1});
        for (std::size_t i = 1; i < c.messages; ++i) {
            mon(std::string(c.bytes_each, static_cast<char>('a' + i)),
                t0 + milliseconds(static_cast<long>(i)), {1, 1});
        }
        const std::size_t message_bytes = c.messages * c.bytes_each;
        const std::size_t phase_bytes = (c.messages - 1) * c.bytes_each;
        const bool packed = message_bytes + phase_bytes <= (std::size_t{1} << 20);
        const std::size_t before = g_live.load();
        g_highest = before;
        std::size_t held = 0;
        {
            const TALVEX::JobSummary job = TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
            held = g_highest.load() - before;
            ASSERT_EQ(job.phases().size(), c.messages - 1);
        }
        // The strings, the pack if any, and 256 KiB for everything else.
        const std::size_t allowed =
            message_bytes + phase_bytes + (packed ? message_bytes + phase_bytes : 0) + (256 << 10);
        EXPECT_LE(held, allowed) << c.what << " on rank " << world_rank() << ": held " << held
                                 << " bytes at most, for " << message_bytes << " bytes of messages";
    }
}

} // namespace
