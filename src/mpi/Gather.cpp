// The collectives of JobSummary::gather: the agreement that settles every reason to stop, the
// reductions of the checkpoints' figures, the messages and the phases.
#include <TALVEX/JobSummary.hpp>

#include "detail/ProcFile.hpp"
#include "mpi/JobData.hpp"
#include "phases/Steps.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace TALVEX {

namespace {

// Every collective here runs on `comm` or on a communicator split from it, in the same order
// on every rank, and every rank decides to throw on the same reduced figures, so that no rank
// is ever left waiting in a collective call. For that, every allocation that can fail happens
// before the agreement that settles it: the buffers and the result before the first, the
// message strings of ranks other than 0 before the MIN reduction, which carries a flag.

// Element counts of MPI calls are ints; longer buffers go in pieces.
constexpr std::size_t max_chunk = std::size_t{1} << 30;

void check(int rc, const char* call) {
    if (rc != MPI_SUCCESS) {
        char text[MPI_MAX_ERROR_STRING];
        int len = 0;
        MPI_Error_string(rc, text, &len);
        throw std::runtime_error(std::string("TALVEX::JobSummary: ") + call +
                                 " failed: " + std::string(text, static_cast<std::size_t>(len)));
    }
}

template <class T>
void allreduce(std::vector<T>& data, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    for (std::size_t at = 0; at < data.size(); at += max_chunk) {
        const std::size_t n = std::min(max_chunk, data.size() - at);
        check(MPI_Allreduce(MPI_IN_PLACE, data.data() + at, static_cast<int>(n), type, op, comm),
              "MPI_Allreduce");
    }
}

// An MPI handle this code created, freed on every way out.
template <class Handle, int (*release)(Handle*)>
class Owned {
public:
    explicit Owned(Handle null) : m_null(null), m_handle(null) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (m_handle != m_null) {
            release(&m_handle);
        }
    }
    Handle* out() { return &m_handle; }
    Handle get() const { return m_handle; }

private:
    Handle m_null;
    Handle m_handle;
};

using OwnedComm = Owned<MPI_Comm, MPI_Comm_free>;
using OwnedGroup = Owned<MPI_Group, MPI_Group_free>;
using OwnedType = Owned<MPI_Datatype, MPI_Type_free>;

void require_mpi_running() {
    int initialized = 0;
    int finalized = 0;
    MPI_Initialized(&initialized);
    MPI_Finalized(&finalized);
    if (!initialized) {
        throw std::logic_error("TALVEX::JobSummary::gather: MPI is not initialised; call "
                               "MPI_Init before gathering");
    }
    if (finalized) {
        throw std::logic_error("TALVEX::JobSummary::gather: MPI is already finalised; gather "
                               "before MPI_Finalize");
    }
}

bool is_inter(MPI_Comm comm) {
    int inter = 0;
    check(MPI_Comm_test_inter(comm, &inter), "MPI_Comm_test_inter");
    return inter != 0;
}

// Local checks of `comm`: every member of an intercommunicator sees it as one, so all ranks
// throw alike without communicating.
void require_intracommunicator(MPI_Comm comm) {
    if (comm == MPI_COMM_NULL) {
        throw std::invalid_argument("TALVEX::JobSummary::gather: comm is MPI_COMM_NULL");
    }
    if (is_inter(comm)) {
        throw std::invalid_argument(
            "TALVEX::JobSummary::gather: comm is an intercommunicator; gather over an "
            "intracommunicator (MPI_Intercomm_merge makes one)");
    }
}

// The rank in `comm` of the lowest-ranked member of `node_comm`, or -1 if `node_comm` is null,
// an intercommunicator or holds a process outside `comm`. Local: it looks at the groups only.
int node_leader(MPI_Comm comm, MPI_Comm node_comm) {
    if (node_comm == MPI_COMM_NULL || is_inter(node_comm)) {
        return -1;
    }
    OwnedGroup comm_group(MPI_GROUP_NULL), node_group(MPI_GROUP_NULL);
    check(MPI_Comm_group(comm, comm_group.out()), "MPI_Comm_group");
    check(MPI_Comm_group(node_comm, node_group.out()), "MPI_Comm_group");
    int node_size = 0;
    check(MPI_Group_size(node_group.get(), &node_size), "MPI_Group_size");
    std::vector<int> node_ranks(static_cast<std::size_t>(node_size));
    std::vector<int> comm_ranks(node_ranks.size());
    for (int i = 0; i < node_size; ++i) {
        node_ranks[static_cast<std::size_t>(i)] = i;
    }
    check(MPI_Group_translate_ranks(node_group.get(), node_size, node_ranks.data(),
                                    comm_group.get(), comm_ranks.data()),
          "MPI_Group_translate_ranks");
    int leader = INT_MAX;
    for (const int r : comm_ranks) {
        if (r == MPI_UNDEFINED) {
            return -1;
        }
        leader = std::min(leader, r);
    }
    return leader;
}

