#include <TALVEX/Monitor.hpp>

#include "detail/CheckpointText.hpp"
#include "detail/EventIndex.hpp"
#include "detail/JsonText.hpp"
#include "detail/Numbers.hpp"
#include "limits/LimitsReader.hpp"
#include "monitor/Messages.hpp"
#include "monitor/MonitorAccess.hpp"
#include "monitor/OwnTime.hpp"
#include "monitor/PhaseBook.hpp"
#include "monitor/Probe.hpp"
#include "monitor/Records.hpp"
#include "monitor/Regions.hpp"
#include "monitor/Storage.hpp"
#include "monitor/Stream.hpp"
#include "monitor/Texts.hpp"
#include "phases/PhasesText.hpp"
#include "record/RecordText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <locale>
#include <stdexcept>
#include <utility>
#include <vector>

namespace TALVEX {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using detail::raise_phase_peak;
using detail::Record;

} // namespace

// A monitor's storage, in parts: the arena everything is taken from, the distinct messages
// (which also hold the phases), the order of the phases, the checkpoints, and what it measures
// with. The texts are functions over view().
struct Monitor::State {
    Options options;
    detail::Arena arena;
    detail::Messages messages{arena};
    detail::PhaseBook phases;
    detail::Records records;
    detail::Regions regions{arena};
    detail::Probe probe;
    double lifetime = 0;   // the largest peak recorded
    detail::Stream stream; // where the record goes as it is recorded; a copy's starts stopped
    // The host's clock and the monitor's own time by it; const calls that write (a stream's
    // lines) count theirs too.
    mutable detail::OwnClock own;

    explicit State(const Options& opts) : State(opts, detail::LimitFiles{}, true) {}

    // A copy takes the limit the other read rather than reading it again.
    State(const Options& opts, const detail::LimitFiles& read, bool read_limit)
        : options(opts), probe(opts, read, read_limit) {
        if (options.expected_checkpoints > 0) {
            records.list.reserve(arena, options.expected_checkpoints);
        }
    }

    State(const State& other) : State(other.options, other.probe.limit(), false) {
        messages.copy_from(arena, other.messages);
        records.copy_from(arena, other.records);
        phases = other.phases;
        regions.copy_from(arena, other.regions);
        probe.copy_peak_state(other.probe);
        lifetime = other.lifetime;
        own = other.own;
        own.depth = 0;
    }

    State& operator=(const State&) = delete;

    detail::MonitorView view() const noexcept {
        return {options, records, messages, probe.limit(), regions, own};
    }

    // The share of the limit that `used` KiB is; NaN where either is unknown.
    double share_of(double used) const noexcept {
        const double kib = probe.limit().limit.kib;
        return std::isfinite(kib) && kib > 0 ? used / kib : nan;
    }

    // Records a checkpoint. All allocation happens before anything is changed, so that a
    // checkpoint that throws leaves no trace.
    std::size_t add(std::string_view msg, TimeKeeper::ptime stamp, const Figures& fig,
                    bool measured_now) {
        records.reserve_next(arena, options.limits);
        bool added = false;
        const std::uint32_t message =
            messages.find_or_add(arena, msg, detail::Messages::hash_of(msg), added);
        const double peak = options.peak == Peak::none ? nan : fig.peak_kib;
        const std::size_t pos = records.size();
        Record record{stamp, fig.size_kib, fig.resident_kib, peak, nan, message, 0};
        double raw = nan;
        if (measured_now) {
            probe.measure_limit(fig.size_kib, record, raw);
        }
        // Its own interval's peak as the regions take it (as the line writes a peak), written
        // where boundaries split the step, since the line's peak_kib is then the step's.
        const double interval = detail::peak_at_least_resident(peak, fig.resident_kib);
        if (regions.depth() > 0) {
            // A step of the innermost region: its interval and its use of the limit.
            detail::RegionFrame& top = regions.top();
            if (options.peak == Peak::each_step) {
                raise_phase_peak(top.peak, interval);
            }
            raise_phase_peak(top.share, share_of(record.limit_used));
        }
        const detail::IntervalPeak ival{interval, regions.split};
        if (options.peak == Peak::each_step) {
            // Boundaries since the checkpoint before split its step: its peak is the largest
            // of the step's intervals.
            raise_phase_peak(record.peak, regions.since_checkpoint);
            regions.since_checkpoint = nan;
            regions.split = false;
        }
        const detail::OwnMark mark = own.set() ? own.mark_line() : detail::OwnMark{0, 0};
        records.push_back(record, options.limits, raw, mark, ival);
        if (!std::isnan(record.peak)) {
            lifetime = std::max(lifetime, record.peak);
        }
        if (pos > 0) {
            phases.add_step(messages, message, records[pos - 1], records[pos],
                            mark.running_us - records.own_at(pos - 1));
        }
        if (options.peak == Peak::each_step) {
            probe.reset_mark(measured_now);
        }
        stream.catch_up(view());
        return pos;
    }

