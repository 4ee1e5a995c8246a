#include "FakeProc.hpp"

#include "Probe.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talvex_test {

namespace {

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_file(const char* path, const std::string& data) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write_all(fd, data);
    return ::close(fd) == 0 && ok;
}

// The threads of this process, or 0 when /proc/self/task cannot be read.
int thread_count() {
    const int saved = errno;
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ++n;
            }
        }
        ::closedir(dir);
    }
    errno = saved;
    return n;
}

std::string failure(const char* step) {
    return std::string("\x01") + step + ": " + std::strerror(errno);
}

// Runs in the child: sets up the private namespace and an empty tmpfs over /proc. Returns ""
// on success or a reason, marked with a leading \x01.
std::string enter_fake_proc() {
    if (::geteuid() != 0) {
        // Unprivileged: a user namespace grants the right to mount in a mount namespace of
        // its own. The id maps must be written while the real /proc is still visible.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            const int err = errno;
            std::string why = failure("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
            const int threads = thread_count();
            if (err == EINVAL && threads > 1) {
                // The kernel grants a user namespace to a single-threaded process only; a
                // sanitizer's runtime (ThreadSanitizer's) keeps a thread of its own.
                why += " (this process has " + std::to_string(threads) +
                       " threads, and a user namespace needs a single-threaded one; as root no "
                       "user namespace is needed)";
            }
            return why;
        }
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return failure("writing the id maps");
        }
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return failure("unshare(CLONE_NEWNS)");
    }
    // Before any other mount: stop mount events from propagating back to the parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failure("making / private");
    }
    if (::mount("talvex-fake-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "size=64m,mode=0755") != 0) {
        return failure("mounting tmpfs over /proc");
    }
    if (::mkdir("/proc/self", 0755) != 0) {
        return failure("making the fake /proc/self");
    }
    return "";
}

} // namespace

FakeProcRun with_fake_statm(const std::optional<std::string>& statm,
                            const std::function<std::string()>& body) {
    return with_fake_proc(
        [&statm] {
            if (statm && !write_file("/proc/self/statm", *statm)) {
                throw std::runtime_error(std::string("writing the fake statm: ") +
                                         std::strerror(errno));
            }
        },
        body);
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void write_fake_file(const std::string& path, const std::string& data) {
    if (!write_file(path.c_str(), data)) {
        throw std::runtime_error("writing " + path + ": " + std::strerror(errno));
    }
}

FakeProcRun with_fake_proc(const std::function<void()>& setup,
                           const std::function<std::string()>& body) {
    return in_forked_child([&] {
        std::string out = enter_fake_proc();
        if (out.empty()) {
            setup();
            out = body();
        }
        return out;
    });
}

FakeProcRun in_forked_child(const std::function<std::string()>& body) {
    using State = FakeProcRun::State;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {State::crashed, std::string("pipe: ") + std::strerror(errno)};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {State::crashed, std::string("fork: ") + std::strerror(errno)};
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        ::_exit(write_all(fds[1], out) ? 0 : 3);
    }
    ::close(fds[1]);
    const std::string out = read_to_end(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {State::crashed, "the child did not exit cleanly: wait status " +
                                    std::to_string(status) + ", output: " + out};
    }
    if (!out.empty() && out[0] == '\x01') {
        return {State::unavailable, out.substr(1)};
    }
    return {State::ok, out};
}

void rewrite_statm(const std::string& statm) {
    if (!write_file("/proc/self/statm", statm)) {
        throw std::runtime_error(std::string("rewriting the fake statm: ") + std::strerror(errno));
    }
}

std::string probe_figures() {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.17g %.17g %.17g", TALVEX::memusage_size(),
                  TALVEX::memusage_resident(), TALVEX::memusage_shared());
    return buf;
}

void FakeStatmTest::SetUp() {
    static const FakeProcRun probe = with_fake_statm("1 2 3", [] { return std::string(); });
    if (probe.state == FakeProcRun::State::unavailable) {
        GTEST_SKIP() << "cannot fake /proc here: " << probe.text;
    }
}

std::string FakeStatmTest::run(const std::optional<std::string>& statm,
                               const std::function<std::string()>& body) {
    const FakeProcRun r = with_fake_statm(statm, body);
    if (r.state != FakeProcRun::State::ok) {
        ADD_FAILURE() << "the run under a fake /proc failed: " << r.text;
        return "";
    }
    return r.text;
}

} // namespace talvex_test
