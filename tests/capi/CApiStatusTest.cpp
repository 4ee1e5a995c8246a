// Every status of every C entry point, from one table: each row provokes one status of one
// call, a failing call must leave its text buffer and length alone, and the statuses of each
// call in the table must be exactly those its comment in <TALVEX/talvex.h> lists, so that the
// header, the statuses and their causes cannot drift apart. Memory runs out through the
// allocation hook of this binary.
#include <TALVEX/talvex.h>

#include "support/AllocHook.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using talvex_test::alloc_hook::arm;
using talvex_test::alloc_hook::disarm;

// 2026-12-22 12:00 UTC in microseconds since 1970.
constexpr std::int64_t t0 = 1797940800000000;
// As microseconds this is some 292,000 years after 1970, so no four-digit year can hold it; the
// rows use it to provoke TALVEX_ERR_RANGE.
constexpr std::int64_t beyond_9999 = std::numeric_limits<std::int64_t>::max();
// Longer than any small-string buffer, so that every copy of it allocates.
const char* const message = "a message longer than the small-string buffer";
// Long enough that a monitor stores it in an allocation of its own rather than in its arena:
// a checkpoint with it allocates before anything is recorded.
const std::string long_message(40000, 'm');

// unique_ptr calls this for a non-null pointer only, so a Monitor left empty by a failed creation
// frees nothing.
struct MonitorFree {
    void operator()(talvex_monitor* mon) const { talvex_monitor_free(mon); }
};
using Monitor = std::unique_ptr<talvex_monitor, MonitorFree>;

// A monitor of checkpoint 0 and one more.
Monitor two_checkpoints() {
    // The figures are given rather than measured. Rows build on the shape made here: checkpoints 0
    // and 1, index 2 as the first past the end, and 2 as the number of the next step.
    talvex_monitor* mon = nullptr;
    EXPECT_EQ(talvex_monitor_create(&mon, message, t0, 800, 480), TALVEX_OK);
    EXPECT_EQ(talvex_push(mon, message, t0 + 1000, 900, 500), TALVEX_OK);
    return Monitor(mon);
}

// The sizes of the two logs.
std::pair<std::size_t, std::size_t> sizes(const talvex_monitor* mon) {
    // One count is for the time log, one for the memory log. A recorded checkpoint adds one to
    // both, so a row can tell {2, 2}, nothing recorded, from {3, 3}.
    std::size_t times = 0, mems = 0;
    EXPECT_EQ(talvex_size(mon, &times, &mems), TALVEX_OK);
    return {times, mems};
}

// Runs `call` on a fresh monitor made by `make` with the k-th allocation of the call failing,
// for k = 0, 1, ..., and returns the first status that is `wanted`, or the status of the call
// that got through without a failure.
int when_memory_runs_out(int wanted, const std::function<Monitor()>& make,
                         const std::function<int(talvex_monitor*)>& call) {
    // Walks the point of failure through the call: k = 0 fails its first allocation, k = 1 its
    // second, and so on. A new monitor for each try keeps what an earlier try recorded out of the
    // next. The bound ends the search for a call that neither gives the wanted status nor gets
    // through.
    for (long k = 0; k < 10000; ++k) {
        const Monitor mon = make();
        arm(k);
        const int status = call(mon.get());
        // Has to come straight after the call, before the monitor is freed at the end of the
        // loop's body and before a check can allocate. The result tells whether the planned
        // failure took place.
        const bool failed = disarm();
        // An unwanted status from a failed allocation is passed over. A row that wants
        // TALVEX_ERR_NOMEM_RECORDED may meet TALVEX_ERR_NOMEM at a low k, while nothing is kept
        // yet, and the search goes on until the failure falls on the text. When no allocation
        // failed, there are no later ones to try, and the status returned, such as TALVEX_OK,
        // makes the row fail.
        if (status == wanted || !failed) {
            return status;
        }
    }
    // Below TALVEX_OK and so no status of the library: a row that gets it fails.
    return -1;
}

// A monitor made with the options `peak` and `limits`, and the status of its creation.
std::pair<Monitor, int> with_options(int peak, int limits) {
    // Hands back the status beside the monitor because one does not tell the other: a failed
    // creation gives an empty Monitor, while TALVEX_ERR_UNREAD_RECORDED comes with a live one.
    // talvex_options_init runs first, so that the options not set here hold its defaults.
    talvex_options options;
    talvex_options_init(&options);
    options.peak = peak;
    options.limits = limits;
    talvex_monitor* mon = nullptr;
    const int status = talvex_monitor_create_with(&mon, message, t0, &options);
    return {Monitor(mon), status};
}

// A monitor with region "r" open.
Monitor in_region() {
    // The region's enter is the monitor's one boundary, index 0 and also -1, so 1 is past the end.
    // The stamp of t0 + 2000 lets the rows leave at t0 + 3000, after a call of 1000 us.
    Monitor mon = two_checkpoints();
    EXPECT_EQ(talvex_enter_n(mon.get(), "r", 1, t0 + 2000), TALVEX_OK);
    return mon;
}

// A monitor whose region "r" took 40 calls from the year 1400 to 9999: its total overflows.
Monitor overflowing_region() {
    Monitor mon = two_checkpoints();
    // One call lasts about 2.71e17 us, and a signed 64-bit total ends near 9.22e18, so the 34th
    // call passes it; 40 leaves a margin. Entering and leaving still succeed: the overflow comes
    // out when a row asks for the regions.
    const std::int64_t first = -17987443200000000, last = 253370000000000000;
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(talvex_enter_n(mon.get(), "r", 1, first), TALVEX_OK);
        EXPECT_EQ(talvex_leave(mon.get(), last), TALVEX_OK);
    }
    return mon;
}

// Enters "r" and leaves it by `leave` with allocations failing, again and again, until a leave
// needs room for its boundary (a new block of them, now and then): its status. A leave that
// fails records nothing, so the region is still open for the next try. All within region "o",
// so that the leaves, not the enters, come first in a block.
int leave_until_it_allocates(const std::function<int(talvex_monitor*)>& leave) {
    const Monitor mon = two_checkpoints();
    // The enter of "o" takes boundary 0, so that the enters of "r" get the odd numbers and its
    // leaves the even ones.
    EXPECT_EQ(talvex_enter_n(mon.get(), "o", 1, t0 + 2000), TALVEX_OK);
    for (int i = 0; i < 100000; ++i) {
        EXPECT_EQ(talvex_enter_n(mon.get(), "r", 1, t0 + 2000), TALVEX_OK);
        // Armed after the enter, so that the failure can hit the leave alone. A leave that finds
        // room in the current block allocates nothing and succeeds, and the loop goes on.
        arm(0);
        const int status = leave(mon.get());
        // Disarmed before the status is looked at, so that the checks below can allocate.
        disarm();
        if (status != TALVEX_OK) {
            std::size_t n = 0;
            EXPECT_EQ(talvex_regions(mon.get(), nullptr, 0, &n), TALVEX_OK);
            talvex_region_info info[2];
            talvex_region_info_init(&info[0]);
            talvex_region_info_init(&info[1]);
            EXPECT_EQ(talvex_regions(mon.get(), info, 2, &n), TALVEX_OK);
            // "o" was entered first and has index 0, which puts "r" at 1.
            EXPECT_EQ(info[1].open, 1) << "the failed leave recorded nothing";
            // i is also the number of whole enter and leave pairs before this one: the open call
            // is not counted, and no finished one is lost.
            EXPECT_EQ(info[1].calls, static_cast<std::uint64_t>(i));
            return status;
        }
    }
    // Reached if no leave asked for memory; a row that expects TALVEX_ERR_NOMEM then fails rather
    // than passes unproved.
    return TALVEX_OK;
}

// A monitor that keeps the peak so far, with two measured checkpoints.
Monitor peaked() {
    // Figures of -1 make the monitor measure the process, which gives the rows a real peak to ask
    // for. two_checkpoints() gives its figures and keeps no peak.
    Monitor mon = with_options(TALVEX_PEAK_SO_FAR, 0).first;
    EXPECT_EQ(talvex_push(mon.get(), message, t0 + 1000, -1, -1), TALVEX_OK);
    return mon;
}

// Runs `call` as a host that has used up its descriptors would: with RLIMIT_NOFILE at the
// lowest free number, so that no file opens. Returns its status.
int without_descriptors(const std::function<int()>& call) {
    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A new descriptor takes the lowest free number and has to stay below the soft limit. dup
    // finds that number, say 5, and close gives it back; with the limit at 5 the numbers 0 to 4
    // are in use, and no open can succeed. Descriptors already open go on working.
    const int lowest = ::dup(0);
    ::close(lowest);
    // The hard limit stays as it was, because an ordinary process may raise its soft limit back
    // only up to the hard one.
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const int status = call();
    // Put back before the caller runs its checks, and because later rows need descriptors for
    // pipes and the full device.
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    return status;
}

// Runs `call` on a monitor made by `make` that streams to a pipe whose reader is gone (SIGPIPE
// ignored), so that the first line the call writes fails with EPIPE; returns its status.
int with_broken_stream(const std::function<Monitor()>& make,
                       const std::function<int(talvex_monitor*)>& call) {
    struct sigaction ignore {
    }, saved{};
    // Without this the first write to the broken pipe would end the whole test process by SIGPIPE
    // instead of failing with EPIPE.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    // Made before the stream is attached, so that what `make` records does not meet the broken
    // pipe.
    const Monitor mon = make();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The reader is still open here, so what the call writes on attaching goes into the pipe's
    // buffer and succeeds. Closing the read end afterwards leaves the failure to `call`.
    EXPECT_EQ(talvex_stream_fd(mon.get(), fds[1], nullptr, nullptr, 0), TALVEX_OK);
    ::close(fds[0]);
    // errno is cleared so that the check after the call can read both ways: EPIPE with
    // TALVEX_ERR_WRITE, 0 with another status. A `call` whose later steps may change errno has to
    // save it and put it back.
    errno = 0;
    const int status = call(mon.get());
    EXPECT_EQ(errno, status == TALVEX_ERR_WRITE ? EPIPE : 0);
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &saved, nullptr);
    return status;
}

