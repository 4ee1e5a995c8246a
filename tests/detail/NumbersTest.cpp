// The number forms of the machine-readable texts: exact, shortest, and free of the locale.
#include "detail/Numbers.hpp"

#include "support/Locale.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// append_number adds to the end of a string, so starting from an empty one yields the bare number.
std::string number(double value) {
    std::string text;
    TALVEX::detail::append_number(text, value);
    return text;
}

TEST(Numbers, NumberRule) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    };
    // Whole values carry no decimal point, except negative zero, which is written -0.0. The two
    // values near 2^53 are 2^53 - 1 and 2^53 + 2, both exact as doubles, so no digit may be lost.
    // 0.1 must come out as the shortest text that reads back to the same double.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0.0"},
        {4474208, "4474208"},
        {-12, "-12"},
        {1e6, "1000000"},
        {1e15, "1000000000000000"},
        {9007199254740991.0, "9007199254740991"},
        {9007199254740994.0, "9007199254740994"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {-0.5, "-0.5"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number(c.value), c.text);
        // Infinities and NaN are left out, as NaN would fail the equality check even when read
        // back correctly.
        if (std::isfinite(c.value)) {
            // Every finite form reads back to the same double, sign of zero included.
            const double back = std::strtod(number(c.value).c_str(), nullptr);
            EXPECT_EQ(back, c.value) << c.text;
            // Equality treats 0.0 and -0.0 as the same, so the sign is compared separately.
            EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.text;
        }
    }
}

TEST(Numbers, FixedDecimalsAreExact) {
    struct Case {
        std::int64_t value;
        int decimals;
        const char* text;
    };
    // The integer counts units of the last decimal place: -5 with three decimals is -0.005, which
    // needs zeros filled in after the sign. The minimum has no positive counterpart in 64 bits, so
    // its digits cannot be obtained by plain negation. With zero decimals there is no point.
    const Case cases[] = {
        {1234567, 3, "1234.567"},
        {-5, 3, "-0.005"},
        {0, 3, "0.000"},
        {1000, 3, "1.000"},
        {-1234567890123, 3, "-1234567890.123"},
        {std::numeric_limits<std::int64_t>::min(), 3, "-9223372036854775.808"},
        {std::numeric_limits<std::int64_t>::max(), 3, "9223372036854775.807"},
        {42, 0, "42"},
    };
    for (const Case& c : cases) {
        // The text starts with a character to show that the number is appended and does not
        // replace what is there.
        std::string text = "x";
        TALVEX::detail::append_fixed(text, c.value, c.decimals);
        EXPECT_EQ(text, std::string("x") + c.text) << c.value;
    }
}

TEST(Numbers, RoundHalfEven) {
    using TALVEX::detail::round_half_even;
    // Ties go to the even neighbour, so 2.5 falls to 2 while 3.5 rises to 4. Values off the tie go
    // to the nearest.
    EXPECT_EQ(round_half_even(2.5), 2);
    EXPECT_EQ(round_half_even(3.5), 4);
    EXPECT_EQ(round_half_even(-2.5), -2);
    EXPECT_EQ(round_half_even(-3.5), -4);
    EXPECT_EQ(round_half_even(2.4999), 2);
    EXPECT_EQ(round_half_even(2.5001), 3);
    EXPECT_EQ(round_half_even(1e300), 1e300);
    using TALVEX::detail::divide_half_even;
    EXPECT_EQ(divide_half_even(5, 2), 2);
    EXPECT_EQ(divide_half_even(7, 2), 4);
    EXPECT_EQ(divide_half_even(-5, 2), -2);
    EXPECT_EQ(divide_half_even(-7, 2), -4);
    // 10 / 4 is the tie 2.5 and gives 2, while 11 / 4 is 2.75 and gives 3.
    EXPECT_EQ(divide_half_even(10, 4), 2);
    EXPECT_EQ(divide_half_even(11, 4), 3);
    EXPECT_EQ(divide_half_even(INT64_MIN, 1), INT64_MIN);
    std::string text;
    TALVEX::detail::append_decimals(text, 2.1 / 1.0, 2);
    text += ' ';
    TALVEX::detail::append_decimals(text, 0.125, 2); // an exact tie: to even
    text += ' ';
    // 0.375 is also an exact tie, 37.5 hundredths, but here the even neighbour is above, at 38.
    TALVEX::detail::append_decimals(text, 0.375, 2);
    EXPECT_EQ(text, "2.10 0.12 0.38");
}

// Nothing here looks at the global locale: one that groups digits with "." changes nothing.
TEST(Numbers, IgnoreTheGlobalLocale) {
    // The object is named so that it lives until the test ends. A temporary would be destroyed
    // before the first check.
    const talvex_test::GlobalLocale german(talvex_test::german_style());
    EXPECT_EQ(number(4474208), "4474208");
    EXPECT_EQ(number(1234.5), "1234.5");
    std::string text;
    TALVEX::detail::append_decimals(text, 1234.5, 2);
    EXPECT_EQ(text, "1234.50");
}

} // namespace
