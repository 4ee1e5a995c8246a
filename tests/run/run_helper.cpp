// The children talvex-run's tests run: each mode does one thing a real program does.
//
//   spike MIB WAIT_MS AFTER_MS  sleeps WAIT_MS, allocates, touches and frees MIB MiB, prints
//                               the microseconds since the epoch when it began and ended,
//                               then sleeps AFTER_MS
//   abort WAIT_MS               aborts after WAIT_MS
//   sigkill WAIT_MS             raises SIGKILL after WAIT_MS
//   tree N MIB HOLD_MS          starts N children that each touch MIB MiB and hold it HOLD_MS
//   daemon HOLD_MS              leaves a grandchild in a session of its own that sleeps
//                               HOLD_MS, prints its pid and exits at once
//   hog MIB                     touches MIB MiB, 8 MiB at a time (a cgroup's OOM kill)
//   spin MS                     keeps one core busy for MS milliseconds
//   undumpable HOLD_MS          turns its /proc files over to root, as a change of user
//                               does, and sleeps HOLD_MS
//   mark TEXT...                writes each TEXT as a line to TALVEX_MARK_FD

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void sleep_ms(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long long epoch_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

char* touch(long mib) {
    const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("mmap");
        std::exit(3);
    }
    std::memset(p, 1, bytes);
    return static_cast<char*>(p);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: run_helper MODE ARGS...\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto arg = [&](int k) { return k < argc ? std::atol(argv[k]) : 0L; };
    if (mode == "spike") {
        sleep_ms(arg(3));
        const long long begun = epoch_us();
        char* p = touch(arg(2));
        ::munmap(p, static_cast<std::size_t>(arg(2)) << 20);
        const long long ended = epoch_us();
        std::printf("%lld %lld\n", begun, ended);
        std::fflush(stdout);
        sleep_ms(arg(4));
    } else if (mode == "abort") {
        sleep_ms(arg(2));
        std::abort();
    } else if (mode == "sigkill") {
        sleep_ms(arg(2));
        ::raise(SIGKILL);
    } else if (mode == "tree") {
        for (long k = 0; k < arg(2); ++k) {
            if (::fork() == 0) {
                touch(arg(3));
                sleep_ms(arg(4));
                ::_exit(0);
            }
        }
        while (::wait(nullptr) > 0) {
        }
    } else if (mode == "daemon") {
        if (::fork() == 0) {
            ::setsid();
            const pid_t grandchild = ::fork();
            if (grandchild == 0) {
                // A daemon keeps none of its caller's descriptors.
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                sleep_ms(arg(2));
                ::_exit(0);
            }
            std::printf("%d\n", static_cast<int>(grandchild));
            std::fflush(stdout);
            ::_exit(0);
        }
        ::wait(nullptr);
    } else if (mode == "hog") {
        for (long k = 0; k < arg(2); k += 8) {
            touch(8);
        }
    } else if (mode == "spin") {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(arg(2));
        volatile unsigned long x = 0;
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 100000; ++i) {
                x = x * 6364136223846793005UL + 1;
            }
        }
    } else if (mode == "undumpable") {
        ::prctl(PR_SET_DUMPABLE, 0);
        touch(16);
        sleep_ms(arg(2));
    } else if (mode == "mark") {
        const char* fd = std::getenv("TALVEX_MARK_FD");
        if (fd == nullptr) {
            return 4;
        }
        for (int k = 2; k < argc; ++k) {
            const std::string line = std::string(argv[k]) + "\n";
            if (::write(std::atoi(fd), line.data(), line.size()) < 0) {
                return 5;
            }
        }
    } else {
        return 2;
    }
    return 0;
}