// Runs `call` with a descriptor of the full device, whose every write fails with ENOSPC.
int with_full_device(const std::function<int(int)>& call) {
    // /dev/full is a Linux device that opens normally and refuses writes. Unlike the pipe it needs
    // no reader and no signal handling, and it fails from the first line, the one written on
    // attaching.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    errno = 0;
    const int status = call(fd);
    // Both directions are checked here too: a row that returns another status has to come back
    // with errno at 0.
    EXPECT_EQ(errno, status == TALVEX_ERR_WRITE ? ENOSPC : 0);
    ::close(fd);
    return status;
}

// The record line of the last checkpoint of `mon`.
std::string last_record_line(const talvex_monitor* mon) {
    // No length is asked for, so the result relies on the terminator; a line longer than 1023
    // bytes would be cut and still give TALVEX_OK.
    char line[1024];
    EXPECT_EQ(talvex_record_line(mon, -1, line, sizeof line, nullptr), TALVEX_OK);
    return line;
}

// Whether the last checkpoint of `mon` has its figures as null, as they could not be read.
bool unread_recorded(const talvex_monitor* mon, bool peak) {
    // The record writes null for such figures, as JSON has no NaN. `peak` is for monitors that
    // keep one; the line of a monitor without it has no peak_kib to find.
    const std::string line = last_record_line(mon);
    return line.find(R"("size_kib":null,"resident_kib":null)") != std::string::npos &&
           (!peak || line.find(R"("peak_kib":null)") != std::string::npos);
}

// What a call wrote: `buf` and `len`, set to marks before the call.
struct Out {
    char buf[4096];
    std::size_t len;
};

// `call` and `status` are also read by the header check, which does not run `provoke`; the name
// therefore has to be spelt as in the header. `provoke` returns the status it got, and may add
// checks of its own about what was or was not recorded.
struct Row {
    const char* call;
    int status;
    const char* cause;
    std::function<int(Out&)> provoke;
};

const char* const keys[] = {"rank", "job"};
const char* const values[] = {"0", "x"};
// The same key twice in one head is refused. with_null puts its null pointer at index 1 instead,
// so a call has to look past the first element to find it.
const char* const twice[] = {"rank", "rank"};
const char* const with_null[] = {"rank", nullptr};