    std::size_t add_measured(std::string_view msg, TimeKeeper::ptime stamp) {
        return add(msg, stamp, probe.measure(), true);
    }

    // Throws std::logic_error unless a region is open, and one named `name` where it is given.
    void check_leave(const std::string_view* name) const {
        if (regions.depth() == 0) {
            throw std::logic_error("TALVEX::Monitor::leave: no region is open");
        }
        if (name != nullptr && regions.name(regions.top().path) != *name) {
            throw std::logic_error("TALVEX::Monitor::leave: the innermost region open has "
                                   "another name");
        }
    }

    // Records an enter (`leave` false) or a leave boundary with figures `fig`. All allocation
    // happens before anything is changed, so that a boundary that throws leaves no trace.
    void boundary(bool leave, std::string_view name, TimeKeeper::ptime stamp, const Figures& fig,
                  bool measured_now) {
        regions.reserve_next(arena, !leave);
        const std::uint32_t path = leave ? regions.top().path : regions.find_or_add(arena, name);
        // As the boundary's line writes it, so that the regions read back from the record
        // are these.
        const double peak = options.peak == Peak::none
                                ? nan
                                : detail::peak_at_least_resident(fig.peak_kib, fig.resident_kib);
        Record use{stamp, fig.size_kib, fig.resident_kib, peak, nan, 0, 0};
        double raw = nan;
        if (measured_now) {
            probe.measure_limit(fig.size_kib, use, raw);
        }
        const double share = share_of(use.limit_used);
        const bool each_step = options.peak == Peak::each_step;
        const detail::OwnMark mark = own.set() ? own.mark_line() : detail::OwnMark{0, 0};
        detail::RegionEvent event{
            stamp, fig.size_kib, fig.resident_kib, peak, use.limit_used, 0, records.size(), path,
            leave, false,        own.set(),        mark};
        if (each_step) {
            raise_phase_peak(regions.since_checkpoint, peak);
        }
        if (!leave) {
            if (regions.depth() > 0) {
                detail::RegionFrame& parent = regions.top();
                if (each_step) {
                    raise_phase_peak(parent.peak, peak);
                }
                raise_phase_peak(parent.share, share);
            }
            regions.push({path, stamp, fig.resident_kib, nan, share, 0, mark.running_us});
        } else {
            detail::RegionFrame frame = regions.top();
            if (each_step) {
                raise_phase_peak(frame.peak, peak);
            } else if (options.peak == Peak::so_far) {
                frame.peak = peak; // the mark at its end
            }
            raise_phase_peak(frame.share, share);
            detail::RegionPath& p = regions.path(path);
            const bool timed = !stamp.is_special() && !frame.stamp.is_special();
            // The monitor's own time within the call is left out, as it is of a step.
            const std::int64_t own_us = mark.running_us - frame.own_us;
            std::int64_t us = 0;
            if (timed) {
                us = detail::net_microseconds(frame.stamp, stamp, own_us);
            }
            if (!detail::charge_step(p, frame.stamp, stamp, own_us) ||
                (timed && !detail::add_microseconds(p.self_us, us - frame.child_us))) {
                p.overflow = true;
            }
            p.resident_change += fig.resident_kib - frame.resident;
            raise_phase_peak(p.peak, frame.peak);
            raise_phase_peak(p.share, frame.share);
            regions.pop();
            if (regions.depth() > 0) {
                detail::RegionFrame& parent = regions.top();
                if (timed && !detail::add_microseconds(parent.child_us, us)) {
                    regions.path(parent.path).overflow = true;
                }
                if (each_step) {
                    raise_phase_peak(parent.peak, frame.peak);
                }
                raise_phase_peak(parent.share, frame.share);
            }
            event.us = us;
            event.timed = timed;
        }
        regions.add_event(event);
        if (each_step) {
            regions.split = true;
            if (records.interval_from == static_cast<std::size_t>(-1)) {
                records.interval_from = records.size();
            }
        }
        if (!std::isnan(peak)) {
            lifetime = std::max(lifetime, peak);
        }
        if (each_step) {
            probe.reset_mark(measured_now);
        }
        stream.catch_up(view());
    }
};

