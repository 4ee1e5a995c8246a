// The monitor's regions: every distinct path (the names from the outermost region down) with
// its figures, the stack of regions open now, and the enter and leave boundaries in the order
// they came, for the record. Everything grows in blocks taken from the monitor's arena, as the
// checkpoints do, so that no boundary's cost depends on how many came before it. Private; never
// installed.
#ifndef TALVEX_SRC_MONITOR_REGIONS_HPP
#define TALVEX_SRC_MONITOR_REGIONS_HPP

#include <TALVEX/TimeKeeper.hpp>

#include "monitor/Messages.hpp"
#include "monitor/OwnTime.hpp"
#include "monitor/Storage.hpp"
#include "phases/Steps.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace TALVEX {
namespace detail {

// One distinct path: its place in the tree (indices plus 1, 0 for none) and its figures.
struct RegionPath {
    std::uint32_t parent;
    std::uint32_t first_child;
    std::uint32_t last_child;
    std::uint32_t next_sibling;
    std::uint32_t depth; // 0 for a region entered with none open
    std::uint64_t calls;
    std::uint64_t untimed;
    std::int64_t total_us;
    std::int64_t self_us;
    std::int64_t min_us;
    std::int64_t max_us;
    double resident_change;
    double peak;
    double share;
    bool overflow; // a total left 64 bits: regions() throws
};

// A region open now.
struct RegionFrame {
    std::uint32_t path;
    TimeKeeper::ptime stamp;
    double resident; // at its enter
    double peak;     // each_step: the largest peak of the intervals it holds so far
    double share;    // the highest share of the limit at its boundaries so far
    std::int64_t child_us;
    std::int64_t own_us; // the monitor's running own time at its enter's stamp (0 without a clock)
};

// One enter or leave boundary, as its record line has it.
struct RegionEvent {
    TimeKeeper::ptime stamp;
    double size;
    double resident;
    double peak;
    double limit_used;
    std::int64_t us;      // a leave's call time; unused for an enter
    std::uint64_t before; // the checkpoints recorded before it
    std::uint32_t path;
    bool leave;
    bool timed;  // a leave whose stamps are both ordinary
    bool owned;  // recorded with a clock: its line carries own_us
    OwnMark own; // with a clock: the running own time at its stamp, its line's own_us
};

constexpr double region_nan = std::numeric_limits<double>::quiet_NaN();

class Regions {
public:
    explicit Regions(Arena& arena) : m_keys(arena) {}

    std::size_t paths() const noexcept { return m_paths.size(); }
    const RegionPath& path(std::uint32_t i) const noexcept { return m_paths[i]; }
    RegionPath& path(std::uint32_t i) noexcept { return m_paths[i]; }
    std::uint32_t first_top() const noexcept { return m_first_top; }

    // A path's own name: its key less the parent's index in front.
    std::string_view name(std::uint32_t i) const noexcept {
        const std::string_view key = m_keys[i].message();
        return key.substr(sizeof(std::uint32_t));
    }

    std::size_t depth() const noexcept { return m_open; }
    const RegionFrame& top() const noexcept { return m_stack[m_open - 1]; }
    RegionFrame& top() noexcept { return m_stack[m_open - 1]; }
    const RegionFrame& frame(std::size_t i) const noexcept { return m_stack[i]; }

    std::size_t events() const noexcept { return m_events.size(); }
    const RegionEvent& event(std::size_t i) const noexcept { return m_events[i]; }

    // The path of `name` under the innermost open region, added if it is new. Throws
    // std::bad_alloc or std::length_error with nothing changed but room reserved.
    std::uint32_t find_or_add(Arena& arena, std::string_view name) {
        const std::uint32_t parent = m_open == 0 ? 0 : top().path + 1;
        // A loop enters the same region again and again: the last path entered first, which
        // spares the hash and the walk of the trie (and their cache lines, on a cold machine).
        if (m_last != 0 && m_paths[m_last - 1].parent == parent && this->name(m_last - 1) == name) {
            return m_last - 1;
        }
        const std::uint32_t index = lookup(arena, parent, name);
        m_last = index + 1;
        return index;
    }

