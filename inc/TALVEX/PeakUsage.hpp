#ifndef TALVEX_PEAKUSAGE_HPP
#define TALVEX_PEAKUSAGE_HPP

#include <TALVEX/Export.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace TALVEX {

/// A log of the calling process's peak resident set, one figure per checkpoint, in kibibytes:
/// what rises and falls between two checkpoints, which their resident figures miss.
///
/// The figures come from the kernel's high-water mark, VmHWM in /proc/self/status, and are
/// never below the resident size read at the same moment. A Reset::never log takes the cheaper
/// getrusage ru_maxrss with the resident size from /proc/self/statm instead, unless ru_maxrss
/// holds the larger peak of a program that exec'd this one (compared once, at construction;
/// where the status file does not give the mark, getrusage is taken). /proc/self/status is
/// read whole, however long its other lines (a Groups line of thousands of supplementary
/// groups), without allocating. Where the mark cannot be read, the figure is the resident size
/// (VmRSS, else /proc/self/statm's) and exact() is false; it is 0 only where no resident size
/// can be read either.
///
/// With Reset::never (the default, no side effect) each figure is the process's peak so far,
/// never below the figure before it: the step in which it rises is the step that reached it.
/// It holds whatever else the process does: an each_step log's reset lowers the kernel's mark,
/// but every measured figure is noted process-wide, every each_step log notes the mark just
/// before it resets it (reading it first after a figure given to it), and every figure a never
/// log measures is at least the highest mark so noted.
///
/// With Reset::each_step each figure is the peak within the step ending at that checkpoint
/// (checkpoint 0: the peak so far): after every checkpoint the log resets the kernel's mark by
/// writing "5" to /proc/self/clear_refs (Linux 4.0 and later). That reset is process-wide: it
/// also lowers what getrusage, /usr/bin/time and a parent's wait4 report as the process's
/// peak, and lifetime_kib() is then the only place that keeps it. When the reset cannot be
/// done (no procfs, no permission, an older kernel, a sandbox) nothing throws: exact() is
/// false and the log stops resetting, so that its figures are the peak so far.
///
/// The mark is one per process, so at most one each_step log can be exact at a time. The
/// library keeps, process-wide and safe for any number of threads, a count of live each_step
/// logs and the highest mark noted (its only global state): constructing or copying an
/// each_step log while another is alive makes exact() false in every each_step log alive then,
/// for the rest of their lives. Keep one each_step log per process (the main thread's), and
/// move it rather than copy it. A move hands over the log and its place in the count; the
/// moved-from log is empty, and checkpoints recorded in it afterwards never reset the mark.
///
/// A child process that does not share the memory (fork(), _Fork(), clone() without CLONE_VM)
/// starts that state afresh, as the kernel starts the child's own mark at its resident size:
/// its figures are its own peaks, never its parent's. A log it inherited keeps the figures it
/// recorded in the parent (and lifetime_kib() over them); an inherited each_step log is no
/// longer exact, and joins the child's count before it first resets the child's mark. A child
/// that shares the memory until it calls exec (vfork(), posix_spawn()) changes nothing here.
///
/// Events are addressed with the same signed index as the other logs: -1 is the last event.
/// An empty (moved-from) log has an empty summary, the index operator throws
/// std::out_of_range, and the next checkpoint recorded in it becomes its checkpoint 0.
///
/// Record a peak checkpoint right after the ExecMon checkpoint it goes with: its figure is then
/// the peak up to a moment just after the monitor measured. The kernel takes pages into its
/// mark late, so a figure can still be below the resident size the monitor read a moment
/// before (by a few MiB while other threads map and unmap memory); the record functions of
/// <TALVEX/Record.hpp> write the larger of the two as the checkpoint's peak_kib, as the job
/// summary does.
///
/// One object serves one thread at a time; concurrent const calls are safe. Other threads may
/// allocate and free freely: their memory counts towards the process's peak.
class TALVEX_API PeakUsage {
public:
    /// Whether the log resets the kernel's mark after every checkpoint.
    enum class Reset { never, each_step };
    /// One checkpoint: its peak figure in kibibytes and its message.
    using event = std::pair<double, std::string>;

