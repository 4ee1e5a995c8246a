// A small batch job watched by an ExecMon: it generates records, sorts them, builds an index
// by group, aggregates per group and frees its buffers, printing each checkpoint as it goes and
// the summary at the end.
//
// Usage: talvex_pipeline [record-count]   (default 4000000)
#include <TALVEX/ExecMon.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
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

// The record count from the command line: digits only, from 1 to max_count.
std::optional<std::size_t> parse_count(std::string_view text) {
    std::uint64_t count = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size() || count == 0 || count > max_count) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(count);
}

} // namespace

int main(int argc, char** argv) {
    std::size_t count = 4000000;
    if (argc > 2 || (argc == 2 && !parse_count(argv[1]))) {
        std::cerr << "usage: " << argv[0] << " [record-count]   (1 to " << max_count << ", default "
                  << count << ")\n";
        return 2;
    }
    if (argc == 2) {
        count = *parse_count(argv[1]);
    }
    constexpr std::uint32_t groups = 1000;

    TALVEX::ExecMon mon("start", now());

    std::vector<Record> records;
    records.reserve(count);
    std::mt19937_64 rng(20261222);
    std::uniform_real_distribution<double> value(0.0, 100.0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t key = rng();
        records.push_back({key, value(rng), static_cast<std::uint32_t>(key % groups)});
    }
    std::cout << mon("generated " + std::to_string(count) + " records", now()) << '\n';

    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return a.key < b.key; });
    std::cout << mon("sorted by key", now()) << '\n';

    // Index: record positions ordered by group, then by value within the group.
    std::vector<std::uint32_t> by_group(records.size());
    std::iota(by_group.begin(), by_group.end(), 0U);
    std::stable_sort(by_group.begin(), by_group.end(), [&](std::uint32_t a, std::uint32_t b) {
        return records[a].group != records[b].group ? records[a].group < records[b].group
                                                    : records[a].value < records[b].value;
    });
    std::cout << mon("indexed by group", now()) << '\n';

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
    std::cout << mon("aggregated " + std::to_string(median_by_group.size()) +
                         " groups, mean median " +
                         std::to_string(median_by_group.empty() ? 0.0
                                                                : total / median_by_group.size()),
                     now())
              << '\n';

    std::vector<std::uint32_t>().swap(by_group);
    std::vector<Record>().swap(records);
    std::cout << mon("freed buffers", now()) << "\n\n";

    std::cout << mon.summary();
    return 0;
}
