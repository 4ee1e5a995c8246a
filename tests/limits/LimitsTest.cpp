// The limit reader: the binding limit, its source and use, the throttle and the Slurm request
// from made-up /proc/self/cgroup, mountinfo and cgroup trees, in a forked child under a private
// mount namespace; RLIMIT_AS set in a forked child; and the parsers a monitor reads the use and
// the OOM-kill count with at every checkpoint.
//
// This binary interposes sysconf() so that the page size is the case's: the reader and the
// library ask the dynamic linker for it, and the definition here answers instead of the C
// library's.
#include <TALVEX/Limits.hpp>

#include "limits/LimitsReader.hpp"
#include "support/FakeProc.hpp"
#include "support/Probe.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" long __sysconf(int name); // the C library's own definition

namespace {
long g_page_size = 0; // 0: the C library's answer
} // namespace

// Not instrumented: sanitizer runtimes ask for the page size before they are initialised.
extern "C" __attribute__((no_sanitize_thread, no_sanitize_address)) long
sysconf(int name) noexcept {
    if (name == _SC_PAGESIZE && g_page_size != 0) {
        return g_page_size;
    }
    return __sysconf(name);
}

namespace {

using talvex_test::FakeProcRun;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr rlim_t no_rlimit = RLIM_INFINITY;

// 2^56 bytes: far above any address space a process (or a sanitizer's shadow) takes, so that
// the child lives on unhindered under it.
constexpr rlim_t huge_rlimit = rlim_t(1) << 56;
constexpr double huge_rlimit_kib = 70368744177664.0; // 2^46

// Marks a table entry that is a directory where the reader expects a file: it opens, and
// reading it fails, even for root.
const char* const unreadable = "\x01unreadable";

// mountinfo lines of the fake machine. The cgroup trees live inside the fake /proc.
const std::string root_fs = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
std::string v2_mount(const std::string& root, const std::string& point) {
    return "29 22 0:26 " + root + " " + point +
           " rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
}
std::string v1_mount(const std::string& root, const std::string& point,
                     const std::string& controllers) {
    // No optional fields: the separator is the seventh field.
    return "31 25 0:28 " + root + " " + point + " rw,nosuid,nodev,noexec,relatime - cgroup " +
           "cgroup rw," + controllers + "\n";
}
const std::string cgroup_tmpfs =
    "25 22 0:23 / /proc/cg ro,nosuid,nodev,noexec shared:3 - tmpfs tmpfs ro,mode=755\n";

// v1's "no limit": the page counter's maximum in bytes, (LONG_MAX / page size) x page size.
const char* const no_limit_4k = "9223372036854771712\n";
const char* const no_limit_64k = "9223372036854710272\n";

const char* const events_0 = "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\noom_group_kill 0\n";
const char* const oom_control_0 = "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n";

struct Case {
    const char* name = "";
    const char* cgroup = nullptr;                          // /proc/self/cgroup, or nullptr
    std::string mountinfo;                                 // /proc/self/mountinfo; "": none
    std::vector<std::pair<std::string, std::string>> tree; // files of the fake cgroups
    std::vector<std::pair<const char*, const char*>> env;  // Slurm's variables
    long page_size = 4096;
    rlim_t rlimit_as = no_rlimit;
    rlim_t rlimit_data = no_rlimit;
    const char* status = nullptr;                  // /proc/self/status, or nullptr for none
    const char* statm = "2500 100 50 10 0 90 0\n"; // total size 10000K with 4 KiB pages

    // What memory_limit() returns, and the files find_limit_files() names.
    double kib = inf;
    const char* source = "";
    double used_kib = nan;
    double throttle_kib = inf;
    const char* throttle_source = "";
    double requested_kib = nan;
    const char* used_path = "";
    const char* stat_path = "";
    std::vector<std::string> oom_paths;
    const char* use = nullptr; // nullptr: "file" with a used_path, else "none"
};

// GoogleTest names a failing case by this.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string figure(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string describe(const TALVEX::MemoryLimit& m, const std::string& used_path,
                     const std::string& stat_path, const std::vector<std::string>& oom_paths,
                     const std::string& use) {
    std::string oom;
    for (const std::string& path : oom_paths) {
        oom += (oom.empty() ? "" : " + ") + path;
    }
    return "kib=" + figure(m.kib) + "\nsource=" + m.source + "\nused_kib=" + figure(m.used_kib) +
           "\nthrottle_kib=" + figure(m.throttle_kib) + "\nthrottle_source=" + m.throttle_source +
           "\nrequested_kib=" + figure(m.requested_kib) + "\nused_path=" + used_path +
           "\nstat_path=" + stat_path + "\noom_paths=" + oom + "\nuse=" + use + "\n";
}

const char* use_name(TALVEX::detail::LimitFiles::Use use) {
    switch (use) {
    case TALVEX::detail::LimitFiles::Use::none:
        return "none";
    case TALVEX::detail::LimitFiles::Use::file:
        return "file";
    case TALVEX::detail::LimitFiles::Use::total_size:
        return "total_size";
    case TALVEX::detail::LimitFiles::Use::data_size:
        return "data_size";
    }
    return "?";
}

std::string expected(const Case& c) {
    TALVEX::MemoryLimit m;
    m.kib = c.kib;
    m.source = c.source;
    m.used_kib = c.used_kib;
    m.throttle_kib = c.throttle_kib;
    m.throttle_source = c.throttle_source;
    m.requested_kib = c.requested_kib;
    const char* use = c.use != nullptr ? c.use : *c.used_path != '\0' ? "file" : "none";
    return describe(m, c.used_path, c.stat_path, c.oom_paths, use);
}

void make_dirs(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string dir = path.substr(0, at);
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
                throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
            }
        }
    }
}

