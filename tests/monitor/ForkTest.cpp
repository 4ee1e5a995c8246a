// Children of every kind, with the monitors and peak logs they inherit: a child that does not
// share its parent's memory (fork, _Fork, clone without CLONE_VM) reads its own figures, starts
// its peak so far and its count of each_step logs afresh, and leaves its parent's mark alone;
// a child that shares the memory until it calls exec (posix_spawn, vfork) disturbs nothing.
// The same again where the kernel refuses MADV_WIPEONFORK.
#include <TALVEX/Monitor.hpp>
#include <TALVEX/PeakUsage.hpp>

#include "support/FakeProc.hpp"
#include "support/Stamps.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using TALVEX::Monitor;
using TALVEX::PeakUsage;
using Peak = Monitor::Peak;
using Reset = PeakUsage::Reset;
using talvex_test::noon_plus;

constexpr double MiB = 1024; // in KiB

#if defined(__SANITIZE_THREAD__)
constexpr bool under_tsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool under_tsan = true;
#else
constexpr bool under_tsan = false;
#endif
#else
constexpr bool under_tsan = false;
#endif

// The kinds of child that get a copy of the memory.
enum class Kind { fork, underscore_fork, clone };

std::string kind_name(Kind kind) {
    switch (kind) {
    case Kind::fork:
        return "fork";
    case Kind::underscore_fork:
        return "_Fork";
    case Kind::clone:
        return "clone";
    }
    return "?";
}

// Names the kind in the tests' parameters.
void PrintTo(Kind kind, std::ostream* out) {
    *out << kind_name(kind);
}

// Why a kind of child cannot be had here; "" where it can.
std::string unavailable(Kind kind) {
    if (kind == Kind::underscore_fork) {
#if !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)))
        return "_Fork needs glibc 2.34 or later";
#endif
    }
    if (kind != Kind::fork && under_tsan) {
        // ThreadSanitizer readies its runtime for a child in its fork() interceptor only: a
        // child made otherwise may find a lock of the runtime's own thread held for good.
        return "ThreadSanitizer readies its runtime for a child in fork() alone";
    }
    return "";
}

struct ChildJob {
    const std::function<std::string()>* body;
    int fd;
};

int child_main(void* arg) {
    const auto* job = static_cast<const ChildJob*>(arg);
    std::string out;
    try {
        out = (*job->body)();
    } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
    }
    std::size_t put = 0;
    while (put < out.size()) {
        const ssize_t n = ::write(job->fd, out.data() + put, out.size() - put);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::_exit(3);
        }
        put += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

// Runs `body` in a child of kind `kind` and returns what it returned, or "child failed: ...".
std::string in_child(Kind kind, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return "child failed: pipe";
    }
    ChildJob job{&body, fds[1]};
    std::vector<char> stack;
    pid_t pid = -1;
    switch (kind) {
    case Kind::fork:
        pid = ::fork();
        break;
    case Kind::underscore_fork:
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        pid = ::_Fork();
#endif
        break;
    case Kind::clone:
        // No CLONE_VM: the child runs on its copy of this stack buffer, in a copy of the memory.
        stack.resize(1 << 20);
        pid = ::clone(child_main, stack.data() + stack.size(), SIGCHLD, &job);
        break;
    }
    if (pid == 0) {
        child_main(&job);
    }
    ::close(fds[1]);
    const std::string out = talvex_test::read_to_end(fds[0]);
    ::close(fds[0]);
    if (pid < 0) {
        return "child failed: " + std::string(std::strerror(errno));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed: status " + std::to_string(status) + ", " + out;
    }
    return out;
}

// Maps, touches and unmaps `bytes`: a spike the checkpoints before and after never see.
void spike(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    std::memset(p, 1, bytes);
    ASSERT_EQ(::munmap(p, bytes), 0);
}

// Maps and touches `bytes`, kept until the process ends.
void hold(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
        std::memset(p, 1, bytes);
    }
}

double resident_now() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
}

double maxrss_now() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

// Whether this kernel lets the process reset its mark (Linux 4.0 and later, outside sandboxes).
bool can_reset() {
    const PeakUsage probe("probe", Reset::each_step);
    return probe.exact();
}

Monitor::Options with_peak(Peak peak) {
    Monitor::Options options;
    options.peak = peak;
    return options;
}

class Forks : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        const std::string why = unavailable(GetParam());
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

