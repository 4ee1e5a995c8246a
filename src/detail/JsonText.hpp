#ifndef TALVEX_SRC_JSONTEXT_HPP
#define TALVEX_SRC_JSONTEXT_HPP

// JSON strings from arbitrary bytes: a message may hold anything a host put there.

#include <cstddef>
#include <string>
#include <string_view>

namespace TALVEX {
namespace detail {

/// The length of the well-formed UTF-8 sequence starting at `at`, or 0 if the bytes there do
/// not start one; `bad` is then the length of the maximal subpart to replace (at least 1):
/// the longest prefix of a well-formed sequence found there (Unicode 3.9, table 3-7).
inline std::size_t utf8_sequence(std::string_view s, std::size_t at, std::size_t& bad) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    std::size_t length;
    unsigned char low = 0x80; // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90; // no overlong forms
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        bad = 1; // a continuation byte, C0, C1 or F5 to FF: never part of a sequence
        return 0;
    }
    std::size_t got = 1;
    while (got < length && at + got < s.size()) {
        const unsigned char c = byte(at + got);
        if (got == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) {
            break;
        }
        ++got;
    }
    if (got == length) {
        return length;
    }
    bad = got;
    return 0;
}

/// Appends `s` as a JSON string (RFC 8259) with its quotes: quote and backslash escaped,
/// every control character below U+0020 as a short escape or \u00XX, valid UTF-8 as it is,
/// and each maximal subpart of an ill-formed sequence as U+FFFD (in UTF-8), which is what
/// Python's decoder does with errors="replace".
inline void append_json_string(std::string& text, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    text += '"';
    std::size_t plain = 0; // the start of the run of bytes copied as they are
    std::size_t at = 0;
    const auto flush = [&] { text.append(s.data() + plain, at - plain); };
    while (at < s.size()) {
        const auto c = static_cast<unsigned char>(s[at]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        if (c >= 0x80) {
            std::size_t bad = 0;
            const std::size_t length = utf8_sequence(s, at, bad);
            if (length > 0) {
                at += length;
                continue;
            }
            flush();
            text.append(replacement, 3);
            at += bad;
            plain = at;
            continue;
        }
        flush();
        switch (c) {
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        case '\b':
            text += "\\b";
            break;
        case '\f':
            text += "\\f";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\t':
            text += "\\t";
            break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            text.append(escape, sizeof escape);
        }
        }
        ++at;
        plain = at;
    }
    flush();
    text += '"';
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_JSONTEXT_HPP
