#include <TALVEX/Limits.hpp>

#include "detail/Lines.hpp"
#include "detail/Probe.hpp"
#include "detail/ProcFile.hpp"
#include "limits/LimitsReader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TALVEX {

namespace detail {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads the whole file `path` into `text`. False, with `text` empty, if it cannot be opened
// or read (absent, no permission, a directory).
bool read_file(const std::string& path, std::string& text) {
    text.clear();
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            text.clear();
            return false;
        }
        if (got == 0) {
            return true;
        }
        text.append(buf, static_cast<std::size_t>(got));
    }
}

using detail::lines_of;
using detail::split;

bool has_token(std::string_view list, std::string_view token) {
    for (const std::string_view t : split(list, ',')) {
        if (t == token) {
            return true;
        }
    }
    return false;
}

// A path field of /proc/self/mountinfo with its octal escapes ("\040" for a space, "\011",
// "\012", "\134") turned back into the bytes they stand for.
std::string unescape(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) |
                                            ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// Whether cgroup `path` lies at or below `root`, both absolute.
bool is_under(std::string_view path, std::string_view root) {
    if (root == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path.substr(0, root.size()) == root &&
           (path.size() == root.size() || path[root.size()] == '/');
}

struct Mount {
    std::string root;          // the cgroup the mount shows at its mount point
    std::string point;         // where it is mounted
    bool local_events = false; // cgroup2 mounted with memory_localevents
};

// The cgroup paths of this process from the text of /proc/self/cgroup: the unified
// hierarchy's ("0::<path>") and the v1 memory controller's ("<id>:...memory...:<path>").
struct OwnCgroups {
    bool has_v2 = false;
    std::string v2;
    bool has_v1 = false;
    std::string v1;
};

OwnCgroups own_cgroups(std::string_view text) {
    OwnCgroups own;
    for (const std::string_view line : lines_of(text)) {
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) {
            continue;
        }
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (path.empty() || path[0] != '/') {
            continue;
        }
        if (id == "0" && controllers.empty()) {
            own.has_v2 = true;
            own.v2 = std::string(path);
        } else if (has_token(controllers, "memory")) {
            own.has_v1 = true;
            own.v1 = std::string(path);
        }
    }
    return own;
}

// The cgroup mounts of /proc/self/mountinfo: every cgroup2 mount, and every v1 mount of the
// memory controller. A line reads
//   <id> <parent> <major:minor> <root> <mount point> <options> [<optional>...] - <type>
//   <source> <super options>
// and a v1 mount names its controllers among its super options ("rw,memory").
void cgroup_mounts(std::string_view text, std::vector<Mount>& v2, std::vector<Mount>& v1) {
    for (const std::string_view line : lines_of(text)) {
        const std::vector<std::string_view> fields = split(line, ' ');
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") {
            ++dash;
        }
        if (dash + 1 >= fields.size()) {
            continue;
        }
        const std::string_view type = fields[dash + 1];
        const std::string_view super = dash + 3 < fields.size() ? fields[dash + 3] : "";
        if (type == "cgroup2") {
            v2.push_back(
                {unescape(fields[3]), unescape(fields[4]), has_token(super, "memory_localevents")});
        } else if (type == "cgroup" && has_token(super, "memory")) {
            v1.push_back({unescape(fields[3]), unescape(fields[4]), false});
        }
    }
}

// Of `mounts`, the one that shows `path` with the most of its ancestors (the shortest root
// above it), or nullptr if none shows it.
const Mount* mount_showing(const std::vector<Mount>& mounts, std::string_view path) {
    const Mount* best = nullptr;
    for (const Mount& m : mounts) {
        if (!m.root.empty() && m.root[0] == '/' && is_under(path, m.root) &&
            (best == nullptr || m.root.size() < best->root.size())) {
            best = &m;
        }
    }
    return best;
}

