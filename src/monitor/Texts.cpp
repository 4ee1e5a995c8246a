#include "monitor/Texts.hpp"

#include "detail/EventIndex.hpp"
#include "detail/Numbers.hpp"
#include "detail/ReportText.hpp"
#include "record/RecordText.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <locale>

namespace TALVEX {
namespace detail {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

RecordPoint record_point(const MonitorView& view, std::size_t pos) {
    const Records& records = view.records;
    const Record& r = records[pos];
    const Record& prev = records[previous_index(pos)];
    return {pos,    view.message_of(r), r.stamp,   records[0].stamp, prev.stamp,
            r.size, r.resident,         prev.size, prev.resident};
}

// Appends ,"interval_peak_kib":<KiB> before the closing brace of the record
// line in `text`: the peak of the checkpoint's own interval, since the last region boundary
// (null where it is not finite, as every figure of a record).
void append_interval_member(std::string& text, double kib) {
    text.pop_back();
    text += ",\"interval_peak_kib\":";
    if (!std::isfinite(kib)) {
        text += "null";
    } else {
        append_number(text, kib);
    }
    text += '}';
}

void append_record_line(const MonitorView& view, std::string& text, std::size_t pos, bool newline) {
    const Records& records = view.records;
    const bool limits = view.options.limits;
    const Record& r = records[pos];
    RecordUse use{r.limit_used, -1, limits ? records.limit_raw[pos] : nan};
    const std::uint32_t before = pos == 0 ? 1 : records[pos - 1].oom_kills;
    if (r.oom_kills != 0 && r.oom_kills != before) {
        use.oom_kills = static_cast<std::int64_t>(r.oom_kills) - 1;
    }
    const bool owned = records.owned(pos);
    const double* interval = records.interval_peak(pos);
    const bool more = owned || interval != nullptr;
    detail::append_record_line(text, record_point(view, pos),
                               view.options.peak == Monitor::Peak::none ? nullptr : &r.peak,
                               limits ? &use : nullptr, newline && !more);
    if (interval != nullptr) {
        append_interval_member(text, *interval);
    }
    if (owned) {
        append_own_member(text, records.own[pos - records.own_from].line_us);
    }
    if (more && newline) {
        text += '\n';
    }
}

// "Limit: <KiB>K (<source>), highest use <KiB>K (<percent>%) at checkpoint <k> <message>"
void append_limit_line(const MonitorView& view, std::string& text) {
    const MemoryLimit& limit = view.limit.limit;
    const Records& records = view.records;
    if (limit.source.empty()) {
        text += "Limit: none found";
        return;
    }
    text += "Limit: ";
    append_number(text, limit.kib);
    text += "K (";
    text += limit.source;
    text += ")";
    std::size_t highest = records.size();
    for (std::size_t pos = 0; pos < records.size(); ++pos) {
        const double used = records[pos].limit_used;
        if (!std::isnan(used) &&
            (highest == records.size() || used > records[highest].limit_used)) {
            highest = pos;
        }
    }
    if (highest == records.size()) {
        text += ", its use was not read";
        return;
    }
    const Record& r = records[highest];
    text += ", highest use ";
    append_number(text, r.limit_used);
    text += "K (";
    char buf[64];
    const std::to_chars_result pct = std::to_chars(
        buf, buf + sizeof buf, 100 * r.limit_used / limit.kib, std::chars_format::fixed, 1);
    text.append(buf, static_cast<std::size_t>(pct.ptr - buf));
    text += "%) at checkpoint ";
    text += std::to_string(highest);
    text += ' ';
    text += view.message_of(r);
}

} // namespace

std::size_t MonitorView::resolve(std::int32_t ind) const {
    return resolve_index(ind, records.size(), "TALVEX::Monitor");
}

CheckpointFigures report_figures(const MonitorView& view, std::size_t pos) {
    const Records& records = view.records;
    const Record& r = records[pos];
    const Record& prev = records[previous_index(pos)];
    const std::string_view msg = view.message_of(r);
    // The monitor's own time is left out of both (none without a clock).
    const std::int64_t own = records.own_at(pos);
    return {r.stamp - records[0].stamp - boost::posix_time::microseconds(own - records.own_at(0)),
            r.stamp - prev.stamp -
                boost::posix_time::microseconds(own - records.own_at(previous_index(pos))),
            r.size,
            r.resident,
            prev.size,
            prev.resident,
            msg,
            msg};
}

void append_peak_line(std::string& text, double peak, std::string_view msg) {
    text += "PEAK: res=";
    append_number(text, peak);
    text += "K ";
    text += msg;
}

std::string line_text(const MonitorView& view, std::size_t pos) {
    const Record& r = view.records[pos];
    const std::string_view msg = view.message_of(r);
    std::string text;
    text.reserve(report_room + 3 * msg.size() + 40);
    append_report(text, report_figures(view, pos), std::locale());
    if (view.options.peak != Monitor::Peak::none) {
        text += '\n';
        append_peak_line(text, r.peak, msg);
    }
    return text;
}

std::string summary_text(const MonitorView& view) {
    const Records& records = view.records;
    const std::size_t count = records.size();
    std::size_t room = 64;
    for (std::size_t pos = 0; pos < count; ++pos) {
        room += 160 + 3 * view.message_of(records[pos]).size();
    }
    std::string text;
    text.reserve(room);
    {
        ReportText out(text);
        out << "Time summary:\n";
        for (std::size_t pos = 0; pos < count; ++pos) {
            const CheckpointFigures fig = report_figures(view, pos);
            write_time_line(out, fig.from_start, fig.from_last, fig.time_message);
            out << '\n';
        }
        out << "\nMemory usage:\n";
        for (std::size_t pos = 0; pos < count; ++pos) {
            const CheckpointFigures fig = report_figures(view, pos);
            write_memory_line(out, fig.size, fig.resident, fig.prev_size, fig.prev_resident,
                              fig.memory_message);
            out << '\n';
        }
    }
    if (view.options.peak != Monitor::Peak::none) {
        text += "\nPeak usage:\n";
        for (std::size_t pos = 0; pos < count; ++pos) {
            const Record& r = records[pos];
            append_peak_line(text, r.peak, view.message_of(r));
            text += '\n';
        }
    }
    if (view.options.limits) {
        text += '\n';
        append_limit_line(view, text);
        text += '\n';
    }
    if (view.own.set()) {
        // "Own time: <ms> ms in <calls> calls, left out of every step and region"
        text += "\nOwn time: ";
        append_ms(text, view.own.running_us());
        text += " ms in ";
        text += std::to_string(view.own.calls);
        text += view.own.calls == 1 ? " call" : " calls";
        text += ", left out of every step and region\n";
    }
    return text;
}

void append_record_head(const MonitorView& view, std::string& text, const RecordLabels& labels,
                        bool exact) {
    const char* reset = nullptr;
    if (view.options.peak != Monitor::Peak::none) {
        reset = view.options.peak == Monitor::Peak::each_step ? "each_step" : "never";
    }
    const MemoryLimit& limit = view.limit.limit;
    const RecordLimit named{limit.kib, limit.source, limit.throttle_kib, limit.requested_kib};
    detail::append_record_head(text, labels, reset, exact, view.options.limits ? &named : nullptr);
}

std::string record_line_text(const MonitorView& view, std::size_t pos) {
    std::string text;
    text.reserve(record_line_room + view.message_of(view.records[pos]).size());
    append_record_line(view, text, pos, false);
    return text;
}

void append_checkpoint_line(const MonitorView& view, std::string& text, std::size_t pos) {
    text.reserve(text.size() + record_line_room + view.message_of(view.records[pos]).size() + 1);
    append_record_line(view, text, pos, true);
}

std::string record_text(const MonitorView& view, const RecordLabels& labels, bool exact) {
    const Records& records = view.records;
    std::string text;
    std::size_t room = 256;
    for (std::size_t pos = 0; pos < records.size(); ++pos) {
        room += record_line_room + view.message_of(records[pos]).size();
    }
    const Regions& regions = view.regions;
    room += regions.events() * (record_line_room + 64);
    text.reserve(room);
    append_record_head(view, text, labels, exact);
    text += '\n';
    // Each boundary in its place: before the checkpoint that came after it.
    std::size_t event = 0;
    const auto events_before = [&](std::size_t pos) {
        for (; event < regions.events() && regions.event(event).before <= pos; ++event) {
            append_region_line(view, text, event);
            text += '\n';
        }
    };
    for (std::size_t pos = 0; pos < records.size(); ++pos) {
        events_before(pos);
        append_record_line(view, text, pos, true);
    }
    events_before(std::numeric_limits<std::size_t>::max());
    return text;
}

void append_region_path(const Regions& regions, std::uint32_t index, std::string& text) {
    const RegionPath& p = regions.path(index);
    if (p.parent != 0) {
        append_region_path(regions, p.parent - 1, text);
        text += '/';
    }
    append_region_name(text, regions.name(index));
}

void append_region_line(const MonitorView& view, std::string& text, std::size_t i) {
    const RegionEvent& e = view.regions.event(i);
    std::string path;
    append_region_path(view.regions, e.path, path);
    const bool peak = view.options.peak != Monitor::Peak::none;
    const RegionLine line{e.leave,
                          path,
                          e.stamp,
                          e.timed ? &e.us : nullptr,
                          e.size,
                          e.resident,
                          peak ? &e.peak : nullptr,
                          view.options.limits ? &e.limit_used : nullptr};
    append_record_region(text, line);
    if (e.owned) {
        append_own_member(text, e.own.line_us);
    }
}

bool region_open(const Regions& regions, std::uint32_t index) noexcept {
    const RegionPath& p = regions.path(index);
    return p.depth < regions.depth() && regions.frame(p.depth).path == index;
}

std::string regions_text(const MonitorView& view) {
    const Regions& regions = view.regions;
    const bool with_peak = view.options.peak != Monitor::Peak::none;
    std::string text;
    text.reserve(16 + regions.paths() * 160);
    text += "Regions:\n";
    each_region(regions, [&](std::uint32_t index) {
        const RegionPath& p = regions.path(index);
        text.append(2 * static_cast<std::size_t>(p.depth), ' ');
        append_region_name(text, regions.name(index));
        text += ": ";
        append_ms(text, p.total_us);
        text += " ms in ";
        text += std::to_string(p.calls);
        text += p.calls == 1 ? " call (self " : " calls (self ";
        append_ms(text, p.self_us);
        text += " ms, min ";
        append_ms(text, p.min_us);
        text += " ms, max ";
        append_ms(text, p.max_us);
        text += " ms";
        if (p.untimed > 0) {
            text += ", ";
            text += std::to_string(p.untimed);
            text += " untimed";
        }
        text += "), res ";
        if (!std::isnan(p.resident_change) && !std::signbit(p.resident_change)) {
            text += '+';
        }
        append_number(text, p.resident_change);
        text += 'K';
        if (with_peak) {
            text += ", peak ";
            append_number(text, p.peak);
            text += 'K';
        }
        if (view.options.limits) {
            text += ", limit ";
            if (std::isnan(p.share)) {
                text += "nan";
            } else {
                append_decimals(text, 100 * p.share, 1);
            }
            text += '%';
        }
        if (region_open(regions, index)) {
            text += ", open";
        }
        text += '\n';
    });
    return text;
}

} // namespace detail
} // namespace TALVEX
