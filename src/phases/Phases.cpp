#include <TALVEX/Phases.hpp>

#include "detail/Numbers.hpp"
#include "phases/Steps.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace TALVEX {

namespace {

void add_step(Phase& phase, std::int64_t us) {
    if (!detail::add_microseconds(phase.total_us, us)) {
        throw std::overflow_error("TALVEX::phases: the total of a phase overflows 64 bits of "
                                  "microseconds");
    }
    if (phase.calls - phase.untimed == 1) {
        phase.min_us = us;
        phase.max_us = us;
    } else {
        phase.min_us = std::min(phase.min_us, us);
        phase.max_us = std::max(phase.max_us, us);
    }
}

void append_count(std::string& text, std::size_t value) {
    char buf[24];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
    text.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The number rule with a sign always written: "+120", "-40", "+0"; NaN has none.
void append_signed_kib(std::string& text, double kib) {
    if (!std::isnan(kib) && !std::signbit(kib)) {
        text += '+';
    }
    detail::append_number(text, kib);
}

void append_phase_line(std::string& text, const Phase& phase) {
    const std::size_t timed = phase.calls - phase.untimed;
    text += "PHASE: ";
    detail::append_ms(text, phase.total_us);
    text += " ms in ";
    append_count(text, phase.calls);
    text += phase.calls == 1 ? " call (mean " : " calls (mean ";
    detail::append_ms(text, timed == 0 ? 0 : detail::divide_half_even(phase.total_us, timed));
    text += " ms, max ";
    detail::append_ms(text, phase.max_us);
    text += " ms";
    if (phase.untimed != 0) {
        text += ", ";
        append_count(text, phase.untimed);
        text += " untimed";
    }
    text += "), res ";
    append_signed_kib(text, phase.resident_increment_kib);
    text += "K ";
    text += phase.message;
    text += '\n';
}

} // namespace

std::vector<Phase> phases(const ExecMon& mon) {
    std::vector<Phase> result;
    // Keyed by views of the time log's own messages, which outlive this call: a lookup copies
    // nothing, and a message is copied once, into its Phase.
    std::unordered_map<std::string_view, std::size_t> slot;
    detail::for_each_step(
        mon, [&](const TimeKeeper::event& time, const TimeKeeper::event& prev_time,
                 const MemUsage::event& memory, const MemUsage::event& prev_memory) {
            const auto found = slot.try_emplace(std::string_view(time.second), result.size());
            if (found.second) {
                result.emplace_back();
                result.back().message = time.second;
            }
            Phase& phase = result[found.first->second];
            ++phase.calls;
            if (time.first.is_special() || prev_time.first.is_special()) {
                ++phase.untimed;
            } else {
                add_step(phase, (time.first - prev_time.first).total_microseconds());
            }
            phase.resident_increment_kib += memory.first.second - prev_memory.first.second;
        });
    return result;
}

std::string phases_text(const ExecMon& mon) {
    const std::vector<Phase> list = phases(mon);
    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Ties fall back on the order of first appearance. (std::sort with that rule rather than
    // std::stable_sort, which takes a buffer on the side and quietly slows down without it.)
    std::sort(order.begin(), order.end(), [&list](std::size_t a, std::size_t b) {
        return list[a].total_us != list[b].total_us ? list[a].total_us > list[b].total_us : a < b;
    });
    // The fixed text and five figures of a line take about 100 bytes besides the message.
    constexpr std::size_t line_room = 100;
    std::size_t room = sizeof "Phases:\n";
    for (const Phase& phase : list) {
        room += line_room + phase.message.size();
    }
    std::string text;
    text.reserve(room);
    text += "Phases:\n";
    for (const std::size_t at : order) {
        append_phase_line(text, list[at]);
    }
    return text;
}

} // namespace TALVEX
