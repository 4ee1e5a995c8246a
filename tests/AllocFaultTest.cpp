// Allocation failures: the global allocation functions are replaced so that the k-th
// allocation after arming throws std::bad_alloc, and every allocating call of the library is
// swept over k until it gets through. For each failing k the exception must reach the caller,
// every event must be whole or absent, and the object must keep working; the call that gets
// through must return a complete report. Through the C interface the failure must come back as
// a status that says what was kept. LeakSanitizer (in the ASan build) checks that nothing
// leaks on the failing paths.
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Monitor.hpp>
#include <TALVEX/Phases.hpp>
#include <TALVEX/talvex.h>

#include "support/AllocHook.hpp"
#include "support/Locale.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using namespace talvex_test::alloc_hook;
using TALVEX::ExecMon;
using TALVEX::MemUsage;
using TALVEX::TimeKeeper;
using talvex_test::noon_plus;

// Messages longer than any small-string buffer, so that every copy allocates.
std::string message(int i) {
    return "checkpoint number " + std::to_string(i) + " of the sweep";
}

template <class Log>
void expect_same_events(const Log& got, const Log& want, std::size_t n, std::size_t from = 0) {
    for (std::size_t i = from; i < n; ++i) {
        EXPECT_EQ(got[static_cast<std::int32_t>(i)], want[static_cast<std::int32_t>(i)])
            << "event " << i;
    }
}