// Writes `data` to `path`, with "$PID" standing for the pid of the process that reads it.
void put(const std::string& path, std::string data) {
    make_dirs(path.substr(0, path.rfind('/')));
    if (data == unreadable) {
        make_dirs(path);
        return;
    }
    for (std::size_t at = data.find("$PID"); at != std::string::npos; at = data.find("$PID")) {
        data.replace(at, 4, std::to_string(::getpid()));
    }
    talvex_test::write_fake_file(path, data);
}

// A leading \x02 in a child's answer: the case cannot run here, for the reason that follows.
const char skip_mark = '\x02';

// Runs in the child: the environment, RLIMIT_AS and the page size of the case, then the reader.
std::string read_limits(const Case& c) {
    for (const char* name : {"SLURM_MEM_PER_NODE", "SLURM_MEM_PER_CPU", "SLURM_CPUS_ON_NODE"}) {
        ::unsetenv(name);
    }
    for (const auto& [name, value] : c.env) {
        ::setenv(name, value, 1);
    }
    struct rlimit rl {};
    ::getrlimit(RLIMIT_AS, &rl);
    if (rl.rlim_max != RLIM_INFINITY &&
        (c.rlimit_as == RLIM_INFINITY || c.rlimit_as > rl.rlim_max)) {
        return std::string(1, skip_mark) + "the hard RLIMIT_AS here (" +
               std::to_string(rl.rlim_max) + " bytes) is below the case's soft limit";
    }
    rl.rlim_cur = c.rlimit_as;
    if (::setrlimit(RLIMIT_AS, &rl) != 0) {
        return std::string(1, skip_mark) + "setrlimit(RLIMIT_AS): " + std::strerror(errno);
    }
    ::getrlimit(RLIMIT_DATA, &rl);
    if (rl.rlim_max != RLIM_INFINITY &&
        (c.rlimit_data == RLIM_INFINITY || c.rlimit_data > rl.rlim_max)) {
        return std::string(1, skip_mark) + "the hard RLIMIT_DATA here is below the case's";
    }
    rl.rlim_cur = c.rlimit_data;
    if (::setrlimit(RLIMIT_DATA, &rl) != 0) {
        return std::string(1, skip_mark) + "setrlimit(RLIMIT_DATA): " + std::strerror(errno);
    }
    g_page_size = c.page_size;
    const TALVEX::MemoryLimit limit = TALVEX::memory_limit();
    const TALVEX::detail::LimitFiles files = TALVEX::detail::find_limit_files();
    return describe(limit, files.used_path, files.stat_path, files.oom_paths, use_name(files.use));
}

class Limits : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        static const FakeProcRun probe =
            talvex_test::with_fake_proc([] {}, [] { return std::string(); });
        if (probe.state == FakeProcRun::State::unavailable) {
            GTEST_SKIP() << "cannot fake /proc here: " << probe.text;
        }
    }
};

TEST_P(Limits, FromTheFakeTree) {
    const Case& c = GetParam();
    const FakeProcRun r = talvex_test::with_fake_proc(
        [&c] {
            if (c.cgroup != nullptr) {
                talvex_test::write_fake_file("/proc/self/cgroup", c.cgroup);
            }
            if (!c.mountinfo.empty()) {
                talvex_test::write_fake_file("/proc/self/mountinfo", c.mountinfo);
            }
            if (c.statm != nullptr) {
                talvex_test::write_fake_file("/proc/self/statm", c.statm);
            }
            if (c.status != nullptr) {
                talvex_test::write_fake_file("/proc/self/status", c.status);
            }
            for (const auto& [path, data] : c.tree) {
                put(path, data);
            }
        },
        [&c] { return read_limits(c); });
    ASSERT_EQ(r.state, FakeProcRun::State::ok) << r.text;
    if (!r.text.empty() && r.text[0] == skip_mark) {
        GTEST_SKIP() << r.text.substr(1);
    }
    EXPECT_EQ(r.text, expected(c));
}

