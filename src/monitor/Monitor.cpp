#include <TALVEX/Monitor.hpp>

#include "detail/CheckpointText.hpp"
#include "detail/EventIndex.hpp"
#include "detail/Numbers.hpp"
#include "detail/ProcFile.hpp"
#include "detail/ReportText.hpp"
#include "detail/Statm.hpp"
#include "limits/LimitsReader.hpp"
#include "monitor/LimitFollower.hpp"
#include "monitor/MonitorAccess.hpp"
#include "monitor/SharedFiles.hpp"
#include "monitor/Storage.hpp"
#include "peak/PeakMark.hpp"
#include "phases/PhasesText.hpp"
#include "phases/Steps.hpp"
#include "record/RecordText.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace TALVEX {

namespace {

constexpr const char* monitor_name = "TALVEX::Monitor";
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One checkpoint: 48 bytes. The message is an index into the distinct messages, each stored
// once, which also hold the phases.
struct Record {
    TimeKeeper::ptime stamp;
    double size;
    double resident;
    double peak;
    double limit_used; // what the memory limit counted; NaN when not read
    std::uint32_t message;
    std::uint32_t oom_kills; // the cgroup's OOM kill count plus 1; 0 when not read
};
static_assert(sizeof(Record) == 48, "a checkpoint takes 48 bytes");

// A distinct message and the phase of its steps.
struct Entry {
    const char* text;
    std::size_t length;
    std::uint64_t hash;
    std::uint32_t same_hash;     // the next entry of the same hash, plus 1; 0 for none
    std::uint32_t next_in_order; // the next phase in the order of first steps, plus 1
    std::uint64_t calls;
    std::uint64_t untimed;
    std::int64_t total_us;
    std::int64_t min_us;
    std::int64_t max_us;
    double resident_increment;
    double peak;
    bool overflow; // the total left 64 bits: phases() throws

    std::string_view message() const noexcept { return {text, length}; }
};

// Reads `fd` from offset 0 into `buf`; "" if it cannot.
template <std::size_t N>
std::string_view pread_all(int fd, char (&buf)[N]) {
    if (fd < 0) {
        return {};
    }
    ssize_t got;
    do {
        got = ::pread(fd, buf, N, 0);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? std::string_view(buf, static_cast<std::size_t>(got)) : std::string_view();
}

// Reads `file` into `buf` as pread_all() does. A text that `looks_right` refuses was perhaps
// read through a descriptor whose number the host has since given to a file of its own: the
// descriptor is checked, and the text read again through a new one if it no longer names the
// file (detail::read_checked()). What comes back is the file's own text (which may still be
// refused: a damaged file), or "" if the file cannot be read.
template <std::size_t N, class LooksRight>
std::string_view read_shared(detail::SharedFile& file, char (&buf)[N], LooksRight looks_right) {
    return detail::read_checked(
        file, [&](int fd) { return pread_all(fd, buf); }, looks_right);
}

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
        const bool whole = detail::statm_extract(text, pages);
        if (!whole && pages == 0) {
            return;
        }
        *figure = detail::pages_to_kib(pages, page_kib);
        if (!whole) {
            return;
        }
    }
}

// Whether `text` is a status file's text with the figures of a peak.
bool is_status(const detail::StatusFigures& status) noexcept {
    return status.named && status.has(detail::StatusFigures::all_found);
}

void append_peak_line(std::string& text, double peak, std::string_view msg) {
    text += "PEAK: res=";
    detail::append_number(text, peak);
    text += "K ";
    text += msg;
}

} // namespace

struct Monitor::State {
    Options options;
    detail::Arena arena;
    detail::Blocks<Record, 512> records;
    detail::Blocks<Entry, 256> entries;
    detail::Blocks<detail::TrieNode, 256> nodes;
    std::uint32_t first_phase = 0; // the first entry in the order of first steps, plus 1
    std::uint32_t last_phase = 0;