// Runs `call` with the k-th allocation failing, for k = 0, 1, ... until it succeeds.
// `call(k_failed)` returns normally in both cases; it is told whether an allocation failed
// and must then have seen std::bad_alloc. Returns the number of failing k.
template <class Call>
int sweep(Call call) {
    for (long k = 0; k < 100000; ++k) {
        bool threw = false;
        arm(k);
        try {
            call();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool failed = disarm();
        EXPECT_EQ(threw, failed) << "allocation " << k
                                 << (failed ? " failed but the call returned normally"
                                            : " did not fail but the call threw");
        if (!failed) {
            return static_cast<int>(k);
        }
        if (::testing::Test::HasFailure()) {
            return static_cast<int>(k);
        }
    }
    ADD_FAILURE() << "the call never got through";
    return -1;
}

TEST(AllocationFailure, TimeKeeperConstructor) {
    std::optional<TimeKeeper> tk;
    const int failing = sweep([&] { tk.emplace(message(0), noon_plus(0)); });
    EXPECT_GT(failing, 0);
    ASSERT_TRUE(tk);
    EXPECT_EQ(tk->summary(), "TICK: 0 ms (this: 0 ms) " + message(0) + "\n");
}

TEST(AllocationFailure, TimeKeeperCheckpointAndSummary) {
    TimeKeeper tk(message(0), noon_plus(0));
    for (int i = 1; i < 4; ++i) {
        tk(message(i), noon_plus(i * 1000));
    }
    const std::string msg = message(4);
    const std::string expected_line = "TICK: 4 ms (this: 1 ms) " + msg;
    std::string line;
    const int failing = sweep([&] {
        const TimeKeeper before = tk;
        try {
            line = tk(msg, noon_plus(4000));
        } catch (const std::bad_alloc&) {
            // The event is whole or absent, and the older events are untouched.
            const std::size_t n = tk.size();
            EXPECT_TRUE(n == 4 || n == 5) << n;
            expect_same_events(tk, before, 4);
            if (n == 5) {
                EXPECT_EQ(tk[4], TimeKeeper::event(noon_plus(4000), msg));
                tk = before; // the sweep retries the same checkpoint
            }
            throw;
        }
    });
    EXPECT_GT(failing, 1);
    EXPECT_EQ(line, expected_line);

    std::string text;
    const std::string expected = [&] {
        std::string s;
        for (int i = 0; i < 5; ++i) {
            s += "TICK: " + std::to_string(i) + " ms (this: " + (i ? "1" : "0") + " ms) " +
                 message(i) + "\n";
        }
        return s;
    }();
    EXPECT_GT(sweep([&] { text = tk.summary(); }), 0);
    EXPECT_EQ(text, expected);
}

TEST(AllocationFailure, MemUsageConstructors) {
    std::optional<MemUsage> mu;
    EXPECT_GT(sweep([&] { mu.emplace(message(0)); }), 0);
    ASSERT_TRUE(mu);
    EXPECT_EQ(mu->size(), 1U);
    EXPECT_EQ((*mu)[0].second, message(0));
    mu.reset();
    EXPECT_GT(sweep([&] { mu.emplace(message(0), MemUsage::memusage(5, 6)); }), 0);
    ASSERT_TRUE(mu);
    EXPECT_EQ(mu->summary(),
              "MEM: total: size=5K, res=6K increment: size=0K, res=0K " + message(0) + "\n");
}

TEST(AllocationFailure, MemUsagePushCheckpointAndSummary) {
    MemUsage mu(message(0));
    mu.push(message(1), {100, 50});
    const MemUsage::event added(MemUsage::memusage(130, 40), message(2));

    // push: the event is whole or absent.
    EXPECT_GT(sweep([&] {
                  try {
                      mu.push(added.second, added.first);
                  } catch (const std::bad_alloc&) {
                      EXPECT_EQ(mu.size(), 2U);
                      throw;
                  }
              }),
              0);
    ASSERT_EQ(mu.size(), 3U);
    EXPECT_EQ(mu[2], added);

    std::string line;
    const MemUsage::event next(MemUsage::memusage(0.5, 1e7), message(3));
    EXPECT_GT(sweep([&] {
                  const MemUsage before = mu;
                  try {
                      line = mu(next.second, next.first);
                  } catch (const std::bad_alloc&) {
                      const std::size_t n = mu.size();
                      EXPECT_TRUE(n == 3 || n == 4) << n;
                      expect_same_events(mu, before, 3);
                      if (n == 4) {
                          EXPECT_EQ(mu[3], next);
                          mu = before;
                      }
                      throw;
                  }
              }),
              1);
    EXPECT_EQ(line, "MEM: total: size=0.5K, res=1e+07K increment: size=-129.5K, res=9.99996e+06K " +
                        message(3));

    const std::string expected = mu.summary();
    std::string text;
    EXPECT_GT(sweep([&] { text = mu.summary(); }), 0);
    EXPECT_EQ(text, expected);
    EXPECT_NE(text.find("\nMEM: total: size=130K, res=40K increment: size=30K, res=-10K " +
                        message(2) + "\n"),
              std::string::npos);
}

TEST(AllocationFailure, ExecMonConstructor) {
    std::optional<ExecMon> em;
    EXPECT_GT(sweep([&] { em.emplace(message(0), noon_plus(0)); }), 0);
    ASSERT_TRUE(em);
    EXPECT_EQ(em->tk.size(), 1U);
    EXPECT_EQ(em->mu.size(), 1U);
}

// A checkpoint that fails in its memory step keeps its time event: from then on the time log
// holds one event more than the memory log. Any other failure leaves both logs as they were,
// or both one event longer.
TEST(AllocationFailure, ExecMonCheckpoint) {
    const ExecMon start(message(0), noon_plus(0));
    const MemUsage::memusage figures(300, 200);
    int split_at = -1;
    std::string text;
    const int failing = sweep([&] {
        ExecMon em = start;
        try {
            text = em(message(1), noon_plus(2500), figures);
        } catch (const std::bad_alloc&) {
            const std::size_t times = em.tk.size(), mems = em.mu.size();
            EXPECT_TRUE((times == 1 && mems == 1) || (times == 2 && mems == 1) ||
                        (times == 2 && mems == 2))
                << times << " time events, " << mems << " memory events";
            if (times == 2) {
                EXPECT_EQ(em.tk[1], TimeKeeper::event(noon_plus(2500), message(1)));
            }
            if (mems == 2) {
                EXPECT_EQ(em.mu[1], MemUsage::event(figures, message(1)));
            }
            if (times == 2 && mems == 1 && split_at < 0) {
                split_at = static_cast<int>(failures());
                // The logs stay one apart, and the monitor keeps working.
                const std::string next = em(message(2), noon_plus(4000), figures);
                EXPECT_EQ(next.substr(0, next.find('\n')),
                          "Time: TICK: 4 ms (this: 1 ms) " + message(2));
                EXPECT_EQ(em.tk.size(), 3U);
                EXPECT_EQ(em.mu.size(), 2U);
                EXPECT_EQ(em.mu[1], MemUsage::event(figures, message(2)));
            }
            throw;
        }
    });
    EXPECT_GT(failing, 2);
    EXPECT_GE(split_at, 0) << "no failing allocation fell into the memory step";
    ExecMon reference = start;
    EXPECT_EQ(text, reference(message(1), noon_plus(2500), figures));
}

// push() records as a checkpoint does: a failure in the memory step keeps the time event, and
// any other leaves both logs as they were or both one event longer.
TEST(AllocationFailure, ExecMonPush) {
    const ExecMon start(message(0), noon_plus(0), MemUsage::memusage(1, 2));
    const MemUsage::memusage figures(300, 200);
    bool split = false;
    EXPECT_GT(sweep([&] {
                  ExecMon em = start;
                  try {
                      em.push(message(1), noon_plus(2500), figures);
                  } catch (const std::bad_alloc&) {
                      const std::size_t times = em.tk.size(), mems = em.mu.size();
                      EXPECT_TRUE((times == 1 && mems == 1) || (times == 2 && mems == 1))
                          << times << " time events, " << mems << " memory events";
                      if (times == 2) {
                          EXPECT_EQ(em.tk[1], TimeKeeper::event(noon_plus(2500), message(1)));
                          split = true;
                      }
                      throw;
                  }
                  EXPECT_EQ(em.tk[1], TimeKeeper::event(noon_plus(2500), message(1)));
                  EXPECT_EQ(em.mu[1], MemUsage::event(figures, message(1)));
              }),
              1);
    EXPECT_TRUE(split) << "no failing allocation fell into the memory step";
}

// The phases and their text either come back whole or not at all.
// Every allocating call of a Monitor: a failed checkpoint leaves no trace (all its
// allocation comes before anything changes), and every query either throws or is complete.
TEST(AllocationFailure, MonitorEveryCall) {
    using TALVEX::Monitor;
    for (const Monitor::Peak peak :
         {Monitor::Peak::none, Monitor::Peak::so_far, Monitor::Peak::each_step}) {
        Monitor::Options options;
        options.peak = peak;
        std::optional<Monitor> mon;
        EXPECT_GT(sweep([&] { mon.emplace(message(0), noon_plus(0), options); }), 0);
        ASSERT_TRUE(mon);
        // Reference: the same checkpoints with nothing failing.
        Monitor want(message(0), noon_plus(0), Monitor::Figures{1, 2, 3}, options);
        Monitor got(message(0), noon_plus(0), Monitor::Figures{1, 2, 3}, options);
        for (int i = 1; i < 1200; ++i) {
            // Long messages, new ones and repeated ones; enough to fill arena chunks.
            const std::string msg = i % 3 == 0 ? message(i) : message(i % 7);
            const Monitor::Figures fig{1.0 * i, 2.0 * i, 3.0 * i};
            want.checkpoint(msg, noon_plus(i), fig);
            if (i % 97 == 0 || i < 4) {
                std::size_t at = 0;
                sweep([&] { at = got.checkpoint(msg, noon_plus(i), fig); });
                EXPECT_EQ(at, static_cast<std::size_t>(i));
                EXPECT_EQ(got.size(), static_cast<std::size_t>(i) + 1);
            } else {
                got.checkpoint(msg, noon_plus(i), fig);
            }
        }
        std::string text;
        sweep([&] { text = got.summary(); });
        EXPECT_EQ(text, want.summary());
        sweep([&] { text = got.record({{"rank", "0"}}); });
        EXPECT_EQ(text, want.record({{"rank", "0"}}));
        sweep([&] { text = got.phases_text(); });
        EXPECT_EQ(text, want.phases_text());
        sweep([&] { text = got.line(-1) + got.record_line(5); });
        EXPECT_EQ(text, want.line(-1) + want.record_line(5));
        std::optional<Monitor> copy;
        sweep([&] { copy.emplace(got); });
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->record(), want.record());
        sweep([&] { mon->checkpoint(message(1), noon_plus(1)); });
        EXPECT_EQ(mon->size(), 2U);
        sweep([&] { got.reserve(100000); });
    }
}

