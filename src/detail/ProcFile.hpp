#ifndef TALVEX_SRC_PROCFILE_HPP
#define TALVEX_SRC_PROCFILE_HPP

#include <cerrno>
#include <cstddef>
#include <cstring>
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

/// The figures of /proc/self/status a peak needs, in KiB, and which of them were found. A figure
/// not found is 0 and its bit is clear in `found`: a caller must not take it for a reading.
struct StatusFigures {
    /// Bits of `found`.
    enum : unsigned { hwm_found = 1, resident_found = 2, size_found = 4, all_found = 7 };
    double hwm = 0;      ///< VmHWM: the kernel's high-water mark of the resident set
    double resident = 0; ///< VmRSS, read at the same moment
    double size = 0;     ///< VmSize, the total program size, at the same moment
    unsigned found = 0;  ///< which of the three were read
    bool named = false;  ///< the text begins with a "Name:" line, as the file does

    /// Whether every figure of `bits` was read.
    bool has(unsigned bits) const noexcept { return (found & bits) == bits; }
};

/// Parses /proc/self/status as it streams past in windows of any size, keeping only the head of
/// each line: the file may be long (a Groups line of a process with many supplementary groups
/// runs to tens of KiB), but the lines wanted are short. Nothing is allocated.
class StatusParser {
public:
    /// Feeds the next `n` bytes of the file. Returns false once every figure is found, so that
    /// the reader can stop early.
    bool feed(const char* data, std::size_t n) noexcept {
        const char* at = data;
        const char* const end = data + n;
        while (at < end) {
            const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
            const char* stop = found != nullptr ? static_cast<const char*>(found) : end;
            keep_head(at, static_cast<std::size_t>(stop - at));
            if (found == nullptr) {
                break;
            }
            end_line();
            if (m_figures.has(StatusFigures::all_found)) {
                return false;
            }
            at = stop + 1;
        }
        return true;
    }

    /// The figures found, once the file has been fed (a last line without "\n" included).
    StatusFigures finish() noexcept {
        if (m_len > 0) {
            end_line();
        }
        return m_figures;
    }

private:
    // Keeps what fits of the head of a line; a line is read whole only when it is short.
    void keep_head(const char* bytes, std::size_t n) noexcept {
        const std::size_t room = sizeof m_head - m_len;
        if (n > room) {
            m_long = true;
            n = room;
        }
        std::memcpy(m_head + m_len, bytes, n);
        m_len += n;
    }

    void end_line() noexcept {
        const std::string_view line(m_head, m_len);
        if (m_first) {
            m_figures.named = line.substr(0, 5) == "Name:";
            m_first = false;
        }
        if (!m_long) {
            take(line, "VmHWM:", m_figures.hwm, StatusFigures::hwm_found);
            take(line, "VmRSS:", m_figures.resident, StatusFigures::resident_found);
            take(line, "VmSize:", m_figures.size, StatusFigures::size_found);
        }
        m_len = 0;
        m_long = false;
    }

    // "<name>\t   1234 kB": the figure, if the line is that field and holds digits.
    void take(std::string_view line, std::string_view name, double& out, unsigned bit) noexcept {
        if (line.substr(0, name.size()) != name) {
            return;
        }
        std::size_t at = name.size();
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        double kib = 0;
        bool digits = false;
        for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
            kib = kib * 10 + (line[at] - '0');
            digits = true;
        }
        if (digits) {
            out = kib;
            m_figures.found |= bit;
        }
    }

    char m_head[64];
    std::size_t m_len = 0;
    bool m_long = false; // the line is longer than the head kept, so none of the wanted ones
    bool m_first = true; // the line is the text's first
    StatusFigures m_figures;
};

/// The text behind `fd` from offset 0, read with one pread() into `buf`; "" if it cannot be
/// read (or `fd` is -1). A longer file is cut at the buffer's size.
template <std::size_t N>
std::string_view pread_all(int fd, char (&buf)[N]) noexcept {
    if (fd < 0) {
        return {};
    }
    ssize_t got;
    do {
        got = ::pread(fd, buf, N, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? std::string_view(buf, static_cast<std::size_t>(got)) : std::string_view();
}

/// Feeds `parser` (anything with feed(data, n) that returns false once it has what it wants)
/// the text behind `fd` from offset 0, read with pread in windows of a stack buffer until the
/// parser stops or the file ends. A procfs or cgroup file's text is made whole at the first
/// read, so every window comes from one moment; nothing is allocated.
template <class Parser>
void feed_windows(int fd, Parser& parser) noexcept {
    char window[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, window, sizeof window, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || !parser.feed(window, static_cast<std::size_t>(got))) {
            break;
        }
        offset += got;
    }
}

/// Reads StatusFigures through `fd`, an open descriptor of /proc/self/status, with pread from
/// offset 0 in windows of a stack buffer until every figure is found or the file ends. The
/// kernel makes the whole text at the first read, so all figures come from one moment; nothing
/// is allocated, so that a checkpoint can measure when memory has run out.
inline StatusFigures read_status(int fd) noexcept {
    StatusParser parser;
    feed_windows(fd, parser);
    return parser.finish();
}

/// Opens /proc/self/status, reads StatusFigures as read_status() does and closes it; nothing
/// found if the file cannot be opened.
inline StatusFigures status_figures() noexcept {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    const StatusFigures figures = read_status(fd);
    ::close(fd);
    return figures;
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_PROCFILE_HPP