    /// Records checkpoint 0 with message `msg`, measured now; with Reset::each_step it then
    /// resets the mark, so that checkpoint 1 has the peak of step 1.
    explicit PeakUsage(const std::string& msg, Reset reset = Reset::never);
    /// A copy: an independent log. Copying an each_step log makes a second live each_step log,
    /// which makes exact() false in both (see the class comment).
    PeakUsage(const PeakUsage& other);
    /// Takes the events and the place in the count of live each_step logs; `other` is left
    /// empty and never resets the mark again.
    PeakUsage(PeakUsage&& other) noexcept;
    /// Copy assignment, as the copy constructor.
    PeakUsage& operator=(const PeakUsage& other);
    /// Move assignment, as the move constructor.
    PeakUsage& operator=(PeakUsage&& other) noexcept;
    /// Leaves the count of live each_step logs.
    ~PeakUsage();

    /// Records a checkpoint with message `msg` and returns its line, without a line break:
    /// "PEAK: res=<KiB>K <msg>". A negative `peak_kib` measures the process now; any other
    /// figure, NaN included, is stored as given. With Reset::each_step the mark is reset after
    /// the checkpoint either way, so that the next figure covers the next step alone.
    /// The KiB are written by the records' number rule: whole figures in full ("1258291"),
    /// never in an exponent form, and nothing depends on the global locale.
    std::string operator()(const std::string& msg, double peak_kib = -1);
    /// Returns a copy of the checkpoint selected by `ind` (negative counts from the end).
    /// Throws std::out_of_range if `ind` is not below the number of checkpoints or the log is
    /// empty.
    [[nodiscard]] event operator[](std::int32_t ind) const;
    /// Returns the checkpoint selected by `ind` by reference, without copying its message.
    /// The reference stays valid until the next checkpoint is recorded or the log is moved,
    /// assigned or destroyed. Throws std::out_of_range as the index operator does.
    [[nodiscard]] const event& at(std::int32_t ind) const;
    /// Returns the number of checkpoints; 0 only for a moved-from log.
    [[nodiscard]] std::size_t size() const noexcept { return m_events.size(); }
    /// Makes room for `n` checkpoints in all, so that recording up to that many allocates
    /// nothing for the log's own storage (each message's copy aside) and the references at()
    /// returns stay valid meanwhile. Throws std::bad_alloc, and std::length_error for an `n`
    /// beyond what a std::vector holds.
    void reserve(std::size_t n);
    /// Returns the line of every checkpoint in order, each followed by "\n".
    [[nodiscard]] std::string summary() const;
    /// Returns the reset asked for at construction.
    Reset reset() const noexcept { return m_reset; }
    /// Returns true when every figure is the peak of its own step: the log is an each_step
    /// log, every reset took effect, every mark it measured could be read, and no other
    /// each_step log was alive beside it. A never
    /// log returns false: its figures are peaks so far.
    [[nodiscard]] bool exact() const noexcept;
    /// Returns the largest figure the log has recorded (NaN figures aside), 0 for an empty
    /// log: the process's peak over its life so far even where each_step's resets have
    /// lowered the kernel's own figure (a never log's figures keep the mark noted before
    /// them).
    [[nodiscard]] double lifetime_kib() const noexcept { return m_lifetime; }

private:
    double measure();
    void record(const std::string& msg, double peak_kib);
    void join_count();
    void leave_count() noexcept;
    void swap(PeakUsage& other) noexcept;

    std::vector<event> m_events;
    Reset m_reset;
    bool m_counted = false;     // holds a place in the count of live each_step logs
    bool m_resetting = false;   // still resets the mark after every checkpoint
    bool m_exact = false;       // every reset took effect and no other log was alive at joining
    bool m_rusage = false;      // getrusage may stand in for the status read
    std::uint64_t m_joined = 0; // the count's conflict number when this log joined it
    double m_lifetime = 0;      // the largest figure recorded
    // Unused, always 0: kept for the layout (the floor of a peak so far is process-wide).
    [[maybe_unused]] double m_measured = 0;
};

} // namespace TALVEX

#endif // TALVEX_PEAKUSAGE_HPP
