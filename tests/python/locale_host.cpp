// A host for talvex-plot's tests: one ExecMon with supplied stamps and figures, printing each
// checkpoint as it goes and then the summary, under the global locale named by its argument.
// The grouping locales are built here, since machines often have only "C" and "POSIX".
//
// Usage: talvex_plot_locale_host c|de|fr|en_US|en_IN
#include <TALVEX/ExecMon.hpp>

#include <cstdint>
#include <iostream>
#include <locale>
#include <string>
#include <utility>

namespace {

class Punct : public std::numpunct<char> {
public:
    Punct(char sep, char point, std::string grouping)
        : m_sep(sep), m_point(point), m_grouping(std::move(grouping)) {}

protected:
    char do_decimal_point() const override { return m_point; }
    char do_thousands_sep() const override { return m_sep; }
    std::string do_grouping() const override { return m_grouping; }

private:
    char m_sep;
    char m_point;
    std::string m_grouping;
};

TALVEX::TimeKeeper::ptime at(std::int64_t micros) {
    using namespace boost::posix_time;
    return ptime(boost::gregorian::date(2026, 12, 22), hours(12) + microseconds(micros));
}

} // namespace

int main(int argc, char** argv) {
    const std::string style = argc == 2 ? argv[1] : "";
    std::locale loc = std::locale::classic();
    if (style == "de") {
        loc = std::locale(loc, new Punct('.', ',', "\3"));
    } else if (style == "fr") {
        loc = std::locale(loc, new Punct(' ', ',', "\3"));
    } else if (style == "en_US") {
        loc = std::locale(loc, new Punct(',', '.', "\3"));
    } else if (style == "en_IN") {
        loc = std::locale(loc, new Punct(',', '.', "\3\2"));
    } else if (style != "c") {
        std::cerr << "usage: " << argv[0] << " c|de|fr|en_US|en_IN\n";
        return 2;
    }
    std::locale::global(loc);

    // The figures the tests expect back: (size, resident) KiB after each step.
    TALVEX::ExecMon mon("start", at(0), {5736, 3368});
    std::cout << mon("read input", at(1234567), {164932, 12345}) << '\n';
    std::cout << mon("solve", at(2469134), {4474208, 1234.5}) << '\n';
    std::cout << mon("write $5 and $6", at(2470000), {4474208, 999999}) << '\n';
    std::cout << mon("free", at(3500001), {5868, 3624}) << '\n';
    std::cout << '\n' << mon.summary();
    return 0;
}
