// The monitor's texts (its report lines, summary, record lines and Limit line) as functions over
// a read-only view of its checkpoints and messages. Private; never installed.
#ifndef TALVEX_SRC_MONITOR_TEXTS_HPP
#define TALVEX_SRC_MONITOR_TEXTS_HPP

#include <TALVEX/Monitor.hpp>

#include "detail/CheckpointText.hpp"
#include "limits/LimitsReader.hpp"
#include "monitor/Messages.hpp"
#include "monitor/Records.hpp"
#include "monitor/Regions.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace TALVEX {
namespace detail {

// What the texts read of a monitor.
struct MonitorView {
    const Monitor::Options& options;
    const Records& records;
    const Messages& messages;
    const LimitFiles& limit;
    const Regions& regions;

    // Checkpoint `ind` as Monitor::at() resolves it; throws std::out_of_range.
    std::size_t resolve(std::int32_t ind) const;

    std::string_view message_of(const Record& r) const noexcept {
        return messages[r.message].message();
    }
};

// The figures of ExecMon's report lines of checkpoint `pos`.
CheckpointFigures report_figures(const MonitorView& view, std::size_t pos);

// "PEAK: res=<KiB>K <message>"
void append_peak_line(std::string& text, double peak, std::string_view msg);

// Monitor::line(), Monitor::summary(), Monitor::record_head(), Monitor::record_line() and
// Monitor::record() of checkpoint `pos`; `exact` is Monitor::exact().
std::string line_text(const MonitorView& view, std::size_t pos);
std::string summary_text(const MonitorView& view);
void append_record_head(const MonitorView& view, std::string& text, const RecordLabels& labels,
                        bool exact);
std::string record_line_text(const MonitorView& view, std::size_t pos);
// The record line of checkpoint `pos` and a line break, appended to `text`.
void append_record_line_text(const MonitorView& view, std::string& text, std::size_t pos);
std::string record_text(const MonitorView& view, const RecordLabels& labels, bool exact);

// The whole path of region path `index`, each name escaped, joined by "/".
void append_region_path(const Regions& regions, std::uint32_t index, std::string& text);
// The record line of region boundary `i`, without a line break.
void append_region_line(const MonitorView& view, std::string& text, std::size_t i);
// Whether region path `index` is open now.
bool region_open(const Regions& regions, std::uint32_t index) noexcept;
// Calls `visit(index)` for every region path in the order of Monitor::regions().
template <class Visit>
void each_region(const Regions& regions, Visit visit) {
    std::uint32_t at = regions.first_top();
    while (at != 0) {
        visit(at - 1);
        const RegionPath& p = regions.path(at - 1);
        if (p.first_child != 0) {
            at = p.first_child;
            continue;
        }
        // Up to the nearest region with a sibling after it.
        std::uint32_t up = at;
        while (up != 0 && regions.path(up - 1).next_sibling == 0) {
            up = regions.path(up - 1).parent;
        }
        at = up == 0 ? 0 : regions.path(up - 1).next_sibling;
    }
}
// Monitor::regions_text().
std::string regions_text(const MonitorView& view);

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_TEXTS_HPP
