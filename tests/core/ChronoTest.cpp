// std::chrono::system_clock stamps: converted exactly to the microsecond, checked against the
// ptime path, and accepted wherever a ptime stamp is.
#include <TALVEX/Chrono.hpp>
#include <TALVEX/ExecMon.hpp>

#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <ratio>
#include <stdexcept>
#include <string>
#include <vector>

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using TALVEX::sys_time;
using TALVEX::TimeKeeper;
using TALVEX::to_ptime;
using talvex_test::noon_plus;

namespace {

using ptime = TimeKeeper::ptime;
using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
namespace chr = std::chrono;

const ptime epoch(date(1970, 1, 1));

template <class Rep, class Period = std::ratio<1>>
ptime stamp(Rep count) {
    return to_ptime(sys_time<chr::duration<Rep, Period>>(chr::duration<Rep, Period>(count)));
}

struct Conversion {
    const char* what;
    std::function<ptime()> convert;
    ptime want; // built on the ptime path
};

TEST(ChronoStamps, ConvertExactlyToTheMicrosecond) {
    const std::vector<Conversion> table = {
        {"epoch, microseconds", [] { return stamp<std::int64_t, std::micro>(0); }, epoch},
        {"epoch, hours", [] { return stamp<std::int64_t, std::ratio<3600>>(0); }, epoch},
        {"nanoseconds truncated", [] { return stamp<std::int64_t, std::nano>(1999); },
         epoch + microseconds(1)},
        {"before the epoch: truncated toward zero, not down",
         [] { return stamp<std::int64_t, std::nano>(-1999); }, epoch - microseconds(1)},
        {"before the epoch, one microsecond", [] { return stamp<std::int64_t, std::micro>(-1); },
         ptime(date(1969, 12, 31), hours(23) + minutes(59) + seconds(59) + microseconds(999999))},
        {"leap day, seconds", [] { return stamp<std::int64_t>(1709208000); },
         ptime(date(2024, 2, 29), hours(12))},
        {"the day after a leap day, hours",
         [] { return stamp<std::int64_t, std::ratio<3600>>(474792); }, ptime(date(2024, 3, 1))},
        {"leap day, nanoseconds with a fraction",
         [] { return stamp<std::int64_t, std::nano>(1709164800123456789); },
         ptime(date(2024, 2, 29), microseconds(123456))},
        {"2100 is no leap year", [] { return stamp<std::int64_t>(4107542400); },
         ptime(date(2100, 3, 1))},
        {"leap day before the epoch, seconds", [] { return stamp<std::int64_t>(-58039200); },
         ptime(date(1968, 2, 29), hours(6))},
        {"before the epoch across a leap day, microseconds",
         [] { return stamp<std::int64_t, std::micro>(-57974400000001); },
         ptime(date(1968, 2, 29), hours(23) + minutes(59) + seconds(59) + microseconds(999999))},
        {"32-bit minutes, negative", [] { return stamp<std::int32_t, std::ratio<60>>(-1); },
         epoch - minutes(1)},
        {"unsigned 32-bit seconds, the largest",
         [] { return stamp<std::uint32_t>(std::numeric_limits<std::uint32_t>::max()); },
         ptime(date(2106, 2, 7), hours(6) + minutes(28) + seconds(15))},
        {"thirds of a second, truncated toward zero",
         [] { return stamp<std::int64_t, std::ratio<1, 3>>(-4); }, epoch - microseconds(1333333)},
        {"double seconds", [] { return stamp<double>(1.5); }, epoch + milliseconds(1500)},
        // A floating-point count holds a decimal stamp only approximately: it is rounded to
        // the nearest microsecond, on both sides of the epoch, as duration_cast would not.
        {"0.3 double seconds, just below 300000 us", [] { return stamp<double>(0.3); },
         epoch + microseconds(300000)},
        {"-0.3 double seconds", [] { return stamp<double>(-0.3); }, epoch - microseconds(300000)},
        {"0.3 float seconds, just above 300000 us", [] { return stamp<float>(0.3F); },
         epoch + microseconds(300000)},
        {"a leap-day stamp in double seconds, 0.123456 s after",
         [] { return stamp<double>(1709164800.123456); },
         ptime(date(2024, 2, 29), microseconds(123456))},
        {"double seconds before the epoch, rounded to the nearest",
         [] { return stamp<double>(-0.0000014); }, epoch - microseconds(1)},
        {"a half microsecond rounds away from zero", [] { return stamp<double, std::micro>(2.5); },
         epoch + microseconds(3)},
        {"a half microsecond before the epoch rounds away from zero",
         [] { return stamp<double, std::micro>(-2.5); }, epoch - microseconds(3)},
        {"double milliseconds just below a whole microsecond",
         [] { return stamp<double, std::milli>(0.0069999999); }, epoch + microseconds(7)},
        {"long double microseconds less than a half after the latest",
         [] {
             return stamp<long double, std::micro>(
                 static_cast<long double>(TALVEX::latest_stamp_us) + 0.375L);
         },
         ptime(date(9999, 12, 31), hours(24) - microseconds(1))},
        {"the earliest ptime",
         [] { return stamp<std::int64_t, std::micro>(TALVEX::earliest_stamp_us); },
         ptime(date(1400, 1, 1))},
        {"the latest ptime",
         [] { return stamp<std::int64_t, std::micro>(TALVEX::latest_stamp_us); },
         ptime(date(9999, 12, 31), hours(24) - microseconds(1))},
        {"the most negative nanosecond count (1677)",
         [] { return stamp<std::int64_t, std::nano>(std::numeric_limits<std::int64_t>::min()); },
         epoch - microseconds(9223372036854775)},
    };
    for (const Conversion& c : table) {
        EXPECT_EQ(c.convert(), c.want) << c.what;
    }
    // The system clock itself, in its own duration.
    const auto now = chr::system_clock::now();
    EXPECT_EQ(to_ptime(now),
              epoch + microseconds(
                          chr::duration_cast<chr::microseconds>(now.time_since_epoch()).count()));
}

struct OutOfRange {
    const char* what;
    std::function<ptime()> convert;
};

// Coarse durations reach far beyond ptime; such a stamp is refused, never wrapped or clamped.
TEST(ChronoStamps, OutsidePtimeThrowOutOfRange) {
    using year = std::ratio<31556952>;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::vector<OutOfRange> table = {
        {"one microsecond after the latest",
         [] { return stamp<std::int64_t, std::micro>(TALVEX::latest_stamp_us + 1); }},
        {"one microsecond before the earliest",
         [] { return stamp<std::int64_t, std::micro>(TALVEX::earliest_stamp_us - 1); }},
        {"10000-01-01 in seconds", [] { return stamp<std::int64_t>(253402300800); }},
        {"the largest hour count", [] { return stamp<std::int64_t, std::ratio<3600>>(max); }},
        {"an hour count that wraps in microseconds",
         [] { return stamp<std::int64_t, std::ratio<3600>>(std::int64_t{1} << 42); }},
        {"the most negative year count", [] { return stamp<std::int64_t, year>(min); }},
        {"8031 years", [] { return stamp<std::int32_t, year>(8031); }},
        {"the most negative 32-bit minute count",
         [] {
             return stamp<std::int32_t, std::ratio<60>>(std::numeric_limits<std::int32_t>::min());
         }},
        {"the largest unsigned 64-bit second count",
         [] { return stamp<std::uint64_t>(std::numeric_limits<std::uint64_t>::max()); }},
        {"double NaN", [] { return stamp<double>(std::numeric_limits<double>::quiet_NaN()); }},
        {"double infinity", [] { return stamp<double>(std::numeric_limits<double>::infinity()); }},
        {"double -1e300", [] { return stamp<double>(-1e300); }},
        {"long double microseconds that round past the latest",
         [] {
             return stamp<long double, std::micro>(
                 static_cast<long double>(TALVEX::latest_stamp_us) + 0.625L);
         }},
        {"long double microseconds that round before the earliest",
         [] {
             return stamp<long double, std::micro>(
                 static_cast<long double>(TALVEX::earliest_stamp_us) - 0.625L);
         }},
    };
    for (const OutOfRange& c : table) {
        EXPECT_THROW(c.convert(), std::out_of_range) << c.what;
    }
}

sys_time<chr::nanoseconds> ns_noon_plus(std::int64_t micros, std::int64_t extra_ns = 0) {
    // 2026-01-01 12:00:00, as noon_plus() counts from it.
    const chr::nanoseconds noon((1767225600LL + 12 * 3600) * 1000000000LL);
    return sys_time<chr::nanoseconds>(noon + chr::microseconds(micros) +
                                      chr::nanoseconds(extra_ns));
}

// Every call that takes a ptime takes a chrono stamp too and records exactly what the ptime
// path records; a stamp that cannot be converted records nothing.
TEST(ChronoStamps, LogsTakeThemWhereverTheyTakeAPtime) {
    ASSERT_EQ(to_ptime(ns_noon_plus(0)), noon_plus(0));

    TimeKeeper by_ptime("start", noon_plus(0));
    TimeKeeper by_chrono("start", ns_noon_plus(0, 999));
    EXPECT_EQ(by_chrono("a", ns_noon_plus(1500, 999)), by_ptime("a", noon_plus(1500)));
    const std::string msg = "b";
    by_ptime.push(msg, noon_plus(2750));
    by_chrono.push(msg, ns_noon_plus(2750, 1));
    by_ptime.push(std::string("c"), noon_plus(-1000));
    by_chrono.push(std::string("c"), ns_noon_plus(-1000, 999));
    EXPECT_EQ(by_chrono.summary(), by_ptime.summary());
    EXPECT_EQ(by_chrono.last_time(), noon_plus(-1000));
    EXPECT_EQ(by_chrono.since(ns_noon_plus(5000, 500)), microseconds(5000));
    const auto far = sys_time<chr::hours>(chr::hours(std::int64_t{1} << 40));
    EXPECT_THROW(by_chrono("x", far), std::out_of_range);
    EXPECT_THROW(by_chrono.push(msg, far), std::out_of_range);
    EXPECT_THROW(static_cast<void>(by_chrono.since(far)), std::out_of_range);
    EXPECT_EQ(by_chrono.size(), 4U);
    EXPECT_THROW(TimeKeeper("start", far), std::out_of_range);

    const MemUsage::memusage first(100, 50);
    ExecMon em_ptime("start", noon_plus(0), first);
    ExecMon em_chrono("start", ns_noon_plus(0), first);
    EXPECT_EQ(em_chrono("a", ns_noon_plus(2000), MemUsage::memusage(110, 60)),
              em_ptime("a", noon_plus(2000), MemUsage::memusage(110, 60)));
    em_ptime.push("b", noon_plus(3500), MemUsage::memusage(90, 40));
    em_chrono.push("b", ns_noon_plus(3500), MemUsage::memusage(90, 40));
    EXPECT_EQ(em_chrono.summary(), em_ptime.summary());
    EXPECT_THROW(em_chrono("x", far, first), std::out_of_range);
    EXPECT_THROW(em_chrono.push("x", far, first), std::out_of_range);
    EXPECT_EQ(em_chrono.tk.size(), 3U);
    EXPECT_EQ(em_chrono.mu.size(), 3U);
    EXPECT_THROW(ExecMon("start", far), std::out_of_range);
    EXPECT_THROW(ExecMon("start", far, first), std::out_of_range);

    // Measured now, with the default figures, as the ptime calls do.
    ExecMon measured("start", chr::system_clock::now());
    measured("a", chr::system_clock::now());
    measured.push("b", chr::time_point_cast<chr::seconds>(chr::system_clock::now()));
    EXPECT_EQ(measured.tk.size(), 3U);
    EXPECT_EQ(measured.mu.size(), 3U);
    EXPECT_GT(measured.mu.at(2).first.second, 0);
}

// push() records in both logs what operator() records, without the report.
TEST(ExecMonPush, RecordsWhatTheCheckpointRecords) {
    ExecMon pushed("start", noon_plus(0), MemUsage::memusage(8, 4));
    ExecMon reported = pushed;
    const std::string two_lines = "a\nb";
    pushed.push(two_lines, noon_plus(1500), MemUsage::memusage(10, 5));
    reported(two_lines, noon_plus(1500), MemUsage::memusage(10, 5));
    pushed.push("back in time", noon_plus(-2000), MemUsage::memusage(-1, 7));
    reported("back in time", noon_plus(-2000), MemUsage::memusage(-1, 7));
    EXPECT_EQ(pushed.summary(), reported.summary());
    EXPECT_EQ(pushed.tk.at(1).second, two_lines);
    EXPECT_EQ(pushed.mu.at(2).first, MemUsage::memusage(-1, 7));
}

// Calls written for the ptime overloads still pick them: special values, string literals and
// the default figures.
TEST(ChronoStamps, PtimeCallsStillChooseThePtimeOverloads) {
    TimeKeeper tk("start", boost::posix_time::not_a_date_time);
    tk("a", boost::posix_time::pos_infin);
    tk.push("b", noon_plus(0));
    EXPECT_TRUE(tk.at(0).first.is_not_a_date_time());
    EXPECT_TRUE(tk.at(1).first.is_pos_infinity());
    EXPECT_TRUE(tk.since(noon_plus(1000)).is_not_a_date_time());
    ExecMon em("start", noon_plus(0));
    em("a", noon_plus(1000));
    em.push("b", noon_plus(2000));
    em(std::string("c"), noon_plus(3000), {1, 2});
    EXPECT_EQ(em.tk.size(), 4U);
    EXPECT_EQ(em.mu.at(3).first, MemUsage::memusage(1, 2));
}

} // namespace
