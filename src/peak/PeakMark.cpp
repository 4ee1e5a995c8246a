#include "peak/PeakMark.hpp"

#include <atomic>
#include <cmath>
#include <cstring>

#include <pthread.h>

namespace TALVEX {
namespace detail {

namespace {

std::atomic<long> live_each_step_logs{0};
std::atomic<std::uint64_t> each_step_conflicts_now{0};
// The highest mark before a reset, as the bits of a non-negative double: their order as
// integers is the order of the figures, so an integer maximum keeps the largest.
std::atomic<std::uint64_t> mark_bits{0};
std::atomic<std::uint64_t> generation{0};

void forked_child() noexcept {
    // The child's kernel mark starts from its own resident size; so does what it noted.
    mark_bits.store(0);
    generation.fetch_add(1);
}

// Registered when the library is loaded; glibc drops the handler again if it is unloaded.
struct ForkHandler {
    ForkHandler() noexcept { ::pthread_atfork(nullptr, nullptr, &forked_child); }
};
const ForkHandler fork_handler;

std::uint64_t bits_of(double kib) noexcept {
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof kib, "a double is 64 bits");
    std::memcpy(&bits, &kib, sizeof bits);
    return bits;
}

} // namespace

std::uint64_t each_step_join(bool& alone) noexcept {
    // The conflict number is read before counting in, so that of two logs joining at once,
    // each sees the other (sequentially consistent atomics order the two counts).
    std::uint64_t joined = each_step_conflicts_now.load();
    alone = live_each_step_logs.fetch_add(1) == 0;
    if (!alone) {
        joined = each_step_conflicts_now.fetch_add(1) + 1;
    }
    return joined;
}

void each_step_leave() noexcept {
    live_each_step_logs.fetch_sub(1);
}

std::uint64_t each_step_conflicts() noexcept {
    return each_step_conflicts_now.load();
}

void note_mark_before_reset(double kib) noexcept {
    if (!(kib > 0) || std::isinf(kib)) {
        return;
    }
    const std::uint64_t bits = bits_of(kib);
    std::uint64_t seen = mark_bits.load();
    while (seen < bits && !mark_bits.compare_exchange_weak(seen, bits)) {
    }
}

double mark_before_resets() noexcept {
    const std::uint64_t bits = mark_bits.load();
    double kib = 0;
    std::memcpy(&kib, &bits, sizeof kib);
    return kib;
}

std::uint64_t fork_generation() noexcept {
    return generation.load(std::memory_order_relaxed);
}

} // namespace detail
} // namespace TALVEX
