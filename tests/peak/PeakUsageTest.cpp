// The peak log: its lines and index rule, a spike inside one step as each reset mode reports
// it, the count of live each_step logs, and a kernel that will not reset the mark.
#include <TALVEX/PeakUsage.hpp>
#include <TALVEX/Record.hpp>

#include "support/FakeProc.hpp"
#include "support/Locale.hpp"
#include "support/Probe.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sstream>

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using TALVEX::PeakUsage;
using Reset = TALVEX::PeakUsage::Reset;

namespace {

constexpr double mib = 1024; // in KiB

// Maps, touches and unmaps `kib` KiB: a spike the checkpoints before and after never see.
void spike(double kib) {
    const auto bytes = static_cast<std::size_t>(kib * 1024);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    std::memset(p, 1, bytes);
    ASSERT_EQ(::munmap(p, bytes), 0);
}

// Whether this kernel lets the process reset its mark (Linux 4.0 and later, outside sandboxes).
bool can_reset() {
    const PeakUsage probe("probe", Reset::each_step);
    return probe.exact();
}

TEST(PeakUsage, SuppliedFiguresAndLines) {
    PeakUsage peak("start");
    EXPECT_EQ(peak.size(), 1U);
    EXPECT_GT(peak[0].first, 0);
    EXPECT_EQ(peak[0].second, "start");
    EXPECT_EQ(peak("a", 1258291.0), "PEAK: res=1258291K a"); // 1.2 GiB, in full
    EXPECT_EQ(peak("b", 1.5), "PEAK: res=1.5K b");
    EXPECT_EQ(peak("c", 1e15), "PEAK: res=1000000000000000K c");
    EXPECT_EQ(peak("d", 0.1), "PEAK: res=0.1K d");
    EXPECT_EQ(peak("e", std::numeric_limits<double>::quiet_NaN()), "PEAK: res=nanK e");
    EXPECT_EQ(peak("f", 0), "PEAK: res=0K f");
    const std::string start =
        "PEAK: res=" + std::to_string(static_cast<long>(peak[0].first)) + "K start\n";
    const std::string summary = start + "PEAK: res=1258291K a\nPEAK: res=1.5K b\n"
                                        "PEAK: res=1000000000000000K c\nPEAK: res=0.1K d\n"
                                        "PEAK: res=nanK e\nPEAK: res=0K f\n";
    EXPECT_EQ(peak.summary(), summary);
    EXPECT_EQ(peak.lifetime_kib(), 1e15);
    EXPECT_EQ(peak.reset(), Reset::never);
    EXPECT_FALSE(peak.exact()); // a never log holds peaks so far, not peaks per step
    {
        const talvex_test::GlobalLocale german(talvex_test::german_style());
        EXPECT_EQ(peak.summary(), summary);
        EXPECT_EQ(peak("g", 1234567), "PEAK: res=1234567K g");
    }
}

// Room for n checkpoints: recording that many moves nothing, so references stay valid.
TEST(PeakUsage, ReserveKeepsTheCheckpointsInPlace) {
    PeakUsage peak("start");
    peak.reserve(1000);
    const PeakUsage::event* first = &peak.at(0);
    for (int i = 1; i < 1000; ++i) {
        peak("step", i);
    }
    EXPECT_EQ(&peak.at(0), first);
    EXPECT_EQ(peak.at(0).second, "start");
    EXPECT_EQ(peak.at(-1), PeakUsage::event(999, "step"));
}

TEST(PeakUsage, IndexRule) {
    PeakUsage peak("e0");
    peak("e1", 10);
    peak("e2", 20);
    EXPECT_EQ(peak[-1], PeakUsage::event(20, "e2"));
    EXPECT_EQ(peak.at(-2).second, "e1");
    EXPECT_EQ(peak[-4].second, "e2"); // wraps as the other logs do
    EXPECT_EQ(peak[INT_MIN].second, "e1");
    EXPECT_EQ(&peak.at(1), &peak.at(-2));
    EXPECT_THROW(peak[3], std::out_of_range);
    EXPECT_THROW(static_cast<void>(peak.at(INT_MAX)), std::out_of_range);

    PeakUsage taken = std::move(peak);
    EXPECT_EQ(taken.size(), 3U);
    EXPECT_EQ(taken.lifetime_kib(), std::max(20.0, taken[0].first));
    EXPECT_EQ(peak.size(), 0U);
    EXPECT_EQ(peak.summary(), "");
    EXPECT_EQ(peak.lifetime_kib(), 0);
    EXPECT_THROW(peak[0], std::out_of_range);
    EXPECT_EQ(peak("again", 5), "PEAK: res=5K again"); // the next checkpoint is checkpoint 0
    EXPECT_EQ(peak.size(), 1U);
}

TEST(PeakUsage, NeverKeepsASpike) {
    const double before = TALVEX::memusage_resident();
    PeakUsage peak("start");
    spike(300 * mib);
    peak("spike");
    peak("quiet");
    peak("later");
    EXPECT_GE(peak[1].first, 300 * mib);
    EXPECT_GE(peak[2].first, peak[1].first);
    EXPECT_GE(peak[3].first, peak[1].first);
    EXPECT_LT(TALVEX::memusage_resident(), before + 100 * mib) << "the spike was not returned";
    EXPECT_EQ(peak.lifetime_kib(), peak[3].first);
}

// An each_step log's reset lowers the kernel's mark, and with it what a never log read: every
// each_step log notes the mark just before it resets it, process-wide, and a never log keeps
// at least that. A forked child starts afresh, as the kernel starts its own mark. In a child
// of its own, so that the mark noted stays there.
TEST(PeakUsage, NeverKeepsASpikeThatAnEachStepLogResetAway) {
    if (!can_reset()) {
        GTEST_SKIP() << "this kernel does not let the process reset its peak";
    }
    const talvex_test::FakeProcRun run = talvex_test::in_forked_child([] {
        std::ostringstream out;
        out << TALVEX::memusage_resident();
        spike(200 * mib);
        PeakUsage each("x", Reset::each_step); // its checkpoint 0 holds the spike, then resets
        PeakUsage never("x");
        each("step");
        never("step");
        out << ' ' << each[1].first << ' ' << never[0].first << ' ' << never[1].first << ' '
            << never.lifetime_kib();
        // A grandchild's never log: neither the noted mark nor the kernel's has the spike.
        const talvex_test::FakeProcRun fresh = talvex_test::in_forked_child([] {
            const PeakUsage peak("fresh");
            return std::to_string(peak[0].first);
        });
        out << ' ' << (fresh.state == talvex_test::FakeProcRun::State::ok ? fresh.text : "-1");
        return out.str();
    });
    ASSERT_EQ(run.state, talvex_test::FakeProcRun::State::ok) << run.text;
    std::istringstream in(run.text);
    double before = 0, each_step = 0, never0 = 0, never1 = 0, lifetime = 0, fresh = 0;
    ASSERT_TRUE(in >> before >> each_step >> never0 >> never1 >> lifetime >> fresh) << run.text;
    EXPECT_LT(each_step, before + 50 * mib) << "the reset took the spike out of the next step";
    EXPECT_GE(never0, 200 * mib) << "a never log made after the reset lost the spike";
    EXPECT_GE(never1, never0);
    EXPECT_GE(lifetime, 200 * mib);
    EXPECT_GE(fresh, 0) << "the grandchild did not run";
    EXPECT_LT(fresh, before + 100 * mib) << "a forked child kept its parent's noted mark";
}

TEST(PeakUsage, EachStepReportsASpikeInItsStep) {
    if (!can_reset()) {
        GTEST_SKIP() << "this kernel does not let the process reset its peak";
    }
    PeakUsage peak("start", Reset::each_step);
    ASSERT_TRUE(peak.exact());
    spike(300 * mib);
    peak("spike");
    peak("quiet");
    const double resident = TALVEX::memusage_resident();
    EXPECT_GE(peak[1].first, 300 * mib);
    EXPECT_LT(peak[2].first, resident + 50 * mib);
    EXPECT_GE(peak.lifetime_kib(), 300 * mib);
    EXPECT_TRUE(peak.exact());
    // The kernel's own figure went down with the reset; the log kept it.
    spike(1 * mib);
    peak("small");
    EXPECT_LT(peak[3].first, resident + 50 * mib);
    EXPECT_EQ(peak.lifetime_kib(), std::max(peak[0].first, peak[1].first));
}

// The kernel's mark (and getrusage's copy of it) lags the resident count by the pages a thread
// has not yet added to it; a measured figure is never below what was resident just before it.
TEST(PeakUsage, MeasuredFigureIsNeverBelowTheResidentSize) {
    for (const Reset reset : {Reset::never, Reset::each_step}) {
        PeakUsage peak("start", reset);
        std::vector<std::unique_ptr<char[]>> kept;
        for (int step = 0; step < 40; ++step) {
            // Fresh pages a few at a time, which the mark takes in late.
            kept.emplace_back(new char[96 * 1024]);
            std::memset(kept.back().get(), 1, 96 * 1024);
            const double resident = TALVEX::memusage_resident();
            peak("grown");
            EXPECT_GE(peak[-1].first, resident)
                << "step " << step << (reset == Reset::never ? ", never" : ", each_step");
        }
    }
}

TEST(PeakUsage, OneExactEachStepLogPerProcess) {
    if (!can_reset()) {
        GTEST_SKIP() << "this kernel does not let the process reset its peak";
    }
    {
        PeakUsage first("first", Reset::each_step);
        const PeakUsage never("never");
        EXPECT_TRUE(first.exact()) << "a never log does not touch the mark";
        {
            PeakUsage second("second", Reset::each_step);
            EXPECT_FALSE(first.exact());
            EXPECT_FALSE(second.exact());
        }
        first("after");
        EXPECT_FALSE(first.exact()) << "its figures were disturbed while both were alive";
    }
    {
        PeakUsage alone("alone", Reset::each_step);
        EXPECT_TRUE(alone.exact()) << "the count forgets logs that are gone";
        PeakUsage moved = std::move(alone);
        EXPECT_TRUE(moved.exact()) << "a move hands the place over";
        EXPECT_FALSE(alone.exact());
        alone("moved from");
        EXPECT_TRUE(moved.exact()) << "a moved-from log never resets the mark";
        PeakUsage assigned("never");
        assigned = std::move(moved);
        EXPECT_TRUE(assigned.exact());
        const PeakUsage& same = assigned;
        assigned = same;
        EXPECT_TRUE(assigned.exact()) << "assignment to itself is no second log";
        const PeakUsage copy = assigned;
        EXPECT_FALSE(copy.exact());
        EXPECT_FALSE(assigned.exact()) << "a copy is a second log resetting the same mark";
    }
    EXPECT_TRUE(can_reset());
}

// A status file with the given mark and resident size, in KiB, as the kernel writes it, with
// `groups` ten-digit supplementary groups before them; a negative `hwm` leaves VmHWM out.
std::string status(int hwm, int rss, int groups = 0) {
    std::string text = "Name:\ttest\nUmask:\t0022\nState:\tR (running)\nTgid:\t4242\n"
                       "Ngid:\t0\nPid:\t4242\nPPid:\t4241\nTracerPid:\t0\n"
                       "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n"
                       "FDSize:\t64\nGroups:\t";
    for (int i = 0; i < groups; ++i) {
        text += std::to_string(1000000000 + i) + ' ';
    }
    text += "\nNStgid:\t4242\nNSpid:\t4242\nNSpgid:\t4242\nNSsid:\t4100\n"
            "VmPeak:\t  900000 kB\nVmSize:\t  800000 kB\nVmLck:\t       0 kB\n"
            "VmPin:\t       0 kB\n";
    if (hwm >= 0) {
        text += "VmHWM:\t" + std::to_string(hwm) + " kB\n";
    }
    return text + "VmRSS:\t" + std::to_string(rss) + " kB\nThreads:\t1\n";
}

class PeakFakeProc : public talvex_test::FakeStatmTest {
protected:
    // Runs the each_step scenario over a fake /proc whose clear_refs `make_clear_refs` sets up
    // (or leaves out), and returns what the log reported.
    std::string scenario(const std::function<void()>& make_clear_refs) {
        const talvex_test::FakeProcRun r = talvex_test::with_fake_proc(
            [&] {
                talvex_test::write_fake_file("/proc/self/status", status(5000, 4000));
                make_clear_refs();
            },
            [] {
                PeakUsage peak("start", Reset::each_step);
                std::string out = peak.exact() ? "exact|" : "inexact|";
                try {
                    talvex_test::write_fake_file("/proc/self/status", status(3000, 6000));
                    out += peak("a") + "|";
                    talvex_test::write_fake_file("/proc/self/status", status(2000, 1000));
                } catch (const std::runtime_error&) {
                    out += "(read-only)|"; // the figures stay as they were
                }
                out += peak("b") + "|" + peak.summary().substr(0, 22);
                return out + (peak.exact() ? "|exact" : "|inexact");
            });
        if (r.state != talvex_test::FakeProcRun::State::ok) {
            ADD_FAILURE() << "the run under a fake /proc failed: " << r.text;
        }
        return r.text;
    }
};

TEST_F(PeakFakeProc, NoResetMeansPeaksSoFar) {
    // Missing, on a read-only file system, and failing on write: never an error, and figures
    // that never fall, never below the resident size.
    EXPECT_EQ(scenario([] {}), "inexact|PEAK: res=6000K a|PEAK: res=6000K b|PEAK: res=5000K start"
                               "\n|inexact");
    EXPECT_EQ(scenario([] {
                  if (::symlink("/dev/full", "/proc/self/clear_refs") != 0) {
                      throw std::runtime_error("symlink");
                  }
              }),
              "inexact|PEAK: res=6000K a|PEAK: res=6000K b|PEAK: res=5000K start\n|inexact");
    EXPECT_EQ(scenario([] {
                  talvex_test::write_fake_file("/proc/self/clear_refs", "");
                  if (::mount(nullptr, "/proc", nullptr,
                              MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                              nullptr) != 0) {
                      throw std::runtime_error("remounting read-only");
                  }
              }),
              "inexact|(read-only)|PEAK: res=5000K b|PEAK: res=5000K start\n|inexact");
}

TEST_F(PeakFakeProc, WorkingResetGivesPeaksPerStep) {
    // A clear_refs that takes the write: the figures are those of each step, the resident
    // size still a floor.
    const std::string out = run(std::nullopt, [] {
        talvex_test::write_fake_file("/proc/self/status", status(5000, 4000));
        talvex_test::write_fake_file("/proc/self/clear_refs", "");
        PeakUsage peak("start", Reset::each_step);
        talvex_test::write_fake_file("/proc/self/status", status(3000, 6000));
        std::string text = peak("a") + "|";
        talvex_test::write_fake_file("/proc/self/status", status(2000, 1000));
        text += peak("b") + "|";
        char buf[8] = {};
        FILE* f = std::fopen("/proc/self/clear_refs", "r");
        const std::size_t got = f ? std::fread(buf, 1, sizeof buf - 1, f) : 0;
        if (f) {
            std::fclose(f);
        }
        return text + std::string(buf, got) + (peak.exact() ? "|exact" : "|inexact") + "|" +
               std::to_string(static_cast<long>(peak.lifetime_kib()));
    });
    EXPECT_EQ(out, "PEAK: res=6000K a|PEAK: res=2000K b|5|exact|6000");
}

// The status file read whole, however long its Groups line, and a mark that cannot be read:
// the resident size then, never 0 beside a resident size that can be read, and not exact.
TEST_F(PeakFakeProc, StatusFilesOfEveryLengthAndWithoutTheMark) {
    const long page_kib = ::sysconf(_SC_PAGESIZE) / 1024;
    struct Case {
        const char* what;
        std::optional<std::string> status;
        std::optional<std::string> statm;
        std::string expected;
    };
    const Case cases[] = {
        {"350 ten-digit groups put VmHWM past byte 4,096", status(5000, 4000, 350), std::nullopt,
         "PEAK: res=5000K a|exact"},
        {"a 64 KiB Groups line", status(5000, 4000, 6000), std::nullopt, "PEAK: res=5000K a|exact"},
        {"no VmHWM: VmRSS, not exact", status(-1, 4000, 350), std::nullopt,
         "PEAK: res=4000K a|inexact"},
        {"no status file: statm's resident size", std::nullopt, "100 50 10",
         "PEAK: res=" + std::to_string(50 * page_kib) + "K a|inexact"},
    };
    EXPECT_GT(status(5000, 4000, 350).find("VmHWM"), 4096U);
    EXPECT_GT(status(5000, 4000, 6000).find("\nNStgid"), 65536U);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const talvex_test::FakeProcRun r = talvex_test::with_fake_proc(
            [&] {
                if (c.status) {
                    talvex_test::write_fake_file("/proc/self/status", *c.status);
                }
                if (c.statm) {
                    talvex_test::write_fake_file("/proc/self/statm", *c.statm);
                }
                talvex_test::write_fake_file("/proc/self/clear_refs", "");
            },
            [] {
                PeakUsage peak("start", Reset::each_step);
                return peak("a") + (peak.exact() ? "|exact" : "|inexact");
            });
        ASSERT_EQ(r.state, talvex_test::FakeProcRun::State::ok) << r.text;
        EXPECT_EQ(r.text, c.expected);
    }
}

