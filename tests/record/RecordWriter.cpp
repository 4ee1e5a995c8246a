// Writes the record of a monitor described on standard input, for a reader in another language
// to check. Each input line is one checkpoint, the first being checkpoint 0:
//
//     <stamp> <size KiB> <resident KiB> <message in hex, or "-" for an empty one>
//
// where <stamp> is microseconds after 2026-01-01 12:00:00, or "nat", "+inf" or "-inf" for the
// special stamps, and the figures are anything strtod reads ("0.1", "-0.0", "nan", "inf").
// Arguments are labels, each "<key in hex>:<value in hex>". The record goes to standard output.
#include <TALVEX/Record.hpp>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

std::string unhex(const std::string& hex) {
    std::string bytes;
    if (hex == "-") {
        return bytes;
    }
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

TALVEX::TimeKeeper::ptime stamp(const std::string& text) {
    using namespace boost::posix_time;
    if (text == "nat") {
        return ptime(not_a_date_time);
    }
    if (text == "+inf") {
        return ptime(pos_infin);
    }
    if (text == "-inf") {
        return ptime(neg_infin);
    }
    return ptime(boost::gregorian::date(2026, 1, 1), hours(12) + microseconds(std::stoll(text)));
}

} // namespace

int main(int argc, char** argv) {
    TALVEX::RecordLabels labels;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t colon = arg.find(':');
        labels.emplace_back(unhex(arg.substr(0, colon)), unhex(arg.substr(colon + 1)));
    }
    std::unique_ptr<TALVEX::ExecMon> mon;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string when, size, resident, message;
        if (!(fields >> when >> size >> resident >> message)) {
            std::cerr << "talvex_record_writer: bad input line: " << line << '\n';
            return 2;
        }
        const TALVEX::MemUsage::memusage figures(std::strtod(size.c_str(), nullptr),
                                                 std::strtod(resident.c_str(), nullptr));
        if (!mon) {
            mon = std::make_unique<TALVEX::ExecMon>(unhex(message), stamp(when), figures);
        } else {
            (*mon)(unhex(message), stamp(when), figures);
        }
    }
    if (!mon) {
        std::cerr << "talvex_record_writer: no checkpoints\n";
        return 2;
    }
    std::cout << TALVEX::record(*mon, labels);
    return 0;
}
