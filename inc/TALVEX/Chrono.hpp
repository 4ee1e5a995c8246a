#ifndef TALVEX_CHRONO_HPP
#define TALVEX_CHRONO_HPP

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ratio>
#include <stdexcept>
#include <type_traits>

namespace TALVEX {

/// A std::chrono::system_clock time point of any duration, such as
/// `std::chrono::system_clock::now()` or `time_point_cast<seconds>(...)`. Its epoch is
/// 1970-01-01 00:00:00 UTC, as the system clock's is on Linux.
template <class Duration>
using sys_time = std::chrono::time_point<std::chrono::system_clock, Duration>;

/// The first and the last microsecond a boost::posix_time::ptime holds, counted from
/// 1970-01-01 00:00:00 UTC: 1400-01-01 00:00:00 and 9999-12-31 23:59:59.999999.
constexpr std::int64_t earliest_stamp_us = -17987443200000000;
/// See earliest_stamp_us.
constexpr std::int64_t latest_stamp_us = 253402300799999999;

/// Returns `since_epoch` in whole microseconds. A whole-number count converts exactly, whatever
/// its period (nanoseconds, hours, a third of a second), and one finer than a microsecond is
/// truncated toward zero, as std::chrono::duration_cast truncates: 1999 ns is 1 us and -1999 ns
/// is -1 us (toward 1970 before it, not down). A floating-point count is taken at its value
/// scaled to microseconds in long double and rounded to the nearest microsecond, halves away
/// from zero, since such a count holds a decimal stamp only approximately: 0.3 s as
/// duration<double> (0.29999999999999998890 s) is 300000 us, not 299999. Throws
/// std::out_of_range if the result lies outside [earliest_stamp_us, latest_stamp_us], and for
/// a floating-point count that is NaN or infinite: a stamp is never wrapped or clamped.
template <class Rep, class Period>
std::int64_t stamp_microseconds(std::chrono::duration<Rep, Period> since_epoch) {
    static_assert(std::is_arithmetic<Rep>::value,
                  "TALVEX: a stamp's duration must count in a built-in number type");
    constexpr char out_of_range[] =
        "TALVEX: the stamp lies outside 1400-01-01 to 9999-12-31, the range of ptime";
    if constexpr (std::is_floating_point<Rep>::value) {
        const long double us = std::chrono::duration<long double, std::micro>(since_epoch).count();
        // NaN fails both comparisons; within these bounds the rounding cannot overflow.
        if (!(us > static_cast<long double>(earliest_stamp_us) - 1.0L &&
              us < static_cast<long double>(latest_stamp_us) + 1.0L)) {
            throw std::out_of_range(out_of_range);
        }
        // std::round ignores the floating-point environment's rounding mode. A long double
        // holds every whole microsecond of ptime's range exactly.
        const long double nearest = std::round(us);
        if (nearest < static_cast<long double>(earliest_stamp_us) ||
            nearest > static_cast<long double>(latest_stamp_us)) {
            throw std::out_of_range(out_of_range);
        }
        return static_cast<std::int64_t>(nearest);
    } else {
        static_assert(std::numeric_limits<Rep>::digits <= 64,
                      "TALVEX: a stamp's count must fit in 64 bits");
        // One unit of the count is num/den microseconds, in lowest terms.
        using to_us = std::ratio_divide<Period, std::micro>;
        constexpr auto num = static_cast<std::uint64_t>(to_us::num);
        constexpr auto den = static_cast<std::uint64_t>(to_us::den);
        static_assert(den - 1 <= std::numeric_limits<std::uint64_t>::max() / num,
                      "TALVEX: this duration's period is not supported as a stamp");
        // The magnitude and the sign apart, so that truncation is toward zero and the most
        // negative count has a magnitude too.
        const Rep count = since_epoch.count();
        bool negative = false;
        if constexpr (std::is_signed<Rep>::value) {
            negative = count < 0;
        }
        const auto raw = static_cast<std::uint64_t>(count);
        const std::uint64_t magnitude = negative ? 0 - raw : raw;
        const std::uint64_t limit = negative ? 0 - static_cast<std::uint64_t>(earliest_stamp_us)
                                             : static_cast<std::uint64_t>(latest_stamp_us);
        // magnitude * num / den, exactly, without overflow: the whole units of den first,
        // then the rest, whose product with num fits (checked above).
        const std::uint64_t whole = magnitude / den;
        const std::uint64_t rest = magnitude % den;
        if (whole > limit / num) {
            throw std::out_of_range(out_of_range);
        }
        // At most limit + num - 1, far below 2^64.
        const std::uint64_t us = whole * num + rest * num / den;
        if (us > limit) {
            throw std::out_of_range(out_of_range);
        }
        return negative ? -static_cast<std::int64_t>(us) : static_cast<std::int64_t>(us);
    }
}

/// Returns the ptime of `stamp`, exact to the microsecond: a finer clock's whole-number stamp
/// is truncated toward zero (toward 1970), a floating-point one rounded to the nearest
/// microsecond, as stamp_microseconds() says. Throws std::out_of_range if the
/// stamp lies outside the range of ptime (1400-01-01 to 9999-12-31), which a coarse duration
/// can reach.
template <class Duration>
boost::posix_time::ptime to_ptime(sys_time<Duration> stamp) {
    const std::int64_t us = stamp_microseconds(stamp.time_since_epoch());
    return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
           boost::posix_time::microseconds(us);
}

} // namespace TALVEX

#endif // TALVEX_CHRONO_HPP
