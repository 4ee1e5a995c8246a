#ifndef TALVEX_RECORD_HPP
#define TALVEX_RECORD_HPP

#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Export.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

/// The record of a monitor: every checkpoint with its exact figures, as JSON Lines, for tools.
///
/// A record is a head line, then one line per checkpoint:
///
///     {"talvex":"record","version":1,"labels":{"rank":"0","job":"x"}}
///     {"checkpoint":0,"message":"start","stamp":"2026-12-22T12:00:00.000000","from_start_us":0,
///      "this_us":0,"size_kib":800,"resident_kib":480,"size_increment_kib":0,
///      "resident_increment_kib":0}
///
/// (each object on one line). The members come in the order shown:
/// - `checkpoint`: the checkpoint's index from 0;
/// - `message`: the checkpoint's message;
/// - `stamp`: the stamp the host handed in, in ISO 8601 with six fraction digits and no zone
///   (the host's clock, which hosts keep in UTC);
/// - `from_start_us`, `this_us`: exact signed microseconds since checkpoint 0 and since the
///   checkpoint before (checkpoint 0 against itself);
/// - `size_kib`, `resident_kib` and their increments against the checkpoint before, in KiB;
/// - with a peak log (TALVEX::PeakUsage), `peak_kib` last; its head then carries
///   `"peak_reset":"never"|"each_step","peak_exact":true|false` after `labels`.
///
/// Numbers: a whole value below 2^53 in magnitude as plain digits ("4474208", "-12"), negative
/// zero as "-0.0", anything else in the shortest form that reads back to the same double
/// ("0.1", "1e+300"); every figure reads back exactly. A special stamp (not-a-date-time, an
/// infinity) gives `null` for the stamp and for every duration computed from it; a NaN or
/// infinite figure gives `null`. Nothing depends on the global locale.
///
/// Messages and labels are JSON strings escaped as RFC 8259 requires (quote, backslash and
/// every control character, NUL included). Bytes that are not valid UTF-8 are replaced by
/// U+FFFD, one for each maximal subpart of an ill-formed sequence (the Unicode standard's
/// recommended practice, chapter 3.9). That replacement is the only loss of a record: every
/// other byte, figure and stamp is kept exactly.
///
/// How the schema grows: only by members added after the ones listed (a peak log adds
/// `peak_kib` last) and by lines of new kinds; `version` stays 1 for such additions. Readers
/// ignore members and lines they do not know.
///
/// A record pairs the time and memory of each checkpoint, so the two logs of the monitor (and
/// the peak log, where one is given) must hold the same number of checkpoints; otherwise the
/// functions throw std::invalid_argument rather than pair one checkpoint's time with another's
/// memory.
namespace TALVEX {

class PeakUsage;

/// Labels of a record, written in the order given: a job name, a rank, a host, a run id.
using RecordLabels = std::vector<std::pair<std::string, std::string>>;

/// Returns the head line of a record, without a line break:
/// {"talvex":"record","version":1,"labels":{...}} with `labels` as JSON strings in order.
/// Throws std::invalid_argument if two labels have the same key.
[[nodiscard]] TALVEX_API std::string record_head(const RecordLabels& labels = {});

/// As record_head(RecordLabels(labels)): labels written in place, one or several, as
/// record_head({{"rank", "0"}}). This form is chosen over the others for a braced list, which
/// could otherwise also make a PeakUsage (from a message) once <TALVEX/PeakUsage.hpp> is
/// included. Throws std::invalid_argument if two labels have the same key.
[[nodiscard]] inline std::string
record_head(std::initializer_list<RecordLabels::value_type> labels) {
    return record_head(RecordLabels(labels));
}

/// As record_head(labels), for a record that carries the peak log `peak`: after "labels" come
/// "peak_reset" ("never" or "each_step") and "peak_exact" (what peak.exact() returns now; a
/// host that streams its record writes the head first, when the figures to come are still
/// expected to be exact). Throws std::invalid_argument if two labels have the same key.
[[nodiscard]] TALVEX_API std::string record_head(const PeakUsage& peak,
                                                 const RecordLabels& labels = {});

/// Returns checkpoint `ind` of `mon` as one JSON object, without a line break, so that a host
/// can append a line to a file after every checkpoint and keep everything up to a crash.
/// `ind` follows the logs' index rule (-1 is the last checkpoint). Throws std::out_of_range as
/// the logs' index operator does, and std::invalid_argument if the monitor's two logs hold
/// different numbers of checkpoints.
[[nodiscard]] TALVEX_API std::string record_line(const ExecMon& mon, std::int32_t ind);

/// As record_line(mon, ind), with the figure of `peak`'s checkpoint `ind` as a last member
/// "peak_kib". Throws std::out_of_range as the index operator does, and std::invalid_argument
/// if the three logs do not hold the same number of checkpoints.
[[nodiscard]] TALVEX_API std::string record_line(const ExecMon& mon, const PeakUsage& peak,
                                                 std::int32_t ind);

/// Returns the whole record of `mon`: record_head(labels), then record_line() of every
/// checkpoint in order, every line followed by "\n". Throws std::invalid_argument if the two
/// logs differ in length or two labels have the same key.
[[nodiscard]] TALVEX_API std::string record(const ExecMon& mon, const RecordLabels& labels = {});

/// As record(mon, RecordLabels(labels)): labels written in place, as
/// record(mon, {{"rank", "0"}}), chosen over the form with a PeakUsage for a braced list as
/// record_head()'s is. Throws as record(mon, labels) does.
[[nodiscard]] inline std::string record(const ExecMon& mon,
                                        std::initializer_list<RecordLabels::value_type> labels) {
    return record(mon, RecordLabels(labels));
}

/// As record(mon, labels), with the peak log `peak`: record_head(peak, labels), then
/// record_line(mon, peak, ind) of every checkpoint. Throws std::invalid_argument if the three
/// logs differ in length or two labels have the same key.
[[nodiscard]] TALVEX_API std::string record(const ExecMon& mon, const PeakUsage& peak,
                                            const RecordLabels& labels = {});

} // namespace TALVEX

#endif // TALVEX_RECORD_HPP
