// The C interface against the C++ monitor it wraps: the same texts for the same stamps and
// figures, stamps converted exactly, snprintf's rules for every buffer, and statuses in place
// of exceptions.
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/talvex.h>

#include "capi/CApi.hpp"
#include "support/Locale.hpp"
#include "support/Text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using TALVEX::TimeKeeper;

namespace {

using namespace boost::posix_time;
using boost::gregorian::date;

const ptime epoch(date(1970, 1, 1));

struct MonitorFree {
    void operator()(talvex_monitor* mon) const { talvex_monitor_free(mon); }
};
using Monitor = std::unique_ptr<talvex_monitor, MonitorFree>;

Monitor create(const char* msg, std::int64_t stamp_us, double size_kib, double resident_kib) {
    talvex_monitor* mon = nullptr;
    EXPECT_EQ(talvex_monitor_create(&mon, msg, stamp_us, size_kib, resident_kib), TALVEX_OK);
    return Monitor(mon);
}

// The text of a call that writes one, through a buffer exactly as long as asked for.
template <class Write>
std::string fetch(Write write) {
    std::size_t len = 0;
    EXPECT_EQ(write(nullptr, 0, &len), TALVEX_OK);
    std::string text(len + 1, '?');
    std::size_t again = 0;
    EXPECT_EQ(write(&text[0], text.size(), &again), TALVEX_OK);
    EXPECT_EQ(again, len);
    EXPECT_EQ(text[len], '\0');
    text.resize(len);
    return text;
}

std::string line(const talvex_monitor* mon, std::int32_t ind) {
    return fetch([&](char* buf, std::size_t cap, std::size_t* len) {
        return talvex_line(mon, ind, buf, cap, len);
    });
}

std::string summary(const talvex_monitor* mon) {
    return fetch([&](char* buf, std::size_t cap, std::size_t* len) {
        return talvex_summary(mon, buf, cap, len);
    });
}

std::string checkpoint(talvex_monitor* mon, const char* msg, std::int64_t stamp_us, double size_kib,
                       double resident_kib) {
    char buf[1024];
    std::size_t len = 0;
    EXPECT_EQ(talvex_checkpoint(mon, msg, stamp_us, size_kib, resident_kib, buf, sizeof buf, &len),
              TALVEX_OK);
    EXPECT_LT(len, sizeof buf);
    return std::string(buf, len);
}

std::pair<std::size_t, std::size_t> sizes(const talvex_monitor* mon) {
    std::size_t times = 99, mems = 99;
    EXPECT_EQ(talvex_size(mon, &times, &mems), TALVEX_OK);
    return {times, mems};
}

// Checkpoints of every kind of stamp and figure a report writes differently.
struct Step {
    const char* msg;
    std::int64_t stamp_us;
    double size_kib, resident_kib;
    bool push; // recorded without its report
};

const std::vector<Step> steps = {
    {"before 1970", -1, 100, 50, false},
    {"leap day", 951782400123456, 1e7, 0.5, false}, // 2000-02-29 00:00:00.123456
    {"pushed", 951868800000000, 120, -40, true},    // the day after
    {"back in time", 951782400000000, 130.25, 1e-300, false},
    {"gr\xc3\xb6\xc3\x9f"
     "e\nwith a break",
     1798761600000000, 5732, 3436, false},
    {"", 1798761600000999, 0, 0, true},
};

// Feeds `steps` to a C monitor and to an ExecMon and compares every text.
void expect_same_texts() {
    const ptime start = epoch - microseconds(1000001);
    ExecMon em("start", start, {200, 100});
    const Monitor mon = create("start", -1000001, 200, 100);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.msg);
        const ptime stamp = epoch + microseconds(step.stamp_us);
        const MemUsage::memusage figures(step.size_kib, step.resident_kib);
        if (step.push) {
            em.tk.push(step.msg, stamp);
            em.mu.push(step.msg, figures);
            EXPECT_EQ(
                talvex_push(mon.get(), step.msg, step.stamp_us, step.size_kib, step.resident_kib),
                TALVEX_OK);
        } else {
            EXPECT_EQ(
                checkpoint(mon.get(), step.msg, step.stamp_us, step.size_kib, step.resident_kib),
                em(step.msg, stamp, figures));
        }
    }
    EXPECT_EQ(sizes(mon.get()), std::make_pair(steps.size() + 1, steps.size() + 1));
    for (std::int32_t ind = -8; ind < 7; ++ind) {
        std::string expected = "Time: ";
        em.tk.append_line(expected, ind);
        expected += "\nMemory: ";
        em.mu.append_line(expected, ind);
        EXPECT_EQ(line(mon.get(), ind), expected) << "index " << ind;
    }
    EXPECT_EQ(summary(mon.get()), em.summary());
}

