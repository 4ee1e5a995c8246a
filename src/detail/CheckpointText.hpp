#ifndef TALVEX_SRC_DETAIL_CHECKPOINTTEXT_HPP
#define TALVEX_SRC_DETAIL_CHECKPOINTTEXT_HPP

#include "detail/EventIndex.hpp"
#include "detail/ReportText.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <locale>
#include <string>
#include <string_view>

namespace TALVEX {
namespace detail {

// The report lines of one checkpoint, written from its figures. Every monitor writes them
// through these functions (the time and memory logs, ExecMon, the C interface and Monitor), so
// that the same figures give the same bytes whichever one recorded them.

/// "TICK: <ms since checkpoint 0> ms (this: <ms since the one before> ms) <message>".
inline void write_time_line(ReportText& out, const boost::posix_time::time_duration& from_start,
                            const boost::posix_time::time_duration& from_last,
                            std::string_view msg) {
    out << "TICK: " << static_cast<std::int64_t>(from_start.total_milliseconds())
        << " ms (this: " << static_cast<std::int64_t>(from_last.total_milliseconds()) << " ms) "
        << msg;
}

/// "MEM: total: size=<KiB>K, res=<KiB>K increment: size=<KiB>K, res=<KiB>K <message>", the
/// increments taken against the figures of the checkpoint before (its own for checkpoint 0).
inline void write_memory_line(ReportText& out, double size, double resident, double prev_size,
                              double prev_resident, std::string_view msg) {
    out << "MEM: total: size=" << size << "K, res=" << resident
        << "K increment: size=" << size - prev_size << "K, res=" << resident - prev_resident << "K "
        << msg;
}

/// The figures of a checkpoint and of the one before it, as the two report lines need them.
struct CheckpointFigures {
    boost::posix_time::time_duration from_start; ///< stamp minus the stamp of checkpoint 0
    boost::posix_time::time_duration from_last;  ///< stamp minus the stamp of the one before
    double size;                                 ///< total size, KiB
    double resident;                             ///< resident size, KiB
    double prev_size;                            ///< the one before's total size
    double prev_resident;                        ///< the one before's resident size
    std::string_view time_message;               ///< the message of the time line
    std::string_view memory_message;             ///< of the memory line: the same in one log
};

/// Room for the two heads and every figure of a checkpoint's report, besides its message
/// (twice): 68 bytes for the time line with two 20-digit counts, 103 for the memory line with
/// four 12-character figures, and the heads. A locale that groups digits may need more; the
/// text then simply grows.
constexpr std::size_t report_room = 192;

/// Appends "Time: <time line>\nMemory: <memory line>", numbers in the locale `loc`.
inline void append_report(std::string& text, const CheckpointFigures& fig, const std::locale& loc) {
    ReportText out(text, loc);
    out << "Time: ";
    write_time_line(out, fig.from_start, fig.from_last, fig.time_message);
    out << "\nMemory: ";
    write_memory_line(out, fig.size, fig.resident, fig.prev_size, fig.prev_resident,
                      fig.memory_message);
}

/// The figures of checkpoint `ind` (the logs' signed index rule) of a time log and a memory log
/// that have size() and at(): in each log, its event and the one before it (logs of different
/// lengths, left so by a failed allocation, each give their own). Throws
/// std::out_of_range as at() does.
template <class TimeLog, class MemoryLog>
CheckpointFigures figures_of(const TimeLog& tk, const MemoryLog& mu, std::int32_t ind) {
    const auto& tick = tk.at(ind);
    const auto& mem = mu.at(ind);
    const std::size_t tick_pos = resolve_index(ind, tk.size(), "TALVEX::TimeKeeper");
    const std::size_t mem_pos = resolve_index(ind, mu.size(), "TALVEX::MemUsage");
    const auto& tick_before = tk.at(static_cast<std::int32_t>(previous_index(tick_pos)));
    const auto& mem_before = mu.at(static_cast<std::int32_t>(previous_index(mem_pos)));
    return {tick.first - tk.at(0).first,
            tick.first - tick_before.first,
            mem.first.first,
            mem.first.second,
            mem_before.first.first,
            mem_before.first.second,
            tick.second,
            mem.second};
}

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_DETAIL_CHECKPOINTTEXT_HPP
