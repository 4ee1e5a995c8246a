#ifndef TALVEX_SRC_RECORD_RECORDTEXT_HPP
#define TALVEX_SRC_RECORD_RECORDTEXT_HPP

#include <TALVEX/Record.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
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
constexpr std::size_t record_line_room = 280;

/// Appends the line of `point`, with "peak_kib" when `peak` is given (never below the resident
/// figure of the same checkpoint: the kernel's mark can lag its resident count), and a final
/// "\n" when `newline` is true.
void append_record_line(std::string& text, const RecordPoint& point, const double* peak,
                        bool newline);

/// Appends the head line without a line break, with "peak_reset" (`peak_reset`, unless it is
/// null) and "peak_exact" after the labels. Throws std::invalid_argument for a label key given
/// twice.
void append_record_head(std::string& text, const RecordLabels& labels, const char* peak_reset,
                        bool peak_exact);

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_RECORD_RECORDTEXT_HPP
