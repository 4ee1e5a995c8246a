// The job summary's text: the report lines of every checkpoint, the peak and the phases.
#include <TALVEX/JobSummary.hpp>

#include "detail/Numbers.hpp"
#include "mpi/JobData.hpp"
#include "record/RecordText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TALVEX {

namespace {

// The text's number forms: KiB by the number rule, milliseconds with three decimals from whole
// microseconds, means rounded half to even to the same decimals, from the exact sum where the
// sum is exact.
constexpr double exact_limit = detail::exact_integer_limit;

// Below 2^53 microseconds a figure in ms is written with three decimals; beyond it by the
// number rule.
constexpr double ms_limit = exact_limit / 1000;

// Below 2^43 ms a double holds every whole microsecond apart from its neighbours (its spacing
// is under 0.001), so that its nearest three decimals are the microseconds it came from.
constexpr double ms_exact_limit = 8796093022208.0; // 2^43

// `ms` rounded half to even to a whole number of thousandths, from its exact binary value,
// if it is finite and below ms_limit in magnitude. (std::to_chars rounds the exact value and
// sends ties to even; ms * 1000 would round once more.)
bool thousandths(double ms, std::int64_t& out) {
    if (!std::isfinite(ms) || std::fabs(ms) >= ms_limit) {
        return false;
    }
    char buf[32]; // at most 13 digits, the point, three decimals and a sign
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 3);
    std::int64_t value = 0;
    bool negative = false;
    for (const char* at = buf; at != r.ptr; ++at) {
        if (*at == '-') {
            negative = true;
        } else if (*at != '.') {
            value = value * 10 + (*at - '0');
        }
    }
    out = negative ? -value : value;
    return true;
}

void append_ms_figure(std::string& text, double ms) {
    std::int64_t us = 0;
    if (thousandths(ms, us)) {
        detail::append_ms(text, us);
    } else {
        detail::append_number(text, ms);
    }
}

// The mean in whole microseconds, rounded half to even, from the sum of the ranks' exact
// microseconds where the sum in ms still tells them (below 2^43 ms); otherwise the mean's own
// three decimals.
void append_ms_mean(std::string& text, const JobSummary::Spread& s, int processes) {
    std::int64_t sum_us = 0;
    if (processes > 0 && std::fabs(s.sum) < ms_exact_limit && thousandths(s.sum, sum_us)) {
        detail::append_ms(text,
                          detail::divide_half_even(sum_us, static_cast<std::uint64_t>(processes)));
    } else {
        append_ms_figure(text, s.mean);
    }
}

// The processes a spread is taken over: those that have a figure.
int with_figure(const JobSummary::Spread& s, int processes) {
    return processes - s.no_figure;
}

// " (no figure on <k> ranks)" where some ranks have none.
void append_no_figure(std::string& text, const JobSummary::Spread& s) {
    if (s.no_figure > 0) {
        text += " (no figure on ";
        detail::append_number(text, s.no_figure);
        text += s.no_figure == 1 ? " rank)" : " ranks)";
    }
}

void append_count(std::string& text, std::uint64_t count) {
    char buf[24];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, count);
    text.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// A rank, or "-" where none holds the figure.
void append_rank(std::string& text, int rank) {
    if (rank < 0) {
        text += '-';
    } else {
        detail::append_number(text, rank);
    }
}

void append_ms_spread(std::string& text, const JobSummary::Spread& s, int processes) {
    append_ms_figure(text, s.min);
    text += '/';
    append_ms_mean(text, s, with_figure(s, processes));
    text += '/';
    append_ms_figure(text, s.max);
    text += " ms";
}

// The mean of KiB as the text writes it: rounded half to even to three decimals, from the sum
// where it is whole.
double kib_mean(const JobSummary::Spread& s, int processes) {
    double mean = s.mean;
    if (processes > 0 && std::isfinite(s.sum) && s.sum == std::trunc(s.sum) &&
        std::fabs(s.sum) * 1000 < exact_limit) {
        mean = detail::round_half_even(s.sum * 1000 / processes) / 1000;
    } else if (std::fabs(mean) * 1000 < exact_limit) {
        mean = detail::round_half_even(mean * 1000) / 1000;
    }
    return mean;
}

