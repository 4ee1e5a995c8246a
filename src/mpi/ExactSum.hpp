#ifndef TALVEX_SRC_MPI_EXACTSUM_HPP
#define TALVEX_SRC_MPI_EXACTSUM_HPP

// Exact sums of doubles over the ranks of a job, whatever order MPI adds them in. Each rank
// writes its figure as an integer in limbs, scaled by a power of two that every rank shares
// (the lowest bit any rank's figure has in that column), and MPI_SUM adds the limbs as 64-bit
// integers: a limb holds limb_bits(P) bits, so that the limbs of P ranks add up without
// overflow and the reduction is exact in any order. The limbs are then carried and rounded
// once, half to even, into the double nearest to the sum or to the sum divided by a count.
// Nothing here allocates. Private; never installed.

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace TALVEX {
namespace detail {

/// 128 bits for the quotient's steps and head (GCC and Clang have them on 64-bit targets).
__extension__ typedef unsigned __int128 Wide;

/// The bits of one limb for a sum over `ranks` ranks: the limbs of that many ranks, each below
/// 2^bits in magnitude, add up below 2^62. 62 for one rank, 31 for 2^31 - 1 ranks.
inline int limb_bits(long long ranks) {
    int log = 0;
    while ((1LL << log) < ranks) {
        ++log;
    }
    return 62 - log;
}

/// The most limbs a column can need: the bits of a double lie between 2^-1074 and 2^1023,
/// and a limb holds at least 31 of them.
constexpr int max_limbs = (1023 + 1074 + 1 + 30) / 31;

/// A finite double as mantissa * 2^exponent, from its bits (frexp and ldexp cost more than
/// the rest of the sums together).
struct Parts {
    std::uint64_t mantissa; // below 2^53; 0 for a zero
    int exponent;           // of the mantissa's lowest bit
};

inline Parts parts_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0) {
        return {fraction, -1074}; // subnormal or zero
    }
    return {fraction | (std::uint64_t{1} << 52), biased - 1075};
}

/// 2^`exponent` for an exponent of a normal double, -1022 to 1023.
inline double power_of_two(int exponent) {
    const auto bits = static_cast<std::uint64_t>(exponent + 1023) << 52;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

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
        const Parts p = parts_of(value);
        const long long low = p.exponent + __builtin_ctzll(p.mantissa);
        const long long high = p.exponent + 63 - __builtin_clzll(p.mantissa);
        lowest = low < lowest ? low : lowest;
        highest = high > highest ? high : highest;
    }

    /// The number of limbs of `bits` bits the window needs: 0 where no figure has a bit.
    int limbs(int bits) const {
        if (highest < lowest) {
            return 0;
        }
        return static_cast<int>((highest - lowest + bits) / bits);
    }

    /// The exponent of the lowest bit of limb 0: the window's lowest bit, or 0 for an empty one.
    long long scale() const { return highest < lowest ? 0 : lowest; }
};

/// Writes the finite `value`, whose bits lie in the window that starts at 2^`scale` and has
/// `limbs` limbs of `bits` bits, as those limbs at `out`: value = sum of out[i] *
/// 2^(scale + bits i), each limb within (-2^bits, 2^bits) and of the value's sign.
inline void to_limbs(double value, long long scale, int limbs, int bits, std::int64_t* out) {
    for (int i = 0; i < limbs; ++i) {
        out[i] = 0;
    }
    if (value == 0 || limbs == 0) {
        return;
    }
    const Parts p = parts_of(value);
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    // Bit j of the mantissa is bit j + shift of the scaled integer; shift may be below 0,
    // where the mantissa's low bits are zeros.
    const long long shift = p.exponent - scale;
    for (int i = 0; i < limbs; ++i) {
        const long long d = shift - static_cast<long long>(bits) * i;
        std::uint64_t limb = 0;
        if (d >= 0 && d < bits) {
            limb = (p.mantissa & (mask >> d)) << d;
        } else if (d < 0 && d > -64) {
            limb = (p.mantissa >> -d) & mask;
        }
        out[i] = value < 0 ? -static_cast<std::int64_t>(limb) : static_cast<std::int64_t>(limb);
    }
}

/// The limbs of 31 bits an int64 needs.
constexpr int int64_limbs = 3;

/// Writes `value` as int64_limbs limbs of 31 bits at `out`, of its sign: value = sum of
/// out[i] * 2^(31 i).
inline void to_limbs(std::int64_t value, std::int64_t* out) {
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    for (int i = 0; i < int64_limbs; ++i) {
        const auto limb = static_cast<std::int64_t>((magnitude >> (31 * i)) & 0x7fffffff);
        out[i] = value < 0 ? -limb : limb;
    }
}

