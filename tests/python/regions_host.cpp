// A host whose record holds region lines among its checkpoints: `count` loops of nested
// regions (a name with the separator and a line break among them) around checkpoints, with
// given figures and each_step peaks, then an end line written with a region still open.
#include <TALVEX/Monitor.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace boost::posix_time;
    using Figures = TALVEX::Monitor::Figures;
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
