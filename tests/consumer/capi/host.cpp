// The reference host of the C and Fortran hosts beside it: the same checkpoints, stamps and
// figures through the C++ API. The three must write the same bytes.
#include <TALVEX/ExecMon.hpp>

#include <cstdint>
#include <iostream>
#include <string>

namespace {

// Microseconds since 1970-01-01 UTC, as the C and Fortran hosts give their stamps.
TALVEX::TimeKeeper::ptime stamp(std::int64_t us) {
    using namespace boost::posix_time;
    return ptime(boost::gregorian::date(1970, 1, 1)) + microseconds(us);
}

} // namespace

int main() {
    const std::int64_t t0 = 1798761600000000; // 2027-01-01 00:00 UTC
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
    return 0;
}
