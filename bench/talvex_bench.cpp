// What talvex costs, measured side by side: against the least the kernel charges for the same
// figures, against a minimal monitor written here from the report formats alone, and against
// what a host would otherwise write.
//
// Every case runs once per round, in an order rotated from round to round, so that drift of
// the machine (frequency, caches, neighbours) falls on all cases alike. A goal's figure is the
// median over the rounds of the ratio taken within each round, with its quartiles.
//
// Usage: talvex_bench [--rounds=N] [--filter=REGEX] [--batch-ms=MS]
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Monitor.hpp>
#include <TALVEX/PeakUsage.hpp>
#include <TALVEX/Phases.hpp>
#include <TALVEX/Record.hpp>
#include <TALVEX/talvex.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <locale>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef TALVEX_BENCH_HAVE_BOOST_TIMER
#include <boost/timer/timer.hpp>
#endif

#include "detail/Probe.hpp"

namespace {

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using TALVEX::TimeKeeper;
using ptime = TimeKeeper::ptime;
using memusage = MemUsage::memusage;
using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping a result nobody reads.
template <class T>
void keep(const T& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

const ptime t0(boost::gregorian::date(2026, 1, 1), boost::posix_time::hours(12));

// Stamps handed in by the host; the library never reads a clock, so neither do the loops.
ptime stamp(std::int64_t i) {
    return t0 + boost::posix_time::microseconds(i * 37);
}

// The same stamps as the C interface takes them, microseconds since 1970.
std::int64_t stamp_us(std::int64_t i) {
    static const std::int64_t start =
        (t0 - ptime(boost::gregorian::date(1970, 1, 1))).total_microseconds();
    return start + i * 37;
}

// Messages of 20 bytes, beyond the small-string buffer, so that every copy allocates.
const std::string step_msg = "step 20 bytes long..";

// Figures of checkpoint i: mostly whole numbers of KiB as a process has them, now and then a
// fraction and a figure of a million KiB or more.
memusage figures(std::int64_t i) {
    if (i % 50 == 0) {
        return memusage(1.5e6 + static_cast<double>(i), 0.5 + static_cast<double>(i % 7));
    }
    return memusage(100000 + static_cast<double>(i % 9973), 50000 + static_cast<double>(i % 313));
}

// ---- a minimal monitor, written from the report formats alone --------------------------------

// Two vectors of events, one output string sized once, numbers written straight into it. Its
// whole-number shortcut is the same observation the library makes: a whole figure of at most
// six digits prints in the default format exactly as the integer. The formats write numbers in
// the global locale, so it looks at that once per text, as the library does, and writes them
// through a stream when it is not the classic one.
class MinimalMonitor {
public:
    MinimalMonitor(const std::string& msg, ptime start, memusage first) {
        m_times.emplace_back(start, msg);
        m_mems.emplace_back(first, msg);
    }

    std::string checkpoint(const std::string& msg, ptime now, memusage mu) {
        m_times.emplace_back(now, msg);
        m_mems.emplace_back(mu, msg);
        look_at_locale();
        std::string text;
        text.reserve(192 + 2 * msg.size());
        text += "Time: ";
        time_line(text, m_times.size() - 1);
        text += "\nMemory: ";
        memory_line(text, m_mems.size() - 1);
        return text;
    }

    std::string time_summary() const {
        look_at_locale();
        std::string text;
        text.reserve(room(m_times, 32));
        append_times(text);
        return text;
    }

    std::string memory_summary() const {
        look_at_locale();
        std::string text;
        text.reserve(room(m_mems, 80));
        append_memory(text);
        return text;
    }

    std::string summary() const {
        look_at_locale();
        std::string text;
        text.reserve(32 + room(m_times, 32) + room(m_mems, 80));
        text += "Time summary:\n";
        append_times(text);
        text += "\nMemory usage:\n";
        append_memory(text);
        return text;
    }

private:
    template <class Events>
    static std::size_t room(const Events& events, std::size_t per_line) {
        std::size_t n = events.size() * per_line;
        for (const auto& e : events) {
            n += e.second.size();
        }
        return n;
    }

    void look_at_locale() const {
        const std::locale global;
        m_classic = global == std::locale::classic();
    }

    template <class Number>
    void put_localized(std::string& text, Number v) const {
        std::ostringstream out;
        out << v;
        text += out.str();
    }

    void put(std::string& text, std::int64_t v) const {
        if (!m_classic) {
            return put_localized(text, v);
        }
        char buf[24];
        const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        text.append(buf, static_cast<std::size_t>(end - buf));
    }

    void put(std::string& text, double v) const {
        if (!m_classic) {
            return put_localized(text, v);
        }
        char buf[32];
        const char* end =
            v > -1e6 && v < 1e6 && v == std::trunc(v) && !(v == 0 && std::signbit(v))
                ? std::to_chars(buf, buf + sizeof buf, static_cast<int>(v)).ptr
                : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6).ptr;
        text.append(buf, static_cast<std::size_t>(end - buf));
    }

    void time_line(std::string& text, std::size_t i) const {
        const ptime t = m_times[i].first;
        text += "TICK: ";
        put(text, (t - m_times[0].first).total_milliseconds());
        text += " ms (this: ";
        put(text, (t - m_times[i == 0 ? 0 : i - 1].first).total_milliseconds());
        text += " ms) ";
        text += m_times[i].second;
    }

    void memory_line(std::string& text, std::size_t i) const {
        const memusage m = m_mems[i].first;
        const memusage p = m_mems[i == 0 ? 0 : i - 1].first;
        text += "MEM: total: size=";
        put(text, m.first);
        text += "K, res=";
        put(text, m.second);
        text += "K increment: size=";
        put(text, m.first - p.first);
        text += "K, res=";
        put(text, m.second - p.second);
        text += "K ";
        text += m_mems[i].second;
    }

    void append_times(std::string& text) const {
        for (std::size_t i = 0; i < m_times.size(); ++i) {
            time_line(text, i);
            text += '\n';
        }
    }

    void append_memory(std::string& text) const {
        for (std::size_t i = 0; i < m_mems.size(); ++i) {
            memory_line(text, i);
            text += '\n';
        }
    }

    std::vector<std::pair<ptime, std::string>> m_times;
    std::vector<std::pair<memusage, std::string>> m_mems;
    mutable bool m_classic = true;
};

// ---- the kernel's floor and the direct alternatives --------------------------------------------

long read_statm_once() {
    char buf[256];
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return static_cast<long>(n);
}

// The kernel's floor of a kept-descriptor checkpoint: one pread of a statm kept open, or (with
// an each_step peak) one pread of a status kept open and a write of "5" to a clear_refs kept
// open. Opened once, for the life of the benchmark.
long pread_kept_statm() {
    static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    char buf[256];
    return static_cast<long>(::pread(fd, buf, sizeof buf, 0));
}

long pread_kept_status_and_reset() {
    static const int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    static const int clear_refs = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    char buf[4096];
    const long n = static_cast<long>(::pread(status, buf, sizeof buf, 0));
    return n + static_cast<long>(::write(clear_refs, "5", 1));
}

// VmSize and VmRSS read and parsed directly out of /proc/self/status.
std::pair<long, long> status_direct() {
    char buf[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    buf[n > 0 ? n : 0] = '\0';
    const char* size = std::strstr(buf, "\nVmSize:");
    const char* rss = std::strstr(buf, "\nVmRSS:");
    return {size ? std::strtol(size + 8, nullptr, 10) : 0,
            rss ? std::strtol(rss + 7, nullptr, 10) : 0};
}

std::pair<long, long> status_getline() {
    std::ifstream in("/proc/self/status");
    std::string line;
    long size = 0, rss = 0;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "VmSize:") == 0) {
            size = std::strtol(line.c_str() + 7, nullptr, 10);
        } else if (line.compare(0, 6, "VmRSS:") == 0) {
            rss = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return {size, rss};
}

// ---- monitors of many events, built once --------------------------------------------------

struct Built {
    std::unique_ptr<ExecMon> library;
    std::unique_ptr<MinimalMonitor> minimal;
};

const Built& built_with(std::int64_t events) {
    static std::map<std::int64_t, Built> cache;
    Built& b = cache[events];
    if (!b.library) {
        b.library = std::make_unique<ExecMon>("start", t0, figures(0));
        b.minimal = std::make_unique<MinimalMonitor>("start", t0, figures(0));
        for (std::int64_t i = 1; i < events; ++i) {
            (*b.library)(step_msg, stamp(i), figures(i));
            b.minimal->checkpoint(step_msg, stamp(i), figures(i));
        }
    }
    return b;
}

// ---- phase totals -----------------------------------------------------------------------------

// A monitor of a million checkpoints of a loop that runs through `distinct` phases in turn,
// recorded without reports.
const ExecMon& loop_with(std::int64_t distinct) {
    static std::map<std::int64_t, std::unique_ptr<ExecMon>> cache;
    std::unique_ptr<ExecMon>& mon = cache[distinct];
    if (!mon) {
        std::vector<std::string> names;
        for (std::int64_t k = 0; k < distinct; ++k) {
            names.push_back("phase " + std::to_string(k) + " of the loop");
        }
        mon = std::make_unique<ExecMon>("start", t0, figures(0));
        for (std::int64_t i = 1; i < 1000000; ++i) {
            mon->push(names[static_cast<std::size_t>(i % distinct)], stamp(i), figures(i));
        }
    }
    return *mon;
}

// ---- the regions' tree ---------------------------------------------------------------------

// A monitor of 1,000,000 region boundaries over 1,000 paths (10 regions at the top, 9 within
// each, 10 within each of those), figures given, each_step: a loop that calls the innermost
// regions in turn, entering and leaving around them as their paths differ, with a checkpoint
// now and then.
const TALVEX::Monitor& regions_with(std::int64_t boundaries) {
    static std::map<std::int64_t, std::unique_ptr<TALVEX::Monitor>> cache;
    std::unique_ptr<TALVEX::Monitor>& mon = cache[boundaries];
    if (!mon) {
        TALVEX::Monitor::Options options;
        options.peak = TALVEX::Monitor::Peak::each_step;
        const auto fig = [](std::int64_t i) {
            const memusage m = figures(i);
            return TALVEX::Monitor::Figures{m.first, m.second,
                                            m.second + static_cast<double>(i % 97)};
        };
        mon = std::make_unique<TALVEX::Monitor>("start", t0, fig(0), options);
        std::vector<std::string> open;
        std::int64_t count = 0;
        std::int64_t i = 1;
        for (std::int64_t call = 0; count < boundaries; ++call) {
            const std::int64_t leaf = call % 900;
            const std::string path[3] = {"region " + std::to_string(leaf / 90),
                                         "within " + std::to_string(leaf / 10 % 9),
                                         "innermost " + std::to_string(leaf % 10)};
            std::size_t same = 0;
            while (same < open.size() && open[same] == path[same]) {
                ++same;
            }
            for (; open.size() > same && count < boundaries; ++count, ++i) {
                mon->leave(stamp(i), fig(i));
                open.pop_back();
            }
            for (; open.size() < 3 && count < boundaries; ++count, ++i) {
                const std::size_t level = open.size();
                mon->enter(path[level], stamp(i), fig(i));
                open.push_back(path[level]);
            }
            if (call % 16 == 0) {
                mon->checkpoint(step_msg, stamp(i), fig(i));
                ++i;
            }
        }
        if (mon->region_boundaries() != static_cast<std::size_t>(boundaries) ||
            mon->regions().size() != 1000) {
            std::fprintf(stderr,
                         "talvex_bench: the regions' monitor holds %zu boundaries over %zu "
                         "paths, not %lld over 1000\n",
                         mon->region_boundaries(), mon->regions().size(),
                         static_cast<long long>(boundaries));
            std::exit(1);
        }
    }
    return *mon;
}

struct MinimalPhase {
    std::size_t calls = 0;
    std::int64_t total_us = 0, min_us = 0, max_us = 0;
    double resident_kib = 0;
};

// The totals as a host would add them up itself: a hash map by message, filled in one pass
// over both logs, and the messages in order of first appearance.
std::vector<std::pair<std::string, MinimalPhase>> minimal_phases(const ExecMon& mon) {
    std::unordered_map<std::string, std::size_t> slot;
    std::vector<std::pair<std::string, MinimalPhase>> out;
    const auto n = static_cast<std::int32_t>(std::min(mon.tk.size(), mon.mu.size()));
    for (std::int32_t i = 1; i < n; ++i) {
        const TimeKeeper::event& t = mon.tk.at(i);
        const auto found = slot.find(t.second);
        std::size_t at = found == slot.end() ? out.size() : found->second;
        if (found == slot.end()) {
            slot.emplace(t.second, at);
            out.emplace_back(t.second, MinimalPhase());
        }
        MinimalPhase& p = out[at].second;
        const std::int64_t us = (t.first - mon.tk.at(i - 1).first).total_microseconds();
        p.min_us = p.calls == 0 ? us : std::min(p.min_us, us);
        p.max_us = p.calls == 0 ? us : std::max(p.max_us, us);
        ++p.calls;
        p.total_us += us;
        p.resident_kib += mon.mu.at(i).first.second - mon.mu.at(i - 1).first.second;
    }
    return out;
}

// The least any phase totaller does: one pass over both logs, no lookup.
std::int64_t one_pass(const ExecMon& mon) {
    std::int64_t total = 0;
    double resident = 0;
    const auto n = static_cast<std::int32_t>(std::min(mon.tk.size(), mon.mu.size()));
    for (std::int32_t i = 1; i < n; ++i) {
        total += (mon.tk.at(i).first - mon.tk.at(i - 1).first).total_microseconds();
        resident += mon.mu.at(i).first.second - mon.mu.at(i - 1).first.second;
    }
    return total + static_cast<std::int64_t>(resident);
}

// The yardstick counts what the library counts.
bool same_phases_as_minimal() {
    for (const std::int64_t distinct : {std::int64_t{10}, std::int64_t{10000}}) {
        const std::vector<TALVEX::Phase> lib = TALVEX::phases(loop_with(distinct));
        const auto min = minimal_phases(loop_with(distinct));
        bool same = lib.size() == min.size();
        for (std::size_t k = 0; same && k < lib.size(); ++k) {
            const MinimalPhase& m = min[k].second;
            same = lib[k].message == min[k].first && lib[k].calls == m.calls &&
                   lib[k].total_us == m.total_us && lib[k].min_us == m.min_us &&
                   lib[k].max_us == m.max_us && lib[k].resident_increment_kib == m.resident_kib;
        }
        if (!same) {
            std::fprintf(stderr,
                         "talvex_bench: the phases of %lld messages differ from the "
                         "minimal totaller's\n",
                         static_cast<long long>(distinct));
            return false;
        }
    }
    return true;
}

// ---- cases ----------------------------------------------------------------------------------

// A monitor of the C interface, created as a C host creates one (measured, no peak), and the
// buffer its reports are written into.
struct CMonitor {
    talvex_monitor* handle = nullptr;
    char buf[512];
    CMonitor() {
        if (talvex_monitor_create(&handle, "start", stamp_us(0), -1, -1) != TALVEX_OK) {
            std::fprintf(stderr, "talvex_bench: talvex_monitor_create failed\n");
            std::exit(1);
        }
    }
    CMonitor(const CMonitor&) = delete;
    CMonitor& operator=(const CMonitor&) = delete;
    ~CMonitor() { talvex_monitor_free(handle); }
};

// ---- a memory limit seen by this process alone -----------------------------------------------

// A Monitor with Options::limits reads the files of the cgroup its limit sits on. So that the
// benchmark follows a cgroup limit on any machine, and far from or near it at will, it binds a
// file of its own over its cgroup's limit file, in a mount namespace of its own: the Monitor
// finds that limit, and reads the kernel's own usage, memory.stat and OOM kill files at every
// checkpoint, as under a real limit. Nothing outside this process sees the change.
class OwnLimit {
public:
    // Sets the limit up once; `why` says why not where it cannot be (then a Monitor with
    // limits follows whatever limit this machine has).
    static OwnLimit& get() {
        static OwnLimit limit;
        return limit;
    }
    bool ready() const { return m_fd >= 0; }
    const std::string& why() const { return m_why; }
    const std::string& usage_path() const { return m_usage; }

