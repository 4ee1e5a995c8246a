#ifndef TALVEX_TOOLS_RUN_RUNPARTS_HPP
#define TALVEX_TOOLS_RUN_RUNPARTS_HPP

// The parts of talvex-run that do not run a child: its options, the output's name, the lines
// of the mark descriptor, the process tree under it, and the memory limit that binds a process
// other than itself (memory_limit() reads only the caller's own). Kept apart from main.cpp so
// that the tests can drive each one over fixtures.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace talvex_run {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

/// A command line that talvex-run refuses (exit status 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Where the peak of each interval is taken from.
enum class PeakFrom {
    automatic, ///< a cgroup of the child's own where one can be made, else sampled
    marks,     ///< --exact-peak: each process's mark, reset from outside after each reading
    samples,   ///< the tree's resident size at each checkpoint
};

struct Options {
    double interval_s = 0.5;
    bool exact_peak = false; ///< --exact-peak
    bool no_cgroup = false;  ///< --no-cgroup: never make a cgroup for the child
    bool kill_tree = false;  ///< --kill-tree
    bool help = false;
    bool version = false;
    std::string output = "talvex-run.%p.jsonl";
    std::vector<std::pair<std::string, std::string>> labels; ///< --label KEY=VALUE, in order
    std::vector<std::string> command;
};

constexpr double min_interval_s = 0.01;
constexpr double max_interval_s = 3600.0;

/// The options of `args` (argv without the program's name). Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

/// The usage text.
std::string usage();

/// The output's name from its pattern: %r the rank ("0" where no launcher gives one), %h the
/// host, %p the pid, %% a percent sign. Throws UsageError for any other % sequence.
std::string expand_output(const std::string& pattern, const std::string& rank,
                          const std::string& host, long pid);

/// The rank a launcher gives its process, from the environment: Open MPI
/// (OMPI_COMM_WORLD_RANK), PMIx (PMIX_RANK), MPICH and Intel MPI (PMI_RANK), Slurm
/// (SLURM_PROCID), in that order; empty when none does.
std::string launcher_rank(const std::function<const char*(const char*)>& get);

/// Splits what arrives on the mark descriptor into lines. A line is cut at max_line bytes
/// (the rest is the next line), so that a writer that never ends its line cannot make the
/// wrapper hold its memory.
class LineSplitter {
public:
    static constexpr std::size_t max_line = 64 * 1024;
    /// Appends the lines completed by `n` more bytes to `out`, without their "\n".
    void feed(const char* data, std::size_t n, std::vector<std::string>& out);
    /// The partial line left when every writer has closed the descriptor, if any.
    bool finish(std::string& rest);

private:
    std::string m_part;
};

/// The figures of the process tree at one moment.
struct TreeFigures {
    double size_kib = 0;     ///< total size, summed over the processes
    double resident_kib = 0; ///< resident size, summed
    int processes = 0;       ///< processes whose figures were read
};

/// Reads the processes under a parent through /proc.
class Tree {
public:
    /// `proc`: the procfs mount (tests give another).
    explicit Tree(std::string proc = "/proc");
    /// Every descendant of `parent` (not `parent` itself), parents before their children.
    std::vector<pid_t> descendants(pid_t parent) const;
    /// The summed figures of `pids` (statm); a process gone meanwhile, or a zombie, is left
    /// out.
    TreeFigures figures(const std::vector<pid_t>& pids) const;
    /// Whether /proc/<pid>/task/<tid>/children is used (else every /proc/<pid>/stat is read).
    bool uses_children_files() const { return m_children; }
    /// The first line of /proc/<pid>/cmdline with its NULs as spaces; "" when unreadable.
    std::string command_of(pid_t pid) const;

private:
    std::vector<pid_t> children_of(pid_t pid) const;
    std::vector<std::pair<pid_t, pid_t>> all_parents() const;
    std::string m_proc;
    bool m_children = false;
    double m_page_kib = 4;
};

/// Reads a whole small file; false when it cannot be opened or read.
bool read_text(const std::string& path, std::string& text);

/// The binding memory limit of another process, found from its /proc/<pid>/cgroup,
/// /proc/<pid>/mountinfo and /proc/<pid>/limits.
struct ChildLimit {
    enum class Use { none, file, address_space };
    double limit_kib = not_a_number; ///< NaN without a limit
    std::string source; ///< as memory_limit() names it ("cgroup v1 memory.limit_in_bytes /a")
    double throttle_kib =
        not_a_number; ///< cgroup v2 memory.high with the least room, NaN without one
    Use use = Use::none;
    std::string used_path;              ///< with Use::file
    std::string stat_path;              ///< the binding cgroup's memory.stat
    std::string inactive_key;           ///< its reclaimable page cache line
    std::vector<std::string> oom_paths; ///< files whose oom_kill counts add up
    std::string memory_dir; ///< the process's own memory cgroup folder, empty where none
    bool v2 = false;        ///< whether memory_dir is in a cgroup v2 hierarchy
};

/// The limit that binds `pid`, the one with the least room left. `proc` as for Tree.
ChildLimit find_child_limit(pid_t pid, const std::string& proc = "/proc");

/// What a limit counts now.
struct LimitUse {
    double used_kib = not_a_number; ///< the working set past half the limit, else the raw use
    double raw_kib = not_a_number;
    std::int64_t oom_kills = -1; ///< -1 where none can be read
};

/// Reads the use of `limit`; `largest_size_kib` is the use of RLIMIT_AS (the largest process).
LimitUse read_limit_use(const ChildLimit& limit, double largest_size_kib);

/// The sum of the oom_kill counts of `paths`, -1 when there are none or one fails.
std::int64_t read_oom_kills(const std::vector<std::string>& paths);

/// A memory cgroup made for the child, below the wrapper's own, whose mark is read and reset
/// every interval: the whole tree's peak, without touching any process's own figures.
class PeakCgroup {
public:
    /// Tries to make one below the memory cgroup `own_dir` (v2: `v2`); `why` says why not.
    bool make(const std::string& own_dir, bool v2, long tag, std::string& why);
    /// Moves `pid` into it.
    bool enter(pid_t pid, std::string& why);
    /// The peak since the last reset (KiB), then resets it; NaN where it cannot be read.
    double take_peak();
    /// Its folder.
    const std::string& dir() const { return m_dir; }
    /// Its OOM kill count file.
    std::string events_path() const;
    /// Moves `pid` back into the cgroup it was made below (a process that outlives the
    /// command goes on where talvex-run was, so that its cgroup can be removed).
    bool leave(pid_t pid);
    /// Removes it (only once it is empty). Returns false where it could not.
    bool remove();
    ~PeakCgroup();

private:
    std::string m_dir;
    bool m_v2 = false;
    int m_peak_fd = -1;
};

/// Whether the kernel's OOM killer ended a child that `sig` ended (0: it exited): its
/// limit's OOM kill count rose from `kills_first` to `kills_end` (-1 where unread), or it was
/// SIGKILLed with `highest_kib`, the highest use of its cgroup limit `limit_kib` last seen,
/// within 3% of that limit (where the count cannot be read, or counts elsewhere).
bool oom_killed(int sig, std::int64_t kills_first, std::int64_t kills_end, double highest_kib,
                double limit_kib, bool cgroup_limit);

/// The name of a signal ("SIGKILL"), or its number as text.
std::string signal_name(int sig);

} // namespace talvex_run

#endif // TALVEX_TOOLS_RUN_RUNPARTS_HPP
