// A host whose record holds region lines among its checkpoints: `count` loops of nested
// regions (a name with the separator and a line break among them) around checkpoints, with
// given figures and each_step peaks, then an end line written with a region still open.
//
// `regions_host random <seed> <none|so_far|each_step>`: a random tree of regions and
// checkpoints (names with the separator, the escape and control bytes, NaN figures, special
// and equal stamps, a region left open), and `regions_host measured`: nested regions measured
// now with each_step peaks and the memory limit followed. Both print the record, a line
// "--- regions", then one JSON line per Monitor::Region as regions() lists them, for the
// reader's figures to be held to.
#include <TALVEX/Monitor.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using Figures = TALVEX::Monitor::Figures;
using boost::posix_time::ptime;

// A name written by the record's rule: `%`, `/` and control bytes as %XX.
std::string escaped(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%' || c == '/' || byte < 0x20 || byte == 0x7F) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned>(byte));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void print_regions(const TALVEX::Monitor& mon) {
    std::cout << "--- regions\n";
    for (const TALVEX::Monitor::Region& r : mon.regions()) {
        std::string path;
        for (std::size_t i = 0; i < r.path.size(); ++i) {
            path += (i == 0 ? "" : "/") + escaped(r.path[i]);
        }
        std::cout << "{\"region\":\"";
        for (const char c : path) { // JSON: the escaped path holds no control bytes
            if (c == '"' || c == '\\') {
                std::cout << '\\';
            }
            std::cout << c;
        }
        std::cout << "\",\"calls\":" << r.calls << ",\"untimed\":" << r.untimed
                  << ",\"total_us\":" << r.total_us << ",\"self_us\":" << r.self_us
                  << ",\"min_us\":" << r.min_us << ",\"max_us\":" << r.max_us
                  << ",\"resident_change_kib\":" << number(r.resident_change_kib)
                  << ",\"peak_kib\":" << number(r.peak_kib)
                  << ",\"limit_share\":" << number(r.limit_share) << "}\n";
    }
}

int random_run(std::uint64_t seed, const std::string& mode) {
    const double nan = std::nan("");
    std::mt19937_64 random(seed);
    const char* names[] = {"solve", "assemble", "a/b", "100%", "", "x\ny", "c:peak"};
    const ptime t0(boost::gregorian::date(2026, 12, 22), boost::posix_time::hours(12));
    TALVEX::Monitor::Options options;
    options.peak = mode == "each_step" ? TALVEX::Monitor::Peak::each_step
                   : mode == "so_far"  ? TALVEX::Monitor::Peak::so_far
                                       : TALVEX::Monitor::Peak::none;
    // A checkpoint's peak may lag its resident count (its line writes it raised, and gives
    // the mark as interval_peak_kib); a boundary's stays at or above it.
    const auto figures = [&](bool lags = false) {
        const double res = static_cast<double>(random() % 100000);
        if (random() % 10 == 0) {
            return Figures{nan, nan, nan};
        }
        const auto kind = random() % 8;
        const double peak = kind == 0           ? nan
                            : kind == 1 && lags ? res - static_cast<double>(random() % 500)
                                                : res + static_cast<double>(random() % 50000);
        return Figures{res + 1000, res, peak};
    };
    std::int64_t at = 0;
    const auto stamp = [&] {
        at += static_cast<std::int64_t>(random() % 4 == 0 ? 0 : random() % 100000);
        return random() % 20 == 0 ? ptime() : t0 + boost::posix_time::microseconds(at);
    };
    TALVEX::Monitor mon("start", t0, figures(), options);
    std::size_t depth = 0;
    const int count = 40 + static_cast<int>(random() % 200);
    for (int i = 0; i < count; ++i) {
        const unsigned pick = static_cast<unsigned>(random() % 10);
        if (pick < 4 && depth < 6) {
            mon.enter(names[random() % 7], stamp(), figures());
            ++depth;
        } else if (pick < 7 && depth > 0) {
            mon.leave(stamp(), figures());
            --depth;
        } else {
            mon.checkpoint(random() % 2 == 0 ? "step" : "other", stamp(), figures(true));
        }
    }
    if (depth == 0) {
        mon.enter("solve", stamp(), figures());
    }
    std::cout << mon.record({{"run", std::to_string(seed)}});
    print_regions(mon);
    return 0;
}

int measured_run() {
    TALVEX::Monitor::Options options;
    options.peak = TALVEX::Monitor::Peak::each_step;
    options.limits = true;
    const auto now = [] { return boost::posix_time::microsec_clock::universal_time(); };
    TALVEX::Monitor mon("start", now(), options);
    std::vector<std::vector<char>> kept;
    for (int i = 0; i < 4; ++i) {
        mon.enter("solve", now());
        std::vector<char> scratch(std::size_t{1} << 22, 1); // made and freed in solve itself
        scratch.clear();
        scratch.shrink_to_fit();
        mon.enter("assemble", now());
        kept.emplace_back(std::size_t{1} << 20, static_cast<char>(i));
        mon.checkpoint("iterate", now());
        mon.leave("assemble", now());
        mon.leave("solve", now());
    }
    std::cout << mon.record({{"host", "measured"}});
    print_regions(mon);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "random") == 0 && argc == 4) {
        return random_run(std::strtoull(argv[2], nullptr, 10), argv[3]);
    }
    if (argc > 1 && std::strcmp(argv[1], "measured") == 0) {
        return measured_run();
    }
    using namespace boost::posix_time;
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10;
    const ptime t0(boost::gregorian::date(2026, 12, 22), hours(12));
    TALVEX::Monitor::Options options;
    options.peak = TALVEX::Monitor::Peak::each_step;
    TALVEX::Monitor mon("start", t0, Figures{3000, 1000, 1000}, options);
    long us = 0;
    const auto at = [&](long step) { return t0 + microseconds(us += step); };
    for (long i = 0; i < count; ++i) {
        const double res = 1000 + static_cast<double>(i % 97);
        mon.enter("solve", at(5), Figures{3000, res, res + 50});
        mon.enter("a/b\n\"c\"", at(7), Figures{3000, res + 1, res + 900});
        mon.checkpoint("assemble", at(11), Figures{3000, res + 2, res + 20});
        mon.leave(at(13), Figures{3000, res + 3, res + 30});
        mon.checkpoint("iterate", at(17), Figures{3000, res + 4, res + 40});
        mon.leave("solve", at(19), Figures{3000, res + 5, res + 10});
    }
    mon.enter("write", at(23), Figures{3000, 1000, 1000});
    std::cout << mon.record({{"host", "regions"}}) << mon.end(at(29)) << '\n';
}