// A monitor that streams, with every k-th allocation failing in turn: a call either throws,
// recording nothing and writing nothing of its own, or records; a line that could not be built
// for want of memory after its checkpoint or boundary was recorded is written, in its place,
// by a later call. The stream ends up holding the record and the end line, byte for byte.
TEST(AllocationFailure, MonitorStreamLosesNoLine) {
    using TALVEX::Monitor;
    // An ostream into room made up front, so that writing it never allocates.
    struct Room : std::streambuf {
        std::vector<char> bytes = std::vector<char>(1 << 23);
        Room() { setp(bytes.data(), bytes.data() + bytes.size()); }
        std::string text() const { return std::string(pbase(), pptr()); }
    } room;
    std::ostream out(&room);
    const auto each_failing = [](const std::function<void()>& call) {
        for (long k = 0; k < 100000; ++k) {
            arm(k);
            try {
                call();
            } catch (const std::bad_alloc&) {
            }
            if (!disarm()) {
                return;
            }
        }
        ADD_FAILURE() << "the call never got through";
    };
    Monitor::Options options;
    options.peak = Monitor::Peak::each_step;
    Monitor got(message(0), noon_plus(0), Monitor::Figures{1, 2, 3}, options);
    Monitor want(message(0), noon_plus(0), Monitor::Figures{1, 2, 3}, options);
    const TALVEX::RecordLabels labels = {{"rank", "0"}, {"job", std::string(2000, 'j')}};
    sweep([&] { got.stream(out, labels); });
    EXPECT_EQ(room.text(), want.record(labels)) << "a stream() that threw wrote nothing";
    for (int i = 1; i < 200; ++i) {
        // Messages longer than the room the stream keeps for a line, now and then.
        const std::string msg = i % 5 == 0 ? std::string(1500 + i, 'm') : message(i % 7);
        const Monitor::Figures fig{1.0 * i, 2.0 * i, 3.0 * i};
        const std::size_t before = got.size();
        each_failing([&] {
            if (got.size() == before) {
                got.checkpoint(msg, noon_plus(i), fig);
            }
        });
        want.checkpoint(msg, noon_plus(i), fig);
        if (i % 9 == 0) {
            const std::string name(i % 2 == 0 ? 1200 : 10, 'r');
            const std::size_t boundaries = got.region_boundaries();
            each_failing([&] {
                if (got.region_boundaries() == boundaries) {
                    got.enter(name, noon_plus(i), fig);
                }
            });
            each_failing([&] {
                if (got.region_boundaries() == boundaries + 1) {
                    got.leave(noon_plus(i), fig);
                }
            });
            want.enter(name, noon_plus(i), fig);
            want.leave(noon_plus(i), fig);
        }
    }
    std::string end;
    sweep([&] { end = got.end(noon_plus(1000)); });
    EXPECT_EQ(room.text(), want.record(labels) + want.end(noon_plus(1000)) + "\n");
    EXPECT_EQ(end, want.end(noon_plus(1000)));
    EXPECT_TRUE(got.stream_ok());
}

