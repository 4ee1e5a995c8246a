// The C interface of the core: a talvex_monitor is an ExecMon, and every call turns the C++
// results and exceptions into texts and statuses.
#include "capi/CApi.hpp"
#include "detail/CheckpointText.hpp"

#include <TALVEX/Record.hpp>
#include <TALVEX/Version.hpp>

#include <cerrno>
#include <ctime>
#include <locale>
#include <utility>

using TALVEX::MemUsage;
using TALVEX::TimeKeeper;
using TALVEX::capi::guarded;
using TALVEX::capi::to_ptime;
using TALVEX::capi::valid_buffer;
using TALVEX::capi::write_text;

namespace {

// Appends the report of checkpoint `ind` as ExecMon's call operator makes it.
void append_report(const TALVEX::ExecMon& em, std::int32_t ind, std::string& text) {
    TALVEX::detail::append_report(text, TALVEX::detail::figures_of(em.tk, em.mu, ind),
                                  std::locale());
}

// Records one checkpoint in the time log, then in the memory log. Returns TALVEX_OK, or the
// status of what failed; `recorded` tells whether the time log took the checkpoint.
int record(talvex_monitor* mon, const char* msg, std::int64_t stamp_us, double size_kib,
           double resident_kib, bool& recorded) {
    recorded = false;
    if (mon == nullptr || msg == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    TimeKeeper::ptime stamp;
    if (!to_ptime(stamp_us, stamp)) {
        return TALVEX_ERR_RANGE;
    }
    const int status = guarded(TALVEX_ERR_NOMEM, [&] {
        std::string text(msg);
        mon->em.tk.push(text, stamp);
        recorded = true;
        mon->em.mu.push(std::move(text), MemUsage::memusage(size_kib, resident_kib));
        return TALVEX_OK;
    });
    if (status != TALVEX_OK && recorded) {
        return TALVEX_ERR_NOMEM_RECORDED;
    }
    return status;
}

} // namespace

extern "C" {

int talvex_monitor_create(talvex_monitor** mon, const char* msg, std::int64_t stamp_us,
                          double size_kib, double resident_kib) {
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    *mon = nullptr;
    if (msg == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    TimeKeeper::ptime stamp;
    if (!to_ptime(stamp_us, stamp)) {
        return TALVEX_ERR_RANGE;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        *mon = new talvex_monitor{
            TALVEX::ExecMon(msg, stamp, MemUsage::memusage(size_kib, resident_kib))};
        return TALVEX_OK;
    });
}

void talvex_monitor_free(talvex_monitor* mon) {
    delete mon;
}

int talvex_checkpoint(talvex_monitor* mon, const char* msg, std::int64_t stamp_us, double size_kib,
                      double resident_kib, char* buf, std::size_t cap, std::size_t* len) {
    if (!valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    bool recorded = false;
    const int status = record(mon, msg, stamp_us, size_kib, resident_kib, recorded);
    if (status != TALVEX_OK) {
        return status;
    }
    return guarded(TALVEX_ERR_NOMEM_RECORDED, [&] {
        std::string text;
        text.reserve(192 + 2 * mon->em.tk.at(-1).second.size());
        append_report(mon->em, -1, text);
        write_text(text, buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_push(talvex_monitor* mon, const char* msg, std::int64_t stamp_us, double size_kib,
                double resident_kib) {
    bool recorded = false;
    return record(mon, msg, stamp_us, size_kib, resident_kib, recorded);
}

int talvex_line(const talvex_monitor* mon, std::int32_t ind, char* buf, std::size_t cap,
                std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        std::string text;
        append_report(mon->em, ind, text);
        write_text(text, buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_summary(const talvex_monitor* mon, char* buf, std::size_t cap, std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        write_text(mon->em.summary(), buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_size(const talvex_monitor* mon, std::size_t* time_checkpoints,
                std::size_t* memory_checkpoints) {
    if (mon == nullptr) {
        return TALVEX_ERR_INVALID;
    }
    if (time_checkpoints != nullptr) {
        *time_checkpoints = mon->em.tk.size();
    }
    if (memory_checkpoints != nullptr) {
        *memory_checkpoints = mon->em.mu.size();
    }
    return TALVEX_OK;
}

std::int64_t talvex_now_us(void) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return INT64_MIN;
    }
    return TALVEX::capi::microseconds_of(now);
}

const char* talvex_strerror(int status) {
    switch (status) {
    case TALVEX_OK:
        return "success";
    case TALVEX_ERR_NOMEM:
        return "out of memory; nothing was recorded";
    case TALVEX_ERR_NOMEM_RECORDED:
        return "out of memory; the checkpoint was recorded without its text";
    case TALVEX_ERR_RANGE:
        return "out of range: a stamp outside the years 1400 to 9999, a checkpoint index past "
               "the end, or a phase total or phase names beyond what a job summary carries";
    case TALVEX_ERR_INVALID:
        return "invalid argument: a NULL monitor, message or pointer, a NULL buffer with room "
               "above 0, a label key given twice, or a null or inter-communicator";
    case TALVEX_ERR_MPI_STATE:
        return "MPI is not initialised or already finalised";
    case TALVEX_ERR_MISMATCH:
        return "the checkpoints do not pair up: the monitor's time and memory logs differ in "
               "length, or the ranks hold different numbers of checkpoints (or an MPI call "
               "failed)";
    case TALVEX_ERR_INTERNAL:
        return "internal error: a failure talvex does not expect of itself (a fault of the "
               "library)";
    default:
        return "unknown talvex status";
    }
}

int talvex_record_head(const char* const* keys, const char* const* values, std::size_t n, char* buf,
                       std::size_t cap, std::size_t* len) {
    if (!valid_buffer(buf, cap) || (n > 0 && (keys == nullptr || values == nullptr))) {
        return TALVEX_ERR_INVALID;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] == nullptr || values[i] == nullptr) {
            return TALVEX_ERR_INVALID;
        }
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        TALVEX::RecordLabels labels;
        labels.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            labels.emplace_back(keys[i], values[i]);
        }
        write_text(TALVEX::record_head(labels), buf, cap, len);
        return TALVEX_OK;
    });
}

int talvex_record_line(const talvex_monitor* mon, std::int32_t ind, char* buf, std::size_t cap,
                       std::size_t* len) {
    if (mon == nullptr || !valid_buffer(buf, cap)) {
        return TALVEX_ERR_INVALID;
    }
    return guarded(TALVEX_ERR_NOMEM, [&] {
        write_text(TALVEX::record_line(mon->em, ind), buf, cap, len);
        return TALVEX_OK;
    });
}

const char* talvex_version(void) {
    return TALVEX::version();
}

} // extern "C"
