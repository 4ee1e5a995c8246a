#ifndef TALVEX_TESTS_MPI_RANKS_HPP
#define TALVEX_TESTS_MPI_RANKS_HPP

// Shared by the MPI tests: this rank and the job's size, stamps of a clock that starts
// elsewhere on every rank, and the spread of a figure over the ranks by a plain loop, the model
// the gathered spreads are checked against.
#include <TALVEX/JobSummary.hpp>

#include <gtest/gtest.h>

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace talvex_mpi_test {

inline int world_rank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

inline int world_size() {
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

/// 2026-01-01 00:00 plus `hours` and `us`: every rank's clock starts elsewhere.
inline TALVEX::TimeKeeper::ptime stamp(int hours, std::int64_t us) {
    return TALVEX::TimeKeeper::ptime(boost::gregorian::date(2026, 1, 1),
                                     boost::posix_time::hours(hours) +
                                         boost::posix_time::microseconds(us));
}

/// The spread of values[r] over the ranks that have one (NaN is none), divided by `scale`;
/// ties go to the lowest rank.
inline TALVEX::JobSummary::Spread model_spread(const std::vector<double>& values,
                                               double scale = 1) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TALVEX::JobSummary::Spread s{nan, nan, nan, 0, -1, 0};
    for (std::size_t r = 0; r < values.size(); ++r) {
        if (std::isnan(values[r])) {
            ++s.no_figure;
            continue;
        }
        if (s.max_rank < 0 || values[r] < s.min) {
            s.min = values[r];
        }
        if (s.max_rank < 0 || values[r] > s.max) {
            s.max = values[r];
            s.max_rank = static_cast<int>(r);
        }
        s.sum += values[r];
    }
    if (s.max_rank < 0) {
        return {nan, nan, nan, nan, -1, s.no_figure};
    }
    s.mean = s.sum / static_cast<double>(values.size() - static_cast<std::size_t>(s.no_figure));
    return {s.min / scale, s.mean / scale, s.max / scale, s.sum / scale, s.max_rank, s.no_figure};
}

/// Compares two spreads; NaN equals NaN.
inline void expect_spread(const TALVEX::JobSummary::Spread& got,
                          const TALVEX::JobSummary::Spread& want, const std::string& what) {
    const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    EXPECT_PRED2(same, got.min, want.min) << what;
    if (std::isnan(want.mean)) {
        EXPECT_TRUE(std::isnan(got.mean)) << what << ": mean " << got.mean;
    } else {
        EXPECT_DOUBLE_EQ(got.mean, want.mean) << what;
    }
    EXPECT_PRED2(same, got.max, want.max) << what;
    EXPECT_PRED2(same, got.sum, want.sum) << what;
    EXPECT_EQ(got.max_rank, want.max_rank) << what;
    EXPECT_EQ(got.no_figure, want.no_figure) << what;
}

} // namespace talvex_mpi_test

#endif // TALVEX_TESTS_MPI_RANKS_HPP
