#ifndef TALVEX_SRC_DETAIL_LINES_HPP
#define TALVEX_SRC_DETAIL_LINES_HPP

// Views of the lines and fields of a text such as a procfs or cgroup file, read once whole:
// shared by the limit reader and by talvex-run, which reads another process's files. Private;
// never installed.
#include <cstddef>
#include <string_view>
#include <vector>

namespace TALVEX {
namespace detail {

/// The lines of `text`, without their line breaks; a last line without one counts.
inline std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

/// The parts of `text` between the separators `sep`, empty ones included.
inline std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find(sep, at);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(at));
            return parts;
        }
        parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_DETAIL_LINES_HPP
