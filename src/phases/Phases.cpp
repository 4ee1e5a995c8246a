#include <TALVEX/Phases.hpp>

#include "detail/Numbers.hpp"
#include "phases/PhasesText.hpp"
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

// A 64-bit count has at most 20 digits, so the 24-byte buffer cannot run out and the error code
// needs no check.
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

void append_phase_line(std::string& text, const Phase& phase, const double* peak) {
    const std::size_t timed = phase.calls - phase.untimed;
    text += "PHASE: ";
    detail::append_ms(text, phase.total_us);
    text += " ms in ";
    append_count(text, phase.calls);
    text += phase.calls == 1 ? " call (mean " : " calls (mean ";
    // The mean covers timed calls only: 5 calls with 2 untimed and a total of 900 us give 300 us.
    // With no timed call it is 0, which also avoids dividing by zero.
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
    if (peak != nullptr) {
        text += "K, peak ";
        detail::append_number(text, *peak);
    }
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
            if (!detail::charge_step(phase, prev_time.first, time.first)) {
                throw std::overflow_error("TALVEX::phases: the total of a phase overflows 64 "
                                          "bits of microseconds");
            }
            phase.resident_increment_kib += memory.first.second - prev_memory.first.second;
        });
    return result;
}

namespace detail {

std::string phases_text_of(std::size_t count, const Phase* (*phase_at)(const void*, std::size_t),
                           double (*peak_at)(const void*, std::size_t), const void* list) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Ties fall back on the order of first appearance. (std::sort with that rule rather than
    // std::stable_sort, which takes a buffer on the side and quietly slows down without it.)
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Totals of 5, 9 and 5 give the order 1, 0, 2.
        const std::int64_t ta = phase_at(list, a)->total_us;
        const std::int64_t tb = phase_at(list, b)->total_us;
        return ta != tb ? ta > tb : a < b;
    });
    // The fixed text and six figures of a line take about 120 bytes besides the message.
    constexpr std::size_t line_room = 120;
    std::size_t room = sizeof "Phases:\n";
    for (std::size_t i = 0; i < count; ++i) {
        room += line_room + phase_at(list, i)->message.size();
    }
    std::string text;
    text.reserve(room);
    text += "Phases:\n";
    for (const std::size_t at : order) {
        if (peak_at != nullptr) {
            const double peak = peak_at(list, at);
            append_phase_line(text, *phase_at(list, at), &peak);
        } else {
            append_phase_line(text, *phase_at(list, at), nullptr);
        }
    }
    return text;
}

} // namespace detail

std::string phases_text(const ExecMon& mon) {
    const std::vector<Phase> list = phases(mon);
    // The lambdas capture nothing, so they convert to plain function pointers; the list travels as
    // the untyped last argument and must outlive the call.
    return detail::phases_text_of(
        list.size(),
        [](const void* all, std::size_t i) {
            return &(*static_cast<const std::vector<Phase>*>(all))[i];
        },
        nullptr, &list);
}

} // namespace TALVEX