// -------------------------------------------------------------------------------------------
// Monitor
// -------------------------------------------------------------------------------------------

namespace {

// The state of a monitor that must not have been moved from.
template <class State>
State& live(State* state) {
    if (state == nullptr) {
        throw std::logic_error("TALVEX::Monitor: used after it was moved from");
    }
    return *state;
}

// Throws std::overflow_error where a region's total left 64 bits of microseconds.
void check_region_totals(const detail::Regions& regions) {
    for (std::uint32_t i = 0; i < regions.paths(); ++i) {
        if (regions.path(i).overflow) {
            throw std::overflow_error("TALVEX::Monitor::regions: the total of a region "
                                      "overflows 64 bits of microseconds");
        }
    }
}

} // namespace

Monitor::Monitor(const std::string& msg, boost::posix_time::ptime stamp)
    : Monitor(msg, stamp, Options()) {}

Monitor::Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Figures& figures)
    : Monitor(msg, stamp, figures, Options()) {}

Monitor::Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Options& options)
    : m_state(std::make_unique<State>(options)) {
    if (options.peak == Peak::each_step) {
        m_state->probe.start_each_step();
    }
    m_state->add_measured(msg, stamp);
}

Monitor::Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Figures& figures,
                 const Options& options)
    : m_state(std::make_unique<State>(options)) {
    if (options.peak == Peak::each_step) {
        m_state->probe.start_each_step();
    }
    m_state->add(msg, stamp, figures, false);
}

Monitor::Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Options& options,
                 std::function<std::int64_t()> clock_ns) {
    if (!clock_ns) {
        throw std::invalid_argument("TALVEX::Monitor: the clock is empty");
    }
    // Its own time begins before the files are opened: all of it lies after checkpoint 0.
    const std::int64_t start = clock_ns();
    m_state = std::make_unique<State>(options);
    State& s = *m_state;
    s.own.read = std::move(clock_ns);
    s.records.own_from = 0;
    ++s.own.depth;
    if (options.peak == Peak::each_step) {
        s.probe.start_each_step();
    }
    s.add_measured(msg, stamp);
    --s.own.depth;
    s.own.add_call(start);
}

Monitor::Monitor(const Monitor& other)
    : m_state(other.m_state ? std::make_unique<State>(*other.m_state) : nullptr) {}

Monitor::Monitor(Monitor&& other) noexcept = default;

Monitor& Monitor::operator=(const Monitor& other) {
    if (this != &other) {
        Monitor copy(other);
        m_state.swap(copy.m_state);
    }
    return *this;
}

Monitor& Monitor::operator=(Monitor&& other) noexcept = default;

Monitor::~Monitor() = default;

void Monitor::set_clock_ns(std::function<std::int64_t()> clock_ns) {
    State& s = live(m_state.get());
    if (!clock_ns) {
        throw std::invalid_argument("TALVEX::Monitor::set_clock: the clock is empty");
    }
    if (!s.own.set()) {
        s.records.own_from = s.records.size();
    }
    s.own.read = std::move(clock_ns);
}