// Whether the ranks of `comm` that name the same leader are exactly the members of
// `node_comm`. If that holds on every rank, the node groups partition `comm`.
bool same_members(MPI_Comm node_comm, MPI_Comm by_leader) {
    OwnedGroup a(MPI_GROUP_NULL), b(MPI_GROUP_NULL);
    check(MPI_Comm_group(node_comm, a.out()), "MPI_Comm_group");
    check(MPI_Comm_group(by_leader, b.out()), "MPI_Comm_group");
    int result = MPI_UNEQUAL;
    check(MPI_Group_compare(a.get(), b.get(), &result), "MPI_Group_compare");
    return result == MPI_IDENT || result == MPI_SIMILAR;
}

// Exact microseconds, or NaN for a special stamp (not-a-date-time, an infinity).
double microseconds(const TimeKeeper::deltat& d) {
    if (d.is_special()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<double>(d.total_microseconds());
}

// The larger of VmHWM and VmRSS, in KiB (the kernel's mark can lag its current count), or 0
// where /proc/self/status cannot be read. Nothing is allocated, so that nothing can fail once
// the buffers are in place. (getrusage's ru_maxrss is not used: it keeps the peak of a program
// that exec'd this one.)
double high_water_mark_kib() {
    const detail::StatusFigures status = detail::status_figures();
    return std::max(status.hwm, status.resident);
}

// `figure` where it is larger than `best`; NaN figures are left out.
void raise_to(double& best, double figure) {
    if (figure > best) {
        best = figure;
    }
}

// A 53-bit hash of a message (FNV-1a, top bits), exact in a double: the ranks agree on a
// message when the minimum and the maximum of its hash over them are equal, which the MIN
// and SUM reductions of the figures show (the sum of each hash minus the minimum is 0).
double message_hash(const std::string& message) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : message) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return static_cast<double>(h >> 11);
}

// Per checkpoint, the MIN and SUM buffers hold these six figures, the MAXLOC buffer the first
// five; after the rows come each rank's peak resident set, then one flag or count. The row
// is the same with and without a peak log (its figure is then 0), so that both forms make
// the same collective calls and ranks that mix them are told so rather than left waiting.
enum Figure : std::size_t {
    from_start_us,
    this_us,
    size_kib,
    resident_kib,
    peak_kib,
    hash,
    row_size
};
constexpr std::size_t max_row = hash;

struct ValueRank {
    double value;
    int rank;
};

// Every buffer of the checkpoints, allocated at once before the ranks agree.
struct Buffers {
    std::vector<double> low;     // MIN: rows, peak, "the result is allocated" flag
    std::vector<ValueRank> high; // MAXLOC: rows, peak
    std::vector<double> spread;  // SUM: differences from the minimum, then the node count
    std::vector<double> node;    // resident and peak sums of one node, then their maximum
    std::vector<std::uint64_t>
        lengths;                 // rank 0's message lengths, its phase count and names' lengths
    std::vector<MPI_Aint> where; // the message pieces of one broadcast
    std::vector<int> sizes;
    std::vector<JobSummary::Checkpoint> result;

    explicit Buffers(std::size_t count)
        : low(count * row_size + 2), high(count * max_row + 1), spread(count * row_size + 2),
          node(2 * count), lengths(2 * count + 1), where(count), sizes(count), result(count) {}
};

// One phase of this rank, named by a view of its monitor's own message, which outlives the
// gather: no rank holds a copy of its messages beside the result.
struct LocalPhase {
    std::string_view message;
    std::uint64_t calls = 0;
    std::uint64_t untimed = 0;
    std::int64_t total_us = 0;
};

