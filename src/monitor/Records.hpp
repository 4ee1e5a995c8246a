// The monitor's checkpoints: one Record each, in blocks that never move, and beside them, with
// Options::limits, the raw use of the limit. Private; never installed.
#ifndef TALVEX_SRC_MONITOR_RECORDS_HPP
#define TALVEX_SRC_MONITOR_RECORDS_HPP

#include <TALVEX/TimeKeeper.hpp>

#include "monitor/OwnTime.hpp"
#include "monitor/Storage.hpp"

#include <cstddef>
#include <cstdint>

namespace TALVEX {
namespace detail {

// One checkpoint: 48 bytes. The message is an index into the distinct messages, each stored
// once, which also hold the phases.
struct Record {
    TimeKeeper::ptime stamp;
    double size;
    double resident;
    double peak;
    double limit_used; // what the memory limit counted; NaN when not read
    std::uint32_t message;
    std::uint32_t oom_kills; // the cgroup's OOM kill count plus 1; 0 when not read
};
static_assert(sizeof(Record) == 48, "a checkpoint takes 48 bytes");

// each_step: the peak of a checkpoint's own interval (since the last region boundary, or the
// checkpoint before), and whether its line writes it as interval_peak_kib: where boundaries
// split its step or its line raises peak_kib to the resident figure, so that a reader can
// give every region the Monitor's peak.
struct IntervalPeak {
    double kib;
    bool written;
};

struct Records {
    Blocks<Record, 512> list;
    Blocks<double, 512> limit_raw; // with Options::limits: each checkpoint's raw use
    // With a clock, from checkpoint own_from (the first recorded with one) on: the monitor's
    // rounded running own time at each checkpoint's stamp, and its line's own_us.
    Blocks<OwnMark, 512> own;
    std::size_t own_from = static_cast<std::size_t>(-1);
    // With each_step, from checkpoint interval_from (the first after a region boundary) on:
    // each checkpoint's own interval peak. A monitor that never enters a region keeps none.
    Blocks<IntervalPeak, 512> interval;
    std::size_t interval_from = static_cast<std::size_t>(-1);

    // The running own time at checkpoint `pos`'s stamp; 0 before the clock was set.
    std::int64_t own_at(std::size_t pos) const noexcept {
        return pos < own_from ? 0 : own[pos - own_from].running_us;
    }
    bool owned(std::size_t pos) const noexcept { return pos >= own_from; }

    // Checkpoint `pos`'s own interval peak where its line writes one, else nullptr.
    const double* interval_peak(std::size_t pos) const noexcept {
        if (pos < interval_from || !interval[pos - interval_from].written) {
            return nullptr;
        }
        return &interval[pos - interval_from].kib;
    }

    std::size_t size() const noexcept { return list.size(); }
    const Record& operator[](std::size_t pos) const noexcept { return list[pos]; }

    // Room for one more checkpoint, its raw use with `limits`. Throws std::bad_alloc or
    // std::length_error with nothing changed but room reserved.
    void reserve_next(Arena& arena, bool limits) {
        list.reserve(arena, list.size() + 1);
        if (limits) {
            limit_raw.reserve(arena, limit_raw.size() + 1);
        }
        if (own_from != static_cast<std::size_t>(-1)) {
            own.reserve(arena, own.size() + 1);
        }
        if (interval_from != static_cast<std::size_t>(-1)) {
            interval.reserve(arena, interval.size() + 1);
        }
    }

    // Appends a checkpoint, its raw use with `limits` and, with a clock, the running own time
    // `own_us`, and after a region boundary with each_step its own interval peak `ival`; room
    // must have been reserved.
    void push_back(const Record& record, bool limits, double raw, const OwnMark& own_us,
                   const IntervalPeak& ival) noexcept {
        list.push_back(record);
        if (limits) {
            limit_raw.push_back(raw);
        }
        if (own_from != static_cast<std::size_t>(-1)) {
            own.push_back(own_us);
        }
        if (interval_from != static_cast<std::size_t>(-1)) {
            interval.push_back(ival);
        }
    }

    // Copies `other`'s checkpoints into this empty store.
    void copy_from(Arena& arena, const Records& other) {
        list.reserve(arena, other.list.size());
        for (std::size_t i = 0; i < other.list.size(); ++i) {
            list.push_back(other.list[i]);
        }
        limit_raw.reserve(arena, other.limit_raw.size());
        for (std::size_t i = 0; i < other.limit_raw.size(); ++i) {
            limit_raw.push_back(other.limit_raw[i]);
        }
        own.reserve(arena, other.own.size());
        for (std::size_t i = 0; i < other.own.size(); ++i) {
            own.push_back(other.own[i]);
        }
        own_from = other.own_from;
        interval.reserve(arena, other.interval.size());
        for (std::size_t i = 0; i < other.interval.size(); ++i) {
            interval.push_back(other.interval[i]);
        }
        interval_from = other.interval_from;
    }
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_RECORDS_HPP