    // Measuring: the files read, shared with the other monitors of the process.
    detail::LimitFiles limit;              // read once at construction, with Options::limits
    detail::FileRef statm;                 // without a peak
    detail::FileRef status;                // with one
    detail::FileRef clear_refs;            // with each_step
    detail::LimitFollower limit_follower;  // reads what the limit counts, with Options::limits
    detail::Blocks<double, 512> limit_raw; // with Options::limits: each checkpoint's raw use
    std::int64_t page_kib = 4;

    // The peak, as PeakUsage keeps it.
    bool counted = false;   // holds a place in the count of each_step logs
    bool alone = false;     // no other each_step log was alive when it joined
    bool resetting = false; // every reset so far took effect
    bool all_read = true;   // every measured peak figure was read
    std::uint64_t joined = 0;
    double lifetime = 0; // the largest peak recorded

    explicit State(const Options& opts) : State(opts, detail::LimitFiles{}, true) {}

    // A copy takes the limit the other read rather than reading it again.
    State(const Options& opts, const detail::LimitFiles& read) : State(opts, read, false) {}

    State(const Options& opts, const detail::LimitFiles& read, bool read_limit)
        : options(opts), limit(read) {
        const long page = ::sysconf(_SC_PAGESIZE);
        page_kib = page > 0 ? page / 1024 : 4;
        nodes.reserve(arena, 1);
        nodes.push_back(detail::TrieNode{});
        if (options.expected_checkpoints > 0) {
            records.reserve(arena, options.expected_checkpoints);
        }
        if (options.limits && read_limit) {
            limit = detail::find_limit_files();
        }
        join_files();
    }

    State(const State& other) : State(other.options, other.limit) {
        // The same distinct messages in the same order give the same entry indices.
        entries.reserve(arena, other.entries.size());
        for (std::size_t i = 0; i < other.entries.size(); ++i) {
            const Entry& theirs = other.entries[i];
            bool added = false;
            const std::uint32_t index = find_or_add(theirs.message(), theirs.hash, added);
            Entry& mine = entries[index];
            const char* text = mine.text;
            mine = theirs;
            mine.text = text;
        }
        records.reserve(arena, other.records.size());
        for (std::size_t i = 0; i < other.records.size(); ++i) {
            records.push_back(other.records[i]);
        }
        limit_raw.reserve(arena, other.limit_raw.size());
        for (std::size_t i = 0; i < other.limit_raw.size(); ++i) {
            limit_raw.push_back(other.limit_raw[i]);
        }
        first_phase = other.first_phase;
        last_phase = other.last_phase;
        resetting = other.resetting;
        all_read = other.all_read;
        lifetime = other.lifetime;
        if (other.counted) {
            // A second live each_step log: both stop being exact. A copy of a monitor
            // inherited from a parent process has figures of two processes' marks: never
            // exact either.
            join();
            alone = alone && detail::each_step_joined_here(other.joined);
        }
    }

    State& operator=(const State&) = delete;

    ~State() {
        if (counted) {
            detail::each_step_leave(joined);
        }
    }

    void join() {
        joined = detail::each_step_join(alone);
        counted = true;
    }

    // ---------------------------------------------------------------------------------------
    // Measuring
    // ---------------------------------------------------------------------------------------

    // The files this monitor reads, opened at their first read.
    void join_files() {
        if (options.peak == Peak::none) {
            statm.join("/proc/self/statm", O_RDONLY);
        } else {
            status.join("/proc/self/status", O_RDONLY);
        }
        if (options.peak == Peak::each_step) {
            clear_refs.join("/proc/self/clear_refs", O_WRONLY);
        }
        if (options.limits) {
            // The files of the limit, shared per path as these are.
            limit_follower.prepare(limit);
        }
    }

