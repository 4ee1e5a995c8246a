#include <TALVEX/Version.hpp>

#define TALVEX_TEXT(x) #x
#define TALVEX_VERSION_TEXT(major, minor, patch)                                                   \
    TALVEX_TEXT(major) "." TALVEX_TEXT(minor) "." TALVEX_TEXT(patch)

namespace TALVEX {

const char* version() noexcept {
    // The headers' numbers as this library was built with them; CMake checks that they are the
    // project's version.
    return TALVEX_VERSION_TEXT(TALVEX_VERSION_MAJOR, TALVEX_VERSION_MINOR, TALVEX_VERSION_PATCH);
}

} // namespace TALVEX
