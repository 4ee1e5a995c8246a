// A minimal host program built against an installed talvex.
#include <TALVEX/ExecMon.hpp>

#include <iostream>

namespace TALVEX {
double memusage_size(); // exported, declared by the host itself
}

int main() {
    using namespace boost::posix_time;
    const ptime t0(boost::gregorian::date(2026, 1, 1), hours(12));
    TALVEX::ExecMon em("start", t0);
    const std::string line = em("step", t0 + milliseconds(250), {100, 50});
    std::cout << line << '\n' << em.summary();
    const bool ok = line.rfind("Time: TICK: 250 ms (this: 250 ms) step\nMemory: MEM: total: "
                               "size=100K, res=50K increment: size=",
                               0) == 0 &&
                    TALVEX::memusage_size() > 0;
    return ok ? 0 : 1;
}
