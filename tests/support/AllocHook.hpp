#ifndef TALVEX_TESTS_ALLOCHOOK_HPP
#define TALVEX_TESTS_ALLOCHOOK_HPP

#include <cstddef>

// The global allocation functions of a test binary, replaced (AllocHook.cpp, linked as an
// object library into the binaries that want it) so that the k-th allocation after arm(k)
// fails: operator new throws std::bad_alloc, the nothrow forms return NULL. The failure comes
// once; the allocations of the unwinding path go through. Every allocation is counted, and
// live blocks of a chosen size can be tracked. All of it per thread.
namespace talvex_test {
namespace alloc_hook {

/// -1: disarmed. Otherwise the number of allocations still allowed before one fails.
extern thread_local long g_allowed;
/// The allocations that failed since arm().
extern thread_local long g_failures;
/// Every allocation, counted.
extern thread_local long g_allocations;
/// Blocks of at least g_track_min bytes that are live are tracked, when it is not 0 (at most
/// 64 of them).
extern thread_local std::size_t g_track_min;
/// The number of tracked blocks live.
extern thread_local std::size_t g_tracked_count;

/// Lets `n` allocations through, then fails the next one.
void arm(long n);

/// Disarms; returns whether an allocation failed since arm().
bool disarm();

} // namespace alloc_hook
} // namespace talvex_test

#endif
