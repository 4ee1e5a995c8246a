// The regions of a job: trees that differ over the ranks (a path on one rank only, the same
// name under two parents, a name holding the path separator and control bytes, a region open
// on one rank), gathered from Monitors of given stamps and figures. Every spread is checked
// against a model made with plain MPI from each rank's own Monitor::regions(), at whatever
// number of ranks CTest runs (1, 2, 4); the text and the record are pinned byte for byte at 4.
#include <TALVEX/JobSummary.hpp>
#include <TALVEX/Monitor.hpp>
#include <TALVEX/talvex_mpi.h>

#include "Ranks.hpp"

#include <gtest/gtest.h>

#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using TALVEX::JobSummary;
using TALVEX::Monitor;

using talvex_mpi_test::expect_spread;
using talvex_mpi_test::model_spread;
using talvex_mpi_test::stamp;
using talvex_mpi_test::world_rank;
using talvex_mpi_test::world_size;

namespace {

using Path = std::vector<std::string>;

const std::string log_name("log\n%", 5); // a control byte and the escape's own byte
const std::string nul_name("a\0b", 3);   // bytes a C string would cut

// Rank r's monitor: its stamps start r hours apart (the clocks need not agree), every figure
// given. Every rank: setup > assemble, solve > assemble (twice), write/out > log\n%; rank 2
// also solve > extra; ranks 1 and up io, rank 3 io > a\0b; rank 3 leaves write/out open.
Monitor monitor_of(int r, Monitor::Peak peak) {
    Monitor::Options options;
    options.peak = peak;
    const auto at = [r](std::int64_t ms) { return stamp(r, ms * 1000); };
    const double base = 1000.0 + 100 * r;
    const auto fig = [base](double resident, double high) {
        return Monitor::Figures{5000, base + resident, base + high};
    };
    Monitor mon("start", at(0), fig(0, 0), options);
    mon.enter("setup", at(0), fig(0, 0));
    mon.enter("assemble", at(10), fig(0, 40));
    mon.leave("assemble", at(10 + 10 * (r + 1)), fig(20, 60 + r));
    mon.leave("setup", at(100), fig(10, 30));
    for (int i = 0; i < 2; ++i) {
        const std::int64_t t = 200 + 300 * i;
        mon.enter("solve", at(t), fig(10, 500));
        mon.enter("assemble", at(t + 20), fig(10, 20));
        mon.leave("assemble", at(t + 25 + r), fig(12, 80));
        if (r == 2) {
            mon.enter("extra", at(t + 30), fig(12, 12));
            mon.leave("extra", at(t + 37), fig(12, 90));
        }
        mon.leave("solve", at(t + 100 + 50 * r), fig(10 - 4 * i, 30));
    }
    mon.enter("write/out", at(900), fig(10, 10));
    mon.enter(log_name, at(910), fig(10, 10));
    mon.leave(log_name, at(915), fig(11, 11));
    if (r >= 1) {
        mon.enter("io", at(1000), fig(11, 11));
        if (r == 3) {
            mon.enter(nul_name, at(1010), fig(11, 11));
            mon.leave(nul_name, at(1020), fig(11, 70));
        }
        mon.leave("io", at(1000 + 40 * r), fig(15, 15));
    }
    if (r != 3) {
        mon.leave("write/out", at(1200 + r), fig(15, 15));
    }
    mon.checkpoint("end", at(1300), fig(15, 15));
    return mon;
}

// The paths some rank of a job of `size` ranks has, in the order the job gives them: rank 0's
// tree, then the paths it lacks, placed under their parents in the order of the lowest rank
// that has them.
std::vector<Path> paths_of_job(int size) {
    std::vector<Path> paths = {{"setup"}, {"setup", "assemble"}, {"solve"}, {"solve", "assemble"}};
    if (size > 2) {
        paths.push_back({"solve", "extra"});
    }
    paths.push_back({"write/out"});
    paths.push_back({"write/out", log_name});
    if (size > 1) {
        paths.push_back({"write/out", "io"});
    }
    if (size > 3) {
        paths.push_back({"write/out", "io", nul_name});
    }
    return paths;
}

// Each rank's figures of every path of the job, NaN where it lacks the path (a time figure
// too where it has no timed call), gathered by plain MPI: the model's ranks x paths.
enum Figure { calls, total, self, resident, peak, share, untimed, open, figure_count };

std::vector<std::vector<double>> all_figures(const Monitor& mon, const std::vector<Path>& paths) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> mine(paths.size() * figure_count, nan);
    const std::vector<Monitor::Region> regions = mon.regions();
    for (std::size_t k = 0; k < paths.size(); ++k) {
        for (const Monitor::Region& r : regions) {
            if (r.path != paths[k]) {
                continue;
            }
            double* row = mine.data() + k * figure_count;
            const bool timed = r.untimed < r.calls;
            row[calls] = static_cast<double>(r.calls);
            row[total] = timed ? static_cast<double>(r.total_us) : nan;
            row[self] = timed ? static_cast<double>(r.self_us) : nan;
            row[resident] = r.calls > 0 ? r.resident_change_kib : nan;
            row[peak] = r.peak_kib;
            row[share] = r.limit_share;
            row[untimed] = static_cast<double>(r.untimed);
            row[open] = 0;
        }
    }
    // Open: the innermost open region is the last one entered; here only write/out on rank 3.
    if (mon.open_regions() > 0) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
            if (paths[k] == Path{"write/out"}) {
                mine[k * figure_count + open] = 1;
            }
        }
    }
    const int size = world_size();
    std::vector<double> every(mine.size() * static_cast<std::size_t>(size));
    MPI_Allgather(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, every.data(),
                  static_cast<int>(mine.size()), MPI_DOUBLE, MPI_COMM_WORLD);
    // Per path and figure, the ranks' values.
    std::vector<std::vector<double>> out(mine.size(),
                                         std::vector<double>(static_cast<std::size_t>(size)));
    for (int from = 0; from < size; ++from) {
        for (std::size_t j = 0; j < mine.size(); ++j) {
            out[j][static_cast<std::size_t>(from)] =
                every[static_cast<std::size_t>(from) * mine.size() + j];
        }
    }
    return out;
}

