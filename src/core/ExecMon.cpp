#include <TALVEX/ExecMon.hpp>

#include "detail/CheckpointText.hpp"

#include <cstddef>
#include <locale>
#include <utility>

namespace TALVEX {

ExecMon::ExecMon(const std::string& msg, TimeKeeper::ptime starting_time)
    : tk(msg, starting_time), mu(msg) {}

ExecMon::ExecMon(const std::string& msg, TimeKeeper::ptime starting_time, MemUsage::memusage first)
    : tk(msg, starting_time), mu(msg, first) {}

std::string ExecMon::operator()(std::string msg, TimeKeeper::ptime now, MemUsage::memusage mumu) {
    // Both lines go into one string, sized once.
    std::string text;
    text.reserve(detail::report_room + 2 * msg.size());
    // The time checkpoint is recorded first: if the memory step throws, it stays recorded.
    tk.push(msg, now);
    mu.push(std::move(msg), mumu);
    // One look at the global locale serves both lines.
    detail::append_report(text, detail::figures_of(tk, mu, -1), std::locale());
    return text;
}

void ExecMon::push(std::string msg, TimeKeeper::ptime now, MemUsage::memusage mumu) {
    // Time first, as operator() does: if the memory step throws, the time checkpoint stays.
    tk.push(msg, now);
    mu.push(std::move(msg), mumu);
}

std::string ExecMon::summary() const {
    static constexpr char time_head[] = "Time summary:\n";
    static constexpr char memory_head[] = "\nMemory usage:\n";
    // One string for the whole text, sized once: a long summary is neither regrown nor copied.
    const std::locale global;
    std::string text;
    text.reserve(sizeof time_head + tk.summary_size_hint() + sizeof memory_head +
                 mu.summary_size_hint());
    text += time_head;
    tk.append_summary(text, global);
    text += memory_head;
    mu.append_summary(text, global);
    return text;
}

} // namespace TALVEX
