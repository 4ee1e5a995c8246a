#include <TALVEX/TimeKeeper.hpp>

#include "detail/CheckpointText.hpp"
#include "detail/EventIndex.hpp"
#include "detail/ReportText.hpp"

#include <locale>

namespace TALVEX {

namespace {

using Events = std::vector<TimeKeeper::event>;

// Room for the fixed text and figures of one report line, besides its message:
// "TICK: " ... " ms (this: " ... " ms) " and "\n" are 23 bytes, and the two counts of a job of
// up to a few months take 17. (A count may take 20 bytes; the text then simply grows.)
constexpr std::size_t line_room = 40;

constexpr const char* log_name = "TALVEX::TimeKeeper";

const TimeKeeper::event& pick(const Events& events, std::int32_t ind) {
    return events[detail::resolve_index(ind, events.size(), log_name)];
}

// Writes the report line of event `pos`: milliseconds since event 0 and since the event before.
void write_line(detail::ReportText& out, const Events& events, std::size_t pos) {
    const TimeKeeper::event& evt = events[pos];
    const TimeKeeper::ptime& prev = events[detail::previous_index(pos)].first;
    detail::write_time_line(out, evt.first - events.front().first, evt.first - prev, evt.second);
}

} // namespace

TimeKeeper::TimeKeeper(const std::string& msg, ptime starting_time) {
    m_events.emplace_back(starting_time, msg);
}

TimeKeeper::ptime TimeKeeper::start_time() const {
    return pick(m_events, 0).first;
}

TimeKeeper::ptime TimeKeeper::last_time() const {
    return pick(m_events, -1).first;
}

TimeKeeper::deltat TimeKeeper::last_duration() const {
    return pick(m_events, -1).first - pick(m_events, -2).first;
}

TimeKeeper::deltat TimeKeeper::since(ptime now) const {
    return now - start_time();
}

void TimeKeeper::push(const std::string& msg, ptime now) {
    m_events.emplace_back(now, msg);
}

void TimeKeeper::push(std::string&& msg, ptime now) {
    m_events.emplace_back(now, std::move(msg));
}

std::string TimeKeeper::operator()(std::string msg, ptime now) {
    push(std::move(msg), now);
    return emit(-1);
}

std::string TimeKeeper::summary() const {
    std::string text;
    append_summary(text);
    return text;
}

std::size_t TimeKeeper::summary_size_hint() const noexcept {
    return detail::summary_capacity(m_events, line_room);
}

void TimeKeeper::append_summary(std::string& text) const {
    append_summary(text, std::locale());
}

void TimeKeeper::append_summary(std::string& text, const std::locale& loc) const {
    detail::append_summary(text, m_events, line_room, write_line, loc);
}

void TimeKeeper::append_line(std::string& text, std::int32_t ind) const {
    append_line(text, ind, std::locale());
}

void TimeKeeper::append_line(std::string& text, std::int32_t ind, const std::locale& loc) const {
    detail::append_line(text, m_events, detail::resolve_index(ind, m_events.size(), log_name),
                        write_line, loc);
}

TimeKeeper::event TimeKeeper::operator[](std::int32_t ind) const {
    return pick(m_events, ind);
}

const TimeKeeper::event& TimeKeeper::at(std::int32_t ind) const {
    return pick(m_events, ind);
}

std::string TimeKeeper::emit(std::int32_t ind) const {
    const std::size_t pos = detail::resolve_index(ind, m_events.size(), log_name);
    std::string text;
    text.reserve(line_room + m_events[pos].second.size());
    detail::append_line(text, m_events, pos, write_line, std::locale());
    return text;
}

} // namespace TALVEX
