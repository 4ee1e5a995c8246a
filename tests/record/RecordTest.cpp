// The record of a monitor: its exact lines, the index rule, the logs it refuses to pair, and
// the same bytes whatever the global locale.
#include <TALVEX/Record.hpp>

#include "support/Locale.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using talvex_test::noon_plus;

namespace {

// The worked example: "start" at noon with 800 KiB in total and 480 KiB resident, then "read"
// 500.4 ms later with 920 KiB and 440 KiB.
ExecMon worked_example() {
    ExecMon mon("start", noon_plus(0), MemUsage::memusage(800, 480));
    mon("read", noon_plus(500400), MemUsage::memusage(920, 440));
    return mon;
}

constexpr char worked_start[] =
    R"({"checkpoint":0,"message":"start","stamp":"2026-01-01T12:00:00.000000","from_start_us":0,)"
    R"("this_us":0,"size_kib":800,"resident_kib":480,"size_increment_kib":0,)"
    R"("resident_increment_kib":0})";
constexpr char worked_read[] =
    R"({"checkpoint":1,"message":"read","stamp":"2026-01-01T12:00:00.500400",)"
    R"("from_start_us":500400,"this_us":500400,"size_kib":920,"resident_kib":440,)"
    R"("size_increment_kib":120,"resident_increment_kib":-40})";

TEST(Record, WorkedExample) {
    const ExecMon mon = worked_example();
    EXPECT_EQ(TALVEX::record_line(mon, 0), worked_start);
    EXPECT_EQ(TALVEX::record_line(mon, 1), worked_read);
    EXPECT_EQ(TALVEX::record(mon, {{"rank", "0"}, {"job", "x"}}),
              std::string(R"({"talvex":"record","version":1,"labels":{"rank":"0","job":"x"}})") +
                  "\n" + worked_start + "\n" + worked_read + "\n");
    EXPECT_EQ(TALVEX::record_head(), R"({"talvex":"record","version":1,"labels":{}})");
}

TEST(Record, IndexRule) {
    ExecMon mon = worked_example();
    mon("third", noon_plus(600000), MemUsage::memusage(1, 1));
    EXPECT_EQ(TALVEX::record_line(mon, -2), worked_read);
    EXPECT_EQ(TALVEX::record_line(mon, -3), worked_start);
    EXPECT_EQ(TALVEX::record_line(mon, -4), TALVEX::record_line(mon, 2)); // wraps as the logs do
    EXPECT_EQ(TALVEX::record_line(mon, INT_MIN), worked_read); // 2^31 = 2 (mod 3) from the end
    EXPECT_THROW(TALVEX::record_line(mon, 3), std::out_of_range);
    EXPECT_THROW(TALVEX::record_line(mon, INT_MAX), std::out_of_range);

    ExecMon taken = std::move(mon);
    EXPECT_THROW(TALVEX::record_line(mon, 0), std::out_of_range); // moved from: empty
    EXPECT_EQ(TALVEX::record(mon), TALVEX::record_head() + "\n");
    EXPECT_EQ(TALVEX::record_line(taken, 1), worked_read);
}

TEST(Record, LogsOfDifferentLengthsAreNotPaired) {
    ExecMon mon = worked_example();
    mon.tk.push("time only", noon_plus(700000));
    EXPECT_THROW(TALVEX::record_line(mon, 0), std::invalid_argument);
    EXPECT_THROW(TALVEX::record_line(mon, -1), std::invalid_argument);
    EXPECT_THROW(TALVEX::record(mon), std::invalid_argument);
    mon.mu.push("memory", MemUsage::memusage(1, 1));
    EXPECT_EQ(TALVEX::record_line(mon, 1), worked_read);
}

TEST(Record, DuplicateLabelKeysAreRefused) {
    EXPECT_THROW(TALVEX::record_head({{"rank", "0"}, {"job", "x"}, {"rank", "1"}}),
                 std::invalid_argument);
    EXPECT_THROW(TALVEX::record(worked_example(), {{"a", "1"}, {"a", "1"}}), std::invalid_argument);
    EXPECT_EQ(TALVEX::record_head({{"a", "1"}, {"A", "2"}}),
              R"({"talvex":"record","version":1,"labels":{"a":"1","A":"2"}})");
}

TEST(Record, StampsAndSpecialStamps) {
    using namespace boost::posix_time;
    ExecMon mon("a", ptime(boost::gregorian::date(1400, 1, 1)), MemUsage::memusage(1, 1));
    mon("b",
        ptime(boost::gregorian::date(9999, 12, 31),
              hours(23) + minutes(59) + seconds(59) + microseconds(999999)),
        MemUsage::memusage(1, 1));
    mon("c", ptime(not_a_date_time), MemUsage::memusage(1, 1));
    const std::string b = TALVEX::record_line(mon, 1);
    EXPECT_NE(b.find(R"("stamp":"9999-12-31T23:59:59.999999","from_start_us":271389743999999999)"),
              std::string::npos)
        << b;
    EXPECT_NE(TALVEX::record_line(mon, 0).find(R"("stamp":"1400-01-01T00:00:00.000000")"),
              std::string::npos);
    EXPECT_NE(TALVEX::record_line(mon, 2).find(
                  R"("stamp":null,"from_start_us":null,"this_us":null,"size_kib":1,)"),
              std::string::npos);
}

TEST(Record, NonFiniteFiguresAreNull) {
    const double inf = std::numeric_limits<double>::infinity();
    ExecMon mon("a", noon_plus(0), MemUsage::memusage(inf, 5));
    mon("b", noon_plus(1), MemUsage::memusage(7, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_NE(TALVEX::record_line(mon, 0).find(
                  R"("size_kib":null,"resident_kib":5,"size_increment_kib":null,)"
                  R"("resident_increment_kib":0})"),
              std::string::npos);
    EXPECT_NE(TALVEX::record_line(mon, 1).find(
                  R"("size_kib":7,"resident_kib":null,"size_increment_kib":null,)"
                  R"("resident_increment_kib":null})"),
              std::string::npos);
}

TEST(Record, SameBytesUnderEveryGlobalLocale) {
    ExecMon mon("start", noon_plus(0), MemUsage::memusage(4474208, 1234567.5));
    mon("grow", noon_plus(1234567890), MemUsage::memusage(1e15, 0.1));
    mon("shrink", noon_plus(-1), MemUsage::memusage(-0.0, 9007199254740994.0));
    const TALVEX::RecordLabels labels = {{"rank", "12345"}};
    const std::string classic = TALVEX::record(mon, labels);
    const std::string classic_time = mon.tk.summary();
    EXPECT_NE(classic.find(R"("size_kib":4474208,"resident_kib":1234567.5,)"), std::string::npos);
    EXPECT_NE(classic.find(R"("from_start_us":1234567890,"this_us":1234567890,)"),
              std::string::npos);
    EXPECT_NE(classic.find(R"("size_kib":1000000000000000,"resident_kib":0.1,)"),
              std::string::npos);
    EXPECT_NE(classic.find(R"("size_kib":-0.0,"resident_kib":9007199254740994,)"),
              std::string::npos);
    for (const std::locale& loc : {talvex_test::german_style(), talvex_test::french_style()}) {
        const talvex_test::GlobalLocale global(loc);
        // The core's own text follows the global locale; the record must not.
        ASSERT_NE(mon.tk.summary(), classic_time);
        EXPECT_EQ(TALVEX::record(mon, labels), classic);
        EXPECT_EQ(
            TALVEX::record_line(mon, 1) + "\n",
            classic.substr(classic.find("{\"checkpoint\":1"),
                           classic.find("{\"checkpoint\":2") - classic.find("{\"checkpoint\":1")));
    }
}

} // namespace
