// The monitor's checkpoints: one Record each, in blocks that never move, and beside them, with
// Options::limits, the raw use of the limit. Private; never installed.
#ifndef TALVEX_SRC_MONITOR_RECORDS_HPP
#define TALVEX_SRC_MONITOR_RECORDS_HPP

#include <TALVEX/TimeKeeper.hpp>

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

struct Records {
    Blocks<Record, 512> list;
    Blocks<double, 512> limit_raw; // with Options::limits: each checkpoint's raw use

    std::size_t size() const noexcept { return list.size(); }
    const Record& operator[](std::size_t pos) const noexcept { return list[pos]; }

    // Room for one more checkpoint, its raw use with `limits`. Throws std::bad_alloc or
    // std::length_error with nothing changed but room reserved.
    void reserve_next(Arena& arena, bool limits) {
        list.reserve(arena, list.size() + 1);
        if (limits) {
            limit_raw.reserve(arena, limit_raw.size() + 1);
        }
    }

    // Appends a checkpoint, its raw use with `limits`; room must have been reserved.
    void push_back(const Record& record, bool limits, double raw) noexcept {
        list.push_back(record);
        if (limits) {
            limit_raw.push_back(raw);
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
    }
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_RECORDS_HPP