TEST(CApi, TextsAreTheCppTexts) {
    expect_same_texts();
}

// The reports follow the global locale as the C++ ones do.
TEST(CApi, TextsAreTheCppTextsUnderAGroupingLocale) {
    const talvex_test::GlobalLocale german(talvex_test::german_style());
    expect_same_texts();
}

TEST(CApi, StampsConvertExactly) {
    struct Case {
        std::int64_t stamp_us;
        ptime expected;
    };
    const std::int64_t first = (ptime(date(1400, 1, 1)) - epoch).total_microseconds();
    const std::int64_t last =
        (ptime(date(9999, 12, 31), hours(24) - microseconds(1)) - epoch).total_microseconds();
    const Case cases[] = {
        {0, epoch},
        {-1, ptime(date(1969, 12, 31), hours(24) - microseconds(1))},
        {951782400123456, ptime(date(2000, 2, 29), microseconds(123456))},
        {first, ptime(date(1400, 1, 1))},
        {last, ptime(date(9999, 12, 31), hours(24) - microseconds(1))},
    };
    for (const Case& c : cases) {
        ptime got;
        ASSERT_TRUE(TALVEX::capi::to_ptime(c.stamp_us, got)) << c.stamp_us;
        EXPECT_EQ(got, c.expected) << c.stamp_us;
    }
    {
        // Through a monitor: from the first stamp to the last, microseconds intact.
        const Monitor mon = create("first", first, 1, 2);
        ExecMon em("first", cases[3].expected, {1, 2});
        EXPECT_EQ(checkpoint(mon.get(), "last", last, 1, 2), em("last", cases[4].expected, {1, 2}));
        EXPECT_EQ(em.tk.last_duration().total_microseconds(), last - first);
    }
    // Outside ptime's dates, to int64's extremes: nothing is created or recorded.
    const std::int64_t out_of_range[] = {first - 1, last + 1,
                                         std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max()};
    const Monitor mon = create("start", 0, 1, 2);
    for (const std::int64_t stamp : out_of_range) {
        talvex_monitor* none = reinterpret_cast<talvex_monitor*>(&none);
        EXPECT_EQ(talvex_monitor_create(&none, "start", stamp, 1, 2), TALVEX_ERR_RANGE) << stamp;
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(talvex_push(mon.get(), "x", stamp, 1, 2), TALVEX_ERR_RANGE) << stamp;
        char buf[8] = "unset";
        std::size_t len = 42;
        EXPECT_EQ(talvex_checkpoint(mon.get(), "x", stamp, 1, 2, buf, sizeof buf, &len),
                  TALVEX_ERR_RANGE);
        EXPECT_EQ(std::string(buf), "unset");
        EXPECT_EQ(len, 42U);
    }
    EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{1}, std::size_t{1}));
}