void append_kib_mean(std::string& text, const JobSummary::Spread& s, int processes) {
    detail::append_number(text, kib_mean(s, processes));
}

void append_kib_spread(std::string& text, const JobSummary::Spread& s, int processes) {
    detail::append_number(text, s.min);
    text += '/';
    append_kib_mean(text, s, with_figure(s, processes));
    text += '/';
    detail::append_number(text, s.max);
    text += "K (rank ";
    append_rank(text, s.max_rank);
    text += ')';
    append_no_figure(text, s);
}

// A change of KiB with its sign always written ("+0", "-40"), as the regions' tree writes it.
void append_signed(std::string& text, double kib) {
    if (!std::isnan(kib) && !std::signbit(kib)) {
        text += '+';
    }
    detail::append_number(text, kib);
}

// A share of the limit in percent with one decimal, "nan" for none.
void append_percent(std::string& text, double share) {
    if (std::isnan(share)) {
        text += "nan";
    } else {
        detail::append_decimals(text, 100 * share, 1);
    }
}

// One region's line of the tree: its escaped name indented by its depth, then its spreads.
void append_region(std::string& text, const JobSummary::Region& r, int processes, bool peak,
                   bool limit) {
    text.append(2 * (r.path.size() - 1), ' ');
    detail::append_region_name(text, r.path.back());
    text += ": ";
    append_ms_spread(text, r.total_ms, processes);
    text += " (rank ";
    append_rank(text, r.total_ms.max_rank);
    text += ')';
    append_no_figure(text, r.total_ms);
    text += ", imbalance ";
    if (std::isnan(r.imbalance)) {
        text += '-';
    } else {
        detail::append_decimals(text, r.imbalance, 2);
    }
    text += ", self ";
    append_ms_spread(text, r.self_ms, processes);
    append_no_figure(text, r.self_ms);
    text += ", calls ";
    detail::append_number(text, r.calls.min);
    text += '/';
    detail::append_number(text, r.calls.max);
    append_no_figure(text, r.calls);
    if (r.untimed != 0) {
        text += ", ";
        append_count(text, r.untimed);
        text += " untimed";
    }
    const JobSummary::Spread& res = r.resident_change_kib;
    text += ", res ";
    append_signed(text, res.min);
    text += '/';
    append_signed(text, kib_mean(res, with_figure(res, processes)));
    text += '/';
    append_signed(text, res.max);
    text += 'K';
    append_no_figure(text, res);
    if (peak) {
        text += ", peak ";
        append_kib_spread(text, r.peak_kib, processes);
    }
    if (limit) {
        const JobSummary::Spread& share = r.limit_share;
        text += ", limit ";
        append_percent(text, share.min);
        text += '/';
        append_percent(text, share.mean);
        text += '/';
        append_percent(text, share.max);
        text += "% (rank ";
        append_rank(text, share.max_rank);
        text += ')';
        append_no_figure(text, share);
    }
    if (r.open > 0) {
        text += ", open on ";
        detail::append_number(text, r.open);
        text += r.open == 1 ? " rank" : " ranks";
    }
    text += '\n';
}

void append_message(std::string& text, const JobSummary::Checkpoint& c) {
    if (!c.messages_agree) {
        text += "(messages differ across ranks) ";
    }
    text += c.message;
    text += '\n';
}

} // namespace

