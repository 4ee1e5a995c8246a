// The C interface's stream to a descriptor: the bytes of the C++ record and end line, and whole
// lines through writes that signals interrupt while a slow reader keeps the pipe full.
#include <TALVEX/Monitor.hpp>
#include <TALVEX/talvex.h>

#include "capi/CApi.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// 2026-12-22 12:00 UTC in microseconds since 1970.
constexpr std::int64_t t0 = 1797940800000000;

struct MonitorFree {
    void operator()(talvex_monitor* mon) const { talvex_monitor_free(mon); }
};
using Monitor = std::unique_ptr<talvex_monitor, MonitorFree>;

Monitor each_step_monitor() {
    talvex_options options;
    talvex_options_init(&options);
    options.peak = TALVEX_PEAK_EACH_STEP;
    talvex_monitor* mon = nullptr;
    EXPECT_EQ(talvex_monitor_create_figures_n(&mon, "start", 5, t0, 6000, 4000, 4000, &options),
              TALVEX_OK);
    return Monitor(mon);
}

// Everything a descriptor holds from its start.
std::string contents(int fd) {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) {
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

std::string end_line(const talvex_monitor* mon, std::int64_t stamp_us) {
    char buf[512];
    EXPECT_EQ(talvex_end(mon, stamp_us, buf, sizeof buf, nullptr), TALVEX_OK);
    return buf;
}

// A stream set after a checkpoint, with labels of any bytes, holds the C++ record and the end
// line; the end stops it.
TEST(CApiStream, WritesTheBytesOfTheRecordAndTheEndLine) {
    const int fd = ::memfd_create("record", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Monitor mon = each_step_monitor();
    ASSERT_EQ(talvex_push_figures_n(mon.get(), "load", 4, t0 + 1000, 6000, 5000, 9000), TALVEX_OK);
    const char* const keys[] = {"job", "rank"};
    const std::size_t key_lens[] = {3, 4};
    const char* const values[] = {"a\0b \"c\"", "0"};
    const std::size_t value_lens[] = {8, 1};
    ASSERT_EQ(talvex_stream_fd_n(mon.get(), fd, keys, key_lens, values, value_lens, 2), TALVEX_OK);
    ASSERT_EQ(talvex_enter_n(mon.get(), "solve/all", 9, t0 + 2000), TALVEX_OK);
    ASSERT_EQ(talvex_push_figures_n(mon.get(), "iterate", 7, t0 + 3000, 6000, 5100, 7000),
              TALVEX_OK);
    char text[512];
    ASSERT_EQ(talvex_begin(mon.get(), "next", t0 + 3000, text, sizeof text, nullptr), TALVEX_OK);
    const std::string begun = text;
    ASSERT_EQ(talvex_leave(mon.get(), t0 + 4000), TALVEX_OK);
    ASSERT_EQ(
        talvex_checkpoint(mon.get(), "next", t0 + 5000, 6000, 5000, text, sizeof text, nullptr),
        TALVEX_OK);
    const std::string end = end_line(mon.get(), t0 + 6000);

    const TALVEX::Monitor& cxx = TALVEX::capi::monitor_of(*mon);
    const std::string record =
        cxx.record({{"job", std::string("a\0b \"c\"", 8)}, {"rank", "0"}}) + end + "\n";
    // The begin line in its place: after the checkpoint line of "iterate".
    const std::string iterate = cxx.record_line(2) + "\n";
    std::string expected = record;
    expected.insert(expected.find(iterate) + iterate.size(), begun + "\n");
    EXPECT_EQ(contents(fd), expected);
    // The end stopped the stream.
    ASSERT_EQ(talvex_push(mon.get(), "after", t0 + 7000, 1, 1), TALVEX_OK);
    EXPECT_EQ(contents(fd), expected);
    ::close(fd);
}

volatile sig_atomic_t interruptions = 0;
extern "C" void count_interruption(int) {
    interruptions = interruptions + 1;
}

// The run of the writer and of the monitor the bytes are checked against: checkpoints whose
// lines are longer than a pipe writes at once (PIPE_BUF), so that a signal can cut a write short.
int write_run(talvex_monitor* mon) {
    const std::string message(6000, 'x');
    for (int i = 1; i <= 120; ++i) {
        const int status = talvex_push_figures_n(mon, message.data(), message.size(), t0 + 1000 * i,
                                                 6000, 4000.0 + i, 5000);
        if (status != TALVEX_OK) {
            return status;
        }
    }
    char end[256];
    return talvex_end(mon, t0 + 200000, end, sizeof end, nullptr);
}

// A writer whose writes a timer interrupts (SIGALRM without SA_RESTART: write(2) returns EINTR,
// or a short count once some bytes went), into a pipe kept full by a slow reader: every line
// arrives whole and in order.
TEST(CApiStream, LinesStayWholeThroughInterruptedWrites) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        struct sigaction alarm {};
        alarm.sa_handler = count_interruption;
        alarm.sa_flags = 0; // no SA_RESTART
        ::sigaction(SIGALRM, &alarm, nullptr);
        const itimerval every{{0, 300}, {0, 300}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
        talvex_monitor* mon = nullptr;
        talvex_options options;
        talvex_options_init(&options);
        options.peak = TALVEX_PEAK_EACH_STEP;
        int status =
            talvex_monitor_create_figures_n(&mon, "start", 5, t0, 6000, 4000, 4000, &options);
        if (status == TALVEX_OK) {
            status = talvex_stream_fd(mon, fds[1], nullptr, nullptr, 0);
        }
        if (status == TALVEX_OK) {
            status = write_run(mon);
        }
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::_exit(status != TALVEX_OK ? 1 : interruptions == 0 ? 2 : 0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[1000];
    for (;;) {
        ::usleep(200); // slower than the writer: the pipe stays full
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a call failed; 2: no signal came while writing";

    const Monitor mon = each_step_monitor();
    ASSERT_EQ(write_run(mon.get()), TALVEX_OK);
    const std::string expected =
        TALVEX::capi::monitor_of(*mon).record() + end_line(mon.get(), t0 + 200000) + "\n";
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the lines differ";
}

} // namespace
