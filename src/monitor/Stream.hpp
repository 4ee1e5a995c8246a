// The record a monitor writes as it goes: where it goes (a std::ostream or a descriptor), how
// far it got (the checkpoint and boundary lines written so far), and the writing of each line
// as the monitor records it. Private; never installed.
#ifndef TALVEX_SRC_MONITOR_STREAM_HPP
#define TALVEX_SRC_MONITOR_STREAM_HPP

#include "monitor/Texts.hpp"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace TALVEX {
namespace detail {

class Stream {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Whether lines are written now.
    bool on() const noexcept { return m_sink != Sink::none; }
    // False once a write of the stream set last failed (the stream is then stopped).
    bool ok() const noexcept { return !m_failed; }
    // The errno of the failed write(2) of a descriptor's stream; 0 for none or an ostream.
    int error() const noexcept { return m_error; }

    // Streams to `out` (or to descriptor `fd`) from now on, in place of any stream before:
    // writes `head` and every line recorded so far, then each line as it is recorded. A write
    // that fails stops the stream and marks it failed. Throws std::bad_alloc before anything
    // changes.
    void start(std::ostream& out, const std::string& head, const MonitorView& view);
    void start(int fd, const std::string& head, const MonitorView& view);
    // Writes nothing more.
    void stop() noexcept { m_sink = Sink::none; }

    // Writes every line recorded and not yet written, each flushed. A line that cannot be
    // built for want of memory stays due, written in its place by the next call that writes.
    void catch_up(const MonitorView& view) noexcept {
        if (on()) {
            catch_up_or_skip(view);
        }
    }
    // Writes every line due, then `line` (a begin or an end line, without its line break);
    // `last` stops the stream after it. Throws std::bad_alloc where a line due or `line`
    // cannot be built, `line` then not written.
    void write_after(const MonitorView& view, std::string_view line, bool last);

private:
    enum class Sink { none, ostream, fd };

    void begin_stream(const std::string& head, const MonitorView& view, std::ostream* out, int fd);
    void catch_up_or_skip(const MonitorView& view) noexcept;
    // Whether this process is the one that set the stream; a child stops it.
    bool here() noexcept;
    // Writes every line due; throws std::bad_alloc as write_after().
    void write_due(const MonitorView& view);
    // Writes m_line whole and flushes it; on failure stops the stream and marks it failed.
    bool put() noexcept;

    Sink m_sink = Sink::none;
    std::ostream* m_out = nullptr;
    int m_fd = -1;
    bool m_failed = false;
    int m_error = 0;
    std::uint64_t m_generation = 0; // the process that set the stream
    std::size_t m_checkpoints = 0;  // the checkpoint lines written
    std::size_t m_boundaries = 0;   // the region boundary lines written
    std::string m_line;             // the line being written, its room kept
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_MONITOR_STREAM_HPP