// The directory of cgroup `path` under mount `m`, which shows it.
std::string directory_of(const Mount& m, const std::string& path) {
    std::string dir = m.point;
    std::string_view rel = path;
    if (m.root != "/") {
        rel.remove_prefix(m.root.size());
    }
    if (!dir.empty() && dir.back() == '/' && !rel.empty()) {
        rel.remove_prefix(1);
    }
    if (rel != "/") {
        dir.append(rel);
    }
    return dir;
}

// The cgroup above `path`.
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// A cgroup of the chain from this process's own cgroup up to the highest one a mount shows:
// its name as /proc/self/cgroup names it, and its directory.
struct Level {
    std::string name;
    std::string dir;
};

// The chain of cgroup `path` and each ancestor that `m` shows, innermost first.
std::vector<Level> chain_under(const Mount& m, std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    std::vector<Level> chain;
    for (;;) {
        chain.push_back({path, directory_of(m, path)});
        if (path == m.root || path == "/") {
            return chain;
        }
        path = parent_of(path);
    }
}

// k if `root` is "/.." k times over (k >= 1), else 0. Inside a cgroup namespace a mount made
// outside it shows its root relative to the namespace's root: the hierarchy's root, k levels
// above, reads "/../..", while /proc/self/cgroup names the namespace's root "/".
std::size_t levels_above(std::string_view root) {
    std::size_t k = 0;
    while (root.substr(0, 3) == "/..") {
        root.remove_prefix(3);
        ++k;
    }
    return root.empty() ? k : 0;
}

// Whether the cgroup.procs text lists `pid` on a line of its own.
bool lists_pid(std::string_view procs, std::string_view pid) {
    for (const std::string_view line : lines_of(procs)) {
        if (line == pid) {
            return true;
        }
    }
    return false;
}

// The directories `depth` levels below `dir` (a cgroup tree holds nothing but directories of
// cgroups besides its files), at most `budget` of them in all.
void directories_at(const std::string& dir, std::size_t depth, std::vector<std::string>& out,
                    std::size_t& budget) {
    if (depth == 0) {
        out.push_back(dir);
        return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    std::vector<std::string> subs;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == ".." || budget == 0) {
            continue;
        }
        std::string sub = dir + "/" + e->d_name;
        struct stat st {};
        if (e->d_type == DT_DIR ||
            (e->d_type == DT_UNKNOWN && ::stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            --budget;
            subs.push_back(std::move(sub));
        }
    }
    ::closedir(d);
    for (const std::string& sub : subs) {
        directories_at(sub, depth - 1, out, budget);
    }
}

// The chain of cgroup `path` (as /proc/self/cgroup names it inside a cgroup namespace) under
// mount `m`, whose root is the hierarchy's root `k` levels above the namespace's root. Those two
// files give the namespace root's depth only, not its name: it is the cgroup at that depth
// below which `path` is the one whose cgroup.procs lists this process. cgroup.procs lists each
// process by its pid in the reader's pid namespace, and 0 for a process that namespace cannot
// see; pids are unique within a namespace and never 0, so getpid() matches this process's own
// cgroup and no other, inside a pid namespace too. No match, or more than one (which no kernel
// gives), finds nothing. Above the namespace's root the cgroups are named as the kernel names
// them from inside it: "/..", "/../..".
std::vector<Level> chain_in_namespace(const Mount& m, const std::string& path, std::size_t k) {
    std::string rel = path;
    while (!rel.empty() && rel.back() == '/') {
        rel.pop_back();
    }
    std::string point = m.point;
    while (point.size() > 1 && point.back() == '/') {
        point.pop_back();
    }
    std::vector<std::string> candidates;
    std::size_t budget = 100000; // directories listed at most: the search runs once
    directories_at(point, k, candidates, budget);
    const std::string pid = std::to_string(::getpid());
    std::string text;
    const std::string* found = nullptr;
    for (const std::string& dir : candidates) {
        if (read_file(dir + rel + "/cgroup.procs", text) && lists_pid(text, pid)) {
            if (found != nullptr) {
                return {};
            }
            found = &dir;
        }
    }
    if (found == nullptr) {
        return {};
    }
    std::vector<Level> chain;
    std::string name = rel.empty() ? std::string("/") : rel;
    for (;;) {
        std::string dir = *found;
        if (name != "/") {
            dir += name;
        }
        chain.push_back({name, std::move(dir)});
        if (name == "/") {
            break;
        }
        name = parent_of(name);
    }
    std::string dir = *found;
    std::string above;
    for (std::size_t i = 0; i < k; ++i) {
        dir.erase(dir.rfind('/'));
        above += "/..";
        chain.push_back({above, dir.empty() ? std::string("/") : dir});
    }
    return chain;
}

