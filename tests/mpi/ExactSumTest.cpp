// The exact sums of the job summary, without MPI: figures written as limbs, added as integers
// (as MPI_SUM adds them, in whatever order), then rounded once. The expected values are the
// exact sums of the binary figures, rounded half to even, worked out with exact fractions.
#include "mpi/ExactSum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using TALVEX::detail::BitWindow;
using TALVEX::detail::limbs_to_double;
using TALVEX::detail::to_limbs;

namespace {

// The figures' limbs added in the order given, as one rank after another would add them, in
// limbs of `bits` bits.
double exact(const std::vector<double>& values, std::uint64_t divisor, int bits) {
    BitWindow window;
    for (const double v : values) {
        window.add(v);
    }
    const int limbs = window.limbs(bits);
    std::vector<std::int64_t> total(static_cast<std::size_t>(limbs) + 1, 0);
    std::vector<std::int64_t> one(total.size(), 0);
    for (const double v : values) {
        to_limbs(v, window.scale(), limbs, bits, one.data());
        for (int i = 0; i < limbs; ++i) {
            total[static_cast<std::size_t>(i)] += one[static_cast<std::size_t>(i)];
        }
    }
    return limbs_to_double(total.data(), limbs, window.scale(), bits, divisor);
}

double naive(const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values) {
        sum += v;
    }
    return sum;
}

TEST(ExactSum, SumsAndQuotientsRoundOnceHalfToEven) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::vector<double> values;
        std::uint64_t divisor;
        double expected;
    };
    const Case cases[] = {
        // Parts of 150018000.002 KiB: a plain or a min-plus-differences sum gives
        // 150018000.00199997.
        {"four parts", {0.58, 0.127, 0.971, 150017998.324}, 1, 0x1.1e22fa0010625p+27},
        {"their mean", {0.58, 0.127, 0.971, 150017998.324}, 4, 0x1.1e22fa0010625p+25},
        {"two parts", {0.404, 150017999.598}, 1, 0x1.1e22fa0010625p+27},
        {"ten tenths", std::vector<double>(10, 0.1), 1, 1.0},
        {"their mean", std::vector<double>(10, 0.1), 10, 0.1},
        {"cancelling", {1e300, 1.0, -1e300}, 1, 1.0},
        {"beyond the largest double", {1.7e308, 1.7e308}, 1, inf},
        {"whose mean is not", {1.7e308, 1.7e308}, 2, 1.7e308},
        {"subnormal", {5e-324, 5e-324}, 1, 1e-323},
        {"half the least subnormal, to even: 0", {5e-324, 0.0}, 2, 0.0},
        {"a subnormal and a half, to even: 2", {1.5e-323, 0.0}, 2, 1e-323},
        {"below 0", {-0.1, -0.2, -0.4}, 1, -0x1.6666666666667p-1},
        {"below 0, a third", {-0.1, -0.2, -0.4}, 3, -0x1.ddddddddddddep-3},
        {"-2^31 in one limb", {-2147483647.0, -1.0}, 1, -2147483648.0},
        {"2^53 + 2", {9007199254740992.0, 1.0, 1.0}, 1, 9007199254740994.0},
        {"microseconds in ms",
         {1767225600000001.0, 1767225600000002.0, 1767225600000004.0},
         1000,
         0x1.349923fe00007p+42},
        {"their mean in ms",
         {1767225600000001.0, 1767225600000002.0, 1767225600000004.0},
         3000,
         0x1.9b76daa80000ap+40},
        {"nothing", {0.0, 0.0}, 1, 0.0},
    };
    for (const Case& c : cases) {
        // Limbs as wide as that many ranks allow, and as narrow as 2^31 - 1 ranks need.
        const int widest = TALVEX::detail::limb_bits(static_cast<long long>(c.values.size()));
        for (const int bits : {widest, 31}) {
            EXPECT_EQ(exact(c.values, c.divisor, bits), c.expected) << c.what << ", " << bits;
            std::vector<double> reversed(c.values.rbegin(), c.values.rend());
            EXPECT_EQ(exact(reversed, c.divisor, bits), c.expected)
                << c.what << ", reversed, " << bits;
        }
    }
    // The cases are ones a plain sum gets wrong, in the order given or pairwise, as a
    // reduction over four ranks may add them.
    const std::vector<double>& parts = cases[0].values;
    EXPECT_NE((parts[0] + parts[1]) + (parts[2] + parts[3]), cases[0].expected);
    EXPECT_NE(naive(cases[3].values), cases[3].expected);
    EXPECT_NE(naive(cases[5].values), cases[5].expected);
}

