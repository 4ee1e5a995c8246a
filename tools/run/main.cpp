// talvex-run: runs a command as its child and writes the record of the whole process tree,
// with the peak of each interval taken from outside, as a Monitor inside it would.

#include "RunParts.hpp"

#include "detail/JsonText.hpp"
#include "detail/Numbers.hpp"

#include <TALVEX/Monitor.hpp>
#include <TALVEX/Version.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace talvex_run;
using Figures = TALVEX::Monitor::Figures;

constexpr int status_usage = 2;
constexpr int status_failed = 125; // talvex-run's own failure, before or without a run
constexpr int status_cannot_run = 126;
constexpr int status_not_found = 127;

std::int64_t monotonic_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

boost::posix_time::ptime now() {
    return boost::posix_time::microsec_clock::universal_time();
}

void say(const std::string& text) {
    std::cerr << "talvex-run: " << text << std::endl;
}

void number_or_null(std::string& out, double v) {
    if (std::isfinite(v)) {
        TALVEX::detail::append_number(out, v);
    } else {
        out += "null";
    }
}

void json_string(std::string& out, const std::string& s) {
    TALVEX::detail::append_json_string(out, s);
}

// A line of the Monitor without its closing brace, for the members talvex-run adds after the
// library's own (the record's schema grows only at the end of a line).
std::string open_line(const std::string& line) {
    return line.substr(0, line.size() - 1);
}

class Run {
public:
    explicit Run(const Options& options) : m_options(options) {}
    int main();

private:
    bool write_line(const std::string& line);
    void note(const std::string& what);
    void sample(const std::string& message, bool child_gone = false);
    double interval_peak(const std::vector<pid_t>& pids, double resident, bool child_gone);
    void read_marks(bool drain);
    bool handle_signals();
    void reap();
    std::string head() const;

    Options m_options;
    Tree m_tree;
    int m_out = -1;
    bool m_write_failed = false;
    pid_t m_child = -1;
    bool m_child_done = false;
    int m_child_status = 0;
    rusage m_child_usage{};
    int m_mark_r = -1;
    int m_mark_fd = -1;
    int m_signal_fd = -1;
    LineSplitter m_lines;
    PeakFrom m_peak_from = PeakFrom::samples;
    std::string m_peak_why;
    PeakCgroup m_cgroup;
    bool m_have_cgroup = false;
    ChildLimit m_limit;
    std::int64_t m_last_kills = -1;
    std::int64_t m_first_kills = -1;
    double m_last_used = not_a_number;
    double m_live_used = not_a_number; // at the last checkpoint while the child lived
    double m_last_peak = not_a_number;
    std::unique_ptr<TALVEX::Monitor> m_monitor;
    std::vector<std::string> m_not_read;
    std::set<std::string> m_noted;
    std::string m_rank;
    std::string m_host;
    std::string m_output;
};

bool Run::write_line(const std::string& text) {
    std::string line = text + "\n";
    std::size_t at = 0;
    while (at < line.size()) {
        const ssize_t put = ::write(m_out, line.data() + at, line.size() - at);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (!m_write_failed) {
                say("writing the record " + m_output + " failed: " + std::strerror(errno) +
                    "; the command goes on");
            }
            m_write_failed = true;
            return false;
        }
        at += static_cast<std::size_t>(put);
    }
    return true;
}

void Run::note(const std::string& what) {
    if (m_noted.insert(what).second) {
        m_not_read.push_back(what);
        say(what);
    }
}

