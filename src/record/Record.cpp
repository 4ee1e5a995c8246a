#include <TALVEX/Record.hpp>

#include <TALVEX/PeakUsage.hpp>

#include "detail/Errors.hpp"
#include "detail/EventIndex.hpp"
#include "detail/JsonText.hpp"
#include "detail/Numbers.hpp"
#include "record/RecordText.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <system_error>

namespace TALVEX {

namespace {

using detail::append_json_string;

constexpr const char* record_name = "TALVEX::record";

// Room for the member names and figures of one checkpoint line, besides its message: the names
// and punctuation take 207 bytes, the stamp 26 and the eight figures usually under 70.
constexpr std::size_t line_room = detail::record_line_room;

// Writes the fixed part of a line into a stack buffer: one append per line instead of one per
// member keeps a record line within reach of the core's own text line.
class LineBuffer {
public:
    template <std::size_t N>
    void put(const char (&text)[N]) {
        std::char_traits<char>::copy(m_at, text, N - 1);
        m_at += N - 1;
    }

    void put_int(std::int64_t value) { m_at = std::to_chars(m_at, m_at + 20, value).ptr; }

    void put_figure(double value) {
        if (std::isfinite(value)) {
            m_at = detail::put_number(m_at, value);
        } else {
            put("null");
        }
    }

    // `value` in `width` digits, with leading zeros.
    void put_digits(std::int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            m_at[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        m_at += width;
    }

    // "2026-12-22T12:00:00.500400" with its quotes, or null for a special stamp. Written by
    // hand: Boost's own formatting goes through streams, and it leaves out a fraction of zero.
    void put_stamp(const TimeKeeper::ptime& stamp) {
        if (stamp.is_special()) {
            put("null");
            return;
        }
        const boost::gregorian::date::ymd_type ymd = stamp.date().year_month_day();
        const TimeKeeper::deltat tod = stamp.time_of_day();
        const std::int64_t per_second = TimeKeeper::deltat::ticks_per_second();
        const std::int64_t micros =
            static_cast<std::int64_t>(tod.fractional_seconds()) * 1000000 / per_second;
        put("\"");
        put_digits(ymd.year, 4);
        put("-");
        put_digits(ymd.month.as_number(), 2);
        put("-");
        put_digits(ymd.day, 2);
        put("T");
        put_digits(tod.hours(), 2);
        put(":");
        put_digits(tod.minutes(), 2);
        put(":");
        put_digits(tod.seconds(), 2);
        put(".");
        put_digits(micros, 6);
        put("\"");
    }

    void put_duration(const TimeKeeper::ptime& to, const TimeKeeper::ptime& from) {
        if (to.is_special() || from.is_special()) {
            put("null");
            return;
        }
        put_int((to - from).total_microseconds());
    }

    void append_to(std::string& text) {
        text.append(m_buf, static_cast<std::size_t>(m_at - m_buf));
        m_at = m_buf;
    }

private:
    // The longest part held at once, the members after the message: 144 bytes of names and
    // punctuation, a stamp of 28, two counts of 20 and six figures of max_number_chars.
    char m_buf[400];
    char* m_at = m_buf;
};

// The number of checkpoints the record covers; the logs must agree on it.
std::size_t checkpoints(const ExecMon& mon) {
    if (mon.tk.size() != mon.mu.size()) {
        throw detail::LogsDiffer(
            std::string(record_name) + ": the time log holds " + std::to_string(mon.tk.size()) +
            " checkpoints and the memory log " + std::to_string(mon.mu.size()));
    }
    return mon.tk.size();
}

// Appends the object of `point` without its closing brace, so that the members of a peak log
// can follow, to `text` and `line`: `line` holds what has not been appended yet.
void append_open_line(std::string& text, LineBuffer& line, const detail::RecordPoint& point) {
    line.put("{\"checkpoint\":");
    line.put_int(static_cast<std::int64_t>(point.pos));
    line.put(",\"message\":");
    line.append_to(text);
    append_json_string(text, point.message);
    line.put(",\"stamp\":");
    line.put_stamp(point.stamp);
    line.put(",\"from_start_us\":");
    line.put_duration(point.stamp, point.start);
    line.put(",\"this_us\":");
    line.put_duration(point.stamp, point.prev);
    line.put(",\"size_kib\":");
    line.put_figure(point.size);
    line.put(",\"resident_kib\":");
    line.put_figure(point.resident);
    line.put(",\"size_increment_kib\":");
    line.put_figure(point.size - point.prev_size);
    line.put(",\"resident_increment_kib\":");
    line.put_figure(point.resident - point.prev_resident);
}

// The figures of checkpoint `pos` of an ExecMon whose logs agree in length.
detail::RecordPoint point_of(const ExecMon& mon, std::size_t pos) {
    const auto at = static_cast<std::int32_t>(pos);
    const auto before = static_cast<std::int32_t>(detail::previous_index(pos));
    const TimeKeeper::event& time = mon.tk.at(at);
    const MemUsage::memusage& mem = mon.mu.at(at).first;
    const MemUsage::memusage& prev_mem = mon.mu.at(before).first;
    return {pos,       time.second, time.first,     mon.tk.at(0).first, mon.tk.at(before).first,
            mem.first, mem.second,  prev_mem.first, prev_mem.second};
}

void append_line(std::string& text, LineBuffer& line, const detail::RecordPoint& point,
                 const double* peak, const detail::RecordUse* use, bool newline) {
    append_open_line(text, line, point);
    if (peak != nullptr) {
        const double kib = detail::peak_at_least_resident(*peak, point.resident);
        line.put(",\"peak_kib\":");
        line.put_figure(kib);
    }
    if (use != nullptr) {
        line.put(",\"limit_used_kib\":");
        line.put_figure(use->limit_used_kib);
        if (use->oom_kills >= 0) {
            line.put(",\"oom_kills\":");
            line.put_int(use->oom_kills);
        }
        // The working set stands in limit_used_kib; the raw use beside it only where they differ.
        if (std::isfinite(use->limit_raw_kib) && use->limit_raw_kib != use->limit_used_kib) {
            line.put(",\"limit_raw_kib\":");
            line.put_figure(use->limit_raw_kib);
        }
    }
    line.put("}");
    if (newline) {
        line.put("\n");
    }
    line.append_to(text);
}

// The number of checkpoints of a record with a peak log; the three logs must agree on it.
std::size_t checkpoints(const ExecMon& mon, const PeakUsage& peak) {
    const std::size_t count = checkpoints(mon);
    if (peak.size() != count) {
        throw detail::LogsDiffer(std::string(record_name) + ": the monitor holds " +
                                 std::to_string(count) + " checkpoints and the peak log " +
                                 std::to_string(peak.size()));
    }
    return count;
}

std::size_t record_room(const ExecMon& mon, std::size_t count) {
    std::size_t room = count * line_room;
    for (std::size_t pos = 0; pos < count; ++pos) {
        room += mon.tk.at(static_cast<std::int32_t>(pos)).second.size();
    }
    return room;
}

void append_labels(std::string& text, const RecordLabels& labels) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (labels[j].first == labels[i].first) {
                throw detail::DuplicateLabel(std::string(record_name) + ": the label \"" +
                                             labels[i].first + "\" is given twice");
            }
        }
    }
    text += "{\"talvex\":\"record\",\"version\":1,\"labels\":{";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        append_json_string(text, labels[i].first);
        text += ':';
        append_json_string(text, labels[i].second);
    }
    text += '}';
}

} // namespace