TEST(AllocationFailure, PhasesText) {
    ExecMon em(message(0), noon_plus(0), MemUsage::memusage(1, 2));
    for (int i = 1; i < 12; ++i) {
        em.push(message(i % 3), noon_plus(i * 1500), MemUsage::memusage(1, 2 + i));
    }
    const std::string expected = TALVEX::phases_text(em);
    std::string text;
    EXPECT_GT(sweep([&] { text = TALVEX::phases_text(em); }), 3);
    EXPECT_EQ(text, expected);
    EXPECT_NE(text.find("PHASE: 6.000 ms in 4 calls (mean 1.500 ms, max 1.500 ms), res +4K " +
                        message(1) + "\n"),
              std::string::npos)
        << text;
}

// Under a global locale that groups digits, numbers go through a stream, and a count long
// enough to leave the small-string buffer ("1.234.567.890.123") allocates inside it. The
// stream must pass that failure on: swallowed, it would leave the count out of the line.
TEST(AllocationFailure, GroupedNumbersUnderALocale) {
    const talvex_test::GlobalLocale german(talvex_test::german_style());
    const TimeKeeper start(message(0), noon_plus(0));
    const std::int64_t far = 1234567890123LL * 1000; // microseconds
    std::string line;
    EXPECT_GT(sweep([&] {
                  TimeKeeper tk = start;
                  line = tk(message(1), noon_plus(far));
              }),
              2);
    EXPECT_EQ(line, "TICK: 1.234.567.890.123 ms (this: 1.234.567.890.123 ms) " + message(1));

    const ExecMon em_start(message(0), noon_plus(0), MemUsage::memusage(1, 2));
    std::string text;
    EXPECT_GT(sweep([&] {
                  ExecMon em = em_start;
                  text = em(message(1), noon_plus(far), MemUsage::memusage(1234.5, 2));
                  text += em.summary();
              }),
              2);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "Time: TICK: 1.234.567.890.123 ms (this: 1.234.567.890.123 ms) " + message(1));
    EXPECT_NE(text.find("size=1.234,5K"), std::string::npos) << text;
}

