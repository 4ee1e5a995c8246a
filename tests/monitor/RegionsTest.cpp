// The Monitor's regions: every figure against a model that works from the flat list of
// boundaries, random trees of regions and checkpoints as a table of seeds; the errors that
// record nothing; the texts and record lines; and a measured each_step peak per region.
#include <TALVEX/Monitor.hpp>

#include "support/AllocHook.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>

namespace {

using TALVEX::Monitor;
using Peak = Monitor::Peak;
using Figures = Monitor::Figures;
using talvex_test::noon_plus;
using ptime = boost::posix_time::ptime;
using Path = std::vector<std::string>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The larger of two peaks, NaN aside.
double higher(double a, double b) {
    if (std::isnan(a)) {
        return b;
    }
    return b > a ? b : a;
}

// One boundary of a run as the host made it.
struct Boundary {
    enum Kind { checkpoint, enter, leave } kind;
    std::string name; // an enter's
    ptime stamp;
    Figures figures;
};

// A random run: regions nested up to depth 6 with names from a small set (so that one name
// sits under several parents, and names hold the separator and the escape), empty regions,
// checkpoints in and out of regions, NaN figures and equal stamps; every region left at the
// end but where `leave_open` is set.
std::vector<Boundary> random_run(std::uint64_t seed, bool leave_open) {
    std::mt19937_64 random(seed);
    const char* names[] = {"solve", "assemble", "a/b", "100%", ""};
    std::vector<Boundary> run;
    std::int64_t at = 0;
    std::size_t depth = 0;
    const auto figures = [&] {
        const double res = static_cast<double>(random() % 100000);
        const double peak = res + static_cast<double>(random() % 50000);
        if (random() % 10 == 0) {
            return Figures{nan, nan, nan};
        }
        return Figures{res + 1000, res, random() % 8 == 0 ? nan : peak};
    };
    run.push_back({Boundary::checkpoint, "", noon_plus(0), figures()});
    const int count = 40 + static_cast<int>(random() % 200);
    for (int i = 0; i < count; ++i) {
        at += static_cast<std::int64_t>(random() % 4 == 0 ? 0 : random() % 100000);
        const unsigned pick = static_cast<unsigned>(random() % 10);
        if (pick < 4 && depth < 6) {
            run.push_back({Boundary::enter, names[random() % 5], noon_plus(at), figures()});
            ++depth;
            if (random() % 5 == 0) { // an empty region: left at once
                run.push_back({Boundary::leave, "", noon_plus(at), figures()});
                --depth;
            }
        } else if (pick < 7 && depth > 0) {
            run.push_back({Boundary::leave, "", noon_plus(at), figures()});
            --depth;
        } else {
            run.push_back({Boundary::checkpoint, "", noon_plus(at), figures()});
        }
    }
    while (depth > (leave_open ? 1U : 0U)) {
        at += 10;
        run.push_back({Boundary::leave, "", noon_plus(at), figures()});
        --depth;
    }
    if (leave_open && depth == 0) {
        run.push_back({Boundary::enter, "solve", noon_plus(at + 10), figures()});
    }
    return run;
}

// What the model expects of one path.
struct Expected {
    Path path;
    std::size_t calls = 0;
    std::int64_t total_us = 0, self_us = 0, min_us = 0, max_us = 0;
    double resident_change = 0;
    double peak = nan;
    bool open = false;
};

// The model: each call's figures found by scanning the boundaries between its enter and its
// leave, with no state carried from boundary to boundary; the paths in the order of a walk of
// the tree, siblings in the order of their first enter.
struct Model {
    std::vector<Expected> regions;       // in the order of regions()
    std::vector<double> checkpoint_peak; // each checkpoint's peak as recorded

