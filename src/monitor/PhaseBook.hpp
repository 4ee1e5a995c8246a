// The monitor's phases: each message's Entry holds the phase of its steps; the book keeps the
// order of first steps and charges each step by the rule of phases/Steps.hpp. Private; never
// installed.
#ifndef TALVEX_SRC_MONITOR_PHASEBOOK_HPP
#define TALVEX_SRC_MONITOR_PHASEBOOK_HPP

#include "monitor/Messages.hpp"
#include "monitor/Records.hpp"
#include "phases/Steps.hpp"

#include <cstdint>
#include <stdexcept>

namespace TALVEX {
namespace detail {

struct PhaseBook {
    std::uint32_t first = 0; // the first entry in the order of first steps, plus 1
    std::uint32_t last = 0;

    // Charges the step from `prev` to `now` to the phase of `message`, as phases() does, less
    // `own_us`, the monitor's own time within it.
    void add_step(Messages& messages, std::uint32_t message, const Record& prev, const Record& now,
                  std::int64_t own_us) noexcept {
        Entry& e = messages[message];
        if (e.calls == 0) {
            if (last == 0) {
                first = message + 1;
            } else {
                messages[last - 1].next_in_order = message + 1;
            }
            last = message + 1;
        }
        // An overflow is kept for phases() to throw.
        if (!charge_step(e, prev.stamp, now.stamp, own_us)) {
            e.overflow = true;
        }
        e.resident_increment += now.resident - prev.resident;
        raise_phase_peak(e.peak, now.peak);
    }

    // Calls `visit(entry)` for every phase in the order of first steps, and returns their
    // number; throws std::overflow_error, before visiting any, if a phase's total overflowed.
    template <class Visit>
    std::size_t each(const Messages& messages, Visit visit) const {
        std::size_t count = 0;
        for (std::uint32_t at = first; at != 0; at = messages[at - 1].next_in_order) {
            if (messages[at - 1].overflow) {
                throw std::overflow_error("TALVEX::phases: the total of a phase overflows 64 "
                                          "bits of microseconds");
            }
            ++count;
        }
        for (std::uint32_t at = first; at != 0; at = messages[at - 1].next_in_order) {
            visit(messages[at - 1]);
        }
        return count;
    }
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_PHASEBOOK_HPP
