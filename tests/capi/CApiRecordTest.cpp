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

// Asks twice, as a C caller would: a first call without a buffer yields the length, a second
// writes into a buffer of that length plus one for the NUL. The result is cut back to `len`, so
// callers compare text without the terminator.
template <class Write>
std::string fetch(Write write) {
    std::size_t len = 0;
    EXPECT_EQ(write(nullptr, 0, &len), TALVEX_OK);
    // The '?' fill is not a NUL, so the check of text[len] passes only if the call itself wrote
    // the terminator there.
    std::string text(len + 1, '?');
    EXPECT_EQ(write(&text[0], text.size(), nullptr), TALVEX_OK);
    EXPECT_EQ(text[len], '\0');
    text.resize(len);
    return text;
}

TEST(CApiRecord, HeadIsTheCppHead) {
    const char* keys[] = {"rank", "job", "quote\"d"};
    const char* values[] = {"0", "x", "caf\xc3\xa9\n"};
    // The count decides, not the arrays' size: with 2 given, the third label must stay out of the
    // head.
    const std::string two = fetch([&](char* buf, std::size_t cap, std::size_t* len) {
        return talvex_record_head(keys, values, 2, buf, cap, len);
    });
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

    // The NULL sits at index 1, so a count of 2 reaches it. The array serves first as the keys,
    // then as the values.
    const char* with_null[] = {"rank", nullptr};
    std::size_t len = 0;
    EXPECT_EQ(talvex_record_head(with_null, values, 2, nullptr, 0, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_record_head(keys, with_null, 2, nullptr, 0, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_record_head(nullptr, values, 1, nullptr, 0, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_record_head(keys, values, 2, nullptr, 4, &len), TALVEX_ERR_INVALID);
}

TEST(CApiRecord, LineIsTheCppLine) {
    talvex_monitor* mon = nullptr;
    ASSERT_EQ(talvex_monitor_create(&mon, "start", t0, 800, 480), TALVEX_OK);
    ASSERT_EQ(talvex_push(mon, "read", t0 + 500400, 920, 440), TALVEX_OK);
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
    // Worked from the figures pushed above: 920 - 800 = 120 for the size and 440 - 480 = -40 for
    // the resident figure. The literal pins the bytes themselves, which comparing the two
    // interfaces alone would not.
    EXPECT_EQ(line(1), R"({"checkpoint":1,"message":"read","stamp":"2026-12-22T12:00:00.500400",)"
                       R"("from_start_us":500400,"this_us":500400,"size_kib":920,)"
                       R"("resident_kib":440,"size_increment_kib":120,)"
                       R"("resident_increment_kib":-40})");
    // With three checkpoints, -3 to 2 name one each; -4 lies one before the first and must still
    // succeed with the C++ function's line, while 3 is out of range below.
    for (std::int32_t ind = -4; ind < 3; ++ind) {
        EXPECT_EQ(line(ind), TALVEX::record_line(em, ind)) << "index " << ind;
    }
    std::size_t len = 5;
    EXPECT_EQ(talvex_record_line(mon, 3, nullptr, 0, &len), TALVEX_ERR_RANGE);
    EXPECT_EQ(talvex_record_line(nullptr, 0, nullptr, 0, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(len, 5U);
    // Six bytes hold five characters and the NUL. Truncation still counts as success, and `len`
    // reports the full length rather than what fitted.
    char small[6];
    EXPECT_EQ(talvex_record_line(mon, 0, small, sizeof small, &len), TALVEX_OK);
    EXPECT_EQ(std::string(small), "{\"che");
    EXPECT_EQ(len, TALVEX::record_line(em, 0).size());
    talvex_monitor_free(mon);
}

} // namespace
