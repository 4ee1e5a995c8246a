// The job summary's record: the same figures as JSON Lines.
#include <TALVEX/JobSummary.hpp>

#include "detail/JsonText.hpp"
#include "detail/Numbers.hpp"
#include "mpi/JobData.hpp"
#include "record/RecordText.hpp"

#include <cmath>
#include <cstddef>
#include <string>

namespace TALVEX {

namespace {

// A JSON number by the record's rule, null where it is not finite.
void append_json_number(std::string& text, double value) {
    if (std::isfinite(value)) {
        detail::append_number(text, value);
    } else {
        text += "null";
    }
}

void append_json_object(std::string& text, const JobSummary::Spread& s) {
    text += "{\"min\":";
    append_json_number(text, s.min);
    text += ",\"mean\":";
    append_json_number(text, s.mean);
    text += ",\"max\":";
    append_json_number(text, s.max);
    text += ",\"sum\":";
    append_json_number(text, s.sum);
    text += ",\"max_rank\":";
    if (s.max_rank < 0) {
        text += "null";
    } else {
        detail::append_number(text, s.max_rank);
    }
    text += ",\"no_figure\":";
    detail::append_number(text, s.no_figure);
    text += '}';
}

// A rank or a node, null where there is none.
void append_json_index(std::string& text, int index) {
    if (index < 0) {
        text += "null";
    } else {
        detail::append_number(text, index);
    }
}

void append_json_spread(std::string& text, const char* name, const JobSummary::Spread& s) {
    text += ",\"";
    text += name;
    text += "\":";
    append_json_object(text, s);
}

} // namespace

std::string JobSummary::record() const {
    std::string out;
    std::size_t bytes = 128;
    for (const Checkpoint& c : m_checkpoints) {
        bytes += c.message.size() + (m_limits ? 1000 : 760);
    }
    for (const Phase& p : m_phases) {
        bytes += p.message.size() + 300;
    }
    std::size_t limit_regions = 0;
    for (const Region& r : m_regions) {
        for (const std::string& name : r.path) {
            bytes += 3 * name.size() + 1;
        }
        bytes += 1700;
        limit_regions += r.limit_share.max_rank >= 0 ? 1 : 0;
    }
    out.reserve(bytes);
    out += "{\"talvex\":\"job\",\"version\":1,\"processes\":";
    detail::append_number(out, m_processes);
    out += ",\"nodes\":";
    detail::append_number(out, m_nodes);
    out += m_peak_log ? ",\"peak_log\":true}\n" : "}\n";
    std::size_t index = 0;
    for (const Checkpoint& c : m_checkpoints) {
        out += "{\"checkpoint\":";
        detail::append_number(out, static_cast<double>(index++));
        out += ",\"message\":";
        detail::append_json_string(out, c.message);
        out += c.messages_agree ? ",\"messages_agree\":true" : ",\"messages_agree\":false";
        append_json_spread(out, "from_start_ms", c.from_start_ms);
        append_json_spread(out, "this_ms", c.this_ms);
        append_json_spread(out, "size_kib", c.size_kib);
        append_json_spread(out, "resident_kib", c.resident_kib);
        out += ",\"node_resident_kib_max\":";
        append_json_number(out, c.node_resident_kib_max);
        if (m_peak_log) {
            append_json_spread(out, "peak_kib", c.peak_kib);
            out += ",\"node_peak_kib_max\":";
            append_json_number(out, c.node_peak_kib_max);
        }
        if (m_limits) {
            append_json_spread(out, "limit_share", c.limit_share);
            out += ",\"node_limit_share_max\":";
            append_json_number(out, c.node_limit_share_max);
            out += ",\"limit_share_max_node\":";
            append_json_index(out, c.limit_share_max_node);
        }
        out += "}\n";
    }
    for (const Phase& p : m_phases) {
        out += "{\"phase\":";
        detail::append_json_string(out, p.message);
        append_json_spread(out, "total_ms", p.total_ms);
        append_json_spread(out, "calls", p.calls);
        out += ",\"untimed\":";
        detail::append_number(out, static_cast<double>(p.untimed));
        out += ",\"imbalance\":";
        append_json_number(out, p.imbalance);
        out += "}\n";
    }
    std::string path;
    for (const Region& r : m_regions) {
        path.clear();
        for (std::size_t k = 0; k < r.path.size(); ++k) {
            if (k > 0) {
                path += '/';
            }
            detail::append_region_name(path, r.path[k]);
        }
        out += "{\"region\":";
        detail::append_json_string(out, path);
        out += ",\"depth\":";
        detail::append_number(out, static_cast<double>(r.path.size() - 1));
        append_json_spread(out, "calls", r.calls);
        out += ",\"untimed\":";
        detail::append_number(out, static_cast<double>(r.untimed));
        append_json_spread(out, "total_ms", r.total_ms);
        append_json_spread(out, "self_ms", r.self_ms);
        out += ",\"imbalance\":";
        append_json_number(out, r.imbalance);
        append_json_spread(out, "resident_change_kib", r.resident_change_kib);
        if (m_peak_log) {
            append_json_spread(out, "peak_kib", r.peak_kib);
        }
        if (limit_regions > 0) {
            append_json_spread(out, "limit_share", r.limit_share);
        }
        out += ",\"open\":";
        detail::append_number(out, r.open);
        out += "}\n";
    }
    out += "{\"peak_resident_kib\":";
    append_json_object(out, m_peak_resident_kib);
    const std::size_t highest = detail::highest_share(m_checkpoints);
    if (m_limits && highest < m_checkpoints.size()) {
        const Checkpoint& c = m_checkpoints[highest];
        out += ",\"limit_highest\":{\"checkpoint\":";
        detail::append_number(out, static_cast<double>(highest));
        out += ",\"share\":";
        append_json_number(out, c.limit_share.max);
        out += ",\"rank\":";
        append_json_index(out, c.limit_share.max_rank);
        out += ",\"node\":";
        append_json_index(out, c.limit_share_max_node);
        out += ",\"message\":";
        detail::append_json_string(out, c.message);
        out += '}';
    }
    if (m_own_total_ms.max_rank >= 0) {
        append_json_spread(out, "own_total_ms", m_own_total_ms);
    }
    out += "}\n";
    return out;
}

} // namespace TALVEX