// Moving a log or a monitor takes its events as they are: no allocation at all.
TEST(AllocationFailure, MovesDoNotAllocate) {
    ExecMon em(message(0), noon_plus(0), MemUsage::memusage(1, 2));
    em(message(1), noon_plus(1000), MemUsage::memusage(3, 4));
    const std::string summary = em.summary();
    arm(0);
    ExecMon moved = std::move(em);
    TimeKeeper tk = std::move(moved.tk);
    MemUsage mu = std::move(moved.mu);
    moved.tk = std::move(tk);
    moved.mu = std::move(mu);
    EXPECT_FALSE(disarm()) << "a move allocated";
    EXPECT_EQ(moved.summary(), summary);
}

// Each log keeps its own copy of a checkpoint's message: after the call, with its result gone,
// exactly two blocks of the message's size are live.
TEST(AllocationFailure, EachLogOwnsItsCopyOfTheMessage) {
    const std::string msg(1000, 'm');
    ExecMon em("start", noon_plus(0), MemUsage::memusage(1, 2));
    tracked_count() = 0;
    track_min() = msg.size();
    (void)em(msg, noon_plus(1000), MemUsage::memusage(3, 4));
    const std::size_t live = tracked_count();
    track_min() = 0;
    EXPECT_EQ(live, 2U);
    EXPECT_EQ(em.tk[-1].second, msg);
    EXPECT_EQ(em.mu[-1].second, msg);
}

// A checkpoint with figures given allocates the two copies of its message the logs keep and
// the text it returns, and nothing else, but for the logs' amortised growth.
TEST(Allocations, CheckpointWithSuppliedFigures) {
    const std::string msg(20, 'm'); // beyond the small-string buffer
    ExecMon em("start", noon_plus(0), MemUsage::memusage(1, 2));
    long fewest = 1000;
    long most = 0;
    for (int i = 1; i < 40; ++i) {
        const long before = allocations();
        const std::string text = em(msg, noon_plus(i * 1000), MemUsage::memusage(i, 2));
        const long made = allocations() - before;
        fewest = std::min(fewest, made);
        most = std::max(most, made);
    }
    EXPECT_EQ(fewest, 3); // the by-value parameter, the time log's copy, the text
    EXPECT_LE(most, 5);   // and now and then the growth of each log's vector
}