std::vector<Case> cases() {
    std::vector<Case> all;
    Case c;

    // A Slurm job step under its job: the job's limit is lower than the step's, and it binds.
    // Its memory.current counts the whole job; the step's memory.high is the throttle.
    c = Case{};
    c.name = "V2NestedWithATighterAncestor";
    c.cgroup = "0::/slurm/uid_1000/job_42/step_0\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/memory.current", "9663676416\n"}, // the root has no memory.max
        {"/proc/cg/slurm/memory.max", "max\n"},
        {"/proc/cg/slurm/memory.current", "8589934592\n"},
        {"/proc/cg/slurm/uid_1000/memory.current", "2147483648\n"}, // no memory.max at all
        {"/proc/cg/slurm/uid_1000/job_42/memory.max", "2147483648\n"},
        {"/proc/cg/slurm/uid_1000/job_42/memory.high", "max\n"},
        {"/proc/cg/slurm/uid_1000/job_42/memory.current", "1610612736\n"},
        {"/proc/cg/slurm/uid_1000/job_42/memory.events",
         "low 0\nhigh 0\nmax 4\noom 1\noom_kill 1\noom_group_kill 0\n"},
        {"/proc/cg/slurm/uid_1000/job_42/step_0/memory.max", "4294967296\n"},
        {"/proc/cg/slurm/uid_1000/job_42/step_0/memory.high", "3221225472\n"},
        {"/proc/cg/slurm/uid_1000/job_42/step_0/memory.current", "1073741824\n"},
        {"/proc/cg/slurm/uid_1000/job_42/step_0/memory.events", events_0},
    };
    c.kib = 2097152;
    c.source = "cgroup v2 memory.max /slurm/uid_1000/job_42";
    c.used_kib = 1572864;
    c.throttle_kib = 3145728;
    c.throttle_source = "cgroup v2 memory.high /slurm/uid_1000/job_42/step_0";
    c.used_path = "/proc/cg/slurm/uid_1000/job_42/memory.current";
    c.oom_paths = {"/proc/cg/slurm/uid_1000/job_42/memory.events"};
    all.push_back(c);

    // Slurm's cgroup v2 layout limits the job and the step alike; of equal limits with equal
    // room the innermost cgroup is named, the one the process is in or the nearest above it.
    c = Case{};
    c.name = "EqualLimitsNameTheInnermost";
    c.cgroup = "0::/system.slice/slurmstepd.scope/job_42/step_0/user/task_0\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    for (const std::string dir : {"/proc/cg/system.slice/slurmstepd.scope/job_42",
                                  "/proc/cg/system.slice/slurmstepd.scope/job_42/step_0"}) {
        c.tree.push_back({dir + "/memory.max", "4194304000\n"});
        c.tree.push_back({dir + "/memory.current", "209715200\n"});
        c.tree.push_back({dir + "/memory.events", events_0});
    }
    c.tree.push_back(
        {"/proc/cg/system.slice/slurmstepd.scope/job_42/step_0/user/task_0/memory.max", "max\n"});
    c.kib = 4096000;
    c.source = "cgroup v2 memory.max /system.slice/slurmstepd.scope/job_42/step_0";
    c.used_kib = 204800;
    c.used_path = "/proc/cg/system.slice/slurmstepd.scope/job_42/step_0/memory.current";
    c.oom_paths = {"/proc/cg/system.slice/slurmstepd.scope/job_42/step_0/memory.events"};
    all.push_back(c);

    c = Case{};
    c.name = "V2MaxEverywhere";
    c.cgroup = "0::/user.slice/user-1000.slice/session-3.scope\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    for (const std::string dir : {"/proc/cg/user.slice", "/proc/cg/user.slice/user-1000.slice",
                                  "/proc/cg/user.slice/user-1000.slice/session-3.scope"}) {
        c.tree.push_back({dir + "/memory.max", "max\n"});
        c.tree.push_back({dir + "/memory.high", "max\n"});
        c.tree.push_back({dir + "/memory.current", "734003200\n"});
        c.tree.push_back({dir + "/memory.events", events_0});
    }
    all.push_back(c);

    // memory.high throttles and never kills: it is reported apart, and there is no limit.
    c = Case{};
    c.name = "V2MemoryHighOnly";
    c.cgroup = "0::/batch/job\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/batch/memory.max", "max\n"},
        {"/proc/cg/batch/memory.high", "max\n"},
        {"/proc/cg/batch/memory.current", "629145600\n"},
        {"/proc/cg/batch/job/memory.max", "max\n"},
        {"/proc/cg/batch/job/memory.high", "1073741824\n"},
        {"/proc/cg/batch/job/memory.current", "536870912\n"},
        {"/proc/cg/batch/job/memory.events", events_0},
    };
    c.throttle_kib = 1048576;
    c.throttle_source = "cgroup v2 memory.high /batch/job";
    all.push_back(c);

    // Inside a cgroup namespace the process's own cgroup is "/", and it has a memory.max.
    c = Case{};
    c.name = "V2CgroupNamespaceRoot";
    c.cgroup = "0::/\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/memory.max", "268435456\n"},
        {"/proc/cg/memory.current", "100663296\n"},
        {"/proc/cg/memory.events", events_0},
    };
    c.kib = 262144;
    c.source = "cgroup v2 memory.max /";
    c.used_kib = 98304;
    c.used_path = "/proc/cg/memory.current";
    c.oom_paths = {"/proc/cg/memory.events"};
    all.push_back(c);

    // A container that sees only its own subtree: the mount's root, /docker/abc, is stripped
    // from the process's cgroup path to find its directory, and no ancestor above the root is
    // visible. The mount point's space is escaped in mountinfo.
    c = Case{};
    c.name = "ContainerMountRootStripped";
    c.cgroup = "0::/docker/abc/app\n";
    c.mountinfo = root_fs + v2_mount("/docker/abc", "/proc/cg\\040box");
    c.tree = {
        {"/proc/cg box/memory.max", "536870912\n"},
        {"/proc/cg box/memory.current", "268435456\n"},
        {"/proc/cg box/memory.events", "oom_kill 2\n"},
        {"/proc/cg box/app/memory.max", "max\n"},
        {"/proc/cg box/app/memory.current", "134217728\n"},
    };
    c.kib = 524288;
    c.source = "cgroup v2 memory.max /docker/abc";
    c.used_kib = 262144;
    c.used_path = "/proc/cg box/memory.current";
    c.oom_paths = {"/proc/cg box/memory.events"};
    all.push_back(c);

    // Two mounts show the cgroup; the one mounted from the hierarchy's root also shows the
    // ancestor whose limit binds.
    c = Case{};
    c.name = "MountShowingMoreAncestorsIsRead";
    c.cgroup = "0::/docker/abc/app\n";
    c.mountinfo = root_fs + v2_mount("/docker/abc", "/proc/inner") + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/docker/memory.max", "1073741824\n"},
        {"/proc/cg/docker/memory.current", "805306368\n"},
        {"/proc/cg/docker/abc/memory.max", "2147483648\n"},
        {"/proc/cg/docker/abc/memory.current", "268435456\n"},
        {"/proc/inner/memory.max", "2147483648\n"},
        {"/proc/inner/memory.current", "268435456\n"},
    };
    c.kib = 1048576;
    c.source = "cgroup v2 memory.max /docker";
    c.used_kib = 786432;
    c.used_path = "/proc/cg/docker/memory.current";
    all.push_back(c);

    // /docker/ab is no ancestor of /docker/abc/app, though its name is a prefix.
    c = Case{};
    c.name = "SiblingWithACommonPrefixIsNoAncestor";
    c.cgroup = "0::/docker/abc/app\n";
    c.mountinfo =
        root_fs + v2_mount("/docker/ab", "/proc/trap") + v2_mount("/docker/abc", "/proc/cg");
    c.tree = {
        {"/proc/trapc/app/memory.max", "1048576\n"},
        {"/proc/trapc/app/memory.current", "4096\n"},
        {"/proc/cg/app/memory.max", "402653184\n"},
        {"/proc/cg/app/memory.current", "201326592\n"},
    };
    c.kib = 393216;
    c.source = "cgroup v2 memory.max /docker/abc/app";
    c.used_kib = 196608;
    c.used_path = "/proc/cg/app/memory.current";
    all.push_back(c);

    // v1 writes its page counter's maximum for "no limit"; which figure that is depends on
    // the page size.
    const std::string v1_mounts = root_fs + cgroup_tmpfs +
                                  v1_mount("/", "/proc/cg/cpu,cpuacct", "cpu,cpuacct") +
                                  v1_mount("/", "/proc/cg/memory", "memory");
    const auto v1_no_limit = [&](const char* name, long page_size, const char* value) {
        Case n;
        n.name = name;
        n.cgroup = "11:pids:/\n6:cpu,cpuacct:/\n4:memory:/system.slice/app.service\n0::/\n";
        n.mountinfo = v1_mounts;
        n.page_size = page_size;
        for (const std::string dir : {"/proc/cg/memory", "/proc/cg/memory/system.slice",
                                      "/proc/cg/memory/system.slice/app.service"}) {
            n.tree.push_back({dir + "/memory.limit_in_bytes", value});
            n.tree.push_back({dir + "/memory.memsw.limit_in_bytes", value});
            n.tree.push_back({dir + "/memory.usage_in_bytes", "5591040\n"});
            n.tree.push_back({dir + "/memory.memsw.usage_in_bytes", "5591040\n"});
            n.tree.push_back({dir + "/memory.oom_control", oom_control_0});
        }
        return n;
    };
    all.push_back(v1_no_limit("V1NoLimitWith4KiBPages", 4096, no_limit_4k));
    all.push_back(v1_no_limit("V1NoLimitWith64KiBPages", 65536, no_limit_64k));
    // 64 KiB pages' "no limit" is a limit, if an absurd one, where pages have 4 KiB.
    c = v1_no_limit("V1NoLimitOf64KiBPagesIsALimitWith4KiBPages", 4096, no_limit_4k);
    c.tree.push_back(
        {"/proc/cg/memory/system.slice/app.service/memory.limit_in_bytes", no_limit_64k});
    c.kib = 9007199254740928;
    c.source = "cgroup v1 memory.limit_in_bytes /system.slice/app.service";
    c.used_kib = 5460;
    c.used_path = "/proc/cg/memory/system.slice/app.service/memory.usage_in_bytes";
    c.oom_paths = {"/proc/cg/memory/system.slice/app.service/memory.oom_control"};
    all.push_back(c);

    // memsw counts memory and swap together. Its limit is never below the memory limit, but
    // with swap in use it can have less room left, and then it binds.
    const auto memsw = [&](const char* name, const char* usage, const char* memsw_usage,
                           const char* oom_control) {
        Case n;
        n.name = name;
        n.cgroup = "7:memory,hugetlb:/hpc/job_7\n0::/\n";
        n.mountinfo = root_fs + cgroup_tmpfs + v1_mount("/", "/proc/cg/memory", "hugetlb,memory");
        n.tree = {
            {"/proc/cg/memory/hpc/memory.limit_in_bytes", no_limit_4k},
            {"/proc/cg/memory/hpc/memory.memsw.limit_in_bytes", no_limit_4k},
            {"/proc/cg/memory/hpc/job_7/memory.limit_in_bytes", "2147483648\n"},
            {"/proc/cg/memory/hpc/job_7/memory.usage_in_bytes", usage},
            {"/proc/cg/memory/hpc/job_7/memory.memsw.limit_in_bytes", "3221225472\n"},
            {"/proc/cg/memory/hpc/job_7/memory.memsw.usage_in_bytes", memsw_usage},
            {"/proc/cg/memory/hpc/job_7/memory.oom_control", oom_control},
        };
        return n;
    };
    c = memsw("V1MemswWithLessRoomBinds", "1073741824\n", "2684354560\n",
              "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n");
    c.kib = 3145728;
    c.source = "cgroup v1 memory.memsw.limit_in_bytes /hpc/job_7";
    c.used_kib = 2621440;
    c.used_path = "/proc/cg/memory/hpc/job_7/memory.memsw.usage_in_bytes";
    c.oom_paths = {"/proc/cg/memory/hpc/job_7/memory.oom_control"};
    all.push_back(c);
    // A kernel before 4.13 counts no OOM kills in memory.oom_control.
    c = memsw("V1MemoryWithLessRoomBindsBesideMemsw", "1610612736\n", "1717986918\n",
              "oom_kill_disable 0\nunder_oom 0\n");
    c.kib = 2097152;
    c.source = "cgroup v1 memory.limit_in_bytes /hpc/job_7";
    c.used_kib = 1572864;
    c.used_path = "/proc/cg/memory/hpc/job_7/memory.usage_in_bytes";
    all.push_back(c);

    // systemd's hybrid layout: the memory controller on v1, a cgroup2 mount without it. The
    // limit sits on an ancestor; a memory file under another controller's mount is ignored.
    c = Case{};
    c.name = "HybridLayout";
    c.cgroup = "12:pids:/user.slice\n6:cpu,cpuacct:/user.slice\n4:memory:/user.slice/job\n"
               "1:name=systemd:/user.slice/job\n0::/user.slice/job\n";
    c.mountinfo = root_fs + cgroup_tmpfs + v2_mount("/", "/proc/cg/unified") +
                  v1_mount("/", "/proc/cg/systemd", "xattr,name=systemd") +
                  v1_mount("/", "/proc/cg/cpu,cpuacct", "cpu,cpuacct") +
                  v1_mount("/", "/proc/cg/memory", "memory");
    c.tree = {
        {"/proc/cg/unified/user.slice/job/cgroup.procs", "1\n"},
        {"/proc/cg/cpu,cpuacct/user.slice/job/memory.limit_in_bytes", "104857600\n"},
        {"/proc/cg/memory/memory.limit_in_bytes", no_limit_4k},
        {"/proc/cg/memory/user.slice/memory.limit_in_bytes", "1073741824\n"},
        {"/proc/cg/memory/user.slice/memory.usage_in_bytes", "524288000\n"},
        {"/proc/cg/memory/user.slice/memory.memsw.limit_in_bytes", no_limit_4k},
        {"/proc/cg/memory/user.slice/memory.oom_control", oom_control_0},
        {"/proc/cg/memory/user.slice/job/memory.limit_in_bytes", no_limit_4k},
        {"/proc/cg/memory/user.slice/job/memory.usage_in_bytes", "314572800\n"},
        {"/proc/cg/memory/user.slice/job/memory.oom_control", oom_control_0},
    };
    c.kib = 1048576;
    c.source = "cgroup v1 memory.limit_in_bytes /user.slice";
    c.used_kib = 512000;
    c.used_path = "/proc/cg/memory/user.slice/memory.usage_in_bytes";
    // v1 counts a kill only in the killed process's cgroup: the job's and its parent's add up.
    c.oom_paths = {"/proc/cg/memory/user.slice/job/memory.oom_control",
                   "/proc/cg/memory/user.slice/memory.oom_control"};
    all.push_back(c);

    // A limit file that cannot be read is no limit: the ancestor's binds.
    c = Case{};
    c.name = "UnreadableLimitFileIsNoLimit";
    c.cgroup = "0::/a/b\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/a/memory.max", "1073741824\n"},
        {"/proc/cg/a/memory.current", "2097152\n"},
        {"/proc/cg/a/b/memory.max", unreadable},
        {"/proc/cg/a/b/memory.current", "1048576\n"},
    };
    c.kib = 1048576;
    c.source = "cgroup v2 memory.max /a";
    c.used_kib = 2048;
    c.used_path = "/proc/cg/a/memory.current";
    all.push_back(c);

    // The limit stands when its use and its OOM count cannot be read; no paths for them.
    c = Case{};
    c.name = "UnreadableUseLeavesTheLimit";
    c.cgroup = "0::/a\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/a/memory.max", "1073741824\n"},
        {"/proc/cg/a/memory.current", unreadable},
        {"/proc/cg/a/memory.events", unreadable},
    };
    c.kib = 1048576;
    c.source = "cgroup v2 memory.max /a";
    all.push_back(c);

    c = Case{};
    c.name = "TextThatIsNoByteCountIsNoLimit";
    c.cgroup = "0::/a\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/a/memory.max", "1073741824 bytes\n"},
        {"/proc/cg/a/memory.high", "-1\n"},
        {"/proc/cg/a/memory.current", "1048576\n"},
    };
    all.push_back(c);

    // Without mountinfo the cgroup's directory cannot be found.
    c = Case{};
    c.name = "UnreadableMountinfo";
    c.cgroup = "0::/a\n";
    c.tree = {
        {"/proc/self/mountinfo", unreadable},
        {"/proc/cg/a/memory.max", "1073741824\n"},
        {"/proc/cg/a/memory.current", "1048576\n"},
    };
    all.push_back(c);

    c = Case{};
    c.name = "NoCgroupFile";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/memory.max", "1073741824\n"},
        {"/proc/cg/memory.current", "1048576\n"},
    };
    all.push_back(c);

    // RLIMIT_AS counts the total size, /proc/self/statm's first field.
    c = Case{};
    c.name = "RlimitAs";
    c.rlimit_as = huge_rlimit;
    c.kib = huge_rlimit_kib;
    c.source = "RLIMIT_AS";
    c.used_kib = 10000;
    c.use = "total_size";
    all.push_back(c);

    c.name = "RlimitAsWithoutStatm";
    c.statm = nullptr;
    c.used_kib = nan;
    all.push_back(c);

    // The limit with the least room left binds, not the lowest: here the address space is
    // within 1 MiB of RLIMIT_AS, and the cgroup has 512 MiB left.
    const auto rlimit_and_cgroup = [&](const char* name, const char* statm) {
        Case n;
        n.name = name;
        n.cgroup = "0::/a\n";
        n.mountinfo = root_fs + v2_mount("/", "/proc/cg");
        n.tree = {
            {"/proc/cg/a/memory.max", "1073741824\n"},
            {"/proc/cg/a/memory.current", "536870912\n"},
            {"/proc/cg/a/memory.events", events_0},
        };
        n.rlimit_as = huge_rlimit;
        n.statm = statm;
        return n;
    };
    c = rlimit_and_cgroup("RlimitAsWithLessRoomBindsAboveALowerCgroupLimit",
                          "17592186044160 100 50 10 0 90 0\n");
    c.kib = huge_rlimit_kib;
    c.source = "RLIMIT_AS";
    c.used_kib = 70368744176640;
    c.use = "total_size";
    all.push_back(c);
    c = rlimit_and_cgroup("CgroupWithLessRoomBindsBelowRlimitAs", "2500 100 50 10 0 90 0\n");
    c.kib = 1048576;
    c.source = "cgroup v2 memory.max /a";
    c.used_kib = 524288;
    c.used_path = "/proc/cg/a/memory.current";
    c.oom_paths = {"/proc/cg/a/memory.events"};
    all.push_back(c);

    // Slurm's request in MiB is reported as such, never as the limit.
    const auto slurm = [](const char* name, std::vector<std::pair<const char*, const char*>> env) {
        Case n;
        n.name = name;
        n.env = std::move(env);
        return n;
    };
    c = slurm("SlurmMemPerNode", {{"SLURM_MEM_PER_NODE", "4000"}});
    c.requested_kib = 4096000;
    all.push_back(c);
    c = slurm("SlurmMemPerCpuTimesCpusOnNode",
              {{"SLURM_MEM_PER_CPU", "1500"}, {"SLURM_CPUS_ON_NODE", "8"}});
    c.requested_kib = 12288000;
    all.push_back(c);
    c = slurm("SlurmMemPerNodeBeforePerCpu", {{"SLURM_MEM_PER_NODE", "4000"},
                                              {"SLURM_MEM_PER_CPU", "1500"},
                                              {"SLURM_CPUS_ON_NODE", "8"}});
    c.requested_kib = 4096000;
    all.push_back(c);
    all.push_back(slurm("SlurmMemPerCpuWithoutCpus", {{"SLURM_MEM_PER_CPU", "1500"}}));
    all.push_back(slurm(
        "SlurmFiguresThatAreNoWholeMiB",
        {{"SLURM_MEM_PER_NODE", "4G"}, {"SLURM_MEM_PER_CPU", "-1"}, {"SLURM_CPUS_ON_NODE", "8"}}));
    c = slurm("SlurmRequestBesideItsCgroup", {{"SLURM_MEM_PER_NODE", "4000"}});
    c.cgroup = "0::/slurm/uid_1000/job_42\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/slurm/uid_1000/job_42/memory.max", "4194304000\n"},
        {"/proc/cg/slurm/uid_1000/job_42/memory.current", "104857600\n"},
        {"/proc/cg/slurm/uid_1000/job_42/memory.events", events_0},
    };
    c.kib = 4096000;
    c.source = "cgroup v2 memory.max /slurm/uid_1000/job_42";
    c.used_kib = 102400;
    c.requested_kib = 4096000;
    c.used_path = "/proc/cg/slurm/uid_1000/job_42/memory.current";
    c.oom_paths = {"/proc/cg/slurm/uid_1000/job_42/memory.events"};
    all.push_back(c);

    // Inside a cgroup namespace entered without a remount, mountinfo shows the hierarchy's root
    // three levels above the namespace's root ("/../../..") and /proc/self/cgroup says "/".
    // Of the two cgroups at that depth, the one whose cgroup.procs lists this process is its
    // own; the other's tighter limit is not this process's.
    const auto in_namespace = [&](const char* name, const char* cgroup, std::string mountinfo,
                                  const std::string& cg, const char* own_procs) {
        Case n;
        n.name = name;
        n.cgroup = cgroup;
        n.mountinfo = std::move(mountinfo);
        n.tree = {
            {cg + "/cgroup.procs", "1\n"},
            {cg + "/hpc/cgroup.procs", ""},
            {cg + "/hpc/job_7/cgroup.procs", ""},
            {cg + "/hpc/job_7/task/cgroup.procs", own_procs},
            {cg + "/hpc/job_8/cgroup.procs", ""},
            {cg + "/hpc/job_8/task/cgroup.procs", "0\n4242\n"},
        };
        return n;
    };
    c = in_namespace("V2CgroupNamespaceWithoutRemount", "0::/\n",
                     root_fs + v2_mount("/../../..", "/proc/cg"), "/proc/cg", "17\n$PID\n");
    c.tree.insert(c.tree.end(), {
                                    {"/proc/cg/hpc/job_7/task/memory.max", "134217728\n"},
                                    {"/proc/cg/hpc/job_7/task/memory.current", "33554432\n"},
                                    {"/proc/cg/hpc/job_7/task/memory.events", events_0},
                                    {"/proc/cg/hpc/job_8/task/memory.max", "67108864\n"},
                                    {"/proc/cg/hpc/job_8/task/memory.current", "33554432\n"},
                                });
    c.kib = 131072;
    c.source = "cgroup v2 memory.max /";
    c.used_kib = 32768;
    c.used_path = "/proc/cg/hpc/job_7/task/memory.current";
    c.oom_paths = {"/proc/cg/hpc/job_7/task/memory.events"};
    all.push_back(c);
    // The same with the process in a cgroup below the namespace's root and the limit above
    // that root, named as the kernel names it from inside: "/..".
    c = in_namespace("V2CgroupNamespaceLimitAboveItsRoot", "0::/task\n",
                     root_fs + v2_mount("/../..", "/proc/cg"), "/proc/cg", "$PID\n");
    c.tree.insert(c.tree.end(), {
                                    {"/proc/cg/hpc/memory.max", "268435456\n"},
                                    {"/proc/cg/hpc/memory.current", "201326592\n"},
                                    {"/proc/cg/hpc/memory.events", events_0},
                                    {"/proc/cg/hpc/job_7/memory.max", "max\n"},
                                });
    c.kib = 262144;
    c.source = "cgroup v2 memory.max /..";
    c.used_kib = 196608;
    c.used_path = "/proc/cg/hpc/memory.current";
    c.oom_paths = {"/proc/cg/hpc/memory.events"};
    all.push_back(c);
    // v1 alike; the process sits in a child of the binding cgroup, and v1 counts a kill there.
    c = in_namespace("V1CgroupNamespaceWithoutRemount", "4:memory:/task\n0::/\n",
                     root_fs + cgroup_tmpfs + v1_mount("/../..", "/proc/cg/memory", "memory"),
                     "/proc/cg/memory", "$PID\n");
    c.tree.insert(c.tree.end(),
                  {
                      {"/proc/cg/memory/hpc/job_7/memory.limit_in_bytes", "134217728\n"},
                      {"/proc/cg/memory/hpc/job_7/memory.usage_in_bytes", "33554432\n"},
                      {"/proc/cg/memory/hpc/job_7/memory.oom_control", oom_control_0},
                      {"/proc/cg/memory/hpc/job_7/task/memory.limit_in_bytes", no_limit_4k},
                      {"/proc/cg/memory/hpc/job_7/task/memory.oom_control", oom_control_0},
                      {"/proc/cg/memory/hpc/job_8/memory.limit_in_bytes", "67108864\n"},
                      {"/proc/cg/memory/hpc/job_8/memory.usage_in_bytes", "33554432\n"},
                  });
    c.kib = 131072;
    c.source = "cgroup v1 memory.limit_in_bytes /";
    c.used_kib = 32768;
    c.used_path = "/proc/cg/memory/hpc/job_7/memory.usage_in_bytes";
    c.oom_paths = {"/proc/cg/memory/hpc/job_7/task/memory.oom_control",
                   "/proc/cg/memory/hpc/job_7/memory.oom_control"};
    all.push_back(c);
    // Two cgroups that both list this pid cannot both be its own: no guess is made.
    c = in_namespace("CgroupNamespaceAmbiguousIsNoLimit", "0::/\n",
                     root_fs + v2_mount("/../../..", "/proc/cg"), "/proc/cg", "$PID\n");
    c.tree.insert(c.tree.end(), {
                                    {"/proc/cg/hpc/job_8/task/cgroup.procs", "$PID\n"},
                                    {"/proc/cg/hpc/job_7/task/memory.max", "134217728\n"},
                                    {"/proc/cg/hpc/job_8/task/memory.max", "134217728\n"},
                                });
    all.push_back(c);

    // Mounted with memory_localevents, memory.events counts only the cgroup's own kills: the
    // chain's memory.events.local add up, from the process's cgroup to the binding one.
    c = Case{};
    c.name = "V2LocalEventsSumTheChain";
    c.cgroup = "0::/job/step\n";
    c.mountinfo = root_fs + "29 22 0:26 / /proc/cg rw,relatime shared:4 - cgroup2 cgroup2 "
                            "rw,nsdelegate,memory_localevents\n";
    c.tree = {
        {"/proc/cg/job/memory.max", "1073741824\n"},
        {"/proc/cg/job/memory.current", "104857600\n"},
        {"/proc/cg/job/memory.events", events_0},
        {"/proc/cg/job/memory.events.local", events_0},
        {"/proc/cg/job/step/memory.events", events_0},
        {"/proc/cg/job/step/memory.events.local", events_0},
    };
    c.kib = 1048576;
    c.source = "cgroup v2 memory.max /job";
    c.used_kib = 102400;
    c.used_path = "/proc/cg/job/memory.current";
    c.oom_paths = {"/proc/cg/job/step/memory.events.local", "/proc/cg/job/memory.events.local"};
    all.push_back(c);

    // The use is the working set: the usage less the inactive page cache of memory.stat
    // (v2 inactive_file, v1's hierarchical total_inactive_file, not its local inactive_file),
    // and the room that picks the binding limit is taken of it. A 400 MiB file written moved
    // the cache from 5 to 405 MiB; rss stayed at 12 MiB.
    c = Case{};
    c.name = "V2UseIsTheWorkingSet";
    c.cgroup = "0::/job\n";
    c.mountinfo = root_fs + v2_mount("/", "/proc/cg");
    c.tree = {
        {"/proc/cg/job/memory.max", "536870912\n"},
        {"/proc/cg/job/memory.current", "437256192\n"},
        {"/proc/cg/job/memory.stat", "anon 12582912\nfile 424673280\nactive_anon 12582912\n"
                                     "inactive_file 419430400\nactive_file 5242880\n"},
    };
    c.kib = 524288;
    c.source = "cgroup v2 memory.max /job";
    c.used_kib = 17408;
    c.used_path = "/proc/cg/job/memory.current";
    c.stat_path = "/proc/cg/job/memory.stat";
    all.push_back(c);
    c = Case{};
    c.name = "V1UseIsTheHierarchicalWorkingSet";
    c.cgroup = "4:memory:/job\n";
    c.mountinfo = root_fs + cgroup_tmpfs + v1_mount("/", "/proc/cg/memory", "memory");
    c.tree = {
        {"/proc/cg/memory/job/memory.limit_in_bytes", "536870912\n"},
        {"/proc/cg/memory/job/memory.usage_in_bytes", "437256192\n"},
        {"/proc/cg/memory/job/memory.stat",
         "cache 424673280\nrss 12582912\ninactive_file 1048576\nactive_file 5242880\n"
         "hierarchical_memory_limit 536870912\ntotal_cache 424673280\n"
         "total_inactive_file 419430400\ntotal_active_file 5242880\n"},
    };
    c.kib = 524288;
    c.source = "cgroup v1 memory.limit_in_bytes /job";
    c.used_kib = 17408;
    c.used_path = "/proc/cg/memory/job/memory.usage_in_bytes";
    c.stat_path = "/proc/cg/memory/job/memory.stat";
    all.push_back(c);

    // RLIMIT_DATA counts VmData of /proc/self/status, not statm's data field (which holds the
    // stack too). Beside RLIMIT_AS the one with less room binds.
    c = Case{};
    c.name = "RlimitData";
    c.rlimit_data = huge_rlimit;
    c.statm = "2500 100 50 10 0 90000 0\n";
    c.status = "Name:\ttest\nVmSize:\t   10000 kB\nVmRSS:\t     400 kB\nVmData:\t   51200 kB\n"
               "VmStk:\t     132 kB\n";
    c.kib = huge_rlimit_kib;
    c.source = "RLIMIT_DATA";
    c.used_kib = 51200;
    c.use = "data_size";
    all.push_back(c);
    c.name = "RlimitDataWithLessRoomBindsBesideRlimitAs";
    c.rlimit_as = huge_rlimit;
    all.push_back(c);
    c.name = "RlimitAsWithLessRoomBindsBesideRlimitData";
    c.status = "VmData:\t 5000 kB\n";
    c.source = "RLIMIT_AS";
    c.used_kib = 10000;
    c.use = "total_size";
    all.push_back(c);
    // Without VmData the limit stands, its use unknown.
    c.name = "RlimitDataWithoutStatus";
    c.rlimit_as = no_rlimit;
    c.status = nullptr;
    c.source = "RLIMIT_DATA";
    c.used_kib = nan;
    c.use = "none";
    all.push_back(c);

    return all;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Limits, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// Under the real /proc: a forked child that sets RLIMIT_AS finds it, with its own total size
