#ifndef TALVEX_TESTS_WORKEDEXAMPLE_HPP
#define TALVEX_TESTS_WORKEDEXAMPLE_HPP

namespace talvex_test {

/// The combined summary of the worked example: checkpoint 0 "start" at noon with 800 KiB in
/// total and 480 KiB resident, then "read" 500.4 ms later with 920 KiB and 440 KiB.
inline constexpr char worked_example_summary[] =
    "Time summary:\n"
    "TICK: 0 ms (this: 0 ms) start\n"
    "TICK: 500 ms (this: 500 ms) read\n"
    "\n"
    "Memory usage:\n"
    "MEM: total: size=800K, res=480K increment: size=0K, res=0K start\n"
    "MEM: total: size=920K, res=440K increment: size=120K, res=-40K read\n";

} // namespace talvex_test

#endif