std::string shown(const Path& path) {
    std::string text;
    for (const std::string& name : path) {
        text += '/';
        for (const char c : name) {
            text += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return text;
}

TEST(JobRegions, EveryPathOfAnyRankWithItsSpreadOverTheRanks) {
    const int size = world_size();
    for (const Monitor::Peak kept : {Monitor::Peak::none, Monitor::Peak::each_step}) {
        SCOPED_TRACE(kept == Monitor::Peak::none ? "no peak" : "each_step");
        const Monitor mon = monitor_of(world_rank(), kept);
        const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
        const std::vector<Path> paths = paths_of_job(size);
        const std::vector<std::vector<double>> values = all_figures(mon, paths);
        ASSERT_EQ(job.regions().size(), paths.size());
        for (std::size_t k = 0; k < paths.size(); ++k) {
            const JobSummary::Region& r = job.regions()[k];
            const std::string where = shown(paths[k]);
            ASSERT_EQ(r.path, paths[k]) << "region " << k;
            const auto of = [&](Figure f) { return values[k * figure_count + f]; };
            expect_spread(r.calls, model_spread(of(calls)), where + " calls");
            expect_spread(r.total_ms, model_spread(of(total), 1000), where + " total_ms");
            expect_spread(r.self_ms, model_spread(of(self), 1000), where + " self_ms");
            expect_spread(r.resident_change_kib, model_spread(of(resident)), where + " res");
            expect_spread(r.peak_kib, model_spread(of(peak)), where + " peak");
            expect_spread(r.limit_share, model_spread(of(share)), where + " share");
            double untimed_sum = 0;
            int open_count = 0;
            for (int from = 0; from < size; ++from) {
                const double u = of(untimed)[static_cast<std::size_t>(from)];
                untimed_sum += std::isnan(u) ? 0 : u;
                open_count += of(open)[static_cast<std::size_t>(from)] == 1 ? 1 : 0;
            }
            EXPECT_EQ(static_cast<double>(r.untimed), untimed_sum) << where;
            EXPECT_EQ(r.open, open_count) << where;
            const JobSummary::Spread t = model_spread(of(total), 1000);
            if (t.mean > 0) {
                EXPECT_DOUBLE_EQ(r.imbalance, t.max / t.mean) << where;
            } else {
                EXPECT_TRUE(std::isnan(r.imbalance)) << where << ": " << r.imbalance;
            }
        }
        // Without a peak no rank has a peak figure; with one every rank that has the path does.
        EXPECT_EQ(job.regions()[0].peak_kib.no_figure, kept == Monitor::Peak::none ? size : 0);
    }
}

// The figures the model cannot restate: a path on rank 2 only, ranks without a path counted as
// having no figure, the same name under two parents kept apart, the open region's first call.
TEST(JobRegions, RanksWithoutAPathHaveNoFigureAndTheImbalanceNamesItsRank) {
    const int size = world_size();
    const Monitor mon = monitor_of(world_rank(), Monitor::Peak::each_step);
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    const auto find = [&job](const Path& path) -> const JobSummary::Region* {
        for (const JobSummary::Region& r : job.regions()) {
            if (r.path == path) {
                return &r;
            }
        }
        return nullptr;
    };
    // solve: 100 + 50 r ms per call, two calls; its rank is the last.
    const JobSummary::Region* solve = find({"solve"});
    ASSERT_NE(solve, nullptr);
    EXPECT_EQ(solve->total_ms.min, 200);
    EXPECT_EQ(solve->total_ms.max, 200 + 100 * (size - 1));
    EXPECT_EQ(solve->total_ms.max_rank, size - 1);
    EXPECT_EQ(solve->total_ms.mean, 200 + 50 * (size - 1));
    EXPECT_EQ(solve->calls.min, 2);
    EXPECT_EQ(solve->calls.no_figure, 0);
    EXPECT_DOUBLE_EQ(solve->imbalance, (200.0 + 100 * (size - 1)) / (200 + 50 * (size - 1)));
    // assemble in setup (10 (r + 1) ms) and in solve (2 (5 + r) ms) are two regions.
    const JobSummary::Region* in_setup = find({"setup", "assemble"});
    const JobSummary::Region* in_solve = find({"solve", "assemble"});
    ASSERT_NE(in_setup, nullptr);
    ASSERT_NE(in_solve, nullptr);
    EXPECT_EQ(in_setup->total_ms.max, 10 * size);
    EXPECT_EQ(in_solve->total_ms.max, 2 * (4 + size));
    EXPECT_EQ(in_solve->calls.max, 2);
    if (size < 4) {
        EXPECT_EQ(find({"solve", "extra"}) != nullptr, size == 3);
        GTEST_SKIP() << "a path on rank 2 alone and a region open on rank 3 need 4 ranks";
    }
    const JobSummary::Region* extra = find({"solve", "extra"});
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->calls.no_figure, 3);
    EXPECT_EQ(extra->total_ms.no_figure, 3);
    EXPECT_EQ(extra->total_ms.min, 14);
    EXPECT_EQ(extra->total_ms.sum, 14);
    EXPECT_EQ(extra->total_ms.max_rank, 2);
    EXPECT_EQ(extra->imbalance, 1); // over the one rank that has it
    // solve's self time on rank 2 leaves out extra's 14 ms.
    EXPECT_EQ(solve->self_ms.min, 200 - 2 * 5);
    EXPECT_EQ(solve->self_ms.max, 200 + 300 - 2 * 8);
    // write/out: left on ranks 0 to 2 only; open on rank 3 in its first call, which has
    // calls 0 there and no time figure.
    const JobSummary::Region* out = find({"write/out"});
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->open, 1);
    EXPECT_EQ(out->calls.min, 0);
    EXPECT_EQ(out->calls.no_figure, 0);
    EXPECT_EQ(out->total_ms.no_figure, 1);
    EXPECT_EQ(out->total_ms.max, 302);
    EXPECT_EQ(out->total_ms.max_rank, 2);
    const JobSummary::Region* nul = find({"write/out", "io", nul_name});
    ASSERT_NE(nul, nullptr);
    EXPECT_EQ(nul->path.back().size(), 3u);
    EXPECT_EQ(nul->calls.no_figure, 3);
}

