/*
 * Checks the text ExecMon builds from its time log, tk, and its memory log, mu, and how locales
 * shape the numbers in it. A monitor is constructed with a first checkpoint, later calls add one
 * checkpoint to both logs and return its two report lines, and summary() lists the checkpoints so
 * far. Stamps are offsets in microseconds, so elapsed times are exact. Memory figures are either
 * supplied or measured, and expected text that would contain measured ones is masked or cut short.
 * The locale tests also drive the two logs directly.
 */
#include <TALVEX/ExecMon.hpp>

#include "support/Locale.hpp"
#include "support/Stamps.hpp"
#include "support/Text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <locale>
#include <string>

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using TALVEX::TimeKeeper;
using talvex_test::german_style;
using talvex_test::GlobalLocale;
using talvex_test::mask_figures;
using talvex_test::noon_plus;

namespace {

// No figures are supplied, so the totals are measured and must be masked. Passing false leaves the
// increments readable, because those of checkpoint 0 are 0K whatever was measured.
TEST(ExecMon, FreshSummary) {
    ExecMon em("start", noon_plus(0));
    EXPECT_EQ(mask_figures(em.summary(), false),
              "Time summary:\nTICK: 0 ms (this: 0 ms) start\n\nMemory usage:\n"
              "MEM: total: size=#K, res=#K increment: size=0K, res=0K start\n");
}

// 1500 microseconds print as 1 ms: the fraction is dropped, not rounded. The increment is masked
// too, since both checkpoints are measured.
TEST(ExecMon, CheckpointTextIsTwoLines) {
    ExecMon em("start", noon_plus(0));
    const std::string text = em("step", noon_plus(1500));
    EXPECT_EQ(mask_figures(text), "Time: TICK: 1 ms (this: 1 ms) step\n"
                                  "Memory: MEM: total: size=#K, res=#K increment: size=#K, "
                                  "res=#K step");
    // The one newline separates the two lines; the report ends without one, unlike a summary.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.back(), '\n');
}

TEST(ExecMon, SuppliedFiguresAndMessagesReachBothLogs) {
    ExecMon em("start", noon_plus(0));
    // Gives the later increments a known base, since the figures of checkpoint 0 were measured.
    em("base", noon_plus(1000), MemUsage::memusage(100, 50));
    // One negative member does not trigger a measurement: -1 is stored as given, so the increments
    // are -1 - 100 = -101 and 60 - 50 = 10.
    EXPECT_EQ(em("one negative", noon_plus(3000), MemUsage::memusage(-1, 60)),
              "Time: TICK: 3 ms (this: 2 ms) one negative\n"
              "Memory: MEM: total: size=-1K, res=60K increment: size=-101K, res=10K one negative");
    const std::string two_lines = "a\nb";
    // The stored -1 also serves as the next base: 1 - (-1) = 2 and 2 - 60 = -58. The newline
    // inside the message passes through unescaped in both lines.
    const std::string text = em(two_lines, noon_plus(4000), MemUsage::memusage(1, 2));
    EXPECT_EQ(text, "Time: TICK: 4 ms (this: 1 ms) a\nb\n"
                    "Memory: MEM: total: size=1K, res=2K increment: size=2K, res=-58K a\nb");
    EXPECT_EQ(em.tk[-1].second, two_lines);
    EXPECT_EQ(em.mu[-1].second, two_lines);
    EXPECT_EQ(em.tk.last_duration(), boost::posix_time::milliseconds(1));
}

// Each increment is taken from the checkpoint just before, not from the start: for b that is 7 - 2
// = 5 ms, 12 - 10 = 2K and 4 - 5 = -1K.
TEST(ExecMon, SummaryJoinsBothLogs) {
    ExecMon em("start", noon_plus(0), MemUsage::memusage(8, 4));
    em("a", noon_plus(2000), MemUsage::memusage(10, 5));
    em("b", noon_plus(7000), MemUsage::memusage(12, 4));
    EXPECT_EQ(em.summary(), "Time summary:\n"
                            "TICK: 0 ms (this: 0 ms) start\n"
                            "TICK: 2 ms (this: 2 ms) a\n"
                            "TICK: 7 ms (this: 5 ms) b\n"
                            "\n"
                            "Memory usage:\n"
                            "MEM: total: size=8K, res=4K increment: size=0K, res=0K start\n"
                            "MEM: total: size=10K, res=5K increment: size=2K, res=1K a\n"
                            "MEM: total: size=12K, res=4K increment: size=2K, res=-1K b\n");
}

} // namespace