    // The limit read from now on: `factor` times the cgroup's usage now.
    void set(double factor) const {
        if (m_fd < 0) {
            return;
        }
        const double usage = read_bytes(m_usage);
        const std::string text = std::to_string(static_cast<long long>(usage * factor)) + "\n";
        if (::ftruncate(m_fd, 0) != 0 ||
            ::pwrite(m_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            std::fprintf(stderr, "talvex_bench: cannot write the limit\n");
            std::exit(1);
        }
    }

private:
    OwnLimit() {
        std::string dir, limit_file, usage_file;
        if (!own_memory_cgroup(dir, limit_file, usage_file)) {
            m_why = "no memory cgroup of this process found under its mount";
            return;
        }
        if (::geteuid() != 0) {
            m_why = "not root: no mount namespace of its own";
            return;
        }
        // A file of the temporary folder, bound over the limit file and then unlinked: the
        // mount keeps it, and nothing is left behind.
        std::string file = (std::filesystem::temp_directory_path() / "talvex-limit-XXXXXX");
        const int fd = ::mkstemp(file.data());
        const std::string target = dir + "/" + limit_file;
        const bool bound = fd >= 0 && ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        const int err = errno;
        if (fd >= 0) {
            ::unlink(file.c_str());
        }
        if (!bound) {
            m_why =
                std::string("cannot bind a limit over ") + limit_file + ": " + std::strerror(err);
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        m_fd = fd;
        m_usage = dir + "/" + usage_file;
    }

    static double read_bytes(const std::string& path) {
        std::ifstream in(path);
        double bytes = 0;
        in >> bytes;
        return bytes;
    }

    // The directory of this process's memory cgroup (v1 where the memory controller is on v1,
    // else v2), through a mount that shows it with its path, and its limit and usage files.
    static bool own_memory_cgroup(std::string& dir, std::string& limit, std::string& usage) {
        std::ifstream cgroup("/proc/self/cgroup");
        std::string line, v1, v2;
        bool has_v1 = false, has_v2 = false;
        while (std::getline(cgroup, line)) {
            const std::size_t a = line.find(':'), b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) {
                continue;
            }
            const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
            if (line.compare(0, a, "0") == 0 && b == a + 1) {
                has_v2 = true;
                v2 = line.substr(b + 1);
            } else if (controllers.find(",memory,") != std::string::npos) {
                has_v1 = true;
                v1 = line.substr(b + 1);
            }
        }
        std::ifstream mounts("/proc/self/mountinfo");
        while (std::getline(mounts, line)) {
            std::istringstream fields(line);
            std::string id, parent, dev, root, point, word;
            fields >> id >> parent >> dev >> root >> point;
            while (fields >> word && word != "-") {
            }
            std::string type, source, super;
            fields >> type >> source >> super;
            if (root != "/") {
                continue;
            }
            if (has_v1 && type == "cgroup" &&
                ("," + super + ",").find(",memory,") != std::string::npos) {
                dir = point + (v1 == "/" ? "" : v1);
                limit = "memory.limit_in_bytes";
                usage = "memory.usage_in_bytes";
                return ::access((dir + "/" + limit).c_str(), F_OK) == 0;
            }
            if (!has_v1 && has_v2 && type == "cgroup2") {
                dir = point + (v2 == "/" ? "" : v2);
                limit = "memory.max";
                usage = "memory.current";
                return ::access((dir + "/" + limit).c_str(), F_OK) == 0;
            }
        }
        return false;
    }

    int m_fd = -1;
    std::string m_usage;
    std::string m_why;
};

// A case runs `n` operations and returns the nanoseconds they took.
struct Case {
    std::string name;
    std::string what;
    std::function<double(std::int64_t n)> run;
    double lines_per_op = 0;       // for summaries: report lines per call
    std::string unit = "line";     // what lines_per_op counts
    std::int64_t fixed_batch = 0;  // a batch of this many operations, uncalibrated
    std::vector<double> ns_per_op; // one figure per round
    std::vector<double> faults_per_op;
    std::int64_t batch = 1;
};

template <class Body>
std::function<double(std::int64_t)> timed(Body body) {
    return [body](std::int64_t n) {
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < n; ++i) {
            body(i);
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
}

// An array several times the last-level cache (cpu0's, from sysfs; 32 MiB where it cannot be
// read), at least 64 MiB, touched once here so that streaming it later faults nothing in.
std::vector<double>& stream_array() {
    static std::vector<double> array = [] {
        std::size_t llc = std::size_t{32} << 20;
        std::ifstream in("/sys/devices/system/cpu/cpu0/cache/index3/size");
        std::size_t kib = 0;
        if (in >> kib && kib > 0) {
            llc = kib << 10;
        }
        return std::vector<double>(std::max(4 * llc, std::size_t{64} << 20) / sizeof(double), 1.0);
    }();
    return array;
}

// What a host does between two checkpoints of a memory-bound step: streams a large array
// through the caches, reading and writing every element, which leaves them (and the TLB) full
// of the array rather than of the kernel's and the monitor's data.
void stream_large_array() {
    std::vector<double>& a = stream_array();
    for (double& x : a) {
        x = x * 0.5 + 1.0;
    }
    keep(a[a.size() / 2]);
}

// Cold: each operation right after the host streamed the large array. Only the operation is
// timed, one clock reading on each side of it; the streaming is not.
template <class Monitor, class Make, class Body>
std::function<double(std::int64_t)> timed_cold(Make make, Body body) {
    return [make, body](std::int64_t n) {
        std::unique_ptr<Monitor> m = make();
        double ns = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            stream_large_array();
            const auto start = Clock::now();
            body(*m, i + 1);
            ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        }
        m.reset();
        return ns;
    };
}

// A fresh monitor for every batch, so that memory does not pile up over the rounds; built
// before the clock starts and destroyed after it stops.
template <class Monitor, class Make, class Body>
std::function<double(std::int64_t)> timed_on_fresh(Make make, Body body) {
    return [make, body](std::int64_t n) {
        std::unique_ptr<Monitor> m = make();
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < n; ++i) {
            body(*m, i + 1);
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        m.reset();
        return ns;
    };
}

// As timed_on_fresh, with a cold machine before each operation: the host streams an array of
// 64 MiB, so that the caches hold none of what the kernel needs to answer, and only the
// operation itself is timed.
template <class Monitor, class Make, class Body>
std::function<double(std::int64_t)> timed_cold_on_fresh(Make make, Body body) {
    return [make, body](std::int64_t n) {
        static std::vector<std::uint64_t> array((64u << 20) / sizeof(std::uint64_t), 1);
        std::unique_ptr<Monitor> m = make();
        double ns = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint64_t sum = 0;
            for (std::uint64_t& v : array) {
                sum += v;
                v = sum;
            }
            keep(sum);
            const auto start = Clock::now();
            body(*m, i + 1);
            ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        }
        m.reset();
        return ns;
    };
}

std::vector<Case> make_cases() {
    // Operations per batch of the cold cases.
    constexpr std::int64_t cold_batch = 16;
    std::vector<Case> cases;
    const auto add = [&](std::string name, std::string what,
                         std::function<double(std::int64_t)> run, double lines = 0,
                         std::int64_t fixed = 0) {
        Case c;
        c.name = std::move(name);
        c.what = std::move(what);
        c.run = std::move(run);
        c.lines_per_op = lines;
        c.fixed_batch = fixed;
        cases.push_back(std::move(c));
    };

    add("floor_two_statm_reads", "two POSIX open+read+close of /proc/self/statm",
        timed([](std::int64_t) {
            keep(read_statm_once());
            keep(read_statm_once());
        }));
    add("floor_kept_statm", "one pread of a /proc/self/statm kept open",
        timed([](std::int64_t) { keep(pread_kept_statm()); }));
    add("floor_kept_status_reset",
        "one pread of a /proc/self/status kept open and a write to a clear_refs kept open",
        timed([](std::int64_t) { keep(pread_kept_status_and_reset()); }));
    add("status_direct", "VmSize and VmRSS read and parsed directly from /proc/self/status",
        timed([](std::int64_t) { keep(status_direct()); }));
    add("status_getline", "the same with std::ifstream and std::getline",
        timed([](std::int64_t) { keep(status_getline()); }));

    const auto make_execmon = [] { return std::make_unique<ExecMon>("start", t0, figures(0)); };
    add("execmon_checkpoint_measured", "ExecMon checkpoint that measures memory",
        timed_on_fresh<ExecMon>(make_execmon,
                                [](ExecMon& m, std::int64_t i) { keep(m(step_msg, stamp(i))); }));
    add("execmon_checkpoint_supplied", "ExecMon checkpoint with figures given",
        timed_on_fresh<ExecMon>(make_execmon, [](ExecMon& m, std::int64_t i) {
            keep(m(step_msg, stamp(i), figures(i)));
        }));
    add("minimal_checkpoint_supplied", "the minimal monitor's checkpoint with figures given",
        timed_on_fresh<MinimalMonitor>(
            [] { return std::make_unique<MinimalMonitor>("start", t0, figures(0)); },
            [](MinimalMonitor& m, std::int64_t i) {
                keep(m.checkpoint(step_msg, stamp(i), figures(i)));
            }));
    // One each_step log at a time: a fresh one per batch, the one before already gone.
    add("peak_checkpoint_never", "PeakUsage checkpoint, Reset::never (getrusage where safe)",
        timed_on_fresh<TALVEX::PeakUsage>(
            [] { return std::make_unique<TALVEX::PeakUsage>("start"); },
            [](TALVEX::PeakUsage& p, std::int64_t) { keep(p(step_msg)); }));
    add("peak_checkpoint_each_step",
        "PeakUsage checkpoint, Reset::each_step: a status read and a clear_refs write",
        timed_on_fresh<TALVEX::PeakUsage>(
            [] {
                return std::make_unique<TALVEX::PeakUsage>("start",
                                                           TALVEX::PeakUsage::Reset::each_step);
            },
            [](TALVEX::PeakUsage& p, std::int64_t) { keep(p(step_msg)); }));
    const auto monitor_with = [](TALVEX::Monitor::Peak peak) {
        return [peak] {
            TALVEX::Monitor::Options options;
            options.peak = peak;
            return std::make_unique<TALVEX::Monitor>("start", t0, options);
        };
    };
    add("monitor_checkpoint", "Monitor::checkpoint, no peak: one pread of a kept statm",
        timed_on_fresh<TALVEX::Monitor>(
            monitor_with(TALVEX::Monitor::Peak::none),
            [](TALVEX::Monitor& m, std::int64_t i) { keep(m.checkpoint(step_msg, stamp(i))); }));
    add("monitor_checkpoint_each_step",
        "Monitor::checkpoint, each_step: a pread of a kept status, a write to a kept clear_refs",
        timed_on_fresh<TALVEX::Monitor>(
            monitor_with(TALVEX::Monitor::Peak::each_step),
            [](TALVEX::Monitor& m, std::int64_t i) { keep(m.checkpoint(step_msg, stamp(i))); }));
    add("monitor_checkpoint_so_far", "Monitor::checkpoint, so_far: a pread of a kept status",
        timed_on_fresh<TALVEX::Monitor>(
            monitor_with(TALVEX::Monitor::Peak::so_far),
            [](TALVEX::Monitor& m, std::int64_t i) { keep(m.checkpoint(step_msg, stamp(i))); }));
    // A region boundary per operation: enters and leaves in turn, as a loop's region does.
    const auto boundary = [](TALVEX::Monitor& m, std::int64_t i) {
        if (m.open_regions() == 0) {
            m.enter(step_msg, stamp(i));
        } else {
            m.leave(stamp(i));
        }
    };
    add("monitor_enter_leave", "Monitor::enter or leave, no peak: one pread of a kept statm",
        timed_on_fresh<TALVEX::Monitor>(monitor_with(TALVEX::Monitor::Peak::none), boundary));
    add("monitor_enter_leave_each_step",
        "Monitor::enter or leave, each_step: a pread of a kept status, a kept clear_refs's write",
        timed_on_fresh<TALVEX::Monitor>(monitor_with(TALVEX::Monitor::Peak::each_step), boundary));
    add("monitor_enter_leave_so_far", "Monitor::enter or leave, so_far: a pread of a kept status",
        timed_on_fresh<TALVEX::Monitor>(monitor_with(TALVEX::Monitor::Peak::so_far), boundary));
    // The same, cold: right after the host streamed an array larger than the last-level cache.
    // A batch of a fixed few, since each streams the array first (some 10 ms).
    struct NoMonitor {};
    const auto nothing = [] { return std::make_unique<NoMonitor>(); };
    add("floor_kept_statm_cold", "one pread of a kept statm, right after streaming a large array",
        timed_cold<NoMonitor>(nothing, [](NoMonitor&, std::int64_t) { keep(pread_kept_statm()); }),
        0, cold_batch);
    add("floor_kept_status_reset_cold",
        "a kept status's pread and a kept clear_refs's write, right after streaming a large array",
        timed_cold<NoMonitor>(
            nothing, [](NoMonitor&, std::int64_t) { keep(pread_kept_status_and_reset()); }),
        0, cold_batch);
    add("monitor_checkpoint_cold",
        "Monitor::checkpoint, no peak, right after streaming a large array",
        timed_cold<TALVEX::Monitor>(
            monitor_with(TALVEX::Monitor::Peak::none),
            [](TALVEX::Monitor& m, std::int64_t i) { keep(m.checkpoint(step_msg, stamp(i))); }),
        0, cold_batch);
    add("monitor_checkpoint_each_step_cold",
        "Monitor::checkpoint, each_step, right after streaming a large array",
        timed_cold<TALVEX::Monitor>(
            monitor_with(TALVEX::Monitor::Peak::each_step),
            [](TALVEX::Monitor& m, std::int64_t i) { keep(m.checkpoint(step_msg, stamp(i))); }),
        0, cold_batch);
    add("monitor_checkpoint_so_far_cold",
        "Monitor::checkpoint, so_far, right after streaming a large array",
        timed_cold<TALVEX::Monitor>(
            monitor_with(TALVEX::Monitor::Peak::so_far),
            [](TALVEX::Monitor& m, std::int64_t i) { keep(m.checkpoint(step_msg, stamp(i))); }),
        0, cold_batch);
    add("monitor_enter_leave_so_far_cold", "Monitor::enter or leave, so_far, cold",
        timed_cold<TALVEX::Monitor>(monitor_with(TALVEX::Monitor::Peak::so_far), boundary), 0,
        cold_batch);
    add("monitor_enter_leave_cold", "Monitor::enter or leave, no peak, cold",
        timed_cold<TALVEX::Monitor>(monitor_with(TALVEX::Monitor::Peak::none), boundary), 0,
        cold_batch);
    add("monitor_enter_leave_each_step_cold", "Monitor::enter or leave, each_step, cold",
        timed_cold<TALVEX::Monitor>(monitor_with(TALVEX::Monitor::Peak::each_step), boundary), 0,
        cold_batch);
    // Following a cgroup limit: the usage file and the OOM kill count far from the limit,
    // memory.stat as well past half of it.
    const auto monitor_with_limit = [](double factor) {
        return [factor] {
            OwnLimit::get().set(factor);
            TALVEX::Monitor::Options options;
            options.limits = true;
            return std::make_unique<TALVEX::Monitor>("start", t0, options);
        };
    };
    const std::string limit_note = OwnLimit::get().ready()
                                       ? std::string("a cgroup limit bound over its own cgroup's")
                                       : "this machine's limit (" + OwnLimit::get().why() + ")";
    const auto checkpoint = [](TALVEX::Monitor& m, std::int64_t i) {
        keep(m.checkpoint(step_msg, stamp(i)));
    };
    add("monitor_checkpoint_limits_far",
        "Monitor::checkpoint, no peak, Options::limits at 8x the use: " + limit_note,
        timed_on_fresh<TALVEX::Monitor>(monitor_with_limit(8), checkpoint));
    add("monitor_checkpoint_limits_near",
        "Monitor::checkpoint, no peak, Options::limits at 1.5x the use (memory.stat read too)",
        timed_on_fresh<TALVEX::Monitor>(monitor_with_limit(1.5), checkpoint));
    add("monitor_checkpoint_limits_far_cold",
        "Monitor::checkpoint, no peak, Options::limits at 8x the use, after streaming 64 MiB",
        timed_cold_on_fresh<TALVEX::Monitor>(monitor_with_limit(8), checkpoint), 0, 100);
    add("monitor_checkpoint_limits_near_cold",
        "Monitor::checkpoint, no peak, Options::limits at 1.5x the use, after streaming 64 MiB",
        timed_cold_on_fresh<TALVEX::Monitor>(monitor_with_limit(1.5), checkpoint), 0, 100);
    add("monitor_call", "Monitor::operator(), no peak: a checkpoint and its report",
        timed_on_fresh<TALVEX::Monitor>(
            monitor_with(TALVEX::Monitor::Peak::none),
            [](TALVEX::Monitor& m, std::int64_t i) { keep(m(step_msg, stamp(i))); }));
    // The C interface over the same Monitor: what a handle, a C string and a status cost.
    add("capi_push", "talvex_push, measured, no peak: the C counterpart of Monitor::checkpoint",
        timed_on_fresh<CMonitor>([] { return std::make_unique<CMonitor>(); },
                                 [](CMonitor& m, std::int64_t i) {
                                     keep(talvex_push(m.handle, step_msg.c_str(), stamp_us(i), -1,
                                                      -1));
                                 }));
    add("capi_checkpoint",
        "talvex_checkpoint, measured, no peak, into the host's buffer: the C Monitor::operator()",
        timed_on_fresh<CMonitor>([] { return std::make_unique<CMonitor>(); },
                                 [](CMonitor& m, std::int64_t i) {
                                     std::size_t len = 0;
                                     keep(talvex_checkpoint(m.handle, step_msg.c_str(), stamp_us(i),
                                                            -1, -1, m.buf, sizeof m.buf, &len));
                                     keep(len);
                                 }));
    add("execmon_and_peak_each_step", "ExecMon checkpoint and a PeakUsage each_step checkpoint",
        timed_on_fresh<std::pair<ExecMon, TALVEX::PeakUsage>>(
            [] {
                return std::make_unique<std::pair<ExecMon, TALVEX::PeakUsage>>(
                    ExecMon("start", t0),
                    TALVEX::PeakUsage("start", TALVEX::PeakUsage::Reset::each_step));
            },
            [](std::pair<ExecMon, TALVEX::PeakUsage>& m, std::int64_t i) {
                keep(m.first(step_msg, stamp(i)));
                keep(m.second(step_msg));
            }));
    add("timekeeper_checkpoint", "TimeKeeper checkpoint alone",
        timed_on_fresh<TimeKeeper>(
            [] { return std::make_unique<TimeKeeper>("start", t0); },
            [](TimeKeeper& tk, std::int64_t i) { keep(tk(step_msg, stamp(i))); }));
    add("memusage_current", "MemUsage::current(): two statm reads, parsed", timed([](std::int64_t) {
            static const MemUsage mu("start", memusage(1, 1));
            keep(mu.current());
        }));
    add("probe_size", "memusage_size()",
        timed([](std::int64_t) { keep(TALVEX::memusage_size()); }));
    add("probe_resident", "memusage_resident()",
        timed([](std::int64_t) { keep(TALVEX::memusage_resident()); }));
    add("probe_shared", "memusage_shared()",
        timed([](std::int64_t) { keep(TALVEX::memusage_shared()); }));
    add("getrusage_self", "getrusage(RUSAGE_SELF): the peak resident size only",
        timed([](std::int64_t) {
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            keep(usage.ru_maxrss);
        }));
    add("glibc_mallinfo2", "mallinfo2(): the heap only",
        timed([](std::int64_t) { keep(::mallinfo2().uordblks); }));
#ifdef TALVEX_BENCH_HAVE_BOOST_TIMER
    add("boost_cpu_timer_format", "Boost.Timer: cpu_timer::elapsed() and format()",
        timed([](std::int64_t) {
            static boost::timer::cpu_timer timer;
            keep(timer.format());
        }));
#endif

    for (const std::int64_t events : {std::int64_t{1000}, std::int64_t{1000000}}) {
        const std::string n = events == 1000 ? "1k" : "1M";
        const double e = static_cast<double>(events);
        // At a million events one call is one batch; at a thousand the batch is calibrated.
        const std::int64_t fixed = events == 1000 ? 0 : 1;
        const auto summary_case = [&](const std::string& name, const std::string& what,
                                      double lines, auto body) {
            add(name + "/" + n, what,
                timed([events, body](std::int64_t) { keep(body(built_with(events))); }), lines,
                fixed);
        };
        summary_case("execmon_summary", "ExecMon::summary()", 2 * e,
                     [](const Built& b) { return b.library->summary(); });
        summary_case("minimal_summary", "the minimal monitor's combined summary", 2 * e,
                     [](const Built& b) { return b.minimal->summary(); });
        summary_case("timekeeper_summary", "TimeKeeper::summary()", e,
                     [](const Built& b) { return b.library->tk.summary(); });
        summary_case("minimal_time_summary", "the minimal monitor's time summary", e,
                     [](const Built& b) { return b.minimal->time_summary(); });
        summary_case("memusage_summary", "MemUsage::summary()", e,
                     [](const Built& b) { return b.library->mu.summary(); });
        summary_case("minimal_memory_summary", "the minimal monitor's memory summary", e,
                     [](const Built& b) { return b.minimal->memory_summary(); });
        if (events == 1000000) {
            // Allocate, touch and free as many bytes as the combined summary holds.
            add("fresh_pages/1M", "fresh-page floor: malloc, touch and free the summary's bytes",
                timed([](std::int64_t) {
                    static const std::size_t bytes = built_with(1000000).library->summary().size();
                    char* p = static_cast<char*>(std::malloc(bytes));
                    for (std::size_t at = 0; at < bytes; at += 4096) {
                        p[at] = 1;
                    }
                    keep(p[bytes / 2]);
                    std::free(p);
                }),
                2 * e, 1);
        }
    }

    for (const std::int64_t distinct : {std::int64_t{10}, std::int64_t{10000}}) {
        const std::string n = distinct == 10 ? "1M-10" : "1M-10k";
        const std::string of = " over 1,000,000 checkpoints of " +
                               std::string(distinct == 10 ? "10" : "10,000") + " messages";
        const auto phase_case = [&](const std::string& name, const std::string& what, auto body) {
            add(name + "/" + n, what + of,
                timed([distinct, body](std::int64_t) { keep(body(loop_with(distinct))); }), 1e6, 1);
            cases.back().unit = "checkpoint";
        };
        phase_case("phases", "TALVEX::phases()",
                   [](const ExecMon& m) { return TALVEX::phases(m).size(); });
        phase_case("minimal_phases", "the host's own totals: a hash map by message",
                   [](const ExecMon& m) { return minimal_phases(m).size(); });
        phase_case("one_pass", "one pass over both logs without a lookup",
                   [](const ExecMon& m) { return one_pass(m); });
    }
    // The regions' tree of a monitor of a million boundaries over 1,000 paths: one call a
    // batch, the monitor built once, before the first.
    add("monitor_regions_text/1M-1k",
        "Monitor::regions_text() over 1,000,000 boundaries of 1,000 paths, each_step",
        timed([](std::int64_t) { keep(regions_with(1000000).regions_text()); }), 0, 1);
    // One checkpoint of a monitor of 1,000 events, as text for people and as a record line.
    add("text_line", "the two report lines of one checkpoint, as ExecMon's call returns them",
        timed([](std::int64_t i) {
            const ExecMon& mon = *built_with(1000).library;
            const auto ind = static_cast<std::int32_t>(i % 1000);
            std::string text;
            text.reserve(192 + 2 * mon.tk.at(ind).second.size());
            text += "Time: ";
            mon.tk.append_line(text, ind);
            text += "\nMemory: ";
            mon.mu.append_line(text, ind);
            keep(text);
        }));
    add("record_line", "record_line() of the same checkpoint", timed([](std::int64_t i) {
            keep(TALVEX::record_line(*built_with(1000).library,
                                     static_cast<std::int32_t>(i % 1000)));
        }));

    add("index_operator/-1", "mu[-1] on a monitor of 1,000,000 events",
        timed([](std::int64_t) { keep(built_with(1000000).library->mu[-1]); }));
    add("index_operator/INT_MIN", "mu[INT_MIN] on a monitor of 1,000,000 events",
        timed([](std::int64_t) { keep(built_with(1000000).library->mu[INT_MIN]); }));
    return cases;
}

// ---- the byte-for-byte check ----------------------------------------------------------------

// The minimal monitor is only a yardstick if it writes what talvex writes.
bool same_text_as_minimal() {
    ExecMon lib("start", t0, figures(0));
    MinimalMonitor min("start", t0, figures(0));
    const memusage odd[] = {memusage(-0.0, 0.5), memusage(999999, 999999.5), memusage(1e6, -1e6),
                            memusage(123456.5, 1e-5), memusage(-999999, 4.9e-324)};
    for (std::int64_t i = 1; i < 3000; ++i) {
        const memusage f = i < 6 ? odd[i - 1] : figures(i);
        const std::string msg = i % 3 ? step_msg : "m" + std::to_string(i);
        const ptime t = stamp(i * (i % 5 == 0 ? -1 : 1) * 1000);
        if (lib(msg, t, f) != min.checkpoint(msg, t, f)) {
            std::fprintf(stderr, "talvex_bench: checkpoint %lld differs from the minimal monitor\n",
                         static_cast<long long>(i));
            return false;
        }
    }
    const Built& big = built_with(1000000);
    const bool same = lib.summary() == min.summary() && lib.tk.summary() == min.time_summary() &&
                      lib.mu.summary() == min.memory_summary() &&
                      big.library->summary() == big.minimal->summary();
    if (!same) {
        std::fprintf(stderr, "talvex_bench: a summary differs from the minimal monitor's\n");
    }
    return same;
}

// ---- heap per checkpoint ------------------------------------------------------------------

std::size_t heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct Heap {
    double per_checkpoint;
    double floor;
};

// The heap an ExecMon holds per checkpoint of 20-byte messages, against the least any monitor
// needs: one event in each log and two message copies.
Heap heap_per_checkpoint() {
    constexpr std::int64_t count = 1000000;
    std::vector<std::string> strings;
    strings.reserve(100000);
    const std::size_t base = heap_in_use();
    for (int i = 0; i < 100000; ++i) {
        strings.emplace_back(step_msg);
    }
    const double per_string = static_cast<double>(heap_in_use() - base) / 100000.0;
    strings = {};
    ::malloc_trim(0);
    const std::size_t before = heap_in_use();
    auto em = std::make_unique<ExecMon>(step_msg, t0, figures(0));
    for (std::int64_t i = 1; i < count; ++i) {
        (*em)(step_msg, stamp(i), figures(i));
    }
    const double per = static_cast<double>(heap_in_use() - before) / count;
    return {per, sizeof(TimeKeeper::event) + sizeof(MemUsage::event) + 2 * per_string};
}

// ---- running and reporting ----------------------------------------------------------------

double quantile(std::vector<double> v, double q) {
    if (v.empty()) {
        return std::nan("");
    }
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void calibrate(Case& c, double batch_ns) {
    if (c.fixed_batch > 0) {
        c.batch = c.fixed_batch;
        c.run(1); // warm up
        return;
    }
    std::int64_t n = 1;
    double ns = c.run(n);
    while (ns < batch_ns / 10 && n < (std::int64_t{1} << 30)) {
        n *= 4;
        ns = c.run(n);
    }
    c.batch = std::max<std::int64_t>(1, static_cast<std::int64_t>(batch_ns / (ns / n)));
}

struct Options {
    int rounds = 15;
    std::optional<std::regex> filter;
    double batch_ms = 10;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            o.rounds = std::atoi(arg.c_str() + 9);
        } else if (arg.rfind("--filter=", 0) == 0) {
            o.filter = std::regex(arg.substr(9));
        } else if (arg.rfind("--batch-ms=", 0) == 0) {
            o.batch_ms = std::atof(arg.c_str() + 11);
        } else {
            return std::nullopt;
        }
    }
    if (o.rounds < 1 || !(o.batch_ms > 0)) {
        return std::nullopt;
    }
    return o;
}

