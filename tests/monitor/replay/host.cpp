// Replays a regions script (regions_script.py says its format) through TALVEX::Monitor and
// prints the record, the end line, regions_text() and phases_text(). The only host that can
// hand in a special stamp. With a clock line, the monitor gets the script's made-up clock
// right after checkpoint 0.
//
// Usage: replay_host_cpp SCRIPT
#include <TALVEX/Monitor.hpp>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using boost::posix_time::ptime;
using Figures = TALVEX::Monitor::Figures;

// Being noreturn, it lets the callers go on as if their check had passed, with no return value of
// their own.
[[noreturn]] void fail(const std::string& why) {
    std::cerr << "replay_host_cpp: " << why << '\n';
    std::exit(2);
}

ptime stamp_of(const std::string& field) {
    if (field == "special") {
        return ptime(boost::posix_time::not_a_date_time);
    }
    // Stamps count microseconds from this date: 1500000 is half past the first second of 1970. It
    // is built once, on the first stamp that is not special.
    static const ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch + boost::posix_time::microseconds(std::stoll(field));
}

std::string bytes_of(const std::string& field) {
    // An x and two hex digits a byte make the length odd, so substr() below always gets a full
    // pair. "x" alone gives an empty string.
    if (field.empty() || field[0] != 'x' || field.size() % 2 == 0) {
        fail("not a text field: " + field);
    }
    std::string out;
    for (std::size_t i = 1; i < field.size(); i += 2) {
        out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
    }
    return out;
}

// `at` is the index of the first of three figures in a row: 2 after start and its stamp, 3 where a
// name comes before the stamp. The size is checked here because operator[] does not check it.
Figures figures_of(const std::vector<std::string>& f, std::size_t at) {
    if (f.size() < at + 3) {
        fail("figures missing");
    }
    // strtod reads "nan" as NaN.
    return {std::strtod(f[at].c_str(), nullptr), std::strtod(f[at + 1].c_str(), nullptr),
            std::strtod(f[at + 2].c_str(), nullptr)};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fail("usage: replay_host_cpp SCRIPT");
    }
    std::ifstream in(argv[1]);
    std::string line;
    TALVEX::Monitor::Options options;
    std::unique_ptr<TALVEX::Monitor> mon;
    std::string end;
    bool clocked = false;
    // The clock's lambda holds references to these, and it is called during later lines too, so
    // they must live outside the loop.
    std::int64_t origin = 0, step = 0, jitter = 0, readings = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("talvex-regions-script", 0) == 0) {
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> f;
        for (std::string w; words >> w;) {
            f.push_back(w);
        }
        const std::string& kind = f.at(0);
        if (kind == "peak") {
            // Any other word means no peak. The options are used when the start line builds the
            // monitor, so a peak line belongs before it.
            options.peak = f.at(1) == "each_step" ? TALVEX::Monitor::Peak::each_step
                           : f.at(1) == "so_far"  ? TALVEX::Monitor::Peak::so_far
                                                  : TALVEX::Monitor::Peak::none;
        } else if (kind == "clock") {
            clocked = true;
            origin = std::stoll(f.at(1));
            step = std::stoll(f.at(2));
            jitter = std::stoll(f.at(3));
        } else if (kind == "start") {
            mon = std::make_unique<TALVEX::Monitor>("start", stamp_of(f.at(1)), figures_of(f, 2),
                                                    options);
            if (clocked) {
                // Reading k: origin + k*step + (k mod 3)*jitter nanoseconds.
                mon->set_clock_ns([&] {
                    // Each reading takes the next k. With origin 0, step 1000 and jitter 7,
                    // reading 4 is 4000 + 1*7 = 4007 and reading 5 is 5014.
                    const std::int64_t k = readings++;
                    return origin + k * step + k % 3 * jitter;
                });
            }
        } else if (kind == "checkpoint") {
            mon->checkpoint(bytes_of(f.at(1)), stamp_of(f.at(2)), figures_of(f, 3));
        } else if (kind == "enter") {
            mon->enter(bytes_of(f.at(1)), stamp_of(f.at(2)), figures_of(f, 3));
        } else if (kind == "leave" && f.at(1) == "-") {
            // This case must come before the general leave, since bytes_of() would refuse "-" as a
            // text field.
            mon->leave(stamp_of(f.at(2)), figures_of(f, 3));
        } else if (kind == "leave") {
            mon->leave(bytes_of(f.at(1)), stamp_of(f.at(2)), figures_of(f, 3));
        } else if (kind == "end") {
            // Kept for after the loop, because the record is printed whole and has to come first.
            end = mon->end(stamp_of(f.at(1)));
        } else {
            fail("no such event: " + kind);
        }
    }
    // A script that cannot be opened ends here as well: the loop then reads no line and no monitor
    // is built.
    if (!mon) {
        fail("no start in the script");
    }
    std::cout << mon->record() << end << '\n' << mon->regions_text() << mon->phases_text();
    return std::cout.good() ? 0 : 1;
}
