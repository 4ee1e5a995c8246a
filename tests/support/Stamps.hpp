#ifndef TALVEX_TESTS_STAMPS_HPP
#define TALVEX_TESTS_STAMPS_HPP

#include <TALVEX/TimeKeeper.hpp>

#include <cstdint>

namespace talvex_test {

/// 2026-01-01 12:00:00 plus `micros` microseconds (negative goes back).
inline TALVEX::TimeKeeper::ptime noon_plus(std::int64_t micros) {
    using namespace boost::posix_time;
    return ptime(boost::gregorian::date(2026, 1, 1), hours(12) + microseconds(micros));
}

} // namespace talvex_test

#endif
