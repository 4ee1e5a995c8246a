// The monitor of one job: the same bytes as ExecMon, PeakUsage, the record and the phases for
// the same figures; its own figures from one read; forked children; its descriptors; and the
// files of a fake /proc.
#include <TALVEX/Monitor.hpp>
#include <TALVEX/PeakUsage.hpp>
#include <TALVEX/talvex.h>

#include "support/FakeProc.hpp"
#include "support/Locale.hpp"
#include "support/Probe.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using TALVEX::ExecMon;
using TALVEX::Monitor;
using TALVEX::PeakUsage;
using Peak = Monitor::Peak;
using talvex_test::noon_plus;
using ptime = boost::posix_time::ptime;

// Monitor's figures are in KiB, so 1024 of them make one MiB and 64 * MiB is 65536. Sizes handed
// to mmap are bytes and are written as shifts, such as 64 << 20.
constexpr double MiB = 1024;

// One checkpoint as input. The figures are given, not measured, so every class under comparison
// sees the same numbers. Their order in the braces is total size, resident size, peak.
struct Step {
    std::string message;
    ptime stamp;
    Monitor::Figures figures;
};

// Checkpoints with what breaks naive code: special stamps, steps backwards, huge, negative,
// fractional and NaN figures, a peak below the resident size, repeated and distinct messages,
// an embedded NUL, invalid UTF-8, a message of 300 bytes; then 200 random steps.
std::vector<Step> generated_steps() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first entry becomes checkpoint 0 through the constructors, the rest go through
    // checkpoint calls. The stamp falls from 1734967 to 400000 microseconds at the second "read",
    // which gives a negative step. The string with the NUL needs its length of 8, or it would end
    // after "nul".
    std::vector<Step> steps = {
        {"start", noon_plus(0), {800, 480, 500}},
        {"read", noon_plus(500400), {920, 440, 1258291}},
        {"compute", noon_plus(500400 + 1234567), {1.5e6, 4474208, 4474208}},
        {"read", noon_plus(400000), {920.25, -40, 100}},
        {std::string("nul\0byte", 8), ptime(boost::posix_time::not_a_date_time), {1, 2, nan}},
        {"compute", noon_plus(9000000), {nan, 1e300, inf}},
        {"\xff\xfe bad utf-8", ptime(boost::posix_time::pos_infin), {0, -0.0, 0}},
        {std::string(300, 'x'), noon_plus(9000001), {123456789012.0, 0.1, 0.3}},
        {"read", noon_plus(-1), {2e15, 3, 3}},
    };
    // The fixed seed gives the same steps on each run, so a failing checkpoint number can be
    // looked up again.
    std::mt19937_64 random(42);
    const char* names[] = {"solve", "write", "read", "exchange"};
    std::int64_t at = 10000000;
    for (int i = 0; i < 200; ++i) {
        // Each step lies between -100000 and 4899999 microseconds, so the clock now and then runs
        // backwards among the random steps too.
        at += static_cast<std::int64_t>(random() % 5000000) - 100000;
        // Dividing by 4 gives quarters, which a double holds exactly. The peak below is drawn from
        // res - 1000 to res + 1999, so it is often smaller than the resident size.
        const double res = static_cast<double>(random() % 10000000) / 4;
        // The values inside the braces are evaluated left to right, which keeps the order of the
        // random draws, and so the data, fixed.
        steps.push_back({names[random() % 4],
                         noon_plus(at),
                         {res + static_cast<double>(random() % 1000), res,
                          res + static_cast<double>(random() % 3000) - 1000}});
    }
    return steps;
}

// ExecMon takes only the size and the resident size; the peak goes to the separate PeakUsage log.
TALVEX::MemUsage::memusage memory(const Monitor::Figures& f) {
    return {f.size_kib, f.resident_kib};
}

// A never peak log holding exactly the given figures: a moved-from log takes its next
// checkpoint as checkpoint 0, unmeasured.
PeakUsage given_peak_log() {
    // The entry made by this constructor moves into `taken` and dies with it. What is returned is
    // the emptied log, so the first call on it supplies checkpoint 0.
    PeakUsage emptied("unused");
    PeakUsage taken = std::move(emptied);
    return emptied;
}

// Feeds one list of steps to a Monitor and to an ExecMon with a PeakUsage in lockstep, then
// compares each text they write. This runs for three global locales, each with and without peaks,
// and every one of the six rounds builds its logs afresh.
TEST(MonitorBytes, SameFiguresSameBytesAsTheSeparateClasses) {
    const std::vector<Step> steps = generated_steps();
    const TALVEX::RecordLabels labels = {{"rank", "0"}, {"run", "a\"b"}};
    for (const char* locale : {"classic", "german", "french"}) {
        const std::locale loc = std::string(locale) == "german"   ? talvex_test::german_style()
                                : std::string(locale) == "french" ? talvex_test::french_style()
                                                                  : std::locale::classic();
        // The global locale has to be in place before the logs are built and stay so until the
        // last comparison, because text formatted through it could gain other separators or
        // decimal marks.
        talvex_test::GlobalLocale global(loc);
        for (const Peak kept : {Peak::none, Peak::so_far}) {
            SCOPED_TRACE(std::string(locale) + (kept == Peak::none ? ", no peak" : ", peak"));
            const bool with_peak = kept == Peak::so_far;
            Monitor::Options options;
            options.peak = kept;
            Monitor mon(steps[0].message, steps[0].stamp, steps[0].figures, options);
            ExecMon em(steps[0].message, steps[0].stamp, memory(steps[0].figures));
            PeakUsage peak = given_peak_log();
            // The first call on the emptied log plays the part of the constructor in the other
            // two, so all three logs number their checkpoints alike from here on.
            const std::string peak0 = peak(steps[0].message, steps[0].figures.peak_kib);
            // Calling `em` returns the text of a new checkpoint, but checkpoint 0 came from its
            // constructor. Its two lines are therefore put together from the time and memory
            // parts.
            std::string line0 = "Time: ";
            em.tk.append_line(line0, 0);
            line0 += "\nMemory: ";
            em.mu.append_line(line0, 0);
            EXPECT_EQ(mon.line(0), line0 + (with_peak ? "\n" + peak0 : ""));
            for (std::size_t i = 1; i < steps.size(); ++i) {
                const Step& s = steps[i];
                // The returned index must be that of the new checkpoint. A mismatch ends the test,
                // since each later comparison would then be between different checkpoints.
                ASSERT_EQ(mon.checkpoint(s.message, s.stamp, s.figures), i);
                // This call also adds the checkpoint to the peak log, so it must run once per
                // step. In the rounds without peaks its text is simply left out of the comparison.
                const std::string peak_line = peak(s.message, s.figures.peak_kib);
                EXPECT_EQ(mon.line(-1), em(s.message, s.stamp, memory(s.figures)) +
                                            (with_peak ? "\n" + peak_line : ""))
                    << "checkpoint " << i;
            }
            ASSERT_EQ(mon.size(), steps.size());
            EXPECT_EQ(mon.summary(),
                      em.summary() + (with_peak ? "\nPeak usage:\n" + peak.summary() : ""));
            EXPECT_EQ(mon.record(labels),
                      with_peak ? TALVEX::record(em, peak, labels) : TALVEX::record(em, labels));
            EXPECT_EQ(mon.record_head(labels),
                      with_peak ? TALVEX::record_head(peak, labels) : TALVEX::record_head(labels));
            // INT_MIN is the index that cannot be negated in 32 bits, so wrapping it must not go
            // through its absolute value. The separate functions decide which checkpoint is
            // expected.
            for (const std::int32_t ind : {0, 3, -1, INT_MIN}) {
                EXPECT_EQ(mon.record_line(ind), with_peak ? TALVEX::record_line(em, peak, ind)
                                                          : TALVEX::record_line(em, ind));
            }

            // The phases: TALVEX::phases' figures, each with the largest peak of its steps.
            const std::vector<TALVEX::Phase> expected = TALVEX::phases(em);
            const std::vector<Monitor::Phase> got = mon.phases();
            ASSERT_EQ(got.size(), expected.size());
            std::map<std::string, double> largest;
            // Starts at 1 because a phase is made of steps, and checkpoint 0 ends none.
            for (std::size_t i = 1; i < steps.size(); ++i) {
                const double p = steps[i].figures.peak_kib;
                auto it = largest.try_emplace(steps[i].message, std::nan("")).first;
                // Comparisons with NaN are false, so the second condition lets the first real
                // number replace the starting NaN, and a later NaN never replaces a number. The
                // message with the NUL has only a NaN peak and stays NaN; "compute" goes from
                // 4474208 to infinity.
                if (p > it->second || (std::isnan(it->second) && !std::isnan(p))) {
                    it->second = p;
                }
            }
            std::string text_with_peaks = TALVEX::phases_text(em);
            for (std::size_t i = 0; i < got.size(); ++i) {
                const TALVEX::Phase& a = got[i].phase;
                const TALVEX::Phase& b = expected[i];
                EXPECT_EQ(a.message, b.message);
                EXPECT_EQ(a.calls, b.calls);
                EXPECT_EQ(a.untimed, b.untimed);
                EXPECT_EQ(a.total_us, b.total_us);
                EXPECT_EQ(a.min_us, b.min_us);
                EXPECT_EQ(a.max_us, b.max_us);
                // NaN is not equal to itself, so both sides are first compared for being NaN, and
                // their values only when the expected one is a number.
                EXPECT_EQ(std::isnan(a.resident_increment_kib),
                          std::isnan(b.resident_increment_kib));
                if (!std::isnan(b.resident_increment_kib)) {
                    EXPECT_EQ(a.resident_increment_kib, b.resident_increment_kib);
                }
                if (!with_peak) {
                    // The steps did carry peaks, but a monitor told to keep none must report NaN
                    // instead of passing them on.
                    EXPECT_TRUE(std::isnan(got[i].peak_kib));
                    continue;
                }
                const double want = largest.at(b.message);
                EXPECT_TRUE(got[i].peak_kib == want ||
                            (std::isnan(want) && std::isnan(got[i].peak_kib)));
                // ", peak <KiB>K" after the resident change, written as the PEAK line writes it.
                PeakUsage writer = given_peak_log();
                // The PEAK line is written with an empty message, and its first ten characters are
                // cut off. What remains ends in the space that precedes the message, which the
                // insertion below drops again.
                const std::string figure = writer("", want).substr(10); // "<KiB>K "
                const std::string tail = "K " + b.message + "\n";
                // Finds the K that closes the resident change right before the message. With a
                // peak of, say, 500K, "12K solve" becomes "12K, peak 500K solve". The newline in
                // the search text keeps a message from matching the start of a longer one.
                const std::size_t at = text_with_peaks.find(tail);
                ASSERT_NE(at, std::string::npos);
                text_with_peaks.insert(at + 1, ", peak " + figure.substr(0, figure.size() - 1));
            }
            EXPECT_EQ(mon.phases_text(), text_with_peaks);
        }
    }
}

