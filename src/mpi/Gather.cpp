// The collectives of JobSummary::gather: the agreement that settles every reason to stop, the
// reductions of the checkpoints' figures, the messages and the phases.
#include <TALVEX/JobSummary.hpp>

#include "detail/Errors.hpp"
#include "detail/JsonText.hpp"
#include "detail/Numbers.hpp"
#include "detail/ProcFile.hpp"
#include "mpi/ExactSum.hpp"
#include "mpi/JobData.hpp"
#include "run/LogsRun.hpp"
#include "run/MonitorRun.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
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
// message strings of ranks other than 0 and the exact sums (whose size the first agreement
// settles) before the MIN reduction, which carries a flag.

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
        throw detail::MpiNotRunning("TALVEX::JobSummary::gather: MPI is not initialised; call "
                                    "MPI_Init before gathering");
    }
    if (finalized) {
        throw detail::MpiNotRunning("TALVEX::JobSummary::gather: MPI is already finalised; "
                                    "gather "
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
// message when the minimum and the maximum of its hash over them are equal.
double message_hash(std::string_view message) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : message) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return static_cast<double>(h >> 11);
}

// Per checkpoint, the MIN and MAXLOC buffers hold these six figures and the message's hash;
// after the rows come each rank's peak resident set, then (MIN only) one flag, then each
// rank's own time (NaN without a clock). The row is the
// same with and without a peak log (its figure is then 0) and with and without a limit (its
// share is then NaN, no figure), so that every form makes the same collective calls and ranks
// that mix them are told so rather than left waiting.
enum Figure : std::size_t {
    from_start_us,
    this_us,
    size_kib,
    resident_kib,
    peak_kib,
    limit_share,
    hash,
    row_size
};
constexpr std::size_t figures = hash; // the figures that are summed

// The columns of the exact sums, each with its own window of bits: the six figures, then
// each rank's peak resident set and its own time.
constexpr std::size_t process_peak = figures;
constexpr std::size_t process_own = figures + 1;
constexpr std::size_t columns = figures + 2;

// The figures of a region that are doubles, each summed exactly in a window of its own; the
// region's counts and times are integers, summed in int64 limbs.
enum RegionColumn : std::size_t { region_resident, region_peak, region_share, region_columns };

struct ValueRank {
    double value;
    int rank;
};

// A figure a rank does not have (NaN) goes into MIN as +inf and into MAXLOC as -inf of no
// rank, so that both see only the ranks that have one, and it is left out of the sums; a
// count of the ranks that have one goes with each sum.
constexpr int no_rank = INT_MAX;
constexpr double inf = std::numeric_limits<double>::infinity();

double min_entry(double value) {
    return std::isnan(value) ? inf : value;
}

ValueRank max_entry(double value, int rank) {
    return std::isnan(value) ? ValueRank{-inf, no_rank} : ValueRank{value, rank};
}

// What one rank's figures of a column ask of the exact sums: their bits, and whether all of
// them are finite (else the sums count the ranks with a figure, and a node's its infinities).
struct ColumnBits {
    detail::BitWindow window;
    bool finite = true;

    void add(double value) {
        window.add(value);
        finite = finite && std::isfinite(value);
    }
};

// Every reason to stop, as one MIN reduction over the ranks settles it: flags are 1 where this
// rank sees no reason, and a figure every rank must share goes in as x and -x, so that the
// reduction gives its smallest and (negated) largest value. With them go the windows of bits
// of this rank's figures, which size the exact sums alike on every rank.
struct Agreement {
    long long monitor_live;       // its Monitor (if it passed one) was not moved from
    long long memory_ok;          // this rank's buffers, result and phases are allocated
    long long logs_of_one_length; // its monitor's time and memory logs have one length
    long long nodes_partition;    // its node communicator is one group of the partition
    long long count;              // its number of checkpoints
    long long minus_count;
    long long peak_of_count; // its peak log (if any) has as many checkpoints
    long long peak_log;      // it passed a peak log: 1 or 0
    long long minus_peak_log;
    long long phases_fit;                        // its phase totals fit 64 bits of microseconds
    long long lowest_bit[columns];               // per column, the lowest bit of its figures
    long long minus_highest_bit[columns];        // and the highest, negated
    long long finite[columns];                   // and 1 where all of them are finite
    long long regions_fit;                       // its region totals fit 64 bits of microseconds
    long long minus_regions;                     // its number of regions, negated
    long long zero_regions;                      // rank 0's number of regions (LLONG_MAX elsewhere)
    long long zero_region_bytes;                 // the bytes of rank 0's region names (likewise)
    long long region_lowest_bit[region_columns]; // per region column, as for the columns
    long long region_minus_highest_bit[region_columns];

    static constexpr int fields =
        14 + 3 * static_cast<int>(columns) + 2 * static_cast<int>(region_columns);

    void set_columns(const ColumnBits* bits) {
        for (std::size_t c = 0; c < columns; ++c) {
            lowest_bit[c] = bits[c].window.lowest;
            minus_highest_bit[c] = -bits[c].window.highest;
            finite[c] = bits[c].finite ? 1 : 0;
        }
    }

    void reduce(MPI_Comm comm) {
        check(MPI_Allreduce(MPI_IN_PLACE, &monitor_live, fields, MPI_LONG_LONG, MPI_MIN, comm),
              "MPI_Allreduce");
    }

    // Throws what the reduced figures say, alike on every rank.
    void throw_if_any_rank_stops() const {
        // First: a moved-from monitor passes empty logs, whose count would read as a mismatch.
        if (monitor_live == 0) {
            throw std::logic_error("TALVEX::JobSummary::gather: on some rank the Monitor was "
                                   "used after it was moved from");
        }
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
        if (regions_fit == 0) {
            throw std::overflow_error("TALVEX::JobSummary::gather: on some rank the total of a "
                                      "region overflows 64 bits of microseconds");
        }
    }
};
// Reduced as an array of `fields` integers.
static_assert(std::is_standard_layout<Agreement>::value &&
                  sizeof(Agreement) == Agreement::fields * sizeof(long long),
              "the agreement is reduced as an array of long long");

// One column of the exact sums, laid out alike on every rank once the agreement has given it
// its window: a slot of `limbs` limbs, then, where some rank has a figure that is not finite
// (`counted`), a count of the ranks with a figure, and in a node's slot a count of its
// infinite figures (+inf in the low 32 bits, -inf above), which the limbs cannot hold.
struct Column {
    detail::BitWindow window;
    int limbs = 0;
    bool counted = false;
    std::size_t at = 0;      // within a checkpoint's row
    std::size_t node_at = 0; // within a checkpoint's node row (resident and peak)

    std::size_t slot() const { return static_cast<std::size_t>(limbs) + (counted ? 1 : 0); }
    std::size_t node_slot() const { return static_cast<std::size_t>(limbs) + (counted ? 2 : 0); }
};

struct SumLayout {
    int bits; // of a limb, for the number of ranks
    Column column[columns];
    std::size_t row = 0;      // a checkpoint's slots
    std::size_t node_row = 0; // a checkpoint's node slots: resident and peak

