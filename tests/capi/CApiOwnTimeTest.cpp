// talvex_set_clock: a fake clock that the monitor's own calls move on (each call a known cost),
// through every C call that records, a checkpoint's report text included. The phases, regions
// and texts come out at the host's kernel times, the record's lines carry the calls' own time
// and the summary and talvex_own_total_us() the total.
#include <TALVEX/talvex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

struct MonitorFree {
    void operator()(talvex_monitor* mon) const { talvex_monitor_free(mon); }
};

// The fake time in nanoseconds: the first of each call's two readings moves it on by the call's
// cost.
struct FakeTime {
    std::int64_t now_ns = 0;
    std::int64_t cost_ns = 0;
    std::uint64_t readings = 0;
};

std::int64_t read_fake(void* context) {
    FakeTime& fake = *static_cast<FakeTime*>(context);
    const std::int64_t t = fake.now_ns;
    // The parity of the count pairs the readings: reading 0 opens a call and moves the time on,
    // reading 1 closes it. A monitor call that read the clock an odd number of times would shift
    // the pairing for the calls after it.
    if (fake.readings++ % 2 == 0) {
        fake.now_ns += fake.cost_ns;
    }
    return t;
}

// Asks for the length with no buffer first, then fetches into room for the text and its
// terminator. This suits writers that record nothing, since the call runs twice.
std::string text_of(int (*write)(const talvex_monitor*, char*, size_t, size_t*),
                    const talvex_monitor* mon) {
    std::size_t len = 0;
    EXPECT_EQ(write(mon, nullptr, 0, &len), TALVEX_OK);
    std::string text(len + 1, '\0');
    EXPECT_EQ(write(mon, &text[0], text.size(), &len), TALVEX_OK);
    text.resize(len);
    return text;
}

std::int64_t own_member(const std::string& line) {
    const std::size_t at = line.find("\"own_us\":");
    // The 9 skips the quoted key and its colon, and stoll stops at the first character after the
    // number. A line without the member gives -1, which would put the sum over the lines off.
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + 9));
}

enum class Record { push, checkpoint_with_text };

struct Case {
    const char* name;
    std::int64_t cost_ns;
    Record how;
    int iterations;
};

// GoogleTest finds this overload by the argument's type and prints the name where it would
// otherwise dump the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CApiOwnTime : public ::testing::TestWithParam<Case> {};