    // What the limit counts now (the figure its share is taken of), and the OOM kill count
    // plus 1 (0 if unread), into `r`, and the raw use into `raw`. For RLIMIT_AS the use is the
    // total size read with the checkpoint's other figures.
    void measure_limit(double size_kib, Record& r, double& raw) noexcept {
        r.limit_used = nan;
        r.oom_kills = 0;
        raw = nan;
        if (!options.limits) {
            return;
        }
        const detail::LimitReading got = limit_follower.read(limit, size_kib);
        r.limit_used = got.used_kib;
        raw = got.raw_kib;
        if (got.oom_kills >= 0) {
            r.oom_kills = static_cast<std::uint32_t>(
                std::min<std::int64_t>(got.oom_kills,
                                       std::numeric_limits<std::uint32_t>::max() - 1) +
                1);
        }
    }

    // The figures of /proc/self/status, read as read_shared() reads a file.
    detail::StatusFigures read_status() noexcept {
        return detail::read_checked(
            *status, [](int fd) { return detail::read_status(fd); }, is_status);
    }

    // The figures now; NaN for each that could not be read.
    Figures measure() noexcept {
        if (options.peak == Peak::none) {
            char buf[512];
            Figures figures{nan, nan, nan};
            statm_figures(read_shared(*statm, buf, is_statm), page_kib, figures.size_kib,
                          figures.resident_kib);
            return figures;
        }
        using Found = detail::StatusFigures;
        const Found read = read_status();
        if (!read.has(Found::all_found)) {
            all_read = false;
        }
        const double resident = read.has(Found::resident_found) ? read.resident : nan;
        double peak = nan;
        if (read.has(Found::hwm_found)) {
            // The mark can lag the resident count: never less than the resident size read
            // with it.
            peak = read.has(Found::resident_found) ? std::max(read.hwm, read.resident) : read.hwm;
            if (options.peak == Peak::so_far) {
                // A peak so far never falls, whatever lowered the kernel's mark behind its
                // back: it is at least every mark this process noted (a child starts afresh).
                peak = std::max(peak, detail::highest_mark());
            }
            detail::note_mark(peak);
        }
        return {read.has(Found::size_found) ? read.size : nan, resident, peak};
    }

    // Resets the kernel's mark after a checkpoint of an each_step monitor. The mark about to
    // be lowered is noted first, so that peaks so far elsewhere in the process still cover it:
    // a measured checkpoint's figure was noted as it was read; after given figures the mark is
    // read now. A monitor inherited from a parent process counts in here first.
    void reset_mark(bool measured_now) noexcept {
        if (!resetting) {
            return;
        }
        if (!measured_now) {
            using Found = detail::StatusFigures;
            const Found read = read_status();
            if (read.has(Found::hwm_found)) {
                detail::note_mark(
                    read.has(Found::resident_found) ? std::max(read.hwm, read.resident) : read.hwm);
            }
        }
        bool alone_here = false;
        if (detail::each_step_rejoin(joined, alone_here)) {
            alone = false;
        }
        // Written only through a descriptor that still names clear_refs: its number may be
        // another file's by now.
        const int fd = detail::file_checked_fd(*clear_refs);
        ssize_t put = -1;
        if (fd >= 0) {
            do {
                put = ::write(fd, "5", 1);
            } while (put < 0 && errno == EINTR);
        }
        if (put != 1) {
            // The figures from here on are peaks so far.
            resetting = false;
        }
    }

    // ---------------------------------------------------------------------------------------
    // Messages
    // ---------------------------------------------------------------------------------------

    static std::uint64_t hash_of(std::string_view msg) noexcept {
        return std::hash<std::string_view>{}(msg);
    }

