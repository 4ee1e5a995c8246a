#ifndef TALVEX_SRC_REPORTTEXT_HPP
#define TALVEX_SRC_REPORTTEXT_HPP

#include <charconv>
#include <cstdint>
#include <ios>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

namespace TALVEX {
namespace detail {

/// Builds report text. Numbers are written exactly as a default-constructed string stream
/// writes them: integers in decimal, doubles in the default floating-point format (at most
/// six significant digits, "%g" style), both in the process's global locale as it is when
/// the text is started.
///
/// Under the classic "C" locale, which is what nearly every process runs with, the stream
/// output is exactly that of std::to_chars, so the text is built directly in a string without
/// any stream set-up. Any other global locale may group digits or use another decimal point,
/// so numbers then go through a stream that carries that locale.
///
/// Allocation failure always reaches the caller: a plain stream would catch it, set badbit
/// and carry on, handing back a text cut short as if it were complete.
class ReportText {
public:
    ReportText() : ReportText(std::string()) {}

    /// Continues `text`, which the report is appended to.
    explicit ReportText(std::string&& text) : m_text(std::move(text)) {
        const std::locale global;
        if (!(global == std::locale::classic())) {
            m_numbers = std::make_unique<std::ostringstream>();
            m_numbers->exceptions(std::ios::badbit | std::ios::failbit);
        }
    }

    ReportText& operator<<(const char* text) {
        m_text += text;
        return *this;
    }

    ReportText& operator<<(const std::string& text) {
        m_text += text;
        return *this;
    }

    ReportText& operator<<(char c) {
        m_text += c;
        return *this;
    }

    ReportText& operator<<(std::int64_t value) {
        if (m_numbers) {
            return localized(value);
        }
        char buf[24];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
        m_text.append(buf, r.ptr);
        return *this;
    }

    ReportText& operator<<(double value) {
        if (m_numbers) {
            return localized(value);
        }
        // Six significant digits in general format is what "%g" and a default stream print,
        // "nan", "-nan", "inf" and "-inf" included.
        char buf[32];
        const std::to_chars_result r =
            std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
        m_text.append(buf, r.ptr);
        return *this;
    }

    /// Makes room for `size` bytes of text in all.
    void reserve(std::size_t size) { m_text.reserve(size); }

    /// Hands the text over; the object is empty afterwards.
    std::string take() { return std::move(m_text); }

private:
    template <class Number>
    ReportText& localized(Number value) {
        // A fresh default state for every number: the stream's flags and precision never
        // change, so this is what one stream writing the whole text would produce.
        m_numbers->str(std::string());
        *m_numbers << value;
        m_text += m_numbers->str();
        return *this;
    }

    std::string m_text;
    std::unique_ptr<std::ostringstream> m_numbers;
};

/// The report line of event `pos` of a log, as `write_line(text, events, pos)` writes it.
template <class Events, class WriteLine>
std::string line_text(const Events& events, std::size_t pos, WriteLine write_line) {
    ReportText line;
    write_line(line, events, pos);
    return line.take();
}

/// The room the summary of a log takes: its messages plus `per_line` bytes for the fixed text
/// and figures of each line.
template <class Events>
std::size_t summary_capacity(const Events& events, std::size_t per_line) {
    std::size_t size = events.size() * per_line;
    for (const auto& event : events) {
        size += event.second.size();
    }
    return size;
}

/// Appends the summary of a log to `text`: the report line of every event in order, each
/// followed by "\n". Reserving the room up front spares a long summary the copies of repeated
/// regrowth.
template <class Events, class WriteLine>
void append_summary(std::string& text, const Events& events, std::size_t per_line,
                    WriteLine write_line) {
    text.reserve(text.size() + summary_capacity(events, per_line));
    ReportText out(std::move(text));
    for (std::size_t pos = 0; pos < events.size(); ++pos) {
        write_line(out, events, pos);
        out << '\n';
    }
    text = out.take();
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_REPORTTEXT_HPP
