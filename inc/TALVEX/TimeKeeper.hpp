#ifndef TALVEX_TIMEKEEPER_HPP
#define TALVEX_TIMEKEEPER_HPP

#include <TALVEX/Chrono.hpp>
#include <TALVEX/Export.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <locale>
#include <string>
#include <utility>
#include <vector>

namespace TALVEX {

/// A log of time-stamped checkpoints that reports elapsed wall-clock time.
///
/// The object never reads a clock: every time stamp is passed in by the caller. It starts with
/// checkpoint 0, recorded by the constructor. Stamps are stored as given; a stamp earlier than
/// its predecessor yields negative durations.
///
/// Copies are independent; a move takes the events without copying them and leaves the source
/// empty. An empty log has an empty summary, every query that needs an event throws
/// std::out_of_range, and the next checkpoint recorded in it becomes its checkpoint 0.
///
/// Events are addressed with a signed index: a non-negative index counts from the first event,
/// a negative one from the end (-1 is the last event), wrapping around modulo the number of
/// events when it is below minus that number.
///
/// Every call that takes a ptime stamp also takes a std::chrono::system_clock time point of
/// any duration (TALVEX::sys_time), converted by to_ptime(): exact to the microsecond, a finer
/// whole-number clock's stamp truncated toward zero, a floating-point one rounded to the
/// nearest microsecond, and std::out_of_range for a stamp outside the range of ptime, thrown
/// before anything is recorded.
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

    /// As TimeKeeper(msg, ptime), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does.
    template <class Duration>
    TimeKeeper(const std::string& msg, sys_time<Duration> starting_time)
        : TimeKeeper(msg, to_ptime(starting_time)) {}

    /// Returns the number of checkpoints; 0 only for a moved-from log.
    [[nodiscard]] std::size_t size() const noexcept { return m_events.size(); }

    /// Returns the time stamp of checkpoint 0. Throws std::out_of_range if the log is empty.
    [[nodiscard]] ptime start_time() const;

    /// Returns the time stamp of the last checkpoint. Throws std::out_of_range if the log is
    /// empty.
    [[nodiscard]] ptime last_time() const;

    /// Returns the last stamp minus the one before it; zero while only checkpoint 0 exists.
    /// Throws std::out_of_range if the log is empty.
    [[nodiscard]] deltat last_duration() const;

    /// Returns `now` minus the stamp of checkpoint 0. Throws std::out_of_range if the log is
    /// empty.
    [[nodiscard]] deltat since(ptime now) const;

    /// As since(ptime), with a system_clock stamp. Throws std::out_of_range as to_ptime() does
    /// or if the log is empty.
    template <class Duration>
    [[nodiscard]] deltat since(sys_time<Duration> now) const {
        return since(to_ptime(now));
    }

    /// Records a checkpoint (`now`, `msg`) without making its report.
    void push(const std::string& msg, ptime now);

    /// As push(msg, now), taking the message over instead of copying it.
    void push(std::string&& msg, ptime now);

    /// As push(msg, ptime), with a system_clock stamp. Throws std::out_of_range as to_ptime()
    /// does, recording nothing.
    template <class Duration>
    void push(const std::string& msg, sys_time<Duration> now) {
        push(msg, to_ptime(now));
    }

    /// As push(std::move(msg), ptime), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does, recording nothing.
    template <class Duration>
    void push(std::string&& msg, sys_time<Duration> now) {
        push(std::move(msg), to_ptime(now));
    }

    /// Records a checkpoint (`now`, `msg`) and returns its report line, without a line break:
    /// "TICK: <ms since checkpoint 0> ms (this: <ms since the previous checkpoint> ms) <msg>".
    /// Milliseconds are truncated toward zero.
    std::string operator()(std::string msg, ptime now);

    /// As operator()(msg, ptime), with a system_clock stamp. Throws std::out_of_range as
    /// to_ptime() does, recording nothing.
    template <class Duration>
    std::string operator()(std::string msg, sys_time<Duration> now) {
        return (*this)(std::move(msg), to_ptime(now));
    }

    /// Returns the report line of every checkpoint in order, each followed by "\n".
    [[nodiscard]] std::string summary() const;

    /// Appends what summary() returns to `text`, growing it once; a caller may reuse one
    /// buffer for several summaries this way.
    void append_summary(std::string& text) const;

    /// Returns about the number of bytes summary() takes, as a hint for reserving one buffer
    /// for several summaries: the messages and the usual width of the figures. Wider figures
    /// (exponent forms, a locale that groups digits) make the summary a little longer.
    [[nodiscard]] std::size_t summary_size_hint() const noexcept;

    /// As append_summary(text), with numbers written in the locale `loc` instead of the global
    /// one (std::locale::classic() keeps a report free of digit grouping whatever the global
    /// locale is).
    void append_summary(std::string& text, const std::locale& loc) const;

    /// Appends the report line of the checkpoint selected by `ind` (by default the last) to
    /// `text`, without a line break. Throws std::out_of_range as the index operator does.
    void append_line(std::string& text, std::int32_t ind = -1) const;

    /// As append_line(text, ind), with numbers written in the locale `loc`.
    void append_line(std::string& text, std::int32_t ind, const std::locale& loc) const;

    /// Returns a copy of the checkpoint selected by `ind` (negative counts from the end).
    /// Throws std::out_of_range if `ind` is not below the number of checkpoints or the log is
    /// empty.
    [[nodiscard]] event operator[](std::int32_t ind) const;

    /// Returns the checkpoint selected by `ind` by reference, without copying its message.
    /// The reference stays valid until the next checkpoint is recorded or the log is moved,
    /// assigned or destroyed. Throws std::out_of_range as the index operator does.
    [[nodiscard]] const event& at(std::int32_t ind) const;

private:
    [[nodiscard]] std::string emit(std::int32_t ind) const;

    std::vector<event> m_events;
};

} // namespace TALVEX

#endif // TALVEX_TIMEKEEPER_HPP
