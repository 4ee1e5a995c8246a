#ifndef TALVEX_SRC_PROCFILE_HPP
#define TALVEX_SRC_PROCFILE_HPP

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace TALVEX {
namespace detail {

/// The first bytes of the procfs file `path`, read with one read() into `buf`, or "" if the file
/// cannot be read. procfs hands out a small file whole in one read, and nothing is allocated,
/// so a checkpoint can measure even when memory has run out. A longer file is cut at the
/// buffer's size.
template <std::size_t N>
std::string_view read_proc_file(const char* path, char (&buf)[N]) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    ssize_t got;
    do {
        got = ::read(fd, buf, N);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got > 0 ? std::string_view(buf, static_cast<std::size_t>(got)) : std::string_view();
}

/// The kibibytes of the line "<name>:\t   1234 kB" of a /proc/self/status text, or 0 if there
/// is none.
inline double status_field(std::string_view text, std::string_view name) {
    std::size_t at = 0;
    for (;;) {
        at = text.find(name, at);
        if (at == std::string_view::npos) {
            return 0;
        }
        if (at == 0 || text[at - 1] == '\n') {
            break;
        }
        ++at;
    }
    at += name.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    double kib = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        kib = kib * 10 + (text[at] - '0');
    }
    return kib;
}

/// The kernel's high-water mark of the resident set and the resident size, read together from
/// /proc/self/status, in KiB; 0 where the file or the line cannot be read.
struct StatusFigures {
    double hwm;      ///< VmHWM: the kernel's mark
    double resident; ///< VmRSS, read at the same moment
};

/// Reads StatusFigures with one read() into a buffer on the stack, without allocating, so that
/// it cannot fail once a caller's own buffers are in place. VmHWM and VmRSS come within the
/// first few hundred bytes of the file.
inline StatusFigures status_figures() {
    char buf[4096];
    const std::string_view text = read_proc_file("/proc/self/status", buf);
    return {status_field(text, "VmHWM:"), status_field(text, "VmRSS:")};
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_PROCFILE_HPP
