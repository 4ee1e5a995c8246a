// Tests that read a statm file of their own making, in a private mount namespace.
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/MemUsage.hpp>

#include "support/FakeProc.hpp"
#include "support/Locale.hpp"
#include "support/Stamps.hpp"
#include "support/WorkedExample.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include <unistd.h>

using talvex_test::FakeStatmTest;
using talvex_test::noon_plus;
using talvex_test::probe_figures;
using talvex_test::rewrite_statm;

namespace {

// The expected figures are pages times 4 KiB, so they hold only where a page has 4096 bytes.
class FourKiBPages : public FakeStatmTest {
protected:
    void SetUp() override {
        if (::sysconf(_SC_PAGESIZE) != 4096) {
            // GTEST_SKIP returns from SetUp, so the base set-up is not reached and the test body
            // does not run.
            GTEST_SKIP() << "the worked figures assume pages of 4096 bytes";
        }
        FakeStatmTest::SetUp();
    }
};

// Seventeen significant digits are enough to tell any two doubles apart, so a figure near the
// 64-bit limits is compared exactly rather than after rounding.
std::string g17(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

TEST_F(FourKiBPages, ProbeWorkedExample) {
    // The first three fields count, each in pages: 200 * 4 = 800, 120 * 4 = 480 and 30 * 4 = 120.
    EXPECT_EQ(run("200 120 30 4 0 90 0\n", probe_figures), "800 480 120");
}

TEST_F(FourKiBPages, MemUsageWorkedExample) {
    const std::string out = run("200 120 30 4 0 90 0\n", [] {
        TALVEX::MemUsage mu("start");
        // Must come before the next checkpoint, which reads the file anew: 230 * 4 = 920 and 110 *
        // 4 = 440, hence increments of 120 and -40.
        rewrite_statm("230 110 30 4 0 90 0\n");
        const std::string line = mu("load");
        return line + "|" + mu.summary();
    });
    EXPECT_EQ(out, "MEM: total: size=920K, res=440K increment: size=120K, res=-40K load|"
                   "MEM: total: size=800K, res=480K increment: size=0K, res=0K start\n"
                   "MEM: total: size=920K, res=440K increment: size=120K, res=-40K load\n");
}

TEST_F(FourKiBPages, ExecMonWorkedExample) {
    const std::string out = run("200 120 30 4 0 90 0\n", [] {
        TALVEX::ExecMon em("start", noon_plus(0));
        rewrite_statm("230 110 30 4 0 90 0\n");
        // A pair with both members negative asks for a measurement, so the rewritten file supplies
        // the figures, not the -1s. The stamp of 500400 microseconds prints as 500 ms.
        const std::string text = em("read", noon_plus(500400), TALVEX::MemUsage::memusage(-1, -1));
        return text + "|" + em.summary();
    });
    EXPECT_EQ(out, "Time: TICK: 500 ms (this: 500 ms) read\n"
                   "Memory: MEM: total: size=920K, res=440K increment: size=120K, res=-40K read|" +
                       std::string(talvex_test::worked_example_summary));
}

// Figures under a damaged or missing statm: a field that fails to extract reads 0, or the
// nearest 64-bit limit on overflow, and every later field stays 0.
TEST_F(FourKiBPages, DamagedStatm) {
    // The nearest double to this literal is 2^63, so four times it is 2^65. Its negation is
    // exactly the lower 64-bit limit.
    const double int64_max = 9223372036854775807.0;
    struct Case {
        const char* name;
        // nullopt stands for no file at all, as opposed to an empty one.
        std::optional<std::string> statm;
        std::string figures;
    };
    // Extraction stops at the first character that cannot belong to the number. In "200 12x 30"
    // the second field still reads 12, giving 48, and the third then fails on the x. The largest
    // int64 value is read normally, so the fields after it count as 4 and 8; one more overflows to
    // the same first figure, but leaves the later fields at 0.
    const Case cases[] = {
        {"no file", std::nullopt, "0 0 0"},
        {"empty file", "", "0 0 0"},
        {"only white space", " \n\t ", "0 0 0"},
        {"non-numeric", "abc def ghi\n", "0 0 0"},
        {"second field non-numeric", "200 x 30\n", "800 0 0"},
        {"digits run into a letter", "200 12x 30\n", "800 48 0"},
        {"a single field", "200\n", "800 0 0"},
        {"two fields", "200 120", "800 480 0"},
        {"newlines and tabs", "\n 200\n\t120\t\t30\n", "800 480 120"},
        {"signs and leading zeros", "+200 -0120 000030", "800 -480 120"},
        {"a lone sign", "200 - 30", "800 0 0"},
        {"a sign followed by a sign", "200 +-120 30", "800 0 0"},
        {"two plus signs", "200 ++120 30", "800 0 0"},
        {"trailing fields", "200 120 30 7 0 90 0 and more text\n", "800 480 120"},
        {"beyond 2^31 pages (sanitizer sizes)", "5368717951 1747 1065 1 0 3758101777 0\n",
         "21474871804 6988 4260"},
        {"exactly 2^31", "2147483648 2147483648 2147483648", "8589934592 8589934592 8589934592"},
        {"int64 max pages", "9223372036854775807 1 2", g17(int64_max * 4) + " 4 8"},
        {"beyond 2^63", "9223372036854775808 120 30", g17(int64_max * 4) + " 0 0"},
        {"beyond 2^63 negative", "200 -99999999999999999999 30",
         "800 " + g17(-int64_max * 4) + " 0"},
        {"far beyond", "200 120 123456789012345678901234567890", "800 480 " + g17(int64_max * 4)},
        {"a long run of leading zeros", std::string(500, '0') + "5 6 7", "20 24 28"},
        {"white space longer than a buffer", std::string(1000, ' ') + "5 6 7", "20 24 28"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.statm, probe_figures), c.figures) << c.name;
    }
}

// The same rules seen through a summary, where six significant digits remain: 5368717951 * 4 =
// 21474871804 prints as 2.14749e+10, and the overflow limit 2^65 as 3.68935e+19.
TEST_F(FourKiBPages, DamagedStatmThroughMemUsage) {
    struct Case {
        std::optional<std::string> statm;
        const char* line;
    };
    const Case cases[] = {
        {std::nullopt, "MEM: total: size=0K, res=0K increment: size=0K, res=0K start"},
        {"200 x 30", "MEM: total: size=800K, res=0K increment: size=0K, res=0K start"},
        {"5368717951 1747 1065 1 0 3758101777 0",
         "MEM: total: size=2.14749e+10K, res=6988K increment: size=0K, res=0K start"},
        {"9223372036854775808 1 2",
         "MEM: total: size=3.68935e+19K, res=0K increment: size=0K, res=0K start"},
    };
    for (const Case& c : cases) {
        const std::string out = run(c.statm, [] { return TALVEX::MemUsage("start").summary(); });
        // The expected lines are stored without the newline that ends each summary line.
        EXPECT_EQ(out, std::string(c.line) + "\n");
    }
}

// The fields are read under the classic rules whatever the global locale: one that groups
// digits with a space, as French does, must not read "200 120 30" as the one number 20012030.
TEST_F(FourKiBPages, GlobalLocaleDoesNotChangeTheFields) {
    const std::string out = run("200 120 30 4 0 90 0\n", [] {
        // Set inside the callback so that it is in force for both the probe and the log. The
        // expected figures stay below 1000, so digit grouping cannot alter the output and a
        // difference points to the reading.
        const talvex_test::GlobalLocale french(talvex_test::french_style());
        return probe_figures() + "|" + TALVEX::MemUsage("start").summary();
    });
    EXPECT_EQ(out,
              "800 480 120|MEM: total: size=800K, res=480K increment: size=0K, res=0K start\n");
}

// When statm disappears between checkpoints, the next figures are 0 and the increments are
// measured from the last real figures, then from zero.
TEST_F(FourKiBPages, StatmVanishesAndReturns) {
    // The missing file does not raise an error; it counts as a checkpoint of zeros. Its increments
    // are 0 - 800 = -800 and 0 - 480 = -480, and the return is then measured from zero: 210 * 4 =
    // 840 and 100 * 4 = 400.
    const std::string out = run("200 120 30", [] {
        TALVEX::MemUsage mu("start");
        ::unlink("/proc/self/statm");
        mu("gone");
        rewrite_statm("210 100 30");
        mu("back");
        return mu.summary();
    });
    EXPECT_EQ(out, "MEM: total: size=800K, res=480K increment: size=0K, res=0K start\n"
                   "MEM: total: size=0K, res=0K increment: size=-800K, res=-480K gone\n"
                   "MEM: total: size=840K, res=400K increment: size=840K, res=400K back\n");
}

} // namespace
