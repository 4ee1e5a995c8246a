#include <TALVEX/PeakUsage.hpp>

#include "detail/EventIndex.hpp"
#include "detail/Numbers.hpp"
#include "detail/Probe.hpp"
#include "detail/ProcFile.hpp"
#include "peak/PeakMark.hpp"
#include "peak/StepReset.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace TALVEX {

namespace {

constexpr const char* log_name = "TALVEX::PeakUsage";

// ---------------------------------------------------------------------------------------------
// Reading the mark
// ---------------------------------------------------------------------------------------------

using detail::status_figures;
using detail::StatusFigures;

// getrusage's peak: the larger of this process's mark (its resident size included) and the
// peaks of any program that exec'd it and of its exited threads.
double rusage_kib() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    return static_cast<double>(usage.ru_maxrss);
}

// Resets the kernel's mark to the resident size now, through clear_refs opened for it; false if
// that cannot be done.
bool write_clear_refs() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t put;
    do {
        put = ::write(fd, "5", 1);
    } while (put < 0 && errno == EINTR);
    const bool closed = ::close(fd) == 0;
    return put == 1 && closed;
}

// The resident size of `status`, or, where the status file did not give it, the one of
// /proc/self/statm: a peak is never below a resident size the process could read.
double resident_of(const StatusFigures& status) {
    return status.has(StatusFigures::resident_found) ? status.resident : memusage_resident();
}

// The kernel's mark now, at least the resident size read with it; the resident size alone
// where the mark cannot be read.
double mark_now() {
    const StatusFigures status = status_figures();
    const double resident = resident_of(status);
    return status.has(StatusFigures::hwm_found) ? std::max(status.hwm, resident) : resident;
}

void append_line(std::string& text, const PeakUsage::event& evt) {
    text += "PEAK: res=";
    detail::append_number(text, evt.first);
    text += "K ";
    text += evt.second;
}

} // namespace

PeakUsage::PeakUsage(const std::string& msg, Reset reset) : m_reset(reset) {
    if (reset == Reset::each_step) {
        join_count();
        m_resetting = true;
    } else {
        // getrusage costs a fraction of a status read, and for a log that never resets it
        // gives the same figure, unless ru_maxrss holds a larger peak of a program that
        // exec'd this one. It is taken first, so that a mark growing in between cannot make a
        // clean process look like one with such a predecessor. Where the status file does
        // not give the mark, nothing shows such a predecessor, and getrusage is the only
        // peak there is.
        const double rusage = rusage_kib();
        const StatusFigures status = status_figures();
        m_rusage = rusage > 0 && (!status.has(StatusFigures::hwm_found) || rusage <= status.hwm);
    }
    try {
        record(msg, -1);
    } catch (...) {
        leave_count();
        throw;
    }
}

PeakUsage::PeakUsage(const PeakUsage& other)
    : m_events(other.m_events), m_reset(other.m_reset), m_rusage(other.m_rusage),
      m_lifetime(other.m_lifetime) {
    if (other.m_counted) {
        detail::StepReset(m_counted, m_resetting, m_exact, m_joined).join_copy_of(other.m_joined);
        m_resetting = other.m_resetting;
    }
}

PeakUsage::PeakUsage(PeakUsage&& other) noexcept
    : m_events(std::move(other.m_events)), m_reset(other.m_reset), m_counted(other.m_counted),
      m_resetting(other.m_resetting), m_exact(other.m_exact), m_rusage(other.m_rusage),
      m_joined(other.m_joined), m_lifetime(other.m_lifetime) {
    other.m_events.clear();
    other.m_counted = false;
    other.m_resetting = false;
    other.m_exact = false;
    other.m_lifetime = 0;
}

PeakUsage& PeakUsage::operator=(const PeakUsage& other) {
    if (this != &other) {
        PeakUsage copy(other);
        swap(copy);
    }
    return *this;
}

