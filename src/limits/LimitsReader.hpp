#ifndef TALVEX_SRC_LIMITS_LIMITSREADER_HPP
#define TALVEX_SRC_LIMITS_LIMITSREADER_HPP

// The limit reader behind memory_limit(), and what a monitor needs to follow the binding limit
// at every checkpoint without finding it again: the files to read and parsers of their text
// that allocate nothing, so that a checkpoint can still measure when memory has run out.

#include <TALVEX/Limits.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace TALVEX {
namespace detail {

/// The binding limit as memory_limit() returns it, and the files that follow it.
struct LimitFiles {
    /// What memory_limit() returns.
    MemoryLimit limit;
    /// The file that counts the use of the binding limit: the cgroup's memory.current (v2),
    /// memory.usage_in_bytes or memory.memsw.usage_in_bytes (v1); its text reads with
    /// parse_bytes_kib(). Empty when there is no limit, when the limit is RLIMIT_AS (see
    /// used_is_total_size) or when the file could not be read at discovery.
    std::string used_path;
    /// The file that counts the kernel's OOM kills in the binding cgroup and its descendants:
    /// memory.events (v2) or memory.oom_control (v1); its text reads with parse_oom_kill().
    /// Empty when the limit is not a cgroup's, or the file could not be read or held no
    /// "oom_kill" line at discovery (v1 kernels before 4.13).
    std::string oom_path;
    /// True when the limit is RLIMIT_AS: its use is the process's total size, which the
    /// caller measures itself (the first field of /proc/self/statm).
    bool used_is_total_size = false;
};

/// Finds the binding limit once, now, as memory_limit() documents, with the files that follow
/// it. Throws std::bad_alloc only.
LimitFiles find_limit_files();

/// The kibibytes of a byte count written as the decimal digits of an unsigned 64-bit number,
/// optionally followed by white space (memory.current, memory.usage_in_bytes and the like:
/// "1073741824\n" is 1048576). NaN for anything else: an empty text, a sign, "max", a
/// number out of range or other characters.
inline double parse_bytes_kib(std::string_view text) noexcept {
    std::uint64_t bytes = 0;
    const char* const last = text.data() + text.size();
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const std::from_chars_result r = std::from_chars(text.data(), last, bytes);
    if (r.ec != std::errc()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    for (const char* p = r.ptr; p != last; ++p) {
        if (*p != '\n' && *p != ' ' && *p != '\t' && *p != '\r') {
            return std::numeric_limits<double>::quiet_NaN();
        }
    }
    return static_cast<double>(bytes) / 1024.0;
}

/// The count N of the line "oom_kill N" in the text of memory.events (v2) or
/// memory.oom_control (v1), or -1 when there is no such line or its count is no whole number
/// that fits in 64 bits. Lines that merely begin alike ("oom_kill_disable 0",
/// "oom_group_kill 0") do not count.
inline std::int64_t parse_oom_kill(std::string_view text) noexcept {
    constexpr std::string_view key = "oom_kill ";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(at, end - at);
        if (line.substr(0, key.size()) == key) {
            std::int64_t count = -1;
            const char* const first = line.data() + key.size();
            const char* const last = line.data() + line.size();
            const std::from_chars_result r = std::from_chars(first, last, count);
            if (r.ec != std::errc() || r.ptr != last || first == last || *first == '-') {
                return -1;
            }
            return count;
        }
        at = end + 1;
    }
    return -1;
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_LIMITS_LIMITSREADER_HPP
