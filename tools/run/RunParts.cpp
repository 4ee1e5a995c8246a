#include "RunParts.hpp"

#include "detail/Lines.hpp"
#include "limits/LimitsReader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace talvex_run {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

double parse_interval(const std::string& text) {
    // A plain decimal: digits, at most one point, digits; no sign, exponent or hex.
    bool digit = false;
    bool point = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            digit = false;
            break;
        }
    }
    if (!digit) {
        throw UsageError("--interval takes seconds as a decimal number such as 0.25, not '" + text +
                         "'");
    }
    const double s = std::strtod(text.c_str(), nullptr);
    if (!(s >= min_interval_s && s <= max_interval_s)) {
        throw UsageError("--interval " + text + " is out of range: from 0.01 to 3600 seconds");
    }
    return s;
}

using TALVEX::detail::lines_of;

std::vector<std::string_view> fields_of(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = line.find(sep, at);
        if (end == std::string_view::npos) {
            out.push_back(line.substr(at));
            return out;
        }
        out.push_back(line.substr(at, end - at));
        at = end + 1;
        if (sep == ' ') {
            while (at < line.size() && line[at] == ' ') {
                ++at;
            }
        }
    }
}

// mountinfo escapes blanks and backslashes as \ooo.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto o = [&](std::size_t k) { return field[i + k] - '0'; };
            if (o(1) >= 0 && o(1) <= 7 && o(2) >= 0 && o(2) <= 7 && o(3) >= 0 && o(3) <= 7) {
                out += static_cast<char>(o(1) * 64 + o(2) * 8 + o(3));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool has_token(std::string_view list, std::string_view token) {
    for (const std::string_view t : fields_of(list, ',')) {
        if (t == token) {
            return true;
        }
    }
    return false;
}

std::uint64_t v1_no_limit_bytes() {
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) {
        page = 65536;
    }
    const auto p = static_cast<std::uint64_t>(page);
    return static_cast<std::uint64_t>(LONG_MAX) / p * p;
}

// The KiB of a limit file's text; +infinity for no limit ("max", v1's largest value); NaN
// where it does not read.
double limit_file_kib(const std::string& path, std::uint64_t no_limit) {
    std::string text;
    if (!read_text(path, text)) {
        return not_a_number;
    }
    if (starts_with(text, "max")) {
        return std::numeric_limits<double>::infinity();
    }
    const double kib = TALVEX::detail::parse_bytes_kib(text);
    if (no_limit != 0 && kib >= static_cast<double>(no_limit) / 1024.0) {
        return std::numeric_limits<double>::infinity();
    }
    return kib;
}

double file_kib(const std::string& path) {
    std::string text;
    return read_text(path, text) ? TALVEX::detail::parse_bytes_kib(text) : not_a_number;
}

std::int64_t stat_field(const std::string& path, std::string_view key) {
    std::string text;
    if (!read_text(path, text)) {
        return -1;
    }
    TALVEX::detail::FieldParser parser(key);
    parser.feed(text.data(), text.size());
    return parser.finish();
}

} // namespace

// -------------------------------------------------------------------------------------------
// Options

