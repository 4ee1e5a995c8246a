// The monitor's own time: the clock the host gave it, the time its own calls took by that clock,
// and the scope that stamps both sides of one call. Every line of the record keeps the rounded
// running total at its stamp; the time of an interval is the difference of its stamps less the
// difference of those totals. Private; never installed.
#ifndef TALVEX_SRC_MONITOR_OWNTIME_HPP
#define TALVEX_SRC_MONITOR_OWNTIME_HPP

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace TALVEX {
namespace detail {

// Nanoseconds to whole microseconds, half up. Every total is rounded so and every line's own
// time is a difference of rounded totals, so that rounding never adds up over the lines.
constexpr std::int64_t own_round_us(std::int64_t ns) noexcept {
    return (ns + 500) / 1000;
}

// A line's marks: the rounded running own time at its stamp, and its own_us (that less the
// running own time at the line before it).
struct OwnMark {
    std::int64_t running_us;
    std::int64_t line_us;
};

struct OwnClock {
    std::function<std::int64_t()> read; // nanoseconds; empty: no clock, nothing read
    std::int64_t total_ns = 0;          // the time of the calls stamped so far
    std::uint64_t calls = 0;            // the calls stamped so far
    std::int64_t last_line_us = 0;      // the rounded total at the stamp of the last line
    unsigned depth = 0;                 // the stamped calls running now, one within another

    bool set() const noexcept { return static_cast<bool>(read); }
    // The rounded total now: what a line recorded now keeps (the call that records it is not
    // counted yet: its time lies after the line's stamp, in the next interval).
    std::int64_t running_us() const noexcept { return own_round_us(total_ns); }

    // The marks of a line recorded now, which becomes the last line.
    OwnMark mark_line() noexcept {
        const std::int64_t now = running_us();
        const OwnMark mark{now, now - last_line_us};
        last_line_us = now;
        return mark;
    }

    // Adds a call that began at reading `start` and ends now. A reading that throws leaves the
    // call uncounted.
    void add_call(std::int64_t start) noexcept {
        try {
            const std::int64_t now = read();
            if (now > start &&
                total_ns <= std::numeric_limits<std::int64_t>::max() - (now - start)) {
                total_ns += now - start;
            }
            ++calls;
        } catch (...) { // a clock that fails on exit counts nothing
        }
    }
};

// Stamps both sides of one of the monitor's calls and adds the difference to its own time; a
// call within another is the outer one's. The reading on entry may throw (the host's clock),
// before anything is counted; one that throws on exit leaves the call uncounted. A reading
// earlier than the one on entry counts as no time.
class OwnScope {
public:
    explicit OwnScope(OwnClock& clock) : OwnScope(clock, true) {}
    // Stamps the call only where `counts` (a call that does the monitor's work only at times).
    OwnScope(OwnClock& clock, bool counts) {
        if (!counts || !clock.set()) {
            return;
        }
        if (clock.depth == 0) {
            m_start = clock.read();
        }
        ++clock.depth;
        m_clock = &clock;
    }
    OwnScope(const OwnScope&) = delete;
    OwnScope& operator=(const OwnScope&) = delete;
    ~OwnScope() {
        if (m_clock != nullptr && --m_clock->depth == 0) {
            m_clock->add_call(m_start);
        }
    }

private:
    OwnClock* m_clock = nullptr;
    std::int64_t m_start = 0;
};

// `stamp` less `own_us` of the monitor's own time before it: differences of such stamps are
// intervals' times by the one rule. A special stamp stays as it is.
inline boost::posix_time::ptime own_net_stamp(const boost::posix_time::ptime& stamp,
                                              std::int64_t own_us) {
    return stamp.is_special() ? stamp : stamp - boost::posix_time::microseconds(own_us);
}

// Appends ,"own_us":<line_us> before the closing brace of the record line in `text`.
inline void append_own_member(std::string& text, std::int64_t line_us) {
    text.pop_back();
    text += ",\"own_us\":";
    text += std::to_string(line_us);
    text += '}';
}

// With a clock, appends the end line's members: ,"own_us":... (the own time since the last
// line) and ,"own_total_us":... before its closing brace.
inline void append_own_end(const OwnClock& own, std::string& text) {
    if (!own.set()) {
        return;
    }
    append_own_member(text, own.running_us() - own.last_line_us);
    text.pop_back();
    text += ",\"own_total_us\":";
    text += std::to_string(own.running_us());
    text += '}';
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_OWNTIME_HPP