std::string JobSummary::text() const {
    std::string out;
    std::size_t bytes = 256;
    for (const Checkpoint& c : m_checkpoints) {
        bytes += 2 * c.message.size() + 400;
    }
    for (const Phase& p : m_phases) {
        bytes += p.message.size() + 160;
    }
    for (const Region& r : m_regions) {
        bytes += 3 * r.path.back().size() + 2 * r.path.size() + 400;
    }
    out.reserve(bytes);
    out += "Job summary: ";
    detail::append_number(out, m_processes);
    out += m_processes == 1 ? " process on " : " processes on ";
    detail::append_number(out, m_nodes);
    out += m_nodes == 1 ? " node\n" : " nodes\n";
    out += "Each figure is min/mean/max over the processes, and (rank r) is the lowest rank "
           "holding the max.\n";
    for (const Checkpoint& c : m_checkpoints) {
        out += "TICK: ";
        append_ms_spread(out, c.from_start_ms, m_processes);
        append_no_figure(out, c.from_start_ms);
        out += " (this: ";
        append_ms_spread(out, c.this_ms, m_processes);
        append_no_figure(out, c.this_ms);
        out += ", longest step: rank ";
        append_rank(out, c.this_ms.max_rank);
        out += ") ";
        append_message(out, c);
        out += "MEM: res=";
        append_kib_spread(out, c.resident_kib, m_processes);
        out += ", size=";
        append_kib_spread(out, c.size_kib, m_processes);
        if (m_peak_log) {
            out += ", peak=";
            append_kib_spread(out, c.peak_kib, m_processes);
        }
        out += ", job: res=";
        detail::append_number(out, c.resident_kib.sum);
        out += "K, size=";
        detail::append_number(out, c.size_kib.sum);
        out += "K, fullest node: res=";
        detail::append_number(out, c.node_resident_kib_max);
        out += 'K';
        if (m_peak_log) {
            out += ", node peak at most ";
            detail::append_number(out, c.node_peak_kib_max);
            out += 'K';
        }
        out += ' ';
        append_message(out, c);
    }
    const std::size_t highest = detail::highest_share(m_checkpoints);
    if (m_limits && highest < m_checkpoints.size()) {
        const Checkpoint& c = m_checkpoints[highest];
        out += "Limit: highest share ";
        detail::append_decimals(out, 100 * c.limit_share.max, 1);
        out += "% (rank ";
        append_rank(out, c.limit_share.max_rank);
        out += ", node ";
        append_rank(out, c.limit_share_max_node);
        out += ") at checkpoint ";
        append_count(out, highest);
        out += ' ';
        append_message(out, c);
    }
    out += "Peak resident: ";
    append_kib_spread(out, m_peak_resident_kib, m_processes);
    out += ", job: ";
    detail::append_number(out, m_peak_resident_kib.sum);
    out += "K\nPhases:\n";

    std::vector<const Phase*> order;
    order.reserve(m_phases.size());
    for (const Phase& p : m_phases) {
        order.push_back(&p);
    }
    // Longest mean first; a phase no rank timed (a mean of NaN) last.
    std::stable_sort(order.begin(), order.end(), [](const Phase* a, const Phase* b) {
        const bool a_timed = !std::isnan(a->total_ms.mean);
        const bool b_timed = !std::isnan(b->total_ms.mean);
        return a_timed != b_timed ? a_timed : a->total_ms.mean > b->total_ms.mean;
    });
    for (const Phase* p : order) {
        out += "PHASE: ";
        append_ms_spread(out, p->total_ms, m_processes);
        out += " (rank ";
        append_rank(out, p->total_ms.max_rank);
        out += ')';
        append_no_figure(out, p->total_ms);
        out += ", imbalance ";
        if (std::isnan(p->imbalance)) {
            out += '-'; // the totals are 0 or below: no rank waited for another
        } else {
            detail::append_decimals(out, p->imbalance, 2);
        }
        out += ", calls ";
        detail::append_number(out, p->calls.min);
        out += '/';
        detail::append_number(out, p->calls.max);
        if (p->untimed != 0) {
            out += ", ";
            append_count(out, p->untimed);
            out += " untimed";
        }
        out += ' ';
        out += p->message;
        out += '\n';
    }
    if (!m_regions.empty()) {
        // The limit part wherever some rank has a share within some region.
        bool limit = false;
        for (const Region& r : m_regions) {
            limit = limit || r.limit_share.max_rank >= 0;
        }
        out += "Regions:\n";
        for (const Region& r : m_regions) {
            append_region(out, r, m_processes, m_peak_log, limit);
        }
    }
    if (m_own_total_ms.max_rank >= 0) {
        // Last, as in a Monitor's summary, where the readers of the text stop.
        out += "Own time: ";
        append_ms_spread(out, m_own_total_ms, m_processes);
        out += " (rank ";
        append_rank(out, m_own_total_ms.max_rank);
        out += ')';
        append_no_figure(out, m_own_total_ms);
        out += ", left out of every step and region\n";
    }
    return out;
}

} // namespace TALVEX