std::string usage() {
    return "usage: talvex-run [options] -- COMMAND [ARGS...]\n"
           "Runs COMMAND and writes its record: time, size and resident size of COMMAND and of\n"
           "every process it starts, the peak of each interval, and its memory limit.\n"
           "\n"
           "  -o, --output PATTERN  the record's file; %r the rank, %h the host, %p the pid,\n"
           "                        %% a percent sign (default talvex-run.%p.jsonl)\n"
           "  --interval SECONDS    a checkpoint every SECONDS, from 0.01 to 3600 (default 0.5)\n"
           "  --exact-peak          without a cgroup of its own, reset each process's mark from\n"
           "                        outside (lowers the maximum resident size that getrusage\n"
           "                        and /usr/bin/time then report inside the child)\n"
           "  --no-cgroup           never make a cgroup for the child\n"
           "  --label KEY=VALUE     a label of the record (run=ID, job=NAME), in order\n"
           "  --kill-tree           end the processes that outlive COMMAND\n"
           "  -h, --help            this text\n"
           "  --version             the version\n"
           "\n"
           "COMMAND finds a descriptor in TALVEX_MARK_FD: each line written to it is a\n"
           "checkpoint with that line as its message (echo loaded >&$TALVEX_MARK_FD).\n"
           "talvex-run exits with COMMAND's status, 128 + the signal that ended it.\n";
}

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    std::size_t i = 0;
    const auto value = [&](const std::string& name) -> std::string {
        if (i + 1 >= args.size()) {
            throw UsageError(name + " needs a value");
        }
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        std::string a = args[i];
        std::string inline_value;
        bool has_inline = false;
        if (starts_with(a, "--") && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_inline = true;
        }
        const auto take = [&](const std::string& name) {
            return has_inline ? inline_value : value(name);
        };
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-o" || a == "--output") {
            o.output = take(a);
            if (o.output.empty()) {
                throw UsageError(a + " needs a file name");
            }
        } else if (a == "--interval") {
            o.interval_s = parse_interval(take(a));
        } else if (a == "--exact-peak" && !has_inline) {
            o.exact_peak = true;
        } else if (a == "--no-cgroup" && !has_inline) {
            o.no_cgroup = true;
        } else if (a == "--kill-tree" && !has_inline) {
            o.kill_tree = true;
        } else if (a == "--label") {
            const std::string kv = take(a);
            const std::size_t eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) {
                throw UsageError("--label takes KEY=VALUE, not '" + kv + "'");
            }
            const std::string key = kv.substr(0, eq);
            for (const auto& l : o.labels) {
                if (l.first == key) {
                    throw UsageError("--label " + key + " is given twice");
                }
            }
            if (key == "command" || key == "host" || key == "rank") {
                throw UsageError("--label " + key + ": talvex-run writes that label itself");
            }
            o.labels.emplace_back(key, kv.substr(eq + 1));
        } else if ((a == "-h" || a == "--help") && !has_inline) {
            o.help = true;
            return o;
        } else if (a == "--version" && !has_inline) {
            o.version = true;
            return o;
        } else if (!a.empty() && a[0] == '-') {
            throw UsageError("unknown option " + args[i]);
        } else {
            break; // the command, without "--"
        }
    }
    o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                     args.end());
    if (o.command.empty()) {
        throw UsageError("no command given: talvex-run [options] -- COMMAND [ARGS...]");
    }
    return o;
}

std::string expand_output(const std::string& pattern, const std::string& rank,
                          const std::string& host, long pid) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        const char c = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (c == 'r') {
            out += rank.empty() ? "0" : rank;
        } else if (c == 'h') {
            out += host;
        } else if (c == 'p') {
            out += std::to_string(pid);
        } else if (c == '%') {
            out += '%';
        } else {
            throw UsageError("-o " + pattern + ": %" + std::string(c ? 1 : 0, c) +
                             " is not one of %r (rank), %h (host), %p (pid), %%");
        }
        ++i;
    }
    return out;
}

std::string launcher_rank(const std::function<const char*(const char*)>& get) {
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK", "SLURM_PROCID"}) {
        const char* v = get(name);
        if (v != nullptr && *v != '\0' && std::strspn(v, "0123456789") == std::strlen(v)) {
            return v;
        }
    }
    return "";
}

// -------------------------------------------------------------------------------------------
// Marks

void LineSplitter::feed(const char* data, std::size_t n, std::vector<std::string>& out) {
    const char* at = data;
    const char* const end = data + n;
    while (at < end) {
        const char* nl = static_cast<const char*>(std::memchr(at, '\n', end - at));
        const char* stop = nl != nullptr ? nl : end;
        // Never more than max_line bytes held: a longer line is cut there.
        while (static_cast<std::size_t>(stop - at) + m_part.size() >= max_line) {
            const std::size_t room = max_line - m_part.size();
            m_part.append(at, room);
            out.push_back(std::move(m_part));
            m_part.clear();
            at += room;
        }
        m_part.append(at, stop);
        if (nl == nullptr) {
            return;
        }
        out.push_back(std::move(m_part));
        m_part.clear();
        at = nl + 1;
    }
}

bool LineSplitter::finish(std::string& rest) {
    if (m_part.empty()) {
        return false;
    }
    rest = std::move(m_part);
    m_part.clear();
    return true;
}

// -------------------------------------------------------------------------------------------
// The tree

bool read_text(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

Tree::Tree(std::string proc) : m_proc(std::move(proc)) {
    const long page = ::sysconf(_SC_PAGESIZE);
    m_page_kib = page > 0 ? static_cast<double>(page) / 1024.0 : 4.0;
    const long tid = ::syscall(SYS_gettid);
    const std::string self =
        m_proc + "/" + std::to_string(::getpid()) + "/task/" + std::to_string(tid) + "/children";
    m_children = ::access(self.c_str(), R_OK) == 0;
}

// Calls `visit(name, text)` for every entry of the folder `folder` whose name is a number (a
// pid or a thread's id) with the text of its file `file`, where that can be read.
template <class Visit>
void for_each_numbered(const std::string& folder, const char* file, Visit visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    std::string text;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9' &&
            read_text(folder + "/" + e->d_name + "/" + file, text)) {
            visit(e->d_name, text);
        }
    }
    ::closedir(dir);
}

