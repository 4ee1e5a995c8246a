// Fuzz target: decodes its input into a sequence of operations on a TimeKeeper, a MemUsage and
// an ExecMon, and checks every report, summary and query against a small model kept here.
// The model formats numbers with std::to_string and printf's %g rather than with streams, and
// resolves indices by its own arithmetic, so it shares no code with the library.
//
// Built with libFuzzer (clang, -fsanitize=fuzzer) and also, with replay.cpp as main, as a plain
// program that runs the committed corpus and regression inputs in every build.
#include <TALVEX/ExecMon.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using TALVEX::ExecMon;
using TALVEX::MemUsage;
using TALVEX::TimeKeeper;
using ptime = TimeKeeper::ptime;
using memusage = MemUsage::memusage;

[[noreturn]] void mismatch(const char* what, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "talvex fuzz: %s mismatch\n  got:  %.300s\n  want: %.300s\n", what,
                 got.c_str(), want.c_str());
    std::abort();
}

void check(const char* what, const std::string& got, const std::string& want) {
    if (got != want) {
        mismatch(what, got, want);
    }
}

void check(const char* what, bool ok) {
    if (!ok) {
        mismatch(what, "false", "true");
    }
}

// Reads the input front to back; past the end every read yields zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool done() const { return m_pos >= m_size; }

    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    template <class T>
    T raw() {
        unsigned char buf[sizeof(T)] = {};
        for (unsigned char& b : buf) {
            b = byte();
        }
        T value;
        std::memcpy(&value, buf, sizeof value);
        return value;
    }

    std::string message() {
        std::size_t len = byte();
        if (len == 255) {
            len = raw<std::uint16_t>(); // now and then a long one
        }
        std::string msg;
        for (std::size_t i = 0; i < len && !done(); ++i) {
            msg += static_cast<char>(byte());
        }
        return msg;
    }

    ptime stamp() {
        using namespace boost::posix_time;
        switch (byte() % 8) {
        case 0:
            return ptime(not_a_date_time);
        case 1:
            return ptime(pos_infin);
        case 2:
            return ptime(neg_infin);
        default: {
            // Up to about +-4 years around the base, in microseconds.
            const auto offset = static_cast<std::int64_t>(raw<std::int64_t>() >> 17);
            return ptime(boost::gregorian::date(2026, 1, 1)) + microseconds(offset);
        }
        }
    }

    memusage pair() {
        switch (byte() % 4) {
        case 0:
            return memusage(raw<double>(), raw<double>());
        case 1:
            return memusage(-1, -1);
        default:
            return memusage(raw<std::int16_t>() / 4.0, raw<std::int16_t>() / 4.0);
        }
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// A share of the inputs runs under a global locale that groups digits by three with '.' and
// writes ',' as the decimal point; the model then groups its numbers by hand.
struct GroupingPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

bool g_grouped = false;

// Groups the leading run of digits of `number` (after any sign) and swaps the decimal point.
std::string localize(const std::string& number) {
    if (!g_grouped) {
        return number;
    }
    const std::size_t begin = number.find_first_of("0123456789");
    if (begin == std::string::npos) {
        return number; // nan, inf
    }
    std::size_t end = begin;
    while (end < number.size() && number[end] >= '0' && number[end] <= '9') {
        ++end;
    }
    std::string out = number.substr(0, begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (i > begin && (end - i) % 3 == 0) {
            out += '.';
        }
        out += number[i];
    }
    std::string rest = number.substr(end);
    if (!rest.empty() && rest[0] == '.') {
        rest[0] = ',';
    }
    return out + rest;
}

std::string g(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return localize(buf);
}

std::string ms(const TimeKeeper::deltat& d) {
    return localize(std::to_string(d.total_milliseconds()));
}

// Durations equal to the microsecond, special values equal to themselves.
bool same_duration(const TimeKeeper::deltat& a, const TimeKeeper::deltat& b) {
    if (a.is_not_a_date_time() || b.is_not_a_date_time()) {
        return a.is_not_a_date_time() && b.is_not_a_date_time();
    }
    return a == b && a.total_microseconds() == b.total_microseconds();
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Stamps compare equal to themselves even when they are not-a-date-time.
bool same(const ptime& a, const ptime& b) {
    return a.is_not_a_date_time() ? b.is_not_a_date_time() : a == b;
}
bool same(const memusage& a, const memusage& b) {
    return same_bits(a.first, b.first) && same_bits(a.second, b.second);
}
template <class Event>
bool same_event(const Event& a, const Event& b) {
    return same(a.first, b.first) && a.second == b.second;
}

// Index rule: a negative index is raised by whole multiples of the count until it is not
// negative; a non-negative one must be below the count. Returns -1 when it is not.
std::int64_t model_index(std::int32_t ind, std::size_t count) {
    const auto n = static_cast<std::int64_t>(count);
    std::int64_t i = ind;
    if (i < 0) {
        i += ((-i + n - 1) / n) * n;
    }
    return i < n ? i : -1;
}

struct TimeModel {
    std::vector<TimeKeeper::event> events;

    std::string line(std::size_t pos) const {
        const std::size_t prev = pos == 0 ? 0 : pos - 1;
        const ptime t = events[pos].first;
        return "TICK: " + ms(t - events[0].first) + " ms (this: " + ms(t - events[prev].first) +
               " ms) " + events[pos].second;
    }
    std::string summary() const {
        std::string s;
        for (std::size_t i = 0; i < events.size(); ++i) {
            s += line(i) + "\n";
        }
        return s;
    }
};

struct MemModel {
    std::vector<MemUsage::event> events;

    std::string line(std::size_t pos) const {
        const std::size_t prev = pos == 0 ? 0 : pos - 1;
        const memusage m = events[pos].first, p = events[prev].first;
        return "MEM: total: size=" + g(m.first) + "K, res=" + g(m.second) +
               "K increment: size=" + g(m.first - p.first) + "K, res=" + g(m.second - p.second) +
               "K " + events[pos].second;
    }
    std::string summary() const {
        std::string s;
        for (std::size_t i = 0; i < events.size(); ++i) {
            s += line(i) + "\n";
        }
        return s;
    }
};

// Learns the figures the log chose for its newest event: the pair given, or, when both of
// its members are negative, a measurement, which must be whole non-negative kibibytes.
void learn_figures(MemModel& model, const MemUsage& mu, const std::string& msg, memusage asked) {
    const MemUsage::event got = mu[-1];
    check("memory message", got.second, msg);
    if (asked.first < 0 && asked.second < 0) {
        const memusage m = got.first;
        check("measured figures", m.first >= 0 && m.second >= 0 && m.first == std::floor(m.first) &&
                                      m.second == std::floor(m.second));
    } else {
        check("stored figures", same(got.first, asked));
    }
    model.events.push_back(got);
}

template <class Log, class Model>
void check_index(const char* what, const Log& log, const Model& model, std::int32_t ind) {
    const std::int64_t want = model_index(ind, model.events.size());
    try {
        const auto got = log[ind];
        check(what, want >= 0 && same_event(got, model.events[static_cast<std::size_t>(want)]));
    } catch (const std::out_of_range&) {
        check(what, want < 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The last byte chooses the locale, so that the rest of the input decodes the same.
    g_grouped = size > 0 && (data[size - 1] & 0x07) == 0x07;
    const std::locale previous =
        std::locale::global(g_grouped ? std::locale(std::locale::classic(), new GroupingPunct)
                                      : std::locale::classic());
    struct Restore {
        std::locale loc;
        ~Restore() { std::locale::global(loc); }
    } restore{previous};
    Input in(data, size);

    const std::string msg0 = in.message();
    const ptime t0 = in.stamp();
    TimeKeeper tk(msg0, t0);
    TimeModel tk_model{{TimeKeeper::event(t0, msg0)}};

    MemUsage mu(msg0);
    MemModel mu_model;
    learn_figures(mu_model, mu, msg0, memusage(-1, -1));

    ExecMon em(msg0, t0);
    TimeModel em_tk{{TimeKeeper::event(t0, msg0)}};
    MemModel em_mu;
    learn_figures(em_mu, em.mu, msg0, memusage(-1, -1));

    for (int op = 0; op < 64 && !in.done(); ++op) {
        switch (in.byte() % 10) {
        case 0: {
            const std::string msg = in.message();
            const ptime t = in.stamp();
            const std::string line = tk(msg, t);
            tk_model.events.emplace_back(t, msg);
            check("time line", line, tk_model.line(tk_model.events.size() - 1));
            break;
        }
        case 1:
            check("time summary", tk.summary(), tk_model.summary());
            break;
        case 2:
            check_index("time index", tk, tk_model, in.raw<std::int32_t>());
            break;
        case 3: {
            const ptime now = in.stamp();
            const auto& ev = tk_model.events;
            check("start_time", same(tk.start_time(), ev.front().first));
            check("last_time", same(tk.last_time(), ev.back().first));
            const auto want = ev.back().first - ev[ev.size() > 1 ? ev.size() - 2 : 0].first;
            check("last_duration", same_duration(tk.last_duration(), want));
            check("since", same_duration(tk.since(now), now - ev.front().first));
            break;
        }
        case 4: {
            const std::string msg = in.message();
            const memusage p = in.pair();
            mu.push(msg, p);
            learn_figures(mu_model, mu, msg, p);
            break;
        }
        case 5: {
            const std::string msg = in.message();
            const memusage p = in.pair();
            const std::string line = mu(msg, p);
            learn_figures(mu_model, mu, msg, p);
            check("memory line", line, mu_model.line(mu_model.events.size() - 1));
            break;
        }
        case 6:
            check("memory summary", mu.summary(), mu_model.summary());
            break;
        case 7:
            check_index("memory index", mu, mu_model, in.raw<std::int32_t>());
            break;
        case 8: {
            const std::string msg = in.message();
            const ptime t = in.stamp();
            const memusage p = in.pair();
            const std::string text = em(msg, t, p);
            em_tk.events.emplace_back(t, msg);
            learn_figures(em_mu, em.mu, msg, p);
            check("checkpoint text", text,
                  "Time: " + em_tk.line(em_tk.events.size() - 1) +
                      "\nMemory: " + em_mu.line(em_mu.events.size() - 1));
            break;
        }
        default:
            check("combined summary", em.summary(),
                  "Time summary:\n" + em_tk.summary() + "\nMemory usage:\n" + em_mu.summary());
            break;
        }
    }
    check("final time summary", tk.summary(), tk_model.summary());
    check("final memory summary", mu.summary(), mu_model.summary());
    return 0;
}
