#ifndef TALVEX_SRC_RUN_MONITORRUN_HPP
#define TALVEX_SRC_RUN_MONITORRUN_HPP

// A Monitor read as a run: every figure straight from its storage (its checkpoints, the
// phases it keeps up to date, with all their figures, its regions, its peaks, its share of the
// limit),
// nothing copied and nothing allocated but the list of phases. Private; never installed.
#include <TALVEX/Monitor.hpp>

#include "detail/RunView.hpp"
#include "monitor/MonitorAccess.hpp"

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace TALVEX {
namespace detail {

class MonitorRun final : public RunView {
public:
    /// A view of `mon`, which must outlive it.
    explicit MonitorRun(const Monitor& mon) noexcept : m_mon(mon) {}

    bool live() const noexcept override { return m_mon.size() > 0; }
    std::size_t size() const noexcept override { return m_mon.size(); }
    RunPoint at(std::size_t pos) const noexcept override {
        return MonitorAccess::point_at(m_mon, pos);
    }
    bool keeps_peak() const noexcept override { return m_mon.peak() != Monitor::Peak::none; }
    double lifetime_peak_kib() const noexcept override { return m_mon.lifetime_peak_kib(); }
    bool cgroup_limit() const noexcept override { return MonitorAccess::limit_is_cgroup(m_mon); }
    double own_total_us() const noexcept override { return MonitorAccess::own_total_us(m_mon); }
    bool phases(std::vector<RunPhase>& out, bool /*times_only*/) const override {
        if (!live()) {
            return true;
        }
        try {
            out.reserve(out.size() + MonitorAccess::phases(m_mon, nullptr, nullptr));
            MonitorAccess::phases(
                m_mon,
                [](void* list, const RunPhase& p) {
                    static_cast<std::vector<RunPhase>*>(list)->push_back(p);
                },
                &out);
        } catch (const std::overflow_error&) {
            return false;
        }
        return true;
    }
    // The regions as the monitor's own accessor visits them, the one Monitor::regions() and
    // the C interface read, so that every reader gets the same figures by the same rule.
    bool regions(std::vector<RunRegion>& out) const override {
        if (!live()) {
            return true;
        }
        const auto add = [](void* list, const MonitorAccess::RegionView& r) {
            static_cast<std::vector<RunRegion>*>(list)->push_back(RunRegion{
                r.name, r.depth, r.parent, r.open, r.calls, r.untimed, r.total_us, r.self_us,
                r.min_us, r.max_us, r.resident_change_kib, r.peak_kib, r.limit_share});
        };
        try {
            out.reserve(out.size() + MonitorAccess::regions(m_mon, nullptr, nullptr));
            MonitorAccess::regions(m_mon, add, &out);
        } catch (const std::overflow_error&) {
            return false;
        }
        return true;
    }

private:
    const Monitor& m_mon;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_RUN_MONITORRUN_HPP