    SumLayout(const Agreement& agreed, int ranks) : bits(detail::limb_bits(ranks)) {
        for (std::size_t c = 0; c < columns; ++c) {
            Column& col = column[c];
            col.window = {agreed.lowest_bit[c], -agreed.minus_highest_bit[c]};
            col.limbs = col.window.limbs(bits);
            col.counted = agreed.finite[c] == 0;
        }
        for (std::size_t c = 0; c < figures; ++c) {
            column[c].at = row;
            row += column[c].slot();
        }
        column[resident_kib].node_at = 0;
        column[peak_kib].node_at = column[resident_kib].node_slot();
        node_row = column[peak_kib].node_at + column[peak_kib].node_slot();
    }

    // The job's sums: the checkpoints' rows, the peak resident set's slot, the own time's, then
    // the count of node leaders.
    std::size_t size(std::size_t count) const {
        return count * row + column[process_peak].slot() + column[process_own].slot() + 1;
    }
    std::size_t process_peak_at(std::size_t count) const { return count * row; }
    std::size_t process_own_at(std::size_t count) const {
        return count * row + column[process_peak].slot();
    }
    std::size_t leaders_at(std::size_t count) const { return size(count) - 1; }

    // Writes a rank's `value` into its slot: nothing where it is NaN; an infinity is counted
    // but left to MIN and MAXLOC.
    void put(std::int64_t* slot, double value, const Column& col) const {
        if (std::isfinite(value)) {
            detail::to_limbs(value, col.window.scale(), col.limbs, bits, slot);
        } else {
            std::fill(slot, slot + col.limbs, std::int64_t{0});
        }
        if (col.counted) {
            slot[col.limbs] = std::isnan(value) ? 0 : 1;
        }
    }

    void put_node(std::int64_t* slot, double value, const Column& col) const {
        put(slot, value, col);
        if (col.counted) {
            slot[col.limbs + 1] = value == inf ? 1 : value == -inf ? std::int64_t{1} << 32 : 0;
        }
    }

    // The sum of a node's figures, from its reduced slot; -inf where no rank of the node has a
    // figure (or some have +inf and others -inf), so that the MAX over the nodes skips it.
    double node_sum(const std::int64_t* slot, const Column& col) const {
        if (col.counted) {
            const std::int64_t infinities = slot[col.limbs + 1];
            const bool up = (infinities & 0xffffffff) != 0;
            const bool down = (infinities >> 32) != 0;
            if (slot[col.limbs] == 0 || (up && down)) {
                return -inf;
            }
            if (up || down) {
                return up ? inf : -inf;
            }
        }
        return detail::limbs_to_double(slot, col.limbs, col.window.scale(), bits, 1);
    }
};

// The spread of one figure from its reduced minimum, its maximum with its rank, and the exact
// sum of the figures of the `present` ranks that have one (`count` limbs of `bits` bits from
// 2^`scale`). `unit` divides every figure (1000 for microseconds in ms). Means and sums are
// rounded once from the exact sum, so the mean lies between the minimum and the maximum.
JobSummary::Spread spread_of(double min, ValueRank max, const std::int64_t* limbs, int count,
                             long long scale, int bits, long long present, int processes,
                             std::uint64_t unit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int no_figure = processes - static_cast<int>(present);
    if (present == 0) {
        return {nan, nan, nan, nan, -1, no_figure};
    }
    double sum = 0;
    double mean = 0;
    const bool up = max.value == inf;
    const bool down = min == -inf;
    if (up || down) {
        sum = up && down ? nan : up ? inf : -inf;
        mean = sum;
    } else {
        sum = detail::limbs_to_double(limbs, count, scale, bits, unit);
        mean = detail::limbs_to_double(limbs, count, scale, bits,
                                       unit * static_cast<std::uint64_t>(present));
    }
    const int rank = max.rank == no_rank ? -1 : max.rank;
    if (unit == 1) {
        return {min, mean, max.value, sum, rank, no_figure};
    }
    const auto u = static_cast<double>(unit);
    return {min / u, mean, max.value / u, sum, rank, no_figure};
}

// The same from a column's slot.
JobSummary::Spread spread_of(double min, ValueRank max, const std::int64_t* slot, const Column& col,
                             int bits, int processes, std::uint64_t unit) {
    return spread_of(min, max, slot, col.limbs, col.window.scale(), bits,
                     col.counted ? slot[col.limbs] : processes, processes, unit);
}

// The MAX row of a checkpoint, in Buffers::node.
enum NodeFigure : std::size_t { node_resident, node_peak, cgroup_share, share_node, node_figures };

// Every buffer of the checkpoints: those sized by the checkpoints, allocated at once before
// the ranks agree, and the exact sums, whose size the agreement settles.
struct Buffers {
    std::vector<double> low;     // MIN: rows, peak, "the result is allocated" flag, own time
    std::vector<ValueRank> high; // MAXLOC: rows, peak, own time
    // Per row, reduced with MAX: the largest sum of one node, resident and peak; the largest
    // share of a rank whose limit is a cgroup's; the node of the rank holding the largest share.
    std::vector<double> node;
    std::vector<std::uint64_t>
        lengths;                 // rank 0's message lengths, its phase count and names' lengths
    std::vector<MPI_Aint> where; // the message pieces of one broadcast
    std::vector<int> sizes;
    std::vector<JobSummary::Checkpoint> result;
    std::vector<std::int64_t> sums;      // SUM over the job: SumLayout::size(count)
    std::vector<std::int64_t> node_sums; // SUM over a node: SumLayout::node_row per row
    ColumnBits bits[columns];            // this rank's figures' bits, before the agreement

    explicit Buffers(std::size_t count)
        : low(count * row_size + 3), high(count * row_size + 2), node(node_figures * count),
          lengths(2 * count + 1), where(count), sizes(count), result(count) {}
};

// A job phase's slot in the exact sums: its total's limbs, then the ranks with a total (those
// that never entered it count, with 0), the ranks that entered it, and the sums of the calls
// and of the untimed steps.
constexpr std::size_t phase_present = detail::int64_limbs;
constexpr std::size_t phase_entered = phase_present + 1;
constexpr std::size_t phase_calls = phase_present + 2;
constexpr std::size_t phase_untimed = phase_present + 3;
constexpr std::size_t phase_row = phase_present + 4;

// The phases: this rank's own, and the job's, matched by message. Nothing here is sized by
// ranks x phases: the per-rank vectors hold a few numbers per rank, the names are held once.
struct PhaseBuffers {
    std::vector<detail::RunPhase> local; // this rank's phases, named by views into its run
    std::vector<std::size_t> index;      // each local phase's place among the job's phases
    std::vector<JobSummary::Phase> job;  // rank 0's phases, then the others' unmatched ones
    std::vector<long long> per_rank;     // per rank: allocated, unmatched names, their bytes
    std::vector<int> counts;             // bytes of each rank's unmatched names
    std::vector<int> displs;             // where they go in `received`
    std::vector<char> sent;              // this rank's unmatched names: 8-byte length, bytes
    std::vector<char> received;          // every rank's
    std::vector<double> low;             // MIN: total_us and calls per job phase, then a flag
    std::vector<ValueRank> high;         // MAXLOC: the same, the totals of entering ranks only
    std::vector<std::int64_t> sums;      // SUM: phase_row per job phase

    // Sizes the figures to `phases` job phases, as this rank holds them where it never entered
    // them: 0 calls and a total of 0, which is a figure but names no rank.
    void size_figures(std::size_t phases, int rank) {
        low.assign(2 * phases + 1, 0.0);
        high.resize(2 * phases);
        sums.assign(phase_row * phases, 0);
        for (std::size_t g = 0; g < phases; ++g) {
            high[2 * g] = {-inf, no_rank};
            high[2 * g + 1] = {0, rank};
            sums[g * phase_row + phase_present] = 1;
        }
    }