PeakUsage& PeakUsage::operator=(PeakUsage&& other) noexcept {
    if (this != &other) {
        PeakUsage taken(std::move(other));
        swap(taken);
    }
    return *this;
}

PeakUsage::~PeakUsage() {
    leave_count();
}

void PeakUsage::swap(PeakUsage& other) noexcept {
    using std::swap;
    swap(m_events, other.m_events);
    swap(m_reset, other.m_reset);
    swap(m_counted, other.m_counted);
    swap(m_resetting, other.m_resetting);
    swap(m_exact, other.m_exact);
    swap(m_rusage, other.m_rusage);
    swap(m_joined, other.m_joined);
    swap(m_lifetime, other.m_lifetime);
}

// The process-wide count of live each_step logs and the reset rule (peak/StepReset.hpp), over
// this log's fields; m_exact is the rule's "alone", which an unread mark also clears.
void PeakUsage::join_count() {
    detail::StepReset(m_counted, m_resetting, m_exact, m_joined).join();
}

void PeakUsage::leave_count() noexcept {
    detail::StepReset(m_counted, m_resetting, m_exact, m_joined).leave();
}

bool PeakUsage::exact() const noexcept {
    return detail::StepReset::exact(m_counted, m_resetting, m_exact, m_joined);
}

double PeakUsage::measure() {
    double kib;
    if (m_rusage) {
        // ru_maxrss lags the resident count as VmHWM does; the resident size from statm, a
        // cheaper read than status, keeps the figure at least what was resident at the time.
        kib = rusage_kib();
        kib = std::max(kib, memusage_resident());
    } else {
        // The mark can lag the resident count by a few hundred KiB: never report less than
        // the resident size read at the same moment. A mark that cannot be read leaves the
        // resident size, which is no peak of its step: the log is no longer exact.
        const StatusFigures status = status_figures();
        const double resident = resident_of(status);
        if (status.has(StatusFigures::hwm_found)) {
            kib = std::max(status.hwm, resident);
        } else {
            kib = resident;
            m_exact = false;
        }
    }
    if (!m_resetting) {
        // A peak so far never falls, even where the mark was lowered behind this log's back:
        // it is at least every mark the process noted, this log's own figures and the marks
        // each_step resets lowered. A child starts them afresh, as the kernel starts the
        // child's own mark.
        kib = std::max(kib, detail::highest_mark());
    }
    detail::note_mark(kib);
    return kib;
}

void PeakUsage::record(const std::string& msg, double peak_kib) {
    // Measured first: the copy of the message and the room for it count towards the peak of
    // the next step, not of this one.
    const bool measured = peak_kib < 0;
    const double kib = measured ? measure() : peak_kib;
    m_events.emplace_back(kib, msg);
    if (!std::isnan(kib)) {
        m_lifetime = std::max(m_lifetime, kib);
    }
    // The mark is read now only after given figures; a measured one was noted a moment ago.
    detail::StepReset(m_counted, m_resetting, m_exact, m_joined)
        .reset(measured, mark_now, write_clear_refs);
}

void PeakUsage::reserve(std::size_t n) {
    m_events.reserve(n);
}

std::string PeakUsage::operator()(const std::string& msg, double peak_kib) {
    record(msg, peak_kib);
    std::string text;
    text.reserve(40 + msg.size());
    append_line(text, m_events.back());
    return text;
}

PeakUsage::event PeakUsage::operator[](std::int32_t ind) const {
    return at(ind);
}

const PeakUsage::event& PeakUsage::at(std::int32_t ind) const {
    return m_events[detail::resolve_index(ind, m_events.size(), log_name)];
}

std::string PeakUsage::summary() const {
    std::string text;
    std::size_t room = 0;
    for (const event& evt : m_events) {
        room += 40 + evt.second.size();
    }
    text.reserve(room);
    for (const event& evt : m_events) {
        append_line(text, evt);
        text += '\n';
    }
    return text;
}

} // namespace TALVEX