// as the use.
TEST(RealProc, RlimitAsSetInAForkedChild) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        char out[512];
        const double size = TALVEX::memusage_size();
        struct rlimit rl {};
        ::getrlimit(RLIMIT_AS, &rl);
        // 256 MiB above the size now: room enough for the child, and less than any cgroup
        // here is likely to have left.
        const rlim_t limit = (static_cast<rlim_t>(size) + 262144) * 1024;
        rl.rlim_cur = limit;
        int n;
        if (size <= 0 || (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < limit) ||
            ::setrlimit(RLIMIT_AS, &rl) != 0) {
            n = std::snprintf(out, sizeof out, "skip cannot set RLIMIT_AS to %.17g bytes",
                              static_cast<double>(limit));
        } else {
            const TALVEX::MemoryLimit m = TALVEX::memory_limit();
            n = std::snprintf(out, sizeof out, "%.17g %.17g %.17g %.17g %s", size,
                              static_cast<double>(limit) / 1024, m.kib, m.used_kib,
                              m.source.c_str());
        }
        const bool ok = n > 0 && ::write(fds[1], out, static_cast<std::size_t>(n)) == n;
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t got;
    while ((got = ::read(fds[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << text;
    if (text.rfind("skip ", 0) == 0) {
        GTEST_SKIP() << text.substr(5);
    }
    double size = 0, limit_kib = 0, kib = 0, used = 0;
    char source[256] = "";
    ASSERT_EQ(std::sscanf(text.c_str(), "%lf %lf %lf %lf %255[^\n]", &size, &limit_kib, &kib, &used,
                          source),
              5)
        << text;
    if (std::string(source) != "RLIMIT_AS" && std::string(source).rfind("cgroup", 0) == 0 &&
        kib < limit_kib) {
        GTEST_SKIP() << "a cgroup here has less room than the test's RLIMIT_AS: " << source;
    }
    EXPECT_EQ(std::string(source), "RLIMIT_AS") << text;
    EXPECT_EQ(kib, limit_kib) << text;
    // The child's total size when it read the limit, a little above what it was before.
    EXPECT_GE(used, size) << text;
    EXPECT_LT(used, size + 65536) << text;
}

// The parsers a monitor reads its descriptors' text with at every checkpoint.
TEST(LimitParsers, BytesAsKibibytes) {
    struct Case {
        const char* text;
        double kib;
    };
    const Case cases[] = {
        {"1073741824\n", 1048576},
        {"0\n", 0},
        {"1536", 1.5},
        {"4096 \n", 4},
        {"18446744073709551615\n", 18014398509481984.0}, // the largest, rounded to a double
        {"18446744073709551616\n", nan},                 // beyond 64 bits
        {"max\n", nan},
        {"", nan},
        {"\n", nan},
        {" 4096\n", nan},
        {"-4096\n", nan},
        {"+4096\n", nan},
        {"4096K\n", nan},
        {"40 96\n", nan},
    };
    for (const Case& c : cases) {
        const double got = TALVEX::detail::parse_bytes_kib(c.text);
        if (std::isnan(c.kib)) {
            EXPECT_TRUE(std::isnan(got)) << '"' << c.text << "\" read as " << got;
        } else {
            EXPECT_EQ(got, c.kib) << '"' << c.text << '"';
        }
    }
}

TEST(LimitParsers, OomKillCount) {
    struct Case {
        const char* text;
        std::int64_t count;
    };
    const Case cases[] = {
        {"low 0\nhigh 12\nmax 40\noom 3\noom_kill 3\noom_group_kill 0\n", 3}, // v2
        {"oom_kill_disable 0\nunder_oom 1\noom_kill 17\n", 17},               // v1
        {"oom_kill_disable 1\nunder_oom 0\n", -1}, // v1 before Linux 4.13
        {"oom_group_kill 5\noom_kill 0", 0},       // no final line break
        {"oom_kill 9223372036854775807\n", INT64_MAX},
        {"oom_kill 9223372036854775808\n", -1},
        {"oom_kill -1\n", -1},
        {"oom_kill \n", -1},
        {"oom_kill 4x\n", -1},
        {"xoom_kill 4\n", -1},
        {"oom_kill\n", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TALVEX::detail::parse_oom_kill(c.text), c.count) << '"' << c.text << '"';
    }
}

} // namespace

namespace {

// memory.stat's and status's fields, streamed in windows of every size from one byte up: the
// parser keeps only line heads, so a long line before the field (status's Groups) is skipped.
TEST(LimitParsers, FieldStreamedInAnyWindow) {
    const std::string groups = "Groups:\t" + std::string(9000, '7') + "\n";
    struct Case {
        const char* key;
        std::string text;
        std::int64_t value;
    };
    const Case cases[] = {
        {"inactive_file", "anon 1\ninactive_file 419430400\nactive_file 2\n", 419430400},
        {"inactive_file", "total_inactive_file 5\ninactive_file 7", 7}, // no final line break
        {"total_inactive_file", "inactive_file 7\ntotal_inactive_file 5\n", 5},
        {"inactive_file", "inactive_file_x 3\ninactive_files 4\n", -1},
        {"inactive_file", "inactive_file\ninactive_file \ninactive_file -4\n", -1},
        {"inactive_file", "inactive_file 4 kB\n", -1},
        {"inactive_file", "inactive_file 9223372036854775808\n", -1},
        {"inactive_file", "", -1},
        {"VmData:", "Name:\tx\n" + groups + "VmData:\t   51200 kB\nVmStk:\t 132 kB\n", 51200},
        {"VmData:", "VmData:  12 kB", 12},
        {"VmData:", "VmData:\t 12 MB\n", -1},
        {"VmData:", "VmDataX:\t 12 kB\n", -1},
    };
    for (const Case& c : cases) {
        for (std::size_t window = 1; window <= c.text.size() + 1; window += window < 64 ? 1 : 997) {
            TALVEX::detail::FieldParser parser(c.key);
            for (std::size_t at = 0; at < c.text.size(); at += window) {
                if (!parser.feed(c.text.data() + at, std::min(window, c.text.size() - at))) {
                    break;
                }
            }
            EXPECT_EQ(parser.finish(), c.value)
                << c.key << " in \"" << c.text.substr(0, 60) << "\", windows of " << window;
        }
    }
}

} // namespace