// The child reads its own files and resets its own mark, through the descriptors its
// inherited monitors opened in the parent: none of them is used in the child.
TEST_P(Forks, AChildReadsItsOwnFiguresAndLeavesItsParentsMark) {
    Monitor plain("start", noon_plus(0));
    Monitor far("start", noon_plus(0), with_peak(Peak::so_far));
    Monitor step("start", noon_plus(0), with_peak(Peak::each_step));
    spike(96 << 20); // in the parent's step, which the child must not reset away
    const double parent_mark =
        Monitor("mark", noon_plus(0), with_peak(Peak::so_far)).at(0).peak_kib;
    const std::string child = in_child(GetParam(), [&] {
        hold(200 << 20);
        plain.checkpoint("child", noon_plus(1));
        far.checkpoint("child", noon_plus(1));
        step.checkpoint("child", noon_plus(1));
        step.checkpoint("child again", noon_plus(2)); // resets the child's mark
        std::ostringstream out;
        out << (plain.at(-1).resident_kib >= 200 * MiB) << (far.at(-1).resident_kib >= 200 * MiB)
            << (far.at(-1).peak_kib >= 200 * MiB) << (step.at(1).resident_kib >= 200 * MiB)
            << (step.at(1).peak_kib >= 200 * MiB);
        return out.str();
    });
    EXPECT_EQ(child, "11111") << "resident, so_far resident and peak, each_step resident and peak";
    plain.checkpoint("parent", noon_plus(1));
    far.checkpoint("parent", noon_plus(1));
    step.checkpoint("parent", noon_plus(1));
    EXPECT_LT(plain.at(-1).resident_kib, 150 * MiB);
    EXPECT_LT(far.at(-1).peak_kib, parent_mark + 100 * MiB)
        << "the parent's peak took the child's memory";
    // The parent's mark still holds its own 96 MiB spike, untouched by the child's resets.
    EXPECT_GE(step.at(-1).peak_kib, 96 * MiB);
    EXPECT_GE(far.at(-1).peak_kib, 96 * MiB);
}

// A peak so far in a child is the child's: the kernel starts the child's mark at its resident
// size, and so do the monitors and logs it inherited, and the marks the parent noted before
// its resets.
TEST_P(Forks, APeakSoFarStartsAfreshInTheChild) {
    if (!can_reset()) {
        GTEST_SKIP() << "this kernel does not let the process reset its peak";
    }
    Monitor far("start", noon_plus(0), with_peak(Peak::so_far));
    PeakUsage never("start");
    PeakUsage each("start", Reset::each_step);
    spike(200 << 20);
    far.checkpoint("spike", noon_plus(1));
    never("spike");
    each("spike"); // notes the spike process-wide and resets it out of the kernel's mark
    ASSERT_GE(far.at(-1).peak_kib, 200 * MiB);
    ASSERT_GE(never[-1].first, 200 * MiB);
    const std::string child = in_child(GetParam(), [&] {
        far.checkpoint("child", noon_plus(2));
        never("child");
        const Monitor fresh_monitor("fresh", noon_plus(2), with_peak(Peak::so_far));
        const PeakUsage fresh_log("fresh");
        std::ostringstream out;
        out << resident_now() << ' ' << maxrss_now() << ' ' << far.at(-1).peak_kib << ' '
            << never[-1].first << ' ' << fresh_monitor.at(0).peak_kib << ' ' << fresh_log[0].first;
        return out.str();
    });
    std::istringstream in(child);
    double resident = 0, maxrss = 0;
    ASSERT_TRUE(in >> resident >> maxrss) << child;
    EXPECT_LT(maxrss, 150 * MiB) << "the kernel's own mark of the child";
    const char* names[] = {"inherited so_far monitor", "inherited never log",
                           "so_far monitor made in the child", "never log made in the child"};
    for (const char* name : names) {
        double figure = -1;
        ASSERT_TRUE(in >> figure) << name << ": " << child;
        EXPECT_GT(figure, 0) << name;
        EXPECT_LT(figure, std::max(resident, maxrss) + 50 * MiB)
            << name << " kept its parent's peak";
    }
    // The parent keeps its own.
    far.checkpoint("parent", noon_plus(3));
    never("parent");
    EXPECT_GE(far.at(-1).peak_kib, 200 * MiB);
    EXPECT_GE(never[-1].first, 200 * MiB);
}

// The child's count of each_step logs holds the logs that reset the child's mark: those made
// there, and an inherited one from its first reset there on. Logs left behind in the parent's
// count neither hold a place in the child's nor leave it.
TEST_P(Forks, TheCountOfEachStepLogsStartsAfreshInTheChild) {
    if (!can_reset()) {
        GTEST_SKIP() << "this kernel does not let the process reset its peak";
    }
    PeakUsage inherited("start", Reset::each_step);
    ASSERT_TRUE(inherited.exact());
    // A log made in the child is alone there.
    EXPECT_EQ(in_child(GetParam(),
                       [] {
                           const Monitor mine("mine", noon_plus(0), with_peak(Peak::each_step));
                           const PeakUsage log("log", Reset::each_step);
                           return std::to_string(mine.exact()) + std::to_string(log.exact());
                       }),
              "00")
        << "two logs made in the child share its mark";
    EXPECT_EQ(in_child(GetParam(),
                       [] {
                           const Monitor mine("mine", noon_plus(0), with_peak(Peak::each_step));
                           return std::to_string(mine.exact());
                       }),
              "1")
        << "the parent's log took a place in the child's count";
    // An inherited log that ends in the child leaves nothing of the child's count.
    EXPECT_EQ(in_child(GetParam(),
                       [&] {
                           { const PeakUsage gone = std::move(inherited); }
                           const PeakUsage first("first", Reset::each_step);
                           const bool alone = first.exact();
                           const PeakUsage second("second", Reset::each_step);
                           return std::to_string(alone) + std::to_string(first.exact()) +
                                  std::to_string(second.exact());
                       }),
              "100");
    // An inherited log that resets the child's mark counts in before it does.
    EXPECT_EQ(in_child(GetParam(),
                       [&] {
                           Monitor mine("mine", noon_plus(0), with_peak(Peak::each_step));
                           const bool before = mine.exact();
                           inherited("child");
                           mine.checkpoint("after", noon_plus(1));
                           return std::to_string(before) + std::to_string(mine.exact()) +
                                  std::to_string(inherited.exact());
                       }),
              "100");
    // And the parent's own log is still alone.
    inherited("parent");
    EXPECT_TRUE(inherited.exact());
}

