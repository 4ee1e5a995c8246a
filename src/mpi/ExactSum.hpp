#ifndef TALVEX_SRC_MPI_EXACTSUM_HPP
#define TALVEX_SRC_MPI_EXACTSUM_HPP

// Exact sums of doubles over the ranks of a job, whatever order MPI adds them in. Each rank
// writes its figure as an integer in limbs of 31 bits, scaled by a power of two that every
// rank shares (the lowest bit any rank's figure has in that column), and MPI_SUM adds the
// limbs as 64-bit integers: up to 2^31 ranks' limbs fit without overflow, so the reduction
// is exact and its order does not matter. The limbs are then carried and rounded once, half
// to even, into the double nearest to the sum or to the sum divided by a count. Nothing here
// allocates. Private; never installed.

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace TALVEX {
namespace detail {

/// 128 bits for the quotient's steps and head (GCC and Clang have them on 64-bit targets).
__extension__ typedef unsigned __int128 Wide;

/// The bits of one limb; 2^31 ranks' limbs of this size add up within an int64.
constexpr int limb_bits = 31;
constexpr std::int64_t limb_mask = (std::int64_t{1} << limb_bits) - 1;

/// The most limbs a column can need: the bits of a double lie between 2^-1074 and 2^1023.
constexpr int max_limbs = (1023 + 1074 + 1 + limb_bits - 1) / limb_bits;

/// The lowest and the highest bit of a figure, as exponents of two: a column's window is the
/// lowest of the lowest bits and the highest of the highest bits over every rank's figures.
/// Zero and figures that are not finite have no bits, and leave the window alone.
/// An empty window has lowest LLONG_MAX and highest -LLONG_MAX, so that both can be reduced
/// with MIN (the highest as its negation).
struct BitWindow {
    long long lowest = LLONG_MAX;
    long long highest = -LLONG_MAX;

    void add(double value) {
        if (value == 0 || !std::isfinite(value)) {
            return;
        }
        int exponent = 0;
        const double fraction = std::frexp(std::fabs(value), &exponent); // [0.5, 1)
        auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
        long long low = exponent - 53;
        while ((mantissa & 1) == 0) {
            mantissa >>= 1;
            ++low;
        }
        lowest = low < lowest ? low : lowest;
        highest = exponent - 1 > highest ? exponent - 1 : highest;
    }

    /// The number of limbs the window needs: 0 where no figure has a bit.
    int limbs() const {
        if (highest < lowest) {
            return 0;
        }
        return static_cast<int>((highest - lowest + limb_bits) / limb_bits);
    }

    /// The exponent of the lowest bit of limb 0: the window's lowest bit, or 0 for an empty one.
    long long scale() const { return highest < lowest ? 0 : lowest; }
};

/// Writes the finite `value`, whose bits lie in the window that starts at 2^`scale` and has
/// `limbs` limbs, as those limbs at `out`: value = sum of out[i] * 2^(scale + 31 i), each limb
/// within (-2^31, 2^31) and of the value's sign.
inline void to_limbs(double value, long long scale, int limbs, std::int64_t* out) {
    for (int i = 0; i < limbs; ++i) {
        out[i] = 0;
    }
    if (value == 0 || limbs == 0) {
        return;
    }
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(value), &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    // Bit j of the mantissa is bit j + shift of the scaled integer; shift may be below 0,
    // where the mantissa's low bits are zeros.
    const long long shift = exponent - 53 - scale;
    for (int i = 0; i < limbs; ++i) {
        const long long d = shift - static_cast<long long>(limb_bits) * i;
        std::uint64_t bits = 0;
        if (d >= 0 && d < limb_bits) {
            bits = (mantissa & (static_cast<std::uint64_t>(limb_mask) >> d)) << d;
        } else if (d < 0 && d > -64) {
            bits = (mantissa >> -d) & static_cast<std::uint64_t>(limb_mask);
        }
        out[i] = value < 0 ? -static_cast<std::int64_t>(bits) : static_cast<std::int64_t>(bits);
    }
}

/// The limbs of an int64 (64 bits in three limbs of 31).
constexpr int int64_limbs = 3;

/// Writes `value` as int64_limbs limbs at `out`, of its sign: value = sum of out[i] * 2^(31 i).
inline void to_limbs(std::int64_t value, std::int64_t* out) {
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    for (int i = 0; i < int64_limbs; ++i) {
        const auto bits = static_cast<std::int64_t>((magnitude >> (limb_bits * i)) &
                                                    static_cast<std::uint64_t>(limb_mask));
        out[i] = value < 0 ? -bits : bits;
    }
}

/// The double nearest to (sum of limbs[i] * 2^(scale + 31 i)) / divisor, halves to even
/// (an infinity beyond the largest double, +0 for a sum of 0). Each limb may hold the sum of
/// up to 2^31 ranks' limbs; `count` is at most max_limbs and `divisor` is not 0.
inline double limbs_to_double(const std::int64_t* limbs, int count, long long scale,
                              std::uint64_t divisor) {
    // Carry into digits of 31 bits, least significant first: four zero digits below, so that
    // the quotient keeps more than 64 bits, then the sum, then room for the carries out of it.
    constexpr int low_digits = 4;
    std::uint32_t digits[low_digits + max_limbs + 4] = {};
    int n = low_digits;
    std::int64_t carry = 0;
    for (int i = 0; i < count; ++i) {
        const std::int64_t t = limbs[i] + carry;
        const std::int64_t digit = t & limb_mask;
        digits[n++] = static_cast<std::uint32_t>(digit);
        carry = (t - digit) / (std::int64_t{1} << limb_bits);
    }
    while (carry != 0 && carry != -1) {
        const std::int64_t digit = carry & limb_mask;
        digits[n++] = static_cast<std::uint32_t>(digit);
        carry = (carry - digit) / (std::int64_t{1} << limb_bits);
    }
    const bool negative = carry == -1;
    if (negative) {
        // The digits and one more of all ones hold 2^(31 n) minus the magnitude (the carry of
        // -1 stands for ones all the way up): negate them.
        digits[n++] = static_cast<std::uint32_t>(limb_mask);
        std::uint32_t borrow = 1;
        for (int i = 0; i < n; ++i) {
            const std::uint32_t flipped = (~digits[i] & static_cast<std::uint32_t>(limb_mask));
            const std::uint32_t next = flipped + borrow;
            borrow = next >> limb_bits;
            digits[i] = next & static_cast<std::uint32_t>(limb_mask);
        }
    }

    // The quotient by `divisor`, in place, from the top digit down; the remainder sticks.
    Wide remainder = 0;
    for (int i = n - 1; i >= 0; --i) {
        const Wide current = (remainder << limb_bits) | digits[i];
        digits[i] = static_cast<std::uint32_t>(current / divisor);
        remainder = current % divisor;
    }
    int top = n - 1;
    while (top >= 0 && digits[top] == 0) {
        --top;
    }
    if (top < 0) {
        return 0.0;
    }
    // The top three digits (63 to 93 bits: the quotient has at least 4 digits below its top
    // one, since the sum's first digit lies above the four zeros), the rest sticks.
    Wide head = 0;
    for (int i = top; i > top - 3; --i) {
        head = (head << limb_bits) | digits[i];
    }
    bool sticky = remainder != 0;
    for (int i = top - 3; i >= 0 && !sticky; --i) {
        sticky = digits[i] != 0;
    }
    const long long head_lsb = scale + static_cast<long long>(limb_bits) * (top - 2 - low_digits);
    int length = 0;
    for (Wide h = head; h != 0; h >>= 1) {
        ++length;
    }
    const long long top_bit = head_lsb + length - 1;
    const long long lsb = top_bit - 52 > -1074 ? top_bit - 52 : -1074;
    const long long drop = lsb - head_lsb; // at least length - 53, so at least 10
    std::uint64_t mantissa = 0;
    if (drop <= length) {
        const Wide one = 1;
        mantissa = static_cast<std::uint64_t>(head >> drop);
        const Wide rest = head & ((one << drop) - 1);
        const Wide half = one << (drop - 1);
        if (rest > half || (rest == half && (sticky || (mantissa & 1) != 0))) {
            ++mantissa;
        }
    }
    const double magnitude = std::ldexp(static_cast<double>(mantissa), static_cast<int>(lsb));
    return negative ? -magnitude : magnitude;
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MPI_EXACTSUM_HPP