std::int64_t Monitor::own_us(std::int32_t ind) const {
    const State& s = live(m_state.get());
    const std::size_t pos = s.view().resolve(ind);
    return pos == 0 ? 0 : s.records.own_at(pos) - s.records.own_at(pos - 1);
}

std::int64_t Monitor::own_total_us() const {
    return live(m_state.get()).own.running_us();
}

std::size_t Monitor::checkpoint(const std::string& msg, boost::posix_time::ptime stamp) {
    State& s = live(m_state.get());
    const detail::OwnScope own(s.own);
    // Measured first: the room the checkpoint takes counts towards the next step's memory.
    return s.add_measured(msg, stamp);
}

std::size_t Monitor::checkpoint(const std::string& msg, boost::posix_time::ptime stamp,
                                const Figures& figures) {
    State& s = live(m_state.get());
    const detail::OwnScope own(s.own);
    return s.add(msg, stamp, figures, false);
}

std::string Monitor::operator()(const std::string& msg, boost::posix_time::ptime stamp) {
    const detail::OwnScope own(live(m_state.get()).own); // the report's text too
    checkpoint(msg, stamp);
    return line(-1);
}

std::string Monitor::line(std::int32_t ind) const {
    const detail::MonitorView view = live(m_state.get()).view();
    return detail::line_text(view, view.resolve(ind));
}

std::string Monitor::summary() const {
    return detail::summary_text(live(m_state.get()).view());
}

std::string Monitor::record_head(const RecordLabels& labels) const {
    const State& s = live(m_state.get());
    std::string text;
    detail::append_record_head(s.view(), text, labels, s.probe.exact());
    return text;
}

std::string Monitor::record_line(std::int32_t ind) const {
    const detail::MonitorView view = live(m_state.get()).view();
    return detail::record_line_text(view, view.resolve(ind));
}

std::string Monitor::record(const RecordLabels& labels) const {
    const State& s = live(m_state.get());
    return detail::record_text(s.view(), labels, s.probe.exact());
}

std::string Monitor::begin(const std::string& msg, boost::posix_time::ptime stamp) const {
    State& s = live(m_state.get());
    // Only a stream makes it the monitor's work (the write); its time then counts as own.
    const detail::OwnScope own(s.own, s.stream.on());
    std::string text;
    text.reserve(80 + msg.size());
    detail::append_record_begin(text, s.records.size(), msg, stamp);
    s.stream.write_after(s.view(), text, false);
    return text;
}

std::string Monitor::end(boost::posix_time::ptime stamp) const {
    State& s = live(m_state.get());
    const detail::OwnScope own(s.own, s.stream.on());
    std::string text;
    // The OOM kills since the last checkpoint, read now (through the shared descriptors, which
    // a call that only reads may use beside another), where the count changed.
    std::int64_t kills = -1;
    if (s.options.limits) {
        const std::int64_t now = s.probe.oom_kills();
        const std::uint32_t last = s.records[s.records.size() - 1].oom_kills;
        if (now >= 0 && now + 1 != (last == 0 ? 1 : static_cast<std::int64_t>(last))) {
            kills = now;
        }
    }
    detail::append_record_end(text, s.records.size() - 1, stamp, kills);
    if (s.regions.depth() > 0) {
        // The region still open, by its whole path.
        std::string path;
        detail::append_region_path(s.regions, s.regions.top().path, path);
        text.pop_back();
        text += ",\"region\":";
        detail::append_json_string(text, path);
        text += '}';
    }
    detail::append_own_end(s.own, text);
    s.stream.write_after(s.view(), text, true);
    return text;
}

void Monitor::stream(std::ostream& out, const RecordLabels& labels) {
    State& s = live(m_state.get());
    s.stream.start(out, record_head(labels), s.view());
}

void Monitor::stop_stream() noexcept {
    if (m_state) {
        m_state->stream.stop();
    }
}

bool Monitor::streaming() const noexcept {
    return m_state && m_state->stream.on();
}

bool Monitor::stream_ok() const noexcept {
    return !m_state || m_state->stream.ok();
}