INSTANTIATE_TEST_SUITE_P(EveryCopyOfTheMemory, Forks,
                         ::testing::Values(Kind::fork, Kind::underscore_fork, Kind::clone),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             const std::string name = kind_name(info.param);
                             return name[0] == '_' ? "underscore_fork" : name;
                         });

// Starts /bin/true by `how`, and returns its exit status.
int spawn_true(const std::string& how) {
    char name[] = "true";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    if (how == "posix_spawn") {
        if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            return -1;
        }
    } else {
        pid = ::vfork();
        if (pid == 0) {
            ::execve("/bin/true", argv, environ);
            ::_exit(127);
        }
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that shares the memory until it calls exec runs nothing of the library: the parent's
// descriptors, mark, noted peak and count stay as they were.
TEST(ForksSharingTheMemory, SpawnAndVforkThenExecLeaveTheParentAlone) {
    if (!can_reset()) {
        GTEST_SKIP() << "this kernel does not let the process reset its peak";
    }
    for (const std::string how : {"posix_spawn", "vfork"}) {
        SCOPED_TRACE(how);
        Monitor step("start", noon_plus(0), with_peak(Peak::each_step));
        Monitor far("start", noon_plus(0), with_peak(Peak::so_far));
        PeakUsage never("start");
        ASSERT_TRUE(step.exact());
        spike(96 << 20);
        ASSERT_EQ(spawn_true(how), 0);
        step.checkpoint("after", noon_plus(1));
        far.checkpoint("after", noon_plus(1));
        never("after");
        EXPECT_GE(step.at(-1).peak_kib, 96 * MiB) << "the spike left this step";
        EXPECT_TRUE(step.exact());
        EXPECT_GE(far.at(-1).peak_kib, 96 * MiB);
        EXPECT_GE(never[-1].first, 96 * MiB);
        // A log made now still sees the each_step monitor alive.
        const PeakUsage second("second", Reset::each_step);
        EXPECT_FALSE(second.exact());
        EXPECT_FALSE(step.exact());
    }
}

// Whether the process holds a mapping the kernel wipes in a child (VmFlags "wf").
bool holds_a_wiped_page() {
    std::ifstream smaps("/proc/self/smaps");
    for (std::string line; std::getline(smaps, line);) {
        if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" wf ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

constexpr const char* no_wipe_variable = "TALVEX_TEST_WITHOUT_WIPEONFORK";

// The library keeps its process-wide state in a page the kernel wipes in a child; under the
// filter of PidCheck below it must do without.
TEST(ForksState, LivesInAPageWipedInEveryChildWhereTheKernelAllowsIt) {
    const Monitor mon("start", noon_plus(0), with_peak(Peak::so_far));
    if (std::getenv(no_wipe_variable) != nullptr) {
        EXPECT_FALSE(holds_a_wiped_page()) << "MADV_WIPEONFORK was refused, yet a page has it";
    } else {
        EXPECT_TRUE(holds_a_wiped_page());
    }
}

// Every other test of this program again, in a process whose kernel refuses MADV_WIPEONFORK
// (a seccomp filter answers EINVAL, as a kernel before 4.14 does): the state then lives in
// ordinary memory, tagged with the process id.
TEST(PidCheck, EveryForkTestPassesWithoutWipeOnFork) {
    if (std::getenv(no_wipe_variable) != nullptr) {
        GTEST_SKIP() << "already without MADV_WIPEONFORK";
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        constexpr unsigned low_word = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4;
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                     offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t) + low_word),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_WIPEONFORK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            ::_exit(77);
        }
        ::setenv(no_wipe_variable, "1", 1);
        char self[] = "/proc/self/exe";
        char filter_arg[] = "--gtest_filter=-PidCheck.*";
        char* argv[] = {self, filter_arg, nullptr};
        ::execv(self, argv);
        ::_exit(78);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no seccomp filter can be installed here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a test failed without MADV_WIPEONFORK (output above)";
}

} // namespace
