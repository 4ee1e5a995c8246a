// talvex-run's parts over fixtures: its options, the output's name, the lines of the mark
// descriptor, the limit of another process from fake cgroup and proc files (in a private
// mount namespace), and when a SIGKILL is taken for the OOM killer.

#include "RunParts.hpp"

#include "support/FakeProc.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace talvex_run;

namespace {

Options parse(std::vector<std::string> args) {
    return parse_options(args);
}

std::string refusal(std::vector<std::string> args) {
    try {
        parse_options(args);
    } catch (const UsageError& e) {
        return e.what();
    }
    return "";
}

TEST(RunOptions, ReadsEveryOption) {
    const Options o = parse({"-o", "r.%r.jsonl", "--interval", "0.25", "--exact-peak",
                             "--no-cgroup", "--kill-tree", "--label", "run=7", "--label=job=x",
                             "--", "./app", "-o", "--interval"});
    EXPECT_EQ(o.output, "r.%r.jsonl");
    EXPECT_DOUBLE_EQ(o.interval_s, 0.25);
    EXPECT_TRUE(o.exact_peak);
    EXPECT_TRUE(o.no_cgroup);
    EXPECT_TRUE(o.kill_tree);
    ASSERT_EQ(o.labels.size(), 2u);
    EXPECT_EQ(o.labels[1], (std::pair<std::string, std::string>("job", "x")));
    // After "--", everything is the command's, options included.
    EXPECT_EQ(o.command, (std::vector<std::string>{"./app", "-o", "--interval"}));
    const Options plain = parse({"sleep", "1"});
    EXPECT_EQ(plain.command, (std::vector<std::string>{"sleep", "1"}));
    EXPECT_DOUBLE_EQ(plain.interval_s, 0.5);
    EXPECT_FALSE(plain.exact_peak);
}

TEST(RunOptions, RefusesBadInput) {
    const std::map<std::vector<std::string>, std::string> cases = {
        {{"--interval", "0.009", "--", "x"}, "out of range"},
        {{"--interval", "3600.5", "--", "x"}, "out of range"},
        {{"--interval", "0", "--", "x"}, "out of range"},
        {{"--interval", "1e1", "--", "x"}, "decimal"},
        {{"--interval", "0x10", "--", "x"}, "decimal"},
        {{"--interval", ".", "--", "x"}, "decimal"},
        {{"--interval", "", "--", "x"}, "decimal"},
        {{"--interval"}, "needs a value"},
        {{"--label", "=v", "--", "x"}, "KEY=VALUE"},
        {{"--label", "a=1", "--label", "a=2", "--", "x"}, "twice"},
        {{"--label", "host=h", "--", "x"}, "itself"},
        {{"-o", "", "--", "x"}, "file name"},
        {{"--exact-peak=1", "--", "x"}, "unknown option"},
        {{"-x", "--", "x"}, "unknown option"},
        {{"--"}, "no command"},
        {{}, "no command"},
    };
    for (const auto& [args, words] : cases) {
        const std::string text = refusal(args);
        EXPECT_NE(text.find(words), std::string::npos) << text;
    }
    EXPECT_EQ(refusal({"--interval", "3600", "x"}), "");
    EXPECT_EQ(refusal({"--interval", "0.01", "x"}), "");
}

TEST(RunOptions, ExpandsTheOutputPattern) {
    EXPECT_EQ(expand_output("run.%r.%h.%p.jsonl", "3", "node7", 42), "run.3.node7.42.jsonl");
    EXPECT_EQ(expand_output("run.%r.jsonl", "", "h", 1), "run.0.jsonl");
    EXPECT_EQ(expand_output("100%%.jsonl", "", "h", 1), "100%.jsonl");
    EXPECT_THROW(expand_output("r.%x", "", "h", 1), UsageError);
    EXPECT_THROW(expand_output("r.%", "", "h", 1), UsageError);
}

TEST(RunOptions, RankFromTheLauncher) {
    std::map<std::string, std::string> env;
    const auto get = [&](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(launcher_rank(get), "");
    env["SLURM_PROCID"] = "9";
    EXPECT_EQ(launcher_rank(get), "9");
    env["PMI_RANK"] = "5";
    EXPECT_EQ(launcher_rank(get), "5");
    env["OMPI_COMM_WORLD_RANK"] = "2";
    EXPECT_EQ(launcher_rank(get), "2");
    env["OMPI_COMM_WORLD_RANK"] = "two"; // not a rank: the next launcher's
    EXPECT_EQ(launcher_rank(get), "5");
}

TEST(RunMarks, SplitsLinesAcrossReads) {
    LineSplitter s;
    std::vector<std::string> out;
    s.feed("load", 4, out);
    EXPECT_TRUE(out.empty());
    s.feed("ed\nsolve\n\nwri", 13, out);
    EXPECT_EQ(out, (std::vector<std::string>{"loaded", "solve", ""}));
    std::string rest;
    ASSERT_TRUE(s.finish(rest));
    EXPECT_EQ(rest, "wri");
    EXPECT_FALSE(s.finish(rest));
}

TEST(RunMarks, CutsALineThatNeverEnds) {
    LineSplitter s;
    std::vector<std::string> out;
    const std::string big(LineSplitter::max_line * 2 + 10, 'a');
    for (std::size_t at = 0; at < big.size(); at += 1000) {
        s.feed(big.data() + at, std::min<std::size_t>(1000, big.size() - at), out);
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), LineSplitter::max_line);
    std::string rest;
    ASSERT_TRUE(s.finish(rest));
    EXPECT_EQ(rest.size(), 10u);
}

// A fake /proc/4242 and cgroup folders under /proc/cg (a tmpfs seen only by the forked child).
void make_dirs(const std::string& path) {
    std::string at;
    for (std::size_t k = 1; k <= path.size(); ++k) {
        if (k == path.size() || path[k] == '/') {
            ::mkdir(path.substr(0, k).c_str(), 0755);
        }
    }
}

std::string kib(double v) {
    return std::isfinite(v) ? std::to_string(static_cast<long long>(v)) : "nan";
}

std::string describe(const ChildLimit& l, const LimitUse& u) {
    std::string text = kib(l.limit_kib) + " " + l.source + " | used " + kib(u.used_kib) + " raw " +
                       kib(u.raw_kib) + " kills " + std::to_string(u.oom_kills);
    if (!std::isnan(l.throttle_kib)) {
        text += " | high " + kib(l.throttle_kib);
    }
    return text + " | own " + l.memory_dir;
}

class RunLimit : public ::testing::Test {
protected:
    std::string run(const std::function<void()>& setup) {
        const talvex_test::FakeProcRun r = talvex_test::with_fake_proc(setup, [] {
            const ChildLimit l = find_child_limit(4242);
            return describe(l, read_limit_use(l, 1000));
        });
        if (r.state == talvex_test::FakeProcRun::State::unavailable) {
            return "\x01" + r.text;
        }
        EXPECT_EQ(r.state, talvex_test::FakeProcRun::State::ok) << r.text;
        return r.text;
    }
};

TEST_F(RunLimit, CgroupV1FromTheChildsOwnFiles) {
    const std::string text = run([] {
        make_dirs("/proc/4242");
        talvex_test::write_fake_file("/proc/4242/cgroup",
                                     "5:cpu,cpuacct:/\n4:memory:/job/step/talvex-run.9\n0::/\n");
        talvex_test::write_fake_file("/proc/4242/mountinfo",
                                     "40 36 0:36 / /proc/cg/memory rw - cgroup cgroup rw,memory\n"
                                     "41 36 0:37 / /proc/cg/cpu rw - cgroup cgroup rw,cpu\n");
        const std::string own = "/proc/cg/memory/job/step/talvex-run.9";
        make_dirs(own);
        // The limit is the job's, two levels up; the step's own is looser.
        talvex_test::write_fake_file("/proc/cg/memory/job/memory.limit_in_bytes", "1073741824\n");
        talvex_test::write_fake_file("/proc/cg/memory/job/memory.usage_in_bytes", "805306368\n");
        talvex_test::write_fake_file("/proc/cg/memory/job/memory.stat",
                                     "cache 1\ntotal_inactive_file 104857600\n");
        talvex_test::write_fake_file("/proc/cg/memory/job/step/memory.limit_in_bytes",
                                     "2147483648\n");
        talvex_test::write_fake_file("/proc/cg/memory/job/step/memory.usage_in_bytes", "1\n");
        talvex_test::write_fake_file(own + "/memory.limit_in_bytes", "9223372036854771712\n");
        talvex_test::write_fake_file(own + "/memory.usage_in_bytes", "1\n");
        // v1 counts a kill in the killed process's cgroup alone: the chain's counts add up.
        talvex_test::write_fake_file(own + "/memory.oom_control",
                                     "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
        talvex_test::write_fake_file("/proc/cg/memory/job/step/memory.oom_control", "oom_kill 1\n");
        talvex_test::write_fake_file("/proc/cg/memory/job/memory.oom_control", "oom_kill 0\n");
        talvex_test::write_fake_file("/proc/4242/limits",
                                     "Max address space         unlimited            unlimited"
                                     "            bytes\n");
    });
    if (text[0] == '\x01') {
        GTEST_SKIP() << text.substr(1);
    }
    // Past half the limit the use is the working set: 768 MiB less 100 MiB inactive.
    EXPECT_EQ(text, "1048576 cgroup v1 memory.limit_in_bytes /job | used 684032 raw 786432 "
                    "kills 3 | own /proc/cg/memory/job/step/talvex-run.9");
}

TEST_F(RunLimit, CgroupV2WithAThrottleAndAnAddressSpaceLimit) {
    const std::string text = run([] {
        make_dirs("/proc/4242");
        talvex_test::write_fake_file("/proc/4242/cgroup", "0::/slurm/job_42\n");
        talvex_test::write_fake_file(
            "/proc/4242/mountinfo",
            "30 25 0:26 / /proc/cg2 rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
        make_dirs("/proc/cg2/slurm/job_42");
        talvex_test::write_fake_file("/proc/cg2/slurm/job_42/memory.max", "max\n");
        talvex_test::write_fake_file("/proc/cg2/slurm/job_42/memory.high", "536870912\n");
        talvex_test::write_fake_file("/proc/cg2/slurm/job_42/memory.current", "1048576\n");
        talvex_test::write_fake_file("/proc/cg2/slurm/memory.max", "4294967296\n");
        talvex_test::write_fake_file("/proc/cg2/slurm/memory.current", "1073741824\n");
        talvex_test::write_fake_file("/proc/cg2/slurm/memory.events",
                                     "low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\n");
        talvex_test::write_fake_file("/proc/4242/limits",
                                     "Max cpu time              unlimited            unlimited"
                                     "            seconds\n"
                                     "Max address space         8589934592           unlimited"
                                     "            bytes\n");
        talvex_test::write_fake_file("/proc/4242/statm", "1000 500 100 1 0 200 0\n");
    });
    if (text[0] == '\x01') {
        GTEST_SKIP() << text.substr(1);
    }
    EXPECT_EQ(text, "4194304 cgroup v2 memory.max /slurm | used 1048576 raw 1048576 kills 1 | "
                    "high 524288 | own /proc/cg2/slurm/job_42");
}

TEST_F(RunLimit, AddressSpaceWithLessRoom) {
    const std::string text = run([] {
        make_dirs("/proc/4242");
        talvex_test::write_fake_file("/proc/4242/cgroup", "0::/\n");
        talvex_test::write_fake_file("/proc/4242/mountinfo", "");
        talvex_test::write_fake_file("/proc/4242/limits",
                                     "Max address space         104857600            unlimited"
                                     "            bytes\n");
        talvex_test::write_fake_file("/proc/4242/statm", "1000 500 100 1 0 200 0\n");
    });
    if (text[0] == '\x01') {
        GTEST_SKIP() << text.substr(1);
    }
    // Its use is the largest process's size, which the caller measures (1000 KiB here).
    EXPECT_EQ(text, "102400 RLIMIT_AS | used 1000 raw 1000 kills -1 | own ");
}

TEST_F(RunLimit, NothingReadable) {
    const std::string text = run([] { make_dirs("/proc/4242"); });
    if (text[0] == '\x01') {
        GTEST_SKIP() << text.substr(1);
    }
    EXPECT_EQ(text, "nan  | used nan raw nan kills -1 | own ");
}

TEST(RunCgroup, RefusedWhereItsMarkCannotBeReset) {
    // A folder that is no memory cgroup (a tmpfs): its mark file is missing, so no cgroup is
    // taken, the reason is given and the folder made for it is gone again.
    const talvex_test::FakeProcRun r = talvex_test::with_fake_proc(
        [] { make_dirs("/proc/cg/memory/own"); },
        [] {
            std::string why;
            PeakCgroup cgroup;
            const bool made = cgroup.make("/proc/cg/memory/own", false, 77, why);
            struct stat st {};
            const bool left = ::stat("/proc/cg/memory/own/talvex-run.77", &st) == 0;
            PeakCgroup none;
            std::string why_none;
            const bool made_none = none.make("", false, 77, why_none);
            return std::to_string(made) + std::to_string(left) + " " + why + " | " +
                   std::to_string(made_none) + " " + why_none;
        });
    if (r.state == talvex_test::FakeProcRun::State::unavailable) {
        GTEST_SKIP() << r.text;
    }
    EXPECT_EQ(r.text, "00 /proc/cg/memory/own/talvex-run.77/memory.max_usage_in_bytes cannot be "
                      "reset: No such file or directory | 0 no memory cgroup was found");
}

TEST(RunOom, WhenASigkillIsTheOomKiller) {
    struct Case {
        int sig;
        std::int64_t first, end;
        double highest, limit;
        bool cgroup, oom;
    };
    const double inf = INFINITY;
    const Case cases[] = {
        {SIGKILL, 0, 1, 10, 100, true, true},     // the count rose
        {SIGKILL, 0, 0, 99, 100, true, true},     // at its limit
        {SIGKILL, 0, 0, 50, 100, true, false},    // a SIGKILL far from it
        {SIGKILL, -1, -1, 99, 100, false, false}, // RLIMIT_AS is never the OOM killer
        {SIGKILL, 0, 0, 99, inf, true, false},    // no limit
        {SIGABRT, 0, 5, 99, 100, true, false},    // another signal
        {0, 0, 5, 99, 100, true, false},          // it exited
    };
    for (const Case& c : cases) {
        EXPECT_EQ(oom_killed(c.sig, c.first, c.end, c.highest, c.limit, c.cgroup), c.oom)
            << c.sig << " " << c.first << "->" << c.end << " " << c.highest;
    }
}

TEST(RunTree, FindsItsOwnChildren) {
    const Tree tree;
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::vector<pid_t> found = tree.descendants(::getpid());
    EXPECT_EQ(tree.figures({child}).processes, 1);
    ::kill(child, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT); // a zombie now
    EXPECT_EQ(tree.figures({child}).processes, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_NE(std::find(found.begin(), found.end(), child), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), ::getpid()), found.end());
    const TreeFigures f = tree.figures({::getpid()});
    EXPECT_EQ(f.processes, 1);
    EXPECT_GT(f.resident_kib, 0);
    EXPECT_EQ(tree.figures({child}).processes, 0); // gone
}

} // namespace