// snprintf's rules for every room: the full length always, at most cap - 1 bytes and a NUL,
// and the checkpoint recorded whether or not its text fits.
TEST(CApi, BuffersFollowSnprintf) {
    const Monitor reference = create("start", 0, 1, 2);
    const std::string full = checkpoint(reference.get(), "step", 2500, 3, 4);
    ASSERT_EQ(full, "Time: TICK: 2 ms (this: 2 ms) step\n"
                    "Memory: MEM: total: size=3K, res=4K increment: size=2K, res=2K step");
    const std::size_t n = full.size();
    for (const std::size_t cap :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, n - 1, n, n + 1, n + 100}) {
        SCOPED_TRACE("cap " + std::to_string(cap));
        const Monitor mon = create("start", 0, 1, 2);
        std::string buf(n + 101, '#');
        std::size_t len = 0;
        char* const out = cap == 0 ? nullptr : &buf[0];
        ASSERT_EQ(talvex_checkpoint(mon.get(), "step", 2500, 3, 4, out, cap, &len), TALVEX_OK);
        EXPECT_EQ(len, n);
        if (cap > 0) {
            const std::size_t kept = std::min(cap - 1, n);
            EXPECT_EQ(buf.substr(0, kept), full.substr(0, kept));
            EXPECT_EQ(buf[kept], '\0');
            EXPECT_EQ(buf.find_first_not_of('#', kept + 1), std::string::npos) << "wrote past cap";
        }
        // Recorded all the same, and the text can be had again.
        EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{2}, std::size_t{2}));
        EXPECT_EQ(line(mon.get(), -1), full);
        // len may be NULL.
        char small[4];
        EXPECT_EQ(talvex_line(mon.get(), -1, small, sizeof small, nullptr), TALVEX_OK);
        EXPECT_EQ(std::string(small), full.substr(0, 3));
        EXPECT_EQ(talvex_summary(mon.get(), small, sizeof small, nullptr), TALVEX_OK);
        EXPECT_EQ(std::string(small), "Tim");
    }
}

