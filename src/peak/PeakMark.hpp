#ifndef TALVEX_SRC_PEAK_PEAKMARK_HPP
#define TALVEX_SRC_PEAK_PEAKMARK_HPP

#include <cstdint>

// The process-wide state that peak figures need, because the kernel keeps one high-water mark
// per process: the count of live each_step logs (at most one can be exact), the highest mark
// seen just before any each_step reset lowered it, and a fork generation that tells a forked
// child from the process that opened a descriptor. All of it is lock-free and safe from any
// thread; a forked child starts the mark and the generation afresh, as the kernel starts the
// child's own mark afresh.
namespace TALVEX {
namespace detail {

/// Counts a live each_step log in. Returns the conflict number it joined at; `alone` is set to
/// whether no other each_step log was alive. Of two logs joining at once in two threads, each
/// sees the other.
std::uint64_t each_step_join(bool& alone) noexcept;

/// Counts a live each_step log out.
void each_step_leave() noexcept;

/// The conflict number now: it goes up whenever an each_step log joins while another is alive.
/// A log whose number changed since it joined shared the mark and is not exact.
std::uint64_t each_step_conflicts() noexcept;

/// Notes `kib`, the mark read just before an each_step reset, so that a peak so far can still
/// cover what the reset lowered.
void note_mark_before_reset(double kib) noexcept;

/// The highest mark noted before any reset in this process, in KiB; 0 if there was none. A
/// peak so far is at least this figure.
double mark_before_resets() noexcept;

/// A number that changes in every forked child (bumped by a pthread_atfork child handler,
/// registered once per process): a descriptor opened at one generation belongs to another
/// process once the generation differs. Costs one atomic load.
std::uint64_t fork_generation() noexcept;

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_PEAK_PEAKMARK_HPP
