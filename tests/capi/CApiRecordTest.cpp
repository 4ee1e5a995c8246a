// The C interface of the per-process record against record_head() and record_line().
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Record.hpp>
#include <TALVEX/talvex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// 2026-12-22 12:00 UTC in microseconds since 1970.
constexpr std::int64_t t0 = 1797940800000000;

// Fetches in two calls, length then text, so it suits writers that record nothing. The '?' fill
// makes the check of text[len] prove that the writer put the terminator there, and the null length
// pointer in the second call shows that the length is optional.
template <class Write>
std::string fetch(Write write) {
    std::size_t len = 0;
    EXPECT_EQ(write(nullptr, 0, &len), TALVEX_OK);
    std::string text(len + 1, '?');
    EXPECT_EQ(write(&text[0], text.size(), nullptr), TALVEX_OK);
    EXPECT_EQ(text[len], '\0');
    text.resize(len);
    return text;
}

// The text a call that records writes, from one call with room enough (a second call would
// record again).
template <class Write>
std::string fetch_once(Write write) {
    char buf[4096];
    std::size_t len = 0;
    EXPECT_EQ(write(buf, sizeof buf, &len), TALVEX_OK);
    // The length counts the whole text even when it is cut, so one below the buffer's size means
    // that nothing was lost.
    EXPECT_LT(len, sizeof buf);
    return std::string(buf, len);
}

