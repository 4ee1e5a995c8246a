// A small batch job watched by a TALVEX::Monitor that keeps the peak of each step and follows
// the memory limit: it generates records, sorts them, builds an index by group, aggregates per
// group, serialises the records into a temporary buffer and frees its buffers, printing each
// checkpoint as it goes and the summaries at the end. The serialising step's buffer is gone
// before its checkpoint: only the peak sees it.
//
// With --record FILE the monitor also streams its record to FILE (Monitor::stream()): the head
// first, then before each step a begin line that names it, after it the step's checkpoint line,
// and last the end line, each flushed as it is written, so that a job that dies (killed, or out
// of memory under a limit) keeps every checkpoint before and the step it died in: talvex-plot
// names that step and how much of the limit the job used.
// --run ID adds the label `run` to the record, which tells repeated runs apart (talvex-plot
// takes records whose labels differ only in `rank` for ranks of one job). --slower STEP[:PCT]
// makes one step take PCT per cent (default 50, at most 1000) longer than it did, by waiting on
// a steady clock before its checkpoint: STEP is the first word of its message (generated,
// sorted, indexed, aggregated, serialised, freed). It is there to try out comparisons of runs
// on a known regression; STEP:0 is the same program run the same way, without the wait.
//
// Usage: talvex_pipeline [--record FILE] [--run ID] [--slower STEP[:PCT]] [record-count]
//        (record-count default 4000000)
#include <TALVEX/Monitor.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

struct Record {
    std::uint64_t key;
    double value;
    std::uint32_t group;
};

TALVEX::TimeKeeper::ptime now() {
    return boost::posix_time::microsec_clock::universal_time();
}

// Records are indexed with 32-bit positions.
constexpr std::uint64_t max_count = std::numeric_limits<std::uint32_t>::max();

// The step and per cent of --slower STEP[:PCT]; percent is 0 where the text is wrong.
std::string_view parse_slower(std::string_view text, unsigned& percent) {
    static constexpr std::string_view steps[] = {"generated",  "sorted",     "indexed",
                                                 "aggregated", "serialised", "freed"};
    const std::size_t colon = text.find(':');
    const std::string_view step = text.substr(0, colon);
    percent = 50;
    if (colon != std::string_view::npos) {
        const std::string_view digits = text.substr(colon + 1);
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), percent);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
            percent > 1000) {
            return {};
        }
    }
    if (std::find(std::begin(steps), std::end(steps), step) == std::end(steps)) {
        return {};
    }
    return step;
}

// The record count from the command line: digits only, from 1 to max_count.
std::optional<std::size_t> parse_count(std::string_view text) {
    std::uint64_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size() || count == 0 || count > max_count) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(count);
}

