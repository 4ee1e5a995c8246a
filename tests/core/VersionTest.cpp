#include <TALVEX/Version.hpp>
#include <TALVEX/talvex.h>

#include <gtest/gtest.h>

#include <string>

// The loaded library, the headers and the project's own version all say the same release.
TEST(Version, LibraryHeadersAndProjectAgree) {
    const std::string headers = std::to_string(TALVEX_VERSION_MAJOR) + "." +
                                std::to_string(TALVEX_VERSION_MINOR) + "." +
                                std::to_string(TALVEX_VERSION_PATCH);
    EXPECT_EQ(TALVEX::version(), headers);
    EXPECT_EQ(TALVEX::version(), std::string(TALVEX_TEST_PROJECT_VERSION));
    EXPECT_STREQ(talvex_version(), TALVEX::version());
}
