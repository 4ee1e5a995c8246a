#include <TALVEX/MemUsage.hpp>

#include "detail/CheckpointText.hpp"
#include "detail/EventIndex.hpp"
#include "detail/Probe.hpp"
#include "detail/ProcFile.hpp"
#include "detail/ReportText.hpp"
#include "detail/Statm.hpp"

#include <locale>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace TALVEX {

// ---------------------------------------------------------------------------------------------
// Process memory probe
//
// The figures come from /proc/self/statm, whose first three fields are the total program size,
// the resident set size and the shared size, in pages. The file is opened, read and closed on
// every call; nothing is cached or shared between calls, so the functions are safe to call from
// any number of threads.
// ---------------------------------------------------------------------------------------------

namespace {

enum class StatmField { size = 0, resident = 1, shared = 2 };

constexpr std::size_t statm_buffer = 4096;

// The first bytes of /proc/self/statm, or "" if the file cannot be read. The three fields that
// count take a few dozen bytes, so a longer, damaged file is cut at the buffer's size.
std::string_view read_statm(char (&buf)[statm_buffer]) {
    return detail::read_proc_file("/proc/self/statm", buf);
}

// Returns one field of /proc/self/statm in kibibytes. Fields are taken in order; once one
// fails to extract, it reads as the stream would leave it and every later field stays 0.
double memusage_linux_field(StatmField wanted) {
    std::int64_t fields[3] = {0, 0, 0};
    char buf[statm_buffer];
    const int last = static_cast<int>(wanted);
    detail::statm_fields(read_statm(buf), fields, last + 1);
    const std::int64_t page_size_kb = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
    return detail::pages_to_kib(fields[last], page_size_kb);
}

double memusage_linux_resident() {
    return memusage_linux_field(StatmField::resident);
}
double memusage_linux_shared() {
    return memusage_linux_field(StatmField::shared);
}
double memusage_linux_size() {
    return memusage_linux_field(StatmField::size);
}

} // namespace

double memusage_resident() {
    return memusage_linux_resident();
}
double memusage_shared() {
    return memusage_linux_shared();
}
double memusage_size() {
    return memusage_linux_size();
}

// ---------------------------------------------------------------------------------------------
// Memory usage log
// ---------------------------------------------------------------------------------------------

namespace {

using Events = std::vector<MemUsage::event>;

// Room for the fixed text and figures of one report line, besides its message: the fixed text
// and "\n" are 52 bytes, and the four figures of a process usually take 3 to 7 bytes each.
// (A figure may take 12 bytes, "-1.23457e+06"; the text then simply grows.)
constexpr std::size_t line_room = 80;

constexpr const char* log_name = "TALVEX::MemUsage";

MemUsage::memusage measure() {
    const double size = memusage_size();
    const double resident = memusage_resident();
    return MemUsage::memusage(size, resident);
}

// Appends an event. Only a pair with both members negative asks for a measurement; any other
// pair, one with a single negative member or a NaN included, is stored as given.
template <class Message>
void record(Events& events, Message&& msg, MemUsage::memusage mu) {
    if (mu.first < 0 && mu.second < 0) {
        mu = measure();
    }
    events.emplace_back(mu, std::forward<Message>(msg));
}

// Writes the report line of event `pos`: its figures and their increments since the event
// before, which for event 0 is itself.
void write_line(detail::ReportText& out, const Events& events, std::size_t pos) {
    const MemUsage::event& evt = events[pos];
    const MemUsage::memusage& prev = events[detail::previous_index(pos)].first;
    const MemUsage::memusage& mem = evt.first;
    detail::write_memory_line(out, mem.first, mem.second, prev.first, prev.second, evt.second);
}

} // namespace

MemUsage::MemUsage(const std::string& msg) : MemUsage(msg, memusage(-1, -1)) {}

MemUsage::MemUsage(const std::string& msg, memusage first) {
    push(msg, first);
}

void MemUsage::push(const std::string& msg, memusage mu) {
    record(m_events, msg, mu);
}

void MemUsage::push(std::string&& msg, memusage mu) {
    record(m_events, std::move(msg), mu);
}

std::string MemUsage::operator()(std::string msg, memusage mu) {
    record(m_events, std::move(msg), mu);
    return emit(-1);
}

std::string MemUsage::summary() const {
    std::string text;
    append_summary(text);
    return text;
}

std::size_t MemUsage::summary_size_hint() const noexcept {
    return detail::summary_capacity(m_events, line_room);
}

void MemUsage::append_summary(std::string& text) const {
    append_summary(text, std::locale());
}

void MemUsage::append_summary(std::string& text, const std::locale& loc) const {
    detail::append_summary(text, m_events, line_room, write_line, loc);
}

void MemUsage::append_line(std::string& text, std::int32_t ind) const {
    append_line(text, ind, std::locale());
}

void MemUsage::append_line(std::string& text, std::int32_t ind, const std::locale& loc) const {
    detail::append_line(text, m_events, detail::resolve_index(ind, m_events.size(), log_name),
                        write_line, loc);
}

MemUsage::event MemUsage::operator[](std::int32_t ind) const {
    return at(ind);
}

const MemUsage::event& MemUsage::at(std::int32_t ind) const {
    return m_events[detail::resolve_index(ind, m_events.size(), log_name)];
}

MemUsage::memusage MemUsage::current() const {
    return measure();
}

std::string MemUsage::emit(std::int32_t ind) const {
    const std::size_t pos = detail::resolve_index(ind, m_events.size(), log_name);
    std::string text;
    text.reserve(line_room + m_events[pos].second.size());
    detail::append_line(text, m_events, pos, write_line, std::locale());
    return text;
}

} // namespace TALVEX
