#include "monitor/SharedFiles.hpp"

#include "peak/PeakMark.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TALVEX {
namespace detail {

struct SharedFile {
    std::string path;
    int flags = 0;
    // The descriptor, and the process (its fork generation) in which it was opened. Written
    // under the lock, the descriptor first; read without it.
    std::atomic<int> fd{-1};
    std::atomic<std::uint64_t> generation{0};
    // The identity of the file opened, set before the descriptor is published.
    std::atomic<std::uint64_t> dev{0};
    std::atomic<std::uint64_t> ino{0};
    // Under the lock.
    std::size_t users = 0;
    SharedFile* next = nullptr;
};

namespace {

// The lock over the list of files and every change to them. It records the fork generation of
// the process whose thread holds it: a copy of the lock in a forked child held by a thread of
// the parent (fork copies only the calling thread) is held by no thread of the child, which
// takes it over, whether or not the fork ran the pthread_atfork handlers. It guards only the
// rare paths (joining, leaving, opening, checking), never a read that succeeds.
class Lock {
public:
    void lock() noexcept {
        const std::uint64_t mine = fork_generation() + 1;
        for (unsigned tries = 0;; ++tries) {
            std::uint64_t seen = 0;
            if (m_holder.compare_exchange_weak(seen, mine, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
                return;
            }
            if (seen != 0 && seen != mine &&
                m_holder.compare_exchange_strong(seen, mine, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                return;
            }
            if (tries >= 64) {
                ::sched_yield();
            }
        }
    }
    void unlock() noexcept { m_holder.store(0, std::memory_order_release); }

private:
    std::atomic<std::uint64_t> m_holder{0};
};

Lock files_lock;
SharedFile* files = nullptr; // under the lock

class Locked {
public:
    Locked() noexcept { files_lock.lock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { files_lock.unlock(); }
};

// Whether `fd` still names the file that `file` opened.
bool names(const SharedFile& file, int fd) noexcept {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 &&
           static_cast<std::uint64_t>(st.st_dev) == file.dev.load(std::memory_order_relaxed) &&
           static_cast<std::uint64_t>(st.st_ino) == file.ino.load(std::memory_order_relaxed);
}

// Under the lock: opens the file and publishes its descriptor; -1 if it cannot.
int open_file(SharedFile& file) noexcept {
    int fd;
    do {
        fd = ::open(file.path.c_str(), file.flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        file.dev.store(static_cast<std::uint64_t>(st.st_dev), std::memory_order_relaxed);
        file.ino.store(static_cast<std::uint64_t>(st.st_ino), std::memory_order_relaxed);
    }
    file.fd.store(fd, std::memory_order_release);
    return fd;
}

// Under the lock: in a process other than the one that opened the descriptor, closes the
// inherited copy (where it still names the file: the host may have closed it and opened its
// own file under that number since the fork) and forgets it. No thread of this process has
// read it: each checks the generation first, and a new process starts with one thread.
void adopt(SharedFile& file, std::uint64_t now) noexcept {
    if (file.generation.load(std::memory_order_relaxed) == now) {
        return;
    }
    const int fd = file.fd.load(std::memory_order_relaxed);
    if (names(file, fd)) {
        ::close(fd);
    }
    file.fd.store(-1, std::memory_order_relaxed);
    file.generation.store(now, std::memory_order_release);
}

} // namespace

SharedFile* join_file(const std::string& path, int flags) {
    // Made before the lock is taken, so that nothing allocates under it.
    auto made = std::make_unique<SharedFile>();
    made->path = path;
    made->flags = flags;
    const Locked locked;
    for (SharedFile* f = files; f != nullptr; f = f->next) {
        if (f->flags == flags && f->path == path) {
            ++f->users;
            return f;
        }
    }
    made->generation.store(fork_generation(), std::memory_order_relaxed);
    made->users = 1;
    made->next = files;
    files = made.get();
    return made.release();
}

void leave_file(SharedFile* file) noexcept {
    if (file == nullptr) {
        return;
    }
    {
        const Locked locked;
        if (--file->users > 0) {
            return;
        }
        for (SharedFile** at = &files; *at != nullptr; at = &(*at)->next) {
            if (*at == file) {
                *at = file->next;
                break;
            }
        }
        // No monitor holds the file: no thread reads it. A descriptor inherited from the
        // process this one was forked from is this process's copy, closed alike.
        const int fd = file->fd.load(std::memory_order_relaxed);
        if (names(*file, fd)) {
            ::close(fd);
        }
    }
    delete file;
}

int file_fd(SharedFile& file) noexcept {
    const std::uint64_t now = fork_generation();
    if (file.generation.load(std::memory_order_acquire) == now) {
        const int fd = file.fd.load(std::memory_order_acquire);
        if (fd >= 0) {
            return fd;
        }
    }
    const Locked locked;
    adopt(file, now);
    const int fd = file.fd.load(std::memory_order_relaxed);
    return fd >= 0 ? fd : open_file(file);
}

int file_recheck(SharedFile& file, int fd) noexcept {
    if (fd < 0) {
        return fd;
    }
    const Locked locked;
    adopt(file, fork_generation());
    const int now = file.fd.load(std::memory_order_relaxed);
    if (now != fd) {
        // Another thread replaced it meanwhile (or it was another process's).
        return now >= 0 ? now : open_file(file);
    }
    if (names(file, fd)) {
        return fd;
    }
    // Another file holds the number now: its owner's, left alone.
    file.fd.store(-1, std::memory_order_relaxed);
    return open_file(file);
}

int file_checked_fd(SharedFile& file) noexcept {
    const int fd = file_fd(file);
    if (fd < 0 || names(file, fd)) {
        return fd;
    }
    return file_recheck(file, fd);
}

} // namespace detail
} // namespace TALVEX