    // Copies `other` into this empty store: the same paths in the same order, the same stack.
    void copy_from(Arena& arena, const Regions& other) {
        copy_paths(arena, other);
        m_last = other.m_last;
    }

private:
    std::uint32_t lookup(Arena& arena, std::uint32_t parent, std::string_view name) {
        // The key: the parent's index, then the name; its room grows with the longest name only.
        const std::size_t length = sizeof parent + name.size();
        if (length > m_key_room) {
            std::size_t room = m_key_room == 0 ? 64 : m_key_room;
            while (room < length) {
                room *= 2;
            }
            m_key = static_cast<char*>(arena.take(room));
            m_key_room = room;
        }
        std::memcpy(m_key, &parent, sizeof parent);
        if (!name.empty()) {
            std::memcpy(m_key + sizeof parent, name.data(), name.size());
        }
        const std::string_view key(m_key, length);
        m_paths.reserve(arena, m_paths.size() + 1);
        bool added = false;
        const std::uint32_t index = m_keys.find_or_add(arena, key, Messages::hash_of(key), added);
        if (added) {
            RegionPath p{};
            p.parent = parent;
            p.depth = static_cast<std::uint32_t>(m_open);
            p.peak = region_nan;
            p.share = region_nan;
            m_paths.push_back(p);
            std::uint32_t& last = parent == 0 ? m_last_top : m_paths[parent - 1].last_child;
            if (last == 0) {
                (parent == 0 ? m_first_top : m_paths[parent - 1].first_child) = index + 1;
            } else {
                m_paths[last - 1].next_sibling = index + 1;
            }
            last = index + 1;
        }
        return index;
    }

public:
    // Room for one more boundary, and for one more open region with `push`. Throws
    // std::bad_alloc or std::length_error with nothing changed but room reserved.
    void reserve_next(Arena& arena, bool push) {
        m_events.reserve(arena, m_events.size() + 1);
        if (push) {
            m_stack.reserve(arena, m_open + 1);
        }
    }

    // The stack's storage is the Blocks' own; entries above the open ones are kept as room.
    void push(const RegionFrame& frame) noexcept {
        if (m_open == m_stack.size()) {
            m_stack.push_back(frame);
        } else {
            m_stack[m_open] = frame;
        }
        ++m_open;
    }
    void pop() noexcept { --m_open; }
    void add_event(const RegionEvent& event) noexcept { m_events.push_back(event); }

private:
    void copy_paths(Arena& arena, const Regions& other) {
        m_paths.reserve(arena, other.m_paths.size());
        for (std::uint32_t i = 0; i < other.m_paths.size(); ++i) {
            bool added = false;
            const std::string_view key = other.m_keys[i].message();
            m_keys.find_or_add(arena, key, Messages::hash_of(key), added);
            m_paths.push_back(other.m_paths[i]);
        }
        m_first_top = other.m_first_top;
        m_last_top = other.m_last_top;
        m_stack.reserve(arena, other.m_open);
        for (std::size_t i = 0; i < other.m_open; ++i) {
            m_stack.push_back(other.m_stack[i]);
        }
        m_open = other.m_open;
        m_events.reserve(arena, other.m_events.size());
        for (std::size_t i = 0; i < other.m_events.size(); ++i) {
            m_events.push_back(other.m_events[i]);
        }
        since_checkpoint = other.since_checkpoint;
        split = other.split;
    }

public:
    // each_step: the largest peak of the intervals that boundaries ended since the last
    // checkpoint, which that checkpoint's own peak then takes in; NaN for none.
    double since_checkpoint = region_nan;
    // each_step: whether a boundary came since the last checkpoint (its peak may be NaN).
    bool split = false;

private:
    Messages m_keys; // each path once, keyed by its parent's index and its name
    Blocks<RegionPath, 256> m_paths;
    Blocks<RegionFrame, 64> m_stack;
    Blocks<RegionEvent, 512> m_events;
    std::size_t m_open = 0;
    std::uint32_t m_first_top = 0;
    std::uint32_t m_last_top = 0;
    char* m_key = nullptr;
    std::size_t m_key_room = 0;
    std::uint32_t m_last = 0; // the last path entered, plus 1
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_REGIONS_HPP