    // The entry of `msg`, added if it is new (`added`). Throws std::bad_alloc or
    // std::length_error with nothing changed but room reserved.
    std::uint32_t find_or_add(std::string_view msg, std::uint64_t hash, bool& added) {
        added = false;
        std::uint32_t node = 0;
        unsigned shift = 0;
        for (;;) {
            const std::uint32_t here = nodes[node].slot[(hash >> shift) & 15];
            if (here == 0) {
                break;
            }
            if ((here & 1) == 0) {
                node = here >> 1;
                shift += 4;
                continue;
            }
            std::uint32_t e = here >> 1;
            if (entries[e].hash != hash) {
                break;
            }
            for (;;) {
                if (entries[e].message() == msg) {
                    return e;
                }
                if (entries[e].same_hash == 0) {
                    break;
                }
                e = entries[e].same_hash - 1;
            }
            break;
        }
        // A new entry: every allocation first, then the links, which cannot fail.
        entries.reserve(arena, entries.size() + 1);
        nodes.reserve(arena, nodes.size() + 16);
        const char* text = arena.copy(msg);
        Entry entry{};
        entry.text = text;
        entry.length = msg.size();
        entry.hash = hash;
        entry.peak = nan;
        const auto index = static_cast<std::uint32_t>(entries.size());
        entries.push_back(entry);
        link(index);
        added = true;
        return index;
    }

    // Puts entry `index` into the trie; room for its nodes is reserved.
    void link(std::uint32_t index) noexcept {
        const std::uint64_t hash = entries[index].hash;
        std::uint32_t node = 0;
        unsigned shift = 0;
        for (;;) {
            std::uint32_t& here = nodes[node].slot[(hash >> shift) & 15];
            if (here == 0) {
                here = index * 2 + 1;
                return;
            }
            if ((here & 1) == 0) {
                node = here >> 1;
                shift += 4;
                continue;
            }
            std::uint32_t other = here >> 1;
            if (entries[other].hash == hash) {
                // The same hash, another message: chained behind it.
                while (entries[other].same_hash != 0) {
                    other = entries[other].same_hash - 1;
                }
                entries[other].same_hash = index + 1;
                return;
            }
            // Two hashes in one slot: a child node holds the one there, then the walk goes on.
            const auto child = static_cast<std::uint32_t>(nodes.size());
            nodes.push_back(detail::TrieNode{});
            nodes[child].slot[(entries[other].hash >> (shift + 4)) & 15] = here;
            here = child * 2;
            node = child;
            shift += 4;
        }
    }

    // ---------------------------------------------------------------------------------------
    // Checkpoints
    // ---------------------------------------------------------------------------------------

    // Records a checkpoint. All allocation happens before anything is changed, so that a
    // checkpoint that throws leaves no trace.
    std::size_t add(std::string_view msg, TimeKeeper::ptime stamp, const Figures& fig,
                    bool measured_now) {
        records.reserve(arena, records.size() + 1);
        if (options.limits) {
            limit_raw.reserve(arena, limit_raw.size() + 1);
        }
        bool added = false;
        const std::uint32_t message = find_or_add(msg, hash_of(msg), added);
        const double peak = options.peak == Peak::none ? nan : fig.peak_kib;
        const std::size_t pos = records.size();
        Record record{stamp, fig.size_kib, fig.resident_kib, peak, nan, message, 0};
        double raw = nan;
        if (measured_now) {
            measure_limit(fig.size_kib, record, raw);
        }
        records.push_back(record);
        if (options.limits) {
            limit_raw.push_back(raw);
        }
        if (!std::isnan(peak)) {
            lifetime = std::max(lifetime, peak);
        }
        if (pos > 0) {
            add_step(message, records[pos - 1], records[pos]);
        }
        if (options.peak == Peak::each_step) {
            reset_mark(measured_now);
        }
        return pos;
    }

    // Charges the step from `prev` to `now` to the phase of `message`, as phases() does.
    void add_step(std::uint32_t message, const Record& prev, const Record& now) noexcept {
        Entry& e = entries[message];
        if (e.calls == 0) {
            if (last_phase == 0) {
                first_phase = message + 1;
            } else {
                entries[last_phase - 1].next_in_order = message + 1;
            }
            last_phase = message + 1;
        }
        // An overflow is kept for phases() to throw.
        if (!detail::charge_step(e, prev.stamp, now.stamp)) {
            e.overflow = true;
        }
        e.resident_increment += now.resident - prev.resident;
        detail::raise_phase_peak(e.peak, now.peak);
    }

    std::size_t resolve(std::int32_t ind) const {
        return detail::resolve_index(ind, records.size(), monitor_name);
    }