// Limbs that are sums over many ranks, up to (2^31 - 1) ranks' largest limbs of 31 bits or
// two ranks' of 61 bits, carry into the digits above them, also below 0 and beyond the
// largest double.
TEST(ExactSum, LimbsOfManyRanksCarry) {
    EXPECT_EQ(TALVEX::detail::limb_bits(1), 62);
    EXPECT_EQ(TALVEX::detail::limb_bits(2), 61);
    EXPECT_EQ(TALVEX::detail::limb_bits(4), 60);
    EXPECT_EQ(TALVEX::detail::limb_bits(5), 59);
    EXPECT_EQ(TALVEX::detail::limb_bits(2147483647), 31);
    const std::int64_t most = (std::int64_t{1} << 62) - (std::int64_t{1} << 31);
    const std::int64_t down[] = {most, most, -most};
    EXPECT_EQ(limbs_to_double(down, 3, -20, 31, 1), -0x1.fffffff8p+103);
    EXPECT_EQ(limbs_to_double(down, 3, -20, 31, 7), -0x1.2492492p+101);
    const std::int64_t up[] = {-most, 5, most};
    EXPECT_EQ(limbs_to_double(up, 3, -20, 31, 1), 0x1.fffffffcp+103);
    EXPECT_EQ(limbs_to_double(up, 3, -20, 31, 7), 0x1.2492492249249p+101);
    const std::int64_t huge[] = {-most, -most, -most};
    EXPECT_EQ(limbs_to_double(huge, 3, 900, 31, 1), -std::numeric_limits<double>::infinity());
    // Two ranks' limbs of 61 bits: 2 (2^61 - 1) + 2 (2^61 - 1) 2^61 = 2^123 - 2.
    const std::int64_t two = 2 * ((std::int64_t{1} << 61) - 1);
    const std::int64_t wide[] = {two, two};
    EXPECT_EQ(limbs_to_double(wide, 2, 0, 61, 1), 0x1p+123);
    EXPECT_EQ(limbs_to_double(wide, 2, 0, 61, 3), 0x1.5555555555555p+121);
}

// The window of a column: its lowest and highest bits over every figure, zeros and figures
// that are not finite left out.
TEST(ExactSum, WindowCoversEveryBit) {
    BitWindow window;
    EXPECT_EQ(window.limbs(31), 0);
    window.add(0.0);
    window.add(std::nan(""));
    window.add(-std::numeric_limits<double>::infinity());
    EXPECT_EQ(window.limbs(31), 0);
    window.add(0.75); // bits 2^-1 and 2^-2
    EXPECT_EQ(window.lowest, -2);
    EXPECT_EQ(window.highest, -1);
    EXPECT_EQ(window.limbs(31), 1);
    window.add(-1024.0);
    EXPECT_EQ(window.lowest, -2);
    EXPECT_EQ(window.highest, 10);
    window.add(std::ldexp(1.0, 40));
    EXPECT_EQ(window.limbs(31), 2); // 43 bits
    EXPECT_EQ(window.limbs(60), 1);
    BitWindow wide;
    wide.add(std::numeric_limits<double>::max());
    wide.add(std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(wide.limbs(31), TALVEX::detail::max_limbs);
}

} // namespace
