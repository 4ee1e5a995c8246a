// What a Monitor with Options::limits reads of the binding limit at every checkpoint, through
// the files every monitor of the process shares. Private; never installed.
#ifndef TALVEX_SRC_MONITOR_LIMITFOLLOWER_HPP
#define TALVEX_SRC_MONITOR_LIMITFOLLOWER_HPP

#include "limits/LimitsReader.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace TALVEX {
namespace detail {

struct SharedFile;

/// What a checkpoint reads of the binding limit.
struct LimitReading {
    /// The use a share of the limit is taken of: the working set (the raw use less the
    /// reclaimable inactive page cache) where the raw use passed half the limit and memory.stat
    /// could be read, else the raw use. NaN when unread.
    double used_kib = std::numeric_limits<double>::quiet_NaN();
    /// What the limit's own file counted (for RLIMIT_AS and RLIMIT_DATA the same as used_kib).
    double raw_kib = std::numeric_limits<double>::quiet_NaN();
    /// The sum of the OOM kill counts, or -1 when there are none to read or one failed.
    std::int64_t oom_kills = -1;
};

/// Follows the binding limit at every checkpoint through the descriptors of its files, which
/// every monitor of the process shares (monitor/SharedFiles.hpp): one per file, opened at the
/// first read that needs it, reopened in a new process, and checked to still name its file
/// wherever a text does not read as the file's. A read allocates nothing, so that a checkpoint
/// can still measure when memory has run out, and may run in any thread beside others.
class LimitFollower {
public:
    LimitFollower() = default;
    LimitFollower(const LimitFollower&) = delete;
    LimitFollower& operator=(const LimitFollower&) = delete;
    /// Leaves the files: the last monitor of a file closes it.
    ~LimitFollower();

    /// Joins the files of `files` (throws std::bad_alloc only). Call once, before read().
    void prepare(const LimitFiles& files);

    /// What the limit of `files`, the files given to prepare(), counts now. `size_kib` is the
    /// total size the caller measured, the use of RLIMIT_AS. Only while the raw use is above
    /// half the limit is memory.stat read: it costs several times the usage file.
    LimitReading read(const LimitFiles& files, double size_kib) const noexcept;

    /// The sum of the OOM kill counts of `files` (the files given to prepare()) now, or -1
    /// when there are none to read or one fails.
    std::int64_t oom_kills(const LimitFiles& files) const noexcept;

private:
    // [0]: the use (or /proc/self/status), [1]: memory.stat, then one per OOM kill file; null
    // where there is none.
    std::vector<SharedFile*> m_files;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_LIMITFOLLOWER_HPP
