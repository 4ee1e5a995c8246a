#ifndef TALVEX_SRC_EVENTINDEX_HPP
#define TALVEX_SRC_EVENTINDEX_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace TALVEX {
namespace detail {

/// Maps a signed event index onto [0, count). A negative index counts from the end and wraps
/// around modulo `count`, exactly as if `count` were added until it is no longer negative
/// (with 3 events, -1 is 2 and -7 is 2), but in constant time. A non-negative index must be
/// below `count`; otherwise std::out_of_range names both. A log left empty by a move has no
/// event to select, whatever the index: std::out_of_range says that it is empty.
inline std::size_t resolve_index(std::int32_t ind, std::size_t count, const char* log) {
    if (count == 0) {
        throw std::out_of_range(std::string(log) + ": the log is empty (moved from)");
    }
    if (ind >= 0) {
        const auto pos = static_cast<std::size_t>(ind);
        if (pos >= count) {
            throw std::out_of_range(std::string(log) + ": event index " + std::to_string(ind) +
                                    " is out of range for " + std::to_string(count) +
                                    (count == 1 ? " event" : " events"));
        }
        return pos;
    }
    // -ind fits in 64 bits even for INT32_MIN.
    const auto back = static_cast<std::uint64_t>(-static_cast<std::int64_t>(ind));
    if (back <= count) {
        return count - static_cast<std::size_t>(back); // no wrap: spare the division
    }
    // The remainder is in [0, count).
    const auto rem = static_cast<std::size_t>(back % count);
    return rem == 0 ? 0 : count - rem;
}

/// The index of the event a report compares with: the one before, and event 0 with itself.
inline std::size_t previous_index(std::size_t pos) {
    return pos == 0 ? 0 : pos - 1;
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_EVENTINDEX_HPP
