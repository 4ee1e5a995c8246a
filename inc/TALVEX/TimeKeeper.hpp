#ifndef TALVEX_TIMEKEEPER_HPP
#define TALVEX_TIMEKEEPER_HPP

#include <TALVEX/Export.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace TALVEX {

/// A log of time-stamped checkpoints that reports elapsed wall-clock time.
///
/// The object never reads a clock: every time stamp is passed in by the caller. It starts with
/// checkpoint 0, recorded by the constructor, so it is never empty. Stamps are stored as given;
/// a stamp earlier than its predecessor yields negative durations.
///
/// Events are addressed with a signed index: a non-negative index counts from the first event,
/// a negative one from the end (-1 is the last event), wrapping around modulo the number of
/// events when it is below minus that number.
///
/// One object serves one thread at a time; concurrent const calls are safe.
class TALVEX_API TimeKeeper {
public:
    /// A point in time, microsecond resolution.
    using ptime = boost::posix_time::ptime;
    /// A signed length of time.
    using deltat = boost::posix_time::time_duration;
    /// One checkpoint: its time stamp and its message.
    using event = std::pair<ptime, std::string>;

    /// Records checkpoint 0 with message `msg` at `starting_time`.
    TimeKeeper(const std::string& msg, ptime starting_time);

    /// Returns the time stamp of checkpoint 0.
    ptime start_time() const;

    /// Returns the time stamp of the last checkpoint.
    ptime last_time() const;

    /// Returns the last stamp minus the one before it; zero while only checkpoint 0 exists.
    deltat last_duration() const;

    /// Returns `now` minus the stamp of checkpoint 0.
    deltat since(ptime now) const;

    /// Records a checkpoint (`now`, `msg`) and returns its report line, without a line break:
    /// "TICK: <ms since checkpoint 0> ms (this: <ms since the previous checkpoint> ms) <msg>".
    /// Milliseconds are truncated toward zero.
    std::string operator()(std::string msg, ptime now);

    /// Returns the report line of every checkpoint in order, each followed by "\n".
    std::string summary() const;

    /// Returns a copy of the checkpoint selected by `ind` (negative counts from the end).
    /// Throws std::out_of_range if `ind` is not below the number of checkpoints.
    event operator[](std::int32_t ind) const;

private:
    // ExecMon joins both summaries into one string without copying either.
    friend class ExecMon;
    std::size_t summary_capacity() const;
    void append_summary(std::string& text) const;

    std::string emit(std::int32_t ind) const;

    std::vector<event> m_events;
};

} // namespace TALVEX

#endif // TALVEX_TIMEKEEPER_HPP