    std::string_view message_of(const Record& r) const noexcept {
        return entries[r.message].message();
    }

    detail::CheckpointFigures report_figures(std::size_t pos) const {
        const Record& r = records[pos];
        const Record& prev = records[detail::previous_index(pos)];
        const std::string_view msg = message_of(r);
        return {r.stamp - records[0].stamp,
                r.stamp - prev.stamp,
                r.size,
                r.resident,
                prev.size,
                prev.resident,
                msg,
                msg};
    }

    detail::RecordPoint record_point(std::size_t pos) const {
        const Record& r = records[pos];
        const Record& prev = records[detail::previous_index(pos)];
        return {pos,    message_of(r), r.stamp,   records[0].stamp, prev.stamp,
                r.size, r.resident,    prev.size, prev.resident};
    }

    bool exact() const noexcept {
        return options.peak == Peak::each_step && counted && resetting && all_read && alone &&
               detail::each_step_conflicts() == joined;
    }

    void append_record_head(std::string& text, const RecordLabels& labels) const {
        const char* reset = nullptr;
        if (options.peak != Peak::none) {
            reset = options.peak == Peak::each_step ? "each_step" : "never";
        }
        const detail::RecordLimit named{limit.limit.kib, limit.limit.source,
                                        limit.limit.throttle_kib, limit.limit.requested_kib};
        detail::append_record_head(text, labels, reset, exact(), options.limits ? &named : nullptr);
    }

    void append_record_line(std::string& text, std::size_t pos, bool newline) const {
        const Record& r = records[pos];
        detail::RecordUse use{r.limit_used, -1, options.limits ? limit_raw[pos] : nan};
        const std::uint32_t before = pos == 0 ? 1 : records[pos - 1].oom_kills;
        if (r.oom_kills != 0 && r.oom_kills != before) {
            use.oom_kills = static_cast<std::int64_t>(r.oom_kills) - 1;
        }
        detail::append_record_line(text, record_point(pos),
                                   options.peak == Peak::none ? nullptr : &r.peak,
                                   options.limits ? &use : nullptr, newline);
    }

    // "Limit: <KiB>K (<source>), highest use <KiB>K (<percent>%) at checkpoint <k> <message>"
    void append_limit_line(std::string& text) const {
        if (limit.limit.source.empty()) {
            text += "Limit: none found";
            return;
        }
        text += "Limit: ";
        detail::append_number(text, limit.limit.kib);
        text += "K (";
        text += limit.limit.source;
        text += ")";
        std::size_t highest = records.size();
        for (std::size_t pos = 0; pos < records.size(); ++pos) {
            const double used = records[pos].limit_used;
            if (!std::isnan(used) &&
                (highest == records.size() || used > records[highest].limit_used)) {
                highest = pos;
            }
        }
        if (highest == records.size()) {
            text += ", its use was not read";
            return;
        }
        const Record& r = records[highest];
        text += ", highest use ";
        detail::append_number(text, r.limit_used);
        text += "K (";
        char buf[64];
        const std::to_chars_result pct =
            std::to_chars(buf, buf + sizeof buf, 100 * r.limit_used / limit.limit.kib,
                          std::chars_format::fixed, 1);
        text.append(buf, static_cast<std::size_t>(pct.ptr - buf));
        text += "%) at checkpoint ";
        text += std::to_string(highest);
        text += ' ';
        text += message_of(r);
    }
};

// -------------------------------------------------------------------------------------------
// Monitor
// -------------------------------------------------------------------------------------------

namespace {

// The state of a monitor that must not have been moved from.
template <class State>
State& live(State* state) {
    if (state == nullptr) {
        throw std::logic_error("TALVEX::Monitor: used after it was moved from");
    }
    return *state;
}

} // namespace

Monitor::Monitor(const std::string& msg, boost::posix_time::ptime stamp)
    : Monitor(msg, stamp, Options()) {}

