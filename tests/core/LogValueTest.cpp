// What the two logs share: the event index rule, their count, appending a summary to a buffer,
// and value semantics, a moved-from log included. Typed tests run each case on both logs.
#include <TALVEX/ExecMon.hpp>

#include "support/Stamps.hpp"
#include "support/WorkedExample.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using TALVEX::TimeKeeper;
using talvex_test::noon_plus;

namespace {

// Builds a log whose checkpoint i carries message "e<i>" and known figures.
template <class Log>
struct LogMaker;

// Checkpoint i is stamped i * 1000 microseconds after the first, that is i milliseconds, so
// consecutive checkpoints are 1 ms apart.
template <>
struct LogMaker<TimeKeeper> {
    static TimeKeeper make(int events) {
        TimeKeeper tk("e0", noon_plus(0));
        // Starts at 1 because the constructor has already recorded checkpoint 0; make(1) therefore
        // returns a log holding just "e0".
        for (int i = 1; i < events; ++i) {
            record(tk, "e" + std::to_string(i), i);
        }
        return tk;
    }
    static std::string record(TimeKeeper& tk, const std::string& msg, int i) {
        return tk(msg, noon_plus(i * 1000));
    }
    // The number is ignored: a first checkpoint is measured from itself, so its line shows 0 ms
    // whatever its stamp.
    static std::string first_line(const std::string& msg, int) {
        return "TICK: 0 ms (this: 0 ms) " + msg;
    }
};

// Checkpoint i has size i * 10 and res i. Figures are supplied for checkpoint 0 as well, so
// nothing is measured and two summaries can be compared as text.
template <>
struct LogMaker<MemUsage> {
    static MemUsage make(int events) {
        MemUsage mu("e0", MemUsage::memusage(0, 0));
        for (int i = 1; i < events; ++i) {
            record(mu, "e" + std::to_string(i), i);
        }
        return mu;
    }
    static std::string record(MemUsage& mu, const std::string& msg, int i) {
        return mu(msg, MemUsage::memusage(i * 10, i));
    }
    // A first checkpoint shows its totals but no increments: for i = 7 the line has size=70K,
    // res=7K and then 0K twice.
    static std::string first_line(const std::string& msg, int i) {
        return "MEM: total: size=" + std::to_string(i * 10) + "K, res=" + std::to_string(i) +
               "K increment: size=0K, res=0K " + msg;
    }
};

// Holds no state; it exists so that each typed test is instantiated once per log type, with
// LogMaker hiding how the two are filled.
template <class Log>
class EventLog : public ::testing::Test {};

using Logs = ::testing::Types<TimeKeeper, MemUsage>;
TYPED_TEST_SUITE(EventLog, Logs);

// Negative indices count back from the end and keep wrapping, so -4 on three events is the same as
// -1. Non-negative ones do not wrap. The extremes check that INT_MIN, which has no positive int
// counterpart, is handled too.
TYPED_TEST(EventLog, IndexRule) {
    const TypeParam log = LogMaker<TypeParam>::make(3);
    struct Case {
        std::int32_t ind;
        const char* msg;
    };
    // With 3 events, a negative index wraps modulo 3: INT_MIN = -(3 * 715827882 + 2).
    const Case cases[] = {{0, "e0"},          {1, "e1"},  {2, "e2"},       {-1, "e2"},
                          {-2, "e1"},         {-3, "e0"}, {-4, "e2"},      {-6, "e0"},
                          {-7, "e2"},         {-8, "e1"}, {INT_MIN, "e1"}, {INT_MIN + 1, "e2"},
                          {-2147483646, "e0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(log[c.ind].second, c.msg) << "index " << c.ind;
    }
}

// at() follows the same index rule and errors, and hands out the stored event itself.
TYPED_TEST(EventLog, AtReadsTheStoredEventByReference) {
    const TypeParam log = LogMaker<TypeParam>::make(3);
    for (std::int32_t ind : {0, 1, 2, -1, -3, -4, INT_MIN}) {
        EXPECT_EQ(log.at(ind), log[ind]) << "index " << ind;
    }
    // Comparing addresses shows that both indices lead to one stored event, which comparing values
    // could not tell from equal copies.
    EXPECT_EQ(&log.at(-1), &log.at(2));
    EXPECT_EQ(&log.at(-4), &log.at(2));
    EXPECT_THROW((void)log.at(3), std::out_of_range);
    // With no events there is nothing to wrap around, so even -1 must throw.
    TypeParam from = LogMaker<TypeParam>::make(1);
    const TypeParam to = std::move(from);
    EXPECT_THROW((void)from.at(-1), std::out_of_range);
}

TYPED_TEST(EventLog, IndexPastTheEndThrowsAndChangesNothing) {
    const TypeParam log = LogMaker<TypeParam>::make(2);
    const std::string before = log.summary();
    for (std::int32_t ind : {2, 3, INT_MAX}) {
        try {
            (void)log[ind];
            // Reached only if the index operator returned, so a missing exception fails the test
            // instead of passing unnoticed.
            ADD_FAILURE() << "index " << ind << " did not throw";
        } catch (const std::out_of_range& e) {
            // The text of the exception is part of what is checked: it names the index asked for
            // and the number of events held.
            EXPECT_NE(std::string(e.what()).find("index " + std::to_string(ind)), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("2 events"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(log.summary(), before);
    EXPECT_EQ(log.size(), 2U);
}

TYPED_TEST(EventLog, SizeCountsCheckpoints) {
    TypeParam log = LogMaker<TypeParam>::make(1);
    EXPECT_EQ(log.size(), 1U);
    // The constructor supplies the first event, so after recording number i the count is i + 1.
    for (int i = 1; i < 5; ++i) {
        LogMaker<TypeParam>::record(log, "x", i);
        EXPECT_EQ(log.size(), static_cast<std::size_t>(i + 1));
    }
}

TYPED_TEST(EventLog, AppendSummaryKeepsWhatTheBufferHeld) {
    const TypeParam log = LogMaker<TypeParam>::make(4);
    // The hint may exceed the real length but must not fall short of it, so a caller can reserve
    // with it.
    EXPECT_GE(log.summary_size_hint(), log.summary().size());
    std::string text = "held before\n";
    log.append_summary(text);
    EXPECT_EQ(text, "held before\n" + log.summary());
    // A second append to the same buffer must add a full copy and leave the first in place.
    log.append_summary(text);
    EXPECT_EQ(text, "held before\n" + log.summary() + log.summary());
}

// append_line() writes the same line the summary holds for that checkpoint, after what the
// buffer held, and resolves the index as the index operator does.
TYPED_TEST(EventLog, AppendLineWritesTheSummaryLine) {
    const TypeParam log = LogMaker<TypeParam>::make(4);
    const std::string summary = log.summary();
    std::vector<std::string> lines;
    // Splits the summary at its newlines. This relies on the last line ending in one too:
    // otherwise find() would return npos, end + 1 would wrap to 0 and the loop would start over.
    for (std::size_t at = 0; at < summary.size();) {
        const std::size_t end = summary.find('\n', at);
        lines.push_back(summary.substr(at, end - at));
        at = end + 1;
    }
    // An assertion rather than an expectation, because the code below indexes lines up to 3.
    ASSERT_EQ(lines.size(), 4U);
    for (std::int32_t ind : {0, 1, 2, 3, -1, -4, -5}) {
        std::string text = "held:";
        log.append_line(text, ind);
        // The % operator keeps the sign of a negative operand, so adding 4 and reducing again
        // brings it into 0 to 3: -5 gives -1, then 3, and -4 gives 0.
        const std::size_t pos = static_cast<std::size_t>(((ind % 4) + 4) % 4);
        EXPECT_EQ(text, "held:" + lines[pos]) << "index " << ind;
    }
    std::string text;
    // Without an index the last checkpoint is written.
    log.append_line(text);
    EXPECT_EQ(text, lines[3]);
    EXPECT_THROW(log.append_line(text, 4), std::out_of_range);
}

// The differences are taken between full stamps and cut to milliseconds only for printing. From
// 2500 to 4000 is 1500 microseconds, shown as 1 ms, although the printed totals 2 and 4 differ by
// 2.
TEST(TimeKeeper, PushRecordsWithoutAReport) {
    TimeKeeper tk("s", noon_plus(0));
    tk.push("quiet", noon_plus(2500));
    std::string message = "moved in";
    tk.push(std::move(message), noon_plus(4000));
    EXPECT_EQ(tk.summary(), "TICK: 0 ms (this: 0 ms) s\nTICK: 2 ms (this: 2 ms) quiet\n"
                            "TICK: 4 ms (this: 1 ms) moved in\n");
}

// A moved-from log is empty: its summary is empty, every query that needs an event throws
// std::out_of_range saying so, and the next checkpoint starts it afresh as checkpoint 0.
TYPED_TEST(EventLog, MovedFromLogIsEmptyAndStartsAfresh) {
    TypeParam from = LogMaker<TypeParam>::make(3);
    const std::string summary = from.summary();
    // The move hands over the events, so the target must reproduce the summary taken beforehand.
    const TypeParam to = std::move(from);
    EXPECT_EQ(to.summary(), summary);

    EXPECT_EQ(from.size(), 0U);
    EXPECT_EQ(from.summary(), "");
    std::string text = "kept";
    from.append_summary(text);
    EXPECT_EQ(text, "kept");
    for (std::int32_t ind : {0, 1, -1, INT_MIN}) {
        try {
            (void)from[ind];
            ADD_FAILURE() << "index " << ind << " of an empty log did not throw";
        } catch (const std::out_of_range& e) {
            EXPECT_NE(std::string(e.what()).find("empty"), std::string::npos) << e.what();
        }
    }

    // The first record after the move must look like a fresh start, with zero elapsed time or zero
    // increments, not a step from the events that moved away.
    EXPECT_EQ(LogMaker<TypeParam>::record(from, "again", 7),
              LogMaker<TypeParam>::first_line("again", 7));
    EXPECT_EQ(from.size(), 1U);
    EXPECT_EQ(from.summary(), LogMaker<TypeParam>::first_line("again", 7) + "\n");
}

TYPED_TEST(EventLog, MovedFromLogTakesAssignment) {
    TypeParam from = LogMaker<TypeParam>::make(2);
    TypeParam to = std::move(from);
    // Copying back must give two independent logs: the event recorded next raises one count to 3
    // and leaves the other at 2.
    from = to;
    EXPECT_EQ(from.summary(), to.summary());
    LogMaker<TypeParam>::record(from, "only here", 5);
    EXPECT_EQ(from.size(), 3U);
    EXPECT_EQ(to.size(), 2U);
    TypeParam third = std::move(from);
    // Moves into a log that has itself just been emptied by a move, and all three events must
    // arrive.
    from = std::move(third);
    EXPECT_EQ(from.size(), 3U);
}

TEST(TimeKeeper, MovedFromQueriesThrow) {
    TimeKeeper from("s", noon_plus(0));
    from("x", noon_plus(1000));
    const TimeKeeper to = std::move(from);
    EXPECT_EQ(to.last_duration(), boost::posix_time::milliseconds(1));
    // These queries need at least one event, so on an empty log they throw instead of returning a
    // default time.
    EXPECT_THROW((void)from.start_time(), std::out_of_range);
    EXPECT_THROW((void)from.last_time(), std::out_of_range);
    EXPECT_THROW((void)from.last_duration(), std::out_of_range);
    EXPECT_THROW((void)from.since(noon_plus(5)), std::out_of_range);
    from("restart", noon_plus(9000));
    // The restart stamp becomes the new origin: the start is 9000, the last duration is zero, and
    // since(10000) gives 1000 microseconds, or 1 ms.
    EXPECT_EQ(from.start_time(), noon_plus(9000));
    EXPECT_EQ(from.last_duration(), TimeKeeper::deltat(0, 0, 0));
    EXPECT_EQ(from.since(noon_plus(10000)), boost::posix_time::milliseconds(1));
}

// A moved-from ExecMon keeps its two headings and starts both logs afresh.
TEST(ExecMon, MovedFromMonitorStartsAfresh) {
    // Supplied figures keep this summary reproducible, so it can be compared after the move and
    // again after the assignment back.
    ExecMon from("s", noon_plus(0), MemUsage::memusage(100, 50));
    from("a", noon_plus(1000), MemUsage::memusage(120, 60));
    const std::string summary = from.summary();
    ExecMon to = std::move(from);
    EXPECT_EQ(to.summary(), summary);
    // The headings and the blank line between them remain although neither log has a line to
    // print.
    EXPECT_EQ(from.summary(), "Time summary:\n\nMemory usage:\n");
    EXPECT_THROW((void)from.tk[-1], std::out_of_range);
    EXPECT_THROW((void)from.mu[-1], std::out_of_range);
    EXPECT_THROW((void)from.tk.last_duration(), std::out_of_range);
    // Both logs restart together: the stamp 5000 and the figures 10 and 20 become checkpoint 0, so
    // time and increments are all zero.
    EXPECT_EQ(from("again", noon_plus(5000), MemUsage::memusage(10, 20)),
              "Time: TICK: 0 ms (this: 0 ms) again\n"
              "Memory: MEM: total: size=10K, res=20K increment: size=0K, res=0K again");
    from = to;
    EXPECT_EQ(from.summary(), summary);
}

// Checkpoint 0 with figures given makes a whole summary deterministic; a pair with both
// members negative still measures, anything else is stored as given.
TEST(ExecMon, SuppliedFirstFiguresMakeTheSummaryDeterministic) {
    // The first figures match 200 and 120 pages of 4 KiB and the next ones 230 and 110, so this
    // summary equals the one obtained by reading a prepared statm file.
    ExecMon em("start", noon_plus(0), MemUsage::memusage(800, 480));
    em("read", noon_plus(500400), MemUsage::memusage(920, 440));
    EXPECT_EQ(em.summary(), talvex_test::worked_example_summary);
}

TEST(MemUsage, SuppliedFirstFiguresFollowThePushRule) {
    struct Case {
        MemUsage::memusage first;
        bool measured;
    };
    // Only a pair with both members below zero is measured. Zeros count as supplied, one negative
    // member is stored unchanged, and -0.5 is negative enough although it is a fraction.
    const Case cases[] = {{{800, 480}, false}, {{-1, 5}, false}, {{5, -1}, false},
                          {{0, 0}, false},     {{-1, -1}, true}, {{-3, -0.5}, true}};
    for (const Case& c : cases) {
        const MemUsage mu("first", c.first);
        const MemUsage::memusage got = mu[0].first;
        if (c.measured) {
            // Measured figures vary from run to run, so the test asks only that they are positive,
            // which also shows that the negative input was not stored.
            EXPECT_GT(got.first, 0) << c.first.first << ", " << c.first.second;
            EXPECT_GT(got.second, 0) << c.first.first << ", " << c.first.second;
        } else {
            EXPECT_EQ(got, c.first);
        }
        // Measured or supplied, the constructor records exactly one checkpoint.
        EXPECT_EQ(mu.size(), 1U);
    }
}

} // namespace
