// The monitor's distinct messages: each stored once in the arena, as an Entry that also holds
// the phase of its steps, found through a hash trie. Private; never installed.
#ifndef TALVEX_SRC_MONITOR_MESSAGES_HPP
#define TALVEX_SRC_MONITOR_MESSAGES_HPP

#include "monitor/Storage.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

namespace TALVEX {
namespace detail {

// A distinct message and the phase of its steps.
struct Entry {
    const char* text;
    std::size_t length;
    std::uint64_t hash;
    std::uint32_t same_hash;     // the next entry of the same hash, plus 1; 0 for none
    std::uint32_t next_in_order; // the next phase in the order of first steps, plus 1
    std::uint64_t calls;
    std::uint64_t untimed;
    std::int64_t total_us;
    std::int64_t min_us;
    std::int64_t max_us;
    double resident_increment;
    double peak;
    bool overflow; // the total left 64 bits: phases() throws

    std::string_view message() const noexcept { return {text, length}; }
};

class Messages {
public:
    // The trie's root node is reserved here, from `arena`.
    explicit Messages(Arena& arena) {
        nodes.reserve(arena, 1);
        nodes.push_back(TrieNode{});
    }

    static std::uint64_t hash_of(std::string_view msg) noexcept {
        return std::hash<std::string_view>{}(msg);
    }

    std::size_t size() const noexcept { return entries.size(); }
    Entry& operator[](std::uint32_t index) noexcept { return entries[index]; }
    const Entry& operator[](std::uint32_t index) const noexcept { return entries[index]; }

    // The entry of `msg`, added if it is new (`added`). Throws std::bad_alloc or
    // std::length_error with nothing changed but room reserved.
    std::uint32_t find_or_add(Arena& arena, std::string_view msg, std::uint64_t hash, bool& added) {
        added = false;
        std::uint32_t node = 0;
        unsigned shift = 0;
        for (;;) {
            const std::uint32_t here = nodes[node].slot[(hash >> shift) & 15];
            if (here == 0) {
                break;
            }
            if ((here & 1) == 0) {
                node = here >> 1;
                shift += 4;
                continue;
            }
            std::uint32_t e = here >> 1;
            if (entries[e].hash != hash) {
                break;
            }
            for (;;) {
                if (entries[e].message() == msg) {
                    return e;
                }
                if (entries[e].same_hash == 0) {
                    break;
                }
                e = entries[e].same_hash - 1;
            }
            break;
        }
        // A new entry: every allocation first, then the links, which cannot fail.
        entries.reserve(arena, entries.size() + 1);
        nodes.reserve(arena, nodes.size() + 16);
        const char* text = arena.copy(msg);
        Entry entry{};
        entry.text = text;
        entry.length = msg.size();
        entry.hash = hash;
        entry.peak = std::numeric_limits<double>::quiet_NaN();
        const auto index = static_cast<std::uint32_t>(entries.size());
        entries.push_back(entry);
        link(index);
        added = true;
        return index;
    }

    // Copies `other`'s entries, phases included, into this empty store: the same distinct
    // messages in the same order give the same entry indices.
    void copy_from(Arena& arena, const Messages& other) {
        entries.reserve(arena, other.entries.size());
        for (std::size_t i = 0; i < other.entries.size(); ++i) {
            const Entry& theirs = other.entries[i];
            bool added = false;
            const std::uint32_t index = find_or_add(arena, theirs.message(), theirs.hash, added);
            Entry& mine = entries[index];
            const char* text = mine.text;
            mine = theirs;
            mine.text = text;
        }
    }

private:
    // Puts entry `index` into the trie; room for its nodes is reserved.
    void link(std::uint32_t index) noexcept {
        const std::uint64_t hash = entries[index].hash;
        std::uint32_t node = 0;
        unsigned shift = 0;
        for (;;) {
            std::uint32_t& here = nodes[node].slot[(hash >> shift) & 15];
            if (here == 0) {
                here = index * 2 + 1;
                return;
            }
            if ((here & 1) == 0) {
                node = here >> 1;
                shift += 4;
                continue;
            }
            std::uint32_t other = here >> 1;
            if (entries[other].hash == hash) {
                // The same hash, another message: chained behind it.
                while (entries[other].same_hash != 0) {
                    other = entries[other].same_hash - 1;
                }
                entries[other].same_hash = index + 1;
                return;
            }
            // Two hashes in one slot: a child node holds the one there, then the walk goes on.
            const auto child = static_cast<std::uint32_t>(nodes.size());
            nodes.push_back(TrieNode{});
            nodes[child].slot[(entries[other].hash >> (shift + 4)) & 15] = here;
            here = child * 2;
            node = child;
            shift += 4;
        }
    }

    Blocks<Entry, 256> entries;
    Blocks<TrieNode, 256> nodes;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_MESSAGES_HPP
