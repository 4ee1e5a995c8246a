#ifndef TALVEX_SRC_RECORD_RECORDTEXT_HPP
#define TALVEX_SRC_RECORD_RECORDTEXT_HPP

#include <TALVEX/Export.hpp>
#include <TALVEX/Record.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The record's lines written from a checkpoint's figures, for every monitor that writes a
// record (the record functions over ExecMon and PeakUsage, and Monitor), so that the same
// figures give the same bytes.
namespace TALVEX {
namespace detail {

/// A checkpoint and the figures of checkpoint 0 and of the one before it that its line needs.
struct RecordPoint {
    std::size_t pos;                 ///< the checkpoint's index
    std::string_view message;        ///< its message
    boost::posix_time::ptime stamp;  ///< its stamp
    boost::posix_time::ptime start;  ///< the stamp of checkpoint 0
    boost::posix_time::ptime prev;   ///< the stamp of the checkpoint before
    double size, resident;           ///< its figures, KiB
    double prev_size, prev_resident; ///< the figures of the checkpoint before
};

/// Room for the member names and figures of one checkpoint line, besides its message.
constexpr std::size_t record_line_room = 320;

/// What a monitor that follows its memory limit adds to a checkpoint's line.
struct RecordUse {
    double limit_used_kib;  ///< what the limit counted at the checkpoint; NaN if unread
    std::int64_t oom_kills; ///< the cgroup's OOM kills so far, or -1 to leave the member out
    double limit_raw_kib;   ///< the limit's raw use, written only where it differs from the above
};

/// Appends the line of `point`, with "peak_kib" when `peak` is given (never below the resident
/// figure of the same checkpoint: the kernel's mark can lag its resident count), then
/// "limit_used_kib", "oom_kills" (unless it is -1) and "limit_raw_kib" (only where it is a
/// number other than limit_used_kib) when `use` is given, and a final "\n" when `newline` is
/// true.
void append_record_line(std::string& text, const RecordPoint& point, const double* peak,
                        const RecordUse* use, bool newline);

/// The memory limit a record's head names.
struct RecordLimit {
    double kib;              ///< the binding limit, +infinity for none (written null)
    std::string_view source; ///< which limit it is; empty for none (written null)
    double throttle_kib;     ///< cgroup v2 memory.high, +infinity for none
    double requested_kib;    ///< what Slurm was asked for, NaN for none
};

/// Appends the head line without a line break, with "peak_reset" (`peak_reset`, unless it is
/// null) and "peak_exact" after the labels, then the limit's members when `limit` is given.
/// Throws std::invalid_argument for a label key given twice.
void append_record_head(std::string& text, const RecordLabels& labels, const char* peak_reset,
                        bool peak_exact, const RecordLimit* limit = nullptr);

/// Appends {"begin":<index>,"message":...,"stamp":...}: the step that checkpoint `index` will
/// end has begun.
void append_record_begin(std::string& text, std::size_t index, std::string_view message,
                         const boost::posix_time::ptime& stamp);

/// Appends {"end":<index>,"stamp":...}: the record ends, its last checkpoint being `index`;
/// with "oom_kills":<oom_kills> before the closing brace unless `oom_kills` is -1.
void append_record_end(std::string& text, std::size_t index, const boost::posix_time::ptime& stamp,
                       std::int64_t oom_kills = -1);

/// Appends a region's name by the one rule of region names, which the texts and the record
/// share: "%" as "%25", the path separator "/" as "%2F", and each byte below 0x20 and 0x7F as
/// "%" and two upper-case hex digits; every other byte as it is. A path is its names from the
/// outermost down, each so written, joined by "/". Exported, for the MPI companion's job
/// summary.
TALVEX_API void append_region_name(std::string& text, std::string_view name);

/// A region's enter or leave boundary, as its record line has it.
struct RegionLine {
    bool leave;                     ///< a leave line (else an enter line)
    std::string_view path;          ///< the region's path, written by append_region_name()
    boost::posix_time::ptime stamp; ///< the boundary's stamp
    const std::int64_t* us;         ///< a leave's call time; null where a stamp is special
    double size, resident;          ///< the figures at the boundary, KiB
    const double* peak;             ///< the peak, with one kept; null without
    const double* limit_used;       ///< the limit's use, with Options::limits; null without
};

/// Appends {"enter":<path>,"stamp":...,"size_kib":...,"resident_kib":...} or
/// {"leave":<path>,"stamp":...,"us":...,"size_kib":...,"resident_kib":...}, then "peak_kib"
/// (never below the resident figure, as a checkpoint's) and "limit_used_kib" where given,
/// without a line break.
void append_record_region(std::string& text, const RegionLine& line);

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_RECORD_RECORDTEXT_HPP
