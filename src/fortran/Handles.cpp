// The handles of the Fortran module's monitors. A type(talvex_monitor) is copied by plain
// assignment, so the component it holds must never be the monitor's address: after free()
// through one copy, every other copy would point into freed memory. It holds an id instead,
// issued once and never again in the life of the process, which these calls turn into the
// monitor while it lives and into nothing once it is freed, through whichever copy. Private to
// libtalvex_fortran: its version script exports the module's procedures alone.
//
// Each handle keeps beside its monitor the clock a host handed to talvex_set_clock (a bind(C)
// function of no arguments), which the monitor reads through read_host_clock() with the
// address of that slot as its context: the slot lives exactly as long as the monitor.
#include <TALVEX/talvex.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// A host's clock: nanoseconds of any epoch (a bind(C) function of the Fortran host's).
using HostClock = std::int64_t (*)();

struct Entry {
    talvex_monitor* mon;
    HostClock clock = nullptr; // the host's clock, once set
};

// Monitors of different threads are created and freed concurrently; each monitor serves one
// thread at a time, as in C.
struct Handles {
    std::mutex lock;
    // Nodes of an unordered_map never move: a clock's slot stays where it is until its erase.
    std::unordered_map<std::uintptr_t, Entry> live;
    std::uintptr_t last = 0; // the last id issued; 0 is no monitor
};

Handles& handles() {
    static Handles all;
    return all;
}

std::uintptr_t id_of(const void* id) {
    return reinterpret_cast<std::uintptr_t>(id);
}

std::int64_t read_host_clock(void* slot) {
    return (*static_cast<HostClock*>(slot))();
}

// CLOCK_MONOTONIC in nanoseconds: the clock a host gets when it names none.
std::int64_t read_steady_clock(void*) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

extern "C" {

// A new id for `mon`, or NULL if memory ran out (the caller still owns `mon` then).
void* talvex_fortran_adopt(talvex_monitor* mon) noexcept {
    Handles& h = handles();
    const std::lock_guard<std::mutex> hold(h.lock);
    try {
        // 64 bits of ids never run out; where pointers are narrower, an id that comes round
        // again passes over the ones still alive.
        std::uintptr_t id = h.last;
        do {
            ++id;
        } while (id == 0 || h.live.count(id) != 0);
        h.live.emplace(id, Entry{mon});
        h.last = id;
        return reinterpret_cast<void*>(id);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The monitor of `id`, or NULL if it was never created or has been freed.
talvex_monitor* talvex_fortran_monitor(const void* id) noexcept {
    if (id == nullptr) {
        return nullptr;
    }
    Handles& h = handles();
    const std::lock_guard<std::mutex> hold(h.lock);
    const auto found = h.live.find(id_of(id));
    return found == h.live.end() ? nullptr : found->second.mon;
}

// Gives the monitor of `id` the host's `clock`, or CLOCK_MONOTONIC where it is NULL, as
// talvex_set_clock() does; TALVEX_ERR_INVALID if `id` names no monitor.
int talvex_fortran_set_clock(const void* id, HostClock clock) noexcept {
    if (id == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    Handles& h = handles();
    const std::lock_guard<std::mutex> hold(h.lock);
    const auto found = h.live.find(id_of(id));
    if (found == h.live.end()) {
        return TALVEX_ERR_INVALID;
    }
    Entry& entry = found->second;
    if (clock == nullptr) {
        entry.clock = nullptr;
        return talvex_set_clock(entry.mon, read_steady_clock, nullptr);
    }
    entry.clock = clock;
    return talvex_set_clock(entry.mon, read_host_clock, &entry.clock);
}

// Frees the monitor of `id`, if it is still alive; its id then names nothing, through any copy.
void talvex_fortran_free(const void* id) noexcept {
    if (id == nullptr) {
        return;
    }
    talvex_monitor* mon = nullptr;
    {
        Handles& h = handles();
        const std::lock_guard<std::mutex> hold(h.lock);
        const auto found = h.live.find(id_of(id));
        if (found == h.live.end()) {
            return;
        }
        mon = found->second.mon;
        h.live.erase(found);
    }
    talvex_monitor_free(mon);
}

} // extern "C"
