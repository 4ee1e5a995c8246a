#ifndef TALVEX_SRC_PEAK_PEAKMARK_HPP
#define TALVEX_SRC_PEAK_PEAKMARK_HPP

#include <cstdint>

// The process-wide state that peak figures need, because the kernel keeps one high-water mark
// per process: the count of live each_step logs (at most one can be exact), the highest mark
// any log measured or noted before a reset, and a generation that tells a child from the
// process that opened a descriptor. All of it is lock-free and safe from any thread.
//
// Every child that does not share its parent's memory starts all of it afresh, as the kernel
// starts the child's own mark afresh: fork(), _Fork(), clone() without CLONE_VM, whether or
// not the pthread_atfork handlers ran. The state lives in a page mapped with MADV_WIPEONFORK,
// which the kernel hands to such a child zeroed, so that telling a new process costs a load
// and no system call. Where the kernel refuses that advice (Linux before 4.14, a filter), the
// state lives in ordinary memory and is tagged with getpid(), one system call per look. A
// child that shares the memory (vfork, posix_spawn, clone with CLONE_VM) shares the memory's
// mark as well, and with it this state; until it calls exec it is, for the peak, the same
// process.
namespace TALVEX {
namespace detail {

/// Counts a live each_step log in. Returns the conflict number it joined at, which also names
/// the process it joined in; `alone` is set to whether no other each_step log was alive. Of two
/// logs joining at once in two threads, each sees the other.
std::uint64_t each_step_join(bool& alone) noexcept;

/// Counts out a live each_step log that joined at `joined`. A log that joined in another
/// process (a parent's, copied into this child) was never counted here, and is left alone.
void each_step_leave(std::uint64_t joined) noexcept;

/// Whether a log that joined at `joined` joined in this process.
bool each_step_joined_here(std::uint64_t joined) noexcept;

/// Counts in, here, a log that joined at `joined` in another process, before it first resets
/// this process's mark; `joined` and `alone` are then as each_step_join() sets them. Returns
/// whether it did so (false for a log that joined here).
bool each_step_rejoin(std::uint64_t& joined, bool& alone) noexcept;

/// The conflict number now: it goes up whenever an each_step log joins while another is alive.
/// A log whose number changed since it joined shared the mark and is not exact; so is a log
/// that joined in another process, whose number names that process.
std::uint64_t each_step_conflicts() noexcept;

/// Notes `kib`, a mark the process reached (a measured peak, or the mark read just before an
/// each_step reset), so that every peak so far covers it even once a reset has lowered the
/// kernel's mark. Figures that are not positive and finite are ignored.
void note_mark(double kib) noexcept;

/// The highest mark noted in this process, in KiB; 0 if there was none. A peak so far is at
/// least this figure.
double highest_mark() noexcept;

/// A number that changes in every new process that does not share this one's memory: a
/// descriptor opened at one generation belongs to another process once the generation
/// differs. Costs two loads (a getpid() more where MADV_WIPEONFORK is refused).
std::uint64_t fork_generation() noexcept;

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_PEAK_PEAKMARK_HPP