/// The double nearest to (sum of limbs[i] * 2^(scale + bits i)) / divisor, halves to even
/// (an infinity beyond the largest double, +0 for a sum of 0). Each limb may hold the sum of
/// as many ranks' limbs as limb_bits() allows for `bits` (31 to 62); `count` is at most
/// max_limbs and `divisor` is not 0.
inline double limbs_to_double(const std::int64_t* limbs, int count, long long scale, int bits,
                              std::uint64_t divisor) {
    // Most sums hold fewer than 53 bits, far from the ends of the exponent range: the sum is
    // then a double, and one division by `divisor` (a double too) rounds it once, as IEEE 754
    // divides, and the power of two cannot make it subnormal or infinite.
    bool small = scale > -900 && scale < 900 && divisor < (std::uint64_t{1} << 53);
    for (int i = 2; i < count && small; ++i) {
        small = limbs[i] == 0;
    }
    // The first two limbs add up within an int64 where the second is below 2^(61 - bits).
    const std::int64_t high = count > 1 ? limbs[1] : 0;
    const std::int64_t high_bound = bits < 61 ? std::int64_t{1} << (61 - bits) : 1;
    if (small && high > -high_bound && high < high_bound) {
        const std::int64_t total = (count > 0 ? limbs[0] : 0) + high * (std::int64_t{1} << bits);
        if (total > -(std::int64_t{1} << 53) && total < (std::int64_t{1} << 53)) {
            if (total == 0) {
                return 0.0;
            }
            const auto exact = static_cast<double>(total);
            return (divisor == 1 ? exact : exact / static_cast<double>(divisor)) *
                   power_of_two(static_cast<int>(scale));
        }
    }

    // Carry into digits of `bits` bits, least significant first: zero digits of at least
    // 128 bits below, so that the quotient keeps more than 64 bits, then the sum, then room
    // for the carries out of it.
    const int low_digits = (128 + bits - 1) / bits;
    const std::int64_t mask = (std::int64_t{1} << bits) - 1;
    std::uint64_t digits[5 + max_limbs + 4] = {};
    int n = low_digits;
    std::int64_t carry = 0;
    for (int i = 0; i < count; ++i) {
        const std::int64_t t = limbs[i] + carry;
        const std::int64_t digit = t & mask;
        digits[n++] = static_cast<std::uint64_t>(digit);
        carry = (t - digit) / (std::int64_t{1} << bits);
    }
    while (carry != 0 && carry != -1) {
        const std::int64_t digit = carry & mask;
        digits[n++] = static_cast<std::uint64_t>(digit);
        carry = (carry - digit) / (std::int64_t{1} << bits);
    }
    const bool negative = carry == -1;
    if (negative) {
        // The digits and one more of all ones hold 2^(bits n) minus the magnitude (the carry
        // of -1 stands for ones all the way up): negate them.
        digits[n++] = static_cast<std::uint64_t>(mask);
        std::uint64_t borrow = 1;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t next = (~digits[i] & static_cast<std::uint64_t>(mask)) + borrow;
            borrow = next >> bits;
            digits[i] = next & static_cast<std::uint64_t>(mask);
        }
    }

    // The quotient by `divisor`, in place, from the top digit down; the remainder sticks.
    Wide remainder = 0;
    for (int i = n - 1; i >= 0; --i) {
        const Wide current = (remainder << bits) | digits[i];
        digits[i] = static_cast<std::uint64_t>(current / divisor);
        remainder = current % divisor;
    }
    int top = n - 1;
    while (top >= 0 && digits[top] == 0) {
        --top;
    }
    if (top < 0) {
        return 0.0;
    }
    // The top digits, until they hold 64 bits or more (at most 126), the rest sticks. The
    // quotient has more than 128 bits below its top digit, since the sum's lowest digit lies
    // above the zeros.
    Wide head = digits[top];
    int next = top - 1;
    while ((head >> 63) == 0 && next >= 0) {
        head = (head << bits) | digits[next];
        --next;
    }
    bool sticky = remainder != 0;
    for (int i = next; i >= 0 && !sticky; --i) {
        sticky = digits[i] != 0;
    }
    const long long head_lsb = scale + static_cast<long long>(bits) * (next + 1 - low_digits);
    int length = 0;
    for (Wide h = head; h != 0; h >>= 1) {
        ++length;
    }
    const long long top_bit = head_lsb + length - 1;
    const long long lsb = top_bit - 52 > -1074 ? top_bit - 52 : -1074;
    const long long drop = lsb - head_lsb; // at least length - 53, so at least 11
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