MemoryLimit Monitor::limit() const {
    return live(m_state.get()).probe.limit().limit;
}

std::vector<Monitor::Phase> Monitor::phases() const {
    const State& s = live(m_state.get());
    std::vector<Phase> list;
    s.phases.each(s.messages, [&](const detail::Entry& e) {
        Phase phase;
        phase.phase.message.assign(e.text, e.length);
        phase.phase.calls = static_cast<std::size_t>(e.calls);
        phase.phase.untimed = static_cast<std::size_t>(e.untimed);
        phase.phase.total_us = e.total_us;
        phase.phase.min_us = e.min_us;
        phase.phase.max_us = e.max_us;
        phase.phase.resident_increment_kib = e.resident_increment;
        phase.peak_kib = e.peak;
        list.push_back(std::move(phase));
    });
    return list;
}

std::string Monitor::phases_text() const {
    const std::vector<Phase> list = phases();
    using List = std::vector<Phase>;
    const auto phase_at = [](const void* all, std::size_t i) {
        return &(*static_cast<const List*>(all))[i].phase;
    };
    const auto peak_at = [](const void* all, std::size_t i) {
        return (*static_cast<const List*>(all))[i].peak_kib;
    };
    const bool with_peak = live(m_state.get()).options.peak != Peak::none;
    return detail::phases_text_of(list.size(), phase_at, with_peak ? +peak_at : nullptr, &list);
}

void Monitor::enter(const std::string& name, boost::posix_time::ptime stamp) {
    State& s = live(m_state.get());
    const detail::OwnScope own(s.own);
    s.boundary(false, name, stamp, s.probe.measure(), true);
}

void Monitor::enter(const std::string& name, boost::posix_time::ptime stamp,
                    const Figures& figures) {
    State& s = live(m_state.get());
    const detail::OwnScope own(s.own);
    s.boundary(false, name, stamp, figures, false);
}

void Monitor::leave(boost::posix_time::ptime stamp) {
    State& s = live(m_state.get());
    const detail::OwnScope own(s.own);
    s.check_leave(nullptr);
    s.boundary(true, {}, stamp, s.probe.measure(), true);
}

void Monitor::leave(boost::posix_time::ptime stamp, const Figures& figures) {
    State& s = live(m_state.get());
    const detail::OwnScope own(s.own);
    s.check_leave(nullptr);
    s.boundary(true, {}, stamp, figures, false);
}

void Monitor::leave(const std::string& name, boost::posix_time::ptime stamp) {
    State& s = live(m_state.get());
    const detail::OwnScope own(s.own);
    const std::string_view checked(name);
    s.check_leave(&checked);
    s.boundary(true, {}, stamp, s.probe.measure(), true);
}

void Monitor::leave(const std::string& name, boost::posix_time::ptime stamp,
                    const Figures& figures) {
    State& s = live(m_state.get());
    const detail::OwnScope own(s.own);
    const std::string_view checked(name);
    s.check_leave(&checked);
    s.boundary(true, {}, stamp, figures, false);
}

std::size_t Monitor::open_regions() const {
    return live(m_state.get()).regions.depth();
}

std::vector<Monitor::Region> Monitor::regions() const {
    const detail::Regions& regions = live(m_state.get()).regions;
    check_region_totals(regions);
    std::vector<Region> list;
    list.reserve(regions.paths());
    detail::each_region(regions, [&](std::uint32_t index) {
        const detail::RegionPath& p = regions.path(index);
        Region r;
        r.path.resize(p.depth + 1);
        for (std::uint32_t at = index + 1, level = p.depth + 1; at != 0;
             at = regions.path(at - 1).parent) {
            r.path[--level] = std::string(regions.name(at - 1));
        }
        r.calls = static_cast<std::size_t>(p.calls);
        r.untimed = static_cast<std::size_t>(p.untimed);
        r.total_us = p.total_us;
        r.self_us = p.self_us;
        r.min_us = p.min_us;
        r.max_us = p.max_us;
        r.resident_change_kib = p.resident_change;
        r.peak_kib = p.peak;
        r.limit_share = p.share;
        list.push_back(std::move(r));
    });
    return list;
}

