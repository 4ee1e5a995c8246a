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

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_PROCFILE_HPP
