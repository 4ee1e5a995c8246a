// The rule of an each_step log, PeakUsage's and the Monitor's alike: its place in the
// process-wide count of each_step logs (peak/PeakMark.hpp), whether its figures are exact, and
// the reset of the kernel's mark after every checkpoint. How the mark is read and how
// clear_refs is written stay the owner's: PeakUsage opens the file for each reset, a Monitor
// writes through the descriptor it shares with the other monitors. Private; never installed.
#ifndef TALVEX_SRC_PEAK_STEPRESET_HPP
#define TALVEX_SRC_PEAK_STEPRESET_HPP

#include "peak/PeakMark.hpp"

#include <cstdint>

namespace TALVEX {
namespace detail {

// A view of the owner's four fields, which PeakUsage keeps as members of its own (their
// layout is part of its exported class).
class StepReset {
public:
    StepReset(bool& counted, bool& resetting, bool& alone, std::uint64_t& joined) noexcept
        : m_counted(counted), m_resetting(resetting), m_alone(alone), m_joined(joined) {}

    // Counts the log in; `alone` says whether no other each_step log was alive.
    void join() noexcept {
        m_joined = each_step_join(m_alone);
        m_counted = true;
    }

    // Counts in a copy of a log that joined at `theirs`. A second live each_step log: both
    // stop being exact. A copy of a log inherited from a parent process has figures of two
    // processes' marks: never exact either.
    void join_copy_of(std::uint64_t theirs) noexcept {
        join();
        m_alone = m_alone && each_step_joined_here(theirs);
    }

    // Counts the log out, if it is in.
    void leave() noexcept {
        if (m_counted) {
            each_step_leave(m_joined);
            m_counted = false;
        }
    }

    // Whether the log's peaks are its steps' own: it is counted in, every reset took effect,
    // it was alone when it joined and no other log joined since.
    bool exact() const noexcept { return exact(m_counted, m_resetting, m_alone, m_joined); }

    // exact() of an owner's fields, for an owner that has only read access to them.
    static bool exact(bool counted, bool resetting, bool alone, std::uint64_t joined) noexcept {
        return counted && resetting && alone && each_step_conflicts() == joined;
    }

    // Resets the kernel's mark after a checkpoint, while every reset so far took effect. The
    // mark about to be lowered is the process's peak so far, which every peak so far must keep:
    // it is noted process-wide first, as `mark_now()` reads it, unless the checkpoint's own
    // figure was measured and noted a moment ago (`noted`). A log inherited from a parent
    // process counts in here before it first resets this process's mark, and is no longer
    // exact. `write_clear_refs()` resets the mark, false if it could not: the figures from
    // there on are peaks so far.
    template <class MarkNow, class WriteClearRefs>
    void reset(bool noted, MarkNow&& mark_now, WriteClearRefs&& write_clear_refs) {
        if (!m_resetting) {
            return;
        }
        if (!noted) {
            note_mark(mark_now());
        }
        bool alone_here = false;
        if (each_step_rejoin(m_joined, alone_here)) {
            m_alone = false;
        }
        if (!write_clear_refs()) {
            m_resetting = false;
        }
    }

private:
    bool& m_counted;         // holds a place in the count of live each_step logs
    bool& m_resetting;       // every reset so far took effect
    bool& m_alone;           // no other each_step log was alive when it joined
    std::uint64_t& m_joined; // the count's conflict number when it joined
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_PEAK_STEPRESET_HPP
