#ifndef TALVEX_SRC_REPORTTEXT_HPP
#define TALVEX_SRC_REPORTTEXT_HPP

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace TALVEX {
namespace detail {

/// Appends report text to a string. Numbers are written exactly as a default-constructed
/// string stream writes them: integers in decimal, doubles in the default floating-point
/// format (at most six significant digits, "%g" style), both in the given locale: by default
/// the process's global locale as it is when the writer is made.
///
/// Under the classic "C" locale, which is what nearly every process runs with, the stream
/// output is exactly that of std::to_chars, so the text is written straight into the string
/// without any stream set-up. Any other global locale may group digits or use another
/// decimal point, so numbers then go through a stream that carries that locale.
///
/// Allocation failure always reaches the caller: a plain stream would catch it, set badbit
/// and carry on, handing back a text cut short as if it were complete.
class ReportText {
public:
    /// Appends to `text`, which must outlive the writer, in the global locale.
    explicit ReportText(std::string& text) : ReportText(text, std::locale()) {}

    /// Appends to `text`, which must outlive the writer, in the locale `loc`.
    ReportText(std::string& text, const std::locale& loc) : m_text(text) {
        if (!(loc == std::locale::classic())) {
            m_numbers = std::make_unique<std::ostringstream>();
            m_numbers->imbue(loc);
            m_numbers->exceptions(std::ios::badbit | std::ios::failbit);
        }
    }

    /// A string literal, without its terminating NUL.
    template <std::size_t N>
    ReportText& operator<<(const char (&text)[N]) {
        m_text.append(text, N - 1);
        return *this;
    }

    ReportText& operator<<(std::string_view text) {
        m_text.append(text);
        return *this;
    }

    ReportText& operator<<(char c) {
        m_text.push_back(c);
        return *this;
    }

    ReportText& operator<<(std::int64_t value) {
        if (m_numbers) {
            return localized(value);
        }
        char buf[24];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
        append(buf, r.ptr);
        return *this;
    }

    ReportText& operator<<(double value) {
        if (m_numbers) {
            return localized(value);
        }
        char buf[32];
        const std::to_chars_result r =
            is_small_whole(value)
                ? std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(value))
                : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
        append(buf, r.ptr);
        return *this;
    }

    /// Whether `value` prints in the default format exactly as the integer it holds: a whole
    /// number of at most six digits has no point and no exponent in "%g". Negative zero
    /// ("-0"), NaN and the infinities are not; they and everything else take the general
    /// path, which is what "%g" and a default stream print, "nan", "-nan" and "-inf"
    /// included.
    static bool is_small_whole(double value) {
        return value > -1e6 && value < 1e6 && value == std::trunc(value) &&
               !(value == 0 && std::signbit(value));
    }

private:
    // By length: the iterator-range append takes the much slower generic replace path.
    void append(const char* first, const char* last) {
        m_text.append(first, static_cast<std::size_t>(last - first));
    }

    template <class Number>
    ReportText& localized(Number value) {
        // A fresh default state for every number: the stream's flags and precision never
        // change, so this is what one stream writing the whole text would produce.
        m_numbers->str(std::string());
        *m_numbers << value;
        m_text += m_numbers->str();
        return *this;
    }

    std::string& m_text;
    std::unique_ptr<std::ostringstream> m_numbers;
};

/// The room the summary of a log takes: its messages plus `per_line` bytes for the fixed text
/// and figures of each line.
template <class Events>
std::size_t summary_capacity(const Events& events, std::size_t per_line) noexcept {
    std::size_t size = events.size() * per_line;
    for (const auto& event : events) {
        size += event.second.size();
    }
    return size;
}

/// Appends the summary of a log to `text`: the report line of every event in order, each
/// followed by "\n", as `write_line(out, events, pos)` writes them. Reserving the room up
/// front spares a long summary the copies of repeated regrowth.
template <class Events, class WriteLine>
void append_summary(std::string& text, const Events& events, std::size_t per_line,
                    WriteLine write_line, const std::locale& loc) {
    if (events.empty()) {
        return;
    }
    text.reserve(text.size() + summary_capacity(events, per_line));
    ReportText out(text, loc);
    for (std::size_t pos = 0; pos < events.size(); ++pos) {
        write_line(out, events, pos);
        out << '\n';
    }
}

/// Appends the report line of event `pos` to `text`.
template <class Events, class WriteLine>
void append_line(std::string& text, const Events& events, std::size_t pos, WriteLine write_line,
                 const std::locale& loc) {
    ReportText out(text, loc);
    write_line(out, events, pos);
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_REPORTTEXT_HPP