TEST_P(CApiOwnTime, PhasesRegionsAndRecordLeaveTheCallsOut) {
    const Case& c = GetParam();
    FakeTime fake;
    fake.cost_ns = c.cost_ns;
    const std::int64_t t0 = 1797940800000000;
    // Rounds the fake time to the nearest microsecond: after one call of 3700 ns the host stamps
    // t0 + 4, as (3700 + 500) / 1000 is 4. The capture is by reference, so the stamp follows the
    // time as it moves.
    const auto stamp = [&] { return t0 + (fake.now_ns + 500) / 1000; };
    talvex_monitor* raw = nullptr;
    ASSERT_EQ(talvex_monitor_create(&raw, "start", stamp(), 1000, 500), TALVEX_OK);
    const std::unique_ptr<talvex_monitor, MonitorFree> mon(raw);
    EXPECT_EQ(talvex_set_clock(mon.get(), nullptr, &fake), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_set_clock(nullptr, read_fake, &fake), TALVEX_ERR_INVALID);
    ASSERT_EQ(talvex_set_clock(mon.get(), read_fake, &fake), TALVEX_OK);

    constexpr std::int64_t solve_us = 250;
    constexpr std::int64_t spmv_us = 90;
    char buf[512];
    std::size_t len = 0;
    int calls = 0;
    for (int i = 0; i < c.iterations; ++i) {
        ASSERT_EQ(talvex_enter_n(mon.get(), "solve", 5, stamp()), TALVEX_OK);
        // The host's own work, outside the monitor's calls. With calls of 6000 ns an iteration
        // takes 5 * 6 + 250 + 90 = 370 us on the fake clock, of which the phase must show 340.
        fake.now_ns += solve_us * 1000;
        ASSERT_EQ(talvex_enter_figures_n(mon.get(), "spmv", 4, stamp(), 1000, 500, 0), TALVEX_OK);
        fake.now_ns += spmv_us * 1000;
        ASSERT_EQ(talvex_leave_figures_n(mon.get(), "spmv", 4, stamp(), 1000, 500, 0), TALVEX_OK);
        ASSERT_EQ(talvex_leave(mon.get(), stamp()), TALVEX_OK);
        if (c.how == Record::push) {
            ASSERT_EQ(talvex_push_n(mon.get(), "iter", 4, stamp(), 1000, 500), TALVEX_OK);
        } else {
            ASSERT_EQ(talvex_checkpoint_n(mon.get(), "iter", 4, stamp(), 1000, 500, buf, sizeof buf,
                                          &len),
                      TALVEX_OK);
        }
        calls += 5;
    }
    const auto n = static_cast<std::int64_t>(c.iterations);

    talvex_phase_info phase;
    talvex_phase_info_init(&phase);
    ASSERT_EQ(talvex_phases(mon.get(), &phase, 1, &len), TALVEX_OK);
    EXPECT_EQ(phase.total_us, n * (solve_us + spmv_us));
    EXPECT_EQ(phase.max_us, solve_us + spmv_us);

    talvex_region_info regions[2];
    talvex_region_info_init(&regions[0]);
    talvex_region_info_init(&regions[1]);
    ASSERT_EQ(talvex_regions(mon.get(), regions, 2, &len), TALVEX_OK);
    ASSERT_EQ(len, 2U);
    EXPECT_EQ(regions[0].total_us, n * (solve_us + spmv_us));
    EXPECT_EQ(regions[0].self_us, n * solve_us);
    EXPECT_EQ(regions[1].total_us, n * spmv_us);
    EXPECT_EQ(regions[1].min_us, spmv_us);

    // Twenty calls of 6000 ns give 120 us, and 2500 of 3700 ns give 9250. The sum is rounded once,
    // at the end; rounding each 3.7 to 4 would give 10000.
    const std::int64_t total_us = (calls * c.cost_ns + 500) / 1000;
    std::int64_t own_total = -1;
    ASSERT_EQ(talvex_own_total_us(mon.get(), &own_total), TALVEX_OK);
    EXPECT_EQ(own_total, total_us);
    const std::string summary = text_of(talvex_summary, mon.get());
    EXPECT_NE(summary.find("\nOwn time: "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" ms in " + std::to_string(calls) +
                           " calls, left out of every step "
                           "and region\n"),
              std::string::npos)
        << summary;

    // The last leave line's call time is net, and its own_us is the call before it.
    const std::int64_t boundaries = 4 * n;
    // An iteration's boundaries are enter solve, enter spmv, leave spmv, leave solve, so the last
    // spmv leave is second from the end: index 14 of 0 to 15 for four iterations.
    ASSERT_EQ(talvex_region_line(mon.get(), static_cast<std::int32_t>(boundaries - 2), buf,
                                 sizeof buf, &len),
              TALVEX_OK);
    const std::string leave(buf, len);
    EXPECT_NE(leave.find("\"us\":" + std::to_string(spmv_us) + ","), std::string::npos) << leave;
    // For 3700 ns this is 3, and a line may carry 3 or 4, since whole microseconds still have to
    // add up to the total.
    const std::int64_t lo = c.cost_ns / 1000;
    const std::int64_t own = own_member(leave);
    EXPECT_TRUE(own == lo || own == lo + 1) << leave;

    // The sum over the lines and the end line is the total.
    std::int64_t sum = 0;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(boundaries); ++i) {
        ASSERT_EQ(talvex_region_line(mon.get(), i, buf, sizeof buf, &len), TALVEX_OK);
        sum += own_member(std::string(buf, len));
    }
    // Starts at 1 because checkpoint 0 was recorded before the clock was set. A line carries the
    // call before it, so the end line brings in the last push or checkpoint.
    for (std::int32_t i = 1; i <= static_cast<std::int32_t>(n); ++i) {
        ASSERT_EQ(talvex_record_line(mon.get(), i, buf, sizeof buf, &len), TALVEX_OK);
        sum += own_member(std::string(buf, len));
    }
    ASSERT_EQ(talvex_end(mon.get(), stamp(), buf, sizeof buf, &len), TALVEX_OK);
    const std::string end(buf, len);
    sum += own_member(end);
    EXPECT_EQ(sum, total_us);
    EXPECT_NE(end.find(",\"own_total_us\":" + std::to_string(total_us) + "}"), std::string::npos)
        << end;
}

// One cost is a whole number of microseconds, the other leaves a fraction that must neither pile
// up nor vanish over 2500 calls.
INSTANTIATE_TEST_SUITE_P(Cases, CApiOwnTime,
                         ::testing::Values(Case{"pushes", 6000, Record::push, 4},
                                           Case{"checkpoints_with_text_rounded", 3700,
                                                Record::checkpoint_with_text, 500}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
