#include <TALVEX/Limits.hpp>

#include "detail/Probe.hpp"
#include "limits/LimitsReader.hpp"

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

#include <fcntl.h>
#include <sys/resource.h>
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

// The lines of `text`, without their line breaks; a last line without one counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find(sep, at);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(at));
            return parts;
        }
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
}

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
    std::string root;  // the cgroup the mount shows at its mount point
    std::string point; // where it is mounted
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
            v2.push_back({unescape(fields[3]), unescape(fields[4])});
        } else if (type == "cgroup" && has_token(super, "memory")) {
            v1.push_back({unescape(fields[3]), unescape(fields[4])});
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

// Calls visit(cgroup path, directory) for the cgroup `path` and each ancestor that `m` shows,
// innermost first.
template <typename Visit>
void walk_up(const Mount& m, std::string path, Visit&& visit) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    for (;;) {
        visit(path, directory_of(m, path));
        if (path == m.root || path == "/") {
            return;
        }
        path = parent_of(path);
    }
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
    // Offers a limit of `kib` (infinite: none) counting `used_kib` (NaN: unknown) now.
    void offer(double kib, std::string&& source, double used_kib, std::string&& used_path,
               std::string&& oom_path, bool used_is_total_size) {
        if (!(kib < infinity)) {
            return;
        }
        const double room = std::isnan(used_kib) ? kib : kib - used_kib;
        if (found_ && !(room < room_)) {
            return;
        }
        found_ = true;
        room_ = room;
        files_.limit.kib = kib;
        files_.limit.source = std::move(source);
        files_.limit.used_kib = used_kib;
        files_.used_path = std::move(used_path);
        files_.oom_path = std::move(oom_path);
        files_.used_is_total_size = used_is_total_size;
    }
    bool found() const { return found_; }
    const LimitFiles& files() const { return files_; }
    LimitFiles& files() { return files_; }

private:
    bool found_ = false;
    double room_ = infinity;
    LimitFiles files_;
};

// The use in KiB from the byte count in file `path`, NaN if unreadable; `path` is cleared
// unless it could be read.
double read_used(std::string& path, std::string& text) {
    const double used = read_file(path, text) ? parse_bytes_kib(text) : not_a_number;
    if (std::isnan(used)) {
        path.clear();
    }
    return used;
}

// `path` if it holds an "oom_kill" line now, else "".
std::string oom_counter(std::string path, std::string& text) {
    if (!read_file(path, text) || parse_oom_kill(text) < 0) {
        path.clear();
    }
    return path;
}

void read_v2(const Mount& m, const std::string& path, Tightest& limit, Tightest& throttle) {
    // v2 writes "max" for no limit; every byte count is one.
    constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
    std::string text;
    walk_up(m, path, [&](const std::string& cgroup, const std::string& dir) {
        const double max =
            read_file(dir + "/memory.max", text) ? limit_kib(text, no_limit) : infinity;
        const double high =
            read_file(dir + "/memory.high", text) ? limit_kib(text, no_limit) : infinity;
        if (!(max < infinity) && !(high < infinity)) {
            return;
        }
        std::string used_path = dir + "/memory.current";
        const double used = read_used(used_path, text);
        if (high < infinity) {
            throttle.offer(high, "cgroup v2 memory.high " + cgroup, used, std::string(used_path),
                           std::string(), false);
        }
        if (max < infinity) {
            limit.offer(max, "cgroup v2 memory.max " + cgroup, used, std::move(used_path),
                        oom_counter(dir + "/memory.events", text), false);
        }
    });
}

void read_v1(const Mount& m, const std::string& path, Tightest& limit) {
    const std::uint64_t no_limit = v1_no_limit_bytes();
    std::string text;
    walk_up(m, path, [&](const std::string& cgroup, const std::string& dir) {
        const double memory =
            read_file(dir + "/memory.limit_in_bytes", text) ? limit_kib(text, no_limit) : infinity;
        const double memsw = read_file(dir + "/memory.memsw.limit_in_bytes", text)
                                 ? limit_kib(text, no_limit)
                                 : infinity;
        if (!(memory < infinity) && !(memsw < infinity)) {
            return;
        }
        const std::string oom_path = oom_counter(dir + "/memory.oom_control", text);
        if (memory < infinity) {
            std::string used_path = dir + "/memory.usage_in_bytes";
            const double used = read_used(used_path, text);
            limit.offer(memory, "cgroup v1 memory.limit_in_bytes " + cgroup, used,
                        std::move(used_path), std::string(oom_path), false);
        }
        if (memsw < infinity) {
            std::string used_path = dir + "/memory.memsw.usage_in_bytes";
            const double used = read_used(used_path, text);
            limit.offer(memsw, "cgroup v1 memory.memsw.limit_in_bytes " + cgroup, used,
                        std::move(used_path), std::string(oom_path), false);
        }
    });
}

void read_rlimit(Tightest& limit) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
        return;
    }
    // memusage_size() reads 0 only when /proc/self/statm cannot be read.
    const double size = memusage_size();
    limit.offer(static_cast<double>(rl.rlim_cur) / 1024.0, "RLIMIT_AS",
                size > 0 ? size : not_a_number, std::string(), std::string(), true);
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
        if (own.has_v2) {
            if (const Mount* m = mount_showing(v2_mounts, own.v2)) {
                read_v2(*m, own.v2, limit, throttle);
            }
        }
        if (own.has_v1) {
            if (const Mount* m = mount_showing(v1_mounts, own.v1)) {
                read_v1(*m, own.v1, limit);
            }
        }
    }
    read_rlimit(limit);

    LimitFiles files = std::move(limit.files());
    if (throttle.found()) {
        files.limit.throttle_kib = throttle.files().limit.kib;
        files.limit.throttle_source = throttle.files().limit.source;
    }
    files.limit.requested_kib = slurm_request_kib();
    return files;
}

} // namespace detail

MemoryLimit memory_limit() {
    return detail::find_limit_files().limit;
}

} // namespace TALVEX