    Model(const std::vector<Boundary>& run, Peak peak) {
        // The path of every boundary, and the leave that matches each enter.
        std::vector<Path> paths(run.size());
        std::vector<std::size_t> match(run.size(), run.size());
        std::vector<std::size_t> stack;
        Path now;
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (run[i].kind == Boundary::enter) {
                now.push_back(run[i].name);
                stack.push_back(i);
                paths[i] = now;
            } else if (run[i].kind == Boundary::leave) {
                paths[i] = now;
                match[stack.back()] = i;
                stack.pop_back();
                now.pop_back();
            } else {
                paths[i] = now;
            }
        }
        // Paths in the order of first enter; then the walk of the tree.
        std::vector<Path> first;
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (run[i].kind == Boundary::enter &&
                std::find(first.begin(), first.end(), paths[i]) == first.end()) {
                first.push_back(paths[i]);
            }
        }
        walk(first, {}, run, paths, match, peak);
        // A checkpoint's peak: the largest of the intervals since the checkpoint before with
        // each_step; its own figure otherwise.
        std::size_t last = 0;
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (run[i].kind != Boundary::checkpoint) {
                continue;
            }
            double p = peak == Peak::none ? nan : run[i].figures.peak_kib;
            if (peak == Peak::each_step && i > 0) {
                for (std::size_t k = last + 1; k <= i; ++k) {
                    p = higher(p, run[k].figures.peak_kib);
                }
            }
            checkpoint_peak.push_back(p);
            last = i;
        }
    }

    void walk(const std::vector<Path>& first, const Path& parent, const std::vector<Boundary>& run,
              const std::vector<Path>& paths, const std::vector<std::size_t>& match, Peak peak) {
        for (const Path& p : first) {
            if (p.size() != parent.size() + 1 ||
                !std::equal(parent.begin(), parent.end(), p.begin())) {
                continue;
            }
            regions.push_back(figures_of(p, run, paths, match, peak));
            walk(first, p, run, paths, match, peak);
        }
    }

    static Expected figures_of(const Path& p, const std::vector<Boundary>& run,
                               const std::vector<Path>& paths,
                               const std::vector<std::size_t>& match, Peak peak) {
        Expected e;
        e.path = p;
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (run[i].kind != Boundary::enter || paths[i] != p) {
                continue;
            }
            const std::size_t j = match[i];
            if (j == run.size()) {
                e.open = true;
                continue;
            }
            const std::int64_t us = (run[j].stamp - run[i].stamp).total_microseconds();
            std::int64_t children = 0;
            for (std::size_t k = i + 1; k < j; ++k) {
                if (run[k].kind == Boundary::enter && paths[k].size() == p.size() + 1) {
                    children += (run[match[k]].stamp - run[k].stamp).total_microseconds();
                }
            }
            e.min_us = e.calls == 0 ? us : std::min(e.min_us, us);
            e.max_us = e.calls == 0 ? us : std::max(e.max_us, us);
            ++e.calls;
            e.total_us += us;
            e.self_us += us - children;
            e.resident_change += run[j].figures.resident_kib - run[i].figures.resident_kib;
            if (peak == Peak::each_step) {
                for (std::size_t k = i + 1; k <= j; ++k) {
                    e.peak = higher(e.peak, run[k].figures.peak_kib);
                }
            } else if (peak == Peak::so_far) {
                e.peak = higher(e.peak, run[j].figures.peak_kib);
            }
        }
        return e;
    }
};

Monitor play(const std::vector<Boundary>& run, Peak peak) {
    Monitor::Options options;
    options.peak = peak;
    Monitor mon("start", run[0].stamp, run[0].figures, options);
    for (std::size_t i = 1; i < run.size(); ++i) {
        const Boundary& b = run[i];
        if (b.kind == Boundary::checkpoint) {
            mon.checkpoint("step", b.stamp, b.figures);
        } else if (b.kind == Boundary::enter) {
            mon.enter(b.name, b.stamp, b.figures);
        } else {
            mon.leave(b.stamp, b.figures);
        }
    }
    return mon;
}

struct Seeded : testing::TestWithParam<std::uint64_t> {};

