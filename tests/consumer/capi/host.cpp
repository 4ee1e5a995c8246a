// The reference host of the C and Fortran hosts beside it: the same checkpoints, stamps and
// figures through the C++ API. The three must write the same bytes.
//
// First an ExecMon, then a Monitor given all three figures at every checkpoint, once keeping no
// peak and once keeping the peak so far: its reports (with the peak line when one is kept), its
// record (head with labels, every line, begin and end lines), phases, summary and lifetime
// peak. Two messages carry what C strings and Fortran's blank padding lose: a NUL inside, and
// trailing blanks.
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Monitor.hpp>

#include <cstdint>
#include <iostream>
#include <string>

namespace {

// Microseconds since 1970-01-01 UTC, as the C and Fortran hosts give their stamps.
TALVEX::TimeKeeper::ptime stamp(std::int64_t us) {
    using namespace boost::posix_time;
    return ptime(boost::gregorian::date(1970, 1, 1)) + microseconds(us);
}

const std::int64_t t0 = 1798761600000000; // 2027-01-01 00:00 UTC

void exec_mon() {
    TALVEX::ExecMon mon("start", stamp(t0), {5732, 3372});
    std::cout << mon("loaded samples", stamp(t0 + 107412), {161984, 159680}) << '\n';
    mon.tk.push("pushed", stamp(t0 + 120999));
    mon.mu.push("pushed", {161984.5, 1e7});
    std::string pushed = "Time: ";
    mon.tk.append_line(pushed, -1);
    pushed += "\nMemory: ";
    mon.mu.append_line(pushed, -1);
    std::cout << pushed << '\n';
    std::cout << mon("clock stepped back", stamp(t0 + 100000), {0.25, -3}) << '\n';
    std::cout << mon("größe ✓ released", stamp(t0 + 86400000000), {5732, 3436}) << "\n\n";
    std::cout << mon.summary();
}

void monitor(TALVEX::Monitor::Peak peak, const char* name) {
    using TALVEX::Monitor;
    const std::string blanks = "read  ";
    const std::string sorted("sort\0ed", 7);
    std::cout << "\n== Monitor, peak " << name << '\n';
    Monitor::Options options;
    options.peak = peak;
    Monitor mon("start", stamp(t0), Monitor::Figures{5732, 3372, 5800}, options);
    std::cout << mon.record_head({{"rank", "0"}, {"job", std::string("a\0b", 3)}}) << '\n';
    std::cout << mon.record_line(0) << '\n';

    std::cout << mon.begin(blanks, stamp(t0 + 100)) << '\n';
    mon.checkpoint(blanks, stamp(t0 + 107412), {161984, 159680, 162000});
    std::cout << mon.line(-1) << '\n' << mon.record_line(-1) << '\n';
    std::cout << mon.begin(sorted, stamp(t0 + 107500)) << '\n';
    mon.checkpoint(sorted, stamp(t0 + 250000), {90000.5, 80000, 170000.25});
    std::cout << mon.line(-1) << '\n' << mon.record_line(-1) << '\n';
    mon.checkpoint(blanks, stamp(t0 + 300000), {0.25, -3, 1e7});
    std::cout << mon.line(-1) << '\n' << mon.record_line(-1) << '\n';
    std::cout << mon.end(stamp(t0 + 400000)) << '\n';

    std::cout << mon.phases_text() << mon.summary();
    std::cout << "Lifetime peak: " << static_cast<long long>(mon.lifetime_peak_kib()) << "K\n";
}

} // namespace

int main() {
    exec_mon();
    monitor(TALVEX::Monitor::Peak::none, "none");
    monitor(TALVEX::Monitor::Peak::so_far, "so_far");
    return 0;
}