// The chain of cgroup `path` from the mounts of its hierarchy: through a mount made outside
// this process's cgroup namespace where there is one (it shows the ancestors above the
// namespace's root too), else through the mount that shows the most ancestors of `path`. Sets
// `mount` to the mount read; an empty chain when none shows it.
std::vector<Level> chain_of(const std::vector<Mount>& mounts, const std::string& path,
                            const Mount*& mount) {
    mount = nullptr;
    std::vector<Level> best;
    std::size_t deepest = 0;
    for (const Mount& m : mounts) {
        const std::size_t k = levels_above(m.root);
        if (k > deepest) {
            std::vector<Level> chain = chain_in_namespace(m, path, k);
            if (!chain.empty()) {
                deepest = k;
                mount = &m;
                best = std::move(chain);
            }
        }
    }
    if (mount != nullptr) {
        return best;
    }
    if (const Mount* m = mount_showing(mounts, path)) {
        mount = m;
        return chain_under(*m, path);
    }
    return {};
}

// The smallest v1 figure that means "no limit" on this machine: the kernel's page counter
// maximum, LONG_MAX / page size, in bytes. Without a page size, that of 64 KiB pages, the
// largest common one, whose value lies below those of smaller pages.
std::uint64_t v1_no_limit_bytes() {
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) {
        page = 65536;
    }
    const auto p = static_cast<std::uint64_t>(page);
    return static_cast<std::uint64_t>(LONG_MAX) / p * p;
}

// The limit in the text of a memory.max, memory.high or v1 limit file, in KiB: +infinity for
// "max", for v1 figures of at least `no_limit` bytes and for a text that is no byte count.
double limit_kib(std::string_view text, std::uint64_t no_limit) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return infinity;
    }
    std::uint64_t bytes = 0;
    const char* const last = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), last, bytes);
    if (r.ec != std::errc() || r.ptr != last || bytes >= no_limit) {
        return infinity;
    }
    return static_cast<double>(bytes) / 1024.0;
}

// The limit with the least room left so far.
class Tightest {
public:
    // Offers `files`, a limit of `files.limit.kib` (infinite: none) counting
    // `files.limit.used_kib` (NaN: unknown) now.
    void offer(LimitFiles&& files) {
        const double kib = files.limit.kib;
        if (!(kib < infinity)) {
            return;
        }
        const double used_kib = files.limit.used_kib;
        const double room = std::isnan(used_kib) ? kib : kib - used_kib;
        if (found_ && !(room < room_)) {
            return;
        }
        found_ = true;
        room_ = room;
        files_ = std::move(files);
    }
    bool found() const { return found_; }
    const LimitFiles& files() const { return files_; }
    LimitFiles& files() { return files_; }

private:
    bool found_ = false;
    double room_ = infinity;
    LimitFiles files_;
};

// The number of the field `key` of the file `path`, as FieldParser reads it, or -1.
std::int64_t read_field(const std::string& path, std::string_view key, std::string& text) {
    if (!read_file(path, text)) {
        return -1;
    }
    FieldParser parser(key);
    parser.feed(text.data(), text.size());
    return parser.finish();
}