TEST(CApi, InvalidArgumentsAreStatusesAndRecordNothing) {
    const Monitor mon = create("start", 0, 1, 2);
    char buf[64];
    std::size_t len = 0;
    EXPECT_EQ(talvex_monitor_create(nullptr, "start", 0, 1, 2), TALVEX_ERR_INVALID);
    talvex_monitor* none = mon.get();
    EXPECT_EQ(talvex_monitor_create(&none, nullptr, 0, 1, 2), TALVEX_ERR_INVALID);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(talvex_checkpoint(nullptr, "x", 0, 1, 2, buf, sizeof buf, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_checkpoint(mon.get(), nullptr, 0, 1, 2, buf, sizeof buf, &len),
              TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_checkpoint(mon.get(), "x", 0, 1, 2, nullptr, 5, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_push(nullptr, "x", 0, 1, 2), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_push(mon.get(), nullptr, 0, 1, 2), TALVEX_ERR_INVALID);
    EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{1}, std::size_t{1}));

    EXPECT_EQ(talvex_line(nullptr, -1, buf, sizeof buf, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_line(mon.get(), -1, nullptr, 1, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_summary(nullptr, buf, sizeof buf, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_summary(mon.get(), nullptr, 1, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_size(nullptr, &len, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_size(mon.get(), nullptr, nullptr), TALVEX_OK);
    talvex_monitor_free(nullptr);
}

TEST(CApi, IndexPastTheEndIsARangeStatus) {
    const Monitor mon = create("start", 0, 1, 2);
    EXPECT_EQ(talvex_push(mon.get(), "one", 1000, 1, 2), TALVEX_OK);
    std::size_t len = 7;
    EXPECT_EQ(talvex_line(mon.get(), 2, nullptr, 0, &len), TALVEX_ERR_RANGE);
    EXPECT_EQ(talvex_line(mon.get(), std::numeric_limits<std::int32_t>::max(), nullptr, 0, &len),
              TALVEX_ERR_RANGE);
    EXPECT_EQ(len, 7U);
    // Negative indices wrap around, as in C++.
    EXPECT_EQ(line(mon.get(), -3), line(mon.get(), 1));
    EXPECT_EQ(line(mon.get(), std::numeric_limits<std::int32_t>::min()), line(mon.get(), 0));
}

TEST(CApi, BothFiguresNegativeMeasureNow) {
    const Monitor mon = create("start", 0, -1, -1);
    const std::string text = checkpoint(mon.get(), "step", 1000, -5, -0.5);
    EXPECT_EQ(talvex_test::mask_figures(text),
              "Time: TICK: 1 ms (this: 1 ms) step\n"
              "Memory: MEM: total: size=#K, res=#K increment: size=#K, res=#K step");
    EXPECT_EQ(text.find("size=-"), std::string::npos) << text;
    EXPECT_EQ(text.find("size=0K, res=0K increment"), std::string::npos) << text;
}

TEST(CApi, StatusesHaveDistinctNames) {
    std::set<std::string> names;
    for (int status = TALVEX_OK; status <= TALVEX_ERR_WRITE; ++status) {
        ASSERT_NE(talvex_strerror(status), nullptr);
        names.insert(talvex_strerror(status));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(TALVEX_ERR_WRITE) + 1);
    EXPECT_EQ(std::string(talvex_strerror(-1)), "unknown talvex status");
    EXPECT_EQ(std::string(talvex_strerror(TALVEX_ERR_WRITE + 1)), "unknown talvex status");
}

TEST(CApi, NowIsTheSystemClockInMicroseconds) {
    const auto micros = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t before = micros();
    const std::int64_t now = talvex_now_us();
    const std::int64_t after = micros();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// talvex_now_us() turns the clock's timespec into microseconds by the rule of the C++ stamps:
// truncated toward zero, before 1970 too (toward 1970, not down).
TEST(CApi, NowTruncatesTowardZeroAsCppDoes) {
    struct Case {
        timespec now;
        std::int64_t us;
    };
    const Case cases[] = {
        {{0, 0}, 0},
        {{0, 999}, 0},
        {{1, 1999}, 1000001},
        {{1798761600, 123456789}, 1798761600123456},
        {{-1, 999999500}, 0},                 // -500 ns
        {{-1, 999998001}, -1},                // -1999 ns
        {{-1, 1500}, -999998},                // -999998.5 us
        {{-2, 0}, -2000000},                  // whole seconds stay exact
        {{-1, 999999000}, -1},                // whole microseconds too
        {{-1000000000, 1}, -999999999999999}, // 1938
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.now.tv_sec) + " s " + std::to_string(c.now.tv_nsec) + " ns");
        EXPECT_EQ(TALVEX::capi::microseconds_of(c.now), c.us);
        const auto since_epoch =
            std::chrono::seconds(c.now.tv_sec) + std::chrono::nanoseconds(c.now.tv_nsec);
        EXPECT_EQ(TALVEX::stamp_microseconds(since_epoch), c.us);
    }
}

// The structured reads give back every checkpoint as it was handed in (any bytes, NaN figures
// and all) and the phases by the rule "a step is charged to the message of the checkpoint that
// ends it", checked against figures worked out by hand.
TEST(CApi, StructuredReadsGiveTheCheckpointsAndPhasesAsRecorded) {
    talvex_options options;
    talvex_options_init(&options);
    options.peak = TALVEX_PEAK_SO_FAR;
    talvex_monitor* raw = nullptr;
    const std::int64_t t = 1797940800000000;
    ASSERT_EQ(talvex_monitor_create_figures_n(&raw, "start", 5, t, 1000, 500, 600, &options),
              TALVEX_OK);
    const Monitor mon(raw);
    const std::string nul("a\0b", 3);
    struct Push {
        std::string msg;
        std::int64_t after_us; // from the checkpoint before
        double size, resident, peak;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Push> pushes = {
        {"load", 1500, 1100, 700, 800}, {nul, 20, 1100, 650, 800}, {"load", 2500, 1200, 900, 950},
        {nul, -5, 1200, nan, 950}, // a stamp earlier than the one before, a figure not read
        {"solve", 7, 1300, 950, 1000},
    };
    std::int64_t stamp = t;
    for (const Push& p : pushes) {
        stamp += p.after_us;
        ASSERT_EQ(talvex_push_figures_n(mon.get(), p.msg.data(), p.msg.size(), stamp, p.size,
                                        p.resident, p.peak),
                  TALVEX_OK);
    }

    std::size_t count = 0;
    ASSERT_EQ(talvex_count(mon.get(), &count), TALVEX_OK);
    ASSERT_EQ(count, pushes.size() + 1);
    stamp = t;
    for (std::size_t i = 1; i < count; ++i) {
        const Push& p = pushes[i - 1];
        stamp += p.after_us;
        talvex_checkpoint_info info;
        talvex_checkpoint_info_init(&info);
        ASSERT_EQ(talvex_at(mon.get(), static_cast<std::int32_t>(i), &info), TALVEX_OK);
        EXPECT_EQ(info.stamp_us, stamp);
        EXPECT_EQ(std::string(info.message, info.message_len), p.msg);
        EXPECT_EQ(info.size_kib, p.size);
        EXPECT_TRUE(info.resident_kib == p.resident ||
                    (std::isnan(info.resident_kib) && std::isnan(p.resident)));
        EXPECT_EQ(info.peak_kib, p.peak);
        EXPECT_TRUE(std::isnan(info.limit_used_kib)) << "the monitor does not follow a limit";
    }
    talvex_checkpoint_info last;
    talvex_checkpoint_info_init(&last);
    ASSERT_EQ(talvex_at(mon.get(), -1, &last), TALVEX_OK);
    EXPECT_EQ(std::string(last.message, last.message_len), "solve");

    // A caller of a later release, whose struct is longer: the stride is its size, and what
    // lies past this release's members is left alone.
    struct Later {
        talvex_phase_info info;
        double added;
    };
    std::vector<Later> phases(4);
    for (Later& p : phases) {
        talvex_phase_info_init(&p.info);
        p.info.size = sizeof(Later);
        p.added = -7;
    }
    std::size_t n = 0;
    ASSERT_EQ(talvex_phases(mon.get(), &phases[0].info, phases.size(), &n), TALVEX_OK);
    ASSERT_EQ(n, 3U);
    struct Want {
        std::string msg;
        std::uint64_t calls;
        std::int64_t total, min, max;
        double resident_change, peak;
    };
    const Want want[] = {
        {"load", 2, 4000, 1500, 2500, 200 + 250, 950},
        {nul, 2, 15, -5, 20, nan, 950},   // -50, then NaN - 900
        {"solve", 1, 7, 7, 7, nan, 1000}, // 950 - NaN
    };
    for (std::size_t i = 0; i < n; ++i) {
        const talvex_phase_info& got = phases[i].info;
        const Want& w = want[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(got.message, got.message_len), w.msg);
        EXPECT_EQ(got.calls, w.calls);
        EXPECT_EQ(got.untimed, 0U);
        EXPECT_EQ(got.total_us, w.total);
        EXPECT_EQ(got.min_us, w.min);
        EXPECT_EQ(got.max_us, w.max);
        EXPECT_TRUE(got.resident_change_kib == w.resident_change ||
                    (std::isnan(got.resident_change_kib) && std::isnan(w.resident_change)))
            << got.resident_change_kib;
        EXPECT_EQ(got.peak_kib, w.peak);
        EXPECT_EQ(phases[i].added, -7);
    }
    EXPECT_EQ(phases[3].info.message, nullptr) << "only as many as there are are written";

    // Fewer places than phases: the first ones, and the full count.
    talvex_phase_info one;
    talvex_phase_info_init(&one);
    ASSERT_EQ(talvex_phases(mon.get(), &one, 1, &n), TALVEX_OK);
    EXPECT_EQ(n, 3U);
    EXPECT_EQ(std::string(one.message, one.message_len), "load");
}

} // namespace

namespace {

// The regions through C: names of any bytes, the same figures and texts as the monitor's own
// C++ calls give, and each region's parent by its position.
TEST(CApiRegions, TheMonitorsRegionsAndTexts) {
    const std::int64_t t0 = 1797940800000000;
    talvex_options options;
    talvex_options_init(&options);
    options.peak = TALVEX_PEAK_EACH_STEP;
    talvex_monitor* made = nullptr;
    ASSERT_EQ(talvex_monitor_create_with(&made, "start", t0, &options), TALVEX_OK);
    const Monitor mon(made);
    const char odd[] = {'a', '\0', '/', '\n'};
    ASSERT_EQ(talvex_enter_n(mon.get(), "solve", 5, t0 + 10), TALVEX_OK);
    ASSERT_EQ(talvex_enter_n(mon.get(), odd, sizeof odd, t0 + 20), TALVEX_OK);
    ASSERT_EQ(talvex_push(mon.get(), "step", t0 + 30, -1, -1), TALVEX_OK);
    ASSERT_EQ(talvex_leave_n(mon.get(), odd, sizeof odd, t0 + 45), TALVEX_OK);
    ASSERT_EQ(talvex_enter_n(mon.get(), nullptr, 0, t0 + 50), TALVEX_OK);
    ASSERT_EQ(talvex_leave(mon.get(), t0 + 60), TALVEX_OK);
    ASSERT_EQ(talvex_leave_n(mon.get(), "solve", 5, t0 + 100), TALVEX_OK);
    ASSERT_EQ(talvex_enter_n(mon.get(), "write", 5, t0 + 110), TALVEX_OK);

    const TALVEX::Monitor& cxx = TALVEX::capi::monitor_of(*mon);
    EXPECT_EQ(fetch([&](char* buf, std::size_t cap, std::size_t* len) {
                  return talvex_regions_text(mon.get(), buf, cap, len);
              }),
              cxx.regions_text());
    for (std::int32_t i = -1; i < 7; ++i) {
        EXPECT_EQ(fetch([&](char* buf, std::size_t cap, std::size_t* len) {
                      return talvex_region_line(mon.get(), i, buf, cap, len);
                  }),
                  cxx.region_line(i));
    }
    const std::vector<TALVEX::Monitor::Region> want = cxx.regions();
    std::vector<talvex_region_info> got(want.size());
    for (talvex_region_info& info : got) {
        talvex_region_info_init(&info);
    }
    std::size_t n = 0;
    ASSERT_EQ(talvex_regions(mon.get(), got.data(), got.size(), &n), TALVEX_OK);
    ASSERT_EQ(n, 4U);
    const std::size_t parents[] = {SIZE_MAX, 0, 0, SIZE_MAX};
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const talvex_region_info& g = got[i];
        const TALVEX::Monitor::Region& w = want[i];
        EXPECT_EQ(std::string(g.name, g.name_len), w.path.back());
        EXPECT_EQ(g.depth + 1, w.path.size());
        EXPECT_EQ(g.parent, parents[i]);
        EXPECT_EQ(g.calls, w.calls);
        EXPECT_EQ(g.total_us, w.total_us);
        EXPECT_EQ(g.self_us, w.self_us);
        EXPECT_EQ(g.min_us, w.min_us);
        EXPECT_EQ(g.max_us, w.max_us);
        EXPECT_TRUE(g.resident_change_kib == w.resident_change_kib ||
                    (std::isnan(g.resident_change_kib) && std::isnan(w.resident_change_kib)));
        EXPECT_TRUE(g.peak_kib == w.peak_kib || (std::isnan(g.peak_kib) && std::isnan(w.peak_kib)));
        EXPECT_EQ(g.open, i == 3 ? 1 : 0);
    }
    EXPECT_EQ(std::string(got[1].name, got[1].name_len), std::string(odd, sizeof odd));
    EXPECT_EQ(got[0].total_us, 90);
    EXPECT_EQ(got[0].self_us, 90 - 25 - 10);
}

} // namespace