namespace {

// Messages are arbitrary bytes of any length, copied into both logs and every report.
TEST(ExecMon, LargeAndBinaryMessagesAreCopiedExactly) {
    std::string big(16u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // Byte 0 is a NUL, so a copy that stopped at a terminator would lose the whole message.
        // The i / 7 term keeps the pattern from repeating every 256 bytes, which could hide a
        // shifted block.
        big[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    ExecMon em(big, noon_plus(0));
    const std::string text = em(big, noon_plus(1000), MemUsage::memusage(3, 4));
    // Stops before the increments, which depend on the measured figures of checkpoint 0.
    const std::string head = "Time: TICK: 1 ms (this: 1 ms) " + big +
                             "\nMemory: MEM: total: size=3K, res=4K increment: size=";
    // Compared with EXPECT_TRUE so that a failure does not print 16 MiB.
    EXPECT_TRUE(text.compare(0, head.size(), head) == 0);
    // The last increment digit is followed by "K " and the message, so the tail starts big.size()
    // + 2 bytes before the end.
    EXPECT_TRUE(text.compare(text.size() - big.size() - 2, std::string::npos, "K " + big) == 0);
    EXPECT_TRUE(em.tk[0].second == big && em.tk[1].second == big);
    EXPECT_TRUE(em.mu[0].second == big && em.mu[1].second == big);
    const std::string summary = em.summary();
    const std::string summary_head = "Time summary:\nTICK: 0 ms (this: 0 ms) " + big + "\n";
    EXPECT_TRUE(summary.compare(0, summary_head.size(), summary_head) == 0);
    // Two checkpoints in two logs make four copies of the message, plus the text around them.
    EXPECT_GT(summary.size(), 4 * big.size());
}

} // namespace

namespace {

// Numbers in reports follow the global locale as a default-constructed stream does.
TEST(Reports, FollowTheGlobalLocale) {
    // Declared outside the block so that the text built under the German locale can be compared
    // after the former locale is back.
    std::string time_line, memory_line, text;
    {
        const GlobalLocale german(german_style());
        TimeKeeper tk("s", noon_plus(0));
        time_line = tk("x", noon_plus(1234567000));
        MemUsage mu("s");
        // Replaces the measured start as the base, making the next increments 2500.25 - 1000 =
        // 1500.25 and 1234.5 - 0.5 = 1234.
        mu.push("p", MemUsage::memusage(1000, 0.5));
        memory_line = mu("x", MemUsage::memusage(2500.25, 1234.5));
        ExecMon em("s", noon_plus(0));
        // Memory figures print with six significant digits, so 1e6 turns into 1e+06, while 12345
        // still fits and is grouped.
        text = em("y", noon_plus(2000000), MemUsage::memusage(1e6, 12345));
    }
    EXPECT_EQ(time_line, "TICK: 1.234.567 ms (this: 1.234.567 ms) x");
    EXPECT_EQ(memory_line,
              "MEM: total: size=2.500,25K, res=1.234,5K increment: size=1.500,25K, res=1.234K x");
    EXPECT_EQ(text.substr(0, text.find("increment")),
              "Time: TICK: 2.000 ms (this: 2.000 ms) y\nMemory: MEM: total: size=1e+06K, "
              "res=12.345K ");
    // And back under the classic locale.
    TimeKeeper tk("s", noon_plus(0));
    EXPECT_EQ(tk("x", noon_plus(1234567000)), "TICK: 1234567 ms (this: 1234567 ms) x");
}

// A locale given to append_line() or append_summary() wins over the global one, both ways.
TEST(Reports, FollowALocaleGivenByTheCaller) {
    TimeKeeper tk("s", noon_plus(0));
    tk.push("x", noon_plus(1234567000));
    // Supplying the first figures keeps measured values out, so the whole summary can be compared.
    MemUsage mu("s", MemUsage::memusage(1000, 0.5));
    mu.push("x", MemUsage::memusage(2500.25, 1234.5));
    std::string grouped, plain;
    tk.append_line(grouped, -1, german_style());
    grouped += '|';
    mu.append_summary(grouped, german_style());
    {
        // The reverse case: the global locale groups digits while the caller asks for classic
        // output.
        const GlobalLocale german(german_style());
        tk.append_line(plain, -1, std::locale::classic());
        plain += '|';
        mu.append_summary(plain, std::locale::classic());
    }
    EXPECT_EQ(grouped, "TICK: 1.234.567 ms (this: 1.234.567 ms) x|"
                       "MEM: total: size=1.000K, res=0,5K increment: size=0K, res=0K s\n"
                       "MEM: total: size=2.500,25K, res=1.234,5K increment: size=1.500,25K, "
                       "res=1.234K x\n");
    EXPECT_EQ(plain, "TICK: 1234567 ms (this: 1234567 ms) x|"
                     "MEM: total: size=1000K, res=0.5K increment: size=0K, res=0K s\n"
                     "MEM: total: size=2500.25K, res=1234.5K increment: size=1500.25K, "
                     "res=1234K x\n");
}

} // namespace
