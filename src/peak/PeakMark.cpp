#include "peak/PeakMark.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace TALVEX {
namespace detail {

namespace {

// The state of one process. All fields zero is a process not yet looked at: a child that did
// not share its parent's memory finds its page so, and takes a generation of its own at its
// first look.
struct ProcessState {
    std::atomic<std::uint64_t> generation{0}; // 0 until the process first looks
    std::atomic<long> live_each_step_logs{0};
    std::atomic<std::uint64_t> conflicts{0};
    // The highest mark noted, as the bits of a non-negative double: their order as integers is
    // the order of the figures, so an integer maximum keeps the largest.
    std::atomic<std::uint64_t> mark_bits{0};
    // Only where the state lives in ordinary memory (tagged_state): the process whose state
    // it is, and the process that is starting it afresh.
    std::atomic<long> pid{0};
    std::atomic<long> claimed{0};
};

// The last generation handed out, in ordinary memory: a child copies it, so that the one it
// takes is above every generation its parent's objects hold.
std::atomic<std::uint64_t> last_generation{0};

// Where MADV_WIPEONFORK is refused, the state lives here, tagged with the pid.
ProcessState tagged_state;

std::atomic<ProcessState*> state_ptr{nullptr};

constexpr std::size_t state_room = 4096; // one page (the kernel rounds the length up)

// A page the kernel zeroes in every child that does not share the memory, holding the state;
// nullptr where the kernel refuses the advice.
ProcessState* map_state() noexcept {
    static_assert(sizeof(ProcessState) <= state_room, "the state fits in one page");
    void* page =
        ::mmap(nullptr, state_room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return nullptr;
    }
#ifdef MADV_WIPEONFORK
    if (::madvise(page, state_room, MADV_WIPEONFORK) == 0) {
        return new (page) ProcessState();
    }
#endif
    ::munmap(page, state_room);
    return nullptr;
}

ProcessState* create_state() noexcept {
    ProcessState* made = map_state();
    if (made == nullptr) {
        made = &tagged_state;
        const long me = ::getpid();
        tagged_state.claimed.store(me);
        tagged_state.pid.store(me);
    }
    ProcessState* before = nullptr;
    if (!state_ptr.compare_exchange_strong(before, made)) {
        // Another thread was first.
        if (made != &tagged_state) {
            ::munmap(made, state_room);
        }
        return before;
    }
    return made;
}

// A process's first look at the state: it takes a generation of its own. Of threads looking
// at once, one hands it out and all see it.
void take_generation(ProcessState& s) noexcept {
    std::uint64_t none = 0;
    s.generation.compare_exchange_strong(none, last_generation.fetch_add(1) + 1);
}

// The tagged state seen by a process other than its owner: the first thread to claim it
// starts it afresh, the others wait the few instructions that takes.
void start_tagged(ProcessState& s, long me) noexcept {
    long seen = s.claimed.load();
    while (seen != me) {
        if (s.claimed.compare_exchange_weak(seen, me)) {
            s.live_each_step_logs.store(0);
            s.conflicts.store(0);
            s.mark_bits.store(0);
            s.generation.store(last_generation.fetch_add(1) + 1);
            s.pid.store(me, std::memory_order_release);
            return;
        }
    }
    while (s.pid.load(std::memory_order_acquire) != me) {
        ::sched_yield();
    }
}

// The state of this process at a look that found it not yet made, tagged, or not yet started
// for this process.
[[gnu::noinline, gnu::cold]] ProcessState& look_again(ProcessState* s) noexcept {
    if (s == nullptr) {
        s = create_state();
    }
    if (s == &tagged_state) {
        const long me = ::getpid();
        if (s->pid.load(std::memory_order_acquire) != me) {
            start_tagged(*s, me);
        }
    }
    if (s->generation.load(std::memory_order_relaxed) == 0) {
        take_generation(*s);
    }
    return *s;
}

// The state of this process, started for it: two loads where the page is in use.
inline ProcessState& here() noexcept {
    ProcessState* s = state_ptr.load(std::memory_order_acquire);
    if (s != nullptr && s != &tagged_state && s->generation.load(std::memory_order_relaxed) != 0) {
        return *s;
    }
    return look_again(s);
}

// Made when the library is loaded, so that no checkpoint maps it.
[[maybe_unused]] const bool made_at_load = (here(), true);

// A conflict number names the process it was taken in by the low bits of the generation above
// the count's own 40 bits.
constexpr unsigned count_bits = 40;
constexpr std::uint64_t count_mask = (std::uint64_t{1} << count_bits) - 1;

std::uint64_t numbered(const ProcessState& s, std::uint64_t count) noexcept {
    return (s.generation.load(std::memory_order_relaxed) << count_bits) | (count & count_mask);
}

std::uint64_t bits_of(double kib) noexcept {
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof kib, "a double is 64 bits");
    std::memcpy(&bits, &kib, sizeof bits);
    return bits;
}

} // namespace

std::uint64_t each_step_join(bool& alone) noexcept {
    ProcessState& s = here();
    // The conflict number is read before counting in, so that of two logs joining at once,
    // each sees the other (sequentially consistent atomics order the two counts).
    std::uint64_t joined = s.conflicts.load();
    alone = s.live_each_step_logs.fetch_add(1) == 0;
    if (!alone) {
        joined = s.conflicts.fetch_add(1) + 1;
    }
    return numbered(s, joined);
}

bool each_step_joined_here(std::uint64_t joined) noexcept {
    return (joined >> count_bits) == (numbered(here(), 0) >> count_bits);
}

void each_step_leave(std::uint64_t joined) noexcept {
    if (each_step_joined_here(joined)) {
        here().live_each_step_logs.fetch_sub(1);
    }
}

bool each_step_rejoin(std::uint64_t& joined, bool& alone) noexcept {
    if (each_step_joined_here(joined)) {
        return false;
    }
    joined = each_step_join(alone);
    return true;
}

std::uint64_t each_step_conflicts() noexcept {
    const ProcessState& s = here();
    return numbered(s, s.conflicts.load());
}

void note_mark(double kib) noexcept {
    if (!(kib > 0) || std::isinf(kib)) {
        return;
    }
    const std::uint64_t bits = bits_of(kib);
    ProcessState& s = here();
    std::uint64_t seen = s.mark_bits.load(std::memory_order_relaxed);
    while (seen < bits && !s.mark_bits.compare_exchange_weak(seen, bits)) {
    }
}

double highest_mark() noexcept {
    const std::uint64_t bits = here().mark_bits.load();
    double kib = 0;
    std::memcpy(&kib, &bits, sizeof kib);
    return kib;
}

std::uint64_t fork_generation() noexcept {
    return here().generation.load(std::memory_order_relaxed);
}

} // namespace detail
} // namespace TALVEX