namespace detail {

void append_record_line(std::string& text, const RecordPoint& point, const double* peak,
                        const RecordUse* use, bool newline) {
    LineBuffer line;
    append_line(text, line, point, peak, use, newline);
}

void append_record_head(std::string& text, const RecordLabels& labels, const char* peak_reset,
                        bool peak_exact, const RecordLimit* limit) {
    append_labels(text, labels);
    if (peak_reset != nullptr) {
        text += ",\"peak_reset\":\"";
        text += peak_reset;
        text += peak_exact ? "\",\"peak_exact\":true" : "\",\"peak_exact\":false";
    }
    if (limit != nullptr) {
        LineBuffer line;
        line.put(",\"limit_kib\":");
        line.put_figure(limit->kib);
        line.put(",\"limit_source\":");
        line.append_to(text);
        if (limit->source.empty()) {
            text += "null";
        } else {
            append_json_string(text, limit->source);
        }
        line.put(",\"throttle_kib\":");
        line.put_figure(limit->throttle_kib);
        line.put(",\"requested_kib\":");
        line.put_figure(limit->requested_kib);
        line.append_to(text);
    }
    text += '}';
}

void append_record_begin(std::string& text, std::size_t index, std::string_view message,
                         const TimeKeeper::ptime& stamp) {
    LineBuffer line;
    line.put("{\"begin\":");
    line.put_int(static_cast<std::int64_t>(index));
    line.put(",\"message\":");
    line.append_to(text);
    append_json_string(text, message);
    line.put(",\"stamp\":");
    line.put_stamp(stamp);
    line.put("}");
    line.append_to(text);
}

void append_record_end(std::string& text, std::size_t index, const TimeKeeper::ptime& stamp,
                       std::int64_t oom_kills) {
    LineBuffer line;
    line.put("{\"end\":");
    line.put_int(static_cast<std::int64_t>(index));
    line.put(",\"stamp\":");
    line.put_stamp(stamp);
    if (oom_kills >= 0) {
        line.put(",\"oom_kills\":");
        line.put_int(oom_kills);
    }
    line.put("}");
    line.append_to(text);
}

void append_region_name(std::string& text, std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto escape = [&](unsigned char byte) {
        text += '%';
        text += hex[byte >> 4];
        text += hex[byte & 15];
    };
    std::size_t at = 0;
    while (at < name.size()) {
        const auto byte = static_cast<unsigned char>(name[at]);
        if (byte >= 0x80) {
            // Well-formed UTF-8 as it is; every byte of an ill-formed sequence escaped, so that
            // the record's JSON string (which would replace it) still gives the name back.
            std::size_t bad = 0;
            const std::size_t length = utf8_sequence(name, at, bad);
            if (length > 0) {
                text.append(name.data() + at, length);
                at += length;
            } else {
                for (const std::size_t end = at + bad; at < end; ++at) {
                    escape(static_cast<unsigned char>(name[at]));
                }
            }
            continue;
        }
        if (byte == '%' || byte == '/' || byte < 0x20 || byte == 0x7f) {
            escape(byte);
        } else {
            text += static_cast<char>(byte);
        }
        ++at;
    }
}

void append_record_region(std::string& text, const RegionLine& region) {
    LineBuffer line;
    line.put(region.leave ? "{\"leave\":" : "{\"enter\":");
    line.append_to(text);
    append_json_string(text, region.path);
    line.put(",\"stamp\":");
    line.put_stamp(region.stamp);
    if (region.leave) {
        line.put(",\"us\":");
        if (region.us != nullptr) {
            line.put_int(*region.us);
        } else {
            line.put("null");
        }
    }
    line.put(",\"size_kib\":");
    line.put_figure(region.size);
    line.put(",\"resident_kib\":");
    line.put_figure(region.resident);
    if (region.peak != nullptr) {
        line.put(",\"peak_kib\":");
        line.put_figure(*region.peak < region.resident ? region.resident : *region.peak);
    }
    if (region.limit_used != nullptr) {
        line.put(",\"limit_used_kib\":");
        line.put_figure(*region.limit_used);
    }
    line.put("}");
    line.append_to(text);
}

} // namespace detail