    // Writes this rank's figures of its phases into the job phases' slots. A phase it
    // entered without timing any step has no total here.
    void put_figures(int rank) {
        for (std::size_t k = 0; k < local.size(); ++k) {
            const detail::RunPhase& p = local[k];
            const std::size_t g = index[k];
            const bool timed = p.untimed < p.calls;
            const auto total = static_cast<double>(p.total_us);
            const auto calls = static_cast<double>(p.calls);
            low[2 * g] = timed ? total : inf;
            low[2 * g + 1] = calls;
            high[2 * g] = timed ? ValueRank{total, rank} : ValueRank{-inf, no_rank};
            high[2 * g + 1] = {calls, rank};
            std::int64_t* slot = sums.data() + g * phase_row;
            detail::to_limbs(p.total_us, slot);
            slot[phase_present] = timed ? 1 : 0;
            slot[phase_entered] = 1;
            slot[phase_calls] = static_cast<std::int64_t>(p.calls);
            slot[phase_untimed] = static_cast<std::int64_t>(p.untimed);
        }
    }
};

constexpr std::size_t unmatched = static_cast<std::size_t>(-1);

// Lays out this rank's figures, as they are (NaN where it has none), and the window of bits
// of each column; rank 0 also copies its messages into the result, which is the buffer they
// are broadcast from, and its phases' names into the job's phases.
void fill(Buffers& b, PhaseBuffers& f, const detail::RunView& run, std::size_t count, int rank) {
    const TimeKeeper::ptime first = count > 0 ? run.at(0).stamp : TimeKeeper::ptime();
    TimeKeeper::ptime previous = first;
    double process_figure = high_water_mark_kib();
    const bool with_peak = run.keeps_peak() && run.peak_of_count();
    const bool cgroup = run.cgroup_limit();
    for (std::size_t i = 0; i < count; ++i) {
        const detail::RunPoint point = run.at(i);
        // A peak is never below the resident size of the same checkpoint: the kernel's mark
        // and its resident count are read apart and can differ by a few hundred KiB.
        double peak_figure = with_peak ? point.peak_kib : 0.0;
        if (with_peak) {
            raise_to(peak_figure, point.resident_kib);
        }
        double* row = b.low.data() + i * row_size;
        row[from_start_us] = microseconds(point.stamp - first);
        row[this_us] = microseconds(point.stamp - previous);
        row[size_kib] = point.size_kib;
        row[resident_kib] = point.resident_kib;
        row[peak_kib] = peak_figure;
        row[limit_share] = point.limit_share;
        row[hash] = message_hash(point.message);
        // A cgroup's use counts every process in it: a node's share is its ranks' largest.
        b.node[i * node_figures + cgroup_share] =
            cgroup && !std::isnan(row[limit_share]) ? row[limit_share] : -inf;
        for (std::size_t k = 0; k < row_size; ++k) {
            b.high[i * row_size + k] = max_entry(row[k], rank);
        }
        for (std::size_t k = 0; k < figures; ++k) {
            b.bits[k].add(row[k]);
        }
        raise_to(process_figure, point.resident_kib);
        raise_to(process_figure, peak_figure);
        if (rank == 0) {
            b.lengths[i] = point.message.size();
            b.result[i].message = point.message;
        }
        previous = point.stamp;
    }
    if (with_peak) {
        raise_to(process_figure, run.lifetime_peak_kib());
    }
    b.low[count * row_size] = process_figure;
    b.low[count * row_size + 1] = 1; // the result is allocated
    b.high[count * row_size] = max_entry(process_figure, rank);
    b.bits[process_peak].add(process_figure);
    // The monitor's own time, which its figures above already leave out.
    const double own = run.own_total_us();
    b.low[count * row_size + 2] = own;
    b.high[count * row_size + 1] = max_entry(own, rank);
    b.bits[process_own].add(own);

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

// Writes this rank's figures into the exact sums, from the MIN buffer's rows before the
// reduction, then makes the figures it lacks +inf there for MIN.
void put_sums(Buffers& b, const SumLayout& layout, std::size_t count, bool leader) {
    for (std::size_t i = 0; i < count; ++i) {
        const double* row = b.low.data() + i * row_size;
        std::int64_t* sums = b.sums.data() + i * layout.row;
        for (std::size_t k = 0; k < figures; ++k) {
            layout.put(sums + layout.column[k].at, row[k], layout.column[k]);
        }
        std::int64_t* node = b.node_sums.data() + i * layout.node_row;
        for (const std::size_t k : {resident_kib, peak_kib}) {
            layout.put_node(node + layout.column[k].node_at, row[k], layout.column[k]);
        }
    }
    layout.put(b.sums.data() + layout.process_peak_at(count), b.low[count * row_size],
               layout.column[process_peak]);
    layout.put(b.sums.data() + layout.process_own_at(count), b.low[count * row_size + 2],
               layout.column[process_own]);
    b.sums[layout.leaders_at(count)] = leader ? 1 : 0;
    for (std::size_t j = 0; j <= count * row_size; ++j) {
        b.low[j] = min_entry(b.low[j]);
    }
    b.low[count * row_size + 2] = min_entry(b.low[count * row_size + 2]);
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

// A region's slot in the exact sums: the limbs of its calls, its total and its self time (31
// bits each), the ranks that have its path, those with a time figure, the untimed calls, the
// ranks on which it is open; then, per double column, its limbs and the ranks with a figure.
constexpr std::size_t region_calls_at = 0;
constexpr std::size_t region_total_at = region_calls_at + detail::int64_limbs;
constexpr std::size_t region_self_at = region_total_at + detail::int64_limbs;
constexpr std::size_t region_has_at = region_self_at + detail::int64_limbs;
constexpr std::size_t region_timed_at = region_has_at + 1;
constexpr std::size_t region_untimed_at = region_has_at + 2;
constexpr std::size_t region_open_at = region_has_at + 3;
constexpr std::size_t region_columns_at = region_has_at + 4;

// A region's MIN and MAXLOC row.
enum RegionFigure : std::size_t {
    rf_calls,
    rf_total,
    rf_self,
    rf_resident,
    rf_peak,
    rf_share,
    region_row
};

// No parent: a region entered with none open. In a rank's packed names, a parent that is
// itself among the names rank 0 lacks is its ordinal there, marked by the top bit.
constexpr std::uint64_t no_parent = ~std::uint64_t{0};
constexpr std::uint64_t own_ordinal = std::uint64_t{1} << 63;

// A path as the gather matches it: its parent's place among the job's regions and its name.
struct RegionKey {
    std::size_t parent;
    std::string_view name;
    bool operator==(const RegionKey& other) const noexcept {
        return parent == other.parent && name == other.name;
    }
};

struct RegionKeyHash {
    std::size_t operator()(const RegionKey& key) const noexcept {
        return std::hash<std::string_view>()(key.name) ^ (key.parent * 0x9e3779b97f4a7c15ULL);
    }
};

// The regions: this rank's own, and the job's, matched by path. As for the phases, nothing is
// sized by ranks x regions: rank 0's tree travels once, and the paths it lacks once per rank
// that has them, each name once.
struct RegionBuffers {
    std::vector<detail::RunRegion> local; // this rank's, named by views into its run
    // Each local region's place among the job's regions (an ordinal among this rank's paths
    // that rank 0 lacks, marked by own_ordinal, until they are placed), then in the result.
    std::vector<std::uint64_t> index;
    std::vector<char> tree; // rank 0's: per region its parent and its name's length, then names
    std::vector<std::size_t> parent;    // per job region: its parent's place, or SIZE_MAX
    std::vector<std::string_view> name; // per job region: its name, in `tree` or `received`
    std::unordered_map<RegionKey, std::size_t, RegionKeyHash> known; // path -> place
    std::vector<char> sent;                   // this rank's paths rank 0 lacks, packed
    std::vector<char> received;               // every rank's
    std::vector<std::size_t> order;           // per job region, its place in the result
    std::vector<JobSummary::Region> job;      // the result, in depth-first order
    std::vector<double> low;                  // MIN: region_row per region
    std::vector<ValueRank> high;              // MAXLOC: region_row per region
    std::vector<std::int64_t> sums;           // SUM: `row` per region
    detail::BitWindow window[region_columns]; // this rank's, then the agreed windows
    int limbs[region_columns] = {};
    int bits = 62;
    std::size_t row = 0;
    std::size_t zero_count = 0; // rank 0's regions
    std::size_t zero_bytes = 0; // and their names' bytes

    // The slots of the double columns, from the agreed windows, for `ranks` ranks.
    void lay_out_sums(int ranks) {
        bits = detail::limb_bits(ranks);
        row = region_columns_at;
        for (std::size_t c = 0; c < region_columns; ++c) {
            limbs[c] = window[c].limbs(bits);
            row += static_cast<std::size_t>(limbs[c]) + 1;
        }
    }
    std::size_t column_at(std::size_t c) const {
        std::size_t at = region_columns_at;
        for (std::size_t k = 0; k < c; ++k) {
            at += static_cast<std::size_t>(limbs[k]) + 1;
        }
        return at;
    }

    // Rank 0 packs its tree: per region its parent (no_parent for none) and its name's length,
    // eight bytes each, then every name.
    void pack_tree() {
        std::size_t at = 0;
        std::size_t bytes_at = 16 * local.size();
        for (const detail::RunRegion& r : local) {
            const std::uint64_t fields[2] = {r.parent == SIZE_MAX ? no_parent : r.parent,
                                             r.name.size()};
            std::memcpy(tree.data() + at, fields, sizeof fields);
            at += sizeof fields;
            if (!r.name.empty()) {
                std::memcpy(tree.data() + bytes_at, r.name.data(), r.name.size());
            }
            bytes_at += r.name.size();
        }
    }

    // Adds the job region `name` under `up` (SIZE_MAX for none) and returns its place.
    std::size_t add(std::size_t up, std::string_view text) {
        parent.push_back(up);
        name.push_back(text);
        known.emplace(RegionKey{up, text}, parent.size() - 1);
        return parent.size() - 1;
    }

    // Rank 0's tree, read from `tree` on every rank; rank 0's own regions are its places.
    void read_tree(int rank) {
        parent.reserve(zero_count);
        name.reserve(zero_count);
        known.reserve(zero_count);
        const char* bytes = tree.data() + 16 * zero_count;
        for (std::size_t k = 0; k < zero_count; ++k) {
            std::uint64_t fields[2];
            std::memcpy(fields, tree.data() + 16 * k, sizeof fields);
            const std::size_t length = static_cast<std::size_t>(fields[1]);
            add(fields[0] == no_parent ? SIZE_MAX : static_cast<std::size_t>(fields[0]),
                std::string_view(bytes, length));
            bytes += length;
        }
        if (rank == 0) {
            for (std::size_t k = 0; k < local.size(); ++k) {
                index[k] = k;
            }
        }
    }

    // Places this rank's regions among rank 0's by path, and packs the paths rank 0 lacks:
    // per path its parent (a place, no_parent, or an ordinal marked by own_ordinal), its
    // name's length, its name. Ranks other than 0 only.
    void match(long long& names, long long& bytes) {
        std::size_t total = 0;
        std::uint64_t ordinal = 0;
        for (std::size_t k = 0; k < local.size(); ++k) {
            const detail::RunRegion& r = local[k];
            const std::uint64_t up = r.parent == SIZE_MAX ? no_parent : index[r.parent];
            if ((up & own_ordinal) == 0 || up == no_parent) {
                const auto found = known.find(RegionKey{up == no_parent ? SIZE_MAX : up, r.name});
                if (found != known.end()) {
                    index[k] = found->second;
                    continue;
                }
            }
            index[k] = own_ordinal | ordinal++;
            total += 16 + r.name.size();
        }
        sent.resize(total);
        std::size_t at = 0;
        for (std::size_t k = 0; k < local.size(); ++k) {
            if ((index[k] & own_ordinal) == 0) {
                continue;
            }
            const detail::RunRegion& r = local[k];
            const std::uint64_t fields[2] = {r.parent == SIZE_MAX ? no_parent : index[r.parent],
                                             r.name.size()};
            std::memcpy(sent.data() + at, fields, sizeof fields);
            at += sizeof fields;
            if (!r.name.empty()) {
                std::memcpy(sent.data() + at, r.name.data(), r.name.size());
            }
            at += r.name.size();
        }
        names = static_cast<long long>(ordinal);
        bytes = static_cast<long long>(total);
    }

    // Appends every rank's paths rank 0 lacks, in rank order, each once (a path another rank
    // brought first is that rank's), and places this rank's among them. `counts` and `displs`
    // say where each rank's lie in `received`.
    void append_unmatched(const std::vector<int>& counts, const std::vector<int>& displs,
                          int rank) {
        std::vector<std::size_t> places; // of one rank's ordinals
        std::vector<std::size_t> mine;
        for (std::size_t from = 0; from < counts.size(); ++from) {
            places.clear();
            const char* at = received.data() + displs[from];
            const char* const end = at + counts[from];
            while (at < end) {
                std::uint64_t fields[2];
                std::memcpy(fields, at, sizeof fields);
                at += sizeof fields;
                const std::string_view text(at, static_cast<std::size_t>(fields[1]));
                at += fields[1];
                const std::size_t up =
                    fields[0] == no_parent ? SIZE_MAX
                    : (fields[0] & own_ordinal) != 0
                        ? places[static_cast<std::size_t>(fields[0] & ~own_ordinal)]
                        : static_cast<std::size_t>(fields[0]);
                const auto found = known.find(RegionKey{up, text});
                places.push_back(found != known.end() ? found->second : add(up, text));
            }
            if (static_cast<int>(from) == rank) {
                mine = places;
            }
        }
        for (std::uint64_t& k : index) {
            if ((k & own_ordinal) != 0) {
                k = mine[static_cast<std::size_t>(k & ~own_ordinal)];
            }
        }
    }

    // The result: the job's regions as a tree in depth-first order, siblings in the order of
    // their places (rank 0's order, then the others' in rank order), each with its whole
    // path; then this rank's regions' places in it, and the figures sized to it.
    void lay_out_result(int rank) {
        const std::size_t count = parent.size();
        std::vector<std::size_t> first(count, SIZE_MAX), last(count, SIZE_MAX),
            next(count, SIZE_MAX);
        std::size_t top_first = SIZE_MAX, top_last = SIZE_MAX;
        for (std::size_t j = 0; j < count; ++j) {
            std::size_t& head = parent[j] == SIZE_MAX ? top_first : first[parent[j]];
            std::size_t& tail = parent[j] == SIZE_MAX ? top_last : last[parent[j]];
            if (tail == SIZE_MAX) {
                head = j;
            } else {
                next[tail] = j;
            }
            tail = j;
        }
        order.assign(count, SIZE_MAX);
        job.resize(count);
        std::vector<std::size_t> stack;
        stack.reserve(count);
        std::size_t placed = 0;
        for (std::size_t top = top_first; top != SIZE_MAX; top = next[top]) {
            stack.push_back(top);
            while (!stack.empty()) {
                const std::size_t j = stack.back();
                stack.pop_back();
                order[j] = placed;
                JobSummary::Region& out = job[placed++];
                if (parent[j] != SIZE_MAX) {
                    const std::vector<std::string>& above = job[order[parent[j]]].path;
                    out.path.reserve(above.size() + 1);
                    out.path.assign(above.begin(), above.end());
                }
                out.path.emplace_back(name[j]);
                // The children go on the stack last first, so that the first comes off first.
                const std::size_t below = stack.size();
                for (std::size_t c = first[j]; c != SIZE_MAX; c = next[c]) {
                    stack.push_back(c);
                }
                std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(below), stack.end());
            }
        }
        for (std::uint64_t& k : index) {
            k = order[static_cast<std::size_t>(k)];
        }
        low.assign(region_row * count, inf);
        high.assign(region_row * count, ValueRank{-inf, no_rank});
        sums.assign(row * count, 0);
        put_figures(rank);
    }

    // Writes this rank's figures into its regions' slots: none where it lacks a path, no time
    // where it has no timed call, no resident change where it left no call (the first call of
    // a region open now), and no figure for a NaN.
    void put_figures(int rank) {
        for (std::size_t k = 0; k < local.size(); ++k) {
            const detail::RunRegion& r = local[k];
            const std::size_t p = static_cast<std::size_t>(index[k]);
            const bool timed = r.untimed < r.calls;
            const double nan = std::numeric_limits<double>::quiet_NaN();
            const double values[region_row] = {static_cast<double>(r.calls),
                                               timed ? static_cast<double>(r.total_us) : nan,
                                               timed ? static_cast<double>(r.self_us) : nan,
                                               r.calls > 0 ? r.resident_change_kib : nan,
                                               r.peak_kib,
                                               r.limit_share};
            for (std::size_t f = 0; f < region_row; ++f) {
                low[p * region_row + f] = min_entry(values[f]);
                high[p * region_row + f] = max_entry(values[f], rank);
            }
            std::int64_t* slot = sums.data() + p * row;
            detail::to_limbs(static_cast<std::int64_t>(r.calls), slot + region_calls_at);
            if (timed) {
                detail::to_limbs(r.total_us, slot + region_total_at);
                detail::to_limbs(r.self_us, slot + region_self_at);
            }
            slot[region_has_at] = 1;
            slot[region_timed_at] = timed ? 1 : 0;
            slot[region_untimed_at] = static_cast<std::int64_t>(r.untimed);
            slot[region_open_at] = r.open ? 1 : 0;
            for (std::size_t c = 0; c < region_columns; ++c) {
                const double value = values[rf_resident + c];
                std::int64_t* at = slot + column_at(c);
                if (std::isfinite(value)) {
                    detail::to_limbs(value, window[c].scale(), limbs[c], bits, at);
                }
                at[limbs[c]] = std::isnan(value) ? 0 : 1;
            }
        }
    }
};

// The members of the JobSummary being gathered.
struct Gathered {
    int& processes;
    int& nodes;
    std::vector<JobSummary::Checkpoint>& checkpoints;
    std::vector<JobSummary::Phase>& phases;
    JobSummary::Spread& peak;
    bool& peak_log;
    bool& limits;
    std::vector<JobSummary::Region>& regions;
    JobSummary::Spread& own;
};

void split_by_shared_memory(MPI_Comm comm, OwnedComm& node) {
    require_mpi_running();
    require_intracommunicator(comm);
    int rank = 0;
    check(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    check(MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, node.out()),
          "MPI_Comm_split_type");
}

// One gather on this rank, from its first collective to the result: the run read, the node
// it belongs to, its buffers and what the ranks agreed. Its steps below run in this order on
// every rank; each ends in a collective that settles whether every rank may go on.
struct Gathering {
    const detail::RunView& run;
    MPI_Comm comm;
    int rank = 0;
    int size = 0;
    bool memory_ok = true;
    int leader = -1; // the lowest comm rank of this rank's node_comm
    OwnedComm by_leader{MPI_COMM_NULL};
    bool node_ok = false;
    bool phases_ok = true;
    bool regions_ok = true;
    bool with_regions = false; // some rank has a region
    std::size_t count = 0;
    std::vector<Buffers> holder; // the checkpoints' buffers; empty if they could not be had
    PhaseBuffers f;
    RegionBuffers regions;
    std::size_t zero_phases = 0; // rank 0's phases
    long long names = 0;         // the phases no rank 0 phase matches, over all ranks

    Gathering(const detail::RunView& r, MPI_Comm c, bool ready)
        : run(r), comm(c), memory_ok(ready) {
        check(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
        check(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    }
    Buffers& b() { return holder.front(); }
};

// The nodes: ranks are grouped by the lowest comm rank of their node_comm. The grouping is
// checked against node_comm and carried out on `comm` alone, so that a node_comm reaching
// outside `comm` is never communicated on.
void find_nodes(Gathering& g, MPI_Comm node_comm) {
    try {
        g.leader = node_leader(g.comm, node_comm);
    } catch (const std::bad_alloc&) {
        g.memory_ok = false;
    }
    check(
        MPI_Comm_split(g.comm, g.leader < 0 ? MPI_UNDEFINED : g.leader, g.rank, g.by_leader.out()),
        "MPI_Comm_split");
    g.node_ok = g.leader >= 0 && same_members(node_comm, g.by_leader.get());
}

// Everything this rank needs, sized by its own checkpoints and phases, and its figures laid
// out; if the ranks disagree on their number, they all throw at the agreement and nothing is
// communicated from these buffers.
void lay_out(Gathering& g) {
    g.count = g.run.size();
    try {
        try {
            g.phases_ok = g.run.phases(g.f.local, true);
        } catch (const std::length_error&) {
            g.phases_ok = false; // a log beyond what the phases can count
        }
        g.regions_ok = g.run.regions(g.regions.local);
        g.regions.index.resize(g.regions.local.size());
        for (const detail::RunRegion& region : g.regions.local) {
            g.regions.window[region_resident].add(region.resident_change_kib);
            g.regions.window[region_peak].add(region.peak_kib);
            g.regions.window[region_share].add(region.limit_share);
            g.regions.zero_bytes += region.name.size();
        }
        g.f.index.resize(g.f.local.size());
        g.f.per_rank.resize(3 * static_cast<std::size_t>(g.size));
        g.f.counts.resize(static_cast<std::size_t>(g.size));
        g.f.displs.resize(static_cast<std::size_t>(g.size));
        g.holder.emplace_back(g.count);
        fill(g.b(), g.f, g.run, g.count, g.rank);
    } catch (const std::bad_alloc&) {
        g.holder.clear();
        g.memory_ok = false;
    }
}

// One reduction settles every reason to stop, so that all ranks throw alike or none does,
// and the windows of the exact sums.
SumLayout agree(Gathering& g) {
    const auto n_time = static_cast<long long>(g.run.time_count());
    Agreement agreed{};
    agreed.monitor_live = g.run.live() ? 1 : 0;
    agreed.memory_ok = g.memory_ok ? 1 : 0;
    agreed.logs_of_one_length = g.run.one_length() ? 1 : 0;
    agreed.nodes_partition = g.node_ok ? 1 : 0;
    agreed.count = n_time;
    agreed.minus_count = -n_time;
    agreed.peak_of_count = g.run.peak_of_count() ? 1 : 0;
    agreed.peak_log = g.run.keeps_peak() ? 1 : 0;
    agreed.minus_peak_log = -agreed.peak_log;
    agreed.phases_fit = g.phases_ok ? 1 : 0;
    const ColumnBits none[columns]{};
    agreed.set_columns(g.holder.empty() ? none : g.b().bits);
    agreed.regions_fit = g.regions_ok ? 1 : 0;
    agreed.minus_regions = -static_cast<long long>(g.regions.local.size());
    agreed.zero_regions = g.rank == 0 ? static_cast<long long>(g.regions.local.size()) : LLONG_MAX;
    agreed.zero_region_bytes =
        g.rank == 0 ? static_cast<long long>(g.regions.zero_bytes) : LLONG_MAX;
    for (std::size_t c = 0; c < region_columns; ++c) {
        agreed.region_lowest_bit[c] = g.regions.window[c].lowest;
        agreed.region_minus_highest_bit[c] = -g.regions.window[c].highest;
    }
    agreed.reduce(g.comm);
    agreed.throw_if_any_rank_stops();
    g.with_regions = agreed.minus_regions < 0;
    g.regions.zero_count = static_cast<std::size_t>(agreed.zero_regions);
    g.regions.zero_bytes = static_cast<std::size_t>(agreed.zero_region_bytes);
    for (std::size_t c = 0; c < region_columns; ++c) {
        g.regions.window[c] = {agreed.region_lowest_bit[c], -agreed.region_minus_highest_bit[c]};
    }
    g.regions.lay_out_sums(g.size);
    return SumLayout(agreed, g.size);
}

// Rank 0's message lengths, its number of phases and their names' lengths; the other ranks
// size their result strings and phase names to them, every rank its phase figures to rank
// 0's phases and its exact sums to the agreed windows. The MIN reduction of the figures that
// follows settles whether every rank could. Returns whether the texts travel packed in
// `pack`.
bool share_lengths(Gathering& g, const SumLayout& layout, std::vector<char>& pack) {
    Buffers& b = g.b();
    const std::size_t count = g.count;
    for (std::size_t at = 0; at < b.lengths.size(); at += max_chunk) {
        const std::size_t n = std::min(max_chunk, b.lengths.size() - at);
        check(MPI_Bcast(b.lengths.data() + at, static_cast<int>(n), MPI_UINT64_T, 0, g.comm),
              "MPI_Bcast");
    }
    g.zero_phases = count > 0 ? static_cast<std::size_t>(b.lengths[count]) : 0;
    std::size_t text_bytes = 0; // rank 0's messages and phase names
    for (std::size_t i = 0; i < count; ++i) {
        text_bytes += static_cast<std::size_t>(b.lengths[i]);
    }
    for (std::size_t k = 0; k < g.zero_phases; ++k) {
        text_bytes += static_cast<std::size_t>(b.lengths[count + 1 + k]);
    }
    const bool packed = text_bytes <= pack_limit;
    try {
        if (packed) {
            pack.resize(text_bytes);
        }
        if (g.rank != 0) {
            for (std::size_t i = 0; i < count; ++i) {
                b.result[i].message.resize(static_cast<std::size_t>(b.lengths[i]));
            }
            g.f.job.resize(g.zero_phases);
            for (std::size_t k = 0; k < g.zero_phases; ++k) {
                g.f.job[k].message.resize(static_cast<std::size_t>(b.lengths[count + 1 + k]));
            }
        }
        g.f.size_figures(g.zero_phases, g.rank);
        b.sums.resize(layout.size(count));
        b.node_sums.resize(count * layout.node_row);
        put_sums(b, layout, count, g.rank == g.leader);
    } catch (const std::bad_alloc&) {
        b.low[count * row_size + 1] = 0;
    }
    return packed;
}

// The checkpoints' figures: MIN (with the flag "my buffers are in place"), MAXLOC, the exact
// sums over the job and over each node, then each node's largest sums and the node of the
// fullest rank.
void reduce_figures(Gathering& g, const SumLayout& layout) {
    Buffers& b = g.b();
    const std::size_t count = g.count;
    allreduce(b.low, MPI_DOUBLE, MPI_MIN, g.comm);
    if (b.low[count * row_size + 1] == 0) {
        throw std::bad_alloc();
    }
    allreduce(b.high, MPI_DOUBLE_INT, MPI_MAXLOC, g.comm); // ties go to the lowest rank
    allreduce(b.sums, MPI_INT64_T, MPI_SUM, g.comm);
    allreduce(b.node_sums, MPI_INT64_T, MPI_SUM, g.by_leader.get());
    // This rank's node, numbered in the order of the nodes' lowest ranks: its leader counts
    // the leaders below it (rank 0 of `by_leader`, which is split by rank) and tells its node.
    int node_number = 0;
    const int is_leader = g.rank == g.leader ? 1 : 0;
    check(MPI_Exscan(&is_leader, &node_number, 1, MPI_INT, MPI_SUM, g.comm), "MPI_Exscan");
    if (g.rank == 0) {
        node_number = 0; // MPI_Exscan leaves rank 0's result undefined
    }
    check(MPI_Bcast(&node_number, 1, MPI_INT, 0, g.by_leader.get()), "MPI_Bcast");
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t* node = b.node_sums.data() + i * layout.node_row;
        double* row = b.node.data() + i * node_figures;
        row[node_resident] = layout.node_sum(node + layout.column[resident_kib].node_at,
                                             layout.column[resident_kib]);
        row[node_peak] =
            layout.node_sum(node + layout.column[peak_kib].node_at, layout.column[peak_kib]);
        row[share_node] = b.high[i * row_size + limit_share].rank == g.rank
                              ? static_cast<double>(node_number)
                              : -1;
    }
    allreduce(b.node, MPI_DOUBLE, MPI_MAX, g.comm);
}

// The names no rank 0 phase matches, from every rank, each once, in rank order.
void gather_phase_names(Gathering& g) {
    PhaseBuffers& f = g.f;
    long long* mine = f.per_rank.data() + 3 * static_cast<std::size_t>(g.rank);
    mine[1] = 0;
    mine[2] = 0;
    mine[0] = g.rank == 0 || match_phases(f, mine[1], mine[2]) ? 1 : 0;
    check(
        MPI_Allgather(MPI_IN_PLACE, 3, MPI_LONG_LONG, f.per_rank.data(), 3, MPI_LONG_LONG, g.comm),
        "MPI_Allgather");
    long long bytes = 0;
    bool all_matched = true;
    for (int r = 0; r < g.size; ++r) {
        const long long* theirs = f.per_rank.data() + 3 * static_cast<std::size_t>(r);
        all_matched = all_matched && theirs[0] == 1;
        g.names += theirs[1];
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
    if (g.names == 0) {
        return;
    }
    int room = 1;
    try {
        f.received.resize(static_cast<std::size_t>(bytes));
        f.job.reserve(g.zero_phases + static_cast<std::size_t>(g.names));
        f.size_figures(g.zero_phases + static_cast<std::size_t>(g.names), g.rank);
    } catch (const std::bad_alloc&) {
        room = 0;
    }
    check(MPI_Allreduce(MPI_IN_PLACE, &room, 1, MPI_INT, MPI_MIN, g.comm), "MPI_Allreduce");
    if (room == 0) {
        throw std::bad_alloc();
    }
    check(MPI_Allgatherv(f.sent.data(), static_cast<int>(mine[2]), MPI_BYTE, f.received.data(),
                         f.counts.data(), f.displs.data(), MPI_BYTE, g.comm),
          "MPI_Allgatherv");
}

// The phases' figures: MIN (with the flag "my phases are in place"), MAXLOC, exact sums.
void reduce_phases(Gathering& g) {
    PhaseBuffers& f = g.f;
    const std::size_t figures_at = f.low.size() - 1;
    f.low[figures_at] = g.names == 0 || append_unmatched(f) ? 1 : 0;
    if (f.low[figures_at] == 1) {
        f.put_figures(g.rank);
    }
    allreduce(f.low, MPI_DOUBLE, MPI_MIN, g.comm);
    if (f.low[figures_at] == 0) {
        throw std::bad_alloc();
    }
    allreduce(f.high, MPI_DOUBLE_INT, MPI_MAXLOC, g.comm);
    allreduce(f.sums, MPI_INT64_T, MPI_SUM, g.comm);
}

// The room for rank 0's tree of regions, whose size the agreement gave; the MIN reduction of
// the figures settles whether every rank had it. Rank 0 packs its tree there.
void size_region_tree(Gathering& g) {
    if (!g.with_regions) {
        return;
    }
    try {
        g.regions.tree.resize(16 * g.regions.zero_count + g.regions.zero_bytes);
        if (g.rank == 0) {
            g.regions.pack_tree();
        }
    } catch (const std::exception&) { // std::bad_alloc, or std::length_error
        g.b().low[g.count * row_size + 1] = 0;
    }
}

// The regions, where some rank has one: rank 0's tree to every rank, the paths it lacks from
// the ranks that have them (as the phases' names), the union laid out as one tree, a MIN of
// the flag "my regions are in place", then its figures: MIN, MAXLOC, exact sums. The per-rank
// counts of the phases serve again.
void gather_regions(Gathering& g) {
    if (!g.with_regions) {
        return;
    }
    RegionBuffers& r = g.regions;
    PhaseBuffers& f = g.f;
    for (std::size_t at = 0; at < r.tree.size(); at += max_chunk) {
        const std::size_t n = std::min(max_chunk, r.tree.size() - at);
        check(MPI_Bcast(r.tree.data() + at, static_cast<int>(n), MPI_BYTE, 0, g.comm), "MPI_Bcast");
    }
    long long* mine = f.per_rank.data() + 3 * static_cast<std::size_t>(g.rank);
    mine[0] = 1;
    mine[1] = 0;
    mine[2] = 0;
    try {
        r.read_tree(g.rank);
        if (g.rank != 0) {
            r.match(mine[1], mine[2]);
        }
    } catch (const std::exception&) { // std::bad_alloc, or std::length_error
        mine[0] = 0;
    }
    check(
        MPI_Allgather(MPI_IN_PLACE, 3, MPI_LONG_LONG, f.per_rank.data(), 3, MPI_LONG_LONG, g.comm),
        "MPI_Allgather");
    long long names = 0;
    long long bytes = 0;
    bool all_matched = true;
    for (int from = 0; from < g.size; ++from) {
        const long long* theirs = f.per_rank.data() + 3 * static_cast<std::size_t>(from);
        all_matched = all_matched && theirs[0] == 1;
        names += theirs[1];
        f.counts[static_cast<std::size_t>(from)] =
            static_cast<int>(std::min<long long>(theirs[2], INT_MAX));
        f.displs[static_cast<std::size_t>(from)] =
            static_cast<int>(std::min<long long>(bytes, INT_MAX));
        bytes += theirs[2];
    }
    if (!all_matched) {
        throw std::bad_alloc();
    }
    if (bytes > INT_MAX) {
        throw std::length_error("TALVEX::JobSummary::gather: the paths of the regions rank 0 "
                                "has not entered take more than 2 GiB");
    }
    if (names > 0) {
        int room = 1;
        try {
            r.received.resize(static_cast<std::size_t>(bytes));
            const std::size_t most = r.zero_count + static_cast<std::size_t>(names);
            r.parent.reserve(most);
            r.name.reserve(most);
            r.known.reserve(most);
        } catch (const std::exception&) {
            room = 0;
        }
        check(MPI_Allreduce(MPI_IN_PLACE, &room, 1, MPI_INT, MPI_MIN, g.comm), "MPI_Allreduce");
        if (room == 0) {
            throw std::bad_alloc();
        }
        check(MPI_Allgatherv(r.sent.data(), static_cast<int>(mine[2]), MPI_BYTE, r.received.data(),
                             f.counts.data(), f.displs.data(), MPI_BYTE, g.comm),
              "MPI_Allgatherv");
    }
    int ready = 1;
    try {
        if (names > 0) {
            r.append_unmatched(f.counts, f.displs, g.rank);
        }
        r.lay_out_result(g.rank);
    } catch (const std::exception&) { // std::bad_alloc, or std::length_error
        ready = 0;
    }
    check(MPI_Allreduce(MPI_IN_PLACE, &ready, 1, MPI_INT, MPI_MIN, g.comm), "MPI_Allreduce");
    if (ready == 0) {
        throw std::bad_alloc();
    }
    allreduce(r.low, MPI_DOUBLE, MPI_MIN, g.comm);
    allreduce(r.high, MPI_DOUBLE_INT, MPI_MAXLOC, g.comm);
    allreduce(r.sums, MPI_INT64_T, MPI_SUM, g.comm);
}

// The result, from the reduced buffers, which it takes over: nothing here allocates.
void write_result(Gathering& g, const SumLayout& layout, Gathered out) {
    Buffers& b = g.b();
    PhaseBuffers& f = g.f;
    const std::size_t count = g.count;
    const int size = g.size;
    const std::size_t peak_at = count * row_size;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const JobSummary::Spread no_figure{nan, nan, nan, nan, -1, size};
    const auto spread = [&](std::size_t row, std::size_t k, std::uint64_t unit) {
        const Column& col = layout.column[k];
        return spread_of(b.low[row * row_size + k], b.high[row * row_size + k],
                         b.sums.data() + row * layout.row + col.at, col, layout.bits, size, unit);
    };
    const bool with_peak = g.run.keeps_peak();
    out.processes = size;
    out.nodes = static_cast<int>(b.sums[layout.leaders_at(count)]);
    for (std::size_t i = 0; i < count; ++i) {
        JobSummary::Checkpoint& c = b.result[i];
        const std::size_t at = i * row_size;
        c.messages_agree = b.low[at + hash] == b.high[at + hash].value;
        c.from_start_ms = spread(i, from_start_us, 1000);
        c.this_ms = spread(i, this_us, 1000);
        c.size_kib = spread(i, size_kib, 1);
        c.resident_kib = spread(i, resident_kib, 1);
        const double* node = b.node.data() + i * node_figures;
        c.node_resident_kib_max = c.resident_kib.max_rank < 0 ? nan : node[node_resident];
        if (with_peak) {
            c.peak_kib = spread(i, peak_kib, 1);
            c.node_peak_kib_max = c.peak_kib.max_rank < 0 ? nan : node[node_peak];
        } else {
            c.peak_kib = no_figure;
            c.node_peak_kib_max = nan;
        }
        c.limit_share = spread(i, limit_share, 1);
        c.node_limit_share_max = node[cgroup_share] == -inf ? nan : node[cgroup_share];
        c.limit_share_max_node =
            c.limit_share.max_rank < 0 ? -1 : static_cast<int>(node[share_node]);
    }
    for (std::size_t k = 0; k < f.job.size(); ++k) {
        JobSummary::Phase& p = f.job[k];
        const std::int64_t* sums = f.sums.data() + k * phase_row;
        // The largest total of the ranks that entered the phase names its rank; the ranks that
        // never entered it count 0, which may be larger.
        ValueRank top = f.high[2 * k];
        if (sums[phase_entered] < size) {
            top.value = std::max(top.value, 0.0);
        }
        p.total_ms = spread_of(f.low[2 * k], top, sums, detail::int64_limbs, 0, 31,
                               sums[phase_present], size, 1000);
        std::int64_t calls[detail::int64_limbs];
        detail::to_limbs(sums[phase_calls], calls);
        p.calls = spread_of(f.low[2 * k + 1], f.high[2 * k + 1], calls, detail::int64_limbs, 0, 31,
                            size, size, 1);
        p.untimed = static_cast<std::uint64_t>(sums[phase_untimed]);
        // Where the totals are 0 or below, max / mean says nothing.
        p.imbalance = p.total_ms.mean > 0 ? p.total_ms.max / p.total_ms.mean : nan;
    }
    const std::int64_t* process_sums = b.sums.data() + layout.process_peak_at(count);
    out.peak = spread_of(b.low[peak_at], b.high[peak_at], process_sums, layout.column[process_peak],
                         layout.bits, size, 1);
    out.own = spread_of(b.low[peak_at + 2], b.high[peak_at + 1],
                        b.sums.data() + layout.process_own_at(count), layout.column[process_own],
                        layout.bits, size, 1000);
    out.peak_log = with_peak;
    out.limits = false;
    for (const JobSummary::Checkpoint& c : b.result) {
        out.limits = out.limits || c.limit_share.max_rank >= 0;
    }
    RegionBuffers& r = g.regions;
    for (std::size_t p = 0; p < r.job.size(); ++p) {
        JobSummary::Region& region = r.job[p];
        const double* low = r.low.data() + p * region_row;
        const ValueRank* high = r.high.data() + p * region_row;
        const std::int64_t* sums = r.sums.data() + p * r.row;
        const auto whole = [&](std::size_t k, std::size_t at, std::size_t present,
                               std::uint64_t unit) {
            return spread_of(low[k], high[k], sums + at, detail::int64_limbs, 0, 31, sums[present],
                             size, unit);
        };
        const auto column = [&](std::size_t c) {
            const std::size_t at = r.column_at(c);
            return spread_of(low[rf_resident + c], high[rf_resident + c], sums + at, r.limbs[c],
                             r.window[c].scale(), r.bits,
                             sums[at + static_cast<std::size_t>(r.limbs[c])], size, 1);
        };
        region.calls = whole(rf_calls, region_calls_at, region_has_at, 1);
        region.total_ms = whole(rf_total, region_total_at, region_timed_at, 1000);
        region.self_ms = whole(rf_self, region_self_at, region_timed_at, 1000);
        region.resident_change_kib = column(region_resident);
        region.peak_kib = column(region_peak);
        region.limit_share = column(region_share);
        region.untimed = static_cast<std::uint64_t>(sums[region_untimed_at]);
        region.open = static_cast<int>(sums[region_open_at]);
        region.imbalance =
            region.total_ms.mean > 0 ? region.total_ms.max / region.total_ms.mean : nan;
    }
    out.checkpoints = std::move(b.result);
    out.phases = std::move(f.job);
    out.regions = std::move(r.job);
}

// The gather, step by step; every step's collectives run on every rank alike.
void gather_into(Gathered out, const detail::RunView& run, MPI_Comm comm, MPI_Comm node_comm,
                 bool ready) {
    require_mpi_running();
    require_intracommunicator(comm);
    Gathering g(run, comm, ready);
    find_nodes(g, node_comm);
    lay_out(g);
    const SumLayout layout = agree(g);
    std::vector<char> pack;
    const bool packed = share_lengths(g, layout, pack);
    size_region_tree(g);
    reduce_figures(g, layout);
    // Rank 0's messages and phase names: packed into one buffer when they are short, else
    // straight into the strings.
    if (packed) {
        broadcast_packed(pack, g.b().result, g.f.job, g.rank, comm);
    } else {
        broadcast_strings(g.b(), g.b().result, &JobSummary::Checkpoint::message, comm);
        broadcast_strings(g.b(), g.f.job, &JobSummary::Phase::message, comm);
    }
    gather_phase_names(g);
    reduce_phases(g);
    gather_regions(g);
    write_result(g, layout, out);
}

} // namespace

void detail::JobData::gather(JobSummary& job, const RunView& run, MPI_Comm comm,
                             const MPI_Comm* node_comm, bool ready) {
    const Gathered out{job.m_processes,         job.m_nodes,    job.m_checkpoints, job.m_phases,
                       job.m_peak_resident_kib, job.m_peak_log, job.m_limits,      job.m_regions,
                       job.m_own_total_ms};
    if (node_comm != nullptr) {
        gather_into(out, run, comm, *node_comm, ready);
        return;
    }
    OwnedComm node(MPI_COMM_NULL);
    split_by_shared_memory(comm, node);
    gather_into(out, run, comm, node.get(), ready);
}

namespace {

JobSummary gather_run(const detail::RunView& run, MPI_Comm comm, const MPI_Comm* node_comm) {
    JobSummary job = detail::JobData::empty();
    detail::JobData::gather(job, run, comm, node_comm);
    return job;
}

} // namespace

JobSummary JobSummary::gather(const ExecMon& mon, MPI_Comm comm) {
    return gather_run(detail::LogsRun(mon, nullptr), comm, nullptr);
}

JobSummary JobSummary::gather(const ExecMon& mon, MPI_Comm comm, MPI_Comm node_comm) {
    return gather_run(detail::LogsRun(mon, nullptr), comm, &node_comm);
}

JobSummary JobSummary::gather(const ExecMon& mon, const PeakUsage& peak, MPI_Comm comm) {
    return gather_run(detail::LogsRun(mon, &peak), comm, nullptr);
}

JobSummary JobSummary::gather(const ExecMon& mon, const PeakUsage& peak, MPI_Comm comm,
                              MPI_Comm node_comm) {
    return gather_run(detail::LogsRun(mon, &peak), comm, &node_comm);
}

JobSummary JobSummary::gather(const Monitor& mon, MPI_Comm comm) {
    return gather_run(detail::MonitorRun(mon), comm, nullptr);
}

JobSummary JobSummary::gather(const Monitor& mon, MPI_Comm comm, MPI_Comm node_comm) {
    return gather_run(detail::MonitorRun(mon), comm, &node_comm);
}

} // namespace TALVEX
