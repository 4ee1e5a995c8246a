// A host that streams its record as a long job should, and dies inside a step, for
// talvex-plot's tests of records that did not finish.
//
// Usage: talvex_plot_dying_host MODE RECORD
//   kill    RLIMIT_AS set to the total size plus 1 GiB (so that a limit is always found), a
//           first step, then the begin line of "waiting to be killed", "in step" on standard
//           output, and a wait that only a signal ends.
//   alloc   RLIMIT_AS set to the total size plus 64 MiB, a first step, then "allocating until
//           it fails": 1 MiB blocks kept until one fails with std::bad_alloc, which nothing
//           catches, so that the process aborts (without a core file).
//   finish  the same first step, then a second one and the end line: a record that finished.
// Every line is flushed as it is written: a process killed with SIGKILL loses what is buffered.
// Exit status 2 on bad usage, 1 when the record cannot be written or the limit not set.
#include <TALVEX/Monitor.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The total size of this process in bytes, from /proc/self/statm; 0 where it cannot be read.
rlim_t total_size() {
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// Sets the soft RLIMIT_AS to the total size plus `room` bytes.
bool limit_address_space(rlim_t room) {
    const rlim_t size = total_size();
    struct rlimit rl {};
    if (size == 0 || ::getrlimit(RLIMIT_AS, &rl) != 0) {
        return false;
    }
    rl.rlim_cur = size + room;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_cur > rl.rlim_max) {
        return false;
    }
    return ::setrlimit(RLIMIT_AS, &rl) == 0;
}

std::chrono::system_clock::time_point now() {
    return std::chrono::system_clock::now();
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "kill" && mode != "alloc" && mode != "finish") {
        std::cerr << "usage: " << argv[0] << " kill|alloc|finish RECORD\n";
        return 2;
    }
    std::ofstream record(argv[2], std::ios::binary | std::ios::trunc);
    if (!record) {
        std::cerr << argv[0] << ": cannot write " << argv[2] << '\n';
        return 1;
    }
    if (mode == "alloc") {
        struct rlimit no_core {};
        ::setrlimit(RLIMIT_CORE, &no_core);
    }
    if (mode != "finish" &&
        !limit_address_space(mode == "kill" ? rlim_t{1} << 30 : rlim_t{64} << 20)) {
        std::cerr << argv[0] << ": cannot set RLIMIT_AS: " << std::strerror(errno) << '\n';
        return 1;
    }

    TALVEX::Monitor::Options options;
    options.limits = true;
    TALVEX::Monitor mon("start", now(), options);
    const auto write = [&](const std::string& line) { record << line << '\n' << std::flush; };
    write(mon.record_head({{"test", "dying_host"}, {"mode", mode}}));
    write(mon.record_line(0));

    write(mon.begin("warming up", now()));
    std::vector<char> warm(4 << 20, 1);
    mon.checkpoint("warmed up", now());
    write(mon.record_line(-1));

    if (mode == "kill") {
        write(mon.begin("waiting to be killed", now()));
        std::cout << "in step" << std::endl;
        for (;;) {
            ::pause();
        }
    }
    if (mode == "alloc") {
        write(mon.begin("allocating until it fails", now()));
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(4096);
        for (;;) {
            blocks.emplace_back(new char[1 << 20]);
            std::memset(blocks.back().get(), 1, 1 << 20);
        }
    }
    write(mon.begin("finishing", now()));
    warm.clear();
    mon.checkpoint("finished", now());
    write(mon.record_line(-1));
    write(mon.end(now()));
    return record ? 0 : 1;
}