// A checksum of the bytes of `buf`, eight at a time.
std::uint64_t checksum(const std::vector<unsigned char>& buf) {
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at + 8 <= buf.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, buf.data() + at, 8);
        sum = (sum << 1 | sum >> 63) ^ word;
    }
    return sum;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t count = 4000000;
    std::optional<std::size_t> given_count;
    const char* record_path = nullptr;
    const char* run_id = nullptr;
    std::string_view slower;
    unsigned slower_percent = 0;
    bool good_args = true;
    for (int i = 1; i < argc && good_args; ++i) {
        if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc && !record_path) {
            record_path = argv[++i];
        } else if (std::strcmp(argv[i], "--run") == 0 && i + 1 < argc && !run_id) {
            run_id = argv[++i];
        } else if (std::strcmp(argv[i], "--slower") == 0 && i + 1 < argc && slower.empty()) {
            slower = parse_slower(argv[++i], slower_percent);
            good_args = !slower.empty();
        } else if (!given_count) {
            given_count = parse_count(argv[i]);
            good_args = given_count.has_value();
        } else {
            good_args = false;
        }
    }
    if (!good_args) {
        std::cerr << "usage: " << argv[0]
                  << " [--record FILE] [--run ID] [--slower STEP[:PCT]] [record-count]   (1 to "
                  << max_count << ", default " << count
                  << "; STEP: generated, sorted, indexed, aggregated, serialised or freed; PCT: "
                     "0 to 1000, default 50)\n";
        return 2;
    }
    if (given_count) {
        count = *given_count;
    }
    constexpr std::uint32_t groups = 1000;

    std::ofstream record;
    if (record_path) {
        record.open(record_path, std::ios::binary | std::ios::trunc);
        if (!record) {
            std::cerr << argv[0] << ": cannot write the record to " << record_path << '\n';
            return 1;
        }
    }

    // The peak of every step (the only each_step log of the process) and the memory limit.
    TALVEX::Monitor::Options options;
    options.peak = TALVEX::Monitor::Peak::each_step;
    options.limits = true;
    TALVEX::Monitor mon("start", now(), options);
    auto step_start = std::chrono::steady_clock::now();
    TALVEX::RecordLabels labels = {{"program", "talvex_pipeline"},
                                   {"records", std::to_string(count)}};
    if (run_id) {
        labels.emplace_back("run", run_id);
    }
    if (record_path) {
        mon.stream(record, labels); // the head and checkpoint 0 now, each line as it comes
    }
    // Before each step: the line that names it, in the record before the work starts.
    const auto begin = [&](const std::string& step) { mon.begin(step, now()); };
    const auto checkpoint = [&](std::string msg) {
        if (!slower.empty() && std::string_view(msg).substr(0, msg.find(' ')) == slower) {
            // Wait, without sleeping, for the share of the step's own time.
            const auto at = std::chrono::steady_clock::now();
            const auto until = at + (at - step_start) * slower_percent / 100;
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        const std::string text = mon(msg, now());
        step_start = std::chrono::steady_clock::now();
        std::cout << text << '\n';
    };

    begin("generating " + std::to_string(count) + " records");
    std::vector<Record> records;
    records.reserve(count);
    std::mt19937_64 rng(20261222);
    std::uniform_real_distribution<double> value(0.0, 100.0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t key = rng();
        records.push_back({key, value(rng), static_cast<std::uint32_t>(key % groups)});
    }
    checkpoint("generated " + std::to_string(count) + " records");

    begin("sorting by key");
    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return a.key < b.key; });
    checkpoint("sorted by key");

    // Index: record positions ordered by group, then by value within the group.
    begin("indexing by group");
    std::vector<std::uint32_t> by_group(records.size());
    std::iota(by_group.begin(), by_group.end(), 0U);
    std::stable_sort(by_group.begin(), by_group.end(), [&](std::uint32_t a, std::uint32_t b) {
        return records[a].group != records[b].group ? records[a].group < records[b].group
                                                    : records[a].value < records[b].value;
    });
    checkpoint("indexed by group");

    begin("aggregating by group");
    std::map<std::uint32_t, double> median_by_group;
    for (std::size_t begin = 0; begin < by_group.size();) {
        const std::uint32_t group = records[by_group[begin]].group;
        std::size_t end = begin;
        while (end < by_group.size() && records[by_group[end]].group == group) {
            ++end;
        }
        median_by_group[group] = records[by_group[begin + (end - begin) / 2]].value;
        begin = end;
    }
    double total = 0;
    for (const auto& [group, median] : median_by_group) {
        total += median;
    }
    checkpoint("aggregated " + std::to_string(median_by_group.size()) + " groups, mean median " +
               std::to_string(median_by_group.empty() ? 0.0 : total / median_by_group.size()));

    // The records in a wire format of 20 bytes each, in a buffer that lives within this step.
    begin("serialising " + std::to_string(count) + " records");
    std::uint64_t sum = 0;
    {
        std::vector<unsigned char> wire(records.size() * 20);
        unsigned char* at = wire.data();
        for (const Record& r : records) {
            std::memcpy(at, &r.key, 8);
            std::memcpy(at + 8, &r.value, 8);
            std::memcpy(at + 16, &r.group, 4);
            at += 20;
        }
        sum = checksum(wire);
    }
    char hex[17];
    const auto hex_end = std::to_chars(hex, hex + sizeof hex, sum, 16).ptr;
    checkpoint("serialised " + std::to_string(count) + " records, checksum " +
               std::string(hex, hex_end));

    begin("freeing buffers");
    std::vector<std::uint32_t>().swap(by_group);
    std::vector<Record>().swap(records);
    checkpoint("freed buffers");
    mon.end(now()); // the record's last line; the stream stops
    std::cout << '\n';

    std::cout << mon.summary();
    if (record_path && !mon.stream_ok()) {
        std::cerr << argv[0] << ": writing the record to " << record_path << " failed\n";
        return 1;
    }
    return 0;
}
