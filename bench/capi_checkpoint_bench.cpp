// One measured checkpoint through the C interface, timed from compiled code: what the Python
// binding's mon.checkpoint() costs at the least, since it makes the same call with the same
// message and a stamp of the same clock (CLOCK_REALTIME). bench/python_bench.py runs it.
//
// Each batch makes a monitor that keeps no peak, with room reserved for its checkpoints, and
// times `checkpoints` calls of talvex_push_n("step", talvex_now_us(), measured now); it prints
// the nanoseconds per checkpoint of each batch on a line of its own.
//
// Usage: talvex_capi_checkpoint_bench <checkpoints per batch> <batches>
#include <TALVEX/talvex.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <checkpoints per batch> <batches>\n", argv[0]);
        return 2;
    }
    const long checkpoints = std::strtol(argv[1], nullptr, 10);
    const long batches = std::strtol(argv[2], nullptr, 10);
    if (checkpoints <= 0 || batches <= 0) {
        std::fprintf(stderr, "%s: the counts must be positive\n", argv[0]);
        return 2;
    }
    const std::string msg = "step";
    for (long b = 0; b < batches; ++b) {
        talvex_options options;
        talvex_options_init(&options);
        options.expected_checkpoints = static_cast<std::size_t>(checkpoints) + 1;
        talvex_monitor* mon = nullptr;
        int status = talvex_monitor_create_with_n(&mon, "start", 5, talvex_now_us(), &options);
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < checkpoints && status == TALVEX_OK; ++i) {
            status = talvex_push_n(mon, msg.data(), msg.size(), talvex_now_us(), -1, -1);
        }
        const auto ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        talvex_monitor_free(mon);
        if (status != TALVEX_OK) {
            std::fprintf(stderr, "%s: %s\n", argv[0], talvex_strerror(status));
            return 1;
        }
        std::printf("%.1f\n", ns / static_cast<double>(checkpoints));
    }
    return 0;
}
