#include "monitor/LimitFollower.hpp"

#include "monitor/SharedFiles.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace TALVEX {
namespace detail {
namespace {

// The text of a small file (a use or an OOM kill count) that `parses` accepts, read as
// read_checked() reads; "" if it cannot be read.
template <std::size_t N, class Parses>
std::string_view read_small(SharedFile* file, char (&buf)[N], Parses parses) noexcept {
    if (file == nullptr) {
        return {};
    }
    return read_whole(*file, buf, parses);
}

// The field `key` of `file`, read as read_checked() reads; -1 if it cannot be read.
std::int64_t read_checked_field(SharedFile* file, std::string_view key) noexcept {
    if (file == nullptr) {
        return -1;
    }
    return read_checked(
        *file, [&](int fd) { return pread_field(fd, key); },
        [](std::int64_t value) { return value >= 0; });
}

} // namespace

LimitFollower::~LimitFollower() {
    for (SharedFile* file : m_files) {
        leave_file(file);
    }
}

void LimitFollower::prepare(const LimitFiles& files) {
    // Room first, so that every file joined is held (and left by the destructor) even when a
    // later join throws.
    m_files.reserve(2 + files.oom_paths.size());
    const auto join = [&](const std::string& path) {
        m_files.push_back(path.empty() ? nullptr : join_file(path, O_RDONLY));
    };
    switch (files.use) {
    case LimitFiles::Use::file:
        join(files.used_path);
        join(files.stat_path);
        break;
    case LimitFiles::Use::data_size:
        join("/proc/self/status");
        join({});
        break;
    default:
        join({});
        join({});
        break;
    }
    for (const std::string& path : files.oom_paths) {
        join(path);
    }
}

LimitReading LimitFollower::read(const LimitFiles& files, double size_kib) const noexcept {
    LimitReading r;
    if (m_files.size() != 2 + files.oom_paths.size()) {
        return r; // not prepared for these files
    }
    char buf[512];
    switch (files.use) {
    case LimitFiles::Use::none:
        break;
    case LimitFiles::Use::total_size:
        r.raw_kib = r.used_kib = size_kib;
        break;
    case LimitFiles::Use::data_size: {
        const std::int64_t kib = read_checked_field(m_files[0], "VmData:");
        r.raw_kib = r.used_kib =
            kib < 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(kib);
        break;
    }
    case LimitFiles::Use::file:
        r.raw_kib = r.used_kib =
            parse_bytes_kib(read_small(m_files[0], buf, [](std::string_view text) {
                return !std::isnan(parse_bytes_kib(text));
            }));
        // Far from the limit the page cache cannot matter: memory.stat is read only above half.
        if (r.raw_kib > files.limit.kib / 2) {
            const std::int64_t inactive = read_checked_field(m_files[1], files.inactive_key);
            if (inactive >= 0) {
                r.used_kib = std::max(0.0, r.raw_kib - static_cast<double>(inactive) / 1024.0);
            }
        }
        break;
    }
    r.oom_kills = oom_kills(files);
    return r;
}

std::int64_t LimitFollower::oom_kills(const LimitFiles& files) const noexcept {
    if (files.oom_paths.empty() || m_files.size() != 2 + files.oom_paths.size()) {
        return -1;
    }
    char buf[512];
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < files.oom_paths.size(); ++i) {
        const std::int64_t kills = parse_oom_kill(read_small(
            m_files[2 + i], buf, [](std::string_view text) { return parse_oom_kill(text) >= 0; }));
        if (kills < 0) {
            return -1;
        }
        sum = kills > std::numeric_limits<std::int64_t>::max() - sum
                  ? std::numeric_limits<std::int64_t>::max()
                  : sum + kills;
    }
    return sum;
}

} // namespace detail
} // namespace TALVEX
