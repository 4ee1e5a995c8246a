#include <TALVEX/ExecMon.hpp>

#include <utility>

namespace TALVEX {

ExecMon::ExecMon(const std::string& msg, TimeKeeper::ptime starting_time)
    : tk(msg, starting_time), mu(msg) {}

ExecMon::ExecMon(const std::string& msg, TimeKeeper::ptime starting_time, MemUsage::memusage first)
    : tk(msg, starting_time), mu(msg, first) {}

std::string ExecMon::operator()(std::string msg, TimeKeeper::ptime now, MemUsage::memusage mumu) {
    static constexpr char time_head[] = "Time: ";
    static constexpr char memory_head[] = "\nMemory: ";
    // The time checkpoint is recorded first: if the memory step throws, it stays recorded.
    const std::string time_line = tk(msg, now);
    const std::string memory_line = mu(std::move(msg), mumu);
    std::string text;
    text.reserve(sizeof time_head - 1 + time_line.size() + sizeof memory_head - 1 +
                 memory_line.size());
    text.append(time_head).append(time_line).append(memory_head).append(memory_line);
    return text;
}

std::string ExecMon::summary() const {
    static constexpr char time_head[] = "Time summary:\n";
    static constexpr char memory_head[] = "\nMemory usage:\n";
    // Each log grows the one string once for its own part.
    std::string text(time_head);
    tk.append_summary(text);
    text += memory_head;
    mu.append_summary(text);
    return text;
}

} // namespace TALVEX