TEST_P(Seeded, EveryFigureAsTheModelHasIt) {
    for (const bool leave_open : {false, true}) {
        const std::vector<Boundary> run = random_run(GetParam(), leave_open);
        for (const Peak peak : {Peak::none, Peak::so_far, Peak::each_step}) {
            SCOPED_TRACE(testing::Message()
                         << "peak " << static_cast<int>(peak) << " open " << leave_open);
            const Monitor mon = play(run, peak);
            const Model model(run, peak);
            const std::vector<Monitor::Region> got = mon.regions();
            ASSERT_EQ(got.size(), model.regions.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                const Monitor::Region& r = got[i];
                const Expected& e = model.regions[i];
                ASSERT_EQ(r.path, e.path) << i;
                EXPECT_EQ(r.calls, e.calls) << i;
                EXPECT_EQ(r.untimed, 0U);
                EXPECT_EQ(r.total_us, e.total_us) << i;
                EXPECT_EQ(r.self_us, e.self_us) << i;
                EXPECT_EQ(r.min_us, e.min_us) << i;
                EXPECT_EQ(r.max_us, e.max_us) << i;
                EXPECT_TRUE(same(r.resident_change_kib, e.resident_change)) << i;
                EXPECT_TRUE(same(r.peak_kib, e.peak))
                    << i << ": " << r.peak_kib << " vs " << e.peak;
                EXPECT_TRUE(std::isnan(r.limit_share)); // given figures: the limit is not read
            }
            ASSERT_EQ(mon.size(), model.checkpoint_peak.size());
            for (std::size_t k = 0; k < mon.size(); ++k) {
                EXPECT_TRUE(
                    same(mon.at(static_cast<std::int32_t>(k)).peak_kib, model.checkpoint_peak[k]))
                    << "checkpoint " << k;
            }
            EXPECT_EQ(mon.open_regions(), leave_open ? 1U : 0U);

            // The record: one line per boundary, in its place, none of them a checkpoint line;
            // with the region lines taken out, a monitor's record without regions.
            const std::string record = mon.record();
            std::istringstream lines(record);
            std::string line, without;
            std::size_t boundaries = 0;
            for (std::size_t n = 0; std::getline(lines, line); ++n) {
                if (line.rfind("{\"enter\":", 0) == 0 || line.rfind("{\"leave\":", 0) == 0) {
                    EXPECT_EQ(line.find("\"checkpoint\""), std::string::npos);
                    EXPECT_EQ(line, mon.region_line(static_cast<std::int32_t>(boundaries)));
                    ++boundaries;
                } else {
                    without += line + '\n';
                }
            }
            EXPECT_EQ(boundaries, run.size() - mon.size());
            EXPECT_EQ(boundaries, mon.region_boundaries());
            if (peak == Peak::none) {
                Monitor flat("start", run[0].stamp, run[0].figures);
                for (std::size_t i = 1; i < run.size(); ++i) {
                    if (run[i].kind == Boundary::checkpoint) {
                        flat.checkpoint("step", run[i].stamp, run[i].figures);
                    }
                }
                EXPECT_EQ(without, flat.record());
                EXPECT_EQ(flat.summary(), mon.summary());
                EXPECT_EQ(flat.phases_text(), mon.phases_text());
            }
            // A copy has the same regions, open ones included, and goes on by itself.
            Monitor copy = mon;
            EXPECT_EQ(copy.regions_text(), mon.regions_text());
            // (The copy's head differs: a second each_step log is exact no longer.)
            const std::string copied = copy.record();
            EXPECT_EQ(copied.substr(copied.find('\n')), record.substr(record.find('\n')));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Seeded, testing::Values(1, 2, 3, 7, 42, 99, 1234, 2027, 31337));

TEST(Regions, ErrorsRecordNothing) {
    Monitor mon("start", noon_plus(0), Figures{10, 5, 5});
    EXPECT_THROW(mon.leave(noon_plus(1), Figures{10, 5, 5}), std::logic_error);
    EXPECT_THROW(mon.leave("solve", noon_plus(1)), std::logic_error);
    mon.enter("solve", noon_plus(2), Figures{10, 5, 5});
    mon.enter("assemble", noon_plus(3), Figures{10, 5, 5});
    const std::string record = mon.record();
    const std::string text = mon.regions_text();
    // Not the innermost, a prefix of it, or the outer one: refused, nothing recorded.
    for (const char* wrong : {"solve", "assembl", "assemble\n", ""}) {
        EXPECT_THROW(mon.leave(wrong, noon_plus(4), Figures{10, 5, 5}), std::logic_error) << wrong;
        EXPECT_THROW(mon.leave(wrong, noon_plus(4)), std::logic_error) << wrong;
    }
    EXPECT_EQ(mon.record(), record);
    EXPECT_EQ(mon.regions_text(), text);
    EXPECT_EQ(mon.open_regions(), 2U);
    EXPECT_EQ(mon.region_boundaries(), 2U);
    mon.leave("assemble", noon_plus(5), Figures{10, 5, 5});
    mon.leave("solve", noon_plus(6), Figures{10, 5, 5});
    EXPECT_THROW(mon.leave(noon_plus(7)), std::logic_error);
    EXPECT_THROW((void)mon.region_line(4), std::out_of_range);
    EXPECT_EQ(mon.region_line(-4), mon.region_line(0));
    EXPECT_EQ(mon.region_line(-5), mon.region_line(3)); // the index rule of at()
    EXPECT_THROW((void)Monitor("start", noon_plus(0)).region_line(-1), std::out_of_range);
    Monitor taken = std::move(mon);
    EXPECT_THROW(mon.enter("x", noon_plus(8)), std::logic_error);
    EXPECT_THROW((void)mon.regions(), std::logic_error);
}

// The texts and lines of a small run, byte for byte: names with the separator, the escape,
// a line break; a region under two parents; one left open at the end.
TEST(Regions, TextsAndLines) {
    Monitor::Options options;
    options.peak = Peak::each_step;
    Monitor mon("start", noon_plus(0), Figures{2000, 1000, 1000}, options);
    mon.enter("setup", noon_plus(1000), Figures{2000, 1000, 1200});
    mon.enter("assemble", noon_plus(3000), Figures{2000, 1100, 1300});
    mon.leave("assemble", noon_plus(7500), Figures{2000, 1500, 9000});
    mon.leave(noon_plus(8000), Figures{2000, 1400, 1500});
    mon.enter("solve", noon_plus(8000), Figures{2000, 1400, 1400});
    mon.enter("assemble", noon_plus(9000), Figures{2000, 1400, 1400});
    mon.checkpoint("iterate", noon_plus(10000), Figures{2000, 1450, 5000});
    mon.leave(noon_plus(12000), Figures{2000, 1300, 1500});
    mon.enter("a/b 100%\n", noon_plus(12000), Figures{2000, 1300, 1300});
    EXPECT_EQ(mon.regions_text(),
              "Regions:\n"
              "setup: 7.000 ms in 1 call (self 2.500 ms, min 7.000 ms, max 7.000 ms), res +400K, "
              "peak 9000K\n"
              "  assemble: 4.500 ms in 1 call (self 4.500 ms, min 4.500 ms, max 4.500 ms), res "
              "+400K, peak 9000K\n"
              "solve: 0.000 ms in 0 calls (self 0.000 ms, min 0.000 ms, max 0.000 ms), res +0K, "
              "peak nanK, open\n"
              "  assemble: 3.000 ms in 1 call (self 3.000 ms, min 3.000 ms, max 3.000 ms), res "
              "-100K, peak 5000K\n"
              "  a%2Fb 100%25%0A: 0.000 ms in 0 calls (self 0.000 ms, min 0.000 ms, max 0.000 "
              "ms), res +0K, peak nanK, open\n");
    EXPECT_EQ(mon.region_line(-1), "{\"enter\":\"solve/a%2Fb 100%25%0A\",\"stamp\":\"2026-01-01T12:"
                                   "00:00.012000\",\"size_kib\":2000,\"resident_kib\":1300,"
                                   "\"peak_kib\":1300}");
    EXPECT_EQ(mon.region_line(3), "{\"leave\":\"setup\",\"stamp\":\"2026-01-01T12:00:00.008000\","
                                  "\"us\":7000,\"size_kib\":2000,\"resident_kib\":1400,"
                                  "\"peak_kib\":1500}");
    // The checkpoint's step holds every interval since checkpoint 0: its peak is the largest.
    EXPECT_EQ(mon.at(-1).peak_kib, 9000);
    EXPECT_EQ(mon.end(noon_plus(13000)), "{\"end\":1,\"stamp\":\"2026-01-01T12:00:00.013000\","
                                         "\"region\":\"solve/a%2Fb 100%25%0A\"}");
    // The record: the boundaries in their places among the checkpoints.
    const std::string record = mon.record();
    const std::size_t checkpoint1 = record.find("{\"checkpoint\":1,");
    ASSERT_NE(checkpoint1, std::string::npos);
    EXPECT_NE(record.find("{\"enter\":\"solve/assemble\""), std::string::npos);
    EXPECT_LT(record.find("{\"enter\":\"solve/assemble\""), checkpoint1);
    EXPECT_GT(record.find("{\"leave\":\"solve/assemble\""), checkpoint1);
    const std::vector<Monitor::Region> regions = mon.regions();
    ASSERT_EQ(regions.size(), 5U);
    EXPECT_EQ(regions[4].path, (std::vector<std::string>{"solve", "a/b 100%\n"}));
    EXPECT_EQ(regions[1].path, (std::vector<std::string>{"setup", "assemble"}));
}

// The text of a line's interval_peak_kib member, or "absent".
std::string interval_member(const std::string& line) {
    const std::string key = ",\"interval_peak_kib\":";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) {
        return "absent";
    }
    const std::size_t from = at + key.size();
    return line.substr(from, line.find_first_of(",}", from) - from);
}

// interval_peak_kib, each_step only: on a checkpoint whose step region boundaries split (its
// own interval's peak, never below its resident figure, null for NaN); absent everywhere else
// (a mark below the resident figure is the resident figure in the line and in the regions), and
// from every line of a monitor that never crosses a boundary. It comes last but for own_us, and a
// stream writes the same lines.
TEST(Regions, IntervalPeakMember) {
    struct Case {
        const char* name;
        Peak peak;
        bool regions;
        std::vector<std::string> expected; // checkpoints 0 to 6
    };
    const std::vector<Case> cases = {
        {"each_step",
         Peak::each_step,
         true,
         {"absent", "absent", "1100", "absent", "absent", "null", "1050"}},
        {"each_step without regions",
         Peak::each_step,
         false,
         {"absent", "absent", "absent", "absent", "absent", "absent", "absent"}},
        {"so_far",
         Peak::so_far,
         true,
         {"absent", "absent", "absent", "absent", "absent", "absent", "absent"}},
        {"none",
         Peak::none,
         true,
         {"absent", "absent", "absent", "absent", "absent", "absent", "absent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Monitor::Options options;
        options.peak = c.peak;
        std::int64_t clock_us = 0;
        Monitor mon("start", noon_plus(0), Figures{5000, 1000, 1000}, options);
        mon.set_clock_ns([&] { return 1000 * (clock_us += 3); });
        std::ostringstream out;
        mon.stream(out);
        std::int64_t at = 0;
        const auto next = [&] { return noon_plus(at += 1000); };
        const auto boundary = [&](bool leave, const Figures& fig) {
            if (!c.regions) {
                return;
            }
            if (leave) {
                mon.leave(next(), fig);
            } else {
                mon.enter("solve", next(), fig);
            }
        };
        // 1: a step before any boundary.
        mon.checkpoint("before", next(), Figures{5000, 1000, 1200});
        // 2: split by an enter of a higher peak: peak_kib 3000, its own interval 1100.
        boundary(false, Figures{5000, 1000, 3000});
        mon.checkpoint("split", next(), Figures{5000, 1050, 1100});
        // 3: a step of its own above its resident figure: peak_kib says it all.
        mon.checkpoint("whole", next(), Figures{5000, 1050, 1500});
        // 4: the kernel's mark below the resident figure, which the line writes as peak_kib
        // and the regions take as the interval's peak alike.
        mon.checkpoint("lagging", next(), Figures{5000, 1200, 900});
        // 5: split, and its own interval unread.
        boundary(true, Figures{5000, 1100, 1400});
        mon.checkpoint("unread", next(), Figures{5000, 1100, nan});
        // 6: split by a leave and an enter, out of every region.
        boundary(false, Figures{5000, 1000, 2000});
        boundary(true, Figures{5000, 1000, 1800});
        mon.checkpoint("outside", next(), Figures{5000, 1000, 1050});
        ASSERT_EQ(mon.size(), c.expected.size());
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            const std::string line = mon.record_line(static_cast<std::int32_t>(k));
            EXPECT_EQ(interval_member(line), c.expected[k]) << k << ": " << line;
            const std::size_t member = line.find("\"interval_peak_kib\"");
            if (member != std::string::npos) {
                EXPECT_LT(line.find("\"peak_kib\""), member) << line;
                EXPECT_EQ(line.find("\"own_us\""), line.find(',', member + 1) + 1) << line;
            }
        }
        if (c.peak == Peak::each_step && c.regions) {
            EXPECT_EQ(mon.at(2).peak_kib, 3000); // the step's largest, the enter's interval
        }
        const std::string end = mon.end(next());
        EXPECT_EQ(out.str(), mon.record() + end + "\n");
    }
}

// A measured each_step run: a large buffer made and freed in "outer" before "inner" is
// entered is outer's peak, never inner's, and the checkpoint after both still sees it.
TEST(Regions, MeasuredPeaksPerRegion) {
    Monitor::Options options;
    options.peak = Peak::each_step;
    Monitor mon("start", noon_plus(0), options);
    if (!mon.exact()) {
        GTEST_SKIP() << "this kernel does not let the process reset its peak";
    }
    constexpr std::size_t bytes = 150u << 20;
    mon.enter("outer", noon_plus(1));
    void* big = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(big, MAP_FAILED);
    std::memset(big, 1, bytes);
    munmap(big, bytes);
    mon.enter("inner", noon_plus(2));
    mon.leave("inner", noon_plus(3));
    mon.leave("outer", noon_plus(4));
    mon.checkpoint("after", noon_plus(5));
    ASSERT_TRUE(mon.exact());
    const std::vector<Monitor::Region> regions = mon.regions();
    ASSERT_EQ(regions.size(), 2U);
    const double big_kib = static_cast<double>(bytes) / 1024;
    EXPECT_GE(regions[0].peak_kib, big_kib);
    EXPECT_LT(regions[1].peak_kib, regions[0].peak_kib - big_kib / 2);
    EXPECT_GE(mon.at(-1).peak_kib, big_kib);
    EXPECT_GE(mon.lifetime_peak_kib(), big_kib);
}

// Enters and leaves allocate a block now and then, never per boundary, and never with a cost
// that grows with the log: 100,000 boundaries over 50 paths at depths 1 to 3 take a few
// hundred blocks, however long the log grows.
TEST(Regions, NoAllocationPerBoundary) {
    Monitor mon("start", noon_plus(0), Figures{1, 1, 1});
    const char* names[] = {"solve", "assemble", "write", "read", "exchange"};
    const auto round = [&](std::int64_t r) {
        for (int a = 0; a < 5; ++a) {
            mon.enter(names[a], noon_plus(r), Figures{1, 1, 1});
            for (int b = 0; b < 9; ++b) {
                mon.enter(names[b % 5], noon_plus(r), Figures{1, 1, 1});
                mon.leave(noon_plus(r), Figures{1, 1, 1});
            }
            mon.leave(noon_plus(r), Figures{1, 1, 1});
        }
    };
    round(0); // every path made
    const long before = talvex_test::alloc_hook::allocations();
    std::int64_t r = 1;
    for (; mon.region_boundaries() < 100000; ++r) {
        round(r);
    }
    const auto taken = static_cast<std::size_t>(talvex_test::alloc_hook::allocations() - before);
    // The boundaries' blocks (512 a block, a page of pointers now and then) and nothing else.
    EXPECT_LE(taken, mon.region_boundaries() / 512 + 8) << taken;
    EXPECT_EQ(mon.regions().size(), 5U + 5U * 5U);
}

// The figure of `member` in a record line; NaN for null or where it is missing.
double member_of(const std::string& line, const std::string& member) {
    const std::size_t at = line.find("\"" + member + "\":");
    if (at == std::string::npos) {
        return nan;
    }
    const char* from = line.c_str() + at + member.size() + 3;
    return std::strncmp(from, "null", 4) == 0 ? nan : std::strtod(from, nullptr);
}

// The highest share of the limit of each region: the largest use at its enter, its leave, the
// boundaries and the checkpoints within it, as the record's lines have them.
TEST(Regions, HighestShareOfTheLimit) {
    // A limit that surely binds: RLIMIT_AS at 64 GiB (a tighter cgroup limit binds instead),
    // read at construction and then put back.
    rlimit old{};
    ::getrlimit(RLIMIT_AS, &old);
    rlimit lim = old;
    lim.rlim_cur = std::min<rlim_t>(old.rlim_max, rlim_t(64) << 30);
    if (Monitor("size", noon_plus(0)).at(0).size_kib * 1024 > static_cast<double>(lim.rlim_cur) ||
        ::setrlimit(RLIMIT_AS, &lim) != 0) {
        GTEST_SKIP() << "no RLIMIT_AS this process can live under";
    }
    Monitor::Options options;
    options.limits = true;
    Monitor mon("start", noon_plus(0), options);
    ::setrlimit(RLIMIT_AS, &old);
    const double kib = mon.limit().kib;
    ASSERT_TRUE(std::isfinite(kib));
    mon.enter("outer", noon_plus(1));
    std::vector<char> grown(64u << 20, 1); // the checkpoint within outer uses the most
    mon.checkpoint("grown", noon_plus(2));
    grown = std::vector<char>();
    mon.enter("inner", noon_plus(3));
    mon.leave(noon_plus(4));
    mon.leave(noon_plus(5));
    std::vector<double> used;
    for (std::int32_t i = 0; i < 4; ++i) {
        used.push_back(member_of(mon.region_line(i), "limit_used_kib"));
        ASSERT_FALSE(std::isnan(used.back())) << mon.region_line(i);
    }
    const double checkpoint = member_of(mon.record_line(1), "limit_used_kib");
    const std::vector<Monitor::Region> regions = mon.regions();
    ASSERT_EQ(regions.size(), 2U);
    const double outer = std::max({used[0], used[1], used[2], used[3], checkpoint}) / kib;
    EXPECT_DOUBLE_EQ(regions[0].limit_share, outer);
    EXPECT_DOUBLE_EQ(regions[1].limit_share, std::max(used[1], used[2]) / kib);
    EXPECT_NE(mon.regions_text().find(", limit "), std::string::npos);
    // Without Options::limits: NaN, and no limit part in the tree.
    Monitor plain("start", noon_plus(0));
    plain.enter("r", noon_plus(1));
    plain.leave(noon_plus(2));
    EXPECT_TRUE(std::isnan(plain.regions()[0].limit_share));
    EXPECT_EQ(plain.regions_text().find("limit"), std::string::npos);
}

} // namespace