struct Goal {
    const char* what;
    const char* num;
    const char* den;
    double limit; // 0: for context, no limit
};

const Goal goals[] = {
    {"checkpoint with figures given / minimal monitor", "execmon_checkpoint_supplied",
     "minimal_checkpoint_supplied", 1.20},
    {"measured checkpoint / two statm reads (floor)", "execmon_checkpoint_measured",
     "floor_two_statm_reads", 1.10},
    {"ExecMon summary per line / minimal, 1k events", "execmon_summary/1k", "minimal_summary/1k",
     1.25},
    {"ExecMon summary per line / minimal, 1M events", "execmon_summary/1M", "minimal_summary/1M",
     1.25},
    {"TimeKeeper summary / minimal, 1k events", "timekeeper_summary/1k", "minimal_time_summary/1k",
     1.25},
    {"TimeKeeper summary / minimal, 1M events", "timekeeper_summary/1M", "minimal_time_summary/1M",
     1.25},
    {"MemUsage summary / minimal, 1k events", "memusage_summary/1k", "minimal_memory_summary/1k",
     1.25},
    {"MemUsage summary / minimal, 1M events", "memusage_summary/1M", "minimal_memory_summary/1M",
     1.25},
    {"peak checkpoint, each_step / measured checkpoint", "peak_checkpoint_each_step",
     "execmon_checkpoint_measured", 1.70},
    {"peak checkpoint, never / measured checkpoint", "peak_checkpoint_never",
     "execmon_checkpoint_measured", 1.70},
    {"record line / text line of the same checkpoint", "record_line", "text_line", 1.50},
    {"Monitor checkpoint, no peak / measured ExecMon checkpoint", "monitor_checkpoint",
     "execmon_checkpoint_measured", 0.20},
    {"Monitor checkpoint, each_step / measured ExecMon checkpoint", "monitor_checkpoint_each_step",
     "execmon_checkpoint_measured", 0.70},
    {"Monitor enter or leave / checkpoint, no peak", "monitor_enter_leave", "monitor_checkpoint",
     1.10},
    {"Monitor enter or leave / checkpoint, each_step", "monitor_enter_leave_each_step",
     "monitor_checkpoint_each_step", 1.10},
    {"Monitor enter or leave / checkpoint, so_far", "monitor_enter_leave_so_far",
     "monitor_checkpoint_so_far", 1.10},
    {"Monitor enter or leave / checkpoint, so_far, cold", "monitor_enter_leave_so_far_cold",
     "monitor_checkpoint_so_far_cold", 1.10},
    {"Monitor enter or leave / checkpoint, no peak, cold", "monitor_enter_leave_cold",
     "monitor_checkpoint_cold", 1.10},
    {"Monitor enter or leave / checkpoint, each_step, cold", "monitor_enter_leave_each_step_cold",
     "monitor_checkpoint_each_step_cold", 1.10},
    {"Monitor checkpoint with limits, far from the limit / without limits",
     "monitor_checkpoint_limits_far", "monitor_checkpoint", 2.50},
    {"Monitor checkpoint with limits, far from the limit / without limits, cold",
     "monitor_checkpoint_limits_far_cold", "monitor_checkpoint_cold", 2.50},
    {"(context) Monitor checkpoint with limits, past half the limit / without limits",
     "monitor_checkpoint_limits_near", "monitor_checkpoint", 0},
    {"(context) Monitor checkpoint with limits, past half the limit / without limits, cold",
     "monitor_checkpoint_limits_near_cold", "monitor_checkpoint_cold", 0},
    {"(context) Monitor checkpoint, no peak / its floor, a kept statm's pread",
     "monitor_checkpoint", "floor_kept_statm", 0},
    {"(context) Monitor checkpoint, each_step / its floor, a kept status's pread and reset",
     "monitor_checkpoint_each_step", "floor_kept_status_reset", 0},
    {"(context) that floor / measured ExecMon checkpoint", "floor_kept_status_reset",
     "execmon_checkpoint_measured", 0},
    {"(context) a kept statm's pread, cold / warm", "floor_kept_statm_cold", "floor_kept_statm", 0},
    {"(context) Monitor checkpoint, no peak, cold / its floor cold", "monitor_checkpoint_cold",
     "floor_kept_statm_cold", 0},
    {"(context) Monitor checkpoint, each_step, cold / its floor cold",
     "monitor_checkpoint_each_step_cold", "floor_kept_status_reset_cold", 0},
    {"(context) Monitor checkpoint, no peak, cold / warm", "monitor_checkpoint_cold",
     "monitor_checkpoint", 0},
    {"(context) Monitor checkpoint, each_step, cold / warm", "monitor_checkpoint_each_step_cold",
     "monitor_checkpoint_each_step", 0},
    {"talvex_push / Monitor::checkpoint, measured, no peak", "capi_push", "monitor_checkpoint",
     1.10},
    {"talvex_checkpoint / Monitor::operator(), measured, no peak", "capi_checkpoint",
     "monitor_call", 1.10},
    // The report is most of the difference: Monitor::checkpoint builds none.
    {"(context) talvex_checkpoint / Monitor::checkpoint, measured, no peak", "capi_checkpoint",
     "monitor_checkpoint", 0},
    {"(context) ExecMon + PeakUsage each_step / measured ExecMon checkpoint",
     "execmon_and_peak_each_step", "execmon_checkpoint_measured", 0},
    {"index INT_MIN / index -1", "index_operator/INT_MIN", "index_operator/-1", 1.20},
    {"phases / the host's own totals, 10 messages", "phases/1M-10", "minimal_phases/1M-10", 1.10},
    {"phases / the host's own totals, 10,000 messages", "phases/1M-10k", "minimal_phases/1M-10k",
     1.10},
    // Two statm reads against one read of status: each costs about one open, so this cannot go
    // far below 1 while a checkpoint takes its two figures in two reads.
    {"(context) measured checkpoint / direct read of status", "execmon_checkpoint_measured",
     "status_direct", 0},
    {"(context) measured checkpoint / ifstream+getline of status", "execmon_checkpoint_measured",
     "status_getline", 0},
#ifdef TALVEX_BENCH_HAVE_BOOST_TIMER
    {"(context) TimeKeeper checkpoint / Boost.Timer format()", "timekeeper_checkpoint",
     "boost_cpu_timer_format", 0},
#endif
    {"(context) fresh-page floor / ExecMon summary, 1M events", "fresh_pages/1M",
     "execmon_summary/1M", 0},
    {"(context) phases / one pass without lookups, 10 messages", "phases/1M-10", "one_pass/1M-10",
     0},
    {"(context) phases / one pass without lookups, 10,000 messages", "phases/1M-10k",
     "one_pass/1M-10k", 0},
};

