// The two views of a run against each other: a Monitor, whose phases are kept as it records,
// and an ExecMon with its PeakUsage, whose phases the adapter adds up from the steps, read the
// same checkpoints, figures and phases for the same stamps and figures. The table of steps
// holds what makes the rule matter: a message coming back, a stamp earlier than the one
// before, NaN figures and a peak below its resident figure.
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Monitor.hpp>
#include <TALVEX/PeakUsage.hpp>

#include "run/LogsRun.hpp"
#include "run/MonitorRun.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using TALVEX::detail::LogsRun;
using TALVEX::detail::MonitorRun;
using TALVEX::detail::RunPhase;
using TALVEX::detail::RunPoint;

const double nan = std::numeric_limits<double>::quiet_NaN();

struct Step {
    std::string message;
    long long after_us;
    double size, resident, peak;
};

bool same(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

TEST(RunViews, AMonitorAndTheLogsOfTheSameFiguresReadAlike) {
    const std::vector<Step> steps = {
        {"load", 1500, 1100, 700, 800},        {"solve", 20, 1100, 650, 820},
        {"load", 2500, 1200, 900, 950},        {"solve", -5, 1200, nan, 950},
        {"write", 7, 1300, 950, 940},          {"solve", 30, nan, 960, nan},
        {std::string("a\0b", 3), 1, 10, 5, 6},
    };
    const ptime t0(boost::gregorian::date(2026, 1, 1));
    TALVEX::PeakUsage peak("start"); // measured: the monitor takes its figure
    const double first_peak = peak.at(0).first;
    TALVEX::Monitor::Options options;
    options.peak = TALVEX::Monitor::Peak::so_far;
    TALVEX::Monitor mon("start", t0, TALVEX::Monitor::Figures{1000, 500, first_peak}, options);
    TALVEX::ExecMon logs("start", t0, {1000, 500});
    ptime t = t0;
    for (const Step& s : steps) {
        t += microseconds(s.after_us);
        mon.checkpoint(s.message, t, TALVEX::Monitor::Figures{s.size, s.resident, s.peak});
        logs.push(s.message, t, {s.size, s.resident});
        static_cast<void>(peak(s.message, s.peak));
    }

    const MonitorRun a(mon);
    const LogsRun b(logs, &peak);
    ASSERT_EQ(a.size(), steps.size() + 1);
    ASSERT_EQ(b.size(), a.size());
    EXPECT_TRUE(a.keeps_peak() && b.keeps_peak() && a.peak_of_count() && b.peak_of_count());
    EXPECT_EQ(a.lifetime_peak_kib(), b.lifetime_peak_kib());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        const RunPoint p = a.at(i);
        const RunPoint q = b.at(i);
        EXPECT_EQ(p.message, q.message);
        EXPECT_EQ(p.stamp, q.stamp);
        EXPECT_TRUE(same(p.size_kib, q.size_kib));
        EXPECT_TRUE(same(p.resident_kib, q.resident_kib));
        EXPECT_TRUE(same(p.peak_kib, q.peak_kib));
        EXPECT_TRUE(std::isnan(p.limit_share) && std::isnan(q.limit_share));
    }

    std::vector<RunPhase> kept, added, times;
    ASSERT_TRUE(a.phases(kept, false));
    ASSERT_TRUE(b.phases(added, false));
    ASSERT_TRUE(b.phases(times, true));
    ASSERT_EQ(kept.size(), 4U);
    ASSERT_EQ(added.size(), kept.size());
    ASSERT_EQ(times.size(), kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        SCOPED_TRACE(kept[k].message);
        for (const RunPhase* other : {&added[k], &times[k]}) {
            EXPECT_EQ(other->message, kept[k].message);
            EXPECT_EQ(other->calls, kept[k].calls);
            EXPECT_EQ(other->untimed, kept[k].untimed);
            EXPECT_EQ(other->total_us, kept[k].total_us);
            EXPECT_EQ(other->min_us, kept[k].min_us);
            EXPECT_EQ(other->max_us, kept[k].max_us);
        }
        EXPECT_TRUE(same(added[k].resident_increment_kib, kept[k].resident_increment_kib));
        EXPECT_TRUE(same(added[k].peak_kib, kept[k].peak_kib));
    }
    // Worked out by hand: "solve" ran 20, -5 and 30 us, its resident change met a NaN, and its
    // peak is the largest of 820, 950 and NaN.
    EXPECT_EQ(kept[1].message, "solve");
    EXPECT_EQ(kept[1].calls, 3U);
    EXPECT_EQ(kept[1].total_us, 45);
    EXPECT_EQ(kept[1].min_us, -5);
    EXPECT_EQ(kept[1].max_us, 30);
    EXPECT_TRUE(std::isnan(kept[1].resident_increment_kib));
    EXPECT_EQ(kept[1].peak_kib, 950);
    EXPECT_EQ(kept[0].resident_increment_kib, 200 + 250);
}