// This rank's phases into `out`, as TALVEX::phases() adds them up. Returns false if a phase's
// total leaves 64 bits of microseconds. Throws std::bad_alloc, and std::length_error for a
// log beyond 2^32 checkpoints.
bool local_phases(const ExecMon& mon, std::vector<LocalPhase>& out) {
    std::unordered_map<std::string_view, std::size_t> slot;
    bool fits = true;
    detail::for_each_step(mon, [&](const TimeKeeper::event& time, const TimeKeeper::event& prev,
                                   const MemUsage::event&, const MemUsage::event&) {
        const std::string_view message(time.second);
        const auto found = slot.try_emplace(message, out.size());
        if (found.second) {
            out.emplace_back();
            out.back().message = message;
        }
        LocalPhase& phase = out[found.first->second];
        ++phase.calls;
        if (time.first.is_special() || prev.first.is_special()) {
            ++phase.untimed;
        } else if (!detail::add_microseconds(phase.total_us,
                                             (time.first - prev.first).total_microseconds())) {
            fits = false;
        }
    });
    return fits;
}

// The phases: this rank's own, and the job's, matched by message. Nothing here is sized by
// ranks x phases: the per-rank vectors hold a few numbers per rank, the names are held once.
struct PhaseBuffers {
    std::vector<LocalPhase> local;      // this rank's phases, named by views into its log
    std::vector<std::size_t> index;     // each local phase's place among the job's phases
    std::vector<JobSummary::Phase> job; // rank 0's phases, then the others' unmatched ones
    std::vector<long long> per_rank;    // per rank: allocated, unmatched names, their bytes
    std::vector<int> counts;            // bytes of each rank's unmatched names
    std::vector<int> displs;            // where they go in `received`
    std::vector<char> sent;             // this rank's unmatched names: 8-byte length, bytes
    std::vector<char> received;         // every rank's
    std::vector<double> low;            // MIN: total_us and calls per job phase, then a flag
    std::vector<double> spread;         // SUM: differences from the minimum
    std::vector<ValueRank> high;        // MAXLOC

    void size_figures(std::size_t phases) {
        low.assign(2 * phases + 1, 0.0);
        spread.assign(2 * phases, 0.0);
        high.assign(2 * phases, ValueRank{0, 0});
    }
};

constexpr std::size_t unmatched = static_cast<std::size_t>(-1);

// Lays out this rank's figures; rank 0 also copies its messages into the result, which is the
// buffer they are broadcast from, and its phases' names into the job's phases.
void fill(Buffers& b, PhaseBuffers& f, const ExecMon& mon, const PeakUsage* peak, std::size_t count,
          int rank, bool leader) {
    const TimeKeeper::ptime first = count > 0 ? mon.tk.at(0).first : TimeKeeper::ptime();
    TimeKeeper::ptime previous = first;
    double process_peak = high_water_mark_kib();
    const bool with_peak = peak != nullptr && peak->size() == count;
    for (std::size_t i = 0; i < count; ++i) {
        const auto ind = static_cast<std::int32_t>(i);
        const TimeKeeper::event& time = mon.tk.at(ind);
        const MemUsage::memusage& memory = mon.mu.at(ind).first;
        // A peak is never below the resident size of the same checkpoint: the kernel's mark
        // and its resident count are read apart and can differ by a few hundred KiB.
        double peak_figure = with_peak ? peak->at(ind).first : 0.0;
        if (with_peak) {
            raise_to(peak_figure, memory.second);
        }
        double* row = b.low.data() + i * row_size;
        row[from_start_us] = microseconds(time.first - first);
        row[this_us] = microseconds(time.first - previous);
        row[size_kib] = memory.first;
        row[resident_kib] = memory.second;
        row[peak_kib] = peak_figure;
        row[hash] = message_hash(time.second);
        b.spread[i * row_size + hash] = row[hash];
        for (std::size_t k = 0; k < max_row; ++k) {
            b.high[i * max_row + k] = {row[k], rank};
        }
        b.node[2 * i] = memory.second;
        b.node[2 * i + 1] = peak_figure;
        raise_to(process_peak, memory.second);
        raise_to(process_peak, peak_figure);
        if (rank == 0) {
            b.lengths[i] = time.second.size();
            b.result[i].message = time.second;
        }
        previous = time.first;
    }
    if (with_peak) {
        raise_to(process_peak, peak->lifetime_kib());
    }
    b.low[count * row_size] = process_peak;
    b.low[count * row_size + 1] = 1; // the result is allocated
    b.high[count * max_row] = {process_peak, rank};
    b.spread[count * row_size + 1] = leader ? 1 : 0;

    // A monitor has fewer phases than checkpoints, so rank 0's count and names' lengths fit.
    if (rank == 0 && count > 0) {
        const std::size_t phases = f.local.size();
        f.job.resize(phases);
        b.lengths[count] = phases;
        for (std::size_t k = 0; k < phases; ++k) {
            f.job[k].message.assign(f.local[k].message.data(), f.local[k].message.size());
            b.lengths[count + 1 + k] = f.job[k].message.size();
            f.index[k] = k;
        }
    }
}

