#ifndef TALVEX_SRC_LIMITS_LIMITSREADER_HPP
#define TALVEX_SRC_LIMITS_LIMITSREADER_HPP

// The limit reader behind memory_limit(), and what a monitor needs to follow the binding limit
// at every checkpoint without finding it again: the files to read (the monitor's
// LimitFollower reads them), and parsers of their text that allocate nothing, so that a
// checkpoint can still measure when memory has run out.

#include <TALVEX/Limits.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace TALVEX {
namespace detail {

/// The binding limit as memory_limit() returns it, and the files that follow it.
struct LimitFiles {
    /// What counts the use of the binding limit.
    enum class Use {
        none,       ///< nothing: no limit, or its file could not be read at discovery
        file,       ///< the byte count in `used_path`
        total_size, ///< RLIMIT_AS: the process's total size, which the caller measures itself
        data_size,  ///< RLIMIT_DATA: VmData of /proc/self/status
    };
    /// What memory_limit() returns.
    MemoryLimit limit;
    /// What counts the binding limit's use.
    Use use = Use::none;
    /// With Use::file: the cgroup's memory.current (v2), memory.usage_in_bytes or
    /// memory.memsw.usage_in_bytes (v1); its text reads with parse_bytes_kib().
    std::string used_path;
    /// With Use::file: the binding cgroup's memory.stat, whose `inactive_key` line is the
    /// reclaimable page cache that the working set leaves out; empty when it could not be read
    /// or held no such line at discovery.
    std::string stat_path;
    /// "inactive_file" (v2) or "total_inactive_file" (v1, the hierarchical count).
    std::string inactive_key;
    /// The files whose "oom_kill" counts add up to the kernel's OOM kills that the binding
    /// limit's cgroup saw, each counted once. The kernel counts a kill in the cgroup of the
    /// process it killed. On v1 it counts it there alone (memory.oom_control), so these are the
    /// files of this process's own cgroup and of every cgroup up to the binding one. On v2 it
    /// counts it in every ancestor too (memory.events, hierarchical since Linux 5.2), so this
    /// is the binding cgroup's memory.events alone; where the hierarchy is mounted with
    /// memory_localevents, memory.events counts locally and these are the files of the chain
    /// again (memory.events.local). Only files that could be read and held an "oom_kill" line
    /// at discovery (v1 kernels before 4.13 have none); their text reads with
    /// parse_oom_kill(). Empty when the limit is not a cgroup's. On v1 and under
    /// memory_localevents, kills in cgroups beside the chain, below the binding one, are not
    /// in them.
    std::vector<std::string> oom_paths;
};

/// Finds the binding limit once, now, as memory_limit() documents, with the files that follow
/// it. Throws std::bad_alloc only.
LimitFiles find_limit_files();

/// The number of the field `key` (as FieldParser finds it) of the file open as `fd`, streamed
/// from its start through a stack buffer, or -1 if it cannot be read or has no such field.
/// Allocates nothing.
std::int64_t pread_field(int fd, std::string_view key) noexcept;

/// Finds the line "<key> <number>" (memory.stat's form) or "<key>:<blanks><number> kB"
/// (/proc/self/status's, with `key` given with its colon) in a text streamed past in windows
/// of any size, keeping only the head of each line, so that nothing is allocated however long
/// the text. A line that only begins like the key ("total_inactive_file" for "inactive_file"
/// does not; "inactive_file_x" would not either) does not count.
class FieldParser {
public:
    /// `key` must outlive the parser and be at most 48 bytes.
    explicit FieldParser(std::string_view key) noexcept : m_key(key) {}

    /// Feeds the next `n` bytes. Returns false once the field is found.
    bool feed(const char* data, std::size_t n) noexcept {
        const char* at = data;
        const char* const end = data + n;
        while (at < end && m_value < 0) {
            const char* stop = at;
            while (stop < end && *stop != '\n') {
                ++stop;
            }
            keep_head(at, static_cast<std::size_t>(stop - at));
            if (stop == end) {
                break;
            }
            end_line();
            at = stop + 1;
        }
        return m_value < 0;
    }

    /// The field's number once the text has been fed (a last line without "\n" included), or
    /// -1 when there is no such line or its number is no whole number that fits in 63 bits.
    std::int64_t finish() noexcept {
        if (m_len > 0 && m_value < 0) {
            end_line();
        }
        return m_value;
    }

private:
    void keep_head(const char* bytes, std::size_t n) noexcept {
        const std::size_t room = sizeof m_head - m_len;
        if (n > room) {
            m_long = true;
            n = room;
        }
        for (std::size_t i = 0; i < n; ++i) {
            m_head[m_len + i] = bytes[i];
        }
        m_len += n;
    }

    void end_line() noexcept {
        const std::string_view line(m_head, m_len);
        if (!m_long && line.size() > m_key.size() && line.substr(0, m_key.size()) == m_key) {
            std::size_t at = m_key.size();
            const bool colon = m_key.back() == ':';
            if (colon || line[at] == ' ') {
                while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
                    ++at;
                }
                std::int64_t value = -1;
                const char* const first = line.data() + at;
                const char* const last = line.data() + line.size();
                const std::from_chars_result r = std::from_chars(first, last, value);
                const std::string_view rest(r.ptr, static_cast<std::size_t>(last - r.ptr));
                if (r.ec == std::errc() && first != last && *first != '-' &&
                    (rest.empty() || (colon && rest == " kB"))) {
                    m_value = value;
                }
            }
        }
        m_len = 0;
        m_long = false;
    }

    std::string_view m_key;
    char m_head[64];
    std::size_t m_len = 0;
    bool m_long = false;
    std::int64_t m_value = -1;
};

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
