// The replaced global allocation functions of AllocHook.hpp.
#include "support/AllocHook.hpp"

#include <cstdlib>
#include <new>

namespace talvex_test {
namespace alloc_hook {

namespace {
// Constant initialisers mean no constructor runs on first use, so operator new can read these
// counters at any point, even during static initialisation.
thread_local long g_allowed = -1;
thread_local long g_failures = 0;
thread_local long g_allocations = 0;
thread_local std::size_t g_track_min = 0;
thread_local std::size_t g_tracked_count = 0;
} // namespace

long& allowed() {
    return g_allowed;
}
long& failures() {
    return g_failures;
}
long& allocations() {
    return g_allocations;
}
std::size_t& track_min() {
    return g_track_min;
}
std::size_t& tracked_count() {
    return g_tracked_count;
}

namespace {

thread_local void* g_tracked[64];

// Does nothing while the threshold is 0. Once the table holds 64 blocks, further ones go
// unrecorded.
void track(void* p, std::size_t size) {
    if (p != nullptr && g_track_min != 0 && size >= g_track_min && g_tracked_count < 64) {
        g_tracked[g_tracked_count++] = p;
    }
}

void release(void* p) noexcept {
    for (std::size_t i = 0; i < g_tracked_count; ++i) {
        if (g_tracked[i] == p) {
            // Order in the table does not matter, so the last entry fills the gap: with three
            // blocks and a match at index 0, entry 2 moves to 0 and the count drops to 2.
            g_tracked[i] = g_tracked[--g_tracked_count];
            break;
        }
    }
    // free() takes blocks from both malloc and posix_memalign, so one release() serves the plain
    // and the aligned forms of delete.
    std::free(p);
}

// After arm(2), two calls pass and take g_allowed from 2 to 0; the third returns null and resets
// it to -1. The failing call is counted in g_allocations too.
void* allocate(std::size_t size, std::size_t align = 0) {
    ++g_allocations;
    void* p = nullptr;
    const std::size_t asked = size;
    if (g_allowed == 0) {
        g_allowed = -1; // fail once, then let the unwinding path allocate if it must
        ++g_failures;
        return p;
    }
    if (g_allowed > 0) {
        --g_allowed;
    }
    // malloc(0) may return null, which callers here would take for a failure. Tracking still goes
    // by the size asked for.
    if (size == 0) {
        size = 1;
    }
    // malloc already aligns for std::max_align_t, so only stricter requests need posix_memalign;
    // the default of 0 takes the malloc branch.
    if (align > alignof(std::max_align_t)) {
        if (::posix_memalign(&p, align, size) != 0) {
            p = nullptr;
        }
    } else {
        p = std::malloc(size);
    }
    track(p, asked);
    return p;
}

void* allocate_or_throw(std::size_t size, std::size_t align = 0) {
    void* p = allocate(size, align);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void arm(long n) {
    g_allowed = n;
    g_failures = 0;
}

// The failure count stays readable afterwards, until the next arm() clears it.
bool disarm() {
    g_allowed = -1;
    return g_failures > 0;
}

} // namespace alloc_hook
} // namespace talvex_test

using talvex_test::alloc_hook::allocate;
using talvex_test::alloc_hook::allocate_or_throw;
using talvex_test::alloc_hook::release;

void* operator new(std::size_t n) {
    return allocate_or_throw(n);
}
void* operator new[](std::size_t n) {
    return allocate_or_throw(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return allocate_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
