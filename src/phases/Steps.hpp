#ifndef TALVEX_SRC_PHASES_STEPS_HPP
#define TALVEX_SRC_PHASES_STEPS_HPP

// The steps of a monitor, as the phases add them up: shared by TALVEX::phases() and the MPI
// companion's gather, which keys its phases by views of the log's own messages. Private;
// never installed.
#include <TALVEX/ExecMon.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace TALVEX {
namespace detail {

/// The logs' index of position `pos` in a log of `size` checkpoints. The index is a signed
/// 32-bit number: positions past INT32_MAX are reached from the end instead, which covers logs
/// of up to 2^32 checkpoints. Throws std::length_error beyond them.
inline std::int32_t log_index(std::size_t pos, std::size_t size) {
    constexpr auto int32_max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (pos <= int32_max) {
        return static_cast<std::int32_t>(pos);
    }
    const std::size_t back = size - pos;
    if (back > int32_max + 1) {
        throw std::length_error("TALVEX::phases: a log of more than 2^32 checkpoints");
    }
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(back));
}

/// Adds `us` to `total`; returns false, leaving `total` alone, where the sum leaves the range
/// of std::int64_t.
inline bool add_microseconds(std::int64_t& total, std::int64_t us) {
    if ((us > 0 && total > std::numeric_limits<std::int64_t>::max() - us) ||
        (us < 0 && total < std::numeric_limits<std::int64_t>::min() - us)) {
        return false;
    }
    total += us;
    return true;
}

/// The time from `prev` to `now` (both ordinary stamps) less `own_us`, the monitor's own time
/// inside the interval: the one rule of every interval's time, a step's or a region's call's.
inline std::int64_t net_microseconds(const TimeKeeper::ptime& prev, const TimeKeeper::ptime& now,
                                     std::int64_t own_us) {
    return (now - prev).total_microseconds() - own_us;
}

/// Charges a timed step of `us` microseconds to `phase` (anything with the members calls,
/// untimed, total_us, min_us and max_us, its calls already counting this step): the total, and
/// the shortest and longest timed step. Returns false, leaving the total alone, where the
/// total leaves the range of std::int64_t.
template <class PhaseFigures>
bool add_timed_step(PhaseFigures& phase, std::int64_t us) {
    if (!add_microseconds(phase.total_us, us)) {
        return false;
    }
    if (phase.calls - phase.untimed == 1) {
        phase.min_us = us;
        phase.max_us = us;
    } else {
        phase.min_us = std::min(phase.min_us, us);
        phase.max_us = std::max(phase.max_us, us);
    }
    return true;
}

/// Charges one step, from a checkpoint stamped `prev` to the next one stamped `now`, to `phase`
/// (anything with the members calls, untimed, total_us, min_us and max_us): the one rule of a
/// phase's times, which TALVEX::phases(), the Monitor as it records and the runs that the MPI
/// gather reads all follow. The step is charged to the phase of the checkpoint that ends it; a
/// step with a special stamp at either end (not_a_date_time, an infinity) is counted and left
/// out of the times. Returns false, the total left alone, where the total leaves the range of
/// std::int64_t.
///
/// A monitor given a clock passes `own_us`, its own time within the step (the difference of
/// its rounded running totals at the two stamps), which is left out of the step's time: the
/// time of an interval is the difference of its stamps less the monitor's own time inside it.
template <class PhaseFigures>
bool charge_step(PhaseFigures& phase, const TimeKeeper::ptime& prev, const TimeKeeper::ptime& now,
                 std::int64_t own_us = 0) {
    ++phase.calls;
    if (now.is_special() || prev.is_special()) {
        ++phase.untimed;
        return true;
    }
    return add_timed_step(phase, net_microseconds(prev, now, own_us));
}

/// Raises a phase's peak `phase_peak` (NaN while none of its steps had one) to the peak of one
/// more of its steps: a phase's peak is the largest per-step peak of its steps.
inline void raise_phase_peak(double& phase_peak, double step_peak) noexcept {
    if (step_peak > phase_peak || (phase_peak != phase_peak && step_peak == step_peak)) {
        phase_peak = step_peak;
    }
}

/// Calls `step(time, previous_time, memory, previous_memory)` with the events of the
/// checkpoints 1 to n-1 and of the checkpoint before each, in order, where n is the smaller
/// size of the two logs (a step is charged to its checkpoint's message). Throws as log_index().
template <class Step>
void for_each_step(const ExecMon& mon, Step step) {
    const std::size_t n_time = mon.tk.size();
    const std::size_t n_memory = mon.mu.size();
    const std::size_t count = std::min(n_time, n_memory);
    if (count < 2) {
        return;
    }
    const TimeKeeper::event* prev_time = &mon.tk.at(0);
    const MemUsage::event* prev_memory = &mon.mu.at(0);
    for (std::size_t pos = 1; pos < count; ++pos) {
        const TimeKeeper::event& time = mon.tk.at(log_index(pos, n_time));
        const MemUsage::event& memory = mon.mu.at(log_index(pos, n_memory));
        step(time, *prev_time, memory, *prev_memory);
        prev_time = &time;
        prev_memory = &memory;
    }
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_PHASES_STEPS_HPP
