#ifndef TALVEX_VERSION_HPP
#define TALVEX_VERSION_HPP

#include <TALVEX/Export.hpp>

/// The version of the headers in use: a host compares it with version() to find headers and a
/// library of different releases.
#define TALVEX_VERSION_MAJOR 1
/// The minor version of the headers.
#define TALVEX_VERSION_MINOR 5
/// The patch version of the headers.
#define TALVEX_VERSION_PATCH 0

namespace TALVEX {

/// Returns the version of the library that is loaded, "MAJOR.MINOR.PATCH", a constant text.
/// It equals the headers' TALVEX_VERSION_* unless the program runs against another release.
/// Throws nothing.
[[nodiscard]] TALVEX_API const char* version() noexcept;

} // namespace TALVEX

#endif // TALVEX_VERSION_HPP