// A never log takes getrusage where the status file does not give the mark to compare it with:
// a status read that finds no VmHWM must not leave it the resident size alone.
TEST_F(PeakFakeProc, NeverLogWithoutTheMarkTakesGetrusage) {
    const std::string out = run(std::nullopt, [] {
        talvex_test::write_fake_file("/proc/self/status", status(-1, 1));
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const PeakUsage peak("start");
        return peak[0].first >= static_cast<double>(usage.ru_maxrss) && usage.ru_maxrss > 1
                   ? std::string("getrusage")
                   : std::to_string(peak[0].first) + " below ru_maxrss " +
                         std::to_string(usage.ru_maxrss);
    });
    EXPECT_EQ(out, "getrusage");
}

TEST_F(PeakFakeProc, NoStatusFileReadsZero) {
    EXPECT_EQ(run(std::nullopt,
                  [] {
                      PeakUsage peak("start", Reset::each_step);
                      return peak("a") + (peak.exact() ? "|exact" : "|inexact");
                  }),
              "PEAK: res=0K a|inexact");
}

TEST(PeakRecord, PeakMembers) {
    TALVEX::ExecMon mon("start", talvex_test::noon_plus(0), TALVEX::MemUsage::memusage(800, 480));
    PeakUsage peak("start");
    mon("read", talvex_test::noon_plus(500400), TALVEX::MemUsage::memusage(920, 440));
    peak("read", 1258291);
    EXPECT_EQ(TALVEX::record_line(mon, peak, -1),
              R"({"checkpoint":1,"message":"read","stamp":"2026-01-01T12:00:00.500400",)"
              R"("from_start_us":500400,"this_us":500400,"size_kib":920,"resident_kib":440,)"
              R"("size_increment_kib":120,"resident_increment_kib":-40,"peak_kib":1258291})");
    EXPECT_EQ(TALVEX::record_head(peak, {{"rank", "0"}}),
              R"({"talvex":"record","version":1,"labels":{"rank":"0"},"peak_reset":"never",)"
              R"("peak_exact":false})");
    const std::string whole = TALVEX::record(mon, peak, {{"rank", "0"}});
    EXPECT_EQ(whole, TALVEX::record_head(peak, {{"rank", "0"}}) + "\n" +
                         TALVEX::record_line(mon, peak, 0) + "\n" +
                         TALVEX::record_line(mon, peak, 1) + "\n");
    EXPECT_NE(TALVEX::record_line(mon, peak, 0)
                  .find(",\"peak_kib\":" + std::to_string(static_cast<long>(peak[0].first)) + "}"),
              std::string::npos);

    peak("extra", 1);
    EXPECT_THROW(TALVEX::record_line(mon, peak, 0), std::invalid_argument);
    EXPECT_THROW(TALVEX::record(mon, peak), std::invalid_argument);
    mon("extra", talvex_test::noon_plus(600000), TALVEX::MemUsage::memusage(1, 1));
    EXPECT_NE(TALVEX::record_line(mon, peak, 2).find(",\"peak_kib\":1}"), std::string::npos);
    mon.mu.push("memory only", TALVEX::MemUsage::memusage(1, 1));
    EXPECT_THROW(TALVEX::record_line(mon, peak, 0), std::invalid_argument);

    // The kernel's mark can lag the resident count: a peak below the resident figure of its
    // checkpoint is written as that figure; NaN on either side leaves the peak as it is.
    TALVEX::ExecMon lagging("start", talvex_test::noon_plus(0), {100, 100});
    PeakUsage lag("start");
    lagging("lagging", talvex_test::noon_plus(1), {100, 500});
    lag("lagging", 300);
    lagging("nan resident", talvex_test::noon_plus(2), {100, std::nan("")});
    lag("nan resident", 200);
    lagging("nan peak", talvex_test::noon_plus(3), {100, 700});
    lag("nan peak", std::nan(""));
    const std::string lagged = TALVEX::record(lagging, lag);
    EXPECT_NE(lagged.find(R"("resident_kib":500,)"), std::string::npos);
    EXPECT_EQ(lagged.find(R"("peak_kib":300)"), std::string::npos) << lagged;
    EXPECT_NE(TALVEX::record_line(lagging, lag, 1).find(R"("peak_kib":500})"), std::string::npos);
    EXPECT_NE(TALVEX::record_line(lagging, lag, 2).find(R"("peak_kib":200})"), std::string::npos);
    EXPECT_NE(TALVEX::record_line(lagging, lag, 3).find(R"("peak_kib":null})"), std::string::npos);

    // One label written in place: the braced list is the labels, not a PeakUsage's message.
    const TALVEX::ExecMon one("start", talvex_test::noon_plus(0), {1, 1});
    EXPECT_EQ(TALVEX::record_head({{"rank", "0"}}),
              TALVEX::record_head(TALVEX::RecordLabels{{"rank", "0"}}));
    EXPECT_EQ(TALVEX::record(one, {{"rank", "0"}}),
              TALVEX::record(one, TALVEX::RecordLabels{{"rank", "0"}}));
    EXPECT_EQ(TALVEX::record_head({{"rank", "0"}, {"job", "x"}}),
              R"({"talvex":"record","version":1,"labels":{"rank":"0","job":"x"}})");
    EXPECT_EQ(TALVEX::record_head({}), TALVEX::record_head());
    const PeakUsage one_peak("start");
    EXPECT_EQ(TALVEX::record(one, one_peak, {{"rank", "0"}}),
              TALVEX::record(one, one_peak, TALVEX::RecordLabels{{"rank", "0"}}));

    const PeakUsage each("each", Reset::each_step);
    EXPECT_EQ(TALVEX::record_head(each),
              std::string(R"({"talvex":"record","version":1,)") +
                  R"("labels":{},"peak_reset":"each_step",)" +
                  (each.exact() ? R"("peak_exact":true})" : R"("peak_exact":false})"));
}

} // namespace