std::string Monitor::regions_text() const {
    const State& s = live(m_state.get());
    check_region_totals(s.regions);
    return detail::regions_text(s.view());
}

std::string Monitor::region_line(std::int32_t ind) const {
    const State& s = live(m_state.get());
    if (s.regions.events() == 0) {
        throw std::out_of_range("TALVEX::Monitor::region_line: no region boundary recorded");
    }
    const std::size_t i = detail::resolve_index(ind, s.regions.events(), "TALVEX::Monitor");
    std::string text;
    detail::append_region_line(s.view(), text, i);
    return text;
}

std::size_t Monitor::region_boundaries() const {
    return live(m_state.get()).regions.events();
}

std::size_t Monitor::size() const noexcept {
    return m_state ? m_state->records.size() : 0;
}

Monitor::Checkpoint Monitor::at(std::int32_t ind) const {
    if (!m_state) {
        detail::resolve_index(ind, 0, "TALVEX::Monitor"); // throws: the monitor is empty
    }
    const detail::MonitorView view = m_state->view();
    const Record& r = view.records[view.resolve(ind)];
    return {view.message_of(r), r.stamp, r.size, r.resident, r.peak};
}

Monitor::Peak Monitor::peak() const noexcept {
    return m_state ? m_state->options.peak : Peak::none;
}

bool Monitor::exact() const noexcept {
    return m_state && m_state->probe.exact();
}

double Monitor::lifetime_peak_kib() const noexcept {
    return m_state ? m_state->lifetime : 0;
}

void Monitor::reserve(std::size_t n) {
    State& s = live(m_state.get());
    s.records.list.reserve(s.arena, n);
}

