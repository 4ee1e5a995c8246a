#ifndef TALVEX_SRC_NUMBERS_HPP
#define TALVEX_SRC_NUMBERS_HPP

// The number forms of every text the library writes beyond the core's report lines: records,
// phase lines, peak lines and the job summary. They are exact where the figure is exact and
// never depend on the global locale: tools parse these texts, and a locale that groups digits
// would turn 164932 into "164.932".

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace TALVEX {
namespace detail {

/// 2^53: every whole double below it in magnitude is an exact integer that an int64 holds.
constexpr double exact_integer_limit = 9007199254740992.0;

/// The longest text append_number() writes: "-2.2250738585072014e-308" and the like.
constexpr std::size_t max_number_chars = 24;

/// A peak as the record writes it: never below the resident figure of the same read, since the
/// kernel's mark can lag its resident count. NaN on either side leaves the peak as it is.
constexpr double peak_at_least_resident(double peak, double resident) noexcept {
    return resident > peak ? resident : peak;
}

/// Writes `value` by the library's number rule into the buffer at `out`, which has room for at
/// least max_number_chars bytes, and returns the end of what it wrote:
/// - a whole value below 2^53 in magnitude as plain digits ("4474208", "-12");
/// - negative zero as "-0.0", so that its sign survives a round trip;
/// - any other finite value in the shortest form that reads back to the same double
///   ("1.5", "0.1", "1e+300", "9007199254740994");
/// - NaN as "nan", the infinities as "inf" and "-inf". (Records write null instead: they
///   test std::isfinite() before calling this.)
inline char* put_number(char* out, double value) {
    const auto put = [out](const char* text, std::size_t size) {
        std::char_traits<char>::copy(out, text, size);
        return out + size;
    };
    if (std::isnan(value)) {
        return put("nan", 3);
    }
    if (std::isinf(value)) {
        return value < 0 ? put("-inf", 4) : put("inf", 3);
    }
    if (value == 0 && std::signbit(value)) {
        return put("-0.0", 4);
    }
    char* const last = out + max_number_chars;
    if (std::fabs(value) < exact_integer_limit && value == std::trunc(value)) {
        return std::to_chars(out, last, static_cast<std::int64_t>(value)).ptr;
    }
    return std::to_chars(out, last, value).ptr;
}

/// Appends `value` by the library's number rule, as put_number() writes it.
inline void append_number(std::string& text, double value) {
    char buf[max_number_chars];
    text.append(buf, static_cast<std::size_t>(put_number(buf, value) - buf));
}

/// Appends `value` / 10^`decimals` with exactly `decimals` digits after the point, exactly:
/// (1234567, 3) is "1234.567", (-5, 3) is "-0.005", (0, 3) is "0.000". `decimals` is 0 to 18.
inline void append_fixed(std::string& text, std::int64_t value, int decimals) {
    // The magnitude as unsigned, so that INT64_MIN has one too.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count <= decimals) {
        digits[count++] = '0';
    }
    if (value < 0) {
        text += '-';
    }
    for (int i = count - 1; i >= 0; --i) {
        text += digits[i];
        if (i == decimals && decimals > 0) {
            text += '.';
        }
    }
}

/// Appends a time in microseconds as milliseconds with three decimals: 1234567 is "1234.567".
inline void append_ms(std::string& text, std::int64_t us) {
    append_fixed(text, us, 3);
}

/// Rounds `value` to a whole number, halves to the even neighbour (2.5 gives 2, 3.5 gives 4),
/// whatever the floating-point environment's rounding mode.
inline double round_half_even(double value) {
    if (!std::isfinite(value)) {
        return value;
    }
    const double down = std::floor(value);
    const double rest = value - down; // exact: both lie within one unit of each other
    if (rest > 0.5) {
        return down + 1;
    }
    if (rest < 0.5) {
        return down;
    }
    return std::fmod(down, 2.0) == 0 ? down : down + 1;
}

/// `total` / `count` rounded half to even to a whole number, exactly, in integers: the mean of
/// whole microseconds. `count` is not 0.
inline std::int64_t divide_half_even(std::int64_t total, std::uint64_t count) {
    const bool negative = total < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(total) : static_cast<std::uint64_t>(total);
    std::uint64_t quotient = magnitude / count;
    const std::uint64_t rest = magnitude % count;
    // rest < count, so count - rest does not wrap; compare rest with count / 2 exactly.
    if (rest > count - rest || (rest == count - rest && quotient % 2 == 1)) {
        ++quotient;
    }
    // Negated as unsigned, so that INT64_MIN / 1 comes back without an overflow.
    return static_cast<std::int64_t>(negative ? 0 - quotient : quotient);
}

/// Appends `value` rounded to `decimals` digits after the point (halves of the exact binary
/// value to even) with exactly that many digits: ratios are written with two ("1.00",
/// "2.10"). NaN and the infinities are written as append_number() writes them.
inline void append_decimals(std::string& text, double value, int decimals) {
    if (!std::isfinite(value)) {
        append_number(text, value);
        return;
    }
    char buf[400]; // a fixed-form double of magnitude up to 1.8e308 with its decimals
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    text.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_NUMBERS_HPP