// Pins down how a monitor behaves as a value: negative indices wrap, positive ones past the end
// throw, copies go their own way, and a moved-from monitor is empty until it is assigned.
TEST(Monitor, IndexRuleCopiesMovesAndErrors) {
    Monitor mon("start", noon_plus(0), Monitor::Figures{1, 2, 3});
    mon.checkpoint("a", noon_plus(10), {4, 5, 6});
    mon.checkpoint("b", noon_plus(20), {7, 8, 9});
    EXPECT_EQ(mon.at(-1).message, "b");
    // With three checkpoints, -1 and -4 both leave remainder 2 when wrapped by 3, so both name
    // "b". Index 3 is not wrapped and throws below.
    EXPECT_EQ(mon.at(-4).message, "b"); // wraps as the logs do
    EXPECT_EQ(mon.at(1).resident_kib, 5);
    EXPECT_TRUE(std::isnan(mon.at(1).peak_kib)); // no peak kept
    EXPECT_EQ(mon.at(0).stamp, noon_plus(0));
    EXPECT_THROW(static_cast<void>(mon.at(3)), std::out_of_range);
    EXPECT_THROW(static_cast<void>(mon.line(INT_MAX)), std::out_of_range);
    // Two labels with the same key would make a JSON object with a repeated name, so they are
    // refused.
    EXPECT_THROW(static_cast<void>(mon.record_head({{"k", "1"}, {"k", "2"}})),
                 std::invalid_argument);
    EXPECT_EQ(mon.record_head({{"rank", "0"}}),
              R"({"talvex":"record","version":1,"labels":{"rank":"0"}})");

    // The copy owns its log: its fourth checkpoint must not appear in `mon`. The phase counts are
    // 3 and 2, one less than the sizes, because "start" ends no step.
    Monitor copy = mon;
    copy.checkpoint("c", noon_plus(30), {1, 1, 1});
    EXPECT_EQ(copy.size(), 4U);
    EXPECT_EQ(mon.size(), 3U);
    EXPECT_EQ(copy.phases().size(), 3U);
    EXPECT_EQ(mon.phases().size(), 2U);
    EXPECT_EQ(copy.record_line(1), mon.record_line(1));

    Monitor taken = std::move(mon);
    // A moved-from monitor has no checkpoint 0, so even index 0 is out of range. Unlike the
    // moved-from PeakUsage used in given_peak_log, it refuses a new checkpoint instead of starting
    // over.
    EXPECT_EQ(mon.size(), 0U);
    EXPECT_THROW(static_cast<void>(mon.at(0)), std::out_of_range);
    EXPECT_THROW(mon.checkpoint("x", noon_plus(1)), std::logic_error);
    EXPECT_EQ(taken.at(-1).message, "b");
    mon = taken; // a moved-from monitor can be assigned
    EXPECT_EQ(mon.summary(), taken.summary());

    // A copy of an each_step monitor is a second each_step log: neither is exact.
    Monitor::Options each;
    each.peak = Peak::each_step;
    Monitor first("start", noon_plus(0), each);
    const bool alone = first.exact();
    {
        // The process has a single high-water mark, and each of the two monitors lowers it at its
        // own checkpoints, so neither can tell the true peak of its steps. The inner scope ends
        // the second monitor before the last check.
        const Monitor second = first;
        EXPECT_FALSE(first.exact());
        EXPECT_FALSE(second.exact());
    }
    EXPECT_FALSE(first.exact()); // for the rest of its life, as PeakUsage
    (void)alone;
}

// 64 MiB touched, then handed back: what a step's peak must see and its resident figure misses.
void spike(std::size_t bytes) {
    // A mapping of its own goes back to the kernel at once on munmap, whereas freed heap memory
    // may stay resident.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // ASSERT_NE returns from this function only, so a failed mapping marks the test as failed but
    // the caller goes on.
    ASSERT_NE(p, MAP_FAILED);
    // Untouched anonymous pages are not resident. Writing every byte is what raises the high-water
    // mark.
    std::memset(p, 1, bytes);
    ::munmap(p, bytes);
}

// Measures the running process with all three kinds of monitor, and checks how a short spike
// between two checkpoints shows up in each.
TEST(MonitorMeasures, AllFiguresOfACheckpointFromOneRead) {
    Monitor plain("start", noon_plus(0));
    const Monitor::Checkpoint c = plain.at(0);
    EXPECT_GT(c.size_kib, 0);
    EXPECT_GT(c.resident_kib, 0);
    // This holds without a tolerance because both figures come from one read; two reads could
    // straddle a change in memory.
    EXPECT_GE(c.size_kib, c.resident_kib);
    EXPECT_TRUE(std::isnan(c.peak_kib));
    EXPECT_FALSE(plain.exact());

    Monitor::Options so_far;
    so_far.peak = Peak::so_far;
    Monitor far("start", noon_plus(0), so_far);
    Monitor::Options each;
    each.peak = Peak::each_step;
    Monitor step("start", noon_plus(0), each);
    // Both monitors exist already and neither has checkpointed since, so the spike belongs to step
    // 1 of each.
    spike(64 << 20);
    // The order of these four calls matters. `far` reads the spike before `step` can lower the
    // mark, and then takes "quiet" after it was lowered, so its last peak has to come from what it
    // remembered.
    far.checkpoint("spike", noon_plus(1));
    step.checkpoint("spike", noon_plus(1));
    step.checkpoint("quiet", noon_plus(2));
    far.checkpoint("quiet", noon_plus(2));
    for (const Monitor* m : {&far, &step}) {
        for (std::size_t i = 0; i < m->size(); ++i) {
            EXPECT_GE(m->at(static_cast<std::int32_t>(i)).peak_kib,
                      m->at(static_cast<std::int32_t>(i)).resident_kib);
        }
        EXPECT_GE(m->at(1).peak_kib, 64 * MiB);
        EXPECT_GE(m->lifetime_peak_kib(), 64 * MiB);
    }
    // The so_far monitor keeps the spike, although the each_step one lowered the kernel's mark.
    EXPECT_GE(far.at(2).peak_kib, 64 * MiB);
    // If the mark could not be reset, the figures are peaks so far and the quiet step would still
    // show the spike. The bound of 48 MiB lies below the 64 MiB spike and leaves room for the
    // memory of the test program itself.
    if (step.exact()) {
        EXPECT_LT(step.at(2).peak_kib, 48 * MiB);
    }
    // The spike shows in the phase that made it.
    EXPECT_GE(step.phases().front().peak_kib, 64 * MiB);
}