TEST(AllocationFailure, ExecMonSummary) {
    ExecMon em(message(0), noon_plus(0));
    for (int i = 1; i < 5; ++i) {
        em(message(i), noon_plus(i * 1000), MemUsage::memusage(i * 10, i));
    }
    const std::string expected = em.summary();
    std::string text;
    EXPECT_GT(sweep([&] { text = em.summary(); }), 0);
    EXPECT_EQ(text, expected);
}

// The C interface: with the k-th allocation failing, for k = 0, 1, ... until the call gets
// through, `call()` returns a status that must be TALVEX_OK exactly when nothing failed, and
// `check(status)` looks at what was kept. Returns the number of failing k.
template <class Call, class Check>
int sweep_status(Call call, Check check) {
    for (long k = 0; k < 100000; ++k) {
        arm(k);
        const int status = call();
        const bool failed = disarm();
        EXPECT_EQ(status == TALVEX_OK, !failed)
            << "allocation " << k << ": " << talvex_strerror(status);
        check(status);
        if (!failed || ::testing::Test::HasFailure()) {
            return failed ? -1 : static_cast<int>(k);
        }
    }
    ADD_FAILURE() << "the call never got through";
    return -1;
}

std::pair<std::size_t, std::size_t> c_sizes(const talvex_monitor* mon) {
    std::size_t times = 0, mems = 0;
    EXPECT_EQ(talvex_size(mon, &times, &mems), TALVEX_OK);
    return {times, mems};
}

std::string c_line(const talvex_monitor* mon, std::int32_t ind) {
    std::size_t len = 0;
    EXPECT_EQ(talvex_line(mon, ind, nullptr, 0, &len), TALVEX_OK);
    std::string text(len + 1, '\0');
    EXPECT_EQ(talvex_line(mon, ind, &text[0], text.size(), &len), TALVEX_OK);
    text.resize(len);
    return text;
}

// 2026-01-01 12:00 UTC in microseconds since 1970, the stamps of noon_plus().
constexpr std::int64_t c_noon = 1767268800000000;

TEST(AllocationFailure, CMonitorCreate) {
    talvex_monitor* mon = nullptr;
    const std::string msg = message(0);
    EXPECT_GT(sweep_status([&] { return talvex_monitor_create(&mon, msg.c_str(), c_noon, 5, 6); },
                           [&](int status) {
                               if (status != TALVEX_OK) {
                                   EXPECT_EQ(status, TALVEX_ERR_NOMEM);
                                   EXPECT_EQ(mon, nullptr);
                               }
                           }),
              0);
    ASSERT_NE(mon, nullptr);
    const ExecMon reference(msg, noon_plus(0), MemUsage::memusage(5, 6));
    std::string text(reference.summary().size() + 1, '\0');
    EXPECT_EQ(talvex_summary(mon, &text[0], text.size(), nullptr), TALVEX_OK);
    text.pop_back();
    EXPECT_EQ(text, reference.summary());
    talvex_monitor_free(mon);
}