// The peak of the interval that ends now, by the way chosen at the start.
double Run::interval_peak(const std::vector<pid_t>& pids, double resident, bool child_gone) {
    if (m_peak_from == PeakFrom::automatic) {
        const double kib = m_cgroup.take_peak();
        if (std::isnan(kib)) {
            note("the peak of " + m_cgroup.dir() + " could not be read or reset");
        }
        return kib;
    }
    if (m_peak_from == PeakFrom::marks) {
        double sum = 0;
        std::string text;
        for (const pid_t pid : pids) {
            const std::string base = "/proc/" + std::to_string(pid);
            if (!read_text(base + "/status", text)) {
                continue; // gone meanwhile
            }
            const std::size_t at = text.find("\nVmHWM:");
            if (at == std::string::npos) {
                continue; // a zombie, or a kernel thread
            }
            sum += std::strtod(text.c_str() + at + 7, nullptr);
            const int fd = ::open((base + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
            const bool reset = fd >= 0 && ::write(fd, "5", 1) == 1;
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            if (!reset) {
                note("process " + std::to_string(pid) + " (" + m_tree.command_of(pid) +
                     "): its mark cannot be reset (" + std::strerror(error) +
                     "), so its figures from here on are its peak so far");
            }
        }
        if (child_gone) {
            // The child's mark since its last reset went into its rusage when it exited.
            sum += static_cast<double>(m_child_usage.ru_maxrss);
        }
        return sum;
    }
    return resident;
}

void Run::sample(const std::string& message, bool child_gone) {
    const boost::posix_time::ptime stamp = now();
    const std::vector<pid_t> pids = m_tree.descendants(::getpid());
    const TreeFigures f = m_tree.figures(pids);
    double largest = 0;
    if (m_limit.use == ChildLimit::Use::address_space) {
        for (const pid_t pid : pids) {
            largest = std::max(largest, m_tree.figures({pid}).size_kib);
        }
    }
    double peak = interval_peak(pids, f.resident_kib, child_gone);
    // Never below the resident size read with it, as every record's peak.
    if (!(peak >= f.resident_kib)) {
        peak = f.resident_kib;
    }
    m_last_peak = peak;
    const LimitUse use = read_limit_use(m_limit, largest);
    if (m_limit.use == ChildLimit::Use::file && std::isnan(use.raw_kib)) {
        note("the use of the limit, " + m_limit.used_path + ", could not be read");
    }
    m_last_used = use.used_kib;
    if (!child_gone) {
        m_live_used = use.used_kib;
    }
    std::string line;
    if (!m_monitor) {
        TALVEX::Monitor::Options o;
        o.peak = TALVEX::Monitor::Peak::so_far;
        m_monitor = std::make_unique<TALVEX::Monitor>(message, stamp,
                                                      Figures{f.size_kib, f.resident_kib, peak}, o);
        write_line(head());
        m_first_kills = use.oom_kills;
    } else {
        m_monitor->checkpoint(message, stamp, Figures{f.size_kib, f.resident_kib, peak});
    }
    line = open_line(m_monitor->record_line(-1));
    line += ",\"limit_used_kib\":";
    number_or_null(line, use.used_kib);
    const bool first = m_monitor->size() == 1;
    if (use.oom_kills >= 0 && (first ? use.oom_kills != 0 : use.oom_kills != m_last_kills)) {
        line += ",\"oom_kills\":" + std::to_string(use.oom_kills);
    }
    if (use.oom_kills >= 0) {
        m_last_kills = use.oom_kills;
    }
    if (std::isfinite(use.raw_kib) && use.raw_kib != use.used_kib) {
        line += ",\"limit_raw_kib\":";
        number_or_null(line, use.raw_kib);
    }
    line += ",\"processes\":" + std::to_string(f.processes) + "}";
    write_line(line);
    if (!child_gone) {
        // The step that the next checkpoint ends: a run killed inside it names it.
        write_line(m_monitor->begin("running", stamp));
    }
}

std::string Run::head() const {
    TALVEX::RecordLabels labels(m_options.labels.begin(), m_options.labels.end());
    std::string command;
    for (const std::string& a : m_options.command) {
        command += (command.empty() ? "" : " ") + a;
    }
    labels.emplace_back("command", command);
    if (!m_rank.empty()) {
        labels.emplace_back("rank", m_rank);
    }
    labels.emplace_back("host", m_host);
    std::string h = open_line(m_monitor->record_head(labels));
    const std::string never = ",\"peak_reset\":\"never\",\"peak_exact\":false";
    const std::size_t at = h.rfind(never);
    if (at != std::string::npos) {
        h.erase(at);
    }
    const bool exact = m_peak_from != PeakFrom::samples;
    h += std::string(",\"peak_reset\":\"each_step\",\"peak_exact\":") + (exact ? "true" : "false");
    h += ",\"limit_kib\":";
    number_or_null(h, m_limit.limit_kib);
    h += ",\"limit_source\":";
    if (m_limit.source.empty()) {
        h += "null";
    } else {
        json_string(h, m_limit.source);
    }
    h += ",\"throttle_kib\":";
    number_or_null(h, m_limit.throttle_kib);
    h += ",\"requested_kib\":null";
    const char* source = m_peak_from == PeakFrom::automatic ? "cgroup"
                         : m_peak_from == PeakFrom::marks   ? "process marks"
                                                            : "samples";
    h += ",\"peak_source\":";
    json_string(h, source);
    std::string how;
    if (m_peak_from == PeakFrom::automatic) {
        how = "the peak of each interval is the mark of the cgroup " + m_cgroup.dir() +
              ", reset after each checkpoint: the whole tree's charge, page cache included";
    } else if (m_peak_from == PeakFrom::marks) {
        how = "the peak of each interval is the sum of each process's own mark, reset from "
              "outside after each checkpoint (at least the tree's peak of the processes seen; "
              "a process that lived only between two checkpoints is not seen); the maximum "
              "resident size that getrusage, /usr/bin/time and a Monitor inside report is "
              "lowered by the resets";
    } else {
        how = "the peak of each interval is the tree's resident size sampled at its "
              "checkpoint, not a bound: a rise and fall between two samples, or a process "
              "that lived only between them, is not seen";
    }
    if (!m_peak_why.empty()) {
        how += " (no cgroup of its own: " + m_peak_why + ")";
    }
    h += ",\"peak_note\":";
    json_string(h, how);
    h += ",\"interval_s\":";
    TALVEX::detail::append_number(h, m_options.interval_s);
    h += ",\"pid\":" + std::to_string(m_child);
    h += ",\"mark_fd\":" + (m_mark_fd >= 0 ? std::to_string(m_mark_fd) : std::string("null"));
    return h + "}";
}

void Run::read_marks(bool drain) {
    if (m_mark_r < 0) {
        return;
    }
    char buf[65536];
    std::vector<std::string> lines;
    for (;;) {
        const ssize_t got = ::read(m_mark_r, buf, sizeof buf);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got > 0) {
            m_lines.feed(buf, static_cast<std::size_t>(got), lines);
            for (const std::string& l : lines) {
                sample(l);
            }
            lines.clear();
            if (drain || got == static_cast<ssize_t>(sizeof buf)) {
                continue;
            }
            return;
        }
        if (got == 0) {
            // Every writer closed it: a partial line left is a mark too.
            std::string rest;
            if (m_lines.finish(rest)) {
                sample(rest);
            }
            ::close(m_mark_r);
            m_mark_r = -1;
        }
        return; // EAGAIN: nothing more now
    }
}

void Run::reap() {
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t pid = ::wait4(-1, &status, WNOHANG, &usage);
        if (pid <= 0) {
            return;
        }
        if (pid == m_child) {
            m_child_done = true;
            m_child_status = status;
            m_child_usage = usage;
        }
        // Others: processes of the tree whose parents died before them, handed to us.
    }
}

