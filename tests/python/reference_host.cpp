// The C++ host that the Python binding's texts are compared with: builds a TALVEX::Monitor from
// the checkpoints described on standard input, with the figures given, and prints every text
// and figure of it. Input, one command per line (bytes in hex, "-" for none; figures anything
// strtod reads, "nan" and "inf" included; stamps in microseconds since 1970-01-01 UTC):
//
//     monitor <none|so_far|each_step> <limits 0|1> <stamp> <size> <resident> <peak> <msg>
//     checkpoint <stamp> <size> <resident> <peak> <msg>
//     label <key> <value>
//     begin <stamp> <msg>
//     end <stamp>
//     enter <stamp> <size> <resident> <peak> <name>
//     leave <stamp> <size> <resident> <peak>
//     leave_n <stamp> <size> <resident> <peak> <name>
//
// Output: sections "<name> <length>\n<bytes>\n", in the order of the commands and then
// "line <i>", "record_line <i>" and "at <i>" (message in hex, stamp in microseconds, size,
// resident and peak in %a) for every checkpoint, "summary", "phases_text", "phase <k>"
// (message in hex, calls, untimed, total, min and max microseconds, resident increment and
// peak in %a) or, when a phase's total overflows, "phases_error", then "regions_text", "region
// <k>" (the path's names in hex joined by ",", calls, untimed, total, self, min and max
// microseconds, resident change, peak and limit share in %a) and "region_line <k>" for every
// boundary, then "record_head", "record", "lifetime_peak" (%a) and "size".
#include <TALVEX/Monitor.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

std::string unhex(const std::string& hex) {
    std::string bytes;
    if (hex == "-") {
        return bytes;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text.empty() ? "-" : text;
}

boost::posix_time::ptime stamp(const std::string& us) {
    using namespace boost::posix_time;
    return ptime(boost::gregorian::date(1970, 1, 1)) + microseconds(std::stoll(us));
}

double figure(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

std::string hex_float(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", value);
    return buf;
}

void section(const std::string& name, const std::string& bytes) {
    std::cout << name << ' ' << bytes.size() << '\n' << bytes << '\n';
}

TALVEX::Monitor::Peak peak_of(const std::string& name) {
    if (name == "so_far") {
        return TALVEX::Monitor::Peak::so_far;
    }
    if (name == "each_step") {
        return TALVEX::Monitor::Peak::each_step;
    }
    if (name == "none") {
        return TALVEX::Monitor::Peak::none;
    }
    throw std::invalid_argument("unknown peak " + name);
}

} // namespace

int main() {
    std::unique_ptr<TALVEX::Monitor> mon;
    TALVEX::RecordLabels labels;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "monitor") {
            std::string peak, limits, when, size, resident, peak_kib, msg;
            in >> peak >> limits >> when >> size >> resident >> peak_kib >> msg;
            TALVEX::Monitor::Options options;
            options.peak = peak_of(peak);
            options.limits = limits == "1";
            mon = std::make_unique<TALVEX::Monitor>(
                unhex(msg), stamp(when),
                TALVEX::Monitor::Figures{figure(size), figure(resident), figure(peak_kib)},
                options);
        } else if (command == "checkpoint") {
            std::string when, size, resident, peak_kib, msg;
            in >> when >> size >> resident >> peak_kib >> msg;
            mon->checkpoint(
                unhex(msg), stamp(when),
                TALVEX::Monitor::Figures{figure(size), figure(resident), figure(peak_kib)});
        } else if (command == "label") {
            std::string key, value;
            in >> key >> value;
            labels.emplace_back(unhex(key), unhex(value));
        } else if (command == "begin") {
            std::string when, msg;
            in >> when >> msg;
            section("begin", mon->begin(unhex(msg), stamp(when)));
        } else if (command == "end") {
            std::string when;
            in >> when;
            section("end", mon->end(stamp(when)));
        } else if (command == "enter" || command == "leave" || command == "leave_n") {
            std::string when, size, resident, peak_kib, name;
            in >> when >> size >> resident >> peak_kib >> name;
            const TALVEX::Monitor::Figures figures{figure(size), figure(resident),
                                                   figure(peak_kib)};
            if (command == "enter") {
                mon->enter(unhex(name), stamp(when), figures);
            } else if (command == "leave") {
                mon->leave(stamp(when), figures);
            } else {
                mon->leave(unhex(name), stamp(when), figures);
            }
        } else if (!command.empty()) {
            std::cerr << "talvex_python_reference_host: unknown command: " << line << '\n';
            return 2;
        }
    }
    if (!mon) {
        std::cerr << "talvex_python_reference_host: no monitor\n";
        return 2;
    }
    const auto n = static_cast<std::int32_t>(mon->size());
    for (std::int32_t i = 0; i < n; ++i) {
        section("line " + std::to_string(i), mon->line(i));
        section("record_line " + std::to_string(i), mon->record_line(i));
        const TALVEX::Monitor::Checkpoint c = mon->at(i);
        const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        std::ostringstream out;
        out << hex(std::string(c.message)) << ' ' << (c.stamp - epoch).total_microseconds() << ' '
            << hex_float(c.size_kib) << ' ' << hex_float(c.resident_kib) << ' '
            << hex_float(c.peak_kib);
        section("at " + std::to_string(i), out.str());
    }
    section("summary", mon->summary());
    try {
        section("phases_text", mon->phases_text());
        std::size_t k = 0;
        for (const TALVEX::Monitor::Phase& p : mon->phases()) {
            std::ostringstream out;
            out << hex(p.phase.message) << ' ' << p.phase.calls << ' ' << p.phase.untimed << ' '
                << p.phase.total_us << ' ' << p.phase.min_us << ' ' << p.phase.max_us << ' '
                << hex_float(p.phase.resident_increment_kib) << ' ' << hex_float(p.peak_kib);
            section("phase " + std::to_string(k++), out.str());
        }
    } catch (const std::overflow_error& e) {
        section("phases_error", e.what());
    }
    section("regions_text", mon->regions_text());
    std::size_t k = 0;
    for (const TALVEX::Monitor::Region& r : mon->regions()) {
        std::ostringstream out;
        for (std::size_t i = 0; i < r.path.size(); ++i) {
            out << (i == 0 ? "" : ",") << hex(r.path[i]);
        }
        out << ' ' << r.calls << ' ' << r.untimed << ' ' << r.total_us << ' ' << r.self_us << ' '
            << r.min_us << ' ' << r.max_us << ' ' << hex_float(r.resident_change_kib) << ' '
            << hex_float(r.peak_kib) << ' ' << hex_float(r.limit_share);
        section("region " + std::to_string(k++), out.str());
    }
    const auto boundaries = static_cast<std::int32_t>(mon->region_boundaries());
    for (std::int32_t b = 0; b < boundaries; ++b) {
        section("region_line " + std::to_string(b), mon->region_line(b));
    }
    section("record_head", mon->record_head(labels));
    section("record", mon->record(labels));
    section("lifetime_peak", hex_float(mon->lifetime_peak_kib()));
    section("size", std::to_string(mon->size()));
    return 0;
}
