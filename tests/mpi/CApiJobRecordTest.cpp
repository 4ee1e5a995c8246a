// The C interface of the job record against JobSummary::record().
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/talvex_mpi.h>

#include <gtest/gtest.h>

#include <mpi.h>

#include <cstdint>
#include <string>

namespace {

// `record` without its peak line: each gather reads the peak anew, and it may have grown
// between two of them.
std::string without_peak(std::string record) {
    // The leading newline ties the match to the start of a line, so the peak line must have
    // another line before it.
    const std::size_t at = record.find("\n{\"peak_resident_kib\":");
    EXPECT_NE(at, std::string::npos) << record;
    if (at != std::string::npos) {
        // Erases from after the first newline through the line's own: with newlines at 10 and 50,
        // the 40 characters 11 to 50 go and the neighbouring lines stay whole.
        record.erase(at + 1, record.find('\n', at + 1) - at);
    }
    return record;
}

TEST(CApiJobSummary, RecordIsTheCppRecord) {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // The same instant as `start` below, in microseconds since 1970; both monitors need equal
    // times and figures for the records to match.
    const std::int64_t t0 = 1767225600000000 + std::int64_t{3600000000} * rank;
    talvex_monitor* mon = nullptr;
    ASSERT_EQ(talvex_monitor_create(&mon, "start", t0, 1000.0 + rank, 500), TALVEX_OK);
    ASSERT_EQ(talvex_push(mon, "solve", t0 + 150007 * (rank + 1), 2000, 800.5 + rank), TALVEX_OK);
    using namespace boost::posix_time;
    const ptime start(boost::gregorian::date(2026, 1, 1), hours(rank));
    TALVEX::ExecMon em("start", start, {1000.0 + rank, 500});
    em("solve", start + microseconds(150007 * (rank + 1)), {2000, 800.5 + rank});
    // Gathering is collective, so every rank makes this gather and the C one in the same order.
    const std::string expected = TALVEX::JobSummary::gather(em, MPI_COMM_WORLD).record();

    talvex_job_summary* job = nullptr;
    ASSERT_EQ(talvex_job_summary_gather(&job, mon, MPI_COMM_WORLD), TALVEX_OK);
    std::size_t len = 0;
    // A null buffer of size 0 asks for the length alone, which leaves out the terminating null.
    ASSERT_EQ(talvex_job_summary_record(job, nullptr, 0, &len), TALVEX_OK);
    std::string text(len + 1, '?');
    ASSERT_EQ(talvex_job_summary_record(job, &text[0], text.size(), &len), TALVEX_OK);
    text.resize(len);
    EXPECT_EQ(without_peak(text), without_peak(expected));
    // Searching back from position 0 can match only at the very start.
    EXPECT_EQ(text.rfind("{\"talvex\":\"job\",\"version\":1,", 0), 0U) << text;
    EXPECT_EQ(talvex_job_summary_record(nullptr, nullptr, 0, &len), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_job_summary_record(job, nullptr, 3, &len), TALVEX_ERR_INVALID);
    talvex_job_summary_free(job);
    talvex_monitor_free(mon);
}

} // namespace
