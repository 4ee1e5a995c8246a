// The C interface of the MPI companion against JobSummary: the same text from the same
// monitors, a Fortran handle as good as a C one, and statuses alike on every rank.
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/talvex_mpi.h>

#include "Ranks.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <cstdint>
#include <string>

using talvex_mpi_test::world_rank;

namespace {

// Rank r's monitor of `count` checkpoints, r hours after 2026-01-01 00:00 UTC, in C and in C++.
struct Monitors {
    talvex_monitor* c = nullptr;
    TALVEX::ExecMon cpp;

    Monitors(int r, int count)
        : cpp("start",
              TALVEX::TimeKeeper::ptime(boost::gregorian::date(2026, 1, 1),
                                        boost::posix_time::hours(r)),
              {1000.0 + r, 500}) {
        const std::int64_t t0 = 1767225600000000 + std::int64_t{3600000000} * r;
        EXPECT_EQ(talvex_monitor_create(&c, "start", t0, 1000.0 + r, 500), TALVEX_OK);
        for (int i = 1; i < count; ++i) {
            const std::int64_t step_us = 1000 * (100 + 50 * r) * i + 7;
            const std::string msg = "step " + std::to_string(i);
            cpp.tk.push(msg, cpp.tk.start_time() + boost::posix_time::microseconds(step_us));
            cpp.mu.push(msg, {2000.0 * i, 800.5 + r});
            EXPECT_EQ(talvex_push(c, msg.c_str(), t0 + step_us, 2000.0 * i, 800.5 + r), TALVEX_OK);
        }
    }
    ~Monitors() { talvex_monitor_free(c); }
    Monitors(const Monitors&) = delete;
    Monitors& operator=(const Monitors&) = delete;
};

std::string text_of(const talvex_job_summary* job) {
    std::size_t len = 0;
    EXPECT_EQ(talvex_job_summary_text(job, nullptr, 0, &len), TALVEX_OK);
    std::string text(len + 1, '?');
    EXPECT_EQ(talvex_job_summary_text(job, &text[0], text.size(), &len), TALVEX_OK);
    text.resize(len);
    return text;
}

// `text` without its "Peak resident: " line: each gather reads the peak anew, and it may have
// grown between two of them.
std::string without_peak(std::string text) {
    const std::size_t at = text.find("\nPeak resident: ");
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) {
        text.erase(at + 1, text.find('\n', at + 1) - at);
    }
    return text;
}

TEST(CApiJobSummary, TextIsTheCppText) {
    const Monitors mons(world_rank(), 4);
    const std::string expected = TALVEX::JobSummary::gather(mons.cpp, MPI_COMM_WORLD).text();
    const std::string expected_part = without_peak(expected);

    talvex_job_summary* job = nullptr;
    ASSERT_EQ(talvex_job_summary_gather(&job, mons.c, MPI_COMM_WORLD), TALVEX_OK);
    const std::string text = text_of(job);
    EXPECT_EQ(without_peak(text), expected_part);
    // A buffer too small gets the head of the text and its full length; the next, local call
    // gets the same text again.
    char small[10];
    std::size_t len = 0;
    EXPECT_EQ(talvex_job_summary_text(job, small, sizeof small, &len), TALVEX_OK);
    EXPECT_EQ(std::string(small), text.substr(0, sizeof small - 1));
    EXPECT_EQ(len, text.size());
    EXPECT_EQ(text_of(job), text);
    talvex_job_summary_free(job);

    talvex_job_summary* job_f = nullptr;
    ASSERT_EQ(talvex_job_summary_gather_f(&job_f, mons.c, MPI_Comm_c2f(MPI_COMM_WORLD)), TALVEX_OK);
    EXPECT_EQ(without_peak(text_of(job_f)), expected_part);
    talvex_job_summary_free(job_f);
}

TEST(CApiJobSummary, DifferentCountsGiveTheSameStatusOnEveryRank) {
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (size < 2) {
        GTEST_SKIP() << "needs two ranks";
    }
    const Monitors mons(world_rank(), 2 + world_rank() % 2);
    talvex_job_summary* job = reinterpret_cast<talvex_job_summary*>(&job);
    EXPECT_EQ(talvex_job_summary_gather(&job, mons.c, MPI_COMM_WORLD), TALVEX_ERR_MISMATCH);
    EXPECT_EQ(job, nullptr);
}

TEST(CApiJobSummary, NullArgumentsAreInvalidWithoutCommunicating) {
    const Monitors mons(world_rank(), 1);
    talvex_job_summary* job = nullptr;
    EXPECT_EQ(talvex_job_summary_gather(nullptr, mons.c, MPI_COMM_WORLD), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_job_summary_gather(&job, nullptr, MPI_COMM_WORLD), TALVEX_ERR_INVALID);
    EXPECT_EQ(job, nullptr);
    std::size_t len = 0;
    EXPECT_EQ(talvex_job_summary_text(nullptr, nullptr, 0, &len), TALVEX_ERR_INVALID);
    talvex_job_summary_free(nullptr);
    // Every rank got here without a collective: the next gather still pairs up.
    ASSERT_EQ(talvex_job_summary_gather(&job, mons.c, MPI_COMM_WORLD), TALVEX_OK);
    EXPECT_EQ(talvex_job_summary_text(job, nullptr, 1, &len), TALVEX_ERR_INVALID);
    talvex_job_summary_free(job);
}

// A phase's total beyond 64 bits of microseconds on one rank is a figure the gather cannot
// carry: TALVEX_ERR_RANGE on every rank (it was once reported as a mismatch), and the next
// gather still pairs up. A communicator that is MPI_COMM_NULL is an invalid argument, found
// before any communication.
TEST(CApiJobSummary, StatusesOfTheGather) {
    const int last = talvex_mpi_test::world_size() - 1;
    // Steps of centuries, back and forth, on the last rank; steps of a microsecond elsewhere.
    const std::int64_t year_1400 = -17987443200000000; // 1400-01-01
    const std::int64_t year_9999 = 253402214400000000; // 9999-12-31
    talvex_monitor* mon = nullptr;
    const bool far = world_rank() == last;
    ASSERT_EQ(talvex_monitor_create(&mon, "start", far ? year_1400 : 0, 1, 1), TALVEX_OK);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(talvex_push(mon, "forth", far ? year_9999 : 2 * i + 1, 1, 1), TALVEX_OK);
        ASSERT_EQ(talvex_push(mon, "back", far ? year_1400 : 2 * i + 2, 1, 1), TALVEX_OK);
    }
    struct Case {
        const char* what;
        MPI_Comm comm;
        int status;
    };
    const Case cases[] = {
        {"a phase total beyond 64 bits on the last rank", MPI_COMM_WORLD, TALVEX_ERR_RANGE},
        {"MPI_COMM_NULL", MPI_COMM_NULL, TALVEX_ERR_INVALID},
    };
    for (const Case& c : cases) {
        talvex_job_summary* job = reinterpret_cast<talvex_job_summary*>(&job);
        const int status = talvex_job_summary_gather(&job, mon, c.comm);
        EXPECT_EQ(status, c.status) << c.what << ": " << talvex_strerror(status);
        EXPECT_EQ(job, nullptr) << c.what;
    }
    talvex_monitor_free(mon);
    const Monitors mons(world_rank(), 2);
    talvex_job_summary* job = nullptr;
    ASSERT_EQ(talvex_job_summary_gather(&job, mons.c, MPI_COMM_WORLD), TALVEX_OK);
    talvex_job_summary_free(job);
}

} // namespace