// A cgroup limit of `kib` named `source`, its use counted in `used_path`, its working set
// the use less the `inactive_key` line of `stat_path`, and its OOM kills in `oom_paths`.
LimitFiles cgroup_limit(double kib, std::string&& source, std::string&& used_path,
                        const std::string& stat_path, const char* inactive_key,
                        const std::vector<std::string>& oom_paths, std::string& text) {
    LimitFiles files;
    files.limit.kib = kib;
    files.limit.source = std::move(source);
    const double raw = read_file(used_path, text) ? parse_bytes_kib(text) : not_a_number;
    if (std::isnan(raw)) {
        return files;
    }
    files.use = LimitFiles::Use::file;
    files.used_path = std::move(used_path);
    files.limit.used_kib = raw;
    const std::int64_t inactive = read_field(stat_path, inactive_key, text);
    if (inactive >= 0) {
        files.stat_path = stat_path;
        files.inactive_key = inactive_key;
        files.limit.used_kib = std::max(0.0, raw - static_cast<double>(inactive) / 1024.0);
    }
    files.oom_paths = oom_paths;
    return files;
}

// Whether file `path` holds an "oom_kill" line now.
bool counts_oom_kills(const std::string& path, std::string& text) {
    return read_file(path, text) && parse_oom_kill(text) >= 0;
}

void read_v2(const std::vector<Level>& chain, bool local_events, Tightest& limit,
             Tightest& throttle) {
    // v2 writes "max" for no limit; every byte count is one.
    constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
    std::string text;
    // The OOM kill files of the chain so far that count locally: memory.events.local, or under
    // memory_localevents memory.events itself where a kernel has no local file.
    std::vector<std::string> local_files;
    for (const Level& level : chain) {
        const std::string& dir = level.dir;
        if (local_events) {
            if (counts_oom_kills(dir + "/memory.events.local", text)) {
                local_files.push_back(dir + "/memory.events.local");
            } else if (counts_oom_kills(dir + "/memory.events", text)) {
                local_files.push_back(dir + "/memory.events");
            }
        }
        const double max =
            read_file(dir + "/memory.max", text) ? limit_kib(text, no_limit) : infinity;
        const double high =
            read_file(dir + "/memory.high", text) ? limit_kib(text, no_limit) : infinity;
        if (!(max < infinity) && !(high < infinity)) {
            continue;
        }
        if (high < infinity) {
            LimitFiles h =
                cgroup_limit(high, "cgroup v2 memory.high " + level.name, dir + "/memory.current",
                             dir + "/memory.stat", "inactive_file", {}, text);
            throttle.offer(std::move(h));
        }
        if (max < infinity) {
            // memory.events counts the kills of the cgroup and its descendants, unless the
            // hierarchy is mounted to count them locally.
            std::vector<std::string> oom;
            if (local_events) {
                oom = local_files;
            } else if (counts_oom_kills(dir + "/memory.events", text)) {
                oom.push_back(dir + "/memory.events");
            }
            limit.offer(cgroup_limit(max, "cgroup v2 memory.max " + level.name,
                                     dir + "/memory.current", dir + "/memory.stat", "inactive_file",
                                     oom, text));
        }
    }
}

void read_v1(const std::vector<Level>& chain, Tightest& limit) {
    const std::uint64_t no_limit = v1_no_limit_bytes();
    std::string text;
    // v1 counts a kill in the killed process's cgroup only: the chain's files add up.
    std::vector<std::string> oom;
    for (const Level& level : chain) {
        const std::string& dir = level.dir;
        if (counts_oom_kills(dir + "/memory.oom_control", text)) {
            oom.push_back(dir + "/memory.oom_control");
        }
        const double memory =
            read_file(dir + "/memory.limit_in_bytes", text) ? limit_kib(text, no_limit) : infinity;
        const double memsw = read_file(dir + "/memory.memsw.limit_in_bytes", text)
                                 ? limit_kib(text, no_limit)
                                 : infinity;
        if (memory < infinity) {
            limit.offer(cgroup_limit(memory, "cgroup v1 memory.limit_in_bytes " + level.name,
                                     dir + "/memory.usage_in_bytes", dir + "/memory.stat",
                                     "total_inactive_file", oom, text));
        }
        if (memsw < infinity) {
            limit.offer(cgroup_limit(memsw, "cgroup v1 memory.memsw.limit_in_bytes " + level.name,
                                     dir + "/memory.memsw.usage_in_bytes", dir + "/memory.stat",
                                     "total_inactive_file", oom, text));
        }
    }
}

