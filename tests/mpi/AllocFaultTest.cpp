// Allocation failures inside JobSummary::gather on one rank: the global allocation functions
// of this test binary are replaced so that, on the chosen rank, the k-th allocation after
// arming throws std::bad_alloc. k is swept over every allocation gather() makes there, for the
// chosen rank 0 (which sends the messages and its phase names) and the last rank (which
// receives them and shares a phase name of its own), in every form of gather(). For every
// k all ranks must end alike: all with std::bad_alloc or all with the whole summary, and the
// communicator must still work, so that no rank waits for one that gave up. A rank left
// waiting hangs the test into its CTest timeout.
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/PeakUsage.hpp>

#include "Ranks.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <cstdlib>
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

void* allocate(std::size_t size) {
    if (g_allowed == 0) {
        g_allowed = -1; // fail once, then let the unwinding path allocate if it must
        g_failed = true;
        return nullptr;
    }
    if (g_allowed > 0) {
        --g_allowed;
    }
    return std::malloc(size == 0 ? 1 : size);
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
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Messages long enough to live on the heap, some differing by rank, and one empty; the
// phases differ too: rank 0's come first, the others' own names are shared with the
// remaining ranks, and "again" is entered twice.
TALVEX::ExecMon monitor_of(int rank) {
    using namespace boost::posix_time;
    const ptime t0(boost::gregorian::date(2026, 1, 1), hours(rank));
    TALVEX::ExecMon mon("the first checkpoint of this job", t0, {1000.0 + rank, 500.0});
    mon("", t0 + milliseconds(5), {1001, 501.0 + rank});
    mon("checkpoint two, rank " + std::to_string(rank) + ", padded past the short form",
        t0 + milliseconds(9 + rank), {1002, 502});
    mon("again, a phase entered twice on every rank", t0 + milliseconds(12 + rank), {1002, 503});
    mon("again, a phase entered twice on every rank", t0 + milliseconds(20 + rank), {1002, 504});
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

enum Form { plain, with_nodes, with_peak, with_peak_and_nodes };

void sweep(Form form) {
    const int rank = world_rank();
    const int size = world_size();
    const TALVEX::ExecMon mon = monitor_of(rank);
    const TALVEX::PeakUsage peak = peak_of(rank);
    // Rank 0's phases, then the other ranks' own "checkpoint two" phases, in rank order.
    const std::size_t phases = 3 + static_cast<std::size_t>(size - 1);
    const std::set<int> chosen = {0, size - 1};
    for (const int victim : chosen) {
        for (long k = 0;; ++k) {
            ASSERT_LT(k, 1000) << "gather() never got through";
            Outcome outcome = whole;
            bool fired = false;
            std::size_t checkpoints = 0;
            std::string last_message;
            std::size_t phase_count = 0;
            std::string last_phase;
            if (rank == victim) {
                g_failed = false;
                g_allowed = k;
            }
            try {
                const TALVEX::JobSummary job = [&] {
                    switch (form) {
                    case plain:
                        return TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD);
                    case with_nodes:
                        return TALVEX::JobSummary::gather(mon, MPI_COMM_WORLD, MPI_COMM_SELF);
                    case with_peak:
                        return TALVEX::JobSummary::gather(mon, peak, MPI_COMM_WORLD);
                    default:
                        return TALVEX::JobSummary::gather(mon, peak, MPI_COMM_WORLD, MPI_COMM_SELF);
                    }
                }();
                g_allowed = -1;
                checkpoints = job.checkpoints().size();
                last_message = job.checkpoints().at(2).message;
                phase_count = job.phases().size();
                last_phase = job.phases().back().message;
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
            if (outcome == whole) {
                EXPECT_EQ(checkpoints, checkpoints_of_monitor);
                EXPECT_EQ(last_message, monitor_of(0).tk.at(2).second);
                EXPECT_EQ(phase_count, phases);
                EXPECT_EQ(last_phase, monitor_of(size - 1).tk.at(size == 1 ? 3 : 2).second);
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

} // namespace
