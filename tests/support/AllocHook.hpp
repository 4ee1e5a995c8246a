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

// The hook's counters of the calling thread, by reference. (Functions rather than extern
// thread_local variables: the access wrappers GCC makes for those trip UBSan's null check.)

/// -1: disarmed. Otherwise the number of allocations still allowed before one fails.
long& allowed();
/// The allocations that failed since arm().
long& failures();
/// Every allocation, counted.
long& allocations();
/// Blocks of at least track_min() bytes that are live are tracked, when it is not 0.
std::size_t& track_min();
/// How many tracked blocks are live (at most 64 are tracked).
std::size_t& tracked_count();

/// Lets `n` allocations through, then fails the next one.
void arm(long n);

/// Disarms; returns whether an allocation failed since arm().
bool disarm();

} // namespace alloc_hook
} // namespace talvex_test

#endif
