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

// The hook's state is reached through functions, not extern thread_local variables: their
// TLS wrappers across translation units misbehave under the sanitizers.

/// -1: disarmed. Otherwise the number of allocations still allowed before one fails.
long& allowed() noexcept;
/// The allocations that failed since arm().
long failures() noexcept;
/// Every allocation, counted.
long allocations() noexcept;
/// Live blocks of at least this many bytes are tracked, when it is not 0 (at most 64 of them).
void track_blocks_from(std::size_t bytes) noexcept;
/// The number of tracked blocks live; tracking from a new size starts from none.
std::size_t tracked_blocks() noexcept;

/// Lets `n` allocations through, then fails the next one.
void arm(long n);

/// Disarms; returns whether an allocation failed since arm().
bool disarm();

} // namespace alloc_hook
} // namespace talvex_test

#endif
