// The monitor's own time, with a fake clock whose time moves only by the host's kernels and by
// the monitor's own calls: each call costs a known amount (the clock moves on at the call's
// first reading), so every step's and region's time must come out at the host's own timer
// figures exactly, every record line must carry the own time of the call before it, and the
// rounding of the running totals must not add up over many calls. Also: Options keeps the
// layout the exported constructors take it by, and a monitor without a clock writes what it
// always wrote.
#include <TALVEX/Monitor.hpp>

#include "run/MonitorRun.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TALVEX::Monitor;
using Peak = Monitor::Peak;
using Figures = Monitor::Figures;
using talvex_test::noon_plus;
using ptime = boost::posix_time::ptime;

// The fake time, in nanoseconds since noon_plus(0). The monitor's clock reads it; the first
// reading of each call (the monitor reads twice a call, on entry and on exit) moves it on by
// `cost_ns`, the call's own work.
struct FakeTime {
    std::int64_t now_ns = 0;
    std::int64_t cost_ns = 0;
    std::uint64_t readings = 0;

    std::int64_t read() {
        const std::int64_t t = now_ns;
        if (readings++ % 2 == 0) {
            now_ns += cost_ns;
        }
        return t;
    }
    // The host's stamp now: its nanoseconds rounded half up to the stamps' microseconds.
    ptime stamp() const { return noon_plus((now_ns + 500) / 1000); }
    void kernel(std::int64_t us) { now_ns += us * 1000; }
};

// The clocks a host may give, all reading the same fake time.
enum class ClockKind { nanoseconds, steady_time_point, ptime_reading, at_construction };

// The integer after "key": in `line`, or -1 where the member is absent.
std::int64_t member(const std::string& line, const std::string& key) {
    const std::string pattern = "\"" + key + "\":";
    const std::size_t at = line.find(pattern);
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + pattern.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return lines;
}