// An each_step log's reset lowers the kernel's mark, whatever figures its checkpoint had: one
// given its figures reads the mark before the reset, and every peak so far keeps it. Each way
// of giving an each_step log its figures, in a child of its own, so that the mark noted stays
// there.
TEST(MonitorMeasures, GivenFiguresOnAnEachStepLogLeaveEveryPeakSoFarItsSpike) {
    {
        const PeakUsage probe("probe", PeakUsage::Reset::each_step);
        if (!probe.exact()) {
            GTEST_SKIP() << "this kernel does not let the process reset its peak";
        }
    }
    Monitor::Options each;
    each.peak = Peak::each_step;
    talvex_options c_each;
    talvex_options_init(&c_each);
    c_each.peak = TALVEX_PEAK_EACH_STEP;
    const Monitor::Figures given{1000, 500, 600};
    // Each way returns "" once done, else what went wrong.
    const std::vector<std::pair<std::string, std::function<std::string()>>> ways = {
        {"Monitor made with figures",
         [&] {
             spike(300 << 20);
             const Monitor step("start", noon_plus(1), given, each);
             return std::string();
         }},
        {"Monitor::checkpoint with figures",
         [&] {
             Monitor step("start", noon_plus(0), each);
             spike(300 << 20);
             step.checkpoint("given", noon_plus(1), given);
             return std::string();
         }},
        {"talvex_push",
         [&] {
             talvex_monitor* mon = nullptr;
             if (talvex_monitor_create_with(&mon, "start", 0, &c_each) != TALVEX_OK) {
                 return std::string("talvex_monitor_create_with failed");
             }
             spike(300 << 20);
             const int status = talvex_push(mon, "given", 1000, 1000, 500);
             talvex_monitor_free(mon);
             return std::string(status == TALVEX_OK ? "" : "talvex_push failed");
         }},
        {"talvex_push_figures_n",
         [&] {
             talvex_monitor* mon = nullptr;
             if (talvex_monitor_create_with(&mon, "start", 0, &c_each) != TALVEX_OK) {
                 return std::string("talvex_monitor_create_with failed");
             }
             spike(300 << 20);
             const int status = talvex_push_figures_n(mon, "given", 5, 1000, 1000, 500, 600);
             talvex_monitor_free(mon);
             return std::string(status == TALVEX_OK ? "" : "talvex_push_figures_n failed");
         }},
        {"PeakUsage with a figure",
         [&] {
             PeakUsage step("start", PeakUsage::Reset::each_step);
             spike(300 << 20);
             step("given", 600);
             return std::string();
         }},
    };
    for (const auto& way : ways) {
        const talvex_test::FakeProcRun run = talvex_test::in_forked_child([&] {
            Monitor::Options so_far;
            so_far.peak = Peak::so_far;
            Monitor far("start", noon_plus(0), so_far);
            PeakUsage never("start");
            const std::string failed = way.second(); // a spike, then a reset after given figures
            if (!failed.empty()) {
                return failed;
            }
            far.checkpoint("after", noon_plus(2));
            never("after");
            const Monitor later("later", noon_plus(3), so_far);
            const PeakUsage later_log("later");
            std::ostringstream out;
            out << far.at(-1).peak_kib << ' ' << never[-1].first << ' ' << later.at(0).peak_kib
                << ' ' << later_log[0].first << ' ' << far.lifetime_peak_kib();
            return out.str();
        });
        ASSERT_EQ(run.state, talvex_test::FakeProcRun::State::ok) << way.first << ": " << run.text;
        std::istringstream in(run.text);
        for (const char* name : {"so_far monitor", "never log", "so_far monitor made after",
                                 "never log made after", "so_far lifetime"}) {
            double figure = 0;
            ASSERT_TRUE(in >> figure) << way.first << ": " << run.text;
            EXPECT_GE(figure, 300 * MiB) << way.first << ": the " << name << " lost the spike";
        }
    }
}

// Runs `body` in a forked child and returns what it wrote to the pipe.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // An expectation that fails in the child does not fail the parent's test, so a body
        // returns its findings as text for the parent to check.
        const std::string out = body();
        const ssize_t put = ::write(fds[1], out.data(), out.size());
        ::_exit(put == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // The read ends at end of file, which comes only because the parent closed its own write end
    // above. The pipe is drained before waitpid, as a child blocked on a full pipe would never
    // exit.
    for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any other end than exit status 0 puts a prefix on the text, so a comparison with the
    // expected result fails and shows what was received.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed: " + out;
}

