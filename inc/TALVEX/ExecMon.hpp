#ifndef TALVEX_EXECMON_HPP
#define TALVEX_EXECMON_HPP

#include <TALVEX/Chrono.hpp>
#include <TALVEX/Export.hpp>
#include <TALVEX/MemUsage.hpp>
#include <TALVEX/TimeKeeper.hpp>

#include <string>
#include <utility>

namespace TALVEX {

/// The monitor of one job: every checkpoint goes to a time log and to a memory log, and their
/// reports come back joined.
///
/// Copies are independent; a move takes both logs without copying them and leaves the source
/// with two empty logs, whose next checkpoint becomes their checkpoint 0.
///
/// Every call that takes a ptime stamp also takes a std::chrono::system_clock time point of
/// any duration (TALVEX::sys_time), converted by to_ptime(): exact to the microsecond, a finer
/// whole-number clock's stamp truncated toward zero, a floating-point one rounded to the
/// nearest microsecond, and std::out_of_range for a stamp outside the range of ptime, thrown
/// before anything is recorded.
///
/// One object serves one thread at a time; concurrent const calls are safe.
class TALVEX_API ExecMon {
public:
    /// Records checkpoint 0 in `tk` at `starting_time`, then in `mu`, measured now.
    ExecMon(const std::string& msg, TimeKeeper::ptime starting_time);

    /// Records checkpoint 0 in `tk` at `starting_time`, then in `mu` with the figures `first`,
    /// or measured now if both members of `first` are negative.
    ExecMon(const std::string& msg, TimeKeeper::ptime starting_time, MemUsage::memusage first);

    /// As ExecMon(msg, ptime), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does.
    template <class Duration>
    ExecMon(const std::string& msg, sys_time<Duration> starting_time)
        : ExecMon(msg, to_ptime(starting_time)) {}

    /// As ExecMon(msg, ptime, first), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does.
    template <class Duration>
    ExecMon(const std::string& msg, sys_time<Duration> starting_time, MemUsage::memusage first)
        : ExecMon(msg, to_ptime(starting_time), first) {}

    /// Records a checkpoint in `tk`, then in `mu`, and returns the two report lines joined by
    /// one "\n", without a final line break: "Time: TICK: ...\nMemory: MEM: ...".
    /// `mumu` with both members negative measures the process now; any other pair is recorded
    /// unchanged. If the memory step throws, the time checkpoint stays recorded.
    std::string operator()(std::string msg, TimeKeeper::ptime now,
                           MemUsage::memusage mumu = MemUsage::memusage(-1, -1));

    /// As operator()(msg, ptime, mumu), with a system_clock stamp. Throws std::out_of_range
    /// as to_ptime() does, recording nothing.
    template <class Duration>
    std::string operator()(std::string msg, sys_time<Duration> now,
                           MemUsage::memusage mumu = MemUsage::memusage(-1, -1)) {
        return (*this)(std::move(msg), to_ptime(now), mumu);
    }

    /// Records a checkpoint as operator() does, in `tk` and then in `mu`, without making its
    /// report. If the memory step throws, the time checkpoint stays recorded.
    void push(std::string msg, TimeKeeper::ptime now,
              MemUsage::memusage mumu = MemUsage::memusage(-1, -1));

    /// As push(msg, ptime, mumu), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does, recording nothing.
    template <class Duration>
    void push(std::string msg, sys_time<Duration> now,
              MemUsage::memusage mumu = MemUsage::memusage(-1, -1)) {
        push(std::move(msg), to_ptime(now), mumu);
    }

    /// Returns "Time summary:\n", the time summary, "\nMemory usage:\n" and the memory summary.
    /// The headings are there even when the logs are empty.
    [[nodiscard]] std::string summary() const;

    /// The time checkpoints.
    TimeKeeper tk;
    /// The memory checkpoints.
    MemUsage mu;
};

} // namespace TALVEX

#endif // TALVEX_EXECMON_HPP
