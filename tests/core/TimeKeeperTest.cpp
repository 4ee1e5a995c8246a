/*
 * Checks the text and the queries of TimeKeeper with stamps given by hand, so no result depends on
 * the clock. noon_plus turns a microsecond offset into a stamp, and the constructor makes the
 * first one checkpoint 0. Later calls append a checkpoint and return its line, which holds the
 * time since checkpoint 0 and the time since the checkpoint before. summary() gives the same lines
 * for the whole log, so the order of the calls decides the "this" counts.
 */
#include <TALVEX/TimeKeeper.hpp>

#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <string>

using TALVEX::TimeKeeper;
using talvex_test::noon_plus;

namespace {

TEST(TimeKeeper, WorkedExampleLinesAndSummary) {
    TimeKeeper tk("start", noon_plus(0));
    EXPECT_EQ(tk("read", noon_plus(500400)), "TICK: 500 ms (this: 500 ms) read");
    // The step is 750999 - 500400 = 250599 microseconds, cut to 250 ms, and the total of 750999 is
    // cut to 750 ms rather than rounded up to 751.
    EXPECT_EQ(tk("fit", noon_plus(750999)), "TICK: 750 ms (this: 250 ms) fit");
    EXPECT_EQ(tk.summary(), "TICK: 0 ms (this: 0 ms) start\n"
                            "TICK: 500 ms (this: 500 ms) read\n"
                            "TICK: 750 ms (this: 250 ms) fit\n");
}

TEST(TimeKeeper, FreshObject) {
    TimeKeeper tk("begin", noon_plus(123));
    EXPECT_EQ(tk.summary(), "TICK: 0 ms (this: 0 ms) begin\n");
    EXPECT_EQ(tk.start_time(), noon_plus(123));
    EXPECT_EQ(tk.last_time(), tk.start_time());
    // With a single checkpoint there is no earlier one to subtract, and the last duration is zero.
    EXPECT_EQ(tk.last_duration(), TimeKeeper::deltat(0, 0, 0));
    EXPECT_EQ(tk.since(noon_plus(123)), TimeKeeper::deltat(0, 0, 0));
    EXPECT_EQ(tk[0], TimeKeeper::event(noon_plus(123), "begin"));
}

TEST(TimeKeeper, Queries) {
    TimeKeeper tk("a", noon_plus(1000));
    tk("b", noon_plus(5000));
    // This stamp is earlier than the one before. last_time() must give the newest entry, not the
    // latest stamp, and the last duration is 3500 - 5000 = -1500.
    tk("c", noon_plus(3500));
    EXPECT_EQ(tk.start_time(), noon_plus(1000));
    EXPECT_EQ(tk.last_time(), noon_plus(3500));
    EXPECT_EQ(tk.last_duration(), boost::posix_time::microseconds(-1500));
    EXPECT_EQ(tk.since(noon_plus(11000)), boost::posix_time::microseconds(10000));
    // since() counts from checkpoint 0, and a moment before it gives a negative duration: 0 -
    // 1000.
    EXPECT_EQ(tk.since(noon_plus(0)), boost::posix_time::microseconds(-1000));
}

// Milliseconds are truncated toward zero, on both sides of zero; a stamp earlier than the one
// before gives a negative "this" count, one earlier than checkpoint 0 a negative total.
TEST(TimeKeeper, MillisecondCounts) {
    struct Case {
        std::int64_t first_us, second_us;
        const char* line;
    };
    // The total counts from the start at 0 and "this" from `first_us`: 2000000 after 5000000 gives
    // 2000 and -3000. A step of -999 microseconds truncates to 0 with no minus sign. The last row
    // spans 400 days, whose millisecond count does not fit in 32 bits.
    const Case cases[] = {
        {0, 999, "TICK: 0 ms (this: 0 ms) x"},
        {0, 1000, "TICK: 1 ms (this: 1 ms) x"},
        {0, 750999, "TICK: 750 ms (this: 750 ms) x"},
        {0, -900, "TICK: 0 ms (this: 0 ms) x"},
        {0, -1001, "TICK: -1 ms (this: -1 ms) x"},
        {5000000, 2000000, "TICK: 2000 ms (this: -3000 ms) x"},
        {2000000, 1500000, "TICK: 1500 ms (this: -500 ms) x"},
        {1500000, -250000, "TICK: -250 ms (this: -1750 ms) x"},
        {-250000, -250999, "TICK: -250 ms (this: 0 ms) x"},
        {0, 86400LL * 1000000 * 400, "TICK: 34560000000 ms (this: 34560000000 ms) x"},
    };
    for (const Case& c : cases) {
        TimeKeeper tk("start", noon_plus(0));
        tk("first", noon_plus(c.first_us));
        EXPECT_EQ(tk("x", noon_plus(c.second_us)), c.line) << c.first_us << " " << c.second_us;
    }
}

TEST(TimeKeeper, MessagesAreCopiedByteForByte) {
    // Explicit lengths keep the NUL here, and the messages stored at indices 2 and 3 are compared
    // whole further down.
    const std::string with_nul("a\0b", 3);
    const std::string binary("\xff\x01\n\r\t", 5);
    TimeKeeper tk("", noon_plus(0));
    // An empty message still leaves the space that separates it from the counts.
    EXPECT_EQ(tk.summary(), "TICK: 0 ms (this: 0 ms) \n");
    EXPECT_EQ(tk("two\nlines", noon_plus(1000)), "TICK: 1 ms (this: 1 ms) two\nlines");
    EXPECT_EQ(tk(with_nul, noon_plus(2000)), "TICK: 2 ms (this: 1 ms) " + with_nul);
    EXPECT_EQ(tk(binary, noon_plus(3000)), "TICK: 3 ms (this: 1 ms) " + binary);
    EXPECT_EQ(tk[2].second, with_nul);
    EXPECT_EQ(tk[3].second, binary);
}

// Each report compares with the event just before it, never with event 0 (except event 0).
TEST(TimeKeeper, SummaryComparesNeighbours) {
    TimeKeeper tk("s", noon_plus(0));
    tk("a", noon_plus(10000));
    tk("b", noon_plus(30000));
    tk("c", noon_plus(60000));
    EXPECT_EQ(tk.summary(), "TICK: 0 ms (this: 0 ms) s\n"
                            "TICK: 10 ms (this: 10 ms) a\n"
                            "TICK: 30 ms (this: 20 ms) b\n"
                            "TICK: 60 ms (this: 30 ms) c\n");
}

// Special stamps are not rejected; the counts are what Boost's special durations give:
// not-a-date-time and the infinities all come out as +-(2^63 - 1) microseconds in ms.
TEST(TimeKeeper, SpecialStampsAreNotRejected) {
    using namespace boost::posix_time;
    TimeKeeper tk("start", noon_plus(0));
    // 2^63 - 1 is 9223372036854775807, and dividing by 1000 drops the last three digits.
    EXPECT_EQ(tk("nadt", ptime(not_a_date_time)),
              "TICK: 9223372036854775 ms (this: 9223372036854775 ms) nadt");
    EXPECT_TRUE(tk.last_time().is_not_a_date_time());
    EXPECT_TRUE(tk.last_duration().is_special());
    // The step from not-a-date-time to infinity is itself not-a-date-time, so "this" shows the
    // same count as the total.
    EXPECT_EQ(tk("pos_inf", ptime(pos_infin)),
              "TICK: 9223372036854775 ms (this: 9223372036854775 ms) pos_inf");
    EXPECT_EQ(tk("neg_inf", ptime(neg_infin)),
              "TICK: -9223372036854775 ms (this: -9223372036854775 ms) neg_inf");
    // The start line reads "TICK: 0", so this search skips it and the comparison covers the three
    // special lines up to the end of the text.
    EXPECT_EQ(tk.summary().substr(tk.summary().find("\nTICK: 9")),
              "\nTICK: 9223372036854775 ms (this: 9223372036854775 ms) nadt\n"
              "TICK: 9223372036854775 ms (this: 9223372036854775 ms) pos_inf\n"
              "TICK: -9223372036854775 ms (this: -9223372036854775 ms) neg_inf\n");
}

} // namespace