std::vector<pid_t> Tree::children_of(pid_t pid) const {
    std::vector<pid_t> out;
    for_each_numbered(m_proc + "/" + std::to_string(pid) + "/task", "children",
                      [&](const char*, const std::string& text) {
                          for (const std::string_view f : fields_of(text, ' ')) {
                              const long child = std::strtol(std::string(f).c_str(), nullptr, 10);
                              if (child > 0) {
                                  out.push_back(static_cast<pid_t>(child));
                              }
                          }
                      });
    return out;
}

std::vector<std::pair<pid_t, pid_t>> Tree::all_parents() const {
    std::vector<std::pair<pid_t, pid_t>> out;
    for_each_numbered(m_proc, "stat", [&](const char* name, const std::string& text) {
        // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size()) {
            return;
        }
        const long ppid = std::strtol(text.c_str() + close + 4, nullptr, 10);
        out.emplace_back(static_cast<pid_t>(std::atol(name)), static_cast<pid_t>(ppid));
    });
    return out;
}

std::vector<pid_t> Tree::descendants(pid_t parent) const {
    std::vector<pid_t> out;
    if (m_children) {
        std::vector<pid_t> queue = children_of(parent);
        std::size_t at = 0;
        out = queue;
        while (at < out.size()) {
            const std::vector<pid_t> more = children_of(out[at++]);
            out.insert(out.end(), more.begin(), more.end());
        }
        return out;
    }
    std::multimap<pid_t, pid_t> kids;
    for (const auto& [pid, ppid] : all_parents()) {
        kids.emplace(ppid, pid);
    }
    out.push_back(parent);
    for (std::size_t at = 0; at < out.size(); ++at) {
        const auto range = kids.equal_range(out[at]);
        for (auto it = range.first; it != range.second; ++it) {
            out.push_back(it->second);
        }
    }
    out.erase(out.begin());
    return out;
}

TreeFigures Tree::figures(const std::vector<pid_t>& pids) const {
    TreeFigures f;
    std::string text;
    for (const pid_t pid : pids) {
        if (!read_text(m_proc + "/" + std::to_string(pid) + "/statm", text) || text.empty()) {
            continue;
        }
        char* end = nullptr;
        const double size = std::strtod(text.c_str(), &end);
        const double resident = std::strtod(end, nullptr);
        if (size <= 0) {
            continue; // a zombie, whose memory is gone already: no process of the tree's figures
        }
        f.size_kib += size * m_page_kib;
        f.resident_kib += resident * m_page_kib;
        ++f.processes;
    }
    return f;
}