// A moved-from monitor is a run that is not live, with nothing to read.
TEST(RunViews, AMovedFromMonitorIsNoLiveRun) {
    TALVEX::Monitor mon("start", ptime(boost::gregorian::date(2026, 1, 1)));
    const TALVEX::Monitor taken(std::move(mon));
    const MonitorRun gone(mon); // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_FALSE(gone.live());
    EXPECT_EQ(gone.size(), 0U);
    std::vector<RunPhase> none;
    EXPECT_TRUE(gone.phases(none, false));
    EXPECT_TRUE(none.empty());
    std::vector<TALVEX::detail::RunRegion> no_regions;
    EXPECT_TRUE(gone.regions(no_regions));
    EXPECT_TRUE(no_regions.empty());
    EXPECT_TRUE(MonitorRun(taken).live());
}

// A Monitor's regions through the view are Monitor::regions(), figure for figure, each with its
// own name, depth and parent's position; the logs have none. A measured monitor, so that every
// figure is the monitor's own computation, not one handed in.
TEST(RunViews, AMonitorsRegionsAreTheOnesItGives) {
    const ptime t0(boost::gregorian::date(2026, 1, 1));
    TALVEX::Monitor::Options options;
    options.peak = TALVEX::Monitor::Peak::each_step;
    TALVEX::Monitor mon("start", t0, options);
    mon.enter("solve", t0 + microseconds(10));
    mon.enter("a/b", t0 + microseconds(20));
    mon.leave(t0 + microseconds(45));
    mon.enter("c", t0 + microseconds(50));
    mon.leave(t0 + microseconds(52));
    mon.leave(t0 + microseconds(90));
    mon.enter("write", t0 + microseconds(100)); // left open
    const std::vector<TALVEX::Monitor::Region> want = mon.regions();
    std::vector<TALVEX::detail::RunRegion> got;
    ASSERT_TRUE(MonitorRun(mon).regions(got));
    ASSERT_EQ(got.size(), want.size());
    const std::vector<std::size_t> parents = {SIZE_MAX, 0, 0, SIZE_MAX};
    ASSERT_EQ(got.size(), parents.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        const TALVEX::detail::RunRegion& r = got[k];
        const TALVEX::Monitor::Region& w = want[k];
        EXPECT_EQ(r.name, w.path.back()) << k;
        EXPECT_EQ(r.depth + 1, w.path.size()) << k;
        EXPECT_EQ(r.parent, parents[k]) << k;
        EXPECT_EQ(r.calls, w.calls) << k;
        EXPECT_EQ(r.untimed, w.untimed) << k;
        EXPECT_EQ(r.total_us, w.total_us) << k;
        EXPECT_EQ(r.self_us, w.self_us) << k;
        EXPECT_EQ(r.min_us, w.min_us) << k;
        EXPECT_EQ(r.max_us, w.max_us) << k;
        EXPECT_PRED2(same, r.resident_change_kib, w.resident_change_kib) << k;
        EXPECT_PRED2(same, r.peak_kib, w.peak_kib) << k;
        EXPECT_PRED2(same, r.limit_share, w.limit_share) << k;
        EXPECT_EQ(r.open, k == 3) << k;
    }
    EXPECT_EQ(got[0].self_us, 80 - 25 - 2);
    TALVEX::ExecMon logs("start", t0);
    std::vector<TALVEX::detail::RunRegion> from_logs;
    EXPECT_TRUE(LogsRun(logs, nullptr).regions(from_logs));
    EXPECT_TRUE(from_logs.empty());
}

} // namespace