Monitor::Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Figures& figures)
    : Monitor(msg, stamp, figures, Options()) {}

Monitor::Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Options& options)
    : m_state(std::make_unique<State>(options)) {
    State& s = *m_state;
    if (options.peak == Peak::each_step) {
        s.join();
        s.resetting = true;
    }
    s.add(msg, stamp, s.measure(), true);
}

Monitor::Monitor(const std::string& msg, boost::posix_time::ptime stamp, const Figures& figures,
                 const Options& options)
    : m_state(std::make_unique<State>(options)) {
    State& s = *m_state;
    if (options.peak == Peak::each_step) {
        s.join();
        s.resetting = true;
    }
    s.add(msg, stamp, figures, false);
}

Monitor::Monitor(const Monitor& other)
    : m_state(other.m_state ? std::make_unique<State>(*other.m_state) : nullptr) {}

Monitor::Monitor(Monitor&& other) noexcept = default;

Monitor& Monitor::operator=(const Monitor& other) {
    if (this != &other) {
        Monitor copy(other);
        m_state.swap(copy.m_state);
    }
    return *this;
}

Monitor& Monitor::operator=(Monitor&& other) noexcept = default;

Monitor::~Monitor() = default;

std::size_t Monitor::checkpoint(const std::string& msg, boost::posix_time::ptime stamp) {
    State& s = live(m_state.get());
    // Measured first: the room the checkpoint takes counts towards the next step's memory.
    return s.add(msg, stamp, s.measure(), true);
}

std::size_t Monitor::checkpoint(const std::string& msg, boost::posix_time::ptime stamp,
                                const Figures& figures) {
    return live(m_state.get()).add(msg, stamp, figures, false);
}

std::string Monitor::operator()(const std::string& msg, boost::posix_time::ptime stamp) {
    checkpoint(msg, stamp);
    return line(-1);
}

std::string Monitor::line(std::int32_t ind) const {
    const State& s = live(m_state.get());
    const std::size_t pos = s.resolve(ind);
    const Record& r = s.records[pos];
    const std::string_view msg = s.message_of(r);
    std::string text;
    text.reserve(detail::report_room + 3 * msg.size() + 40);
    detail::append_report(text, s.report_figures(pos), std::locale());
    if (s.options.peak != Peak::none) {
        text += '\n';
        append_peak_line(text, r.peak, msg);
    }
    return text;
}

std::string Monitor::summary() const {
    const State& s = live(m_state.get());
    const std::size_t count = s.records.size();
    std::size_t room = 64;
    for (std::size_t pos = 0; pos < count; ++pos) {
        room += 160 + 3 * s.message_of(s.records[pos]).size();
    }
    std::string text;
    text.reserve(room);
    {
        detail::ReportText out(text);
        out << "Time summary:\n";
        for (std::size_t pos = 0; pos < count; ++pos) {
            const detail::CheckpointFigures fig = s.report_figures(pos);
            detail::write_time_line(out, fig.from_start, fig.from_last, fig.time_message);
            out << '\n';
        }
        out << "\nMemory usage:\n";
        for (std::size_t pos = 0; pos < count; ++pos) {
            const detail::CheckpointFigures fig = s.report_figures(pos);
            detail::write_memory_line(out, fig.size, fig.resident, fig.prev_size, fig.prev_resident,
                                      fig.memory_message);
            out << '\n';
        }
    }
    if (s.options.peak != Peak::none) {
        text += "\nPeak usage:\n";
        for (std::size_t pos = 0; pos < count; ++pos) {
            const Record& r = s.records[pos];
            append_peak_line(text, r.peak, s.message_of(r));
            text += '\n';
        }
    }
    if (s.options.limits) {
        text += '\n';
        s.append_limit_line(text);
        text += '\n';
    }
    return text;
}

std::string Monitor::record_head(const RecordLabels& labels) const {
    std::string text;
    live(m_state.get()).append_record_head(text, labels);
    return text;
}

