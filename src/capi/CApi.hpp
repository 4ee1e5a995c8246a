// Shared by the sources of the C interface (the core's and the MPI companion's): the monitor
// behind the opaque handle, the stamp conversion, snprintf-style writing and the mapping of
// exceptions to statuses. Private; never installed.
#ifndef TALVEX_SRC_CAPI_CAPI_HPP
#define TALVEX_SRC_CAPI_CAPI_HPP

#include <TALVEX/Export.hpp>
#include <TALVEX/Monitor.hpp>
#include <TALVEX/talvex.h>

#include "detail/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string>

namespace TALVEX::capi {

/// The Monitor behind a C handle. Exported, so that the other libraries' C interfaces (the MPI
/// companion's) reach the monitor through it and never through the handle's layout, which
/// stays libtalvex's own.
[[nodiscard]] TALVEX_API const Monitor& monitor_of(const talvex_monitor& handle) noexcept;

/// The stamp `stamp_us` (microseconds since 1970-01-01 UTC) as a ptime, exactly. Returns false,
/// leaving `out` alone, if it lies outside the dates a ptime holds (1400-01-01 to 9999-12-31).
inline bool to_ptime(std::int64_t stamp_us, TimeKeeper::ptime& out) {
    using namespace boost::posix_time;
    using boost::gregorian::date;
    static const ptime epoch(date(1970, 1, 1));
    static const std::int64_t first = (ptime(date(1400, 1, 1)) - epoch).total_microseconds();
    static const std::int64_t last =
        (ptime(date(9999, 12, 31), hours(24) - microseconds(1)) - epoch).total_microseconds();
    if (stamp_us < first || stamp_us > last) {
        return false;
    }
    out = epoch + microseconds(stamp_us);
    return true;
}

/// The time `now` in whole microseconds since 1970-01-01 UTC, truncated toward zero as the C++
/// stamps of a finer clock are (toward 1970 before it, not down). tv_nsec lies in [0, 1e9), so
/// before 1970 its division rounds the sum down, and a remainder takes it back up by one.
inline std::int64_t microseconds_of(const timespec& now) {
    std::int64_t us = static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    if (now.tv_sec < 0 && now.tv_nsec % 1000 != 0) {
        ++us;
    }
    return us;
}

/// Whether a buffer pair is one snprintf accepts: a buffer, or none with no room.
inline bool valid_buffer(const char* buf, std::size_t cap) {
    return buf != nullptr || cap == 0;
}

/// The caller's array of `cap` sized structs (talvex_phase_info and the like), filled one after
/// another: each lies `size` bytes after the one before, the size the caller's first struct
/// says it was compiled with, so that a caller built against an older header gets structs of
/// its own size.
template <class Info>
class SizedArray {
public:
    SizedArray(Info* first, std::size_t cap) noexcept
        : m_at(reinterpret_cast<char*>(first)), m_stride(cap > 0 ? first->size : 0), m_left(cap) {}
    /// The next struct to fill; nullptr once all `cap` are.
    Info* next() noexcept {
        if (m_left == 0) {
            return nullptr;
        }
        auto* info = reinterpret_cast<Info*>(m_at);
        m_at += m_stride;
        --m_left;
        return info;
    }

private:
    char* m_at;
    std::size_t m_stride;
    std::size_t m_left;
};

/// Writes `text` as snprintf writes: at most cap - 1 bytes and a NUL, the full length in *len.
inline void write_text(const std::string& text, char* buf, std::size_t cap, std::size_t* len) {
    if (len != nullptr) {
        *len = text.size();
    }
    if (cap == 0) {
        return;
    }
    const std::size_t n = text.size() < cap ? text.size() : cap - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

/// Runs `body`, which returns a status, and turns what the C++ calls behind a C call throw
/// into statuses, one for each exception they document:
/// - std::bad_alloc, memory ran out: `nomem`, which says what the call had kept by then
///   (TALVEX_ERR_NOMEM, or TALVEX_ERR_NOMEM_RECORDED once the time log took the checkpoint);
/// - std::length_error, a text longer than a std::string holds, which no allocation could
///   serve: `nomem` as well;
/// - detail::DuplicateLabel, two labels of a record with one key: TALVEX_ERR_INVALID;
/// - detail::LogsDiffer, a record asked of logs of different lengths: TALVEX_ERR_MISMATCH;
/// - std::logic_error of a monitor moved from, which a handle never holds: TALVEX_ERR_INTERNAL;
/// - std::out_of_range, a checkpoint index past the end (the logs' index rule):
///   TALVEX_ERR_RANGE;
/// - std::overflow_error, a phase's total beyond 64 bits of microseconds: TALVEX_ERR_RANGE.
/// The C calls check their stamps and pointers before any C++ call sees them, so nothing else
/// can leave `body`: anything else is a fault of talvex itself, TALVEX_ERR_INTERNAL.
template <class Body>
int guarded(int nomem, Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return nomem;
    } catch (const std::length_error&) {
        return nomem;
    } catch (const detail::DuplicateLabel&) {
        return TALVEX_ERR_INVALID;
    } catch (const detail::LogsDiffer&) {
        return TALVEX_ERR_MISMATCH;
    } catch (const std::out_of_range&) {
        return TALVEX_ERR_RANGE;
    } catch (const std::overflow_error&) {
        return TALVEX_ERR_RANGE;
    } catch (...) {
        return TALVEX_ERR_INTERNAL;
    }
}

} // namespace TALVEX::capi

#endif // TALVEX_SRC_CAPI_CAPI_HPP
