// Phase totals: every checkpoint's step charged to its message, checked against a model that
// adds up a table of steps on its own, and the phase text byte for byte.
#include <TALVEX/Phases.hpp>

#include "support/Locale.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using TALVEX::Phase;
using TALVEX::TimeKeeper;
using talvex_test::noon_plus;

namespace {

enum class Stamp { normal, not_a_date_time, pos_infin, neg_infin };

// One step: the checkpoint that ends it, how long it took, and how much the resident size
// grew over it.
struct Step {
    std::string message;
    std::int64_t us;
    double resident_kib;
    Stamp stamp = Stamp::normal;
};

constexpr double start_resident_kib = 5000;

// The monitor of checkpoint 0 at noon followed by `steps`. A special stamp stands in for a
// step's stamp; the clock of the normal stamps goes on from the last normal one.
ExecMon monitor_of(const std::vector<Step>& steps) {
    ExecMon mon("start", noon_plus(0), MemUsage::memusage(100000, start_resident_kib));
    std::int64_t clock_us = 0;
    double resident = start_resident_kib;
    for (const Step& s : steps) {
        TimeKeeper::ptime stamp;
        switch (s.stamp) {
        case Stamp::normal:
            clock_us += s.us;
            stamp = noon_plus(clock_us);
            break;
        case Stamp::not_a_date_time:
            stamp = TimeKeeper::ptime(boost::posix_time::not_a_date_time);
            break;
        case Stamp::pos_infin:
            stamp = TimeKeeper::ptime(boost::posix_time::pos_infin);
            break;
        case Stamp::neg_infin:
            stamp = TimeKeeper::ptime(boost::posix_time::neg_infin);
            break;
        }
        resident += s.resident_kib;
        mon.push(s.message, stamp, MemUsage::memusage(100000, resident));
    }
    return mon;
}

// The phases as the table says they are: the steps added up per message in table order, a
// step untimed when its own stamp or the one before it is special.
std::vector<Phase> model_of(const std::vector<Step>& steps) {
    std::vector<Phase> out;
    bool previous_special = false;
    for (const Step& s : steps) {
        std::size_t at = 0;
        while (at < out.size() && out[at].message != s.message) {
            ++at;
        }
        if (at == out.size()) {
            out.push_back(Phase{s.message, 0, 0, 0, 0, 0, 0.0});
        }
        Phase& p = out[at];
        const bool special = s.stamp != Stamp::normal;
        p.calls += 1;
        if (special || previous_special) {
            p.untimed += 1;
        } else {
            const bool first = p.calls - p.untimed == 1;
            p.total_us += s.us;
            p.min_us = first || s.us < p.min_us ? s.us : p.min_us;
            p.max_us = first || s.us > p.max_us ? s.us : p.max_us;
        }
        p.resident_increment_kib += s.resident_kib;
        previous_special = special;
    }
    return out;
}

void expect_phases(const std::vector<Phase>& got, const std::vector<Phase>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("phase " + std::to_string(i) + " \"" + want[i].message + "\"");
        EXPECT_EQ(got[i].message, want[i].message);
        EXPECT_EQ(got[i].calls, want[i].calls);
        EXPECT_EQ(got[i].untimed, want[i].untimed);
        EXPECT_EQ(got[i].total_us, want[i].total_us);
        EXPECT_EQ(got[i].min_us, want[i].min_us);
        EXPECT_EQ(got[i].max_us, want[i].max_us);
        EXPECT_EQ(got[i].resident_increment_kib, want[i].resident_increment_kib);
    }
}

TEST(Phases, MatchTheModel) {
    const std::vector<Step> steps = {
        {"assemble", 1999, 120},
        {"solve", 5000, 40},
        {"assemble", 2001, -120}, // frees what the first assembly took
        {"solve", -300, -40},     // a stamp earlier than the one before
        {"write\nout", 750, 0.5}, // one call, with a line break
        {"assemble", 0, 16, Stamp::not_a_date_time},
        {"solve", 100, 8}, // untimed: the stamp before is special
        {"assemble", 1, 0},
        {"idle", 0, 0, Stamp::pos_infin},
        {"assemble", 3, -8},
        {"tail", 0, 0, Stamp::neg_infin},
        {"solve", 7, 0},
        {"", 10, -0.25},
        {"Assemble", 4, 0},
        {"solve ", 6, 0},
        {"solve", 2, 1},
        {"assemble", 1999, 0},
    };
    const ExecMon mon = monitor_of(steps);
    const std::vector<Phase> got = TALVEX::phases(mon);
    expect_phases(got, model_of(steps));
    // Exact microseconds, not the truncated milliseconds of the report lines (which say 1, 2
    // and 1 for the assembly steps).
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].total_us, 1999 + 2001 + 1 + 1999);
    EXPECT_EQ(got[0].resident_increment_kib, 8);
}

// Many steps over a few messages, in an order no simple pattern gives.
TEST(Phases, MatchTheModelOverManySteps) {
    const std::vector<std::string> names = {"read", "assemble", "solve", "a\nb", "", "solve2"};
    std::vector<Step> steps;
    std::uint64_t state = 12345;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    for (int i = 0; i < 5000; ++i) {
        Step s{names[next() % names.size()], static_cast<std::int64_t>(next() % 200000) - 20000,
               static_cast<double>(static_cast<std::int64_t>(next() % 2001) - 1000) / 4};
        if (next() % 97 == 0) {
            s.stamp = Stamp::not_a_date_time;
        }
        steps.push_back(std::move(s));
    }
    expect_phases(TALVEX::phases(monitor_of(steps)), model_of(steps));
}