// Returns false when the child has ended.
bool Run::handle_signals() {
    signalfd_siginfo si{};
    while (::read(m_signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        const int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGCHLD) {
            reap();
        } else if (si.ssi_code == SI_USER || si.ssi_code == SI_QUEUE || si.ssi_code == SI_TKILL) {
            // One sent to talvex-run (kill, a batch system) is passed on; a terminal's
            // (SI_KERNEL) reaches the child's process group by itself.
            ::kill(m_child, sig);
        }
    }
    return !m_child_done;
}

int Run::main() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    m_host = host;
    m_rank = launcher_rank([](const char* n) { return std::getenv(n); });
    try {
        m_output = expand_output(m_options.output, m_rank, m_host, ::getpid());
    } catch (const UsageError& e) {
        say(e.what());
        return status_usage;
    }
    // The mark descriptor: the lowest of 3 to 9 that talvex-run did not inherit, so that the
    // child keeps every descriptor its caller gave it.
    for (int fd = 3; fd <= 9 && m_mark_fd < 0; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            m_mark_fd = fd;
        }
    }
    if (m_options.output == "-") {
        m_out = ::dup(STDOUT_FILENO);
    } else {
        m_out = ::open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (m_out < 0) {
        say("cannot write the record " + m_output + ": " + std::strerror(errno));
        return status_failed;
    }
    ::fcntl(m_out, F_SETFD, FD_CLOEXEC);
    const auto discard_output = [&] {
        if (m_options.output != "-") {
            ::unlink(m_output.c_str());
        }
    };

    int marks[2] = {-1, -1};
    if (m_mark_fd >= 0 && ::pipe2(marks, O_CLOEXEC) == 0) {
        m_mark_r = marks[0];
        ::fcntl(m_mark_r, F_SETFL, O_NONBLOCK);
        // The pipe's write end must not sit on the descriptor the child gets it on.
        if (marks[1] == m_mark_fd) {
            const int moved = ::fcntl(marks[1], F_DUPFD_CLOEXEC, 10);
            ::close(marks[1]);
            marks[1] = moved;
        }
    } else {
        if (m_mark_fd < 0) {
            say("descriptors 3 to 9 are all in use: the command gets no TALVEX_MARK_FD");
        }
        m_mark_fd = -1;
    }

    // Processes of the tree whose parents die before them are handed to talvex-run, which
    // keeps seeing them (a daemon's second fork) and names them at the end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t mask;
    sigemptyset(&mask);
    for (const int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&mask, sig);
    }
    sigset_t old_mask;
    ::sigprocmask(SIG_BLOCK, &mask, &old_mask);
    m_signal_fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    std::signal(SIGPIPE, SIG_IGN);

    if (m_options.exact_peak) {
        m_peak_from = PeakFrom::marks;
    }
    if (!m_options.no_cgroup) {
        const ChildLimit own = find_child_limit(::getpid());
        if (m_cgroup.make(own.memory_dir, own.v2, ::getpid(), m_peak_why)) {
            m_have_cgroup = true;
            m_peak_from = PeakFrom::automatic;
        }
    } else {
        m_peak_why = "--no-cgroup";
    }

    // The environment of the child: the caller's, with TALVEX_MARK_FD.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TALVEX_MARK_FD=", 15) != 0) {
            env_text.emplace_back(*e);
        }
    }
    if (m_mark_fd >= 0) {
        env_text.push_back("TALVEX_MARK_FD=" + std::to_string(m_mark_fd));
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args_text = m_options.command;
    std::vector<char*> argv;
    for (std::string& a : args_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int go[2];
    int failed[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(failed, O_CLOEXEC) != 0) {
        say(std::string("cannot make a pipe: ") + std::strerror(errno));
        discard_output();
        return status_failed;
    }
    m_child = ::fork();
    if (m_child < 0) {
        say(std::string("cannot start the command: ") + std::strerror(errno));
        discard_output();
        return status_failed;
    }
    if (m_child == 0) {
        // Only async-signal-safe calls from here to exec.
        std::signal(SIGPIPE, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        if (m_mark_fd >= 0) {
            ::dup2(marks[1], m_mark_fd); // without FD_CLOEXEC: the command inherits it
        }
        char byte = 0;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        const int error = errno;
        (void)!::write(failed[1], &error, sizeof error);
        ::_exit(status_not_found);
    }
    ::close(go[0]);
    ::close(failed[1]);
    if (marks[1] >= 0) {
        ::close(marks[1]);
    }
    if (m_have_cgroup) {
        std::string why;
        if (!m_cgroup.enter(m_child, why)) {
            m_peak_why = why;
            m_have_cgroup = false;
            m_cgroup.remove();
            m_peak_from = m_options.exact_peak ? PeakFrom::marks : PeakFrom::samples;
        }
    }
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(failed[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(failed[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        ::waitpid(m_child, &status, 0);
        discard_output();
        m_cgroup.remove();
        say(m_options.command[0] + ": " +
            (error == ENOENT ? std::string("command not found") : std::strerror(error)));
        return error == ENOENT ? status_not_found : status_cannot_run;
    }

    m_limit = find_child_limit(m_child);
    sample("start");
    const std::int64_t interval_us = static_cast<std::int64_t>(m_options.interval_s * 1e6);
    std::int64_t due = monotonic_us() + interval_us;
    while (!m_child_done) {
        pollfd fds[2] = {{m_signal_fd, POLLIN, 0}, {m_mark_r, POLLIN, 0}};
        const std::int64_t wait_us = due - monotonic_us();
        if (wait_us <= 0) {
            sample("sample");
            due += interval_us;
            const std::int64_t t = monotonic_us();
            if (due <= t) {
                due = t + interval_us; // a sample that took longer than the interval
            }
            continue;
        }
        const timespec timeout{static_cast<time_t>(wait_us / 1000000),
                               static_cast<long>(wait_us % 1000000) * 1000};
        const int n = ::ppoll(fds, m_mark_r >= 0 ? 2 : 1, &timeout, nullptr);
        if (n < 0 && errno != EINTR) {
            say(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            read_marks(false);
        }
        if (n > 0 && (fds[0].revents & POLLIN) != 0) {
            handle_signals();
        }
    }
    read_marks(true);
    if (m_mark_r >= 0) {
        // A descendant still holds the descriptor: a partial line so far is a mark too.
        std::string rest;
        if (m_lines.finish(rest)) {
            sample(rest);
        }
    }
    sample("exit", true);

    // How it ended.
    std::vector<pid_t> outlived = m_tree.descendants(::getpid());
    std::string end = open_line(m_monitor->end(now()));
    const std::int64_t kills = read_limit_use(m_limit, 0).oom_kills;
    if (kills >= 0 && kills != m_last_kills) {
        end += ",\"oom_kills\":" + std::to_string(kills);
    }
    int status = 0;
    bool oom = false;
    if (WIFSIGNALED(m_child_status)) {
        const int sig = WTERMSIG(m_child_status);
        status = 128 + sig;
        end += ",\"signal\":";
        json_string(end, signal_name(sig));
        // The highest use seen near the end: the last checkpoints' and, from a cgroup of its
        // own, the peak of the last interval (the use read after the kill has fallen).
        const auto known = [](double v) { return std::isnan(v) ? 0.0 : v; };
        const double highest = std::max(
            {known(m_last_used), known(m_live_used), m_have_cgroup ? known(m_last_peak) : 0.0});
        oom = oom_killed(sig, m_first_kills, kills, highest, m_limit.limit_kib,
                         m_limit.use == ChildLimit::Use::file);
        if (WCOREDUMP(m_child_status)) {
            end += ",\"core_dumped\":true";
        }
    } else {
        status = WEXITSTATUS(m_child_status);
        end += ",\"exit_status\":" + std::to_string(status);
    }
    end += std::string(",\"oom_killed\":") + (oom ? "true" : "false");
    if (!outlived.empty()) {
        end += ",\"outlived\":[";
        for (std::size_t k = 0; k < outlived.size(); ++k) {
            end += (k ? ",{\"pid\":" : "{\"pid\":") + std::to_string(outlived[k]) + ",\"command\":";
            json_string(end, m_tree.command_of(outlived[k]));
            end += "}";
        }
        end += "]";
        end += std::string(",\"outlived_killed\":") + (m_options.kill_tree ? "true" : "false");
    }
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    const auto us = [](const timeval& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
    };
    // What talvex-run itself cost: its own CPU time, the child's not included.
    end += ",\"wrapper_cpu_us\":" + std::to_string(us(self.ru_utime) + us(self.ru_stime));
    if (!m_not_read.empty()) {
        end += ",\"not_read\":[";
        for (std::size_t k = 0; k < m_not_read.size(); ++k) {
            if (k) {
                end += ",";
            }
            json_string(end, m_not_read[k]);
        }
        end += "]";
    }
    write_line(end + "}");
    if (oom) {
        say(m_options.command[0] + " was killed by the kernel's OOM killer");
    }

    if (!outlived.empty() && m_options.kill_tree) {
        for (int round = 0; round < 50 && !outlived.empty(); ++round) {
            for (const pid_t pid : outlived) {
                ::kill(pid, SIGKILL);
            }
            ::usleep(10000);
            reap();
            outlived = m_tree.descendants(::getpid());
        }
    } else if (!outlived.empty()) {
        const bool one = outlived.size() == 1;
        say(std::to_string(outlived.size()) + (one ? " process" : " processes") +
            " of the tree outlived " + m_options.command[0] + " and " + (one ? "goes" : "go") +
            " on (--kill-tree ends them); the record names them");
    }
    if (m_have_cgroup) {
        // What goes on, goes on in talvex-run's own cgroup: the one made for the child goes.
        for (const pid_t pid : outlived) {
            m_cgroup.leave(pid);
        }
        bool removed = m_cgroup.remove();
        for (int tries = 0; !removed && tries < 50 && errno == EBUSY; ++tries) {
            ::usleep(2000); // a process just moved or reaped may still count for a moment
            removed = m_cgroup.remove();
        }
        if (!removed) {
            say("cannot remove " + m_cgroup.dir() + ": " + std::strerror(errno));
        }
    }
    if (::close(m_out) != 0 && !m_write_failed) {
        say("writing the record " + m_output + " failed: " + std::strerror(errno));
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        say(e.what());
        std::cerr << "usage: talvex-run [options] -- COMMAND [ARGS...] (--help tells more)\n";
        return status_usage;
    }
    if (options.help) {
        std::cout << usage();
        return 0;
    }
    if (options.version) {
        std::cout << "talvex-run " << TALVEX::version() << '\n';
        return 0;
    }
    try {
        return Run(options).main();
    } catch (const std::exception& e) {
        say(std::string("internal error: ") + e.what());
        return status_failed;
    }
}
