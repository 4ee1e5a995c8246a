// The job summary's text and record from known spreads, byte for byte: with peak figures and
// phases of fractional figures no gather gives, means that need rounding, messages that
// differ and need escaping. Nothing here communicates; every rank checks the same bytes.
#include <TALVEX/JobSummary.hpp>

#include "Access.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

using TALVEX::JobSummary;
using TALVEX::detail::JobSummaryAccess;

namespace {

using Spread = JobSummary::Spread;

// Spread's values run min, mean, max, sum, max_rank, no_figure. A max_rank of 0 with no_figure 0
// means every rank had a figure of 0 and the tie went to rank 0, so it prints as "(rank 0)". This
// differs from a spread without figures, whose max_rank is -1.
const Spread zero{0, 0, 0, 0, 0, 0};
// The sum agrees with the mean for three processes: 596508 / 3 = 198836. Keep the two in step when
// changing either, since the text's mean follows the sum and the process count.
const Spread sizes{192976, 198836, 204696, 596508, 2, 0};

// Builds the job that both byte-for-byte tests render, so a change to a figure here has to be
// carried into the expected text and the expected record alike.
JobSummary three_ranks_with_peaks_and_phases() {
    // The quotes and the tab show where the two outputs part: the text prints them raw, while the
    // record writes them as \" and \t to stay valid JSON.
    const std::string work = "say \"hi\"\tnow";
    // Positional initialisers: message, whether the ranks' messages agree, time from the start,
    // time of this step, size, resident size, the fullest node's resident sum, peak, and the bound
    // on a node's peak. With all three ranks on one node, the node figures equal the job sums,
    // 66874 and 67100. The limit figures are left to their defaults, and no limit part appears in
    // either output.
    std::vector<JobSummary::Checkpoint> checkpoints = {
        {"start",
         true,
         zero,
         zero,
         sizes,
         {16424, 66874.0 / 3, 28145, 66874, 2, 0},
         66874,
         {16500, 67100.0 / 3, 28200, 67100, 2, 0},
         67100},
        {work,
         false,
         {1000.001, 2000.001, 3000.002, 6000.003, 2, 0},
         {1000.001, 2000.001, 3000.002, 6000.003, 2, 0},
         sizes,
         {0, 2.0 / 3, 2, 2, 2, 0},
         2,
         {4474208, 4474208, 4474208, 13422624, 0, 0},
         13422624},
    };
    // Each phase holds its name, total milliseconds, calls, untimed steps and imbalance, the last
    // being max over mean: 6 / 5 = 1.2 for "read" and 8 / 7.5 for "solve". The order given is
    // deliberately not the order of the text, which puts "solve" first with its mean of 7.5.
    // "read" and "write" tie on mean and sum (5 and 15) though not on max, so sorting by max would
    // not exercise the tie.
    std::vector<JobSummary::Phase> phases = {
        {"read", {4, 5, 6, 15, 2, 0}, {1, 1, 1, 3, 0, 0}, 0, 1.2},
        {"solve", {7, 7.5, 8, 22.5, 2, 0}, {2, 8.0 / 3, 3, 8, 1, 0}, 0, 8 / 7.5},
        {"write",
         {5, 5, 5, 15, 0, 0},
         {1, 1, 1, 3, 0, 0},
         0,
         1}, // ties with "read": stays after it
    };
    // The arguments are the process count, the node count, the checkpoints, the phases, the spread
    // of the processes' own peaks, and whether a peak log was gathered. That last flag turns on
    // the peak parts of the text and the "peak_log" member of the record.
    return JobSummaryAccess::make(3, 1, std::move(checkpoints), std::move(phases),
                                  {16600, 22400, 28300, 67200, 2, 0}, true);
}

TEST(JobSummaryText, WithPeaksAndPhasesToTheByte) {
    // Thirds show the text's rounding to three decimals: 66874 / 3 becomes 22291.333 and 67100 / 3
    // becomes 22366.667, while whole KiB figures print without decimals. Milliseconds carry three
    // decimals even when whole. A phase's calls are given as min/max only, so "solve" reads 2/3
    // and its mean of 8 / 3 is not shown.
    EXPECT_EQ(three_ranks_with_peaks_and_phases().text(),
              "Job summary: 3 processes on 1 node\n"
              "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank "
              "holding the max.\n"
              "TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) "
              "start\n"
              "MEM: res=16424/22291.333/28145K (rank 2), size=192976/198836/204696K (rank 2), "
              "peak=16500/22366.667/28200K (rank 2), job: res=66874K, size=596508K, fullest "
              "node: res=66874K, node peak at most 67100K start\n"
              "TICK: 1000.001/2000.001/3000.002 ms (this: 1000.001/2000.001/3000.002 ms, "
              "longest step: rank 2) (messages differ across ranks) say \"hi\"\tnow\n"
              "MEM: res=0/0.667/2K (rank 2), size=192976/198836/204696K (rank 2), "
              "peak=4474208/4474208/4474208K (rank 0), job: res=2K, size=596508K, fullest node: "
              "res=2K, node peak at most 13422624K (messages differ across ranks) say "
              "\"hi\"\tnow\n"
              "Peak resident: 16600/22400/28300K (rank 2), job: 67200K\n"
              "Phases:\n"
              "PHASE: 7.000/7.500/8.000 ms (rank 2), imbalance 1.07, calls 2/3 solve\n"
              "PHASE: 4.000/5.000/6.000 ms (rank 2), imbalance 1.20, calls 1/1 read\n"
              "PHASE: 5.000/5.000/5.000 ms (rank 0), imbalance 1.00, calls 1/1 write\n");
}

TEST(JobSummaryText, RecordWithPeaksAndPhasesToTheByte) {
    // Spreads that occur more than once in the record are spelled once here and spliced in below.
    const std::string zero_spread =
        "{\"min\":0,\"mean\":0,\"max\":0,\"sum\":0,\"max_rank\":0,\"no_figure\":0}";
    const std::string size_spread = "{\"min\":192976,\"mean\":198836,\"max\":204696,\"sum\":596508,"
                                    "\"max_rank\":2,\"no_figure\":0}";
    const std::string work_ms = "{\"min\":1000.001,\"mean\":2000.001,\"max\":3000.002,\"sum\":6000."
                                "003,\"max_rank\":2,\"no_figure\":0}";
    // The record is one JSON object per line: the header, the checkpoints, the phases, then the
    // processes' own peaks. Unlike the text, it keeps the phases in the order given and does not
    // round to three decimals, so the mean 8 / 3 stays 2.6666666666666665.
    EXPECT_EQ(
        three_ranks_with_peaks_and_phases().record(),
        "{\"talvex\":\"job\",\"version\":1,\"processes\":3,\"nodes\":1,\"peak_log\":true}\n"
        "{\"checkpoint\":0,\"message\":\"start\",\"messages_agree\":true,\"from_start_ms\":" +
            zero_spread + ",\"this_ms\":" + zero_spread + ",\"size_kib\":" + size_spread +
            ",\"resident_kib\":{\"min\":16424,\"mean\":22291.333333333332,\"max\":28145,"
            "\"sum\":66874,\"max_rank\":2,\"no_figure\":0},\"node_resident_kib_max\":66874,\"peak_"
            "kib\":{"
            "\"min\":16500,\"mean\":22366.666666666668,\"max\":28200,\"sum\":67100,"
            "\"max_rank\":2,\"no_figure\":0},\"node_peak_kib_max\":67100}\n"
            "{\"checkpoint\":1,\"message\":\"say \\\"hi\\\"\\tnow\",\"messages_agree\":false,"
            "\"from_start_ms\":" +
            work_ms + ",\"this_ms\":" + work_ms + ",\"size_kib\":" + size_spread +
            ",\"resident_kib\":{\"min\":0,\"mean\":0.6666666666666666,\"max\":2,\"sum\":2,"
            "\"max_rank\":2,\"no_figure\":0},\"node_resident_kib_max\":2,\"peak_kib\":{\"min\":"
            "4474208,"
            "\"mean\":4474208,\"max\":4474208,\"sum\":13422624,\"max_rank\":0,\"no_figure\":0},"
            "\"node_peak_kib_max\":13422624}\n"
            "{\"phase\":\"read\",\"total_ms\":{\"min\":4,\"mean\":5,\"max\":6,\"sum\":15,"
            "\"max_rank\":2,\"no_figure\":0},\"calls\":{\"min\":1,\"mean\":1,\"max\":1,\"sum\":3,"
            "\"max_rank\":0,\"no_figure\":0},"
            "\"untimed\":0,\"imbalance\":1.2}\n"
            "{\"phase\":\"solve\",\"total_ms\":{\"min\":7,\"mean\":7.5,\"max\":8,\"sum\":22.5,"
            "\"max_rank\":2,\"no_figure\":0},\"calls\":{\"min\":2,\"mean\":2.6666666666666665,"
            "\"max\":3,"
            "\"sum\":8,\"max_rank\":1,\"no_figure\":0},\"untimed\":0,\"imbalance\":1."
            "0666666666666667}\n"
            "{\"phase\":\"write\",\"total_ms\":{\"min\":5,\"mean\":5,\"max\":5,\"sum\":15,"
            "\"max_rank\":0,\"no_figure\":0},\"calls\":{\"min\":1,\"mean\":1,\"max\":1,\"sum\":3,"
            "\"max_rank\":0,\"no_figure\":0},"
            "\"untimed\":0,\"imbalance\":1}\n"
            "{\"peak_resident_kib\":{\"min\":16600,\"mean\":22400,\"max\":28300,\"sum\":67200,"
            "\"max_rank\":2,\"no_figure\":0}}\n");
}

// Without a peak log the bracketed peak parts are absent; without phases the heading stays.
TEST(JobSummaryText, WithoutPeakLogOrPhases) {
    // The peak spread and node peak are filled with zeros because the positional form needs them;
    // with the peak flag false below, they must not show up in the output.
    std::vector<JobSummary::Checkpoint> checkpoints = {
        {"only", true, zero, zero, sizes, {1, 1, 1, 3, 0, 0}, 3, zero, 0}};
    const JobSummary job =
        JobSummaryAccess::make(3, 2, std::move(checkpoints), {}, {7, 7, 7, 21, 0, 0}, false);
    // The message follows the fullest node's resident size directly, with no peak bound between
    // them. The "Peak resident" line stays, since it comes from the spread passed on its own and
    // not from a peak log.
    EXPECT_EQ(job.text(),
              "Job summary: 3 processes on 2 nodes\n"
              "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank "
              "holding the max.\n"
              "TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) "
              "only\n"
              "MEM: res=1/1/1K (rank 0), size=192976/198836/204696K (rank 2), job: res=3K, "
              "size=596508K, fullest node: res=3K only\n"
              "Peak resident: 7/7/7K (rank 0), job: 21K\n"
              "Phases:\n");
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the record begins with this text. The brace right after "nodes":2 proves that the header has
    // no "peak_log" member.
    EXPECT_EQ(job.record().rfind("{\"talvex\":\"job\",\"version\":1,\"processes\":3,\"nodes\":2}\n"
                                 "{\"checkpoint\":0,",
                                 0),
              0U);
    // The closing quote in the search text ties it to the key "peak_kib" itself;
    // "peak_resident_kib" does not contain it.
    EXPECT_EQ(job.record().find("peak_kib\""), std::string::npos);
}

// Means: milliseconds from the exact sum of microseconds, rounded half to even to a whole
// microsecond; KiB from the exact sum, rounded half to even to three decimals.
TEST(JobSummaryText, MeansRoundHalfToEven) {
    struct Case {
        // Part of the expected result and not just a label: the exact mean is the sum divided by
        // the number of processes that have a figure.
        int processes;
        Spread ms;  // from_start_ms
        Spread kib; // resident_kib
        const char* tick;
        const char* res;
    };
    // Two processes with a sum of 0.003 ms have a mean of 1.5 microseconds, which goes up to the
    // even 2; a sum of 0.005 ms gives 2.5, which goes down to 2. The double nearest 0.0025 lies
    // slightly above the half, so rounding the stored mean would print 0.003. In the same way 4 /
    // 8000 KiB is exactly 0.0005 and must give 0. Where the sum has overflowed to infinity, the
    // stored mean of 1.7e308 is printed instead.
    const Case cases[] = {
        {2,
         {0.001, 0.0015, 0.002, 0.003, 1, 0},
         {1, 1.5, 2, 3, 1, 0},
         "0.001/0.002/0.002",
         "1/1.5/2"},
        {2,
         {0.002, 0.0025, 0.003, 0.005, 1, 0},
         {0.5, 0.75, 1, 1.5, 1, 0},
         "0.002/0.002/0.003",
         "0.5/0.75/1"},
        {3,
         {-0.001, 0, 0.001, 0, 2, 0},
         {0, 2.0 / 3, 2, 2, 2, 0},
         "-0.001/0.000/0.001",
         "0/0.667/2"},
        {8000, {0, 0, 1, 1, 7, 0}, {0, 1.0 / 8000, 1, 1, 7, 0}, "0.000/0.000/1.000", "0/0/1"},
        {8000, {0, 0, 1, 1, 7, 0}, {0, 12.0 / 8000, 1, 12, 7, 0}, "0.000/0.000/1.000", "0/0.002/1"},
        {8000, {0, 0, 1, 1, 7, 0}, {0, 4.0 / 8000, 1, 4, 7, 0}, "0.000/0.000/1.000", "0/0/1"},
        {1,
         {1234567.89, 1234567.89, 1234567.89, 1234567.89, 0, 0},
         {4474208, 4474208, 4474208, 4474208, 0, 0},
         "1234567.890/1234567.890/1234567.890",
         "4474208/4474208/4474208"},
        {2,
         {0, 0, 0, 0, 0, 0},
         {1.7e308, 1.7e308, 1.7e308, std::numeric_limits<double>::infinity(), 0, 0},
         "0.000/0.000/0.000",
         "1.7e+308/1.7e+308/1.7e+308"},
    };
    for (const Case& c : cases) {
        // Only the time from the start and the resident size vary by case; the other figures are
        // zero.
        std::vector<JobSummary::Checkpoint> checkpoints = {
            {"m", true, c.ms, zero, zero, c.kib, 0, zero, 0}};
        const std::string text =
            JobSummaryAccess::make(c.processes, 1, std::move(checkpoints), {}, zero, false).text();
        // The label before and the unit after pin the whole triple, so a figure with an extra
        // digit at either end cannot pass.
        EXPECT_NE(text.find(std::string("TICK: ") + c.tick + " ms (this:"), std::string::npos)
            << c.tick << "\n"
            << text;
        EXPECT_NE(text.find(std::string("MEM: res=") + c.res + "K (rank "), std::string::npos)
            << c.res << "\n"
            << text;
    }
}

// Milliseconds keep their three decimals up to 2^53 microseconds, whatever their size: a
// checkpoint 0 stamped with a default time point puts the times at 1.8e15 microseconds since
// 1970, and a step may last 2e15 microseconds. The mean comes from the exact sum of whole
// microseconds where the sum in ms still holds them (below 2^43 ms), halves to even.
TEST(JobSummaryText, MillisecondsKeepThreeDecimalsUpTo2To53Microseconds) {
    struct Case {
        int processes;
        Spread ms;
        const char* tick;
    };
    // Below 2^43 ms neighbouring doubles are at most 2^-10 ms apart, finer than a microsecond, so
    // the whole microseconds can be recovered from the sum. From 2^43 on the gap is at least 2^-9
    // ms, almost two microseconds. The sum 8e12 lies below that bound and 9007199254740.992 above
    // it, so the cases cover both ways to the mean.
    const Case cases[] = {
        // Since 1970, on four ranks a quarter of a millisecond apart.
        {4,
         {1767225600000, 1767225600000.75, 1767225600001.5, 7068902400003, 3, 0},
         "1767225600000.000/1767225600000.750/1767225600001.500"},
        // A mean of 1767225600000001.5 microseconds: to even, ...002.
        {2,
         {1767225600000.001, 1767225600000.0015, 1767225600000.002, 3534451200000.003, 1, 0},
         "1767225600000.001/1767225600000.002/1767225600000.002"},
        // Steps of 2e15 microseconds.
        {4,
         {2e12, 2e12, 2e12, 8e12, 0, 0},
         "2000000000000.000/2000000000000.000/2000000000000.000"},
        // 2^52 microseconds, and below 0.
        {1,
         {4503599627370.496, 4503599627370.496, 4503599627370.496, 4503599627370.496, 0, 0},
         "4503599627370.496/4503599627370.496/4503599627370.496"},
        {2,
         {-1767225600000.25, -883612800000.125, 0, -1767225600000.25, 1, 0},
         "-1767225600000.250/-883612800000.125/0.000"},
        // A sum beyond 2^43 ms: the mean's own three decimals.
        {2,
         {4503599627370.496, 4503599627370.496, 4503599627370.496, 9007199254740.992, 0, 0},
         "4503599627370.496/4503599627370.496/4503599627370.496"},
        // Beyond 2^53 microseconds, the number rule.
        {1, {1e16, 1e16, 1e16, 1e16, 0, 0}, "1e+16/1e+16/1e+16"},
    };
    for (const Case& c : cases) {
        // The same spread serves as time from the start and time of this step, so one case checks
        // both places that print milliseconds.
        std::vector<JobSummary::Checkpoint> checkpoints = {
            {"m", true, c.ms, c.ms, zero, zero, 0, zero, 0}};
        const std::string text =
            JobSummaryAccess::make(c.processes, 1, std::move(checkpoints), {}, zero, false).text();
        // The expected text stops before the rank number, because the rank holding the max differs
        // between the cases.
        const std::string tick =
            std::string("TICK: ") + c.tick + " ms (this: " + c.tick + " ms, longest step: rank ";
        EXPECT_NE(text.find(tick), std::string::npos) << c.tick << "\n" << text;
    }
}

// Spreads some ranks have no figure for: the marker after each, "-" for a rank where no rank
// has one, untimed steps after the calls, and a phase no rank timed last.
TEST(JobSummaryText, FiguresSomeRanksLackAreMarked) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The shape model_spread gives when no rank has a figure: NaN throughout, max_rank -1, and
    // every one of the three ranks counted as lacking.
    const Spread none{nan, nan, nan, nan, -1, 3};
    // Only rank 1 has a figure, so the mean is 4 / (3 - 2) = 4; dividing by all three processes
    // would print 1.333.
    const Spread two_lack{4, 4, 4, 4, 1, 2};
    std::vector<JobSummary::Checkpoint> checkpoints = {
        {"m", true, two_lack, none, sizes, two_lack, 4, zero, 0}};
    // The phase without times is given first, so the expected order shows that it is moved to the
    // end. Its calls are complete, one on each rank, because a call counts even where its time is
    // missing. Its NaN imbalance prints as "-".
    std::vector<JobSummary::Phase> phases = {
        {"untimed", none, {1, 1, 1, 3, 0, 0}, 3, nan},
        {"timed", two_lack, {1, 1, 1, 3, 0, 0}, 2, 1},
    };
    const std::string text =
        JobSummaryAccess::make(3, 1, std::move(checkpoints), std::move(phases), sizes, false)
            .text();
    EXPECT_NE(text.find("TICK: 4.000/4.000/4.000 ms (no figure on 2 ranks) (this: nan/nan/nan ms "
                        "(no figure on 3 ranks), longest step: rank -) m\n"
                        "MEM: res=4/4/4K (rank 1) (no figure on 2 ranks), size="),
              std::string::npos)
        << text;
    // The last word of each line is the phase's name, so "3 untimed untimed" is the count of
    // untimed steps followed by the phase called "untimed". Starting the search at the heading
    // fixes the order of the two lines as well.
    EXPECT_NE(text.find("Phases:\n"
                        "PHASE: 4.000/4.000/4.000 ms (rank 1) (no figure on 2 ranks), imbalance "
                        "1.00, calls 1/1, 2 untimed timed\n"
                        "PHASE: nan/nan/nan ms (rank -) (no figure on 3 ranks), imbalance -, calls "
                        "1/1, 3 untimed untimed\n"),
              std::string::npos)
        << text;
}

} // namespace
