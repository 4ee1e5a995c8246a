#ifndef TALVEX_SRC_RUN_LOGSRUN_HPP
#define TALVEX_SRC_RUN_LOGSRUN_HPP

// An ExecMon, and the PeakUsage recorded beside it, read as a run: the one-way adapter that
// brings the older logs to the readers of runs. Figures are read from the logs where they are
// kept; the phases are added up from the steps by the rule every reader shares. Private; never
// installed.
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/PeakUsage.hpp>

#include "detail/RunView.hpp"
#include "phases/Steps.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace TALVEX {
namespace detail {

class LogsRun final : public RunView {
public:
    /// A view of `mon` and, if not null, of the peak log `peak` recorded beside it; both must
    /// outlive it.
    LogsRun(const ExecMon& mon, const PeakUsage* peak) noexcept
        : m_mon(mon), m_peak(peak), m_count(std::min(mon.tk.size(), mon.mu.size())) {}

    std::size_t size() const noexcept override { return m_count; }
    std::size_t time_count() const noexcept override { return m_mon.tk.size(); }
    bool one_length() const noexcept override { return m_mon.tk.size() == m_mon.mu.size(); }
    RunPoint at(std::size_t pos) const noexcept override {
        const auto ind = static_cast<std::int32_t>(pos);
        const TimeKeeper::event& time = m_mon.tk.at(ind);
        const MemUsage::memusage& memory = m_mon.mu.at(ind).first;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {time.second,
                time.first,
                memory.first,
                memory.second,
                peak_figures() ? m_peak->at(ind).first : nan,
                nan};
    }
    bool keeps_peak() const noexcept override { return m_peak != nullptr; }
    bool peak_of_count() const noexcept override {
        return m_peak == nullptr || m_peak->size() == m_count;
    }
    double lifetime_peak_kib() const noexcept override {
        return m_peak != nullptr ? m_peak->lifetime_kib() : 0;
    }
    bool cgroup_limit() const noexcept override { return false; }

    bool phases(std::vector<RunPhase>& out, bool times_only) const override {
        // Keyed by views of the time log's own messages, which outlive the view.
        std::unordered_map<std::string_view, std::size_t> slot;
        const bool with_peak = !times_only && peak_figures();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const std::size_t first = out.size();
        bool fits = true;
        std::size_t pos = 0;
        for_each_step(m_mon, [&](const TimeKeeper::event& time, const TimeKeeper::event& prev,
                                 const MemUsage::event& memory, const MemUsage::event& before) {
            ++pos;
            const std::string_view message(time.second);
            const auto found = slot.try_emplace(message, out.size() - first);
            if (found.second) {
                out.push_back(RunPhase{message, 0, 0, 0, 0, 0, 0, nan});
            }
            RunPhase& phase = out[first + found.first->second];
            fits = charge_step(phase, prev.first, time.first) && fits;
            if (times_only) {
                return;
            }
            phase.resident_increment_kib += memory.first.second - before.first.second;
            if (with_peak) {
                raise_phase_peak(phase.peak_kib, m_peak->at(log_index(pos, m_peak->size())).first);
            }
        });
        return fits;
    }

    // An ExecMon's steps are flat: it has no regions.
    bool regions(std::vector<RunRegion>& /*out*/) const override { return true; }

private:
    // Whether the peak log holds a figure for every checkpoint read.
    bool peak_figures() const noexcept { return m_peak != nullptr && m_peak->size() == m_count; }

    const ExecMon& m_mon;
    const PeakUsage* m_peak;
    std::size_t m_count;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_RUN_LOGSRUN_HPP