std::string Tree::command_of(pid_t pid) const {
    std::string text;
    if (!read_text(m_proc + "/" + std::to_string(pid) + "/cmdline", text)) {
        return "";
    }
    while (!text.empty() && text.back() == '\0') {
        text.pop_back();
    }
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// -------------------------------------------------------------------------------------------
// The child's limit

namespace {

struct Level {
    std::string dir;  // the folder
    std::string name; // the cgroup's path, as /proc/<pid>/cgroup names it
};

// The folders from the process's own cgroup up to its mount's root.
std::vector<Level> chain_of(const std::string& mount_point, const std::string& root,
                            const std::string& path) {
    std::vector<Level> out;
    if (!(path == root || root == "/" || starts_with(path, root + "/"))) {
        return out; // the cgroup is not under what this mount shows
    }
    std::string rel = root == "/" ? path : path.substr(root.size());
    std::string name = path;
    for (;;) {
        out.push_back({mount_point + (rel == "/" ? "" : rel), name.empty() ? "/" : name});
        if (rel.empty() || rel == "/" || name == root) {
            break;
        }
        rel = rel.substr(0, rel.rfind('/'));
        name = name.substr(0, name.rfind('/'));
        if (name.empty()) {
            name = "/";
        }
    }
    return out;
}

struct Candidate {
    double kib = not_a_number;
    double room = std::numeric_limits<double>::infinity();
};

} // namespace

ChildLimit find_child_limit(pid_t pid, const std::string& proc) {
    ChildLimit out;
    const std::string base = proc + "/" + std::to_string(pid);
    std::string cgroup_text;
    std::string mount_text;
    read_text(base + "/cgroup", cgroup_text);
    read_text(base + "/mountinfo", mount_text);
    std::string v2_path;
    std::string v1_path;
    bool have_v2 = false;
    bool have_v1 = false;
    for (const std::string_view line : lines_of(cgroup_text)) {
        const std::vector<std::string_view> f = fields_of(line, ':');
        if (f.size() < 3) {
            continue;
        }
        // The path may hold ':' itself: it is everything after the second one.
        const std::string path(line.substr(f[0].size() + f[1].size() + 2));
        if (f[0] == "0" && f[1].empty()) {
            v2_path = path;
            have_v2 = true;
        } else if (has_token(f[1], "memory")) {
            v1_path = path;
            have_v1 = true;
        }
    }
    std::vector<Level> chain;
    bool v2 = false;
    for (const std::string_view line : lines_of(mount_text)) {
        const std::vector<std::string_view> f = fields_of(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 7 || dash == f.end() || f.end() - dash < 4) {
            continue;
        }
        const std::string_view type = *(dash + 1);
        const std::string_view options = *(dash + 3);
        const std::string root = unescape(f[3]);
        const std::string point = unescape(f[4]);
        if (have_v1 && type == "cgroup" && has_token(options, "memory")) {
            chain = chain_of(point, root, v1_path);
            v2 = false;
            if (!chain.empty()) {
                break;
            }
        } else if (have_v2 && !have_v1 && type == "cgroup2") {
            chain = chain_of(point, root, v2_path);
            v2 = true;
            if (!chain.empty()) {
                break;
            }
        }
    }
    double best_room = std::numeric_limits<double>::infinity();
    double throttle_room = std::numeric_limits<double>::infinity();
    if (!chain.empty()) {
        out.memory_dir = chain.front().dir;
        out.v2 = v2;
        const std::uint64_t no_limit = v2 ? 0 : v1_no_limit_bytes();
        const char* const limit_file = v2 ? "memory.max" : "memory.limit_in_bytes";
        const char* const used_file = v2 ? "memory.current" : "memory.usage_in_bytes";
        std::size_t binding = chain.size();
        for (std::size_t k = 0; k < chain.size(); ++k) {
            const double kib = limit_file_kib(chain[k].dir + "/" + limit_file, no_limit);
            if (!std::isfinite(kib)) {
                if (v2) {
                    const double high = limit_file_kib(chain[k].dir + "/memory.high", 0);
                    const double used = file_kib(chain[k].dir + "/" + used_file);
                    if (std::isfinite(high) && high - used < throttle_room) {
                        throttle_room = high - used;
                        out.throttle_kib = high;
                    }
                }
                continue;
            }
            const double used = file_kib(chain[k].dir + "/" + used_file);
            const double room = kib - (std::isnan(used) ? 0.0 : used);
            if (room < best_room) {
                best_room = room;
                binding = k;
                out.limit_kib = kib;
                out.source = std::string("cgroup ") + (v2 ? "v2 " : "v1 ") + limit_file + " " +
                             chain[k].name;
                out.use = ChildLimit::Use::file;
                out.used_path = chain[k].dir + "/" + used_file;
                out.stat_path = chain[k].dir + "/memory.stat";
                out.inactive_key = v2 ? "inactive_file" : "total_inactive_file";
            }
        }
        if (binding < chain.size()) {
            if (v2) {
                out.oom_paths.push_back(chain[binding].dir + "/memory.events");
            } else {
                // v1 counts a kill only in the killed process's own cgroup.
                for (std::size_t k = 0; k <= binding; ++k) {
                    out.oom_paths.push_back(chain[k].dir + "/memory.oom_control");
                }
            }
        }
    }
    // The soft RLIMIT_AS of /proc/<pid>/limits: "Max address space  <soft>  <hard>  bytes".
    std::string limits_text;
    if (read_text(base + "/limits", limits_text)) {
        for (const std::string_view line : lines_of(limits_text)) {
            if (!starts_with(line, "Max address space")) {
                continue;
            }
            const std::vector<std::string_view> f =
                fields_of(line.substr(std::string_view("Max address space").size()), ' ');
            for (const std::string_view v : f) {
                if (v.empty()) {
                    continue;
                }
                if (v != "unlimited") {
                    const double kib = TALVEX::detail::parse_bytes_kib(v);
                    std::string statm;
                    double size = 0;
                    if (read_text(base + "/statm", statm)) {
                        size = std::strtod(statm.c_str(), nullptr) *
                               static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
                    }
                    if (std::isfinite(kib) && kib - size < best_room) {
                        best_room = kib - size;
                        out.limit_kib = kib;
                        out.source = "RLIMIT_AS";
                        out.use = ChildLimit::Use::address_space;
                        out.oom_paths.clear();
                    }
                }
                break;
            }
        }
    }
    return out;
}

std::int64_t read_oom_kills(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return -1;
    }
    std::int64_t sum = 0;
    std::string text;
    for (const std::string& p : paths) {
        if (!read_text(p, text)) {
            return -1;
        }
        const std::int64_t n = TALVEX::detail::parse_oom_kill(text);
        if (n < 0) {
            return -1;
        }
        sum += n;
    }
    return sum;
}

