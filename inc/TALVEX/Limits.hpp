#ifndef TALVEX_LIMITS_HPP
#define TALVEX_LIMITS_HPP

#include <TALVEX/Export.hpp>

#include <limits>
#include <string>

namespace TALVEX {

/// The memory limit that binds the calling process, what it counts now, the threshold at which
/// the kernel starts to throttle, and what the batch system was asked for. All figures are in
/// kibibytes. A default-constructed value says "no limit found": infinite limits with empty
/// sources, NaN for the use and the request.
struct MemoryLimit {
    /// The binding limit: the one of all limits found with the least room left (limit minus
    /// use; a limit whose use cannot be read counts its whole size as room) when it was read.
    /// Of limits with equal room the first in this order binds: cgroup v2 from the process's
    /// own cgroup outward, then v1 likewise (memory.limit_in_bytes before memsw at each
    /// level), then RLIMIT_AS, then RLIMIT_DATA. +infinity when there is none.
    double kib = std::numeric_limits<double>::infinity();
    /// Which limit `kib` is: the file and the cgroup as /proc/self/cgroup names it, e.g.
    /// "cgroup v2 memory.max /slurm/uid_1000/job_42",
    /// "cgroup v1 memory.limit_in_bytes /user.slice",
    /// "cgroup v1 memory.memsw.limit_in_bytes /hpc/job_7", "RLIMIT_AS" or "RLIMIT_DATA". Inside
    /// a cgroup namespace the cgroups above its root are named as the kernel names them from
    /// inside: "/..", "/../..". Empty when there is no limit.
    std::string source;
    /// What the binding limit counted when it was read, the figure a share of it is taken of.
    /// For a cgroup its working set, as the kernel's reclaim and the container runtimes'
    /// eviction see it: the cgroup's memory.current (v2), memory.usage_in_bytes or
    /// memory.memsw.usage_in_bytes (v1), which include every process of that cgroup and its
    /// descendants, less the reclaimable inactive page cache of its memory.stat (inactive_file,
    /// v1 total_inactive_file; the usage itself where memory.stat cannot be read). For
    /// RLIMIT_AS the total size of this process, for RLIMIT_DATA its VmData. NaN when there is
    /// no limit or its use cannot be read.
    double used_kib = std::numeric_limits<double>::quiet_NaN();
    /// The cgroup v2 memory.high with the least room left, of this process's cgroup and its
    /// ancestors: above it the kernel reclaims and slows the cgroup down, but never kills.
    /// +infinity when there is none. Never taken as the limit.
    double throttle_kib = std::numeric_limits<double>::infinity();
    /// Which memory.high `throttle_kib` is, e.g. "cgroup v2 memory.high /batch/job"; empty
    /// when there is none.
    std::string throttle_source;
    /// The memory Slurm was asked for on this node: SLURM_MEM_PER_NODE, or SLURM_MEM_PER_CPU
    /// times SLURM_CPUS_ON_NODE (both in MiB), converted to KiB. NaN when neither is set (or
    /// set to something other than a positive whole number). A request, never the limit:
    /// Slurm enforces it through a cgroup, which is where `kib` comes from.
    double requested_kib = std::numeric_limits<double>::quiet_NaN();
};

/// Reads the memory limits of the calling process once, now, and returns the binding one with
/// its use, the throttle threshold and the Slurm request (see MemoryLimit).
///
/// The candidates are:
/// - cgroup v2 memory.max of this process's cgroup and of every ancestor visible through the
///   cgroup2 mount. The cgroup is the "0::" line of /proc/self/cgroup; its directory is found
///   through /proc/self/mountinfo, with the mount's root stripped from the cgroup's path, as
///   in a container that sees only its own subtree. Inside a cgroup namespace entered without
///   a remount, where the mount's root reads "/../.." (the hierarchy's root, so many levels
///   above the namespace's), the cgroup is the one at that depth whose cgroup.procs lists this
///   process's pid, and the ancestors above the namespace's root count too;
/// - cgroup v1 memory.limit_in_bytes of the memory controller's cgroup and its ancestors, and
///   memory.memsw.limit_in_bytes (memory and swap together) against memsw.usage_in_bytes;
/// - the soft RLIMIT_AS, which counts the total size (address space) of the process;
/// - the soft RLIMIT_DATA, which counts its private writable mappings (VmData of
///   /proc/self/status).
///
/// "max", a file that is absent, cannot be read or holds no number, and v1's "no limit" (any
/// value of at least (LONG_MAX / page size) x page size, with this machine's page size) mean
/// no limit. A hybrid layout (v1 memory controller beside a cgroup2 mount) is read in both.
///
/// Safe to call from any thread, as long as no thread changes the environment meanwhile.
/// Returns the limit found; throws std::bad_alloc only, when memory for the result or the
/// files' text runs out.
[[nodiscard]] TALVEX_API MemoryLimit memory_limit();

} // namespace TALVEX

#endif // TALVEX_LIMITS_HPP