// Builds the table anew for each test that asks. Rows share no monitor, so their order does not
// matter and one can be added anywhere. A status added to a call's header comment needs a row
// here, and a row with a status not listed there fails too.
std::vector<Row> rows() {
    using M = talvex_monitor*;
    // Kept in a variable that the [=] lambdas copy: the rows outlive this function, and a
    // reference to it would dangle.
    const auto fresh = [] { return two_checkpoints(); };
    return {
        {"talvex_monitor_create", TALVEX_OK, "a monitor",
         [](Out&) {
             M mon = nullptr;
             const int status = talvex_monitor_create(&mon, message, t0, 1, 2);
             talvex_monitor_free(mon);
             return status;
         }},
        {"talvex_monitor_create", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) { return talvex_monitor_create(nullptr, message, t0, 1, 2); }},
        {"talvex_monitor_create", TALVEX_ERR_INVALID, "msg NULL",
         [](Out&) {
             // The pointer starts as a non-null value that is no monitor, its own address. Finding
             // it null afterwards shows that the failing call set it, which a start at nullptr
             // could not show.
             M mon = reinterpret_cast<M>(&mon);
             const int status = talvex_monitor_create(&mon, nullptr, t0, 1, 2);
             EXPECT_EQ(mon, nullptr);
             return status;
         }},
        {"talvex_monitor_create", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) {
             M mon = reinterpret_cast<M>(&mon);
             const int status = talvex_monitor_create(&mon, message, beyond_9999, 1, 2);
             EXPECT_EQ(mon, nullptr);
             return status;
         }},
        {"talvex_monitor_create", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out&) {
             M mon = reinterpret_cast<M>(&mon);
             // No monitor exists yet, so when_memory_runs_out does not fit; failing the first
             // allocation is enough to provoke the status.
             arm(0);
             const int status = talvex_monitor_create(&mon, message, t0, 1, 2);
             disarm();
             EXPECT_EQ(mon, nullptr);
             return status;
         }},

        {"talvex_checkpoint", TALVEX_OK, "a checkpoint",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             // The stamp t0 is earlier than the last checkpoint's t0 + 1000. That is no error: a
             // step may go back in time, as the rows on overflowing phases do on purpose.
             return talvex_checkpoint(mon.get(), message, t0, 1, 2, out.buf, sizeof out.buf,
                                      &out.len);
         }},
        {"talvex_checkpoint", TALVEX_ERR_INVALID, "mon NULL",
         [](Out& out) {
             return talvex_checkpoint(nullptr, message, t0, 1, 2, out.buf, sizeof out.buf,
                                      &out.len);
         }},
        {"talvex_checkpoint", TALVEX_ERR_INVALID, "msg NULL",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             const int status =
                 talvex_checkpoint(mon.get(), nullptr, t0, 1, 2, out.buf, sizeof out.buf, &out.len);
             // The status alone would not show whether the checkpoint was kept. Two entries in
             // both logs do: the null message was refused before anything was added.
             EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{2}, std::size_t{2}));
             return status;
         }},
        {"talvex_checkpoint", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) {
             // Room of 8 with nowhere to write is refused up front. Were it found after recording,
             // the host would hold TALVEX_ERR_INVALID and a checkpoint it does not know of.
             const Monitor mon = two_checkpoints();
             const int status =
                 talvex_checkpoint(mon.get(), message, t0, 1, 2, nullptr, 8, &out.len);
             EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{2}, std::size_t{2}));
             return status;
         }},
        {"talvex_checkpoint", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             const int status = talvex_checkpoint(mon.get(), message, beyond_9999, 1, 2, out.buf,
                                                  sizeof out.buf, &out.len);
             EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{2}, std::size_t{2}));
             return status;
         }},
        {"talvex_checkpoint", TALVEX_ERR_NOMEM, "memory runs out before the checkpoint is kept",
         [=](Out& out) {
             // The long message is what makes this case reachable: its own allocation fails while
             // nothing is recorded. A short one could go into the arena and leave the failures to
             // the text.
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 return talvex_checkpoint(mon, long_message.c_str(), t0, 1, 2, out.buf,
                                          sizeof out.buf, &out.len);
             });
         }},
        {"talvex_checkpoint", TALVEX_ERR_NOMEM_RECORDED, "memory runs out for the text",
         [=](Out& out) {
             // The checkpoint is kept and its text lost. The separate status lets a host know that
             // a second try would record the step twice. The buffer has to stay as it was, since
             // the test below does not let this status pass unchecked.
             return when_memory_runs_out(TALVEX_ERR_NOMEM_RECORDED, fresh, [&](M mon) {
                 return talvex_checkpoint(mon, message, t0, 1, 2, out.buf, sizeof out.buf,
                                          &out.len);
             });
         }},

        {"talvex_push", TALVEX_OK, "a checkpoint",
         [](Out&) {
             const Monitor mon = two_checkpoints();
             return talvex_push(mon.get(), message, t0, 1, 2);
         }},
        {"talvex_push", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) { return talvex_push(nullptr, message, t0, 1, 2); }},
        {"talvex_push", TALVEX_ERR_INVALID, "msg NULL",
         [](Out&) {
             const Monitor mon = two_checkpoints();
             return talvex_push(mon.get(), nullptr, t0, 1, 2);
         }},
        {"talvex_push", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) {
             const Monitor mon = two_checkpoints();
             return talvex_push(mon.get(), message, beyond_9999, 1, 2);
         }},
        {"talvex_push", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out&) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [](M mon) {
                 return talvex_push(mon, long_message.c_str(), t0, 1, 2);
             });
         }},

        {"talvex_line", TALVEX_OK, "the last checkpoint",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_line(mon.get(), -1, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_line", TALVEX_ERR_INVALID, "mon NULL",
         [](Out& out) { return talvex_line(nullptr, -1, out.buf, sizeof out.buf, &out.len); }},
        {"talvex_line", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_line(mon.get(), -1, nullptr, 8, &out.len);
         }},
        {"talvex_line", TALVEX_ERR_RANGE, "an index past the end",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_line(mon.get(), 2, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_line", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 return talvex_line(mon, -1, out.buf, sizeof out.buf, &out.len);
             });
         }},

        {"talvex_summary", TALVEX_OK, "the summary",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_summary(mon.get(), out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_summary", TALVEX_ERR_INVALID, "mon NULL",
         [](Out& out) { return talvex_summary(nullptr, out.buf, sizeof out.buf, &out.len); }},
        {"talvex_summary", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_summary(mon.get(), nullptr, 8, &out.len);
         }},
        {"talvex_summary", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 return talvex_summary(mon, out.buf, sizeof out.buf, &out.len);
             });
         }},

        {"talvex_record_head", TALVEX_OK, "two labels",
         [](Out& out) {
             return talvex_record_head(keys, values, 2, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_record_head", TALVEX_ERR_INVALID, "keys NULL with n above 0",
         [](Out& out) {
             return talvex_record_head(nullptr, values, 2, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_record_head", TALVEX_ERR_INVALID, "a NULL value",
         [](Out& out) {
             return talvex_record_head(keys, with_null, 2, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_record_head", TALVEX_ERR_INVALID, "a key given twice",
         [](Out& out) {
             return talvex_record_head(twice, values, 2, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_record_head", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) { return talvex_record_head(keys, values, 2, nullptr, 8, &out.len); }},
        {"talvex_record_head", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out& out) {
             // The head belongs to no monitor, so there is nothing for when_memory_runs_out to
             // make. The first allocation is failed directly, and the hook is off again before the
             // table's own checks run.
             arm(0);
             const int status =
                 talvex_record_head(keys, values, 2, out.buf, sizeof out.buf, &out.len);
             disarm();
             return status;
         }},

        {"talvex_record_line", TALVEX_OK, "the last checkpoint",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_record_line(mon.get(), -1, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_record_line", TALVEX_ERR_INVALID, "mon NULL",
         [](Out& out) {
             return talvex_record_line(nullptr, -1, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_record_line", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_record_line(mon.get(), -1, nullptr, 8, &out.len);
         }},
        {"talvex_record_line", TALVEX_ERR_RANGE, "an index past the end",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_record_line(mon.get(), 2, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_record_line", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 return talvex_record_line(mon, -1, out.buf, sizeof out.buf, &out.len);
             });
         }},

        // The calls of the monitor with options, peaks, phases, byte-range messages, the step
        // in flight and the limit.
        {"talvex_monitor_create_with", TALVEX_OK, "a monitor with a peak",
         [](Out&) { return with_options(TALVEX_PEAK_EACH_STEP, 1).second; }},
        {"talvex_monitor_create_with", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) { return talvex_monitor_create_with(nullptr, message, t0, nullptr); }},
        {"talvex_monitor_create_with", TALVEX_ERR_INVALID, "msg NULL",
         [](Out&) {
             M mon = nullptr;
             return talvex_monitor_create_with(&mon, nullptr, t0, nullptr);
         }},
        {"talvex_monitor_create_with", TALVEX_ERR_INVALID, "a peak out of range",
         [](Out&) { return with_options(7, 0).second; }},
        {"talvex_monitor_create_with", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) {
             M mon = nullptr;
             return talvex_monitor_create_with(&mon, message, beyond_9999, nullptr);
         }},
        {"talvex_monitor_create_with", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out&) {
             M mon = nullptr;
             arm(0);
             const int status = talvex_monitor_create_with(&mon, message, t0, nullptr);
             disarm();
             EXPECT_EQ(mon, nullptr);
             return status;
         }},
        {"talvex_monitor_create_with_n", TALVEX_OK, "a message with a NUL",
         [](Out&) {
             M mon = nullptr;
             // The length of 3 takes in the NUL; measured as a C string the message would be "a".
             const int status = talvex_monitor_create_with_n(&mon, "a\0b", 3, t0, nullptr);
             talvex_monitor_free(mon);
             return status;
         }},
        {"talvex_monitor_create_with_n", TALVEX_ERR_INVALID, "msg NULL with a length",
         [](Out&) {
             M mon = nullptr;
             return talvex_monitor_create_with_n(&mon, nullptr, 3, t0, nullptr);
         }},
        {"talvex_monitor_create_with_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) {
             M mon = nullptr;
             return talvex_monitor_create_with_n(&mon, "a", 1, beyond_9999, nullptr);
         }},
        {"talvex_monitor_create_with_n", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out&) {
             M mon = nullptr;
             arm(0);
             const int status = talvex_monitor_create_with_n(&mon, "a", 1, t0, nullptr);
             disarm();
             return status;
         }},
        {"talvex_monitor_create_figures_n", TALVEX_OK, "given figures",
         [](Out&) {
             M mon = nullptr;
             // The figures are given, so this status does not hang on what the system lets the
             // process measure.
             const int status = talvex_monitor_create_figures_n(&mon, "a", 1, t0, 1, 2, 3, nullptr);
             talvex_monitor_free(mon);
             return status;
         }},
        {"talvex_monitor_create_figures_n", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) {
             return talvex_monitor_create_figures_n(nullptr, "a", 1, t0, 1, 2, 3, nullptr);
         }},
        {"talvex_monitor_create_figures_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) {
             M mon = nullptr;
             return talvex_monitor_create_figures_n(&mon, "a", 1, beyond_9999, 1, 2, 3, nullptr);
         }},
        {"talvex_monitor_create_figures_n", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out&) {
             M mon = nullptr;
             arm(0);
             const int status = talvex_monitor_create_figures_n(&mon, "a", 1, t0, 1, 2, 3, nullptr);
             disarm();
             return status;
         }},

        {"talvex_checkpoint_n", TALVEX_OK, "a message with a NUL",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_checkpoint_n(mon.get(), "a\0b", 3, t0, 1, 2, out.buf, sizeof out.buf,
                                        &out.len);
         }},
        {"talvex_checkpoint_n", TALVEX_ERR_INVALID, "msg NULL with a length",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_checkpoint_n(mon.get(), nullptr, 3, t0, 1, 2, out.buf, sizeof out.buf,
                                        &out.len);
         }},
        {"talvex_checkpoint_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             return talvex_checkpoint_n(mon.get(), "a", 1, beyond_9999, 1, 2, out.buf,
                                        sizeof out.buf, &out.len);
         }},
        {"talvex_checkpoint_n", TALVEX_ERR_NOMEM, "memory runs out before it is kept",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 return talvex_checkpoint_n(mon, long_message.data(), long_message.size(), t0, 1, 2,
                                            out.buf, sizeof out.buf, &out.len);
             });
         }},
        {"talvex_checkpoint_n", TALVEX_ERR_NOMEM_RECORDED, "memory runs out for the text",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM_RECORDED, fresh, [&](M mon) {
                 return talvex_checkpoint_n(mon, "a", 1, t0, 1, 2, out.buf, sizeof out.buf,
                                            &out.len);
             });
         }},
        {"talvex_push_n", TALVEX_OK, "a checkpoint",
         [](Out&) { return talvex_push_n(two_checkpoints().get(), "a", 1, t0, 1, 2); }},
        {"talvex_push_n", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) { return talvex_push_n(nullptr, "a", 1, t0, 1, 2); }},
        {"talvex_push_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) { return talvex_push_n(two_checkpoints().get(), "a", 1, beyond_9999, 1, 2); }},
        {"talvex_push_n", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out&) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [](M mon) {
                 return talvex_push_n(mon, long_message.data(), long_message.size(), t0, 1, 2);
             });
         }},
        {"talvex_push_figures_n", TALVEX_OK, "a checkpoint",
         [](Out&) { return talvex_push_figures_n(two_checkpoints().get(), "a", 1, t0, 1, 2, 3); }},
        {"talvex_push_figures_n", TALVEX_ERR_INVALID, "msg NULL with a length",
         [](Out&) {
             // The monitor is a temporary and lives to the end of the full expression, that is
             // until the call has returned its status. A row that looks at the monitor afterwards
             // gives it a name instead.
             return talvex_push_figures_n(two_checkpoints().get(), nullptr, 1, t0, 1, 2, 3);
         }},
        {"talvex_push_figures_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) {
             return talvex_push_figures_n(two_checkpoints().get(), "a", 1, beyond_9999, 1, 2, 3);
         }},
        {"talvex_push_figures_n", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out&) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [](M mon) {
                 return talvex_push_figures_n(mon, long_message.data(), long_message.size(), t0, 1,
                                              2, 3);
             });
         }},

        {"talvex_peak_line", TALVEX_OK, "a monitor with a peak",
         [](Out& out) {
             return talvex_peak_line(peaked().get(), -1, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_peak_line", TALVEX_ERR_INVALID, "a monitor without a peak",
         [](Out& out) {
             // The cause is the monitor rather than an argument: index -1 exists, but without the
             // peak option there is no peak line to write for it.
             return talvex_peak_line(two_checkpoints().get(), -1, out.buf, sizeof out.buf,
                                     &out.len);
         }},
        {"talvex_peak_line", TALVEX_ERR_RANGE, "an index past the end",
         [](Out& out) {
             return talvex_peak_line(peaked().get(), 5, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_peak_line", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, peaked, [&](M mon) {
                 return talvex_peak_line(mon, -1, out.buf, sizeof out.buf, &out.len);
             });
         }},
        {"talvex_phases_text", TALVEX_OK, "the phases",
         [](Out& out) {
             return talvex_phases_text(two_checkpoints().get(), out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_phases_text", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) {
             return talvex_phases_text(two_checkpoints().get(), nullptr, 8, &out.len);
         }},
        {"talvex_phases_text", TALVEX_ERR_RANGE, "a phase's total beyond 64 bits",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             // Steps of 8,599 years, forward charged to "up" and back to "down".
             const std::int64_t first = -17987443200000000, last = 253370000000000000;
             // Two messages keep the forward and backward steps in two phases; under one name they
             // would cancel out. Forty steps forward add up to about 1.08e19 us, beyond the
             // 9.22e18 that a signed 64-bit number can hold.
             for (int i = 0; i < 40; ++i) {
                 EXPECT_EQ(talvex_push(mon.get(), "up", last, 1, 1), TALVEX_OK);
                 EXPECT_EQ(talvex_push(mon.get(), "down", first, 1, 1), TALVEX_OK);
             }
             return talvex_phases_text(mon.get(), out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_phases_text", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 return talvex_phases_text(mon, out.buf, sizeof out.buf, &out.len);
             });
         }},
        {"talvex_lifetime_peak_kib", TALVEX_OK, "the peak",
         [](Out&) {
             // The -1 could not pass for a measured peak, so the check below shows that the call
             // wrote one.
             double kib = -1;
             const int status = talvex_lifetime_peak_kib(peaked().get(), &kib);
             EXPECT_GT(kib, 0);
             return status;
         }},
        {"talvex_lifetime_peak_kib", TALVEX_ERR_INVALID, "kib NULL",
         [](Out&) { return talvex_lifetime_peak_kib(peaked().get(), nullptr); }},

        {"talvex_set_clock", TALVEX_OK, "a clock",
         [](Out&) {
             const Monitor mon = peaked();
             std::int64_t ns = 0;
             // The clock moves on by 1000 ns for each reading, so the 2000 found after one push
             // means two readings by the push and none by talvex_set_clock. ns is handed over by
             // its address and has to outlive the timed calls.
             const auto clock = [](void* context) {
                 return *static_cast<std::int64_t*>(context) += 1000;
             };
             const int status = talvex_set_clock(mon.get(), clock, &ns);
             EXPECT_EQ(talvex_push(mon.get(), "timed", 1797940800000000, 1, 1), TALVEX_OK);
             EXPECT_EQ(ns, 2000);
             return status;
         }},
        {"talvex_set_clock", TALVEX_ERR_INVALID, "clock_ns NULL",
         [](Out&) { return talvex_set_clock(peaked().get(), nullptr, nullptr); }},
        {"talvex_own_total_us", TALVEX_OK, "no clock: 0",
         [](Out&) {
             // Starting from -1 shows that the 0 is written by the call and not left over.
             std::int64_t us = -1;
             const int status = talvex_own_total_us(peaked().get(), &us);
             EXPECT_EQ(us, 0);
             return status;
         }},
        {"talvex_own_total_us", TALVEX_ERR_INVALID, "total_us NULL",
         [](Out&) { return talvex_own_total_us(peaked().get(), nullptr); }},

        {"talvex_monitor_record_head", TALVEX_OK, "a head with the peak",
         [](Out& out) {
             return talvex_monitor_record_head(peaked().get(), keys, values, 2, out.buf,
                                               sizeof out.buf, &out.len);
         }},
        {"talvex_monitor_record_head", TALVEX_ERR_INVALID, "a key given twice",
         [](Out& out) {
             return talvex_monitor_record_head(peaked().get(), twice, values, 2, out.buf,
                                               sizeof out.buf, &out.len);
         }},
        {"talvex_monitor_record_head", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, peaked, [&](M mon) {
                 return talvex_monitor_record_head(mon, keys, values, 2, out.buf, sizeof out.buf,
                                                   &out.len);
             });
         }},
        {"talvex_monitor_record_head_n", TALVEX_OK, "labels with NULs",
         [](Out& out) {
             // One array serves both sides: the keys read from lens, 4 for "rank", and the values
             // from lens + 1, 1 for "0". With n at 1 the second pair is not read.
             const std::size_t lens[] = {4, 1};
             return talvex_monitor_record_head_n(peaked().get(), keys, lens, values, lens + 1, 1,
                                                 out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_monitor_record_head_n", TALVEX_ERR_INVALID, "lengths NULL",
         [](Out& out) {
             // Labels given as byte ranges do not fall back on terminators: with n at 2 the null
             // length arrays are refused.
             return talvex_monitor_record_head_n(peaked().get(), keys, nullptr, values, nullptr, 2,
                                                 out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_monitor_record_head_n", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out& out) {
             const std::size_t lens[] = {4, 3};
             return when_memory_runs_out(TALVEX_ERR_NOMEM, peaked, [&](M mon) {
                 return talvex_monitor_record_head_n(mon, keys, lens, values, lens, 1, out.buf,
                                                     sizeof out.buf, &out.len);
             });
         }},

        {"talvex_begin", TALVEX_OK, "a step begun",
         [](Out& out) {
             return talvex_begin(two_checkpoints().get(), message, t0, out.buf, sizeof out.buf,
                                 &out.len);
         }},
        {"talvex_begin", TALVEX_ERR_INVALID, "msg NULL",
         [](Out& out) {
             return talvex_begin(two_checkpoints().get(), nullptr, t0, out.buf, sizeof out.buf,
                                 &out.len);
         }},
        {"talvex_begin", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out& out) {
             return talvex_begin(two_checkpoints().get(), message, beyond_9999, out.buf,
                                 sizeof out.buf, &out.len);
         }},
        {"talvex_begin", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 return talvex_begin(mon, message, t0, out.buf, sizeof out.buf, &out.len);
             });
         }},
        {"talvex_begin_n", TALVEX_OK, "a step begun",
         [](Out& out) {
             return talvex_begin_n(two_checkpoints().get(), "a\0b", 3, t0, out.buf, sizeof out.buf,
                                   &out.len);
         }},
        {"talvex_begin_n", TALVEX_ERR_INVALID, "mon NULL",
         [](Out& out) {
             return talvex_begin_n(nullptr, "a", 1, t0, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_begin_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out& out) {
             return talvex_begin_n(two_checkpoints().get(), "a", 1, beyond_9999, out.buf,
                                   sizeof out.buf, &out.len);
         }},
        {"talvex_begin_n", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 // The length is shorter than the text: a byte range need not end at a terminator.
                 return talvex_begin_n(mon, message, 10, t0, out.buf, sizeof out.buf, &out.len);
             });
         }},
        {"talvex_checkpoint_record_n", TALVEX_OK, "a checkpoint and the next step's begin",
         [](Out& out) {
             // The empty next message is not the same as NULL: it asks for a begin line whose
             // message is empty.
             return talvex_checkpoint_record_n(two_checkpoints().get(), "a\0b", 3, t0, 1, 2, "", 0,
                                               out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_checkpoint_record_n", TALVEX_ERR_INVALID, "mon NULL",
         [](Out& out) {
             return talvex_checkpoint_record_n(nullptr, "a", 1, t0, 1, 2, nullptr, 0, out.buf,
                                               sizeof out.buf, &out.len);
         }},
        {"talvex_checkpoint_record_n", TALVEX_ERR_INVALID, "msg NULL with a length",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             const int status = talvex_checkpoint_record_n(mon.get(), nullptr, 1, t0, 1, 2, "b", 1,
                                                           out.buf, sizeof out.buf, &out.len);
             EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{2}, std::size_t{2}));
             return status;
         }},
        {"talvex_checkpoint_record_n", TALVEX_ERR_INVALID, "next NULL with a length",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             const int status = talvex_checkpoint_record_n(mon.get(), "a", 1, t0, 1, 2, nullptr, 1,
                                                           out.buf, sizeof out.buf, &out.len);
             // The bad next message is found before the checkpoint is kept. Otherwise a host that
             // calls again with a good one would record the step twice.
             EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{2}, std::size_t{2}));
             return status;
         }},
        {"talvex_checkpoint_record_n", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             const int status = talvex_checkpoint_record_n(mon.get(), "a", 1, t0, 1, 2, "b", 1,
                                                           nullptr, 8, &out.len);
             EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{2}, std::size_t{2}));
             return status;
         }},
        {"talvex_checkpoint_record_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             const int status = talvex_checkpoint_record_n(
                 mon.get(), "a", 1, beyond_9999, 1, 2, "b", 1, out.buf, sizeof out.buf, &out.len);
             // The checkpoint and the begin line share one stamp, so a stamp out of range stops
             // both, and the logs stay at two.
             EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{2}, std::size_t{2}));
             return status;
         }},
        {"talvex_checkpoint_record_n", TALVEX_ERR_NOMEM, "memory runs out before it is kept",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 // The long text is the checkpoint's own message here and the next message in the
                 // row below. Which of the two it is decides whether its allocation falls before
                 // or after the recording.
                 return talvex_checkpoint_record_n(mon, long_message.data(), long_message.size(),
                                                   t0, 1, 2, "b", 1, out.buf, sizeof out.buf,
                                                   &out.len);
             });
         }},
        {"talvex_checkpoint_record_n", TALVEX_ERR_NOMEM_RECORDED, "memory runs out for the lines",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM_RECORDED, fresh, [&](M mon) {
                 const int status = talvex_checkpoint_record_n(
                     mon, "a", 1, t0, 1, 2, long_message.data(), long_message.size(), out.buf,
                     sizeof out.buf, &out.len);
                 // Checked under this status alone, since tries with a smaller k may fail before
                 // the checkpoint is kept and leave two entries, not three.
                 if (status == TALVEX_ERR_NOMEM_RECORDED) {
                     EXPECT_EQ(sizes(mon), std::make_pair(std::size_t{3}, std::size_t{3}));
                 }
                 return status;
             });
         }},
        {"talvex_end", TALVEX_OK, "the end",
         [](Out& out) {
             return talvex_end(two_checkpoints().get(), t0, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_end", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) { return talvex_end(two_checkpoints().get(), t0, nullptr, 8, &out.len); }},
        {"talvex_end", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out& out) {
             return talvex_end(two_checkpoints().get(), beyond_9999, out.buf, sizeof out.buf,
                               &out.len);
         }},
        {"talvex_end", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                 return talvex_end(mon, t0, out.buf, sizeof out.buf, &out.len);
             });
         }},
        {"talvex_enter_n", TALVEX_OK, "a region entered",
         [](Out&) { return talvex_enter_n(two_checkpoints().get(), "a\0/b", 4, t0 + 2000); }},
        {"talvex_enter_n", TALVEX_ERR_INVALID, "name NULL with a length",
         [](Out&) { return talvex_enter_n(two_checkpoints().get(), nullptr, 1, t0 + 2000); }},
        {"talvex_enter_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) { return talvex_enter_n(two_checkpoints().get(), "r", 1, beyond_9999); }},
        {"talvex_enter_n", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out&) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [](M mon) {
                 const int status = talvex_enter_n(mon, "r", 1, t0 + 2000);
                 // The 99 is neither of the two answers, so n has to come from the call. The
                 // counts tie the status to the state: one region after a success, none after a
                 // failure, so that a host may enter again.
                 std::size_t n = 99;
                 EXPECT_EQ(talvex_regions(mon, nullptr, 0, &n), TALVEX_OK);
                 EXPECT_EQ(n, status == TALVEX_OK ? 1U : 0U) << "nothing recorded on failure";
                 return status;
             });
         }},
        {"talvex_leave", TALVEX_OK, "a region left",
         [](Out&) { return talvex_leave(in_region().get(), t0 + 3000); }},
        {"talvex_leave", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) { return talvex_leave(nullptr, t0 + 3000); }},
        {"talvex_leave", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) { return talvex_leave(in_region().get(), beyond_9999); }},
        {"talvex_leave", TALVEX_ERR_REGION, "no region open",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             const int status = talvex_leave(mon.get(), t0 + 3000);
             // Index -1 asks for the last boundary, and TALVEX_ERR_RANGE means that there is none.
             // This second failing call gets the row's buffer as well, so it too has to leave the
             // marks alone.
             EXPECT_EQ(talvex_region_line(mon.get(), -1, out.buf, sizeof out.buf, &out.len),
                       TALVEX_ERR_RANGE)
                 << "nothing recorded";
             return status;
         }},
        {"talvex_leave", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out&) {
             // when_memory_runs_out would not do: a leave on a new monitor may need no allocation
             // and succeed at k = 0. This helper repeats the pair until a leave does need one.
             return leave_until_it_allocates([](M mon) { return talvex_leave(mon, t0 + 3000); });
         }},
        {"talvex_leave_n", TALVEX_OK, "the innermost region left",
         [](Out&) { return talvex_leave_n(in_region().get(), "r", 1, t0 + 3000); }},
        {"talvex_leave_n", TALVEX_ERR_INVALID, "name NULL with a length",
         [](Out&) { return talvex_leave_n(in_region().get(), nullptr, 1, t0 + 3000); }},
        {"talvex_leave_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) { return talvex_leave_n(in_region().get(), "r", 1, beyond_9999); }},
        {"talvex_leave_n", TALVEX_ERR_REGION, "another region innermost",
         [](Out&) {
             const Monitor mon = in_region();
             // The name checks the caller's nesting: "r" is innermost, so leaving "s" is refused
             // and "r" stays open for the leave that belongs to it.
             const int status = talvex_leave_n(mon.get(), "s", 1, t0 + 3000);
             talvex_region_info info;
             talvex_region_info_init(&info);
             std::size_t n = 0;
             EXPECT_EQ(talvex_regions(mon.get(), &info, 1, &n), TALVEX_OK);
             EXPECT_EQ(info.open, 1) << "nothing recorded";
             return status;
         }},
        {"talvex_leave_n", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out&) {
             return leave_until_it_allocates(
                 [](M mon) { return talvex_leave_n(mon, "r", 1, t0 + 3000); });
         }},
        {"talvex_enter_figures_n", TALVEX_OK, "a region entered with figures",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             // The NAN as third figure leaves no trace in the line: the expected text closes with
             // a brace right after resident_kib.
             const int status = talvex_enter_figures_n(mon.get(), "r", 1, t0 + 2000, 3, 2, NAN);
             EXPECT_EQ(talvex_region_line(mon.get(), -1, out.buf, sizeof out.buf, &out.len),
                       TALVEX_OK);
             EXPECT_NE(std::string(out.buf).find(R"("size_kib":3,"resident_kib":2})"),
                       std::string::npos)
                 << out.buf;
             return status;
         }},
        {"talvex_enter_figures_n", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) { return talvex_enter_figures_n(nullptr, "r", 1, t0, 1, 1, 1); }},
        {"talvex_enter_figures_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) {
             return talvex_enter_figures_n(two_checkpoints().get(), "r", 1, beyond_9999, 1, 1, 1);
         }},
        {"talvex_enter_figures_n", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out&) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [](M mon) {
                 return talvex_enter_figures_n(mon, "r", 1, t0 + 2000, 1, 1, 1);
             });
         }},
        {"talvex_leave_figures_n", TALVEX_OK, "unchecked, name NULL",
         [](Out&) {
             // NULL with length 0 leaves whichever region is innermost, without a check. The empty
             // string with length 0 is a name to be checked, and the row that expects
             // TALVEX_ERR_REGION shows that it does not match "r".
             return talvex_leave_figures_n(in_region().get(), nullptr, 0, t0 + 3000, 1, 1, 1);
         }},
        {"talvex_leave_figures_n", TALVEX_ERR_INVALID, "name NULL with a length",
         [](Out&) {
             return talvex_leave_figures_n(in_region().get(), nullptr, 1, t0 + 3000, 1, 1, 1);
         }},
        {"talvex_leave_figures_n", TALVEX_ERR_RANGE, "a stamp beyond 9999",
         [](Out&) {
             return talvex_leave_figures_n(in_region().get(), "r", 1, beyond_9999, 1, 1, 1);
         }},
        {"talvex_leave_figures_n", TALVEX_ERR_REGION, "the empty name checked",
         [](Out&) { return talvex_leave_figures_n(in_region().get(), "", 0, t0 + 3000, 1, 1, 1); }},
        {"talvex_leave_figures_n", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out&) {
             return leave_until_it_allocates(
                 [](M mon) { return talvex_leave_figures_n(mon, "r", 1, t0 + 3000, 1, 1, 1); });
         }},
        {"talvex_regions", TALVEX_OK, "the regions",
         [](Out&) {
             talvex_region_info info[2];
             talvex_region_info_init(&info[0]);
             talvex_region_info_init(&info[1]);
             std::size_t n = 0;
             // The three regions come in the order they were entered: "r" at 0, "a/b" at 1, "c" at
             // 2. The array has room for two, so "c" is counted and not written. The slash is part
             // of one name and makes no extra level, hence depth 1 below "r".
             const Monitor mon = in_region();
             EXPECT_EQ(talvex_enter_n(mon.get(), "a/b", 3, t0 + 2500), TALVEX_OK);
             EXPECT_EQ(talvex_leave_n(mon.get(), "a/b", 3, t0 + 3000), TALVEX_OK);
             EXPECT_EQ(talvex_enter_n(mon.get(), "c", 1, t0 + 3000), TALVEX_OK);
             const int status = talvex_regions(mon.get(), info, 2, &n);
             EXPECT_EQ(n, 3U) << "the count of all, where room is for two";
             EXPECT_EQ(std::string(info[1].name, info[1].name_len), "a/b");
             EXPECT_EQ(info[1].parent, 0U);
             EXPECT_EQ(info[1].depth, 1U);
             // Entered at t0 + 2500 and left at t0 + 3000.
             EXPECT_EQ(info[1].total_us, 500);
             // SIZE_MAX marks a region with no parent. "r" is still open, as nothing has left it.
             EXPECT_EQ(info[0].parent, SIZE_MAX);
             EXPECT_EQ(info[0].open, 1);
             EXPECT_EQ(info[1].open, 0);
             return status;
         }},
        {"talvex_regions", TALVEX_ERR_INVALID, "a struct older than the call",
         [](Out&) {
             talvex_region_info info;
             talvex_region_info_init(&info);
             // The size field tells the call how much of the struct the caller knows. Ending
             // before limit_share, it stands for an older struct, one that the call refuses rather
             // than fills in part.
             info.size = offsetof(talvex_region_info, limit_share);
             std::size_t n = 0;
             return talvex_regions(in_region().get(), &info, 1, &n);
         }},
        {"talvex_regions", TALVEX_ERR_RANGE, "a region's total beyond 64 bits",
         [](Out&) {
             std::size_t n = 99;
             // Just the count is asked for, with no array, and the overflowing total is reported
             // all the same.
             const int status = talvex_regions(overflowing_region().get(), nullptr, 0, &n);
             EXPECT_EQ(n, 99U) << "nothing is written on failure";
             return status;
         }},
        {"talvex_regions", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out&) {
             // in_region() does its own allocations before the hook is armed, so the listing of
             // the regions alone meets the failures.
             return when_memory_runs_out(TALVEX_ERR_NOMEM, in_region, [](M mon) {
                 talvex_region_info info;
                 talvex_region_info_init(&info);
                 std::size_t n = 0;
                 return talvex_regions(mon, &info, 1, &n);
             });
         }},
        {"talvex_regions_text", TALVEX_OK, "the tree",
         [](Out& out) {
             return talvex_regions_text(in_region().get(), out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_regions_text", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) { return talvex_regions_text(in_region().get(), nullptr, 8, &out.len); }},
        {"talvex_regions_text", TALVEX_ERR_RANGE, "a region's total beyond 64 bits",
         [](Out& out) {
             return talvex_regions_text(overflowing_region().get(), out.buf, sizeof out.buf,
                                        &out.len);
         }},
        {"talvex_regions_text", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, in_region, [&](M mon) {
                 return talvex_regions_text(mon, out.buf, sizeof out.buf, &out.len);
             });
         }},
        {"talvex_region_name_text", TALVEX_OK, "a name that needs escapes",
         [](Out& out) {
             // sizeof less 1 leaves out the literal's own terminator. In the result the slash
             // becomes %2F, the percent sign %25, the line break %0A and the lone byte FF, which
             // is no UTF-8, %FF; the two bytes of the valid character after it stay.
             static const char name[] = "a/b%\n\xff\xc3\xa9";
             const int status =
                 talvex_region_name_text(name, sizeof name - 1, out.buf, sizeof out.buf, &out.len);
             EXPECT_EQ(std::string(out.buf, out.len), "a%2Fb%25%0A%FF\xc3\xa9");
             return status;
         }},
        {"talvex_region_name_text", TALVEX_OK, "the empty name, NULL",
         [](Out& out) { return talvex_region_name_text(nullptr, 0, out.buf, 1, &out.len); }},
        {"talvex_region_name_text", TALVEX_ERR_INVALID, "name NULL with a length",
         [](Out& out) {
             return talvex_region_name_text(nullptr, 1, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_region_name_text", TALVEX_ERR_INVALID, "buf NULL with room",
         [](Out& out) { return talvex_region_name_text("a", 1, nullptr, 8, &out.len); }},
        {"talvex_region_name_text", TALVEX_ERR_NOMEM, "memory runs out",
         [fresh](Out& out) {
             // A name long enough that its text cannot be kept in place.
             const std::string name(200, '/');
             // The call has no monitor, and the lambda ignores the one it is given; the helper
             // serves for its walk through the allocations.
             return when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M) {
                 return talvex_region_name_text(name.data(), name.size(), out.buf, sizeof out.buf,
                                                &out.len);
             });
         }},
        {"talvex_region_line", TALVEX_OK, "an enter line",
         [](Out& out) {
             return talvex_region_line(in_region().get(), -1, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_region_line", TALVEX_ERR_INVALID, "mon NULL",
         [](Out& out) {
             return talvex_region_line(nullptr, 0, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_region_line", TALVEX_ERR_RANGE, "an index past the end",
         [](Out& out) {
             return talvex_region_line(in_region().get(), 1, out.buf, sizeof out.buf, &out.len);
         }},
        {"talvex_region_line", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out& out) {
             return when_memory_runs_out(TALVEX_ERR_NOMEM, in_region, [&](M mon) {
                 return talvex_region_line(mon, 0, out.buf, sizeof out.buf, &out.len);
             });
         }},
        {"talvex_memory_limit", TALVEX_OK, "the limit",
         [](Out&) {
             talvex_limit limit;
             talvex_limit_init(&limit);
             return talvex_memory_limit(&limit);
         }},
        {"talvex_memory_limit", TALVEX_ERR_INVALID, "a struct of another size",
         [](Out&) {
             talvex_limit limit;
             talvex_limit_init(&limit);
             // talvex_limit_init has set the size the call expects; overwriting it is how the row
             // gets a mismatch.
             limit.size = 8;
             return talvex_memory_limit(&limit);
         }},
        {"talvex_memory_limit", TALVEX_ERR_NOMEM, "memory runs out",
         [](Out&) {
             talvex_limit limit;
             talvex_limit_init(&limit);
             arm(0);
             const int status = talvex_memory_limit(&limit);
             disarm();
             return status;
         }},

        {"talvex_count", TALVEX_OK, "the count",
         [](Out&) {
             std::size_t n = 0;
             const int status = talvex_count(two_checkpoints().get(), &n);
             EXPECT_EQ(n, 2U);
             return status;
         }},
        {"talvex_count", TALVEX_ERR_INVALID, "count NULL",
         [](Out&) { return talvex_count(two_checkpoints().get(), nullptr); }},
        {"talvex_at", TALVEX_OK, "a checkpoint",
         [](Out&) {
             talvex_checkpoint_info info;
             talvex_checkpoint_info_init(&info);
             return talvex_at(two_checkpoints().get(), -1, &info);
         }},
        {"talvex_at", TALVEX_ERR_INVALID, "a struct older than the call",
         [](Out&) {
             talvex_checkpoint_info info;
             talvex_checkpoint_info_init(&info);
             // Index 0 exists and the monitor is a good one, so the size is what the call refuses.
             info.size = offsetof(talvex_checkpoint_info, limit_used_kib);
             return talvex_at(two_checkpoints().get(), 0, &info);
         }},
        {"talvex_at", TALVEX_ERR_RANGE, "an index past the end",
         [](Out&) {
             talvex_checkpoint_info info;
             talvex_checkpoint_info_init(&info);
             return talvex_at(two_checkpoints().get(), 2, &info);
         }},
        {"talvex_phases", TALVEX_OK, "the count alone",
         [](Out&) {
             std::size_t n = 0;
             // A null array with room 0 is the way to ask how many phases there are; the next row
             // claims room for one and is refused.
             return talvex_phases(two_checkpoints().get(), nullptr, 0, &n);
         }},
        {"talvex_phases", TALVEX_ERR_INVALID, "phases NULL with room",
         [](Out&) {
             std::size_t n = 0;
             return talvex_phases(two_checkpoints().get(), nullptr, 1, &n);
         }},
        {"talvex_phases", TALVEX_ERR_RANGE, "a phase's total beyond 64 bits",
         [](Out&) {
             const Monitor mon = two_checkpoints();
             const std::int64_t first = -17987443200000000, last = 253370000000000000;
             for (int i = 0; i < 40; ++i) {
                 EXPECT_EQ(talvex_push(mon.get(), "up", last, 1, 1), TALVEX_OK);
                 EXPECT_EQ(talvex_push(mon.get(), "down", first, 1, 1), TALVEX_OK);
             }
             // Room for three phases: `message`, "up" and "down". Their fields start at what
             // talvex_phase_info_init gives, so the null message found at the end shows that the
             // first entry was not filled before the overflow was met.
             talvex_phase_info info[3];
             for (talvex_phase_info& p : info) {
                 talvex_phase_info_init(&p);
             }
             std::size_t n = 99;
             const int status = talvex_phases(mon.get(), info, 3, &n);
             EXPECT_EQ(n, 99U) << "nothing is written on failure";
             EXPECT_EQ(info[0].message, nullptr);
             return status;
         }},

        // A measured checkpoint whose figures cannot be read: recorded, NaN, said so.
        {"talvex_monitor_create", TALVEX_ERR_UNREAD_RECORDED, "no descriptor left to measure",
         [](Out&) {
             // A creation that could not measure still makes a monitor: the status is not
             // TALVEX_OK, yet the pointer is set and the row has to free it. The && keeps
             // unread_recorded from being called with a null monitor.
             M mon = nullptr;
             const int status = without_descriptors(
                 [&] { return talvex_monitor_create(&mon, message, t0, -1, -1); });
             EXPECT_TRUE(mon != nullptr && unread_recorded(mon, false));
             talvex_monitor_free(mon);
             return status;
         }},
        {"talvex_monitor_create_with", TALVEX_ERR_UNREAD_RECORDED, "no descriptor left",
         [](Out&) {
             // Declared outside the lambda, so that the monitor is still there when its record is
             // read with the limit back in place. The peak option adds a third figure that has to
             // be null as well.
             std::pair<Monitor, int> made;
             const int status = without_descriptors([&] {
                 made = with_options(TALVEX_PEAK_EACH_STEP, 1);
                 return made.second;
             });
             EXPECT_TRUE(made.first && unread_recorded(made.first.get(), true));
             return status;
         }},
        {"talvex_monitor_create_with_n", TALVEX_ERR_UNREAD_RECORDED, "no descriptor left",
         [](Out&) {
             M mon = nullptr;
             const int status = without_descriptors(
                 [&] { return talvex_monitor_create_with_n(&mon, "a", 1, t0, nullptr); });
             EXPECT_TRUE(mon != nullptr && unread_recorded(mon, false));
             talvex_monitor_free(mon);
             return status;
         }},
        {"talvex_checkpoint", TALVEX_ERR_UNREAD_RECORDED, "no descriptor left: text written",
         [](Out& out) {
             // Made before the limit is lowered, so that the call under test is the one to meet
             // it. The figures of -1 are needed: given ones are not measured and so could not
             // fail.
             const Monitor mon = two_checkpoints();
             const int status = without_descriptors([&] {
                 return talvex_checkpoint(mon.get(), message, t0 + 2000, -1, -1, out.buf,
                                          sizeof out.buf, &out.len);
             });
             // The text is there in spite of the status; an unread figure prints as nan here and
             // as null in the record.
             EXPECT_NE(std::string(out.buf, out.len).find("size=nanK, res=nanK"),
                       std::string::npos);
             EXPECT_TRUE(unread_recorded(mon.get(), false));
             return status;
         }},
        {"talvex_checkpoint_n", TALVEX_ERR_UNREAD_RECORDED, "no descriptor left: text written",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             const int status = without_descriptors([&] {
                 return talvex_checkpoint_n(mon.get(), "a", 1, t0 + 2000, -1, -1, out.buf,
                                            sizeof out.buf, &out.len);
             });
             EXPECT_EQ(sizes(mon.get()), std::make_pair(std::size_t{3}, std::size_t{3}));
             EXPECT_TRUE(unread_recorded(mon.get(), false));
             return status;
         }},
        {"talvex_checkpoint_record_n", TALVEX_ERR_UNREAD_RECORDED,
         "no descriptor left: lines written",
         [](Out& out) {
             const Monitor mon = two_checkpoints();
             const int status = without_descriptors([&] {
                 return talvex_checkpoint_record_n(mon.get(), "a", 1, t0 + 2000, -1, -1, "b", 1,
                                                   out.buf, sizeof out.buf, &out.len);
             });
             // The new checkpoint is number 2, so the next step begins as 3, and 2000 us after
             // noon give .002000. The whole text is compared, both line breaks included.
             EXPECT_EQ(std::string(out.buf, out.len),
                       last_record_line(mon.get()) + "\n{\"begin\":3,\"message\":\"b\",\"stamp\":"
                                                     "\"2026-12-22T12:00:00.002000\"}\n");
             EXPECT_TRUE(unread_recorded(mon.get(), false));
             return status;
         }},
        {"talvex_push", TALVEX_ERR_UNREAD_RECORDED, "no descriptor left",
         [](Out&) {
             const Monitor mon = two_checkpoints();
             const int status = without_descriptors(
                 [&] { return talvex_push(mon.get(), message, t0 + 2000, -1, -1); });
             EXPECT_TRUE(unread_recorded(mon.get(), false));
             // Once descriptors are free again, the next checkpoint measures.
             EXPECT_EQ(talvex_push(mon.get(), message, t0 + 3000, -1, -1), TALVEX_OK);
             return status;
         }},
        {"talvex_push_n", TALVEX_ERR_UNREAD_RECORDED, "no descriptor left",
         [](Out&) {
             const Monitor mon = two_checkpoints();
             const int status = without_descriptors(
                 [&] { return talvex_push_n(mon.get(), "a", 1, t0 + 2000, -1, -1); });
             EXPECT_TRUE(unread_recorded(mon.get(), false));
             return status;
         }},

        // A monitor's stream to a descriptor, and every call whose line goes to it.
        {"talvex_stream_fd", TALVEX_OK, "a pipe",
         [](Out&) {
             // The read end stays open until the call is done. Closed earlier, it would make the
             // write raise SIGPIPE, which this row does not ignore.
             int fds[2];
             EXPECT_EQ(::pipe(fds), 0);
             const int status = talvex_stream_fd(two_checkpoints().get(), fds[1], keys, values, 2);
             ::close(fds[0]);
             ::close(fds[1]);
             return status;
         }},
        {"talvex_stream_fd", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) { return talvex_stream_fd(nullptr, 1, nullptr, nullptr, 0); }},
        {"talvex_stream_fd", TALVEX_ERR_INVALID, "a negative descriptor",
         [](Out&) { return talvex_stream_fd(two_checkpoints().get(), -1, nullptr, nullptr, 0); }},
        {"talvex_stream_fd", TALVEX_ERR_INVALID, "a key given twice",
         [](Out&) {
             return with_full_device([](int fd) {
                 // The full device works as a detector: had the refused call left a stream behind,
                 // the push after it would have failed to write and given TALVEX_ERR_WRITE.
                 const Monitor mon = two_checkpoints();
                 const int status = talvex_stream_fd(mon.get(), fd, twice, values, 2);
                 // Nothing changed: no stream, so the next checkpoint writes nothing.
                 EXPECT_EQ(talvex_push(mon.get(), message, t0 + 2000, 1, 2), TALVEX_OK);
                 return status;
             });
         }},
        {"talvex_stream_fd", TALVEX_ERR_INVALID, "keys NULL with n above 0",
         [](Out&) { return talvex_stream_fd(two_checkpoints().get(), 1, nullptr, values, 2); }},
        {"talvex_stream_fd", TALVEX_ERR_WRITE, "a full device",
         [](Out&) {
             return with_full_device([](int fd) {
                 const Monitor mon = two_checkpoints();
                 const int status = talvex_stream_fd(mon.get(), fd, keys, values, 2);
                 // The push that follows could change errno, and with_full_device wants to see the
                 // ENOSPC of the first call.
                 const int error = errno;
                 EXPECT_EQ(talvex_push(mon.get(), message, t0 + 2000, 1, 2), TALVEX_OK)
                     << "the stream stopped: nothing more is written";
                 errno = error;
                 return status;
             });
         }},
        {"talvex_stream_fd", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out&) {
             return with_full_device([&](int fd) {
                 const int status = when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                     return talvex_stream_fd(mon, fd, keys, values, 2);
                 });
                 // The tries on the way to TALVEX_ERR_NOMEM may leave errno set, by the device or
                 // by the failed allocation, while with_full_device expects 0 for a status other
                 // than TALVEX_ERR_WRITE.
                 errno = 0;
                 return status;
             });
         }},
        {"talvex_stream_fd_n", TALVEX_OK, "labels with NULs",
         [](Out&) {
             int fds[2];
             EXPECT_EQ(::pipe(fds), 0);
             const std::size_t lens[] = {4, 1};
             const int status = talvex_stream_fd_n(two_checkpoints().get(), fds[1], keys, lens,
                                                   values, lens + 1, 1);
             ::close(fds[0]);
             ::close(fds[1]);
             return status;
         }},
        {"talvex_stream_fd_n", TALVEX_ERR_INVALID, "lengths NULL",
         [](Out&) {
             return talvex_stream_fd_n(two_checkpoints().get(), 1, keys, nullptr, values, nullptr,
                                       2);
         }},
        {"talvex_stream_fd_n", TALVEX_ERR_WRITE, "a full device",
         [](Out&) {
             return with_full_device([](int fd) {
                 // With n at 0 the four label arrays may be null. Something still has to be
                 // written on attaching, and the device refuses it.
                 return talvex_stream_fd_n(two_checkpoints().get(), fd, nullptr, nullptr, nullptr,
                                           nullptr, 0);
             });
         }},
        {"talvex_stream_fd_n", TALVEX_ERR_NOMEM, "memory runs out",
         [=](Out&) {
             const std::size_t lens[] = {4, 3};
             return with_full_device([&](int fd) {
                 const int status = when_memory_runs_out(TALVEX_ERR_NOMEM, fresh, [&](M mon) {
                     return talvex_stream_fd_n(mon, fd, keys, lens, values, lens, 1);
                 });
                 errno = 0;
                 return status;
             });
         }},
        {"talvex_stream_stop", TALVEX_OK, "a stream stopped",
         [](Out&) {
             const Monitor mon = two_checkpoints();
             int fds[2];
             EXPECT_EQ(::pipe(fds), 0);
             EXPECT_EQ(talvex_stream_fd(mon.get(), fds[1], nullptr, nullptr, 0), TALVEX_OK);
             // Stopping comes before the closes. A monitor still streaming would write its next
             // line to a number that is closed, or that another file has taken since.
             const int status = talvex_stream_stop(mon.get());
             ::close(fds[0]);
             ::close(fds[1]);
             EXPECT_EQ(talvex_push(mon.get(), message, t0 + 2000, 1, 2), TALVEX_OK)
                 << "nothing written to the closed descriptor";
             return status;
         }},
        {"talvex_stream_stop", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) { return talvex_stream_stop(nullptr); }},
        {"talvex_checkpoint", TALVEX_ERR_WRITE, "the stream's reader gone: recorded, text written",
         [=](Out& out) {
             return with_broken_stream(fresh, [&](M mon) {
                 // The stream's line and the host's text part ways here: the line is lost, but the
                 // checkpoint is the third in both logs and the text is written. rfind with
                 // position 0 can match at the start alone, so it tests for a prefix.
                 const int status = talvex_checkpoint(mon, message, t0 + 2000, 1, 2, out.buf,
                                                      sizeof out.buf, &out.len);
                 EXPECT_EQ(sizes(mon), std::make_pair(std::size_t{3}, std::size_t{3}));
                 EXPECT_EQ(std::string(out.buf, out.len).rfind("Time: TICK:", 0), 0U);
                 return status;
             });
         }},
        {"talvex_checkpoint_n", TALVEX_ERR_WRITE, "the stream's reader gone",
         [=](Out& out) {
             return with_broken_stream(fresh, [&](M mon) {
                 return talvex_checkpoint_n(mon, "a", 1, t0 + 2000, 1, 2, out.buf, sizeof out.buf,
                                            &out.len);
             });
         }},
        {"talvex_push", TALVEX_ERR_WRITE, "the stream's reader gone: recorded",
         [=](Out&) {
             return with_broken_stream(fresh, [](M mon) {
                 const int status = talvex_push(mon, message, t0 + 2000, 1, 2);
                 // Saved because the second push may alter errno before with_broken_stream
                 // compares it with EPIPE. That push returns TALVEX_OK, so a host hears of a lost
                 // reader once and not at each step after it.
                 const int error = errno;
                 EXPECT_EQ(sizes(mon), std::make_pair(std::size_t{3}, std::size_t{3}));
                 EXPECT_EQ(talvex_push(mon, message, t0 + 3000, 1, 2), TALVEX_OK)
                     << "the stream stopped: the next call writes nothing";
                 errno = error;
                 return status;
             });
         }},
        {"talvex_push_n", TALVEX_ERR_WRITE, "the stream's reader gone",
         [=](Out&) {
             return with_broken_stream(fresh,
                                       [](M mon) { return talvex_push_n(mon, "a", 1, t0, 1, 2); });
         }},
        {"talvex_push_figures_n", TALVEX_ERR_WRITE, "the stream's reader gone",
         [=](Out&) {
             return with_broken_stream(
                 fresh, [](M mon) { return talvex_push_figures_n(mon, "a", 1, t0, 1, 2, 3); });
         }},
        {"talvex_checkpoint_record_n", TALVEX_ERR_WRITE, "the stream's reader gone: lines written",
         [=](Out& out) {
             return with_broken_stream(fresh, [&](M mon) {
                 const int status = talvex_checkpoint_record_n(mon, "a", 1, t0, 1, 2, "b", 1,
                                                               out.buf, sizeof out.buf, &out.len);
                 // Recorded, and both lines written for the host all the same.
                 EXPECT_NE(std::string(out.buf, out.len).find("{\"begin\":"), std::string::npos);
                 return status;
             });
         }},
        {"talvex_enter_n", TALVEX_ERR_WRITE, "the stream's reader gone: entered",
         [=](Out&) {
             return with_broken_stream(fresh, [](M mon) {
                 const int status = talvex_enter_n(mon, "r", 1, t0 + 2000);
                 // One region means that the enter took effect although its line was lost; a host
                 // that entered again would open it a second time. errno is held over the count,
                 // as in the push row.
                 const int error = errno;
                 std::size_t n = 0;
                 EXPECT_EQ(talvex_regions(mon, nullptr, 0, &n), TALVEX_OK);
                 EXPECT_EQ(n, 1U);
                 errno = error;
                 return status;
             });
         }},
        {"talvex_enter_figures_n", TALVEX_ERR_WRITE, "the stream's reader gone",
         [=](Out&) {
             return with_broken_stream(fresh, [](M mon) {
                 return talvex_enter_figures_n(mon, "r", 1, t0 + 2000, 1, 1, 1);
             });
         }},
        {"talvex_leave", TALVEX_ERR_WRITE, "the stream's reader gone",
         [](Out&) {
             // in_region() enters before there is a stream, so the line of the leave is the first
             // to meet the broken pipe.
             return with_broken_stream(in_region,
                                       [](M mon) { return talvex_leave(mon, t0 + 3000); });
         }},
        {"talvex_leave_n", TALVEX_ERR_WRITE, "the stream's reader gone",
         [](Out&) {
             return with_broken_stream(
                 in_region, [](M mon) { return talvex_leave_n(mon, "r", 1, t0 + 3000); });
         }},
        {"talvex_leave_figures_n", TALVEX_ERR_WRITE, "the stream's reader gone",
         [](Out&) {
             return with_broken_stream(in_region, [](M mon) {
                 return talvex_leave_figures_n(mon, nullptr, 0, t0 + 3000, 1, 1, 1);
             });
         }},
        {"talvex_begin", TALVEX_ERR_WRITE, "the stream's reader gone: text written",
         [=](Out& out) {
             return with_broken_stream(fresh, [&](M mon) {
                 const int status =
                     talvex_begin(mon, message, t0, out.buf, sizeof out.buf, &out.len);
                 // Checkpoints 0 and 1 exist, so the step begun is number 2.
                 EXPECT_EQ(std::string(out.buf, out.len).rfind("{\"begin\":2,", 0), 0U);
                 return status;
             });
         }},
        {"talvex_begin_n", TALVEX_ERR_WRITE, "the stream's reader gone",
         [=](Out& out) {
             return with_broken_stream(fresh, [&](M mon) {
                 return talvex_begin_n(mon, "a", 1, t0, out.buf, sizeof out.buf, &out.len);
             });
         }},
        {"talvex_end", TALVEX_ERR_WRITE, "the stream's reader gone: text written",
         [=](Out& out) {
             return with_broken_stream(fresh, [&](M mon) {
                 const int status = talvex_end(mon, t0, out.buf, sizeof out.buf, &out.len);
                 // No checkpoint was added, and the end line carries 1, the index of the last one.
                 EXPECT_EQ(std::string(out.buf, out.len).rfind("{\"end\":1,", 0), 0U);
                 return status;
             });
         }},

        {"talvex_size", TALVEX_OK, "the sizes",
         [](Out&) {
             const Monitor mon = two_checkpoints();
             // Both outputs are optional: with two null pointers the call still returns TALVEX_OK,
             // where a null monitor in the next row is refused.
             return talvex_size(mon.get(), nullptr, nullptr);
         }},
        {"talvex_size", TALVEX_ERR_INVALID, "mon NULL",
         [](Out&) {
             std::size_t n = 0;
             return talvex_size(nullptr, &n, &n);
         }},
    };
}