// Goals on a case's own time rather than on a ratio: its median per call at most `ms`.
struct Budget {
    const char* what;
    const char* name;
    double ms;
};

const Budget budgets[] = {
    {"Monitor regions_text(), 1M boundaries over 1,000 paths", "monitor_regions_text/1M-1k", 10},
};

} // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--rounds=N] [--filter=REGEX] [--batch-ms=MS]\n", argv[0]);
        return 2;
    }
    const bool colour = ::isatty(STDOUT_FILENO) != 0;
    const char* green = colour ? "\033[32m" : "";
    const char* red = colour ? "\033[31m" : "";
    const char* plain = colour ? "\033[0m" : "";

    std::vector<Case> cases = make_cases();
    // A goal that names a case nobody defines would never be measured: refuse to run.
    for (const Goal& g : goals) {
        for (const char* name : {g.num, g.den}) {
            if (std::none_of(cases.begin(), cases.end(),
                             [&](const Case& c) { return c.name == name; })) {
                std::fprintf(stderr,
                             "talvex_bench: the goal \"%s\" names the case %s, which does "
                             "not exist\n",
                             g.what, name);
                return 1;
            }
        }
    }
    for (const Budget& b : budgets) {
        if (std::none_of(cases.begin(), cases.end(),
                         [&](const Case& c) { return c.name == b.name; })) {
            std::fprintf(stderr,
                         "talvex_bench: the goal \"%s\" names the case %s, which does not exist\n",
                         b.what, b.name);
            return 1;
        }
    }
    if (options->filter) {
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const Case& c) {
                                       return !std::regex_search(c.name, *options->filter);
                                   }),
                    cases.end());
    }
    if (!same_text_as_minimal()) {
        std::fprintf(stderr, "talvex_bench: refusing to run against a yardstick that writes "
                             "other text\n");
        return 1;
    }
    if (!same_phases_as_minimal()) {
        return 1;
    }
    const bool want_heap = !options->filter || std::regex_search("heap", *options->filter);
    std::optional<Heap> heap;
    if (want_heap) {
        heap = heap_per_checkpoint();
    }

    const double batch_ns = options->batch_ms * 1e6;
    for (Case& c : cases) {
        calibrate(c, batch_ns);
    }
    std::fprintf(stderr, "talvex_bench: %zu cases, %d rounds\n", cases.size(), options->rounds);
    for (int round = 0; round < options->rounds; ++round) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            Case& c = cases[(k + static_cast<std::size_t>(round)) % cases.size()];
            const long faults = minor_faults();
            const double ns = c.run(c.batch);
            c.ns_per_op.push_back(ns / static_cast<double>(c.batch));
            c.faults_per_op.push_back(static_cast<double>(minor_faults() - faults) /
                                      static_cast<double>(c.batch));
        }
    }

    std::map<std::string, const Case*> by_name;
    std::printf("\n| case | median | quartiles | what |\n|---|---:|---:|---|\n");
    for (const Case& c : cases) {
        by_name[c.name] = &c;
        const double median = quantile(c.ns_per_op, 0.5);
        const double q1 = quantile(c.ns_per_op, 0.25), q3 = quantile(c.ns_per_op, 0.75);
        if (c.lines_per_op > 0) {
            std::printf("| %s | %.1f ns per %s | %.1f to %.1f | %s; %.3f ms per call, %.0f "
                        "minor faults per call |\n",
                        c.name.c_str(), median / c.lines_per_op, c.unit.c_str(),
                        q1 / c.lines_per_op, q3 / c.lines_per_op, c.what.c_str(), median / 1e6,
                        quantile(c.faults_per_op, 0.5));
        } else {
            std::printf("| %s | %.1f ns | %.1f to %.1f | %s |\n", c.name.c_str(), median, q1, q3,
                        c.what.c_str());
        }
    }
    if (heap) {
        std::printf("| heap_per_checkpoint | %.1f B | | ExecMon heap per checkpoint, 20-byte "
                    "messages; floor %.1f B (two events and two message copies) |\n",
                    heap->per_checkpoint, heap->floor);
    }

    std::printf("\n| goal | median | quartiles | above the yardstick | limit | met |\n"
                "|---|---:|---:|---:|---:|---|\n");
    for (const Goal& g : goals) {
        const auto num = by_name.find(g.num);
        const auto den = by_name.find(g.den);
        const std::string limit = g.limit > 0 ? std::to_string(g.limit).substr(0, 4) + "x" : "";
        if (num == by_name.end() || den == by_name.end()) {
            std::printf("| %s | filtered out | | | %s | |\n", g.what, limit.c_str());
            continue;
        }
        std::vector<double> ratios, above;
        for (std::size_t r = 0; r < num->second->ns_per_op.size(); ++r) {
            const double a = num->second->ns_per_op[r] / std::max(1.0, num->second->lines_per_op);
            const double b = den->second->ns_per_op[r] / std::max(1.0, den->second->lines_per_op);
            ratios.push_back(a / b);
            above.push_back(a - b);
        }
        const double median = quantile(ratios, 0.5);
        const std::string per_unit =
            num->second->lines_per_op > 0 ? " per " + num->second->unit : std::string();
        const char* per = per_unit.c_str();
        if (g.limit > 0) {
            const bool met = median <= g.limit;
            std::printf("| %s | %.3fx | %.3f to %.3f | %+.1f ns%s | %s | %s%s%s |\n", g.what,
                        median, quantile(ratios, 0.25), quantile(ratios, 0.75),
                        quantile(above, 0.5), per, limit.c_str(), met ? green : red,
                        met ? "yes" : "NO", plain);
        } else {
            std::printf("| %s | %.3fx | %.3f to %.3f | %+.1f ns%s | | |\n", g.what, median,
                        quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(above, 0.5), per);
        }
    }
    for (const Budget& b : budgets) {
        const auto found = by_name.find(b.name);
        if (found == by_name.end()) {
            std::printf("| %s | filtered out | | | %g ms | |\n", b.what, b.ms);
            continue;
        }
        const std::vector<double>& ns = found->second->ns_per_op;
        const double median = quantile(ns, 0.5) / 1e6;
        const bool met = median <= b.ms;
        std::printf("| %s | %.3f ms | %.3f to %.3f | | %g ms | %s%s%s |\n", b.what, median,
                    quantile(ns, 0.25) / 1e6, quantile(ns, 0.75) / 1e6, b.ms, met ? green : red,
                    met ? "yes" : "NO", plain);
    }
    if (heap) {
        const double ratio = heap->per_checkpoint / heap->floor;
        const bool met = ratio <= 1.05;
        std::printf("| heap per checkpoint / floor, 20-byte messages | %.3fx | one measurement | "
                    "%+.1f B | 1.05x | %s%s%s |\n",
                    ratio, heap->per_checkpoint - heap->floor, met ? green : red,
                    met ? "yes" : "NO", plain);
    } else {
        std::printf("| heap per checkpoint / floor, 20-byte messages | filtered out | | | 1.05x | "
                    "|\n");
    }
    return 0;
}