std::string record_head(const RecordLabels& labels) {
    std::string text;
    detail::append_record_head(text, labels, nullptr, false);
    return text;
}

std::string record_line(const ExecMon& mon, std::int32_t ind) {
    const std::size_t pos = detail::resolve_index(ind, checkpoints(mon), record_name);
    std::string text;
    text.reserve(line_room + mon.tk.at(ind).second.size());
    LineBuffer line;
    append_line(text, line, point_of(mon, pos), nullptr, nullptr, false);
    return text;
}

std::string record(const ExecMon& mon, const RecordLabels& labels) {
    const std::size_t count = checkpoints(mon);
    std::string text = record_head(labels);
    text += '\n';
    text.reserve(text.size() + record_room(mon, count));
    LineBuffer line;
    for (std::size_t pos = 0; pos < count; ++pos) {
        append_line(text, line, point_of(mon, pos), nullptr, nullptr, true);
    }
    return text;
}

std::string record_head(const PeakUsage& peak, const RecordLabels& labels) {
    std::string text;
    detail::append_record_head(text, labels,
                               peak.reset() == PeakUsage::Reset::each_step ? "each_step" : "never",
                               peak.exact());
    return text;
}

std::string record_line(const ExecMon& mon, const PeakUsage& peak, std::int32_t ind) {
    const std::size_t pos = detail::resolve_index(ind, checkpoints(mon, peak), record_name);
    std::string text;
    text.reserve(line_room + mon.tk.at(ind).second.size());
    LineBuffer line;
    append_line(text, line, point_of(mon, pos), &peak.at(static_cast<std::int32_t>(pos)).first,
                nullptr, false);
    return text;
}

std::string record(const ExecMon& mon, const PeakUsage& peak, const RecordLabels& labels) {
    const std::size_t count = checkpoints(mon, peak);
    std::string text = record_head(peak, labels);
    text += '\n';
    text.reserve(text.size() + record_room(mon, count));
    LineBuffer line;
    for (std::size_t pos = 0; pos < count; ++pos) {
        append_line(text, line, point_of(mon, pos), &peak.at(static_cast<std::int32_t>(pos)).first,
                    nullptr, true);
    }
    return text;
}

} // namespace TALVEX