namespace detail {

std::size_t MonitorAccess::checkpoint(Monitor& mon, std::string_view msg,
                                      const boost::posix_time::ptime& stamp,
                                      const Monitor::Figures* figures) {
    Monitor::State& s = live(mon.m_state.get());
    const OwnScope own(s.own);
    if (figures != nullptr) {
        return s.add(msg, stamp, *figures, false);
    }
    return s.add_measured(msg, stamp);
}

void MonitorAccess::append_report(const Monitor& mon, std::int32_t ind, std::string& text) {
    const MonitorView view = live(mon.m_state.get()).view();
    const std::size_t pos = view.resolve(ind);
    text.reserve(text.size() + report_room + 2 * view.message_of(view.records[pos]).size());
    detail::append_report(text, report_figures(view, pos), std::locale());
}

void MonitorAccess::append_peak_line(const Monitor& mon, std::int32_t ind, std::string& text) {
    const MonitorView view = live(mon.m_state.get()).view();
    const Record& r = view.records[view.resolve(ind)];
    detail::append_peak_line(text, r.peak, view.message_of(r));
}

double MonitorAccess::limit_used_kib(const Monitor& mon, std::size_t pos) {
    const MonitorView view = live(mon.m_state.get()).view();
    return view.records[view.resolve(static_cast<std::int32_t>(pos))].limit_used;
}

void MonitorAccess::append_begin(const Monitor& mon, std::string_view msg,
                                 const boost::posix_time::ptime& stamp, std::string& text) {
    Monitor::State& s = live(mon.m_state.get());
    const std::size_t from = text.size();
    detail::append_record_begin(text, s.records.size(), msg, stamp);
    s.stream.write_after(s.view(), std::string_view(text).substr(from), false);
}

void MonitorAccess::stream_fd(Monitor& mon, int fd, const RecordLabels& labels) {
    Monitor::State& s = live(mon.m_state.get());
    s.stream.start(fd, mon.record_head(labels), s.view());
}

int MonitorAccess::stream_error(const Monitor& mon) noexcept {
    return mon.m_state ? mon.m_state->stream.error() : 0;
}

void MonitorAccess::append_record_line(const Monitor& mon, std::int32_t ind, std::string& text) {
    const MonitorView view = live(mon.m_state.get()).view();
    append_checkpoint_line(view, text, view.resolve(ind));
}

MonitorAccess::CheckpointView MonitorAccess::checkpoint_at(const Monitor& mon, std::int32_t ind) {
    const MonitorView view = live(mon.m_state.get()).view();
    const Record& r = view.records[view.resolve(ind)];
    return {{view.message_of(r), r.stamp, r.size, r.resident, r.peak}, r.limit_used};
}

std::size_t MonitorAccess::phases(const Monitor& mon, void (*visit)(void*, const PhaseView&),
                                  void* context) {
    const Monitor::State& s = live(mon.m_state.get());
    return s.phases.each(s.messages, [&](const Entry& e) {
        if (visit != nullptr) {
            visit(context, PhaseView{e.message(), e.calls, e.untimed, e.total_us, e.min_us,
                                     e.max_us, e.resident_increment, e.peak});
        }
    });
}

void MonitorAccess::enter(Monitor& mon, std::string_view name,
                          const boost::posix_time::ptime& stamp, const Monitor::Figures* figures) {
    Monitor::State& s = live(mon.m_state.get());
    const OwnScope own(s.own);
    s.boundary(false, name, stamp, figures != nullptr ? *figures : s.probe.measure(),
               figures == nullptr);
}

void MonitorAccess::leave(Monitor& mon, const std::string_view* name,
                          const boost::posix_time::ptime& stamp, const Monitor::Figures* figures) {
    Monitor::State& s = live(mon.m_state.get());
    const OwnScope own(s.own);
    s.check_leave(name);
    s.boundary(true, {}, stamp, figures != nullptr ? *figures : s.probe.measure(),
               figures == nullptr);
}

std::size_t MonitorAccess::regions(const Monitor& mon, void (*visit)(void*, const RegionView&),
                                   void* context) {
    const Regions& regions = live(mon.m_state.get()).regions;
    check_region_totals(regions);
    std::size_t count = 0;
    // The position of the region last visited at each depth: a region's parent is the one at
    // the depth above. Depths are below the number of regions.
    std::vector<std::size_t> at_depth;
    if (visit != nullptr) {
        at_depth.resize(regions.paths());
    }
    each_region(regions, [&](std::uint32_t index) {
        if (visit != nullptr) {
            const RegionPath& p = regions.path(index);
            at_depth[p.depth] = count;
            visit(context,
                  RegionView{regions.name(index), p.depth,
                             p.depth == 0 ? SIZE_MAX : at_depth[p.depth - 1],
                             region_open(regions, index), p.calls, p.untimed, p.total_us, p.self_us,
                             p.min_us, p.max_us, p.resident_change, p.peak, p.share});
        }
        ++count;
    });
    return count;
}

RunPoint MonitorAccess::point_at(const Monitor& mon, std::size_t pos) noexcept {
    const Monitor::State& s = *mon.m_state;
    const Record& r = s.records[pos];
    const double kib = s.probe.limit().limit.kib;
    const double share = std::isfinite(kib) && kib > 0 ? r.limit_used / kib : nan;
    // The stamp less the monitor's own time before it, so that every difference of two stamps
    // is the interval's time by the one rule.
    return {s.messages[r.message].message(),
            own_net_stamp(r.stamp, s.records.own_at(pos)),
            r.size,
            r.resident,
            r.peak,
            share};
}

OwnClock* MonitorAccess::own_clock(Monitor& mon) {
    return &live(mon.m_state.get()).own;
}

double MonitorAccess::own_total_us(const Monitor& mon) noexcept {
    return mon.m_state && mon.m_state->own.set()
               ? static_cast<double>(mon.m_state->own.running_us())
               : std::numeric_limits<double>::quiet_NaN();
}

double MonitorAccess::limit_kib(const Monitor& mon) noexcept {
    return mon.m_state ? mon.m_state->probe.limit().limit.kib : 0;
}

bool MonitorAccess::limit_is_cgroup(const Monitor& mon) noexcept {
    return mon.m_state && mon.m_state->probe.limit().use == LimitFiles::Use::file;
}

} // namespace detail

} // namespace TALVEX