LimitUse read_limit_use(const ChildLimit& limit, double largest_size_kib) {
    LimitUse u;
    if (limit.use == ChildLimit::Use::address_space) {
        u.used_kib = u.raw_kib = largest_size_kib;
    } else if (limit.use == ChildLimit::Use::file) {
        u.raw_kib = u.used_kib = file_kib(limit.used_path);
        if (u.raw_kib > limit.limit_kib / 2 && !limit.stat_path.empty()) {
            const std::int64_t inactive = stat_field(limit.stat_path, limit.inactive_key);
            if (inactive >= 0) {
                u.used_kib = std::max(0.0, u.raw_kib - static_cast<double>(inactive) / 1024.0);
            }
        }
        u.oom_kills = read_oom_kills(limit.oom_paths);
    }
    return u;
}

// -------------------------------------------------------------------------------------------
// A cgroup of the child's own

bool PeakCgroup::make(const std::string& own_dir, bool v2, long tag, std::string& why) {
    if (own_dir.empty()) {
        why = "no memory cgroup was found";
        return false;
    }
    const std::string dir = own_dir + "/talvex-run." + std::to_string(tag);
    if (::mkdir(dir.c_str(), 0755) != 0) {
        why = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    m_dir = dir;
    m_v2 = v2;
    const std::string peak = dir + (v2 ? "/memory.peak" : "/memory.max_usage_in_bytes");
    m_peak_fd = ::open(peak.c_str(), O_RDWR | O_CLOEXEC);
    // The reset must work here: v2's memory.peak takes writes from Linux 6.12 on.
    if (m_peak_fd < 0 || ::pwrite(m_peak_fd, "0\n", 2, 0) < 0) {
        why = peak + " cannot be reset: " + std::strerror(errno);
        remove();
        return false;
    }
    return true;
}

bool PeakCgroup::enter(pid_t pid, std::string& why) {
    const std::string procs = m_dir + "/cgroup.procs";
    const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string text = std::to_string(pid) + "\n";
    const bool ok =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) {
        why = "cannot move the child into " + procs + ": " + std::strerror(errno);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

bool PeakCgroup::leave(pid_t pid) {
    if (m_dir.empty()) {
        return false;
    }
    const std::string procs = m_dir.substr(0, m_dir.rfind('/')) + "/cgroup.procs";
    const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string text = std::to_string(pid) + "\n";
    const bool ok =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

double PeakCgroup::take_peak() {
    if (m_peak_fd < 0) {
        return not_a_number;
    }
    char buf[64];
    const ssize_t got = ::pread(m_peak_fd, buf, sizeof buf - 1, 0);
    if (got <= 0) {
        return not_a_number;
    }
    const double kib =
        TALVEX::detail::parse_bytes_kib(std::string_view(buf, static_cast<std::size_t>(got)));
    if (::pwrite(m_peak_fd, "0\n", 2, 0) < 0) {
        return not_a_number;
    }
    return kib;
}

std::string PeakCgroup::events_path() const {
    return m_dir + (m_v2 ? "/memory.events" : "/memory.oom_control");
}

bool PeakCgroup::remove() {
    if (m_peak_fd >= 0) {
        ::close(m_peak_fd);
        m_peak_fd = -1;
    }
    if (m_dir.empty()) {
        return true;
    }
    const bool ok = ::rmdir(m_dir.c_str()) == 0;
    if (ok) {
        m_dir.clear();
    }
    return ok;
}

PeakCgroup::~PeakCgroup() {
    if (m_peak_fd >= 0) {
        ::close(m_peak_fd);
    }
}

bool oom_killed(int sig, std::int64_t kills_first, std::int64_t kills_end, double highest_kib,
                double limit_kib, bool cgroup_limit) {
    if (sig != SIGKILL) {
        return false;
    }
    if (kills_first >= 0 && kills_end > kills_first) {
        return true;
    }
    return cgroup_limit && std::isfinite(limit_kib) && highest_kib >= 0.97 * limit_kib;
}

std::string signal_name(int sig) {
    static const std::map<int, const char*> names = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"},
    };
    const auto it = names.find(sig);
    return it != names.end() ? it->second : std::to_string(sig);
}

} // namespace talvex_run
