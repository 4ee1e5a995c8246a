#include <TALVEX/MemUsage.hpp>

#include "EventIndex.hpp"
#include "ReportText.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace TALVEX {

// ---------------------------------------------------------------------------------------------
// Process memory probe
//
// The figures come from /proc/self/statm, whose first three fields are the total program size,
// the resident set size and the shared size, in pages. The file is opened, read and closed on
// every call; nothing is cached or shared between calls, so the functions are safe to call from
// any number of threads.
// ---------------------------------------------------------------------------------------------

namespace {

enum class StatmField { size = 0, resident = 1, shared = 2 };

// Sequential reader of a procfs file through a small buffer. procfs hands out a whole line per
// read(), so statm normally takes one call; a longer file is simply read on demand.
class FileChars {
public:
    explicit FileChars(const char* path) : m_fd(::open(path, O_RDONLY | O_CLOEXEC)) {}
    FileChars(const FileChars&) = delete;
    FileChars& operator=(const FileChars&) = delete;
    ~FileChars() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    // The next character, or -1 at the end of the file, on a read error or without a file.
    int peek() {
        if (m_pos == m_len && !refill()) {
            return -1;
        }
        return static_cast<unsigned char>(m_buf[m_pos]);
    }

    void advance() { ++m_pos; }

private:
    bool refill() {
        if (m_fd < 0) {
            return false;
        }
        ssize_t got;
        do {
            got = ::read(m_fd, m_buf, sizeof m_buf);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            ::close(m_fd);
            m_fd = -1;
            return false;
        }
        m_pos = 0;
        m_len = static_cast<std::size_t>(got);
        return true;
    }

    int m_fd;
    char m_buf[128];
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
};

bool is_space(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Extracts one white-space-separated decimal integer the way formatted stream input does for
// a signed 64-bit integer: leading white space is skipped, one sign is accepted, the digits
// are taken as far as they go. Without any digit the extraction fails and the value is 0; on
// overflow it fails and the value is the nearest 64-bit limit.
bool extract(FileChars& in, std::int64_t& value) {
    int c = in.peek();
    while (is_space(c)) {
        in.advance();
        c = in.peek();
    }
    const bool negative = c == '-';
    if (c == '-' || c == '+') {
        in.advance();
        c = in.peek();
    }
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63
                 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    bool any_digit = false;
    bool overflow = false;
    while (c >= '0' && c <= '9') {
        any_digit = true;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            overflow = true;
        } else {
            magnitude = magnitude * 10 + digit;
        }
        in.advance();
        c = in.peek();
    }
    if (!any_digit) {
        value = 0;
        return false;
    }
    if (overflow) {
        value = negative ? std::numeric_limits<std::int64_t>::min()
                         : std::numeric_limits<std::int64_t>::max();
        return false;
    }
    value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// Returns one field of /proc/self/statm in kibibytes. Fields are taken in order; once one
// fails to extract, it reads as the stream would leave it and every later field stays 0.
double memusage_linux_field(StatmField wanted) {
    std::int64_t fields[3] = {0, 0, 0};
    {
        FileChars in("/proc/self/statm");
        const int last = static_cast<int>(wanted);
        for (int i = 0; i <= last && extract(in, fields[i]); ++i) {
        }
    }
    const std::int64_t page_size_kb = static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
    const std::int64_t pages = fields[static_cast<int>(wanted)];
    std::int64_t kib = 0;
    if (__builtin_mul_overflow(pages, page_size_kb, &kib)) {
        // Only a damaged file gets here; the exact product no longer fits in 64 bits, but a
        // double still carries it to within its precision.
        return static_cast<double>(pages) * static_cast<double>(page_size_kb);
    }
    return static_cast<double>(kib);
}

double memusage_linux_resident() {
    return memusage_linux_field(StatmField::resident);
}
double memusage_linux_shared() {
    return memusage_linux_field(StatmField::shared);
}
double memusage_linux_size() {
    return memusage_linux_field(StatmField::size);
}

} // namespace

/// Returns the resident set size of the calling process in kibibytes, or 0 if unreadable.
TALVEX_API double memusage_resident();
/// Returns the shared size of the calling process in kibibytes, or 0 if unreadable.
TALVEX_API double memusage_shared();
/// Returns the total program size of the calling process in kibibytes, or 0 if unreadable.
TALVEX_API double memusage_size();

double memusage_resident() {
    return memusage_linux_resident();
}
double memusage_shared() {
    return memusage_linux_shared();
}
double memusage_size() {
    return memusage_linux_size();
}

// ---------------------------------------------------------------------------------------------
// Memory usage log
// ---------------------------------------------------------------------------------------------

namespace {

using Events = std::vector<MemUsage::event>;

// Room for the fixed text and figures of one report line, besides its message:
// The fixed text and "\n" are 52 bytes; the four figures take up to 12 bytes each.
constexpr std::size_t line_room = 80;

constexpr const char* log_name = "TALVEX::MemUsage";

MemUsage::memusage measure() {
    const double size = memusage_size();
    const double resident = memusage_resident();
    return MemUsage::memusage(size, resident);
}

// Appends an event. Only a pair with both members negative asks for a measurement; any other
// pair, one with a single negative member or a NaN included, is stored as given.
template <class Message>
void record(Events& events, Message&& msg, MemUsage::memusage mu) {
    if (mu.first < 0 && mu.second < 0) {
        mu = measure();
    }
    events.emplace_back(mu, std::forward<Message>(msg));
}

// Writes the report line of event `pos`: its figures and their increments since the event
// before, which for event 0 is itself.
void write_line(detail::ReportText& out, const Events& events, std::size_t pos) {
    const MemUsage::event& evt = events[pos];
    const MemUsage::memusage& prev = events[detail::previous_index(pos)].first;
    const MemUsage::memusage& mem = evt.first;
    out << "MEM: total: size=" << mem.first << "K, res=" << mem.second
        << "K increment: size=" << mem.first - prev.first << "K, res=" << mem.second - prev.second
        << "K " << evt.second;
}

} // namespace

MemUsage::MemUsage(const std::string& msg) {
    push(msg, memusage(-1, -1));
}

void MemUsage::push(const std::string& msg, memusage mu) {
    record(m_events, msg, mu);
}

std::string MemUsage::operator()(std::string msg, memusage mu) {
    record(m_events, std::move(msg), mu);
    return emit(-1);
}

std::string MemUsage::summary() const {
    std::string text;
    append_summary(text);
    return text;
}

std::size_t MemUsage::summary_capacity() const {
    return detail::summary_capacity(m_events, line_room);
}

void MemUsage::append_summary(std::string& text) const {
    detail::append_summary(text, m_events, line_room, write_line);
}

MemUsage::event MemUsage::operator[](std::int32_t ind) const {
    return m_events[detail::resolve_index(ind, m_events.size(), log_name)];
}

MemUsage::memusage MemUsage::current() const {
    return measure();
}

std::string MemUsage::emit(std::int32_t ind) const {
    return detail::line_text(m_events, detail::resolve_index(ind, m_events.size(), log_name),
                             write_line);
}

} // namespace TALVEX
