#ifndef TALVEX_SRC_DETAIL_STATM_HPP
#define TALVEX_SRC_DETAIL_STATM_HPP

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

// Reading /proc/self/statm, whose first three fields are the total program size, the resident
// set size and the shared size, in pages: the memory log's probe and Monitor read it alike.
namespace TALVEX {
namespace detail {

inline bool statm_is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/// Extracts the next white-space-separated decimal integer from `text` and moves past it, with
/// the rules of formatted stream input for a signed 64-bit integer under the classic locale:
/// leading white space is skipped, one sign is accepted, the digits are taken as far as they
/// go. Without any digit the extraction fails and the value is 0; on overflow it fails and the
/// value is the nearest 64-bit limit. The global locale plays no part: one that groups digits
/// with a space would otherwise read "200 120 30" as a single number.
inline bool statm_extract(std::string_view& text, std::int64_t& value) {
    std::size_t pos = 0;
    while (pos < text.size() && statm_is_space(text[pos])) {
        ++pos;
    }
    // from_chars takes a '-' but no '+'; after a '+' no second sign may follow.
    if (pos < text.size() && text[pos] == '+' && !(pos + 1 < text.size() && text[pos + 1] == '-')) {
        ++pos;
    }
    const char* first = text.data() + pos;
    const char* last = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(first, last, value);
    text.remove_prefix(static_cast<std::size_t>(r.ptr - text.data()));
    if (r.ec == std::errc::result_out_of_range) {
        value = *first == '-' ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
        return false;
    }
    if (r.ec != std::errc()) {
        value = 0;
        return false;
    }
    return true;
}

/// The first `count` (at most 3) fields of a statm text, in pages, taken in order: once one
/// fails to extract, it reads as the stream would leave it and every later field stays 0.
inline void statm_fields(std::string_view text, std::int64_t (&fields)[3], int count) {
    for (int i = 0; i < count && statm_extract(text, fields[i]); ++i) {
    }
}

/// `pages` of `page_kib` KiB each, in KiB.
inline double pages_to_kib(std::int64_t pages, std::int64_t page_kib) {
    std::int64_t kib = 0;
    if (__builtin_mul_overflow(pages, page_kib, &kib)) {
        // Only a damaged file gets here; the exact product no longer fits in 64 bits, but a
        // double still carries it to within its precision.
        return static_cast<double>(pages) * static_cast<double>(page_kib);
    }
    return static_cast<double>(kib);
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_DETAIL_STATM_HPP