// Larger than the 4096 bytes of the buffer, so that no text that fits in it could give this length
// by chance.
constexpr std::size_t unset_len = 12345;

TEST(CApiStatus, EveryCallGivesEachOfItsStatusesAndWritesNothingOnFailure) {
    for (const Row& row : rows()) {
        // The trace puts the row's call and cause into a failure's message. The checks are of the
        // EXPECT kind, so one failing row does not keep the later ones from running.
        SCOPED_TRACE(std::string(row.call) + ", " + row.cause);
        Out out;
        // The whole buffer is marked, not just its start, so that a stray byte further in shows as
        // well.
        std::memset(out.buf, '#', sizeof out.buf);
        out.len = unset_len;
        const int status = row.provoke(out);
        EXPECT_EQ(status, row.status) << talvex_strerror(status);
        // TALVEX_ERR_NOMEM_RECORDED is not let through: the checkpoint is kept, but its text could
        // not be built, so the marks have to be there still.
        if (status == TALVEX_OK || status == TALVEX_ERR_UNREAD_RECORDED ||
            status == TALVEX_ERR_WRITE) {
            continue; // a success, or done with its text, a figure or a streamed line lost
        }
        EXPECT_EQ(out.len, unset_len);
        for (const char c : out.buf) {
            if (c != '#') {
                ADD_FAILURE() << "the failing call wrote into its buffer";
                // One report is enough; without the break an overwritten buffer could add
                // thousands of them.
                break;
            }
        }
    }
}