// VmData of an open /proc/self/status, in KiB; NaN if it cannot be read.
double read_data_size(int fd) noexcept {
    const std::int64_t kib = pread_field(fd, "VmData:");
    return kib < 0 ? not_a_number : static_cast<double>(kib);
}

double data_size_kib() {
    const FileDescriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    return fd.get() < 0 ? not_a_number : read_data_size(fd.get());
}

void read_rlimits(Tightest& limit) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        // memusage_size() reads 0 only when /proc/self/statm cannot be read.
        const double size = memusage_size();
        LimitFiles files;
        files.limit.kib = static_cast<double>(rl.rlim_cur) / 1024.0;
        files.limit.source = "RLIMIT_AS";
        files.limit.used_kib = size > 0 ? size : not_a_number;
        files.use = LimitFiles::Use::total_size;
        limit.offer(std::move(files));
    }
    // The kernel holds RLIMIT_DATA against the private writable mappings, VmData (statm's
    // data field counts the stack as well).
    if (::getrlimit(RLIMIT_DATA, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        LimitFiles files;
        files.limit.kib = static_cast<double>(rl.rlim_cur) / 1024.0;
        files.limit.source = "RLIMIT_DATA";
        files.limit.used_kib = data_size_kib();
        files.use =
            std::isnan(files.limit.used_kib) ? LimitFiles::Use::none : LimitFiles::Use::data_size;
        limit.offer(std::move(files));
    }
}

// The MiB of a Slurm variable holding a positive whole number, or NaN.
double slurm_figure(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return not_a_number;
    }
    const std::string_view text(value);
    std::uint64_t n = 0;
    const char* const last = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), last, n);
    if (text.empty() || text[0] < '0' || text[0] > '9' || r.ec != std::errc() || r.ptr != last ||
        n == 0) {
        return not_a_number;
    }
    return static_cast<double>(n);
}

double slurm_request_kib() {
    const double per_node = slurm_figure("SLURM_MEM_PER_NODE");
    if (!std::isnan(per_node)) {
        return per_node * 1024.0;
    }
    return slurm_figure("SLURM_MEM_PER_CPU") * slurm_figure("SLURM_CPUS_ON_NODE") * 1024.0;
}

} // namespace

LimitFiles find_limit_files() {
    Tightest limit;
    Tightest throttle;
    std::string text;
    if (read_file("/proc/self/cgroup", text)) {
        const OwnCgroups own = own_cgroups(text);
        std::vector<Mount> v2_mounts;
        std::vector<Mount> v1_mounts;
        if ((own.has_v2 || own.has_v1) && read_file("/proc/self/mountinfo", text)) {
            cgroup_mounts(text, v2_mounts, v1_mounts);
        }
        const Mount* m = nullptr;
        if (own.has_v2) {
            const std::vector<Level> chain = chain_of(v2_mounts, own.v2, m);
            if (!chain.empty()) {
                read_v2(chain, m->local_events, limit, throttle);
            }
        }
        if (own.has_v1) {
            const std::vector<Level> chain = chain_of(v1_mounts, own.v1, m);
            if (!chain.empty()) {
                read_v1(chain, limit);
            }
        }
    }
    read_rlimits(limit);

    LimitFiles files = std::move(limit.files());
    if (throttle.found()) {
        files.limit.throttle_kib = throttle.files().limit.kib;
        files.limit.throttle_source = throttle.files().limit.source;
    }
    files.limit.requested_kib = slurm_request_kib();
    return files;
}

std::int64_t pread_field(int fd, std::string_view key) noexcept {
    if (fd < 0) {
        return -1;
    }
    FieldParser parser(key);
    feed_windows(fd, parser);
    return parser.finish();
}

} // namespace detail

MemoryLimit memory_limit() {
    return detail::find_limit_files().limit;
}

} // namespace TALVEX
