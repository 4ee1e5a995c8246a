// The record a Monitor streams as it goes: the same bytes as record() and end() for a table of
// monitors (peaks, limits, labels, regions whose names need escapes, a stream set late), the
// begin lines in their places, a stream replaced and stopped, a job killed inside a step, a
// child that inherits the stream, and writes that fail without throwing.
#include <TALVEX/Monitor.hpp>

#include "support/FakeProc.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ios>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using TALVEX::Monitor;
using Figures = Monitor::Figures;
using talvex_test::noon_plus;

// An unbuffered streambuf over a descriptor, each write whole (through EINTR and short counts).
struct FdBuf : std::streambuf {
    int fd;
    explicit FdBuf(int f) : fd(f) {}
    bool write_all(const char* at, std::size_t left) {
        while (left > 0) {
            const ssize_t n = ::write(fd, at, left);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const char ch = traits_type::to_char_type(c);
        return write_all(&ch, 1) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return write_all(s, static_cast<std::size_t>(n)) ? n : 0;
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// One call of a host on its monitor, at step `i` of a run (stamps 10 ms apart).
using Step = std::function<void(Monitor&, std::int64_t at_us)>;

Step checkpoint(std::string msg, double resident, double peak) {
    return [=](Monitor& mon, std::int64_t at) {
        mon.checkpoint(msg, noon_plus(at), Figures{resident + 2000, resident, peak});
    };
}
Step enter(std::string name, double resident) {
    return [=](Monitor& mon, std::int64_t at) {
        mon.enter(name, noon_plus(at), Figures{resident + 2000, resident, resident + 50});
    };
}
Step leave(double resident) {
    return [=](Monitor& mon, std::int64_t at) {
        mon.leave(noon_plus(at), Figures{resident + 2000, resident, resident + 10});
    };
}

// Checkpoints only.
std::vector<Step> flat_run() {
    return {checkpoint("load", 5000, 7000), checkpoint("solve \"1\"\n", 5200.5, 90000),
            checkpoint("solve \"1\"\n", 4800, 8000), checkpoint("write", 4800, 4900)};
}

// Regions nested, names that need the escapes, checkpoints in and between them, and one left
// open at the end.
std::vector<Step> regions_run() {
    return {checkpoint("load", 5000, 7000),
            enter("solve", 5000),
            enter("write/out", 5100),
            checkpoint("iterate", 5300, 9000),
            leave(5200),
            enter("100%\tdone\x7f", 5200),
            leave(5250),
            leave(5150),
            checkpoint("between", 5100, 5600),
            enter("open/at end", 5100),
            checkpoint("inside", 5400, 6000)};
}

struct Case {
    const char* name;
    Monitor::Peak peak;
    bool limits;
    TALVEX::RecordLabels labels;
    std::vector<Step> run;
    std::size_t stream_after; // the steps recorded before the stream is set
};

std::vector<Case> cases() {
    using Peak = Monitor::Peak;
    return {
        {"plain", Peak::none, false, {}, flat_run(), 0},
        {"each_step peak with labels",
         Peak::each_step,
         false,
         {{"job", "demo \"x\""}, {"rank", "0"}, {"run", "r\xc3\xa9-1"}},
         flat_run(),
         0},
        {"peak so far and limits", Peak::so_far, true, {{"job", "demo"}}, flat_run(), 0},
        {"regions", Peak::each_step, false, {{"rank", "3"}}, regions_run(), 0},
        {"regions and limits, set after two checkpoints and three boundaries",
         Peak::each_step,
         true,
         {{"job", "late"}},
         regions_run(),
         5},
        {"set after every step", Peak::so_far, false, {}, regions_run(), 11},
    };
}

Monitor made(const Case& c) {
    Monitor::Options options;
    options.peak = c.peak;
    options.limits = c.limits;
    return Monitor("start", noon_plus(0), Figures{6000, 4000, 4000}, options);
}

// The bytes streamed are record() and end()'s line, whenever the stream was set; end() stops
// the stream, and a write that never failed leaves stream_ok() true.
TEST(MonitorStream, WritesTheBytesOfRecordAndEnd) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Monitor mon = made(c);
        std::ostringstream out;
        for (std::size_t i = 0; i < c.run.size(); ++i) {
            if (i == c.stream_after) {
                mon.stream(out, c.labels);
                EXPECT_TRUE(mon.streaming());
            }
            c.run[i](mon, 10'000 * static_cast<std::int64_t>(i + 1));
        }
        if (c.stream_after == c.run.size()) {
            mon.stream(out, c.labels);
        }
        const std::string end = mon.end(noon_plus(1'000'000));
        EXPECT_EQ(out.str(), mon.record(c.labels) + end + "\n");
        EXPECT_FALSE(mon.streaming()) << "end() stops the stream";
        EXPECT_TRUE(mon.stream_ok());
        const std::string written = out.str();
        mon.checkpoint("after the end", noon_plus(2'000'000), Figures{1, 1, 1});
        EXPECT_EQ(out.str(), written) << "nothing is written after the end line";
    }
}

// Each line is written when it is recorded, not at the end: the stream holds the record so far
// after every call, the begin line of begin() after every line recorded before it.
TEST(MonitorStream, WritesEachLineAsItIsRecordedAndBeginLinesInTheirPlaces) {
    Monitor mon = made(cases()[3]);
    std::ostringstream out;
    mon.stream(out, {{"job", "demo"}});
    std::string expected = mon.record({{"job", "demo"}});
    EXPECT_EQ(out.str(), expected);
    const std::vector<Step> run = regions_run();
    for (std::size_t i = 0; i < run.size(); ++i) {
        const std::string begun = mon.begin("step " + std::to_string(i), noon_plus(0));
        expected += begun + "\n";
        EXPECT_EQ(out.str(), expected) << "the begin line of step " << i;
        const std::size_t boundaries = mon.region_boundaries();
        run[i](mon, 10'000 * static_cast<std::int64_t>(i + 1));
        const bool boundary = mon.region_boundaries() > boundaries;
        expected += (boundary ? mon.region_line(-1) : mon.record_line(-1)) + "\n";
        EXPECT_EQ(out.str(), expected) << "after step " << i;
    }
}

// A second stream() replaces the first, which gets nothing more; the new one gets the whole
// record. stop_stream() stops it, so that the ostream may go.
TEST(MonitorStream, ASecondStreamReplacesTheFirstAndStopStreamStopsIt) {
    Monitor mon("start", noon_plus(0), Figures{6000, 4000, 0});
    std::ostringstream first;
    mon.stream(first);
    mon.checkpoint("one", noon_plus(1000), Figures{6000, 4100, 0});
    const std::string before = mon.record();
    EXPECT_EQ(first.str(), before);
    {
        std::ostringstream second;
        mon.stream(second, {{"job", "again"}});
        mon.checkpoint("two", noon_plus(2000), Figures{6000, 4200, 0});
        EXPECT_EQ(first.str(), before) << "the first stream got nothing more";
        EXPECT_EQ(second.str(), mon.record({{"job", "again"}}));
        mon.stop_stream();
        EXPECT_FALSE(mon.streaming());
    }
    mon.checkpoint("three", noon_plus(3000), Figures{6000, 4300, 0});
    (void)mon.end(noon_plus(4000)); // the ostream is gone: nothing may be written to it
    EXPECT_EQ(mon.size(), 4U);
    EXPECT_TRUE(mon.stream_ok());
}

// A label key given twice throws before anything changes: the stream set before goes on.
TEST(MonitorStream, ALabelGivenTwiceThrowsAndKeepsTheStream) {
    Monitor mon("start", noon_plus(0), Figures{6000, 4000, 0});
    std::ostringstream out, refused;
    mon.stream(out);
    EXPECT_THROW(mon.stream(refused, {{"rank", "0"}, {"rank", "1"}}), std::invalid_argument);
    mon.checkpoint("one", noon_plus(1000), Figures{6000, 4100, 0});
    EXPECT_EQ(out.str(), mon.record());
    EXPECT_EQ(refused.str(), "");
}

// A copy does not stream; a move takes the stream along.
TEST(MonitorStream, ACopyDoesNotStreamAndAMoveTakesTheStream) {
    Monitor mon("start", noon_plus(0), Figures{6000, 4000, 0});
    std::ostringstream out;
    mon.stream(out);
    Monitor copy(mon);
    EXPECT_FALSE(copy.streaming());
    copy.checkpoint("copy's", noon_plus(1000), Figures{6000, 4100, 0});
    Monitor moved(std::move(mon));
    EXPECT_TRUE(moved.streaming());
    EXPECT_FALSE(mon.streaming()); // NOLINT(bugprone-use-after-move): a moved-from monitor
    moved.checkpoint("moved's", noon_plus(2000), Figures{6000, 4200, 0});
    EXPECT_EQ(out.str(), moved.record());
    Monitor assigned("other", noon_plus(0), Figures{1, 1, 0});
    assigned = copy;
    EXPECT_FALSE(assigned.streaming());
}

// A job killed inside a step: the record read back ends in the step's begin line, with the
// regions it was in entered and never left, every line before it whole.
TEST(MonitorStream, AJobKilledInsideAStepLeavesARecordThatNamesItAndItsRegions) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const TALVEX::RecordLabels labels = {{"job", "killed"}};
    // The same run in the parent, for the bytes expected.
    const auto run = [](Monitor& mon) {
        mon.checkpoint("load", noon_plus(1000), Figures{7000, 5000, 0});
        mon.enter("outer", noon_plus(2000), Figures{7000, 5000, 0});
        mon.enter("in/ner", noon_plus(3000), Figures{7000, 5100, 0});
        return mon.begin("solving", noon_plus(4000));
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        FdBuf buf(fds[1]);
        std::ostream out(&buf);
        Monitor mon("start", noon_plus(0), Figures{6000, 4000, 0});
        mon.stream(out, labels);
        (void)run(mon);
        for (;;) {
            ::pause(); // inside the step until killed
        }
    }
    ::close(fds[1]);
    std::string got;
    char buf[256];
    while (got.find("\"begin\"") == std::string::npos || got.back() != '\n') {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ASSERT_GT(n, 0) << "the child's stream ended before its begin line";
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(child, SIGKILL);
    got += talvex_test::read_to_end(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    Monitor mon("start", noon_plus(0), Figures{6000, 4000, 0});
    const std::string begun = run(mon);
    EXPECT_EQ(got, mon.record(labels) + begun + "\n");
    const std::vector<std::string> lines = lines_of(got);
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines.back(),
              R"({"begin":2,"message":"solving","stamp":"2026-01-01T12:00:00.004000"})");
    EXPECT_EQ(lines[4].rfind(R"({"enter":"outer/in%2Fner",)", 0), 0U) << lines[4];
    EXPECT_EQ(got.find("\"leave\""), std::string::npos);
}

// A child of the process that set a stream never writes to it: the parent's record holds the
// parent's lines only.
TEST(MonitorStream, AChildNeverWritesToTheStreamItInherited) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FdBuf buf(fds[1]);
    std::ostream out(&buf);
    Monitor mon("start", noon_plus(0), Figures{6000, 4000, 0});
    mon.stream(out);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        mon.checkpoint("the child's", noon_plus(1000), Figures{1, 1, 0});
        mon.enter("child", noon_plus(1500), Figures{1, 1, 0});
        (void)mon.end(noon_plus(2000));
        ::_exit(mon.streaming() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's stream stopped";
    mon.checkpoint("the parent's", noon_plus(3000), Figures{6000, 4100, 0});
    const std::string end = mon.end(noon_plus(4000));
    ::close(fds[1]);
    EXPECT_EQ(talvex_test::read_to_end(fds[0]), mon.record() + end + "\n");
    ::close(fds[0]);
}

// Ignores SIGPIPE while it lives, so that a write to a pipe without a reader fails with EPIPE.
struct NoSigpipe {
    struct sigaction saved {};
    NoSigpipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &saved);
    }
    ~NoSigpipe() { ::sigaction(SIGPIPE, &saved, nullptr); }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;
};

// A write that fails stops the stream and says so; nothing throws, and the figures are those of
// a monitor that never streamed.
TEST(MonitorStream, AFailedWriteStopsTheStreamWithoutThrowingAndKeepsTheFigures) {
    const NoSigpipe no_sigpipe;
    struct Sink {
        const char* name;
        // Sets the stream of `mon`, and returns what makes its writes fail from then on.
        std::function<std::function<void()>(Monitor&)> set;
    };
    std::vector<int> to_close;
    std::vector<std::unique_ptr<std::ostream>> streams;
    std::vector<std::unique_ptr<FdBuf>> bufs;
    const std::vector<Sink> sinks = {
        {"a pipe whose reader is gone",
         [&](Monitor& mon) -> std::function<void()> {
             int fds[2];
             EXPECT_EQ(::pipe(fds), 0);
             to_close.push_back(fds[1]);
             bufs.push_back(std::make_unique<FdBuf>(fds[1]));
             streams.push_back(std::make_unique<std::ostream>(bufs.back().get()));
             mon.stream(*streams.back());
             return [fd = fds[0]] { ::close(fd); };
         }},
        {"a full device",
         [&](Monitor& mon) -> std::function<void()> {
             streams.push_back(std::make_unique<std::ofstream>("/dev/full"));
             mon.stream(*streams.back());
             return [] {};
         }},
        {"a full device, the ostream throwing on failure",
         [&](Monitor& mon) -> std::function<void()> {
             auto file = std::make_unique<std::ofstream>("/dev/full");
             file->exceptions(std::ios::badbit | std::ios::failbit);
             streams.push_back(std::move(file));
             mon.stream(*streams.back());
             return [] {};
         }},
    };
    for (const Sink& sink : sinks) {
        SCOPED_TRACE(sink.name);
        Monitor::Options options;
        options.peak = Monitor::Peak::each_step;
        Monitor mon("start", noon_plus(0), Figures{6000, 4000, 4000}, options);
        Monitor twin("start", noon_plus(0), Figures{6000, 4000, 4000}, options);
        std::function<void()> fail;
        EXPECT_NO_THROW(fail = sink.set(mon));
        fail();
        const auto play = [](Monitor& m) {
            m.checkpoint("one", noon_plus(1000), Figures{6000, 4100, 9000});
            m.enter("r", noon_plus(1500), Figures{6000, 4100, 4200});
            (void)m.begin("two", noon_plus(1600));
            m.checkpoint("two", noon_plus(2000), Figures{6000, 4200, 9500});
            m.leave(noon_plus(2500), Figures{6000, 4200, 4300});
            return m.end(noon_plus(3000));
        };
        std::string end;
        EXPECT_NO_THROW(end = play(mon));
        EXPECT_FALSE(mon.stream_ok());
        EXPECT_FALSE(mon.streaming());
        EXPECT_EQ(end, play(twin));
        EXPECT_EQ(mon.record(), twin.record());
        EXPECT_EQ(mon.summary(), twin.summary());
        EXPECT_EQ(mon.regions_text(), twin.regions_text());
        EXPECT_DOUBLE_EQ(mon.lifetime_peak_kib(), 9500);
        // A new stream starts afresh.
        std::ostringstream again;
        mon.stream(again);
        EXPECT_TRUE(mon.stream_ok());
        EXPECT_EQ(again.str(), mon.record());
    }
    for (const int fd : to_close) {
        ::close(fd);
    }
}

} // namespace