std::string Monitor::record_line(std::int32_t ind) const {
    const State& s = live(m_state.get());
    const std::size_t pos = s.resolve(ind);
    std::string text;
    text.reserve(detail::record_line_room + s.message_of(s.records[pos]).size());
    s.append_record_line(text, pos, false);
    return text;
}

std::string Monitor::record(const RecordLabels& labels) const {
    const State& s = live(m_state.get());
    std::string text;
    std::size_t room = 256;
    for (std::size_t pos = 0; pos < s.records.size(); ++pos) {
        room += detail::record_line_room + s.message_of(s.records[pos]).size();
    }
    text.reserve(room);
    s.append_record_head(text, labels);
    text += '\n';
    for (std::size_t pos = 0; pos < s.records.size(); ++pos) {
        s.append_record_line(text, pos, true);
    }
    return text;
}

std::string Monitor::begin(const std::string& msg, boost::posix_time::ptime stamp) const {
    const State& s = live(m_state.get());
    std::string text;
    text.reserve(80 + msg.size());
    detail::append_record_begin(text, s.records.size(), msg, stamp);
    return text;
}

std::string Monitor::end(boost::posix_time::ptime stamp) const {
    const State& s = live(m_state.get());
    std::string text;
    // The OOM kills since the last checkpoint, read now (through the shared descriptors, which
    // a call that only reads may use beside another), where the count changed.
    std::int64_t kills = -1;
    if (s.options.limits) {
        const std::int64_t now = s.limit_follower.oom_kills(s.limit);
        const std::uint32_t last = s.records[s.records.size() - 1].oom_kills;
        if (now >= 0 && now + 1 != (last == 0 ? 1 : static_cast<std::int64_t>(last))) {
            kills = now;
        }
    }
    detail::append_record_end(text, s.records.size() - 1, stamp, kills);
    return text;
}

MemoryLimit Monitor::limit() const {
    return live(m_state.get()).limit.limit;
}

std::vector<Monitor::Phase> Monitor::phases() const {
    const State& s = live(m_state.get());
    std::vector<Phase> list;
    for (std::uint32_t at = s.first_phase; at != 0; at = s.entries[at - 1].next_in_order) {
        const Entry& e = s.entries[at - 1];
        if (e.overflow) {
            throw std::overflow_error("TALVEX::phases: the total of a phase overflows 64 bits of "
                                      "microseconds");
        }
        Phase phase;
        phase.phase.message.assign(e.text, e.length);
        phase.phase.calls = static_cast<std::size_t>(e.calls);
        phase.phase.untimed = static_cast<std::size_t>(e.untimed);
        phase.phase.total_us = e.total_us;
        phase.phase.min_us = e.min_us;
        phase.phase.max_us = e.max_us;
        phase.phase.resident_increment_kib = e.resident_increment;
        phase.peak_kib = e.peak;
        list.push_back(std::move(phase));
    }
    return list;
}

std::string Monitor::phases_text() const {
    const std::vector<Phase> list = phases();
    using List = std::vector<Phase>;
    const auto phase_at = [](const void* all, std::size_t i) {
        return &(*static_cast<const List*>(all))[i].phase;
    };
    const auto peak_at = [](const void* all, std::size_t i) {
        return (*static_cast<const List*>(all))[i].peak_kib;
    };
    const bool with_peak = live(m_state.get()).options.peak != Peak::none;
    return detail::phases_text_of(list.size(), phase_at, with_peak ? +peak_at : nullptr, &list);
}

std::size_t Monitor::size() const noexcept {
    return m_state ? m_state->records.size() : 0;
}

Monitor::Checkpoint Monitor::at(std::int32_t ind) const {
    if (!m_state) {
        detail::resolve_index(ind, 0, monitor_name); // throws: the monitor is empty
    }
    const State& s = *m_state;
    const Record& r = s.records[s.resolve(ind)];
    return {s.message_of(r), r.stamp, r.size, r.resident, r.peak};
}

Monitor::Peak Monitor::peak() const noexcept {
    return m_state ? m_state->options.peak : Peak::none;
}

