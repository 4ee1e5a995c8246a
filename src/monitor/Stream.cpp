#include "monitor/Stream.hpp"

#include "peak/PeakMark.hpp"
#include "record/RecordText.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <ostream>
#include <stdexcept>

#include <poll.h>
#include <unistd.h>

namespace TALVEX {
namespace detail {

void Stream::start(std::ostream& out, const std::string& head, const MonitorView& view) {
    begin_stream(head, view, &out, -1);
}

void Stream::start(int fd, const std::string& head, const MonitorView& view) {
    begin_stream(head, view, nullptr, fd);
}

void Stream::begin_stream(const std::string& head, const MonitorView& view, std::ostream* out,
                          int fd) {
    // The room for the lines first: from here on nothing allocates but a line longer than it.
    std::string line;
    line.reserve(std::max(head.size() + 1, 2 * record_line_room));
    line = head;
    line += '\n';
    m_line.swap(line);
    m_sink = out != nullptr ? Sink::ostream : Sink::fd;
    m_out = out;
    m_fd = fd;
    m_failed = false;
    m_error = 0;
    m_generation = fork_generation();
    m_checkpoints = 0;
    m_boundaries = 0;
    if (put()) {
        catch_up_or_skip(view);
    }
}

bool Stream::here() noexcept {
    if (fork_generation() != m_generation) {
        // A child of the process that set the stream: the record is the parent's.
        m_sink = Sink::none;
        return false;
    }
    return true;
}

void Stream::catch_up_or_skip(const MonitorView& view) noexcept {
    if (!here()) {
        return;
    }
    try {
        write_due(view);
    } catch (const std::bad_alloc&) {
        // The line stays due: the monitor keeps it, and the next call that writes writes it.
    } catch (const std::length_error&) {
    }
}

void Stream::write_due(const MonitorView& view) {
    const Regions& regions = view.regions;
    // In the order of Monitor::record(): each boundary before the checkpoint that came after
    // it.
    while (on()) {
        m_line.clear();
        if (m_boundaries < regions.events() &&
            regions.event(m_boundaries).before <= m_checkpoints) {
            append_region_line(view, m_line, m_boundaries);
            m_line += '\n';
            if (put()) {
                ++m_boundaries;
            }
        } else if (m_checkpoints < view.records.size()) {
            append_checkpoint_line(view, m_line, m_checkpoints);
            if (put()) {
                ++m_checkpoints;
            }
        } else {
            return;
        }
    }
}

void Stream::write_after(const MonitorView& view, std::string_view line, bool last) {
    if (!on() || !here()) {
        return;
    }
    write_due(view);
    if (!on()) {
        return; // a write failed
    }
    m_line.assign(line.data(), line.size());
    m_line += '\n';
    put();
    if (last) {
        stop();
    }
}

bool Stream::put() noexcept {
    bool good = true;
    if (m_sink == Sink::ostream) {
        try {
            m_out->write(m_line.data(), static_cast<std::streamsize>(m_line.size()));
            m_out->flush();
            good = static_cast<bool>(*m_out);
        } catch (...) {
            good = false; // an ostream that throws on failure (exceptions())
        }
    } else {
        // Whole, whatever interrupts it: a signal before any byte went (EINTR) or after some
        // did (a short count), and a descriptor that would block is waited for.
        const char* at = m_line.data();
        std::size_t left = m_line.size();
        while (left > 0) {
            const ssize_t n = ::write(m_fd, at, left);
            if (n > 0) {
                at += n;
                left -= static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd ready{m_fd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                    continue;
                }
            }
            m_error = n < 0 ? errno : EIO;
            good = false;
            break;
        }
    }
    if (!good) {
        m_failed = true;
        m_sink = Sink::none;
    }
    return good;
}

} // namespace detail
} // namespace TALVEX