// The same job's text and record at 4 ranks, byte for byte: the tree after the phases, names
// escaped, every spread with the ranks it lacks.
TEST(JobRegions, TextAndRecordAtFourRanks) {
    if (world_size() != 4) {
        GTEST_SKIP() << "the bytes are pinned for 4 ranks";
    }
    const Monitor mon = monitor_of(world_rank(), Monitor::Peak::each_step);
    const JobSummary job = JobSummary::gather(mon, MPI_COMM_WORLD);
    const std::string text = job.text();
    const std::size_t at = text.find("Regions:\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.rfind("PHASE: ", at) != std::string::npos, true);
    EXPECT_EQ(
        text.substr(at),
        "Regions:\n"
        "setup: 100.000/100.000/100.000 ms (rank 0), imbalance 1.00, self 60.000/75.000/90.000 ms, "
        "calls 1/1, res +10/+10/+10K, peak 1060/1211.5/1363K (rank 3)\n"
        "  assemble: 10.000/25.000/40.000 ms (rank 3), imbalance 1.60, self 10.000/25.000/40.000 "
        "ms, calls 1/1, res +20/+20/+20K, peak 1060/1211.5/1363K (rank 3)\n"
        "solve: 200.000/350.000/500.000 ms (rank 3), imbalance 1.43, self 190.000/333.500/484.000 "
        "ms, calls 2/2, res -4/-4/-4K, peak 1080/1232.5/1380K (rank 3)\n"
        "  assemble: 10.000/13.000/16.000 ms (rank 3), imbalance 1.23, self 10.000/13.000/16.000 "
        "ms, calls 2/2, res +4/+4/+4K, peak 1080/1230/1380K (rank 3)\n"
        "  extra: 14.000/14.000/14.000 ms (rank 2) (no figure on 3 ranks), imbalance 1.00, self "
        "14.000/14.000/14.000 ms (no figure on 3 ranks), calls 2/2 (no figure on 3 ranks), res "
        "+0/+0/+0K (no figure on 3 ranks), peak 1290/1290/1290K (rank 2) (no figure on 3 ranks)\n"
        "write%2Fout: 300.000/301.000/302.000 ms (rank 2) (no figure on 1 rank), imbalance 1.00, "
        "self 217.000/256.000/295.000 ms (no figure on 1 rank), calls 0/1, res +5/+5/+5K (no "
        "figure on 1 rank), peak 1015/1115/1215K (rank 2) (no figure on 1 rank), open on 1 rank\n"
        "  log%0A%25: 5.000/5.000/5.000 ms (rank 0), imbalance 1.00, self 5.000/5.000/5.000 ms, "
        "calls 1/1, res +1/+1/+1K, peak 1011/1161/1311K (rank 3)\n"
        "  io: 40.000/80.000/120.000 ms (rank 3) (no figure on 1 rank), imbalance 1.50, self "
        "40.000/76.667/110.000 ms (no figure on 1 rank), calls 1/1 (no figure on 1 rank), res "
        "+4/+4/+4K (no figure on 1 rank), peak 1115/1233.333/1370K (rank 3) (no figure on 1 rank)\n"
        "    a%00b: 10.000/10.000/10.000 ms (rank 3) (no figure on 3 ranks), imbalance 1.00, self "
        "10.000/10.000/10.000 ms (no figure on 3 ranks), calls 1/1 (no figure on 3 ranks), res "
        "+0/+0/+0K (no figure on 3 ranks), peak 1370/1370/1370K (rank 3) (no figure on 3 ranks)\n");
    std::string lines;
    const std::string record = job.record();
    for (std::size_t from = 0; from < record.size();) {
        const std::size_t end = record.find('\n', from) + 1;
        const std::string line = record.substr(from, end - from);
        if (line.rfind("{\"region\":", 0) == 0) {
            lines += line;
        }
        from = end;
    }
    EXPECT_EQ(
        lines,
        "{\"region\":\"setup\",\"depth\":0,\"calls\":{\"min\":1,\"mean\":1,\"max\":1,\"sum\":4,"
        "\"max_rank\":0,\"no_figure\":0},\"untimed\":0,\"total_ms\":{\"min\":100,\"mean\":100,"
        "\"max\":100,\"sum\":400,\"max_rank\":0,\"no_figure\":0},\"self_ms\":{\"min\":60,\"mean\":"
        "75,\"max\":90,\"sum\":300,\"max_rank\":0,\"no_figure\":0},\"imbalance\":1,\"resident_"
        "change_kib\":{\"min\":10,\"mean\":10,\"max\":10,\"sum\":40,\"max_rank\":0,\"no_figure\":0}"
        ",\"peak_kib\":{\"min\":1060,\"mean\":1211.5,\"max\":1363,\"sum\":4846,\"max_rank\":3,\"no_"
        "figure\":0},\"open\":0}\n"
        "{\"region\":\"setup/"
        "assemble\",\"depth\":1,\"calls\":{\"min\":1,\"mean\":1,\"max\":1,\"sum\":4,\"max_rank\":0,"
        "\"no_figure\":0},\"untimed\":0,\"total_ms\":{\"min\":10,\"mean\":25,\"max\":40,\"sum\":"
        "100,\"max_rank\":3,\"no_figure\":0},\"self_ms\":{\"min\":10,\"mean\":25,\"max\":40,"
        "\"sum\":100,\"max_rank\":3,\"no_figure\":0},\"imbalance\":1.6,\"resident_change_kib\":{"
        "\"min\":20,\"mean\":20,\"max\":20,\"sum\":80,\"max_rank\":0,\"no_figure\":0},\"peak_kib\":"
        "{\"min\":1060,\"mean\":1211.5,\"max\":1363,\"sum\":4846,\"max_rank\":3,\"no_figure\":0},"
        "\"open\":0}\n"
        "{\"region\":\"solve\",\"depth\":0,\"calls\":{\"min\":2,\"mean\":2,\"max\":2,\"sum\":8,"
        "\"max_rank\":0,\"no_figure\":0},\"untimed\":0,\"total_ms\":{\"min\":200,\"mean\":350,"
        "\"max\":500,\"sum\":1400,\"max_rank\":3,\"no_figure\":0},\"self_ms\":{\"min\":190,"
        "\"mean\":333.5,\"max\":484,\"sum\":1334,\"max_rank\":3,\"no_figure\":0},\"imbalance\":1."
        "4285714285714286,\"resident_change_kib\":{\"min\":-4,\"mean\":-4,\"max\":-4,\"sum\":-16,"
        "\"max_rank\":0,\"no_figure\":0},\"peak_kib\":{\"min\":1080,\"mean\":1232.5,\"max\":1380,"
        "\"sum\":4930,\"max_rank\":3,\"no_figure\":0},\"open\":0}\n"
        "{\"region\":\"solve/"
        "assemble\",\"depth\":1,\"calls\":{\"min\":2,\"mean\":2,\"max\":2,\"sum\":8,\"max_rank\":0,"
        "\"no_figure\":0},\"untimed\":0,\"total_ms\":{\"min\":10,\"mean\":13,\"max\":16,\"sum\":52,"
        "\"max_rank\":3,\"no_figure\":0},\"self_ms\":{\"min\":10,\"mean\":13,\"max\":16,\"sum\":52,"
        "\"max_rank\":3,\"no_figure\":0},\"imbalance\":1.2307692307692308,\"resident_change_kib\":{"
        "\"min\":4,\"mean\":4,\"max\":4,\"sum\":16,\"max_rank\":0,\"no_figure\":0},\"peak_kib\":{"
        "\"min\":1080,\"mean\":1230,\"max\":1380,\"sum\":4920,\"max_rank\":3,\"no_figure\":0},"
        "\"open\":0}\n"
        "{\"region\":\"solve/"
        "extra\",\"depth\":1,\"calls\":{\"min\":2,\"mean\":2,\"max\":2,\"sum\":2,\"max_rank\":2,"
        "\"no_figure\":3},\"untimed\":0,\"total_ms\":{\"min\":14,\"mean\":14,\"max\":14,\"sum\":14,"
        "\"max_rank\":2,\"no_figure\":3},\"self_ms\":{\"min\":14,\"mean\":14,\"max\":14,\"sum\":14,"
        "\"max_rank\":2,\"no_figure\":3},\"imbalance\":1,\"resident_change_kib\":{\"min\":0,"
        "\"mean\":0,\"max\":0,\"sum\":0,\"max_rank\":2,\"no_figure\":3},\"peak_kib\":{\"min\":1290,"
        "\"mean\":1290,\"max\":1290,\"sum\":1290,\"max_rank\":2,\"no_figure\":3},\"open\":0}\n"
        "{\"region\":\"write%2Fout\",\"depth\":0,\"calls\":{\"min\":0,\"mean\":0.75,\"max\":1,"
        "\"sum\":3,\"max_rank\":0,\"no_figure\":0},\"untimed\":0,\"total_ms\":{\"min\":300,"
        "\"mean\":301,\"max\":302,\"sum\":903,\"max_rank\":2,\"no_figure\":1},\"self_ms\":{\"min\":"
        "217,\"mean\":256,\"max\":295,\"sum\":768,\"max_rank\":0,\"no_figure\":1},\"imbalance\":1."
        "0033222591362125,\"resident_change_kib\":{\"min\":5,\"mean\":5,\"max\":5,\"sum\":15,\"max_"
        "rank\":0,\"no_figure\":1},\"peak_kib\":{\"min\":1015,\"mean\":1115,\"max\":1215,\"sum\":"
        "3345,\"max_rank\":2,\"no_figure\":1},\"open\":1}\n"
        "{\"region\":\"write%2Fout/"
        "log%0A%25\",\"depth\":1,\"calls\":{\"min\":1,\"mean\":1,\"max\":1,\"sum\":4,\"max_rank\":"
        "0,\"no_figure\":0},\"untimed\":0,\"total_ms\":{\"min\":5,\"mean\":5,\"max\":5,\"sum\":20,"
        "\"max_rank\":0,\"no_figure\":0},\"self_ms\":{\"min\":5,\"mean\":5,\"max\":5,\"sum\":20,"
        "\"max_rank\":0,\"no_figure\":0},\"imbalance\":1,\"resident_change_kib\":{\"min\":1,"
        "\"mean\":1,\"max\":1,\"sum\":4,\"max_rank\":0,\"no_figure\":0},\"peak_kib\":{\"min\":1011,"
        "\"mean\":1161,\"max\":1311,\"sum\":4644,\"max_rank\":3,\"no_figure\":0},\"open\":0}\n"
        "{\"region\":\"write%2Fout/"
        "io\",\"depth\":1,\"calls\":{\"min\":1,\"mean\":1,\"max\":1,\"sum\":3,\"max_rank\":1,\"no_"
        "figure\":1},\"untimed\":0,\"total_ms\":{\"min\":40,\"mean\":80,\"max\":120,\"sum\":240,"
        "\"max_rank\":3,\"no_figure\":1},\"self_ms\":{\"min\":40,\"mean\":76.66666666666667,"
        "\"max\":110,\"sum\":230,\"max_rank\":3,\"no_figure\":1},\"imbalance\":1.5,\"resident_"
        "change_kib\":{\"min\":4,\"mean\":4,\"max\":4,\"sum\":12,\"max_rank\":1,\"no_figure\":1},"
        "\"peak_kib\":{\"min\":1115,\"mean\":1233.3333333333333,\"max\":1370,\"sum\":3700,\"max_"
        "rank\":3,\"no_figure\":1},\"open\":0}\n"
        "{\"region\":\"write%2Fout/io/"
        "a%00b\",\"depth\":2,\"calls\":{\"min\":1,\"mean\":1,\"max\":1,\"sum\":1,\"max_rank\":3,"
        "\"no_figure\":3},\"untimed\":0,\"total_ms\":{\"min\":10,\"mean\":10,\"max\":10,\"sum\":10,"
        "\"max_rank\":3,\"no_figure\":3},\"self_ms\":{\"min\":10,\"mean\":10,\"max\":10,\"sum\":10,"
        "\"max_rank\":3,\"no_figure\":3},\"imbalance\":1,\"resident_change_kib\":{\"min\":0,"
        "\"mean\":0,\"max\":0,\"sum\":0,\"max_rank\":3,\"no_figure\":3},\"peak_kib\":{\"min\":1370,"
        "\"mean\":1370,\"max\":1370,\"sum\":1370,\"max_rank\":3,\"no_figure\":3},\"open\":0}\n");
    // The peak line stays last.
    EXPECT_EQ(record.rfind("{\"peak_resident_kib\":"), record.rfind('\n', record.size() - 2) + 1);
}

bool same(const talvex_job_spread& c, const JobSummary::Spread& s) {
    const auto eq = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    return eq(c.min, s.min) && eq(c.mean, s.mean) && eq(c.max, s.max) && eq(c.sum, s.sum) &&
           c.max_rank == s.max_rank && c.no_figure == s.no_figure;
}

// From C: the same regions, each with its own name's bytes, its depth and its parent's
// position; a count alone, a buffer shorter than the list, a struct too small refused.
TEST(JobRegions, TheCInterfaceReadsTheSameRegions) {
    const int r = world_rank();
    talvex_monitor* mon = nullptr;
    const std::int64_t t0 = 1767225600000000 + std::int64_t{3600000000} * r;
    ASSERT_EQ(talvex_monitor_create(&mon, "start", t0, 1000, 500), TALVEX_OK);
    // The same figures in a C++ monitor, whose summary the C one must read alike.
    Monitor cpp("start", stamp(r, 0), Monitor::Figures{1000, 500, 500});
    const auto enter = [&](const std::string& name, std::int64_t ms) {
        const double resident = 500.0 + static_cast<double>(ms);
        EXPECT_EQ(talvex_enter_figures_n(mon, name.data(), name.size(), t0 + 1000 * ms, 1000,
                                         resident, 600),
                  TALVEX_OK);
        cpp.enter(name, stamp(r, 1000 * ms), Monitor::Figures{1000, resident, 600});
    };
    const auto leave = [&](std::int64_t ms) {
        const double resident = 500.0 + static_cast<double>(ms);
        EXPECT_EQ(talvex_leave_figures_n(mon, nullptr, 0, t0 + 1000 * ms, 1000, resident, 600),
                  TALVEX_OK);
        cpp.leave(stamp(r, 1000 * ms), Monitor::Figures{1000, resident, 600});
    };
    enter("solve", 0);
    enter(nul_name, 10);
    leave(20 + r);
    if (r == world_size() - 1) {
        enter("own/" + std::to_string(r), 30);
        leave(35);
    }
    leave(100);
    enter("write", 200);
    leave(210);
    ASSERT_EQ(talvex_push(mon, "end", t0 + 300000, 1000, 500), TALVEX_OK);
    cpp.checkpoint("end", stamp(r, 300000), Monitor::Figures{1000, 500, 500});
    const JobSummary expected = JobSummary::gather(cpp, MPI_COMM_WORLD);

    talvex_job_summary* job = nullptr;
    ASSERT_EQ(talvex_job_summary_gather(&job, mon, MPI_COMM_WORLD), TALVEX_OK);
    std::size_t count = 0;
    ASSERT_EQ(talvex_job_summary_regions(job, nullptr, 0, &count), TALVEX_OK);
    ASSERT_EQ(count, 4u); // solve, its two children, write
    ASSERT_EQ(expected.regions().size(), count);
    std::vector<talvex_job_region_info> infos(count + 1);
    for (talvex_job_region_info& info : infos) {
        talvex_job_region_info_init(&info);
    }
    std::size_t written = 0;
    ASSERT_EQ(talvex_job_summary_regions(job, infos.data(), infos.size(), &written), TALVEX_OK);
    EXPECT_EQ(written, count);
    const std::vector<std::string> names = {"solve", nul_name,
                                            "own/" + std::to_string(world_size() - 1), "write"};
    const std::vector<std::size_t> depths = {0, 1, 1, 0};
    const std::vector<std::size_t> parents = {SIZE_MAX, 0, 0, SIZE_MAX};
    for (std::size_t k = 0; k < count; ++k) {
        const talvex_job_region_info& info = infos[k];
        EXPECT_EQ(std::string(info.name, info.name_len), names[k]) << k;
        EXPECT_EQ(info.depth, depths[k]) << k;
        EXPECT_EQ(info.parent, parents[k]) << k;
        const JobSummary::Region& want = expected.regions()[k];
        EXPECT_TRUE(same(info.calls, want.calls)) << k;
        EXPECT_TRUE(same(info.total_ms, want.total_ms)) << k;
        EXPECT_TRUE(same(info.self_ms, want.self_ms)) << k;
        EXPECT_TRUE(same(info.resident_change_kib, want.resident_change_kib)) << k;
        EXPECT_TRUE(same(info.peak_kib, want.peak_kib)) << k;
        EXPECT_TRUE(same(info.limit_share, want.limit_share)) << k;
        EXPECT_EQ(info.untimed, want.untimed) << k;
        EXPECT_EQ(info.open, want.open) << k;
        EXPECT_TRUE(info.imbalance == want.imbalance ||
                    (std::isnan(info.imbalance) && std::isnan(want.imbalance)))
            << k;
    }
    EXPECT_EQ(infos[1].total_ms.min, 10);
    EXPECT_EQ(infos[1].total_ms.max, 10 + world_size() - 1);
    EXPECT_EQ(infos[1].total_ms.max_rank, world_size() - 1);
    EXPECT_EQ(infos[2].calls.no_figure, world_size() - 1);
    EXPECT_EQ(infos[2].total_ms.sum, 5);
    EXPECT_EQ(infos[3].open, 0);
    EXPECT_EQ(infos[count].name, nullptr); // the struct past the regions is left alone
    // Fewer structs than regions: the first ones, and the whole count.
    talvex_job_region_info first;
    talvex_job_region_info_init(&first);
    ASSERT_EQ(talvex_job_summary_regions(job, &first, 1, &written), TALVEX_OK);
    EXPECT_EQ(written, count);
    EXPECT_EQ(std::string(first.name, first.name_len), "solve");
    EXPECT_EQ(first.parent, SIZE_MAX);
    EXPECT_EQ(first.calls.min, 1);
    first.size = 8;
    EXPECT_EQ(talvex_job_summary_regions(job, &first, 1, &written), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_job_summary_regions(job, nullptr, 1, &written), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_job_summary_regions(job, nullptr, 0, nullptr), TALVEX_ERR_INVALID);
    EXPECT_EQ(talvex_job_summary_regions(nullptr, nullptr, 0, &written), TALVEX_ERR_INVALID);
    talvex_job_summary_free(job);
    talvex_monitor_free(mon);
}

// A moved-from monitor on one rank while the others have regions: every rank throws
// std::logic_error, as without regions, and the communicator serves the next gather.
TEST(JobRegions, AMovedFromMonitorStillThrowsLogicErrorOnEveryRank) {
    const int r = world_rank();
    Monitor mon = monitor_of(r, Monitor::Peak::none);
    std::optional<Monitor> taken;
    if (r == world_size() - 1) {
        taken.emplace(std::move(mon));
    }
    EXPECT_THROW(static_cast<void>(JobSummary::gather(mon, MPI_COMM_WORLD)), std::logic_error);
    const JobSummary job = JobSummary::gather(taken ? *taken : mon, MPI_COMM_WORLD);
    EXPECT_EQ(job.regions().size(), paths_of_job(world_size()).size());
}

// A region whose total leaves 64 bits of microseconds on the last rank (its calls span the
// stamps' whole range): every rank throws std::overflow_error, as Monitor::regions() does there.
TEST(JobRegions, ARegionTotalBeyond64BitsThrowsOverflowOnEveryRank) {
    const int r = world_rank();
    Monitor mon("start", stamp(r, 0), Monitor::Figures{1000, 500, 500});
    mon.enter("short", stamp(r, 0), Monitor::Figures{1000, 500, 500});
    mon.leave(stamp(r, 10), Monitor::Figures{1000, 500, 500});
    if (r == world_size() - 1) {
        const TALVEX::TimeKeeper::ptime early(boost::gregorian::date(1400, 1, 1));
        const TALVEX::TimeKeeper::ptime late(boost::gregorian::date(9999, 12, 31));
        for (int i = 0; i < 40; ++i) {
            mon.enter("long", early, Monitor::Figures{1000, 500, 500});
            mon.leave(late, Monitor::Figures{1000, 500, 500});
        }
        EXPECT_THROW(static_cast<void>(mon.regions()), std::overflow_error);
    }
    mon.checkpoint("end", stamp(r, 20), Monitor::Figures{1000, 500, 500});
    EXPECT_THROW(static_cast<void>(JobSummary::gather(mon, MPI_COMM_WORLD)), std::overflow_error);
    int ok = 1;
    EXPECT_EQ(MPI_Allreduce(MPI_IN_PLACE, &ok, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD), MPI_SUCCESS);
}

// An ExecMon's job, and a Monitor's that entered no region, have none: text and record keep
// their bytes.
TEST(JobRegions, AJobOfLogsOrWithoutRegionsHasNone) {
    const int r = world_rank();
    TALVEX::ExecMon logs("start", stamp(r, 0), {1000, 500});
    logs.push("end", stamp(r, 1000), {1000, 600});
    const JobSummary from_logs = JobSummary::gather(logs, MPI_COMM_WORLD);
    EXPECT_TRUE(from_logs.regions().empty());
    Monitor plain("start", stamp(r, 0), Monitor::Figures{1000, 500, 500});
    plain.checkpoint("end", stamp(r, 1000), Monitor::Figures{1000, 600, 600});
    const JobSummary from_monitor = JobSummary::gather(plain, MPI_COMM_WORLD);
    EXPECT_TRUE(from_monitor.regions().empty());
    for (const JobSummary* job : {&from_logs, &from_monitor}) {
        EXPECT_EQ(job->text().find("Regions:"), std::string::npos);
        EXPECT_EQ(job->record().find("\"region\""), std::string::npos);
    }
}

} // namespace