// A checkpoint that runs out of memory keeps nothing (TALVEX_ERR_NOMEM), or is kept whole
// without its text (TALVEX_ERR_NOMEM_RECORDED): never half of it. No text is written then,
// and the monitor keeps working. The message is long enough to need an allocation of its own.
TEST(AllocationFailure, CCheckpointAndPush) {
    const MemUsage::memusage figures(300, 200);
    const std::string long_message(40000, 'm');
    ExecMon reference(message(0), noon_plus(0), MemUsage::memusage(1, 2));
    const std::string expected = reference(long_message, noon_plus(2500), figures);
    for (const bool push : {false, true}) {
        SCOPED_TRACE(push ? "talvex_push" : "talvex_checkpoint");
        std::set<std::pair<std::size_t, std::size_t>> kept;
        talvex_monitor* mon = nullptr;
        std::string buf(100000, '\0');
        std::size_t len = 0;
        const int failing = sweep_status(
            [&] {
                // A fresh monitor for each try, made with the allocations let through.
                const long let_through = allowed();
                allowed() = -1;
                talvex_monitor_free(mon);
                EXPECT_EQ(talvex_monitor_create(&mon, message(0).c_str(), c_noon, 1, 2), TALVEX_OK);
                std::strcpy(&buf[0], "untouched");
                len = 0;
                arm(let_through);
                return push ? talvex_push(mon, long_message.c_str(), c_noon + 2500, 300, 200)
                            : talvex_checkpoint(mon, long_message.c_str(), c_noon + 2500, 300, 200,
                                                &buf[0], buf.size(), &len);
            },
            [&](int status) {
                const auto n = c_sizes(mon);
                if (status == TALVEX_OK) {
                    EXPECT_EQ(n, std::make_pair(std::size_t{2}, std::size_t{2}));
                    return;
                }
                EXPECT_STREQ(buf.c_str(), "untouched");
                EXPECT_EQ(len, 0U);
                if (status == TALVEX_ERR_NOMEM) {
                    EXPECT_EQ(n, std::make_pair(std::size_t{1}, std::size_t{1}));
                } else {
                    ASSERT_EQ(status, TALVEX_ERR_NOMEM_RECORDED);
                    EXPECT_EQ(n, std::make_pair(std::size_t{2}, std::size_t{2}));
                    EXPECT_TRUE(c_line(mon, -1) == expected);
                }
                kept.insert(n);
                // The monitor keeps working.
                EXPECT_EQ(talvex_push(mon, "next", c_noon + 4000, 1, 1), TALVEX_OK);
                EXPECT_EQ(c_sizes(mon), std::make_pair(n.first + 1, n.second + 1));
            });
        EXPECT_GT(failing, 0);
        if (!push) {
            EXPECT_EQ(std::string(buf.c_str(), len), expected);
        }
        // Every outcome occurred: nothing kept, and (for a checkpoint) all of it without the
        // text.
        EXPECT_EQ(kept.count({1, 1}), 1U);
        EXPECT_EQ(kept.count({2, 2}), push ? 0U : 1U);
        talvex_monitor_free(mon);
    }
}

TEST(AllocationFailure, CLineAndSummary) {
    talvex_monitor* mon = nullptr;
    ASSERT_EQ(talvex_monitor_create(&mon, message(0).c_str(), c_noon, 1, 2), TALVEX_OK);
    ExecMon reference(message(0), noon_plus(0), MemUsage::memusage(1, 2));
    for (int i = 1; i < 4; ++i) {
        ASSERT_EQ(talvex_push(mon, message(i).c_str(), c_noon + i * 1000, i * 10, i), TALVEX_OK);
        reference(message(i), noon_plus(i * 1000), MemUsage::memusage(i * 10, i));
    }
    std::string buf(4096, '#');
    std::size_t len = 0;
    const auto untouched = [&](int status) {
        if (status != TALVEX_OK) {
            EXPECT_EQ(status, TALVEX_ERR_NOMEM);
            EXPECT_EQ(len, 0U);
            EXPECT_EQ(buf.find_first_not_of('#'), std::string::npos);
        }
    };
    EXPECT_GT(
        sweep_status([&] { return talvex_summary(mon, &buf[0], buf.size(), &len); }, untouched), 0);
    EXPECT_EQ(buf.substr(0, len), reference.summary());
    buf.assign(4096, '#');
    len = 0;
    EXPECT_GT(
        sweep_status([&] { return talvex_line(mon, 2, &buf[0], buf.size(), &len); }, untouched), 0);
    const std::string text = buf.substr(0, len);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Time: TICK: 2 ms (this: 1 ms) " + message(2));
    EXPECT_EQ(c_sizes(mon), std::make_pair(std::size_t{4}, std::size_t{4}));
    talvex_monitor_free(mon);
}

} // namespace
