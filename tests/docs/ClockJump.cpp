// A clock that jumps, preloaded into the programs of the documentation's run blocks by
// talvex.doc_blocks_clock_jump: every reading of CLOCK_REALTIME after a process's first is an
// hour later than the real time. The first step of a program that times itself then takes an
// hour, and an output whose order follows measured times (phases sorted by total, say) comes out
// in another order than the one a run on a quiet machine shows: the block's samples must give
// their stamps where the order matters, as the masks take care of the figures alone.
#include <dlfcn.h>
#include <time.h>

#include <atomic>

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
    using Real = int (*)(clockid_t, struct timespec*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
    static std::atomic<long> readings{0};
    const int rc = real(id, ts);
    if (rc == 0 && id == CLOCK_REALTIME && readings.fetch_add(1) >= 1) {
        ts->tv_sec += 3600;
    }
    return rc;
}