// Broadcasts rank 0's strings `items[i].*text` into the same strings on the other ranks,
// which hold the right lengths on every rank: pieces of at most max_chunk bytes in all per
// broadcast, each described by an hindexed datatype of absolute addresses, so that the bytes
// are never packed or copied. `items.size()` is at most `b.where.size()` or 0.
template <class Item>
void broadcast_strings(Buffers& b, std::vector<Item>& items, std::string Item::*text_of,
                       MPI_Comm comm) {
    std::size_t message = 0;
    std::size_t offset = 0; // into `message`, for one longer than a broadcast
    const std::size_t count = items.size();
    while (message < count) {
        std::size_t pieces = 0;
        std::size_t bytes = 0;
        while (message < count && pieces < b.where.size() && bytes < max_chunk) {
            std::string& text = items[message].*text_of;
            const std::size_t n = std::min(text.size() - offset, max_chunk - bytes);
            if (n > 0) {
                check(MPI_Get_address(&text[offset], &b.where[pieces]), "MPI_Get_address");
                b.sizes[pieces] = static_cast<int>(n);
                ++pieces;
                bytes += n;
            }
            offset += n;
            if (offset == text.size()) {
                ++message;
                offset = 0;
            }
        }
        if (pieces == 0) {
            continue;
        }
        OwnedType type(MPI_DATATYPE_NULL);
        check(MPI_Type_create_hindexed(static_cast<int>(pieces), b.sizes.data(), b.where.data(),
                                       MPI_BYTE, type.out()),
              "MPI_Type_create_hindexed");
        check(MPI_Type_commit(type.out()), "MPI_Type_commit");
        check(MPI_Bcast(MPI_BOTTOM, 1, type.get(), 0, comm), "MPI_Bcast");
    }
}

// Up to this many bytes in all, rank 0's messages and phase names travel packed in one
// contiguous buffer, in one broadcast: a datatype of thousands of pieces costs more than the
// copy. Longer ones go straight into the strings, so that big messages are never held twice.
constexpr std::size_t pack_limit = std::size_t{1} << 20;

// Broadcasts rank 0's messages and phase names through `pack`, which has room for their
// bytes on every rank, into the strings of the other ranks, which hold the right lengths.
void broadcast_packed(std::vector<char>& pack, std::vector<JobSummary::Checkpoint>& checkpoints,
                      std::vector<JobSummary::Phase>& phases, int rank, MPI_Comm comm) {
    if (pack.empty()) {
        return;
    }
    std::size_t at = 0;
    const auto move = [&](std::string& text) {
        if (rank == 0) {
            std::memcpy(pack.data() + at, text.data(), text.size());
        } else {
            std::memcpy(&text[0], pack.data() + at, text.size());
        }
        at += text.size();
    };
    if (rank == 0) {
        for (JobSummary::Checkpoint& c : checkpoints) {
            move(c.message);
        }
        for (JobSummary::Phase& p : phases) {
            move(p.message);
        }
    }
    check(MPI_Bcast(pack.data(), static_cast<int>(pack.size()), MPI_BYTE, 0, comm), "MPI_Bcast");
    if (rank != 0) {
        for (JobSummary::Checkpoint& c : checkpoints) {
            move(c.message);
        }
        for (JobSummary::Phase& p : phases) {
            move(p.message);
        }
    }
}

// The spread of one figure from its reduced minimum, sum of differences from the minimum,
// maximum and its rank: the mean is the minimum plus the mean difference, so that it stays
// between the minimum and the maximum even where the sum exceeds a double.
JobSummary::Spread spread_from(double min, double differences, ValueRank max, int processes,
                               double scale) {
    const double p = processes;
    double mean = min + differences / p;
    mean = std::max(min, std::min(max.value, mean));
    const double sum = differences + p * min;
    return {min / scale, mean / scale, max.value / scale, sum / scale, max.rank};
}

JobSummary::Spread spread_of(const Buffers& b, std::size_t low_at, std::size_t high_at,
                             int processes, double scale) {
    return spread_from(b.low[low_at], b.spread[low_at], b.high[high_at], processes, scale);
}

void append_length(std::vector<char>& out, std::size_t& at, std::uint64_t length) {
    std::memcpy(out.data() + at, &length, sizeof length);
    at += sizeof length;
}

