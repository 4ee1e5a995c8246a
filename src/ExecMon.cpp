#include <TALVEX/ExecMon.hpp>

#include <cstddef>
#include <locale>
#include <utility>

namespace TALVEX {

ExecMon::ExecMon(const std::string& msg, TimeKeeper::ptime starting_time)
    : tk(msg, starting_time), mu(msg) {}

ExecMon::ExecMon(const std::string& msg, TimeKeeper::ptime starting_time, MemUsage::memusage first)
    : tk(msg, starting_time), mu(msg, first) {}

std::string ExecMon::operator()(std::string msg, TimeKeeper::ptime now, MemUsage::memusage mumu) {
    static constexpr char time_head[] = "Time: ";
    static constexpr char memory_head[] = "\nMemory: ";
    // Both lines go into one string, sized once. Besides the two copies of the message they
    // take at most 180 bytes: 68 for the time line with two 20-digit counts, 103 for the
    // memory line with four 12-character figures, and the two heads. (Under a locale that
    // groups digits a figure may be longer, and the text then simply grows.)
    constexpr std::size_t room = 192;
    std::string text;
    text.reserve(room + 2 * msg.size());
    // One look at the global locale serves both lines.
    const std::locale global;
    // The time checkpoint is recorded first: if the memory step throws, it stays recorded.
    tk.push(msg, now);
    text.append(time_head, sizeof time_head - 1);
    tk.append_line(text, -1, global);
    mu.push(std::move(msg), mumu);
    text.append(memory_head, sizeof memory_head - 1);
    mu.append_line(text, -1, global);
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