// The statuses each TALVEX_C_API function's comment lists from "Returns TALVEX_" on, by name.
std::map<std::string, std::set<std::string>> documented_statuses() {
    // The directory is a string literal set by the build and joined to the path at compile time.
    // The header is read at run time from the source tree, so the test needs that tree where it
    // runs.
    std::ifstream file(TALVEX_TEST_SOURCE_DIR "/inc/TALVEX/talvex.h");
    EXPECT_TRUE(file) << "cannot read talvex.h";
    std::map<std::string, std::set<std::string>> found;
    std::string comment;
    std::string line;
    while (std::getline(file, line)) {
        // The comment's lines are run together, so a list of statuses may go on over several of
        // them. Taking off just the three slashes leaves the space that follows them, which keeps
        // the last word of one line apart from the first of the next.
        if (line.rfind("///", 0) == 0) {
            comment += line.substr(3);
            continue;
        }
        // A declaration is recognised by its first line, which has to start in column one and hold
        // the name and its opening parenthesis. The search is case-sensitive, so "talvex_" passes
        // over the macro and finds the name: "talvex_push(" gives talvex_push.
        if (line.rfind("TALVEX_C_API", 0) == 0) {
            const std::size_t name = line.find("talvex_");
            const std::string call = line.substr(name, line.find('(', name) - name);
            // operator[] makes the entry even if the comment lists nothing, so a call with no
            // status appears with an empty set and is still compared.
            std::set<std::string>& statuses = found[call];
            // Names before this phrase are not counted. Where the phrase is missing, the result is
            // npos, a search from there finds nothing, and the loop below does not run.
            const std::size_t returns = comment.find("Returns TALVEX_");
            for (std::size_t at = comment.find("TALVEX_", returns); at != std::string::npos;
                 at = comment.find("TALVEX_", at + 1)) {
                std::size_t end = at;
                // A name runs over capitals and underscores and ends at the first other character,
                // such as a comma or a space, or with the comment.
                while (end < comment.size() &&
                       (comment[end] == '_' || (comment[end] >= 'A' && comment[end] <= 'Z'))) {
                    ++end;
                }
                const std::string status = comment.substr(at, end - at);
                // The prefix also fits constants that are no status, such as TALVEX_PEAK_SO_FAR,
                // which a comment may mention; they are passed over.
                if (status == "TALVEX_OK" || status.rfind("TALVEX_ERR_", 0) == 0) {
                    statuses.insert(status);
                }
            }
        }
        // A line that is not a /// comment ends the block, a blank one too. A declaration
        // therefore gets the comment directly above it, and one without a comment does not inherit
        // its neighbour's.
        comment.clear();
    }
    return found;
}