// Maps this rank's phases onto rank 0's by exact message and packs the names none matches.
// Returns false if it ran out of memory. Ranks other than 0 only.
bool match_phases(PhaseBuffers& f, long long& names, long long& bytes) {
    try {
        std::unordered_map<std::string_view, std::size_t> zero;
        zero.reserve(f.job.size());
        for (std::size_t k = 0; k < f.job.size(); ++k) {
            zero.emplace(std::string_view(f.job[k].message), k);
        }
        std::size_t total = 0;
        for (std::size_t k = 0; k < f.local.size(); ++k) {
            const auto found = zero.find(std::string_view(f.local[k].message));
            if (found != zero.end()) {
                f.index[k] = found->second;
            } else {
                f.index[k] = unmatched;
                ++names;
                total += sizeof(std::uint64_t) + f.local[k].message.size();
            }
        }
        f.sent.resize(total);
        std::size_t at = 0;
        for (std::size_t k = 0; k < f.local.size(); ++k) {
            if (f.index[k] == unmatched) {
                const std::string_view name = f.local[k].message;
                append_length(f.sent, at, name.size());
                std::memcpy(f.sent.data() + at, name.data(), name.size());
                at += name.size();
            }
        }
        bytes = static_cast<long long>(total);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Appends the names no rank 0 phase matches, in rank order, each once, and places this
// rank's unmatched phases among them. `f.job` has room for all of them. Returns false if it
// ran out of memory.
bool append_unmatched(PhaseBuffers& f) {
    try {
        std::unordered_map<std::string_view, std::size_t> added;
        const char* at = f.received.data();
        const char* const end = at + f.received.size();
        while (at < end) {
            std::uint64_t length = 0;
            std::memcpy(&length, at, sizeof length);
            at += sizeof length;
            const std::string_view name(at, static_cast<std::size_t>(length));
            at += length;
            if (added.emplace(name, f.job.size()).second) {
                f.job.emplace_back();
                f.job.back().message.assign(name.data(), name.size());
            }
        }
        for (std::size_t k = 0; k < f.local.size(); ++k) {
            if (f.index[k] == unmatched) {
                f.index[k] = added.at(std::string_view(f.local[k].message));
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Every reason to stop, as one MIN reduction over the ranks settles it: flags are 1 where this
// rank sees no reason, and a figure every rank must share goes in as x and -x, so that the
// reduction gives its smallest and (negated) largest value.
struct Agreement {
    long long memory_ok;          // this rank's buffers, result and phases are allocated
    long long logs_of_one_length; // its monitor's time and memory logs have one length
    long long nodes_partition;    // its node communicator is one group of the partition
    long long count;              // its number of checkpoints
    long long minus_count;
    long long peak_of_count; // its peak log (if any) has as many checkpoints
    long long peak_log;      // it passed a peak log: 1 or 0
    long long minus_peak_log;
    long long phases_fit; // its phase totals fit 64 bits of microseconds

    static constexpr int fields = 9;

    void reduce(MPI_Comm comm) {
        check(MPI_Allreduce(MPI_IN_PLACE, &memory_ok, fields, MPI_LONG_LONG, MPI_MIN, comm),
              "MPI_Allreduce");
    }

    // Throws what the reduced figures say, alike on every rank.
    void throw_if_any_rank_stops() const {
        if (memory_ok == 0) {
            throw std::bad_alloc();
        }
        if (logs_of_one_length == 0) {
            throw std::runtime_error("TALVEX::JobSummary::gather: on some rank the monitor's "
                                     "time and memory logs differ in length");
        }
        if (nodes_partition == 0) {
            throw std::invalid_argument(
                "TALVEX::JobSummary::gather: node_comm does not partition comm: on some rank it "
                "is null, an intercommunicator, holds a process outside comm, or differs from "
                "its members' node_comm");
        }
        if (count != -minus_count) {
            throw std::runtime_error("TALVEX::JobSummary::gather: the ranks hold different "
                                     "numbers of checkpoints: smallest " +
                                     std::to_string(count) + ", largest " +
                                     std::to_string(-minus_count));
        }
        if (peak_log != -minus_peak_log) {
            throw std::invalid_argument("TALVEX::JobSummary::gather: some ranks passed a peak "
                                        "log and others did not");
        }
        if (peak_of_count == 0) {
            throw std::invalid_argument("TALVEX::JobSummary::gather: on some rank the peak log "
                                        "holds a different number of checkpoints than the "
                                        "monitor");
        }
        if (phases_fit == 0) {
            throw std::overflow_error("TALVEX::JobSummary::gather: on some rank the total of a "
                                      "phase overflows 64 bits of microseconds");
        }
    }
};
// Reduced as an array of `fields` integers.
static_assert(std::is_standard_layout<Agreement>::value &&
                  sizeof(Agreement) == Agreement::fields * sizeof(long long),
              "the agreement is reduced as an array of long long");

// The members of the JobSummary being gathered.
struct Gathered {
    int& processes;
    int& nodes;
    std::vector<JobSummary::Checkpoint>& checkpoints;
    std::vector<JobSummary::Phase>& phases;
    JobSummary::Spread& peak;
    bool& peak_log;
};

void split_by_shared_memory(MPI_Comm comm, OwnedComm& node) {
    require_mpi_running();
    require_intracommunicator(comm);
    int rank = 0;
    check(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    check(MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, node.out()),
          "MPI_Comm_split_type");
}

void gather_into(Gathered out, const ExecMon& mon, const PeakUsage* peak, MPI_Comm comm,
                 MPI_Comm node_comm, bool ready) {
    require_mpi_running();
    require_intracommunicator(comm);
    int rank = 0;
    int size = 0;
    check(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    check(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    bool memory_ok = ready;

    // The nodes: ranks are grouped by the lowest comm rank of their node_comm. The grouping is
    // checked against node_comm and carried out on `comm` alone, so that a node_comm reaching
    // outside `comm` is never communicated on.
    int leader = -1;
    try {
        leader = node_leader(comm, node_comm);
    } catch (const std::bad_alloc&) {
        memory_ok = false;
    }
    OwnedComm by_leader(MPI_COMM_NULL);
    check(MPI_Comm_split(comm, leader < 0 ? MPI_UNDEFINED : leader, rank, by_leader.out()),
          "MPI_Comm_split");
    const bool node_ok = leader >= 0 && same_members(node_comm, by_leader.get());

    // Everything this rank needs, sized by its own checkpoints and phases; if the ranks
    // disagree on their number, they all throw below and nothing is communicated from these
    // buffers.
    const auto n_time = static_cast<long long>(mon.tk.size());
    const auto n_memory = static_cast<long long>(mon.mu.size());
    const auto own_count = static_cast<std::size_t>(std::min(n_time, n_memory));
    const bool peak_ok = peak == nullptr || peak->size() == own_count;
    bool phases_ok = true;
    std::vector<Buffers> holder; // empty if the allocation failed
    PhaseBuffers f;
    try {
        try {
            phases_ok = local_phases(mon, f.local);
        } catch (const std::length_error&) {
            phases_ok = false; // a log beyond what the phases can count
        }
        f.index.resize(f.local.size());
        f.per_rank.resize(3 * static_cast<std::size_t>(size));
        f.counts.resize(static_cast<std::size_t>(size));
        f.displs.resize(static_cast<std::size_t>(size));
        holder.emplace_back(own_count);
        fill(holder.front(), f, mon, peak, own_count, rank, rank == leader);
    } catch (const std::bad_alloc&) {
        holder.clear();
        memory_ok = false;
    }

    // One reduction settles every reason to stop, so that all ranks throw alike or none does.
    Agreement agreed{};
    agreed.memory_ok = memory_ok ? 1 : 0;
    agreed.logs_of_one_length = n_time == n_memory ? 1 : 0;
    agreed.nodes_partition = node_ok ? 1 : 0;
    agreed.count = n_time;
    agreed.minus_count = -n_time;
    agreed.peak_of_count = peak_ok ? 1 : 0;
    agreed.peak_log = peak != nullptr ? 1 : 0;
    agreed.minus_peak_log = -agreed.peak_log;
    agreed.phases_fit = phases_ok ? 1 : 0;
    agreed.reduce(comm);
    agreed.throw_if_any_rank_stops();
    Buffers& b = holder.front();
    const std::size_t count = own_count;
    const std::size_t peak_at = count * row_size;

    // Rank 0's message lengths, its number of phases and their names' lengths; the other
    // ranks size their result strings and phase names to them, and every rank its phase
    // figures to rank 0's phases; the MIN reduction settles whether every rank could.
    for (std::size_t at = 0; at < b.lengths.size(); at += max_chunk) {
        const std::size_t n = std::min(max_chunk, b.lengths.size() - at);
        check(MPI_Bcast(b.lengths.data() + at, static_cast<int>(n), MPI_UINT64_T, 0, comm),
              "MPI_Bcast");
    }
    const auto zero_phases = count > 0 ? static_cast<std::size_t>(b.lengths[count]) : 0;
    std::size_t text_bytes = 0; // rank 0's messages and phase names
    for (std::size_t i = 0; i < count; ++i) {
        text_bytes += static_cast<std::size_t>(b.lengths[i]);
    }
    for (std::size_t k = 0; k < zero_phases; ++k) {
        text_bytes += static_cast<std::size_t>(b.lengths[count + 1 + k]);
    }
    const bool packed = text_bytes <= pack_limit;
    std::vector<char> pack;
    try {
        if (packed) {
            pack.resize(text_bytes);
        }
        if (rank != 0) {
            for (std::size_t i = 0; i < count; ++i) {
                b.result[i].message.resize(static_cast<std::size_t>(b.lengths[i]));
            }
            f.job.resize(zero_phases);
            for (std::size_t k = 0; k < zero_phases; ++k) {
                f.job[k].message.resize(static_cast<std::size_t>(b.lengths[count + 1 + k]));
            }
        }
        f.size_figures(zero_phases);
    } catch (const std::bad_alloc&) {
        b.low[peak_at + 1] = 0;
    }
    allreduce(b.low, MPI_DOUBLE, MPI_MIN, comm);
    if (b.low[peak_at + 1] == 0) {
        throw std::bad_alloc();
    }

    // Each figure's difference from the minimum, before MAXLOC overwrites the figures.
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t k = 0; k < max_row; ++k) {
            b.spread[i * row_size + k] = b.high[i * max_row + k].value - b.low[i * row_size + k];
        }
        b.spread[i * row_size + hash] -= b.low[i * row_size + hash];
    }
    b.spread[peak_at] = b.high[count * max_row].value - b.low[peak_at];
    allreduce(b.spread, MPI_DOUBLE, MPI_SUM, comm);
    allreduce(b.high, MPI_DOUBLE_INT, MPI_MAXLOC, comm); // ties go to the lowest rank
    allreduce(b.node, MPI_DOUBLE, MPI_SUM, by_leader.get());
    allreduce(b.node, MPI_DOUBLE, MPI_MAX, comm);

    // Rank 0's messages and phase names: packed into one buffer when they are short, else
    // straight into the strings.
    if (packed) {
        broadcast_packed(pack, b.result, f.job, rank, comm);
    } else {
        broadcast_strings(b, b.result, &JobSummary::Checkpoint::message, comm);
        broadcast_strings(b, f.job, &JobSummary::Phase::message, comm);
    }

    // The names no rank 0 phase matches, from every rank.
    long long* mine = f.per_rank.data() + 3 * static_cast<std::size_t>(rank);
    mine[1] = 0;
    mine[2] = 0;
    mine[0] = rank == 0 || match_phases(f, mine[1], mine[2]) ? 1 : 0;
    check(MPI_Allgather(MPI_IN_PLACE, 3, MPI_LONG_LONG, f.per_rank.data(), 3, MPI_LONG_LONG, comm),
          "MPI_Allgather");
    long long names = 0;
    long long bytes = 0;
    bool all_matched = true;
    for (int r = 0; r < size; ++r) {
        const long long* theirs = f.per_rank.data() + 3 * static_cast<std::size_t>(r);
        all_matched = all_matched && theirs[0] == 1;
        names += theirs[1];
        f.counts[static_cast<std::size_t>(r)] =
            static_cast<int>(std::min<long long>(theirs[2], INT_MAX));
        f.displs[static_cast<std::size_t>(r)] =
            static_cast<int>(std::min<long long>(bytes, INT_MAX));
        bytes += theirs[2];
    }
    if (!all_matched) {
        throw std::bad_alloc();
    }
    if (bytes > INT_MAX) {
        throw std::length_error("TALVEX::JobSummary::gather: the names of the phases rank 0 "
                                "has not entered take more than 2 GiB");
    }
    if (names > 0) {
        int room = 1;
        try {
            f.received.resize(static_cast<std::size_t>(bytes));
            f.job.reserve(zero_phases + static_cast<std::size_t>(names));
            f.size_figures(zero_phases + static_cast<std::size_t>(names));
        } catch (const std::bad_alloc&) {
            room = 0;
        }
        check(MPI_Allreduce(MPI_IN_PLACE, &room, 1, MPI_INT, MPI_MIN, comm), "MPI_Allreduce");
        if (room == 0) {
            throw std::bad_alloc();
        }
        check(MPI_Allgatherv(f.sent.data(), static_cast<int>(mine[2]), MPI_BYTE, f.received.data(),
                             f.counts.data(), f.displs.data(), MPI_BYTE, comm),
              "MPI_Allgatherv");
    }
    const std::size_t figures_at = f.low.size() - 1;
    f.low[figures_at] = names == 0 || append_unmatched(f) ? 1 : 0;
    if (f.low[figures_at] == 1) {
        for (std::size_t k = 0; k < f.local.size(); ++k) {
            const std::size_t g = f.index[k];
            f.low[2 * g] = static_cast<double>(f.local[k].total_us);
            f.low[2 * g + 1] = static_cast<double>(f.local[k].calls);
        }
    }
    for (std::size_t j = 0; j < figures_at; ++j) {
        f.high[j] = {f.low[j], rank};
    }
    allreduce(f.low, MPI_DOUBLE, MPI_MIN, comm);
    if (f.low[figures_at] == 0) {
        throw std::bad_alloc();
    }
    for (std::size_t j = 0; j < figures_at; ++j) {
        f.spread[j] = f.high[j].value - f.low[j];
    }
    allreduce(f.spread, MPI_DOUBLE, MPI_SUM, comm);
    allreduce(f.high, MPI_DOUBLE_INT, MPI_MAXLOC, comm);

    // Nothing below allocates: the result takes over the buffers.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const JobSummary::Spread no_figure{nan, nan, nan, nan, 0};
    out.processes = size;
    out.nodes = static_cast<int>(b.spread[peak_at + 1]);
    for (std::size_t i = 0; i < count; ++i) {
        JobSummary::Checkpoint& c = b.result[i];
        const std::size_t low = i * row_size;
        const std::size_t high = i * max_row;
        c.messages_agree = b.spread[low + hash] == 0;
        c.from_start_ms = spread_of(b, low + from_start_us, high + from_start_us, size, 1000);
        c.this_ms = spread_of(b, low + this_us, high + this_us, size, 1000);
        c.size_kib = spread_of(b, low + size_kib, high + size_kib, size, 1);
        c.resident_kib = spread_of(b, low + resident_kib, high + resident_kib, size, 1);
        c.node_resident_kib_max = b.node[2 * i];
        if (peak != nullptr) {
            c.peak_kib = spread_of(b, low + peak_kib, high + peak_kib, size, 1);
            c.node_peak_kib_max = b.node[2 * i + 1];
        } else {
            c.peak_kib = no_figure;
            c.node_peak_kib_max = nan;
        }
    }
    for (std::size_t g = 0; g < f.job.size(); ++g) {
        JobSummary::Phase& p = f.job[g];
        p.total_ms = spread_from(f.low[2 * g], f.spread[2 * g], f.high[2 * g], size, 1000);
        p.calls = spread_from(f.low[2 * g + 1], f.spread[2 * g + 1], f.high[2 * g + 1], size, 1);
        p.imbalance = p.total_ms.mean == 0 ? 0 : p.total_ms.max / p.total_ms.mean;
    }
    out.peak = spread_of(b, peak_at, count * max_row, size, 1);
    out.peak_log = peak != nullptr;
    out.checkpoints = std::move(b.result);
    out.phases = std::move(f.job);
}

} // namespace

void detail::JobData::gather(JobSummary& job, const ExecMon& mon, const PeakUsage* peak,
                             MPI_Comm comm, const MPI_Comm* node_comm, bool ready) {
    const Gathered out{job.m_processes,   job.m_nodes,

                       job.m_checkpoints, job.m_phases, job.m_peak_resident_kib, job.m_peak_log};
    if (node_comm != nullptr) {
        gather_into(out, mon, peak, comm, *node_comm, ready);
        return;
    }
    OwnedComm node(MPI_COMM_NULL);
    split_by_shared_memory(comm, node);
    gather_into(out, mon, peak, comm, node.get(), ready);
}

JobSummary JobSummary::gather(const ExecMon& mon, MPI_Comm comm) {
    JobSummary job;
    detail::JobData::gather(job, mon, nullptr, comm, nullptr);
    return job;
}

JobSummary JobSummary::gather(const ExecMon& mon, MPI_Comm comm, MPI_Comm node_comm) {
    JobSummary job;
    detail::JobData::gather(job, mon, nullptr, comm, &node_comm);
    return job;
}

JobSummary JobSummary::gather(const ExecMon& mon, const PeakUsage& peak, MPI_Comm comm) {
    JobSummary job;
    detail::JobData::gather(job, mon, &peak, comm, nullptr);
    return job;
}

JobSummary JobSummary::gather(const ExecMon& mon, const PeakUsage& peak, MPI_Comm comm,
                              MPI_Comm node_comm) {
    JobSummary job;
    detail::JobData::gather(job, mon, &peak, comm, &node_comm);
    return job;
}

} // namespace TALVEX
