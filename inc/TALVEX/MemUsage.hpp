#ifndef TALVEX_MEMUSAGE_HPP
#define TALVEX_MEMUSAGE_HPP

#include <TALVEX/Export.hpp>

#include <cstddef>
#include <cstdint>
#include <locale>
#include <string>
#include <utility>
#include <vector>

namespace TALVEX {

/// A log of memory checkpoints of the calling process, with increments between them.
///
/// Figures are kibibytes: `first` is the total program size, `second` the resident size, both
/// read from /proc/self/statm when a checkpoint asks for a measurement, or taken from the caller.
/// A pair whose members are both negative is the request to measure now; it is never stored.
/// The constructor records checkpoint 0, measured or with figures given. A figure that cannot
/// be read is 0.
///
/// Copies are independent; a move takes the events without copying them and leaves the source
/// empty. An empty log has an empty summary, the index operator throws std::out_of_range, and
/// the next checkpoint recorded in it becomes its checkpoint 0.
///
/// Events are addressed with the same signed index as TimeKeeper: -1 is the last event.
///
/// One object serves one thread at a time; concurrent const calls are safe.
class TALVEX_API MemUsage {
public:
    /// Total program size and resident size, in kibibytes.
    using memusage = std::pair<double, double>;
    /// One checkpoint: its figures and its message.
    using event = std::pair<memusage, std::string>;

    /// Records checkpoint 0 with message `msg`, measured now.
    explicit MemUsage(const std::string& msg);

    /// Records checkpoint 0 with message `msg` and the figures `first`, or measured now if both
    /// members of `first` are negative, as push() does.
    MemUsage(const std::string& msg, memusage first);

    /// Returns the number of checkpoints; 0 only for a moved-from log.
    [[nodiscard]] std::size_t size() const noexcept { return m_events.size(); }

    /// Records a checkpoint with message `msg`. If both members of `mu` are negative the
    /// process is measured now; otherwise `mu` is stored unchanged.
    void push(const std::string& msg, memusage mu);

    /// As push(msg, mu), taking the message over instead of copying it.
    void push(std::string&& msg, memusage mu);

    /// Records a checkpoint as push() does and returns its report line, without a line break:
    /// "MEM: total: size=<size>K, res=<res>K increment: size=<dsize>K, res=<dres>K <msg>".
    /// Increments are taken against the previous checkpoint. Numbers use the default stream
    /// format: up to six significant digits, exponent form from one million.
    std::string operator()(std::string msg, memusage mu = memusage(-1, -1));

    /// Returns the report line of every checkpoint in order, each followed by "\n".
    [[nodiscard]] std::string summary() const;

    /// Appends what summary() returns to `text`, growing it once; a caller may reuse one
    /// buffer for several summaries this way.
    void append_summary(std::string& text) const;

    /// Returns about the number of bytes summary() takes, as a hint for reserving one buffer
    /// for several summaries: the messages and the usual width of the figures. Wider figures
    /// (exponent forms, a locale that groups digits) make the summary a little longer.
    [[nodiscard]] std::size_t summary_size_hint() const noexcept;

    /// As append_summary(text), with numbers written in the locale `loc` instead of the global
    /// one (std::locale::classic() keeps a report free of digit grouping whatever the global
    /// locale is).
    void append_summary(std::string& text, const std::locale& loc) const;

    /// Appends the report line of the checkpoint selected by `ind` (by default the last) to
    /// `text`, without a line break. Throws std::out_of_range as the index operator does.
    void append_line(std::string& text, std::int32_t ind = -1) const;

    /// As append_line(text, ind), with numbers written in the locale `loc`.
    void append_line(std::string& text, std::int32_t ind, const std::locale& loc) const;

    /// Returns a copy of the checkpoint selected by `ind` (negative counts from the end).
    /// Throws std::out_of_range if `ind` is not below the number of checkpoints or the log is
    /// empty.
    [[nodiscard]] event operator[](std::int32_t ind) const;

    /// Returns the checkpoint selected by `ind` by reference, without copying its message.
    /// The reference stays valid until the next checkpoint is recorded or the log is moved,
    /// assigned or destroyed. Throws std::out_of_range as the index operator does.
    [[nodiscard]] const event& at(std::int32_t ind) const;

    /// Measures the process now and returns (total size, resident size) in kibibytes.
    /// Reads /proc/self/statm once for each figure.
    [[nodiscard]] memusage current() const;

private:
    [[nodiscard]] std::string emit(std::int32_t ind) const;

    std::vector<event> m_events;
};

} // namespace TALVEX

#endif // TALVEX_MEMUSAGE_HPP