std::string status_name(int status) {
    // The position is the status's number, so a new status goes in at its own place, and the upper
    // bound of the check below moves with it. The bounds are tested before the array is read; a
    // number outside them gives text such as "status -1", which matches no name in the header.
    static const char* const names[] = {
        "TALVEX_OK",           "TALVEX_ERR_NOMEM",    "TALVEX_ERR_NOMEM_RECORDED",
        "TALVEX_ERR_RANGE",    "TALVEX_ERR_INVALID",  "TALVEX_ERR_MPI_STATE",
        "TALVEX_ERR_MISMATCH", "TALVEX_ERR_INTERNAL", "TALVEX_ERR_UNREAD_RECORDED",
        "TALVEX_ERR_REGION",   "TALVEX_ERR_WRITE"};
    return status >= TALVEX_OK && status <= TALVEX_ERR_WRITE ? names[status]
                                                             : "status " + std::to_string(status);
}

// The header lists exactly the statuses the table provokes, for every call that returns one;
// the calls that return none (the free, the clock and the two texts) list none.
TEST(CApiStatus, EachHeaderCommentListsTheStatusesItsCallReturns) {
    // These four have no rows, as they return no status. Seeded with empty sets, they pass both
    // comparisons as long as the header lists no status for them.
    std::map<std::string, std::set<std::string>> provoked = {{"talvex_monitor_free", {}},
                                                             {"talvex_now_us", {}},
                                                             {"talvex_strerror", {}},
                                                             {"talvex_version", {}}};
    for (const Row& row : rows()) {
        // A set, so the several TALVEX_ERR_INVALID rows of one call count once. The expected
        // statuses are taken here without running the rows; that the calls really return them is
        // what the other test shows.
        provoked[row.call].insert(status_name(row.status));
    }
    const auto documented = documented_statuses();
    for (const auto& [call, statuses] : documented) {
        SCOPED_TRACE(call);
        // ASSERT rather than EXPECT: past this point provoked[call] would create an empty entry
        // for a call that the table does not know.
        ASSERT_EQ(provoked.count(call), 1U) << "no row for this call";
        // Equality works both ways: a status listed and not provoked fails, and so does one
        // provoked but not listed.
        EXPECT_EQ(statuses, provoked[call]);
    }
    // The other direction finds a row whose name is misspelt or whose call is no longer in the
    // header.
    for (const auto& entry : provoked) {
        EXPECT_EQ(documented.count(entry.first), 1U) << entry.first << " is not in talvex.h";
    }
}

} // namespace
