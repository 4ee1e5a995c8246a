#include <TALVEX/JobSummary.hpp>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace TALVEX {

namespace {

// Every collective here runs on `comm` or on a communicator split from it, in the same order
// on every rank, and every rank decides to throw on the same reduced figures, so that no rank
// is ever left waiting in a collective call.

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

void broadcast(std::vector<char>& bytes, MPI_Comm comm) {
    for (std::size_t at = 0; at < bytes.size(); at += max_chunk) {
        const std::size_t n = std::min(max_chunk, bytes.size() - at);
        check(MPI_Bcast(bytes.data() + at, static_cast<int>(n), MPI_BYTE, 0, comm), "MPI_Bcast");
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

// The rank in `comm` of the lowest-ranked member of `node_comm`, or -1 if `node_comm` is null
// or holds a process outside `comm`. Local: it looks at the groups only.
int node_leader(MPI_Comm comm, MPI_Comm node_comm) {
    if (node_comm == MPI_COMM_NULL) {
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

double ms(const TimeKeeper::deltat& d) {
    return static_cast<double>(d.total_milliseconds());
}

double peak_resident_now() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    return static_cast<double>(usage.ru_maxrss); // KiB on Linux
}

// The figures of one rank, one row of `figures_per_checkpoint` per checkpoint, then the peak.
constexpr std::size_t figures_per_checkpoint = 4;

struct ValueRank {
    double value;
    int rank;
};

// Sends rank 0's `own` messages to every rank, packed as their lengths and then their bytes.
std::vector<std::string> broadcast_messages(const std::vector<std::string>& own, std::size_t count,
                                            MPI_Comm comm) {
    std::vector<std::uint64_t> lengths(count);
    std::vector<char> bytes;
    for (std::size_t i = 0; i < own.size(); ++i) {
        lengths[i] = own[i].size();
        bytes.insert(bytes.end(), own[i].begin(), own[i].end());
    }
    std::uint64_t total = bytes.size();
    check(MPI_Bcast(&total, 1, MPI_UINT64_T, 0, comm), "MPI_Bcast");
    bytes.resize(static_cast<std::size_t>(total));
    std::vector<char> head(count * sizeof(std::uint64_t));
    if (count > 0) {
        std::copy_n(reinterpret_cast<const char*>(lengths.data()), head.size(), head.data());
    }
    broadcast(head, comm);
    broadcast(bytes, comm);
    if (count > 0) {
        std::copy_n(head.data(), head.size(), reinterpret_cast<char*>(lengths.data()));
    }
    std::vector<std::string> messages(count);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto len = static_cast<std::size_t>(lengths[i]);
        messages[i].assign(bytes.data() + at, len);
        at += len;
    }
    return messages;
}

} // namespace

JobSummary JobSummary::gather(const ExecMon& mon, MPI_Comm comm) {
    require_mpi_running();
    int rank = 0;
    check(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    OwnedComm node(MPI_COMM_NULL);
    check(MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, rank, MPI_INFO_NULL, node.out()),
          "MPI_Comm_split_type");
    return gather(mon, comm, node.get());
}

JobSummary JobSummary::gather(const ExecMon& mon, MPI_Comm comm, MPI_Comm node_comm) {
    require_mpi_running();
    int rank = 0;
    int size = 0;
    check(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    check(MPI_Comm_size(comm, &size), "MPI_Comm_size");

    // The nodes: ranks are grouped by the lowest comm rank of their node_comm. The grouping is
    // checked against node_comm and carried out on `comm` alone, so that a node_comm reaching
    // outside `comm` is never communicated on.
    const int leader = node_leader(comm, node_comm);
    OwnedComm by_leader(MPI_COMM_NULL);
    check(MPI_Comm_split(comm, leader < 0 ? MPI_UNDEFINED : leader, rank, by_leader.out()),
          "MPI_Comm_split");
    const bool node_ok = leader >= 0 && same_members(node_comm, by_leader.get());

    // One reduction settles every reason to stop, so that all ranks throw alike or none does.
    const auto n_time = static_cast<long long>(mon.tk.size());
    const auto n_memory = static_cast<long long>(mon.mu.size());
    std::vector<long long> agree = {node_ok ? 1 : 0, n_time, -n_time, n_memory, -n_memory};
    allreduce(agree, MPI_LONG_LONG, MPI_MIN, comm);
    if (agree[0] == 0) {
        throw std::invalid_argument(
            "TALVEX::JobSummary::gather: node_comm does not partition comm: on some rank it is "
            "null, holds a process outside comm, or differs from its members' node_comm");
    }
    const long long fewest = std::min(agree[1], agree[3]);
    const long long most = -std::min(agree[2], agree[4]);
    if (fewest != most) {
        throw std::runtime_error("TALVEX::JobSummary::gather: the ranks hold different numbers "
                                 "of checkpoints: smallest " +
                                 std::to_string(fewest) + ", largest " + std::to_string(most));
    }
    const auto count = static_cast<std::size_t>(fewest);

    // This rank's figures: four per checkpoint, then the peak resident set.
    const std::size_t n_figures = count * figures_per_checkpoint + 1;
    std::vector<double> mine(n_figures);
    std::vector<double> node_resident(count);
    std::vector<std::string> own_messages; // rank 0's, to broadcast
    if (rank == 0) {
        own_messages.reserve(count);
    }
    TimeKeeper::ptime first{};
    TimeKeeper::ptime previous{};
    for (std::size_t i = 0; i < count; ++i) {
        const auto ind = static_cast<std::int32_t>(i);
        TimeKeeper::event event = mon.tk[ind];
        const TimeKeeper::ptime stamp = event.first;
        const MemUsage::memusage figures = mon.mu[ind].first;
        if (rank == 0) {
            own_messages.push_back(std::move(event.second));
        }
        if (i == 0) {
            first = previous = stamp;
        }
        double* row = mine.data() + i * figures_per_checkpoint;
        row[0] = ms(stamp - first);
        row[1] = ms(stamp - previous);
        row[2] = figures.first;
        row[3] = figures.second;
        node_resident[i] = figures.second;
        previous = stamp;
    }
    mine.back() = peak_resident_now();

    std::vector<double> mins = mine;
    std::vector<double> sums = mine;
    sums.push_back(rank == leader ? 1.0 : 0.0); // counts the nodes
    std::vector<ValueRank> maxes(n_figures);
    for (std::size_t i = 0; i < n_figures; ++i) {
        maxes[i] = {mine[i], rank};
    }
    allreduce(mins, MPI_DOUBLE, MPI_MIN, comm);
    allreduce(sums, MPI_DOUBLE, MPI_SUM, comm);
    allreduce(maxes, MPI_DOUBLE_INT, MPI_MAXLOC, comm); // ties go to the lowest rank
    allreduce(node_resident, MPI_DOUBLE, MPI_SUM, by_leader.get());
    allreduce(node_resident, MPI_DOUBLE, MPI_MAX, comm);
    std::vector<std::string> messages = broadcast_messages(own_messages, count, comm);

    const auto spread = [&](std::size_t i) {
        return Spread{mins[i], sums[i] / size, maxes[i].value, sums[i], maxes[i].rank};
    };
    JobSummary job;
    job.m_processes = size;
    job.m_nodes = static_cast<int>(sums.back());
    job.m_checkpoints.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t row = i * figures_per_checkpoint;
        job.m_checkpoints.push_back(Checkpoint{std::move(messages[i]), spread(row), spread(row + 1),
                                               spread(row + 2), spread(row + 3), node_resident[i]});
    }
    job.m_peak_resident_kib = spread(n_figures - 1);
    return job;
}

namespace {

// Numbers are written as the core's reports write them: counts of milliseconds as integers,
// everything else as a default stream writes a double, in the global locale.
class Line {
public:
    Line() { m_out.exceptions(std::ios::badbit | std::ios::failbit); }

    Line& operator<<(const char* text) {
        m_out << text;
        return *this;
    }
    Line& operator<<(const std::string& text) {
        m_out << text;
        return *this;
    }
    Line& operator<<(int value) {
        m_out << value;
        return *this;
    }
    Line& operator<<(double value) {
        m_out << value;
        return *this;
    }
    Line& ms(double value) {
        m_out << static_cast<long long>(value);
        return *this;
    }
    std::string str() const { return m_out.str(); }

private:
    std::ostringstream m_out;
};

void spread_ms(Line& out, const JobSummary::Spread& s) {
    out.ms(s.min) << "/" << s.mean << "/";
    out.ms(s.max);
}

void spread_kib(Line& out, const JobSummary::Spread& s) {
    out << s.min << "/" << s.mean << "/" << s.max << "K (rank " << s.max_rank << ")";
}

} // namespace

std::string JobSummary::text() const {
    Line out;
    out << "Job summary: " << m_processes << (m_processes == 1 ? " process" : " processes")
        << " on " << m_nodes << (m_nodes == 1 ? " node" : " nodes") << "\n"
        << "Per process min/mean/max; (rank r) holds the max, the lowest such rank.\n";
    for (const Checkpoint& c : m_checkpoints) {
        out << "TICK: ";
        spread_ms(out, c.from_start_ms);
        out << " ms (this: ";
        spread_ms(out, c.this_ms);
        out << " ms, slowest rank " << c.this_ms.max_rank << ") " << c.message << "\n"
            << "MEM: res=";
        spread_kib(out, c.resident_kib);
        out << ", size=";
        spread_kib(out, c.size_kib);
        out << ", job: res=" << c.resident_kib.sum << "K, size=" << c.size_kib.sum
            << "K, fullest node: res=" << c.node_resident_kib_max << "K " << c.message << "\n";
    }
    out << "Peak resident: ";
    spread_kib(out, m_peak_resident_kib);
    out << ", job: " << m_peak_resident_kib.sum << "K\n";
    return out.str();
}

} // namespace TALVEX