// An open file under /proc/self stays bound to the process that opened it. Monitors inherited over
// a fork must therefore not read through the parent's descriptors, nor reset the parent's mark
// through them.
TEST(MonitorFork, AChildReadsItsOwnFiguresAndLeavesItsParentsMark) {
    Monitor::Options each;
    each.peak = Peak::each_step;
    Monitor plain("start", noon_plus(0));
    Monitor step("start", noon_plus(0), each);
    // Raises the parent's mark before the fork, so that a reset from the child reaching the parent
    // would show in the last check.
    spike(96 << 20);
    // The child allocates 200 MiB and checkpoints both monitors it inherited.
    const std::string child = in_child([&] {
        void* p =
            ::mmap(nullptr, 200 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::memset(p, 1, 200 << 20);
        plain.checkpoint("child", noon_plus(1));
        step.checkpoint("child", noon_plus(1));
        step.checkpoint("child again", noon_plus(2)); // resets the child's mark, not the parent's
        // Each comparison becomes "1" or "0", so "11" means that both monitors saw the child's own
        // 200 MiB, which is 204800 KiB.
        return std::to_string(plain.at(-1).resident_kib >= 200 * MiB) +
               std::to_string(step.at(1).resident_kib >= 200 * MiB);
    });
    EXPECT_EQ(child, "11");
    // The child worked on its copies of the monitors, so here this is still checkpoint 1 of each.
    plain.checkpoint("parent", noon_plus(1));
    step.checkpoint("parent", noon_plus(1));
    // The child's figure would be at least 200 MiB, so anything under 150 MiB must be the parent's
    // own.
    EXPECT_LT(plain.at(-1).resident_kib, 150 * MiB);
    // The parent's mark still holds its own 96 MiB spike, untouched by the child's resets.
    EXPECT_GE(step.at(-1).peak_kib, 96 * MiB);
}

// The descriptors the process holds, by target.
std::multiset<std::string> open_files() {
    // A multiset counts two descriptors on the same file twice; a plain set would hide a leak of
    // the second one.
    std::multiset<std::string> files;
    DIR* dir = ::opendir("/proc/self/fd");
    for (dirent* e; dir != nullptr && (e = ::readdir(dir)) != nullptr;) {
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // The entries "." and ".." are not links, so readlink fails on them and they are passed
        // over. It adds no terminator either, hence the explicit length.
        if (n > 0) {
            files.insert(std::string(target, static_cast<std::size_t>(n)));
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    // Reading the folder takes a descriptor on the folder itself, which shows up in its own
    // listing.
    files.erase("/proc/" + std::to_string(::getpid()) + "/fd");
    return files;
}

TEST(MonitorDescriptors, NoneLeaksAndNoneSurvivesAnExec) {
    const std::multiset<std::string> before = open_files();
    Monitor::Options each;
    each.peak = Peak::each_step;
    Monitor::Options so_far;
    so_far.peak = Peak::so_far;
    {
        std::vector<Monitor> kept;
        for (int i = 0; i < 1000; ++i) {
            Monitor a("a", noon_plus(i),
                      i % 3 == 0   ? each
                      : i % 3 == 1 ? so_far
                                   : Monitor::Options());
            a.checkpoint("b", noon_plus(i + 1));
            Monitor b = a;
            b.checkpoint("c", noon_plus(i + 2));
            Monitor c = std::move(a);
            c = b;
            b = std::move(c);
            if (i % 100 == 0) {
                kept.push_back(std::move(b));
                kept.back().checkpoint("d", noon_plus(i + 3)); // a copy shares them
            }
        }
        // Every descriptor a monitor holds is closed on exec.
        int held = 0;
        DIR* dir = ::opendir("/proc/self/fd");
        for (dirent* e; dir != nullptr && (e = ::readdir(dir)) != nullptr;) {
            char target[512];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            const std::string name(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (name.find("/statm") != std::string::npos ||
                name.find("/status") != std::string::npos ||
                name.find("/clear_refs") != std::string::npos) {
                ++held;
                EXPECT_TRUE(::fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC) << name;
            }
        }
        if (dir != nullptr) {
            ::closedir(dir);
        }
        EXPECT_GT(held, 0);
    }
    EXPECT_EQ(open_files(), before);
}

// Runs `body` in a forked child that first does what a daemon does: closes descriptors 3 to
// 63, so that the files it opens next take their numbers. Returns what `body` returned.
std::string in_daemon_child(const std::function<std::string()>& body) {
    constexpr int out = 900; // the pipe's end in the child, out of the range closed
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(fds[1], out) != out) {
            ::_exit(2);
        }
        for (int fd = 3; fd < 64; ++fd) {
            ::close(fd);
        }
        const std::string text = body();
        const ssize_t put = ::write(out, text.data(), text.size());
        ::_exit(put == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed: " + text;
}

// The host's own files, opened after the daemon's closes: each takes the lowest free number,
// so among them are every number a monitor held. Each holds "1234 5678\n", which a monitor
// that reads it through one of its old numbers would take for statm.
constexpr std::string_view user_text = "1234 5678\n";

std::vector<int> open_user_files(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = ::memfd_create("user", 0);
        if (fd < 0 || ::write(fd, user_text.data(), user_text.size()) !=
                          static_cast<ssize_t>(user_text.size())) {
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

// What is wrong with the host's files after the monitors ran: "" if each is open and holds
// exactly what the host wrote.
std::string user_files_problems(const std::vector<int>& fds) {
    std::string problems;
    for (const int fd : fds) {
        char buf[64];
        const ssize_t got = ::pread(fd, buf, sizeof buf, 0);
        if (::fcntl(fd, F_GETFD) == -1) {
            problems += "descriptor " + std::to_string(fd) + " was closed; ";
        } else if (std::string_view(buf, got > 0 ? static_cast<std::size_t>(got) : 0) !=
                   user_text) {
            problems += "descriptor " + std::to_string(fd) + " holds \"" +
                        std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0) + "\"; ";
        }
    }
    return problems;
}

// What is wrong with the last checkpoint of `mon`: "" if its figures are the process's own,
// as the probe reads them now (the size to within 10%).
std::string figures_problems(const Monitor& mon, const char* name) {
    const Monitor::Checkpoint c = mon.at(-1);
    const double size = TALVEX::memusage_size();
    const bool peak_ok = mon.peak() == Peak::none || c.peak_kib >= c.resident_kib;
    if (std::abs(c.size_kib - size) <= size / 10 && c.resident_kib > 1000 && peak_ok) {
        return {};
    }
    return std::string(name) + " recorded size " + std::to_string(c.size_kib) + ", resident " +
           std::to_string(c.resident_kib) + ", peak " + std::to_string(c.peak_kib) +
           " (the probe: size " + std::to_string(size) + "); ";
}

// The daemon pattern: a forked child closes its descriptors and opens its own files, the
// first as descriptor 3 (its log). The monitors it inherited neither read those files as
// their own, nor write to them, nor close them.
TEST(MonitorForeignDescriptors, TheDaemonPattern) {
    Monitor::Options so_far;
    so_far.peak = Peak::so_far;
    Monitor::Options each;
    each.peak = Peak::each_step;
    Monitor plain("start", noon_plus(0));
    Monitor far("start", noon_plus(0), so_far);
    Monitor step("start", noon_plus(0), each);
    const std::string out = in_daemon_child([&] {
        const std::vector<int> user = open_user_files(16);
        if (user.size() != 16 || user[0] != 3) {
            return std::string("the host's files did not take the numbers 3 onwards");
        }
        for (int i = 1; i <= 3; ++i) {
            plain.checkpoint("daemon", noon_plus(i));
            far.checkpoint("daemon", noon_plus(i));
            step.checkpoint("daemon", noon_plus(i));
        }
        std::string problems = figures_problems(plain, "none") + figures_problems(far, "so_far") +
                               figures_problems(step, "each_step") + user_files_problems(user);
        // The log is still the daemon's to write.
        if (::write(3, "log\n", 4) != 4) {
            problems += std::string("the log's write failed: ") + std::strerror(errno);
        }
        return problems;
    });
    EXPECT_EQ(out, "");
    // The parent's own descriptors were left alone by the child.
    plain.checkpoint("parent", noon_plus(9));
    EXPECT_EQ(figures_problems(plain, "none in the parent"), "");
}

// Without a fork: the host closes the numbers the monitors hold and opens its own files under
// them, between two checkpoints. The monitors open their files again, and when they go, they
// close none of the host's.
TEST(MonitorForeignDescriptors, ClosedAndReopenedUnderTheSameNumbers) {
    const std::string out = in_daemon_child([] {
        Monitor::Options so_far;
        so_far.peak = Peak::so_far;
        Monitor::Options each;
        each.peak = Peak::each_step;
        std::vector<int> user;
        std::string problems;
        {
            Monitor plain("start", noon_plus(0));
            Monitor far("start", noon_plus(0), so_far);
            Monitor step("start", noon_plus(0), each);
            Monitor idle("start", noon_plus(0), each); // no checkpoint after the host's reopen
            Monitor idle_far("start", noon_plus(0), so_far);
            for (int fd = 3; fd < 64; ++fd) {
                ::close(fd);
            }
            user = open_user_files(16);
            for (int i = 1; i <= 3; ++i) {
                plain.checkpoint("again", noon_plus(i));
                far.checkpoint("again", noon_plus(i));
                step.checkpoint("again", noon_plus(i));
            }
            problems += figures_problems(plain, "none") + figures_problems(far, "so_far") +
                        figures_problems(step, "each_step") + user_files_problems(user);
            // Destroyed with the host's files still under their old numbers.
            ::close(user.back());
            user.pop_back();
            Monitor late("late", noon_plus(4)); // a new monitor finds a number in use
            problems += figures_problems(late, "late");
        }
        return problems + user_files_problems(user);
    });
    EXPECT_EQ(out, "");
}

// A host with no descriptor left (RLIMIT_NOFILE at the lowest free number, as at
// RLIMIT_NOFILE=3): the figures of its checkpoints are not read, and say so as NaN, null in the
// record and "nan" in the texts, never as 0; the phases, peaks and summaries around them stay
// sound, and the next checkpoint with descriptors to spare measures again.
TEST(MonitorUnread, AFigureNotReadIsNaNNeverZero) {
    const std::string out = in_child([] {
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowest = ::dup(0);
        ::close(lowest);
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        Monitor::Options each;
        each.peak = Peak::each_step;
        each.limits = true;
        Monitor::Options so_far;
        so_far.peak = Peak::so_far;
        Monitor plain("given", noon_plus(0), Monitor::Figures{100, 50, 50});
        Monitor far("given", noon_plus(0), Monitor::Figures{100, 50, 70}, so_far);
        ::setrlimit(RLIMIT_NOFILE, &none);
        Monitor step("start", noon_plus(0), each);
        plain.checkpoint("unread", noon_plus(1000));
        far.checkpoint("unread", noon_plus(1000));
        step.checkpoint("unread", noon_plus(1000));
        ::setrlimit(RLIMIT_NOFILE, &saved);
        plain.checkpoint("read", noon_plus(2000));
        far.checkpoint("read", noon_plus(2000));
        step.checkpoint("read", noon_plus(2000));
        step.checkpoint("read", noon_plus(3000));

        std::string text;
        const auto note = [&text](bool ok, const std::string& what) {
            if (!ok) {
                text += what + "; ";
            }
        };
        for (const Monitor* m : {&plain, &far, &step}) {
            const Monitor::Checkpoint c = m->at(1); // "unread"
            note(std::isnan(c.size_kib) && std::isnan(c.resident_kib), "figures not NaN");
            note(m->peak() == Peak::none || std::isnan(c.peak_kib), "peak not NaN");
            note(m->at(-1).resident_kib > 1000 && m->at(-1).size_kib > 1000, "not read again");
            const std::string record = m->record_line(1);
            note(record.find(R"("size_kib":null,"resident_kib":null,"size_increment_kib":null,)"
                             R"("resident_increment_kib":null)") != std::string::npos,
                 record);
            note(m->line(1).find("MEM: total: size=nanK, res=nanK increment: size=nanK, "
                                 "res=nanK") != std::string::npos,
                 m->line(1));
            note(m->summary().find("size=nanK") != std::string::npos, "summary");
            // The step after the unread checkpoint has no resident change either.
            note(m->line(2).find("increment: size=nanK, res=nanK") != std::string::npos,
                 m->line(2));
        }
        note(step.record_line(0).find(R"("peak_kib":null)") != std::string::npos,
             step.record_line(0));
        note(step.line(0).find("PEAK: res=nanK start") != std::string::npos, step.line(0));
        note(!step.exact(), "exact with a figure not read");
        // The phases: the resident change of a phase with a step not read is NaN, its peak the
        // largest read; a peak so far is never lowered by one not read.
        for (const Monitor::Phase& p : step.phases()) {
            note(std::isnan(p.phase.resident_increment_kib), p.phase.message + " change");
            note(p.phase.message != "read" || p.peak_kib > 1000, "read: " + p.phase.message);
        }
        note(step.phases_text().find("res nanK, peak nanK unread") != std::string::npos,
             step.phases_text());
        note(far.at(2).peak_kib >= far.at(2).resident_kib &&
                 far.lifetime_peak_kib() == far.at(2).peak_kib,
             "so_far peak");
        note(step.lifetime_peak_kib() == std::max(step.at(-1).peak_kib, step.at(-2).peak_kib),
             "lifetime peak");
        return text;
    });
    EXPECT_EQ(out, "");
}

// The descriptors of the process whose target is one of the monitors' files, by target.
std::map<std::string, int> monitor_descriptors() {
    std::map<std::string, int> count;
    DIR* dir = ::opendir("/proc/self/fd");
    for (dirent* e; dir != nullptr && (e = ::readdir(dir)) != nullptr;) {
        char target[512];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        const std::string name(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        for (const char* file : {"/statm", "/status", "/clear_refs", "/memory."}) {
            if (name.find(file) != std::string::npos) {
                ++count[name];
            }
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return count;
}

// Many monitors under a low descriptor limit: they share one descriptor per file, every one
// of them reads its figures, and the host can still open its own files.
TEST(MonitorSharedDescriptors, ManyMonitorsHoldOneDescriptorPerFile) {
    const std::string out = in_child([] {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 128;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            return std::string("setrlimit failed");
        }
        Monitor::Options kinds[4];
        kinds[1].peak = Peak::so_far;
        kinds[2].peak = Peak::each_step;
        kinds[3].peak = Peak::each_step;
        kinds[3].limits = true;
        std::vector<Monitor> monitors;
        monitors.reserve(800);
        for (int i = 0; i < 800; ++i) {
            monitors.emplace_back("start", noon_plus(0), kinds[i < 600 ? 2 : i % 4]);
            monitors.back().checkpoint("step", noon_plus(1));
        }
        monitors.emplace_back(monitors[3]); // copies share too
        monitors.back().checkpoint("copy", noon_plus(2));
        std::string problems;
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            const Monitor::Checkpoint c = monitors[i].at(-1);
            if (!(c.size_kib > 0 && c.resident_kib > 0) && problems.size() < 200) {
                problems += "monitor " + std::to_string(i) + " recorded resident " +
                            std::to_string(c.resident_kib) + "; ";
            }
        }
        for (const auto& [target, count] : monitor_descriptors()) {
            if (count != 1) {
                problems += std::to_string(count) + " descriptors of " + target + "; ";
            }
        }
        if (monitor_descriptors().size() < 3) {
            problems += "fewer than 3 files held; ";
        }
        std::FILE* own = std::fopen("/dev/null", "r");
        if (own == nullptr) {
            problems += std::string("the host's fopen failed: ") + std::strerror(errno);
        } else {
            std::fclose(own);
        }
        monitors.clear();
        if (!monitor_descriptors().empty()) {
            problems += "descriptors left after the last monitor; ";
        }
        return problems;
    });
    EXPECT_EQ(out, "");
}

// Threads that make, checkpoint and destroy monitors while others open files of their own:
// the last monitor of a file closes it as others come and go, and no checkpoint ever reads a
// number the library closed and the process gave to another file.
TEST(MonitorSharedDescriptors, ThreadsComeAndGo) {
    Monitor::Options kinds[3];
    kinds[1].peak = Peak::so_far;
    kinds[2].peak = Peak::each_step;
    const long page = ::sysconf(_SC_PAGESIZE) / 1024;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 150; ++round) {
                if (t % 3 == 2) {
                    // A host thread that takes whatever number is free.
                    const std::vector<int> fds = open_user_files(2);
                    for (const int fd : fds) {
                        ::close(fd);
                    }
                    continue;
                }
                Monitor mon("start", noon_plus(0), kinds[(t + round) % 3]);
                mon.checkpoint("step", noon_plus(1));
                for (std::size_t i = 0; i < mon.size(); ++i) {
                    const Monitor::Checkpoint c = mon.at(static_cast<std::int32_t>(i));
                    if (!(c.resident_kib > 0) || c.size_kib == 1234.0 * page) {
                        ++wrong;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// Runs a body against a /proc made of plain files. A test calls run(), then looks at `skipped`,
// because GTEST_SKIP returns only from the function it stands in and so cannot be used inside
// run().
class MonitorFakeProc : public ::testing::Test {
protected:
    std::string run(const std::function<void()>& setup, const std::function<std::string()>& body) {
        const talvex_test::FakeProcRun r = talvex_test::with_fake_proc(setup, body);
        if (r.state == talvex_test::FakeProcRun::State::unavailable) {
            skipped = r.text;
            return {};
        }
        // A failed run is reported here with its text, and the text is still returned, so the
        // caller's comparison runs as well.
        EXPECT_EQ(r.state, talvex_test::FakeProcRun::State::ok) << r.text;
        return r.text;
    }
    // The reason why no fake /proc could be set up; empty as long as the runs were possible.
    std::string skipped;
};

// Text shaped like the kernel's status file, with the figures after a Groups line of at least
// `group_bytes`. The loop adds 11 bytes at a time, so 65536 gives 65538. VmPeak is a decoy of 1 kB
// that would show up if it were taken for VmSize or VmHWM.
std::string status_with_groups(std::size_t group_bytes, int hwm, int rss, int size) {
    std::string groups;
    while (groups.size() < group_bytes) {
        groups += "1234567890 ";
    }
    return "Name:\tt\nGroups:\t" + groups + "\nVmPeak:\t 1 kB\nVmSize:\t " + std::to_string(size) +
           " kB\nVmHWM:\t " + std::to_string(hwm) + " kB\nVmRSS:\t " + std::to_string(rss) +
           " kB\n";
}

TEST_F(MonitorFakeProc, LongStatusFilesAndFilesThatAppearLater) {
    // A Groups line of 64 KiB: the figures come after it.
    const std::string out = run(
        [] {
            talvex_test::write_fake_file("/proc/self/status",
                                         status_with_groups(65536, 5000, 4000, 9000));
            talvex_test::write_fake_file("/proc/self/clear_refs", "");
        },
        [] {
            Monitor::Options each;
            each.peak = Peak::each_step;
            Monitor mon("start", noon_plus(0), each);
            const Monitor::Checkpoint c = mon.at(0);
            return std::to_string(c.size_kib) + " " + std::to_string(c.resident_kib) + " " +
                   std::to_string(c.peak_kib) + (mon.exact() ? " exact" : " inexact");
        });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_EQ(out, "9000.000000 4000.000000 5000.000000 exact");

    // statm and status missing at first: NaN (not read), then read once they appear.
    EXPECT_EQ(run([] {},
                  [] {
                      Monitor plain("start", noon_plus(0));
                      Monitor::Options so_far;
                      so_far.peak = Peak::so_far;
                      Monitor far("start", noon_plus(0), so_far);
                      talvex_test::write_fake_file("/proc/self/statm", "30 20 10 0 0 0 0\n");
                      talvex_test::write_fake_file("/proc/self/status",
                                                   status_with_groups(10, 700, 600, 900));
                      plain.checkpoint("later", noon_plus(1));
                      far.checkpoint("later", noon_plus(1));
                      const long page = ::sysconf(_SC_PAGESIZE) / 1024;
                      return std::to_string(plain.at(0).resident_kib) + " " +
                             std::to_string(plain.at(1).resident_kib == 20.0 * page) + " " +
                             std::to_string(far.at(0).peak_kib) + " " +
                             std::to_string(far.at(1).peak_kib);
                  }),
              "nan 1 nan 700.000000");

    // A status file without VmHWM: the peak was not read (NaN), and not exact.
    EXPECT_EQ(run(
                  [] {
                      talvex_test::write_fake_file("/proc/self/status",
                                                   "VmSize:\t 900 kB\nVmRSS:\t 600 kB\n");
                      talvex_test::write_fake_file("/proc/self/clear_refs", "");
                  },
                  [] {
                      Monitor::Options each;
                      each.peak = Peak::each_step;
                      Monitor mon("start", noon_plus(0), each);
                      return std::to_string(mon.at(0).peak_kib) +
                             (mon.exact() ? " exact" : " inexact");
                  }),
              "nan inexact");

    // clear_refs that cannot be written: nothing throws, and the figures are peaks so far.
    EXPECT_EQ(run(
                  [] {
                      talvex_test::write_fake_file("/proc/self/status",
                                                   status_with_groups(10, 700, 600, 900));
                      talvex_test::write_fake_file("/proc/self/clear_refs", "");
                      const char* path = "/proc/self/clear_refs";
                      if (::mount(path, path, nullptr, MS_BIND, nullptr) != 0 ||
                          ::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                  nullptr) != 0) {
                          throw std::runtime_error("read-only bind mount failed");
                      }
                  },
                  [] {
                      Monitor::Options each;
                      each.peak = Peak::each_step;
                      Monitor mon("start", noon_plus(0), each);
                      mon.checkpoint("next", noon_plus(1));
                      return std::to_string(mon.at(1).peak_kib) +
                             (mon.exact() ? " exact" : " inexact");
                  }),
              "700.000000 inexact");
}

// Four threads call the const functions of one monitor at once, and each must get the text
// computed beforehand. All checkpoints are taken before the threads start, so nothing changes the
// log meanwhile.
TEST(MonitorThreads, ConcurrentConstCallsAgree) {
    Monitor::Options so_far;
    so_far.peak = Peak::so_far;
    Monitor mon("start", noon_plus(0), so_far);
    for (int i = 1; i < 500; ++i) {
        mon.checkpoint(i % 7 == 0 ? "seven" : "step", noon_plus(i * 1000));
    }
    const Monitor& view = mon;
    const std::string expected =
        view.summary() + view.record() + view.phases_text() + view.line(17) + view.record_line(-3);
    // Sized up front so that each thread writes only its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&view, &seen, t] {
            for (int round = 0; round < 5; ++round) {
                seen[t] = view.summary() + view.record() + view.phases_text() + view.line(17) +
                          view.record_line(-3);
            }
        });
    }
    for (std::thread& t : threads) {
        // Joining makes each thread's last result visible here before it is compared.
        t.join();
    }
    for (const std::string& s : seen) {
        EXPECT_EQ(s, expected);
    }
}

} // namespace

namespace {

void make_file(const std::string& path, const std::string& data) {
    // Makes each parent folder in turn: for /proc/cg/job_42/memory.max these are /proc, /proc/cg
    // and /proc/cg/job_42. The search starts at 1 to pass the leading slash, and a folder that
    // exists already only makes mkdir fail, which is ignored.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0755);
    }
    talvex_test::write_fake_file(path, data);
}

// A cgroup v2 job under a 2 GiB limit whose use and OOM kill count change between checkpoints.
void fake_cgroup_job() {
    make_file("/proc/self/cgroup", "0::/job_42\n");
    // The cgroup2 line gives the mount point /proc/cg, and the job's path /job_42 is looked up
    // under it. The ext4 line before it has to be passed over.
    make_file("/proc/self/mountinfo",
              "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
              "29 22 0:26 / /proc/cg rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
              "rw\n");
    make_file("/proc/self/statm", "300 200 100 0 0 0 0\n");
    // 2147483648 bytes are the 2097152 KiB of the expected record, and the "max" in memory.high
    // becomes a null throttle_kib.
    make_file("/proc/cg/job_42/memory.max", "2147483648\n");
    make_file("/proc/cg/job_42/memory.high", "max\n");
    make_file("/proc/cg/job_42/memory.current", "1073741824\n");
    make_file("/proc/cg/job_42/memory.events", "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n");
}

// Rewrites the cgroup's files between checkpoints and expects each record line to carry the use at
// that moment, and an OOM kill to appear once, in the step in which the count rose.
TEST_F(MonitorFakeProc, FollowsTheMemoryLimitAtEveryCheckpoint) {
    const std::string out = run(fake_cgroup_job, [] {
        Monitor::Options options;
        options.limits = true;
        Monitor mon("start", noon_plus(0), options);
        // 1932735488 bytes are 1887437 KiB, or 90.0% of the limit. This stays the highest use in
        // the summary, since the next value is 1572864 KiB.
        talvex_test::write_fake_file("/proc/cg/job_42/memory.current", "1932735488\n");
        mon.checkpoint("grow", noon_plus(1000));
        // The kill count goes from 0 to 1 between checkpoints 1 and 2, so checkpoint 2 says one
        // kill. At checkpoint 3 the file still says 1, nothing was added, and the field is left
        // out.
        talvex_test::write_fake_file("/proc/cg/job_42/memory.events",
                                     "low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\n");
        talvex_test::write_fake_file("/proc/cg/job_42/memory.current", "1610612736\n");
        mon.checkpoint("after a kill", noon_plus(2000));
        mon.checkpoint("quiet", noon_plus(3000));
        const std::string summary = mon.summary();
        // begin() names the checkpoint that is to come, 4, while end() names the latest one, 3.
        // Neither of them adds a checkpoint.
        return mon.record_head({{"rank", "0"}}) + "\n" + mon.record_line(0) + "\n" +
               mon.record_line(2) + "\n" + mon.record_line(3) + "\n" +
               summary.substr(summary.rfind("\nLimit:") + 1) + mon.begin("next", noon_plus(4000)) +
               "\n" + mon.end(noon_plus(5000));
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    const long page = ::sysconf(_SC_PAGESIZE) / 1024;
    // statm gave 200 resident and 300 total pages, which are 800 and 1200 KiB where a page is 4
    // KiB.
    const std::string res = std::to_string(200 * page), size = std::to_string(300 * page);
    EXPECT_EQ(
        out, R"({"talvex":"record","version":1,"labels":{"rank":"0"},"limit_kib":2097152,)"
             R"("limit_source":"cgroup v2 memory.max /job_42","throttle_kib":null,)"
             R"("requested_kib":null})"
             "\n"
             R"({"checkpoint":0,"message":"start","stamp":"2026-01-01T12:00:00.000000",)"
             R"("from_start_us":0,"this_us":0,"size_kib":)" +
                 size + R"(,"resident_kib":)" + res +
                 R"(,"size_increment_kib":0,"resident_increment_kib":0,)"
                 R"("limit_used_kib":1048576})"
                 "\n"
                 R"({"checkpoint":2,"message":"after a kill","stamp":"2026-01-01T12:00:00.002000",)"
                 R"("from_start_us":2000,"this_us":1000,"size_kib":)" +
                 size + R"(,"resident_kib":)" + res +
                 R"(,"size_increment_kib":0,"resident_increment_kib":0,)"
                 R"("limit_used_kib":1572864,"oom_kills":1})"
                 "\n"
                 R"({"checkpoint":3,"message":"quiet","stamp":"2026-01-01T12:00:00.003000",)"
                 R"("from_start_us":3000,"this_us":1000,"size_kib":)" +
                 size + R"(,"resident_kib":)" + res +
                 R"(,"size_increment_kib":0,"resident_increment_kib":0,)"
                 R"("limit_used_kib":1572864})"
                 "\n"
                 "Limit: 2097152K (cgroup v2 memory.max /job_42), highest use 1887437K "
                 "(90.0%) at checkpoint 1 grow\n"
                 R"({"begin":4,"message":"next","stamp":"2026-01-01T12:00:00.004000"})"
                 "\n"
                 R"({"end":3,"stamp":"2026-01-01T12:00:00.005000"})");
}

// The members a record line adds after its figures: from "limit_used_kib" on.
std::string limit_members(const std::string& line) {
    const std::size_t at = line.find("\"limit_used_kib\"");
    return at == std::string::npos ? line : line.substr(at);
}

// A cgroup v1 job whose limit sits on its cgroup while the process runs in a child: the kernel
// counts a kill in the killed process's cgroup alone, so the child's count is the one that moves.
TEST_F(MonitorFakeProc, CountsV1KillsInTheCgroupsBelowTheLimit) {
    const std::string out = run(
        [] {
            make_file("/proc/self/cgroup", "4:memory:/job_7/task\n0::/\n");
            make_file("/proc/self/mountinfo",
                      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                      "31 22 0:28 / /proc/cg/memory rw,relatime - cgroup cgroup rw,memory\n");
            make_file("/proc/self/statm", "300 200 100 0 0 0 0\n");
            make_file("/proc/cg/memory/job_7/memory.limit_in_bytes", "2147483648\n");
            make_file("/proc/cg/memory/job_7/memory.usage_in_bytes", "104857600\n");
            make_file("/proc/cg/memory/job_7/memory.oom_control",
                      "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n");
            make_file("/proc/cg/memory/job_7/task/memory.limit_in_bytes", "9223372036854771712\n");
            make_file("/proc/cg/memory/job_7/task/memory.oom_control",
                      "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n");
        },
        [] {
            Monitor::Options options;
            options.limits = true;
            Monitor mon("start", noon_plus(0), options);
            talvex_test::write_fake_file("/proc/cg/memory/job_7/task/memory.oom_control",
                                         "oom_kill_disable 0\nunder_oom 0\noom_kill 1\n");
            mon.checkpoint("after a kill", noon_plus(1000));
            talvex_test::write_fake_file("/proc/cg/memory/job_7/memory.oom_control",
                                         "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
            mon.checkpoint("after two more", noon_plus(2000));
            // The end line carries the count where it changed since the last checkpoint.
            const std::string quiet_end = mon.end(noon_plus(3000));
            talvex_test::write_fake_file("/proc/cg/memory/job_7/task/memory.oom_control",
                                         "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
            return mon.limit().source + "\n" + limit_members(mon.record_line(0)) + "\n" +
                   limit_members(mon.record_line(1)) + "\n" + limit_members(mon.record_line(2)) +
                   "\n" + quiet_end + "\n" + mon.end(noon_plus(4000));
        });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_EQ(out, "cgroup v1 memory.limit_in_bytes /job_7\n"
                   R"("limit_used_kib":102400})"
                   "\n"
                   R"("limit_used_kib":102400,"oom_kills":1})"
                   "\n"
                   R"("limit_used_kib":102400,"oom_kills":3})"
                   "\n"
                   R"({"end":2,"stamp":"2026-01-01T12:00:00.003000"})"
                   "\n"
                   R"({"end":2,"stamp":"2026-01-01T12:00:00.004000","oom_kills":4})");
}

// Page cache the kernel would reclaim before it kills is no use of the limit: past half the
// limit the share is taken of the working set, the usage less memory.stat's inactive_file, and
// the raw usage stands beside it. Below half memory.stat is not read, and the raw usage is
// the use.
TEST_F(MonitorFakeProc, TheUseOfACgroupLimitIsItsWorkingSet) {
    const std::string out = run(
        [] {
            fake_cgroup_job(); // a 2 GiB limit, 1 GiB in use
            make_file("/proc/cg/job_42/memory.stat",
                      "anon 12582912\nfile 1061158912\ninactive_file 943718400\n");
        },
        [] {
            Monitor::Options options;
            options.limits = true;
            Monitor mon("start", noon_plus(0), options);
            const std::string limit = mon.limit().source + " used " +
                                      std::to_string(static_cast<long>(mon.limit().used_kib));
            talvex_test::write_fake_file("/proc/cg/job_42/memory.current", "1610612736\n");
            talvex_test::write_fake_file("/proc/cg/job_42/memory.stat",
                                         "anon 12582912\nfile 1597931520\n"
                                         "inactive_file 1585446912\n");
            mon.checkpoint("wrote a file", noon_plus(1000));
            const std::string summary = mon.summary();
            return limit + "\n" + limit_members(mon.record_line(0)) + "\n" +
                   limit_members(mon.record_line(1)) + "\n" +
                   summary.substr(summary.rfind("\nLimit:") + 1);
        });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_EQ(out, "cgroup v2 memory.max /job_42 used 126976\n"
                   R"("limit_used_kib":1048576})"
                   "\n"
                   R"("limit_used_kib":24576,"limit_raw_kib":1572864})"
                   "\n"
                   "Limit: 2097152K (cgroup v2 memory.max /job_42), highest use 1048576K (50.0%) "
                   "at checkpoint 0 start\n");
}

// Under RLIMIT_DATA the use is VmData, read from /proc/self/status at every checkpoint.
TEST_F(MonitorFakeProc, RlimitDataCountsVmData) {
    const std::string out = run(
        [] {
            make_file("/proc/self/statm", "300 200 100 0 0 9000 0\n");
            make_file("/proc/self/status", "Name:\tt\nVmSize:\t 1200 kB\nVmData:\t 51200 kB\n");
        },
        [] {
            rlimit lim{};
            ::getrlimit(RLIMIT_DATA, &lim);
            lim.rlim_cur = rlim_t(1) << 50;
            if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < lim.rlim_cur) {
                return std::string("skip: the hard RLIMIT_DATA is below 1 PiB");
            }
            if (::setrlimit(RLIMIT_DATA, &lim) != 0) {
                return std::string("setrlimit failed");
            }
            Monitor::Options options;
            options.limits = true;
            Monitor mon("start", noon_plus(0), options);
            talvex_test::write_fake_file("/proc/self/status",
                                         "Name:\tt\nVmSize:\t 1200 kB\nVmData:\t 81920 kB\n");
            mon.checkpoint("grew", noon_plus(1000));
            return mon.limit().source + "\n" + limit_members(mon.record_line(0)) + "\n" +
                   limit_members(mon.record_line(1));
        });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    if (out.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << out.substr(6);
    }
    EXPECT_EQ(out, "RLIMIT_DATA\n"
                   R"("limit_used_kib":51200})"
                   "\n"
                   R"("limit_used_kib":81920})");
}

// The descriptors of the process open on the file `path`, found by its device and inode (the
// fake /proc has no fd folder to list).
std::vector<int> descriptors_of(const char* path) {
    std::vector<int> fds;
    struct stat want {};
    for (int fd = 0; fd < 1024 && ::stat(path, &want) == 0; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
            fds.push_back(fd);
        }
    }
    return fds;
}

// Monitors that follow the same limit share the descriptors of its files too, and the files of
// a limit are checked as the others: a use file whose descriptor the host took over is opened
// again, not read as the use.
TEST_F(MonitorFakeProc, MonitorsOfOneLimitShareItsFiles) {
    const std::string out = run(fake_cgroup_job, [] {
        Monitor::Options options;
        options.limits = true;
        std::vector<Monitor> monitors;
        for (int i = 0; i < 20; ++i) {
            monitors.emplace_back("start", noon_plus(0), options);
        }
        std::string text;
        std::vector<int> held;
        for (const char* path : {"/proc/cg/job_42/memory.current", "/proc/cg/job_42/memory.events",
                                 "/proc/self/statm"}) {
            const std::vector<int> fds = descriptors_of(path);
            text += std::to_string(fds.size()) + " ";
            held.insert(held.end(), fds.begin(), fds.end());
        }
        // The host closes the descriptors the monitors hold and opens files of its own until
        // they hold every one of those numbers.
        for (const int fd : held) {
            ::close(fd);
        }
        std::vector<int> user;
        const auto taken = [&] {
            return std::all_of(held.begin(), held.end(), [&](int fd) {
                return std::find(user.begin(), user.end(), fd) != user.end();
            });
        };
        while (!taken() && user.size() < 64) {
            const std::vector<int> one = open_user_files(1);
            user.insert(user.end(), one.begin(), one.end());
        }
        monitors.back().checkpoint("after", noon_plus(1));
        const std::string line = monitors.back().record_line(-1);
        const long page = ::sysconf(_SC_PAGESIZE) / 1024;
        if (line.find(R"("size_kib":)" + std::to_string(300 * page) + ",") == std::string::npos ||
            line.find(R"("limit_used_kib":1048576})") == std::string::npos) {
            text += line;
        }
        monitors.clear();
        return text + user_files_problems(user);
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    EXPECT_EQ(out, "1 1 1 ");
}

// The numbers of the descriptors of `paths`, each path's count said in `text`.
std::vector<int> held_descriptors(std::initializer_list<const char*> paths, std::string& text) {
    std::vector<int> held;
    for (const char* path : paths) {
        const std::vector<int> fds = descriptors_of(path);
        text += std::to_string(fds.size()) + " ";
        held.insert(held.end(), fds.begin(), fds.end());
    }
    return held;
}

// The host closes the descriptors `held` and opens files of its own until they hold every one
// of those numbers; its files.
std::vector<int> take_over(const std::vector<int>& held) {
    for (const int fd : held) {
        ::close(fd);
    }
    std::vector<int> user;
    const auto taken = [&] {
        return std::all_of(held.begin(), held.end(), [&](int fd) {
            return std::find(user.begin(), user.end(), fd) != user.end();
        });
    };
    while (!taken() && user.size() < 64) {
        const std::vector<int> one = open_user_files(1);
        if (one.empty()) {
            break;
        }
        user.insert(user.end(), one.begin(), one.end());
    }
    return user;
}

// The files a limit is followed by beyond its use are shared and checked too: memory.stat, read
// for the working set past half the limit, and every OOM kill count of a v1 chain, read at
// checkpoints and by the end line.
TEST_F(MonitorFakeProc, MonitorsOfOneLimitShareTheFilesOfItsWorkingSetAndKills) {
    const std::string out = run(
        [] {
            make_file("/proc/self/cgroup", "4:memory:/job_7/task\n0::/\n");
            make_file("/proc/self/mountinfo",
                      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                      "31 22 0:28 / /proc/cg/memory rw,relatime - cgroup cgroup rw,memory\n");
            make_file("/proc/self/statm", "300 200 100 0 0 0 0\n");
            make_file("/proc/cg/memory/job_7/memory.limit_in_bytes", "2147483648\n");
            make_file("/proc/cg/memory/job_7/memory.usage_in_bytes", "1610612736\n");
            make_file("/proc/cg/memory/job_7/memory.stat",
                      "cache 1100000000\nrss 500000000\ntotal_inactive_file 1073741824\n");
            make_file("/proc/cg/memory/job_7/memory.oom_control",
                      "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
            make_file("/proc/cg/memory/job_7/task/memory.limit_in_bytes", "9223372036854771712\n");
            make_file("/proc/cg/memory/job_7/task/memory.oom_control",
                      "oom_kill_disable 0\nunder_oom 0\noom_kill 1\n");
        },
        [] {
            Monitor::Options options;
            options.limits = true;
            std::vector<Monitor> monitors;
            for (int i = 0; i < 20; ++i) {
                monitors.emplace_back("start", noon_plus(0), options);
            }
            std::string text;
            const std::vector<int> held = held_descriptors(
                {"/proc/cg/memory/job_7/memory.usage_in_bytes", "/proc/cg/memory/job_7/memory.stat",
                 "/proc/cg/memory/job_7/memory.oom_control",
                 "/proc/cg/memory/job_7/task/memory.oom_control", "/proc/self/statm"},
                text);
            const std::vector<int> user = take_over(held);
            Monitor& last = monitors.back();
            last.checkpoint("after", noon_plus(1));
            talvex_test::write_fake_file("/proc/cg/memory/job_7/task/memory.oom_control",
                                         "oom_kill_disable 0\nunder_oom 0\noom_kill 4\n");
            const std::string end = last.end(noon_plus(2));
            const std::size_t kills = end.find("\"oom_kills\"");
            text += limit_members(last.record_line(-1)) + "\n" +
                    (kills == std::string::npos ? end : end.substr(kills));
            monitors.clear();
            // No descriptor of the limit's files is left once the last monitor is gone.
            std::string left;
            held_descriptors({"/proc/cg/memory/job_7/memory.usage_in_bytes",
                              "/proc/cg/memory/job_7/memory.stat"},
                             left);
            return text + "\n" + left + user_files_problems(user);
        });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    // 1.5 GiB in use, 1 GiB of it inactive page cache: a working set of 512 MiB.
    EXPECT_EQ(out, "1 1 1 1 1 "
                   R"("limit_used_kib":524288,"limit_raw_kib":1572864})"
                   "\n"
                   R"("oom_kills":6})"
                   "\n0 0 ");
}

// Under RLIMIT_DATA the monitors that follow it read VmData through the status file that the
// monitors with a peak read: one descriptor between them, checked as theirs is.
TEST_F(MonitorFakeProc, UnderRlimitDataMonitorsShareTheStatusFile) {
    const std::string out = run(
        [] {
            make_file("/proc/self/statm", "300 200 100 0 0 9000 0\n");
            make_file("/proc/self/status", "Name:\tt\nVmPeak:\t 1300 kB\nVmSize:\t 1200 kB\n"
                                           "VmHWM:\t 900 kB\nVmRSS:\t 800 kB\n"
                                           "VmData:\t 51200 kB\n");
        },
        [] {
            rlimit lim{};
            ::getrlimit(RLIMIT_DATA, &lim);
            lim.rlim_cur = rlim_t(1) << 50;
            if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < lim.rlim_cur) {
                return std::string("skip: the hard RLIMIT_DATA is below 1 PiB");
            }
            if (::setrlimit(RLIMIT_DATA, &lim) != 0) {
                return std::string("setrlimit failed");
            }
            Monitor::Options limits;
            limits.limits = true;
            Monitor::Options peak = limits;
            peak.peak = Peak::so_far;
            std::vector<Monitor> monitors;
            for (int i = 0; i < 10; ++i) {
                monitors.emplace_back("start", noon_plus(0), i % 2 == 0 ? limits : peak);
            }
            std::string text = monitors[0].limit().source + " ";
            const std::vector<int> user = take_over(held_descriptors({"/proc/self/status"}, text));
            talvex_test::write_fake_file("/proc/self/status",
                                         "Name:\tt\nVmPeak:\t 1300 kB\nVmSize:\t 1200 kB\n"
                                         "VmHWM:\t 900 kB\nVmRSS:\t 800 kB\n"
                                         "VmData:\t 81920 kB\n");
            monitors[0].checkpoint("grew", noon_plus(1000));
            monitors[1].checkpoint("grew", noon_plus(1000));
            return text + limit_members(monitors[0].record_line(1)) + " " +
                   limit_members(monitors[1].record_line(1)) + user_files_problems(user);
        });
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    if (out.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << out.substr(6);
    }
    EXPECT_EQ(out, R"(RLIMIT_DATA 1 "limit_used_kib":81920} "limit_used_kib":81920})");
}

// An address space limit bounds the total size, so that figure, not the resident one, must be
// reported as the use. A monitor without the option must not mention limits at all.
TEST(MonitorLimits, RlimitAsCountsTheTotalSizeAndNoLimitSaysSo) {
    // A resource limit lasts as long as its process, so it is set in a child and the tests that
    // follow keep the old one.
    const std::string child = in_child([] {
        rlimit lim{};
        ::getrlimit(RLIMIT_AS, &lim);
        // The cast comes first because 64 << 30 does not fit in an int. Only the soft limit is
        // changed.
        lim.rlim_cur = rlim_t(64) << 30;
        if (TALVEX::memusage_size() * 1024 > static_cast<double>(lim.rlim_cur)) {
            // A sanitizer's shadow memory alone is beyond any limit a process can live under.
            return std::string("skip: the total size is beyond 64 GiB already");
        }
        if (::setrlimit(RLIMIT_AS, &lim) != 0) {
            return std::string("setrlimit failed");
        }
        Monitor::Options options;
        options.limits = true;
        Monitor mon("start", noon_plus(0), options);
        const std::string line = mon.record_line(0);
        // The closing brace makes this match the end of the line, so the use has to be the last
        // field.
        const std::string used =
            R"("limit_used_kib":)" + std::to_string(static_cast<long>(mon.at(0).size_kib)) + "}";
        return mon.limit().source + " " + std::to_string(mon.limit().kib == 64.0 * 1024 * 1024) +
               std::to_string(line.size() > used.size() &&
                              line.compare(line.size() - used.size(), used.size(), used) == 0);
    });
    // A tighter cgroup limit of the machine running the test would bind instead.
    if (child.rfind("skip: ", 0) == 0) {
        GTEST_SKIP() << child.substr(6);
    }
    // Which limit binds depends on the machine: either the one set above, with both checks true,
    // or a cgroup's.
    if (child.rfind("RLIMIT_AS", 0) == 0) {
        EXPECT_EQ(child, "RLIMIT_AS 11");
    } else {
        EXPECT_NE(child.find("cgroup"), std::string::npos) << child;
    }
    // Without Options::limits nothing is read and nothing is written.
    Monitor plain("start", noon_plus(0));
    EXPECT_EQ(plain.record_line(0).find("limit"), std::string::npos);
    EXPECT_EQ(plain.summary().find("Limit:"), std::string::npos);
    EXPECT_TRUE(plain.limit().source.empty());
}

} // namespace

namespace {

// The cgroup folder of the memory controller under which a test may make a child cgroup: the
// v2 mount, or v1's memory hierarchy. Empty if there is none.
std::string memory_cgroup_root() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    std::string v1;
    while (std::getline(mounts, line)) {
        // The number of optional fields before this separator varies, so the line is split here;
        // the file system type follows it directly.
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, dev, root, point;
        // The mount point is the fifth field.
        fields >> id >> parent >> dev >> root >> point;
        const std::string rest = line.substr(dash + 3);
        // A v2 mount is returned as soon as it is met, while a v1 hierarchy is only remembered, so
        // v2 wins whichever comes first.
        if (rest.rfind("cgroup2 ", 0) == 0) {
            return point;
        }
        if (rest.rfind("cgroup ", 0) == 0 && rest.find("memory") != std::string::npos) {
            v1 = point;
        }
    }
    return v1;
}

bool write_text_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The stream buffers the text, so a value the kernel rejects shows up only when it is flushed.
    // Reading the state before that would report success too early.
    out.flush();
    return static_cast<bool>(out);
}

// Two processes in a cgroup under a small limit, one allocating until the kernel kills it:
// the survivor's next record line carries the cgroup's OOM kill. Opt-in: it needs root and
// makes (and removes) a real cgroup.
TEST(MonitorLimits, TheSurvivorOfAnOomKillSeesIt) {
    // The null test has to come first, as a std::string cannot be built from a null pointer.
    if (std::getenv("TALVEX_TEST_REAL_CGROUP") == nullptr ||
        std::string(std::getenv("TALVEX_TEST_REAL_CGROUP")) != "1") {
        GTEST_SKIP() << "set TALVEX_TEST_REAL_CGROUP=1, as root, to run it on a real cgroup";
    }
    const std::string root = memory_cgroup_root();
    if (root.empty() || ::geteuid() != 0) {
        GTEST_SKIP() << "needs root and a memory cgroup mount";
    }
    const std::string dir = root + "/talvex_test_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    // Removes the cgroup on every way out, including a failed ASSERT. The kernel refuses to remove
    // one that still has processes in it; in_child has waited for its child by then, and that
    // child for the one it forked.
    struct Remove {
        std::string dir;
        ~Remove() { ::rmdir(dir.c_str()); }
    } const remove{dir};
    // Only v2 has a memory.max file; under v1 the same limit of 96 MiB goes into
    // memory.limit_in_bytes.
    const bool v2 = access((dir + "/memory.max").c_str(), F_OK) == 0;
    ASSERT_TRUE(write_text_file(dir + (v2 ? "/memory.max" : "/memory.limit_in_bytes"),
                                std::to_string(96 << 20)));
    // The survivor: joins the cgroup, checkpoints, waits for the other to die, checkpoints.
    const std::string out = in_child([&] {
        // Joining comes before the monitor is built, so that it finds this limit, and before the
        // fork, so that the second process is born in the same cgroup.
        write_text_file(dir + "/cgroup.procs", std::to_string(::getpid()));
        Monitor::Options options;
        options.limits = true;
        Monitor mon("start", noon_plus(0), options);
        const pid_t hog = ::fork();
        if (hog == 0) {
            for (;;) { // allocate and touch until the kernel kills this process
                void* p = ::mmap(nullptr, 8 << 20, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p != MAP_FAILED) {
                    // Memory counts against the limit only once it is touched. Nothing is
                    // unmapped, so twelve rounds of 8 MiB already add up to the whole 96 MiB.
                    std::memset(p, 1, 8 << 20);
                }
            }
        }
        // Waiting for the other process to die places its kill between checkpoint 0 and the next
        // one, whose record line must then report it.
        int status = 0;
        ::waitpid(hog, &status, 0);
        mon.checkpoint("after the kill", noon_plus(1));
        return mon.limit().source + "|" + mon.record_line(-1) + "|" +
               std::to_string(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    });
    EXPECT_NE(out.find("oom_kills\":1"), std::string::npos) << out;
    // The final "1" confirms that the process died by SIGKILL and did not end in some other way.
    EXPECT_EQ(out.substr(out.size() - 2), "|1") << out;
    // The source of the limit must name the folder made here, which shows that the monitor
    // followed this cgroup and not another one above it.
    EXPECT_NE(out.find("talvex_test_"), std::string::npos) << out;
}

} // namespace
