// The layout of libtalvex_mpi's exported types is part of its ABI: checkpoints() is inline and
// hosts index into the vectors it returns. This test holds the layout recorded for each
// SOVERSION; a change of any member makes it fail, and a new SOVERSION without its recorded
// layout does not compile. Change the types only together with TALVEX_MPI_SOVERSION (in the
// top CMakeLists.txt), and record the new layout here in the same commit.
#include <TALVEX/JobSummary.hpp>

#include "Access.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

using TALVEX::JobSummary;

namespace {

#if TALVEX_MPI_SOVERSION == 2
// libtalvex_mpi.so.2 (talvex 1.2.0).
namespace recorded {
struct Spread {
    double min;
    double mean;
    double max;
    double sum;
    int max_rank;
};
struct Checkpoint {
    std::string message;
    bool messages_agree;
    Spread from_start_ms;
    Spread this_ms;
    Spread size_kib;
    Spread resident_kib;
    double node_resident_kib_max;
    Spread peak_kib;
    double node_peak_kib_max;
};
struct Phase {
    std::string message;
    Spread total_ms;
    Spread calls;
    double imbalance;
};
struct JobSummary {
    int processes;
    int nodes;
    std::vector<Checkpoint> checkpoints;
    std::vector<Phase> phases;
    Spread peak_resident_kib;
    bool peak_log;
};
} // namespace recorded

// The same layout in bytes on LP64 Linux with libstdc++ (a 32-byte std::string).
constexpr std::size_t lp64_sizes[] = {40, 256, 120, 104};
constexpr std::size_t lp64_spread_offsets[] = {0, 8, 16, 24, 32};
constexpr std::size_t lp64_checkpoint_offsets[] = {0, 32, 40, 80, 120, 160, 200, 208, 248};
constexpr std::size_t lp64_phase_offsets[] = {0, 32, 72, 112};
constexpr std::size_t lp64_job_offsets[] = {0, 4, 8, 32, 56, 96};
#elif TALVEX_MPI_SOVERSION == 3
// libtalvex_mpi.so.3 (talvex 1.3.0): Spread::no_figure, Phase::untimed, the checkpoints' shares
// of the memory limit and the summary's flag of them are new.
namespace recorded {
struct Spread {
    double min;
    double mean;
    double max;
    double sum;
    int max_rank;
    int no_figure;
};
struct Checkpoint {
    std::string message;
    bool messages_agree;
    Spread from_start_ms;
    Spread this_ms;
    Spread size_kib;
    Spread resident_kib;
    double node_resident_kib_max;
    Spread peak_kib;
    double node_peak_kib_max;
    Spread limit_share;
    double node_limit_share_max;
    int limit_share_max_node;
};
struct Phase {
    std::string message;
    Spread total_ms;
    Spread calls;
    std::uint64_t untimed;
    double imbalance;
};
struct JobSummary {
    int processes;
    int nodes;
    std::vector<Checkpoint> checkpoints;
    std::vector<Phase> phases;
    Spread peak_resident_kib;
    bool peak_log;
    bool limits;
};
} // namespace recorded

// The same layout in bytes on LP64 Linux with libstdc++ (a 32-byte std::string).
constexpr std::size_t lp64_sizes[] = {40, 312, 128, 104};
constexpr std::size_t lp64_spread_offsets[] = {0, 8, 16, 24, 32, 36};
constexpr std::size_t lp64_checkpoint_offsets[] = {0,   32,  40,  80,  120, 160,
                                                   200, 208, 248, 256, 296, 304};
constexpr std::size_t lp64_phase_offsets[] = {0, 32, 72, 112, 120};
constexpr std::size_t lp64_job_offsets[] = {0, 4, 8, 32, 56, 96, 97};
#elif TALVEX_MPI_SOVERSION == 4
// libtalvex_mpi.so.4 (talvex 1.5.0): the regions (Region, and the summary's list
// of them) and the summary's spread of the ranks' own time are new; the other types are those
// of libtalvex_mpi.so.3.
namespace recorded {
struct Spread {
    double min;
    double mean;
    double max;
    double sum;
    int max_rank;
    int no_figure;
};
struct Checkpoint {
    std::string message;
    bool messages_agree;
    Spread from_start_ms;
    Spread this_ms;
    Spread size_kib;
    Spread resident_kib;
    double node_resident_kib_max;
    Spread peak_kib;
    double node_peak_kib_max;
    Spread limit_share;
    double node_limit_share_max;
    int limit_share_max_node;
};
struct Phase {
    std::string message;
    Spread total_ms;
    Spread calls;
    std::uint64_t untimed;
    double imbalance;
};
struct Region {
    std::vector<std::string> path;
    Spread calls;
    Spread total_ms;
    Spread self_ms;
    Spread resident_change_kib;
    Spread peak_kib;
    Spread limit_share;
    std::uint64_t untimed;
    double imbalance;
    int open;
};
struct JobSummary {
    int processes;
    int nodes;
    std::vector<Checkpoint> checkpoints;
    std::vector<Phase> phases;
    Spread peak_resident_kib;
    bool peak_log;
    bool limits;
    std::vector<Region> regions;
    Spread own_total_ms;
};
} // namespace recorded

// The same layout in bytes on LP64 Linux with libstdc++ (a 32-byte std::string).
constexpr std::size_t lp64_sizes[] = {40, 312, 128, 168, 288};
constexpr std::size_t lp64_spread_offsets[] = {0, 8, 16, 24, 32, 36};
constexpr std::size_t lp64_checkpoint_offsets[] = {0,   32,  40,  80,  120, 160,
                                                   200, 208, 248, 256, 296, 304};
constexpr std::size_t lp64_phase_offsets[] = {0, 32, 72, 112, 120};
constexpr std::size_t lp64_region_offsets[] = {0, 24, 64, 104, 144, 184, 224, 264, 272, 280};
constexpr std::size_t lp64_job_offsets[] = {0, 4, 8, 32, 56, 96, 97, 104, 128};
#else
#error "libtalvex_mpi has a new SOVERSION: record its layout here (and keep the old ones)"
#endif

template <class T>
std::size_t offset(const T& object, const void* member) {
    return static_cast<std::size_t>(static_cast<const char*>(member) -
                                    reinterpret_cast<const char*>(&object));
}

template <class C>
std::vector<std::size_t> checkpoint_offsets(const C& c) {
    return {
        offset(c, &c.message), offset(c, &c.messages_agree), offset(c, &c.from_start_ms),
            offset(c, &c.this_ms), offset(c, &c.size_kib), offset(c, &c.resident_kib),
            offset(c, &c.node_resident_kib_max), offset(c, &c.peak_kib),
            offset(c, &c.node_peak_kib_max),
#if TALVEX_MPI_SOVERSION >= 3
            offset(c, &c.limit_share), offset(c, &c.node_limit_share_max),
            offset(c, &c.limit_share_max_node)
#endif
    };
}

template <class S>
std::vector<std::size_t> spread_offsets(const S& s) {
    return {
        offset(s, &s.min), offset(s, &s.mean), offset(s, &s.max), offset(s, &s.sum),
            offset(s, &s.max_rank),
#if TALVEX_MPI_SOVERSION >= 3
            offset(s, &s.no_figure)
#endif
    };
}

template <class P>
std::vector<std::size_t> phase_offsets(const P& p) {
    return {
        offset(p, &p.message), offset(p, &p.total_ms), offset(p, &p.calls),
#if TALVEX_MPI_SOVERSION >= 3
            offset(p, &p.untimed),
#endif
            offset(p, &p.imbalance)
    };
}

#if TALVEX_MPI_SOVERSION >= 4
template <class R>
std::vector<std::size_t> region_offsets(const R& r) {
    return {offset(r, &r.path),
            offset(r, &r.calls),
            offset(r, &r.total_ms),
            offset(r, &r.self_ms),
            offset(r, &r.resident_change_kib),
            offset(r, &r.peak_kib),
            offset(r, &r.limit_share),
            offset(r, &r.untimed),
            offset(r, &r.imbalance),
            offset(r, &r.open)};
}
#endif

template <class T, std::size_t N>
std::vector<std::size_t> listed(const T (&table)[N]) {
    return std::vector<std::size_t>(std::begin(table), std::end(table));
}

TEST(JobSummaryLayout, MatchesTheLayoutRecordedForThisSoversion) {
    EXPECT_EQ(sizeof(JobSummary::Spread), sizeof(recorded::Spread));
    EXPECT_EQ(alignof(JobSummary::Spread), alignof(recorded::Spread));
    EXPECT_EQ(spread_offsets(JobSummary::Spread{}), spread_offsets(recorded::Spread{}));

    EXPECT_EQ(sizeof(JobSummary::Checkpoint), sizeof(recorded::Checkpoint));
    EXPECT_EQ(alignof(JobSummary::Checkpoint), alignof(recorded::Checkpoint));
    EXPECT_EQ(checkpoint_offsets(JobSummary::Checkpoint{}),
              checkpoint_offsets(recorded::Checkpoint{}));

    EXPECT_EQ(sizeof(JobSummary::Phase), sizeof(recorded::Phase));
    EXPECT_EQ(alignof(JobSummary::Phase), alignof(recorded::Phase));
    EXPECT_EQ(phase_offsets(JobSummary::Phase{}), phase_offsets(recorded::Phase{}));

#if TALVEX_MPI_SOVERSION >= 4
    EXPECT_EQ(sizeof(JobSummary::Region), sizeof(recorded::Region));
    EXPECT_EQ(alignof(JobSummary::Region), alignof(recorded::Region));
    EXPECT_EQ(region_offsets(JobSummary::Region{}), region_offsets(recorded::Region{}));
#endif

    EXPECT_EQ(sizeof(JobSummary), sizeof(recorded::JobSummary));
    EXPECT_EQ(alignof(JobSummary), alignof(recorded::JobSummary));
    const recorded::JobSummary mirror{};
    const std::vector<std::size_t> mirrored = {
        offset(mirror, &mirror.processes),
        offset(mirror, &mirror.nodes),
        offset(mirror, &mirror.checkpoints),
        offset(mirror, &mirror.phases),
        offset(mirror, &mirror.peak_resident_kib),
        offset(mirror, &mirror.peak_log),
#if TALVEX_MPI_SOVERSION >= 3
        offset(mirror, &mirror.limits),
#endif
#if TALVEX_MPI_SOVERSION >= 4
        offset(mirror, &mirror.regions),
        offset(mirror, &mirror.own_total_ms),
#endif
    };
    EXPECT_EQ(TALVEX::detail::JobSummaryAccess::member_offsets(), mirrored);
}

TEST(JobSummaryLayout, MatchesTheRecordedBytesOnLp64) {
    if (sizeof(void*) != 8 || sizeof(std::string) != 32) {
        GTEST_SKIP() << "the byte table is recorded for LP64 with a 32-byte std::string";
    }
    EXPECT_EQ(sizeof(JobSummary::Spread), lp64_sizes[0]);
    EXPECT_EQ(sizeof(JobSummary::Checkpoint), lp64_sizes[1]);
    EXPECT_EQ(sizeof(JobSummary::Phase), lp64_sizes[2]);
    EXPECT_EQ(sizeof(JobSummary), lp64_sizes[3]);
    EXPECT_EQ(spread_offsets(JobSummary::Spread{}), listed(lp64_spread_offsets));
    EXPECT_EQ(checkpoint_offsets(JobSummary::Checkpoint{}), listed(lp64_checkpoint_offsets));
    EXPECT_EQ(phase_offsets(JobSummary::Phase{}), listed(lp64_phase_offsets));
    EXPECT_EQ(TALVEX::detail::JobSummaryAccess::member_offsets(), listed(lp64_job_offsets));
#if TALVEX_MPI_SOVERSION >= 4
    EXPECT_EQ(sizeof(JobSummary::Region), lp64_sizes[4]);
    EXPECT_EQ(region_offsets(JobSummary::Region{}), listed(lp64_region_offsets));
#endif
}

} // namespace
