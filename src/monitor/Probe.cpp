#include "monitor/Probe.hpp"

#include "detail/Numbers.hpp"
#include "detail/Statm.hpp"
#include "peak/PeakMark.hpp"
#include "peak/StepReset.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace TALVEX {
namespace detail {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Whether `text` is a whole /proc/self/statm as the kernel writes it: seven decimal fields,
// each followed by one space, the last by a line break.
bool is_statm(std::string_view text) noexcept {
    int fields = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        if (at == start || at == text.size()) {
            return false;
        }
        ++fields;
        const char after = text[at++];
        if (after == '\n') {
            return fields == 7 && at == text.size();
        }
        if (after != ' ') {
            return false;
        }
    }
    return false;
}

// The total and resident size of a statm text in KiB, extracted as the memory log extracts
// them, except that a field not read is NaN rather than 0: a field without digits and every
// field after it (a field beyond 64 bits reads as the nearest limit; the fields after it do
// not read).
void statm_figures(std::string_view text, std::int64_t page_kib, double& size, double& resident) {
    double* const out[2] = {&size, &resident};
    for (double* figure : out) {
        *figure = nan;
    }
    for (double* figure : out) {
        std::int64_t pages = 0;
        const bool whole = statm_extract(text, pages);
        if (!whole && pages == 0) {
            return;
        }
        *figure = pages_to_kib(pages, page_kib);
        if (!whole) {
            return;
        }
    }
}

// Whether `text` is a status file's text with the figures of a peak.
bool is_status(const StatusFigures& status) noexcept {
    return status.named && status.has(StatusFigures::all_found);
}

} // namespace

Probe::Probe(const Monitor::Options& options, const LimitFiles& read, bool read_limit)
    : m_peak(options.peak), m_limits(options.limits), m_limit(read) {
    const long page = ::sysconf(_SC_PAGESIZE);
    m_page_kib = page > 0 ? page / 1024 : 4;
    if (m_limits && read_limit) {
        m_limit = find_limit_files();
    }
    // The files this monitor reads, opened at their first read.
    if (m_peak == Monitor::Peak::none) {
        m_statm.join("/proc/self/statm", O_RDONLY);
    } else {
        m_status.join("/proc/self/status", O_RDONLY);
    }
    if (m_peak == Monitor::Peak::each_step) {
        m_clear_refs.join("/proc/self/clear_refs", O_WRONLY);
    }
    if (m_limits) {
        // The files of the limit, shared per path as these are.
        m_limit_follower.prepare(m_limit);
    }
}

Probe::~Probe() {
    step_reset().leave();
}

StepReset Probe::step_reset() noexcept {
    return StepReset(m_counted, m_resetting, m_alone, m_joined);
}

void Probe::copy_peak_state(const Probe& other) noexcept {
    m_resetting = other.m_resetting;
    m_all_read = other.m_all_read;
    if (other.m_counted) {
        step_reset().join_copy_of(other.m_joined);
    }
}

void Probe::start_each_step() noexcept {
    step_reset().join();
    m_resetting = true;
}

void Probe::measure_limit(double size_kib, Record& r, double& raw) noexcept {
    r.limit_used = nan;
    r.oom_kills = 0;
    raw = nan;
    if (!m_limits) {
        return;
    }
    const LimitReading got = m_limit_follower.read(m_limit, size_kib);
    r.limit_used = got.used_kib;
    raw = got.raw_kib;
    if (got.oom_kills >= 0) {
        r.oom_kills = static_cast<std::uint32_t>(
            std::min<std::int64_t>(got.oom_kills, std::numeric_limits<std::uint32_t>::max() - 1) +
            1);
    }
}

// The figures of /proc/self/status, read as read_whole() reads a file.
StatusFigures Probe::read_status() noexcept {
    return read_checked(
        *m_status, [](int fd) { return detail::read_status(fd); }, is_status);
}

Monitor::Figures Probe::measure() noexcept {
    if (m_peak == Monitor::Peak::none) {
        char buf[512];
        Monitor::Figures figures{nan, nan, nan};
        statm_figures(read_whole(*m_statm, buf, is_statm), m_page_kib, figures.size_kib,
                      figures.resident_kib);
        return figures;
    }
    using Found = StatusFigures;
    const Found read = read_status();
    if (!read.has(Found::all_found)) {
        m_all_read = false;
    }
    const double resident = read.has(Found::resident_found) ? read.resident : nan;
    double peak = nan;
    if (read.has(Found::hwm_found)) {
        // The mark can lag the resident count: never less than the resident size read with it.
        peak = read.has(Found::resident_found) ? std::max(read.hwm, read.resident) : read.hwm;
        if (m_peak == Monitor::Peak::so_far) {
            // A peak so far never falls, whatever lowered the kernel's mark behind its back: it
            // is at least every mark this process noted (a child starts afresh).
            peak = std::max(peak, highest_mark());
        }
        note_mark(peak);
    }
    return {read.has(Found::size_found) ? read.size : nan, resident, peak};
}

// The mark about to be lowered is noted first (StepReset::reset()): after given figures it is
// read now.
void Probe::reset_mark(bool measured_now) noexcept {
    const auto mark_now = [this] {
        using Found = StatusFigures;
        const Found read = read_status();
        if (!read.has(Found::hwm_found)) {
            return nan;
        }
        return read.has(Found::resident_found) ? std::max(read.hwm, read.resident) : read.hwm;
    };
    // Written only through a descriptor that still names clear_refs: its number may be another
    // file's by now.
    const auto write_clear_refs = [this] {
        const int fd = file_checked_fd(*m_clear_refs);
        ssize_t put = -1;
        if (fd >= 0) {
            do {
                put = ::write(fd, "5", 1);
            } while (put < 0 && errno == EINTR);
        }
        return put == 1;
    };
    step_reset().reset(measured_now, mark_now, write_clear_refs);
}

bool Probe::exact() const noexcept {
    return m_peak == Monitor::Peak::each_step && m_all_read &&
           StepReset::exact(m_counted, m_resetting, m_alone, m_joined);
}

} // namespace detail
} // namespace TALVEX