TEST(CApiRecord, HeadIsTheCppHead) {
    const char* keys[] = {"rank", "job", "quote\"d"};
    const char* values[] = {"0", "x", "caf\xc3\xa9\n"};
    const std::string two = fetch([&](char* buf, std::size_t cap, std::size_t* len) {
        return talvex_record_head(keys, values, 2, buf, cap, len);
    });
    // The count of 2 keeps the third pair out. The literal fixes the members' order and spelling
    // without help from the C++ side.
    EXPECT_EQ(two, R"({"talvex":"record","version":1,"labels":{"rank":"0","job":"x"}})");
    const std::string three = fetch([&](char* buf, std::size_t cap, std::size_t* len) {
        return talvex_record_head(keys, values, 3, buf, cap, len);
    });
    EXPECT_EQ(three,
              TALVEX::record_head({{"rank", "0"}, {"job", "x"}, {"quote\"d", "caf\xc3\xa9\n"}}));
    const std::string none = fetch([&](char* buf, std::size_t cap, std::size_t* len) {
        return talvex_record_head(nullptr, nullptr, 0, buf, cap, len);
    });
    EXPECT_EQ(none, TALVEX::record_head());

    const char* with_null[] = {"rank", nullptr};
    std::size_t len = 0;
    EXPECT_EQ(talvex_record_head(with_null, values, 2, nullptr, 0, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_record_head(keys, with_null, 2, nullptr, 0, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_record_head(nullptr, values, 1, nullptr, 0, &len), TALVEX_ERR_INVALID);
    // A null buffer is allowed with capacity 0, as a request for the length, but not with room
    // claimed.
    EXPECT_EQ(talvex_record_head(keys, values, 2, nullptr, 4, &len), TALVEX_ERR_INVALID);
}

TEST(CApiRecord, LineIsTheCppLine) {
    talvex_monitor* mon = nullptr;
    ASSERT_EQ(talvex_monitor_create(&mon, "start", t0, 800, 480), TALVEX_OK);
    ASSERT_EQ(talvex_push(mon, "read", t0 + 500400, 920, 440), TALVEX_OK);
    // A fraction and a figure far beyond 64-bit integers, so that both interfaces have to format
    // the same doubles alike.
    ASSERT_EQ(talvex_push(mon, "half", t0 + 600000, 920.5, 1e300), TALVEX_OK);
    using namespace boost::posix_time;
    const ptime start(boost::gregorian::date(2026, 12, 22), hours(12));
    TALVEX::ExecMon em("start", start, {800, 480});
    em("read", start + microseconds(500400), {920, 440});
    em("half", start + microseconds(600000), {920.5, 1e300});

    const auto line = [&](std::int32_t ind) {
        return fetch([&](char* buf, std::size_t cap, std::size_t* len) {
            return talvex_record_line(mon, ind, buf, cap, len);
        });
    };
    // Worked by hand: 920 - 800 is an increment of 120, 440 - 480 one of -40, and 500400 us is
    // .500400 s after noon.
    EXPECT_EQ(line(1), R"({"checkpoint":1,"message":"read","stamp":"2026-12-22T12:00:00.500400",)"
                       R"("from_start_us":500400,"this_us":500400,"size_kib":920,)"
                       R"("resident_kib":440,"size_increment_kib":120,)"
                       R"("resident_increment_kib":-40})");
    // Index -1 is the last of the three checkpoints, and 2 is the same one from the front. -4 lies
    // before the first and is still answered with TALVEX_OK and the C++ text, while 3 below is out
    // of range.
    for (std::int32_t ind = -4; ind < 3; ++ind) {
        EXPECT_EQ(line(ind), TALVEX::record_line(em, ind)) << "index " << ind;
    }
    // The 5 is a mark that has to survive both failing calls.
    std::size_t len = 5;
    EXPECT_EQ(talvex_record_line(mon, 3, nullptr, 0, &len), TALVEX_ERR_RANGE);
    EXPECT_EQ(talvex_record_line(nullptr, 0, nullptr, 0, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(len, 5U);
    char small[6];
    // Six bytes hold five characters and the terminator. A cut text still returns TALVEX_OK, so a
    // caller has to compare the length with its room.
    EXPECT_EQ(talvex_record_line(mon, 0, small, sizeof small, &len), TALVEX_OK);
    EXPECT_EQ(std::string(small), "{\"che");
    EXPECT_EQ(len, TALVEX::record_line(em, 0).size());
    talvex_monitor_free(mon);
}

// One call records the checkpoint and writes what the separate calls write for it: its record
// line, then the begin line of the next step at its stamp, each with a line break; with no
// next message only the record line. Messages are any bytes, escaped alike.
TEST(CApiRecord, CheckpointRecordIsTheRecordLineAndTheNextBeginLine) {
    talvex_options options;
    talvex_options_init(&options);
    options.peak = TALVEX_PEAK_SO_FAR;
    talvex_monitor* one = nullptr;   // by the one call
    talvex_monitor* apart = nullptr; // by the separate calls
    ASSERT_EQ(talvex_monitor_create_figures_n(&one, "start", 5, t0, 800, 480, 500, &options),
              TALVEX_OK);
    ASSERT_EQ(talvex_monitor_create_figures_n(&apart, "start", 5, t0, 800, 480, 500, &options),
              TALVEX_OK);
    // The length is passed so that the bytes after the NUL belong to the message.
    const std::string odd("a \"quoted\"\0\xff\n step", 17);
    struct Case {
        std::string msg;
        const char* next; // NULL: no begin line
        std::size_t next_len;
        double size_kib, resident_kib;
    };
    // "" and NULL differ: the empty next message still gets a begin line, NULL gets none. Figures
    // of -1 ask the monitor to measure.
    const Case cases[] = {
        {"setup", "call", 4, 920, 440},  {odd, odd.data(), odd.size(), 1000.5, 1e300},
        {"teardown", "", 0, 900, 400},   {"last", nullptr, 0, 900, 400},
        {"measured", "next", 4, -1, -1},
    };
    std::int64_t stamp = t0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        stamp += 1250;
        const std::string written = fetch_once([&](char* buf, std::size_t cap, std::size_t* len) {
            return talvex_checkpoint_record_n(one, c.msg.data(), c.msg.size(), stamp, c.size_kib,
                                              c.resident_kib, c.next, c.next_len, buf, cap, len);
        });
        ASSERT_EQ(
            talvex_push_n(apart, c.msg.data(), c.msg.size(), stamp, c.size_kib, c.resident_kib),
            TALVEX_OK);
        // The measured figures differ from monitor to monitor: the record line is the one
        // monitor's own.
        std::string want = fetch([&](char* buf, std::size_t cap, std::size_t* len) {
            return talvex_record_line(c.size_kib < 0 ? one : apart, -1, buf, cap, len);
        });
        want += "\n";
        if (c.next != nullptr) {
            want += fetch([&](char* buf, std::size_t cap, std::size_t* len) {
                // Called after the push, so that the line has the number of the step after the one
                // just recorded.
                return talvex_begin_n(apart, c.next, c.next_len, stamp, buf, cap, len);
            });
            want += "\n";
        }
        EXPECT_EQ(written, want);
    }
    std::size_t count = 0;
    ASSERT_EQ(talvex_count(one, &count), TALVEX_OK);
    // The first checkpoint and the five cases make 6, numbered 0 to 5; "x" becomes 6, hence the 7
    // in its begin line.
    EXPECT_EQ(count, 6U);
    EXPECT_NE(
        fetch_once([&](char* buf, std::size_t cap, std::size_t* len) {
            return talvex_checkpoint_record_n(one, "x", 1, t0 + 9000, 1, 2, "y", 1, buf, cap, len);
        }).find("\n{\"begin\":7,\"message\":\"y\",\"stamp\":\"2026-12-22T12:00:00.009000\"}\n"),
        std::string::npos);

    // Lines that do not fit: recorded all the same, cut as snprintf cuts, the length whole.
    char small[8];
    std::size_t len = 0;
    EXPECT_EQ(talvex_checkpoint_record_n(one, "cut", 3, t0 + 10000, 1, 2, "on", 2, small,
                                         sizeof small, &len),
              TALVEX_OK);
    EXPECT_EQ(std::string(small), "{\"check");
    ASSERT_EQ(talvex_count(one, &count), TALVEX_OK);
    EXPECT_EQ(count, 8U);
    const std::string line = fetch([&](char* buf, std::size_t cap, std::size_t* n) {
        return talvex_record_line(one, -1, buf, cap, n);
    });
    // talvex_begin_n adds no checkpoint, so it can be asked after the fact for the same step at
    // the same stamp.
    const std::string begin = fetch([&](char* buf, std::size_t cap, std::size_t* n) {
        return talvex_begin_n(one, "on", 2, t0 + 10000, buf, cap, n);
    });
    EXPECT_EQ(len, line.size() + 1 + begin.size() + 1);
    // The length alone, with no buffer.
    EXPECT_EQ(
        talvex_checkpoint_record_n(one, "cut", 3, t0 + 11000, 1, 2, nullptr, 0, nullptr, 0, &len),
        TALVEX_OK);
    // Equal to the earlier line's length because the numbers keep their digits: checkpoint 7
    // becomes 8, 10000 us from the start becomes 11000, and the step is 1000 us both times.
    EXPECT_EQ(len, line.size() + 1);
    talvex_monitor_free(one);
    talvex_monitor_free(apart);
}

} // namespace