struct Case {
    const char* name;
    std::int64_t cost_ns; // each call's own time
    ClockKind clock;
    Peak peak;
    bool measured; // figures read from /proc (else given)
    int iterations;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// A conjugate-gradient-like loop, each kernel timed by the host: per iteration "dot" ends a
// step of its own, "axpy" is a region inside the step that "spmv" ends, all inside a region
// "iter".
constexpr std::int64_t dot_us = 130;
constexpr std::int64_t axpy_us = 70;
constexpr std::int64_t spmv_us = 410;

class OwnTime : public ::testing::TestWithParam<Case> {};

TEST_P(OwnTime, StepsAndRegionsComeOutAtTheHostsTimers) {
    const Case& c = GetParam();
    FakeTime fake;
    fake.now_ns = 1'000'000;
    fake.cost_ns = c.cost_ns;
    Monitor::Options options;
    options.peak = c.peak;
    const Figures fig{1000, 500, 600};
    std::unique_ptr<Monitor> made;
    std::uint64_t calls = 0; // the calls whose own time the monitor counts
    switch (c.clock) {
    case ClockKind::at_construction:
        made =
            std::make_unique<Monitor>("start", fake.stamp(), options,
                                      std::function<std::int64_t()>([&] { return fake.read(); }));
        ++calls;
        break;
    case ClockKind::nanoseconds:
        made = std::make_unique<Monitor>("start", fake.stamp(), fig, options);
        made->set_clock_ns([&] { return fake.read(); });
        break;
    case ClockKind::steady_time_point:
        made = std::make_unique<Monitor>("start", fake.stamp(), fig, options);
        made->set_clock([&] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake.read()));
        });
        break;
    case ClockKind::ptime_reading:
        made = std::make_unique<Monitor>("start", fake.stamp(), fig, options);
        // A ptime keeps microseconds: this case's costs are whole microseconds.
        made->set_clock([&] { return noon_plus(fake.read() / 1000); });
        break;
    }
    Monitor& mon = *made;
    const auto checkpoint = [&](const char* msg) {
        if (c.measured) {
            mon.checkpoint(msg, fake.stamp());
        } else {
            mon.checkpoint(msg, fake.stamp(), fig);
        }
        ++calls;
    };
    const auto enter = [&](const char* name) {
        if (c.measured) {
            mon.enter(name, fake.stamp());
        } else {
            mon.enter(name, fake.stamp(), fig);
        }
        ++calls;
    };
    const auto leave = [&](const char* name) {
        if (c.measured) {
            mon.leave(name, fake.stamp());
        } else {
            mon.leave(name, fake.stamp(), fig);
        }
        ++calls;
    };
    for (int i = 0; i < c.iterations; ++i) {
        enter("iter");
        fake.kernel(dot_us);
        checkpoint("dot");
        enter("axpy");
        fake.kernel(axpy_us);
        leave("axpy");
        fake.kernel(spmv_us);
        checkpoint("spmv");
        leave("iter");
    }
    const auto n = static_cast<std::int64_t>(c.iterations);

    // The phases: each step at its kernels' time, the calls' cost left out.
    const std::vector<Monitor::Phase> phases = mon.phases();
    ASSERT_EQ(phases.size(), 2U);
    EXPECT_EQ(phases[0].phase.message, "dot");
    EXPECT_EQ(phases[0].phase.total_us, n * dot_us);
    EXPECT_EQ(phases[0].phase.min_us, dot_us);
    EXPECT_EQ(phases[0].phase.max_us, dot_us);
    EXPECT_EQ(phases[1].phase.total_us, n * (axpy_us + spmv_us));
    EXPECT_EQ(phases[1].phase.min_us, axpy_us + spmv_us);
    EXPECT_EQ(phases[1].phase.max_us, axpy_us + spmv_us);

    // The regions, their self times and their calls' extremes alike.
    const std::vector<Monitor::Region> regions = mon.regions();
    ASSERT_EQ(regions.size(), 2U);
    EXPECT_EQ(regions[0].total_us, n * (dot_us + axpy_us + spmv_us));
    EXPECT_EQ(regions[0].self_us, n * (dot_us + spmv_us));
    EXPECT_EQ(regions[0].min_us, dot_us + axpy_us + spmv_us);
    EXPECT_EQ(regions[0].max_us, dot_us + axpy_us + spmv_us);
    EXPECT_EQ(regions[1].total_us, n * axpy_us);
    EXPECT_EQ(regions[1].max_us, axpy_us);

    // The report lines: the step's time, and the time since checkpoint 0, both net.
    const std::int64_t period = dot_us + axpy_us + spmv_us;
    EXPECT_NE(mon.line(-1).find("TICK: " + std::to_string(n * period / 1000) + " ms (this: 0 ms)"),
              std::string::npos)
        << mon.line(-1);
    EXPECT_EQ(mon.at(-1).stamp - mon.at(-2).stamp - boost::posix_time::microseconds(mon.own_us(-1)),
              boost::posix_time::microseconds(axpy_us + spmv_us));

    // The record: every line after the clock carries the own time of the calls in the
    // interval its stamp ends (one call each here), as differences of the rounded totals.
    const std::string end = mon.end(fake.stamp());
    const std::int64_t total_us = (static_cast<std::int64_t>(calls) * c.cost_ns + 500) / 1000;
    EXPECT_EQ(mon.own_total_us(), total_us);
    EXPECT_EQ(member(end, "own_total_us"), total_us) << end;
    std::vector<std::string> lines = lines_of(mon.record());
    lines.push_back(end);
    std::int64_t sum = 0;
    std::int64_t calls_before = 0; // the calls counted before the line's stamp
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::int64_t own = member(line, "own_us");
        if (i == 1 && c.clock != ClockKind::at_construction) {
            // Checkpoint 0 came before the clock: no member.
            EXPECT_EQ(own, -1) << line;
            continue;
        }
        // The line's own time: the rounded running total at its stamp less the one at the line
        // before it.
        const std::int64_t expected =
            (calls_before * c.cost_ns + 500) / 1000 -
            (calls_before == 0 ? 0 : ((calls_before - 1) * c.cost_ns + 500) / 1000);
        EXPECT_EQ(own, expected) << line;
        ++calls_before;
        sum += own;
        if (line.rfind("{\"leave\":\"iter/axpy\"", 0) == 0) {
            EXPECT_EQ(member(line, "us"), axpy_us) << line;
        }
    }
    EXPECT_EQ(sum, total_us);

    // The summary says the total, last.
    const std::string summary = mon.summary();
    const std::string last = "\nOwn time: ";
    ASSERT_NE(summary.rfind(last), std::string::npos) << summary;
    EXPECT_EQ(summary.substr(summary.rfind(last)),
              last + std::to_string(total_us / 1000) + "." +
                  std::to_string(1000 + total_us % 1000).substr(1) + " ms in " +
                  std::to_string(calls) + " calls, left out of every step and region\n");

    // The MPI gather's view of the run: its stamps' differences and phases are the net times.
    const TALVEX::detail::MonitorRun run(mon);
    std::vector<TALVEX::detail::RunPhase> run_phases;
    ASSERT_TRUE(run.phases(run_phases, true));
    ASSERT_EQ(run_phases.size(), 2U);
    EXPECT_EQ(run_phases[0].total_us, n * dot_us);
    EXPECT_EQ(run_phases[1].total_us, n * (axpy_us + spmv_us));
    EXPECT_EQ((run.at(run.size() - 1).stamp - run.at(0).stamp).total_microseconds(), n * period);
    EXPECT_EQ((run.at(2).stamp - run.at(1).stamp).total_microseconds(), axpy_us + spmv_us);

    // A copy keeps the clock and the totals.
    Monitor copy(mon);
    EXPECT_EQ(copy.own_total_us(), mon.own_total_us());
    fake.kernel(dot_us);
    copy.checkpoint("dot", fake.stamp(), fig);
    EXPECT_EQ(copy.phases()[0].phase.total_us, (n + 1) * dot_us);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnTime,
    ::testing::Values(
        Case{"whole_microseconds", 7000, ClockKind::nanoseconds, Peak::none, false, 5},
        // 2.3 us a call: the lines' own_us are 2 or 3, never adding up a rounding error.
        Case{"rounded_over_many_calls", 2300, ClockKind::nanoseconds, Peak::each_step, false, 2000},
        Case{"half_microseconds", 1500, ClockKind::steady_time_point, Peak::so_far, false, 301},
        Case{"ptime_clock", 3000, ClockKind::ptime_reading, Peak::none, true, 20},
        Case{"clock_from_construction", 4100, ClockKind::at_construction, Peak::each_step, true,
             50}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A clock set after some checkpoints: the lines before carry no own_us; the step that holds
// the clock's setting is charged only for the calls after it.
TEST(OwnTimeClock, SetLateLeavesEarlierLinesAlone) {
    FakeTime fake;
    fake.cost_ns = 5000;
    const Figures fig{1000, 500, 0};
    Monitor mon("start", fake.stamp(), fig);
    Monitor plain("start", fake.stamp(), fig);
    for (int i = 0; i < 3; ++i) {
        fake.now_ns += 20'000; // a call without a clock costs the fake nothing
        mon.checkpoint("before", fake.stamp(), fig);
        plain.checkpoint("before", fake.stamp(), fig);
    }
    // Until a clock is set, everything is as without one.
    EXPECT_EQ(mon.record(), plain.record());
    EXPECT_EQ(mon.summary(), plain.summary());
    EXPECT_EQ(mon.end(fake.stamp()), plain.end(fake.stamp()));
    EXPECT_EQ(mon.own_total_us(), 0);
    EXPECT_THROW(mon.set_clock_ns(std::function<std::int64_t()>()), std::invalid_argument);
    // A real clock, as a host gives it, is taken as it is; a fresh one below replaces it.
    Monitor real("start", noon_plus(0), fig);
    real.set_clock(std::chrono::steady_clock::now);
    real.checkpoint("timed", noon_plus(1000), fig);
    EXPECT_NE(real.record_line(-1).find("\"own_us\":0}"), std::string::npos);

    mon.set_clock_ns([&] { return fake.read(); });
    fake.kernel(40);
    mon.checkpoint("after", fake.stamp(), fig);
    fake.kernel(40);
    mon.checkpoint("after", fake.stamp(), fig);
    const std::vector<std::string> lines = lines_of(mon.record());
    ASSERT_EQ(lines.size(), 7U);
    for (std::size_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(lines[i].find("own_us"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(member(lines[5], "own_us"), 0);
    EXPECT_EQ(member(lines[6], "own_us"), 5);
    EXPECT_EQ(mon.own_us(-1), 5);
    EXPECT_EQ(mon.phases()[1].phase.total_us, 80);
    EXPECT_EQ(mon.own_total_us(), 10);
}

// The exported constructors take Options by reference: its layout is that of 1.4.0, and a
// member added to it would break every host built against 1.4.0.
TEST(OwnTimeLayout, OptionsKeepsItsLayout) {
    static_assert(sizeof(Monitor::Peak) == sizeof(int), "Peak is an int enum");
    EXPECT_EQ(sizeof(Monitor::Options), 2 * sizeof(std::size_t));
    EXPECT_EQ(alignof(Monitor::Options), alignof(std::size_t));
    EXPECT_EQ(offsetof(Monitor::Options, peak), 0U);
    EXPECT_EQ(offsetof(Monitor::Options, limits), sizeof(int));
    EXPECT_EQ(offsetof(Monitor::Options, expected_checkpoints), sizeof(std::size_t));
    EXPECT_EQ(sizeof(Monitor), sizeof(std::unique_ptr<int>));
}

} // namespace

// A streaming monitor's begin() and end() write, and that is its own work too: a begin line's
// write lands in the step it begins, as own time, so the step comes out at the host's timer.
// Without a stream, begin() builds its text only and counts nothing. The streamed bytes are the
// record's, own_us included, with the begin lines, and the end line's.
TEST(OwnTimeClock, AStreamsBeginAndEndCountAsOwnTime) {
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "not streaming");
        FakeTime fake;
        fake.cost_ns = 3000;
        const Figures fig{1000, 500, 0};
        Monitor mon("start", fake.stamp(), fig);
        mon.set_clock_ns([&] { return fake.read(); });
        std::ostringstream out;
        if (streaming) {
            mon.stream(out);
        }
        for (int i = 0; i < 4; ++i) {
            (void)mon.begin("work", fake.stamp());
            fake.kernel(100);
            mon.checkpoint("work", fake.stamp(), fig);
        }
        EXPECT_EQ(mon.phases()[0].phase.total_us, 400);
        // Calls stamped: the 4 checkpoints, and the 4 begins where they write.
        EXPECT_EQ(mon.own_total_us(), streaming ? 24 : 12);
        const std::string end = mon.end(fake.stamp());
        if (streaming) {
            // The stream holds the begin lines too, each where it was written.
            std::string without_begins;
            for (const std::string& line : lines_of(out.str())) {
                if (line.rfind("{\"begin\":", 0) != 0) {
                    without_begins += line + "\n";
                }
            }
            EXPECT_EQ(without_begins, mon.record() + end + "\n");
            EXPECT_NE(end.find("\"own_total_us\":"), std::string::npos) << end;
        }
    }
}