bool Monitor::exact() const noexcept {
    return m_state && m_state->exact();
}

double Monitor::lifetime_peak_kib() const noexcept {
    return m_state ? m_state->lifetime : 0;
}

void Monitor::reserve(std::size_t n) {
    State& s = live(m_state.get());
    s.records.reserve(s.arena, n);
}

namespace detail {

std::size_t MonitorAccess::checkpoint(Monitor& mon, std::string_view msg,
                                      const boost::posix_time::ptime& stamp,
                                      const Monitor::Figures* figures) {
    Monitor::State& s = live(mon.m_state.get());
    if (figures != nullptr) {
        return s.add(msg, stamp, *figures, false);
    }
    return s.add(msg, stamp, s.measure(), true);
}

void MonitorAccess::append_report(const Monitor& mon, std::int32_t ind, std::string& text) {
    const Monitor::State& s = live(mon.m_state.get());
    const std::size_t pos = s.resolve(ind);
    text.reserve(text.size() + report_room + 2 * s.message_of(s.records[pos]).size());
    detail::append_report(text, s.report_figures(pos), std::locale());
}

void MonitorAccess::append_peak_line(const Monitor& mon, std::int32_t ind, std::string& text) {
    const Monitor::State& s = live(mon.m_state.get());
    const Record& r = s.records[s.resolve(ind)];
    TALVEX::append_peak_line(text, r.peak, s.message_of(r));
}

double MonitorAccess::limit_used_kib(const Monitor& mon, std::size_t pos) {
    const Monitor::State& s = live(mon.m_state.get());
    return s.records[s.resolve(static_cast<std::int32_t>(pos))].limit_used;
}

void MonitorAccess::append_begin(const Monitor& mon, std::string_view msg,
                                 const boost::posix_time::ptime& stamp, std::string& text) {
    detail::append_record_begin(text, live(mon.m_state.get()).records.size(), msg, stamp);
}

MonitorAccess::CheckpointView MonitorAccess::checkpoint_at(const Monitor& mon, std::int32_t ind) {
    const Monitor::State& s = live(mon.m_state.get());
    const Record& r = s.records[s.resolve(ind)];
    return {{s.message_of(r), r.stamp, r.size, r.resident, r.peak}, r.limit_used};
}

std::size_t MonitorAccess::phases(const Monitor& mon, void (*visit)(void*, const PhaseView&),
                                  void* context) {
    const Monitor::State& s = live(mon.m_state.get());
    std::size_t count = 0;
    for (std::uint32_t at = s.first_phase; at != 0; at = s.entries[at - 1].next_in_order) {
        if (s.entries[at - 1].overflow) {
            throw std::overflow_error("TALVEX::phases: the total of a phase overflows 64 bits of "
                                      "microseconds");
        }
        ++count;
    }
    if (visit == nullptr) {
        return count;
    }
    for (std::uint32_t at = s.first_phase; at != 0; at = s.entries[at - 1].next_in_order) {
        const Entry& e = s.entries[at - 1];
        visit(context, PhaseView{e.message(), e.calls, e.untimed, e.total_us, e.min_us, e.max_us,
                                 e.resident_increment, e.peak});
    }
    return count;
}

RunPoint MonitorAccess::point_at(const Monitor& mon, std::size_t pos) noexcept {
    const Monitor::State& s = *mon.m_state;
    const Record& r = s.records[pos];
    const double kib = s.limit.limit.kib;
    const double share = std::isfinite(kib) && kib > 0 ? r.limit_used / kib : nan;
    return {s.message_of(r), r.stamp, r.size, r.resident, r.peak, share};
}

double MonitorAccess::limit_kib(const Monitor& mon) noexcept {
    return mon.m_state ? mon.m_state->limit.limit.kib : 0;
}

bool MonitorAccess::limit_is_cgroup(const Monitor& mon) noexcept {
    return mon.m_state && mon.m_state->limit.use == LimitFiles::Use::file;
}

} // namespace detail

} // namespace TALVEX
