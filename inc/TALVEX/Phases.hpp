#ifndef TALVEX_PHASES_HPP
#define TALVEX_PHASES_HPP

#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Export.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TALVEX {

/// The steps of one message added up. A checkpoint's step (from the checkpoint before it to
/// it) is charged to its message, the usual way a loop is instrumented: `mon("assemble", now)`
/// after assembling charges the assembly to "assemble".
struct Phase {
    /// The message of the checkpoints, byte for byte.
    std::string message;
    /// The number of steps charged to the phase, untimed ones included.
    std::size_t calls = 0;
    /// The steps left out of the times because one of their two stamps is special
    /// (not_a_date_time or an infinity).
    std::size_t untimed = 0;
    /// The sum of the timed steps in exact microseconds; a step may be negative when a stamp
    /// is earlier than the one before it.
    std::int64_t total_us = 0;
    /// The shortest timed step in microseconds; 0 when no step is timed.
    std::int64_t min_us = 0;
    /// The longest timed step in microseconds; 0 when no step is timed.
    std::int64_t max_us = 0;
    /// The sum of the resident increments of the phase's steps (KiB), added in checkpoint
    /// order: the net change of the resident size over them. It is not the memory the phase
    /// used: a phase that frees before its checkpoint what it allocated since the one before
    /// shows about 0 however much it held meanwhile (only a peak log sees that), and memory
    /// allocated in one phase and freed in another shows as + in the first and - in the other.
    /// What stays positive over many calls is growth that is kept: a cache, a leak.
    double resident_increment_kib = 0;
};

/// Returns one Phase per distinct message (compared byte for byte), in the order in which the
/// messages first appear, over the steps of checkpoints 1 to n-1 (checkpoint 0 has no step).
/// Times come from the time log's stamps, exact to the microsecond; increments from the memory
/// log's resident figures; messages from the time log.
///
/// If the two logs differ in length (a checkpoint whose memory step threw keeps its time
/// event), n is the smaller size: the phases cover the checkpoints both logs hold, so that the
/// phases stay exact and a long job's report is not lost to one failed measurement. Compare
/// `mon.tk.size()` with `mon.mu.size()` to see it. A monitor with fewer than two checkpoints
/// (or a moved-from one) has no phases.
///
/// Takes time linear in the number of checkpoints, with one hash lookup for each. Throws
/// std::overflow_error if a phase's total leaves the range of std::int64_t (which takes tens of
/// steps each spanning centuries), std::length_error for a log beyond 2^32 checkpoints, which
/// the logs' index cannot reach, and std::bad_alloc.
[[nodiscard]] TALVEX_API std::vector<Phase> phases(const ExecMon& mon);

/// Returns the phases of `mon` as text: the heading "Phases:" and one line per phase, sorted by
/// total time, longest first (ties in the order of first appearance), every line ending "\n":
///
///     PHASE: <total ms> ms in <calls> calls (mean <ms> ms, max <ms> ms), res <+/-KiB>K <message>
///
/// with "1 call" for one. Milliseconds are written with three decimals from the exact
/// microseconds ("1234.567"); the mean is over the timed steps, rounded half to even to a whole
/// microsecond (0 when none is timed). When some steps are untimed, ", <u> untimed" follows
/// the max inside the parentheses. The resident increment is written by the library's number
/// rule (whole figures in plain digits, never an exponent form: "+4474208"; others in the
/// shortest form that reads back: "+0.5") and always with its sign: "+120", "-40", "+0"
/// (only NaN, written "nan", has none). The message runs to the end of the line, line breaks
/// included. Nothing depends on the global locale. Throws as phases() does.
[[nodiscard]] TALVEX_API std::string phases_text(const ExecMon& mon);

} // namespace TALVEX

#endif // TALVEX_PHASES_HPP
