// The C interface of the per-process record: the head line and one checkpoint's line, as
// TALVEX::record_head() and TALVEX::record_line() write them.
#include "CApi.hpp"

#include <TALVEX/Record.hpp>

using TALVEX::capi::guarded;
using TALVEX::capi::valid_buffer;
using TALVEX::capi::write_text;

extern "C" {

// Labels arrive as two parallel arrays of NUL-terminated strings, keys[i] belonging to values[i];
// with n of 0 both arrays may be null.
int talvex_record_head(const char* const* keys, const char* const* values, std::size_t n, char* buf,
                       std::size_t cap, std::size_t* len) {
    if (!valid_buffer(buf, cap) || (n > 0 && (keys == nullptr || values == nullptr))) {
        return TALVEX_ERR_INVALID;
    }
    // Each pointer is checked before a std::string is built from it, since building one from null
    // is undefined behaviour.
    for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] == nullptr || values[i] == nullptr) {
            return TALVEX_ERR_INVALID;
        }
    }
    // Copying the labels allocates, so it happens inside guarded: a failed allocation comes back
    // as TALVEX_ERR_NOMEM, with buf and *len not yet written.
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
    // An ind past the end surfaces as std::out_of_range, which guarded turns into
    // TALVEX_ERR_RANGE.
    return guarded(TALVEX_ERR_NOMEM, [&] {
        write_text(TALVEX::record_line(mon->em, ind), buf, cap, len);
        return TALVEX_OK;
    });
}

} // extern "C"