TEST(Phases, TextIsExactAndIgnoresTheGlobalLocale) {
    const std::vector<Step> steps = {
        {"load", 1500, 4474208},
        {"solve", 2, 0.5},
        {"solve", 3, -40.5},
        {"tie a", 1000, 0},
        {"tie b", 1000, 0},
        {"back", -5, 0},
        {"back", 0, 0},
        {"odd", 3, 0},
        {"odd", 4, 0},
        {"io", 20, 0.25},
        {"gap", 0, 0, Stamp::not_a_date_time},
        {"io", 30, 0},
        {"multi\nline", 1234567, 0},
    };
    const ExecMon mon = monitor_of(steps);
    ExecMon spin("start", noon_plus(0), MemUsage::memusage(1, 1));
    for (int i = 1; i <= 1234; ++i) {
        spin.push("spin", noon_plus(i), MemUsage::memusage(1, 1));
    }
    std::string text, spin_text;
    {
        const talvex_test::GlobalLocale german(talvex_test::german_style());
        text = TALVEX::phases_text(mon);
        spin_text = TALVEX::phases_text(spin);
    }
    // Longest total first, ties in the order of first appearance; means rounded half to even
    // (2.5 us to 2, 3.5 us to 4, -2.5 us to -2).
    EXPECT_EQ(text,
              "Phases:\n"
              "PHASE: 1234.567 ms in 1 call (mean 1234.567 ms, max 1234.567 ms), res +0K multi\n"
              "line\n"
              "PHASE: 1.500 ms in 1 call (mean 1.500 ms, max 1.500 ms), res +4474208K load\n"
              "PHASE: 1.000 ms in 1 call (mean 1.000 ms, max 1.000 ms), res +0K tie a\n"
              "PHASE: 1.000 ms in 1 call (mean 1.000 ms, max 1.000 ms), res +0K tie b\n"
              "PHASE: 0.020 ms in 2 calls (mean 0.020 ms, max 0.020 ms, 1 untimed), res +0.25K io\n"
              "PHASE: 0.007 ms in 2 calls (mean 0.004 ms, max 0.004 ms), res +0K odd\n"
              "PHASE: 0.005 ms in 2 calls (mean 0.002 ms, max 0.003 ms), res -40K solve\n"
              "PHASE: 0.000 ms in 1 call (mean 0.000 ms, max 0.000 ms, 1 untimed), res +0K gap\n"
              "PHASE: -0.005 ms in 2 calls (mean -0.002 ms, max 0.000 ms), res +0K back\n");
    EXPECT_EQ(
        spin_text,
        "Phases:\nPHASE: 1.234 ms in 1234 calls (mean 0.001 ms, max 0.001 ms), res +0K spin\n");
}

TEST(Phases, NoStepsNoPhases) {
    ExecMon fresh("start", noon_plus(0), MemUsage::memusage(1, 1));
    EXPECT_TRUE(TALVEX::phases(fresh).empty());
    EXPECT_EQ(TALVEX::phases_text(fresh), "Phases:\n");
    const ExecMon moved = std::move(fresh);
    EXPECT_TRUE(TALVEX::phases(fresh).empty());
    EXPECT_EQ(TALVEX::phases_text(fresh), "Phases:\n");
    EXPECT_EQ(TALVEX::phases(moved).size(), 0U);
}

// A checkpoint whose memory step threw leaves the time log one longer; the phases cover the
// checkpoints both logs hold, whichever log is the longer.
TEST(Phases, CoverTheCheckpointsBothLogsHold) {
    const std::vector<Step> steps = {{"a", 10, 1}, {"b", 20, 2}};
    ExecMon mon = monitor_of(steps);
    mon.tk.push("only timed", noon_plus(1000));
    expect_phases(TALVEX::phases(mon), model_of(steps));
    mon.mu.push("measured", MemUsage::memusage(1, 1));
    mon.mu.push("measured twice", MemUsage::memusage(1, 1));
    std::vector<Step> longer = steps;
    longer.push_back({"only timed", 970, 1 - start_resident_kib - 3});
    expect_phases(TALVEX::phases(mon), model_of(longer));
}

// Steps of centuries, back and forth, charged to two phases: a total past 2^63 microseconds
// is refused, not wrapped.
TEST(Phases, TotalsThatOverflowThrow) {
    const TimeKeeper::ptime early(boost::gregorian::date(1400, 1, 1));
    const TimeKeeper::ptime late(boost::gregorian::date(9999, 12, 31));
    ExecMon mon("start", early, MemUsage::memusage(1, 1));
    for (int i = 0; i < 40; ++i) {
        mon.push("forth", late, MemUsage::memusage(1, 1));
        mon.push("back", early, MemUsage::memusage(1, 1));
    }
    EXPECT_THROW(TALVEX::phases(mon), std::overflow_error);
    EXPECT_THROW(TALVEX::phases_text(mon), std::overflow_error);
}

} // namespace
