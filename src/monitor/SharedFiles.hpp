// The files every Monitor of the process reads (or writes) through one descriptor each:
// /proc/self/statm, /proc/self/status, /proc/self/clear_refs and the files of a memory limit.
// Private; never installed.
//
// A descriptor belongs to the file it opened only for as long as the host leaves its number
// alone: a host that closes its descriptors (a daemon closing 3 to 63) and opens its own files
// gets those numbers back. So a descriptor is never closed, and never written to, unless
// fstat() says it still names the file opened (the same st_dev and st_ino), and a text read
// through one that does not parse as the file's is checked the same way before it counts.
//
// Descriptors are opened on first use, shared by every monitor that joined the file
// (reference-counted: the last one to leave closes it) and opened again in a new process,
// which detail::fork_generation() tells apart, before its first use there. Safe from any
// thread: a descriptor is closed only where no thread can still be reading it (the last
// monitor left, or a new process none of whose threads has read it yet), and one that no
// longer names its file is left to its new owner, never closed.
#ifndef TALVEX_SRC_MONITOR_SHAREDFILES_HPP
#define TALVEX_SRC_MONITOR_SHAREDFILES_HPP

#include "detail/ProcFile.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace TALVEX {
namespace detail {

/// One file shared by the monitors of the process.
struct SharedFile;

/// Joins the file `path` opened with `flags` (O_RDONLY or O_WRONLY; O_CLOEXEC is added),
/// making it if no monitor holds it. Opens nothing yet. Throws std::bad_alloc.
SharedFile* join_file(const std::string& path, int flags);

/// Leaves `file` (joined before; null is ignored): the last monitor to leave closes its
/// descriptor, if it still names the file.
void leave_file(SharedFile* file) noexcept;

/// The descriptor of `file` in this process, opened if it is not open yet (or was opened by
/// the process this one was forked from); -1 if it cannot be opened (tried again at the next
/// call). Costs two atomic loads once open.
int file_fd(SharedFile& file) noexcept;

/// After a read through `fd` (from file_fd()) that does not parse as the file's text: the
/// descriptor to read again, or `fd` itself when it still names the file (the text was the
/// file's own) or is -1. A descriptor that no longer names the file is forgotten, never
/// closed: another file holds its number now. Returns -1 where the file cannot be opened.
int file_recheck(SharedFile& file, int fd) noexcept;

/// The descriptor of `file`, checked by fstat() to name the file right before a write; -1 if
/// none can be opened.
int file_checked_fd(SharedFile& file) noexcept;

/// What `read(fd)` gives of `file` through its descriptor (from file_fd()). Where `good`
/// refuses it, perhaps the host gave the descriptor's number to a file of its own: the
/// descriptor is checked (file_recheck()) and the file read again through a new one if it no
/// longer names the file. What comes back is the file's own text (which `good` may still
/// refuse: a damaged file), or what `read(-1)` gives where the file cannot be opened.
template <class Read, class Good>
auto read_checked(SharedFile& file, Read&& read, Good&& good) noexcept -> decltype(read(-1)) {
    const int fd = file_fd(file);
    auto got = read(fd);
    if (good(got)) {
        return got;
    }
    const int again = file_recheck(file, fd);
    return again == fd ? got : read(again);
}

/// The text of `file` read whole into `buf` with one pread() (detail::pread_all()), as
/// read_checked() reads: a text `good` refuses is read again through a new descriptor where the
/// one used no longer names the file. "" if it cannot be read.
template <std::size_t N, class Good>
std::string_view read_whole(SharedFile& file, char (&buf)[N], Good&& good) noexcept {
    return read_checked(
        file, [&](int fd) { return pread_all(fd, buf); }, good);
}

/// A joined file, left when the holder goes.
class FileRef {
public:
    FileRef() = default;
    FileRef(const FileRef&) = delete;
    FileRef& operator=(const FileRef&) = delete;
    ~FileRef() { leave_file(m_file); }

    /// Joins `path` (as join_file()), leaving the file held before. Throws std::bad_alloc,
    /// leaving the held file as it was.
    void join(const std::string& path, int flags) {
        SharedFile* joined = join_file(path, flags);
        leave_file(m_file);
        m_file = joined;
    }

    /// Whether a file is held.
    explicit operator bool() const noexcept { return m_file != nullptr; }
    /// The file; only when one is held.
    SharedFile& operator*() const noexcept { return *m_file; }

private:
    SharedFile* m_file = nullptr;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_SHAREDFILES_HPP
