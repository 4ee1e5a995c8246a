// Figures under page sizes other than this machine's. This binary interposes sysconf(): the
// library asks the dynamic linker for it, so the definition here answers instead of the C
// library's, and forwards every other question to it.
#include <TALVEX/MemUsage.hpp>

#include "support/FakeProc.hpp"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

extern "C" long __sysconf(int name); // the C library's own definition

namespace {
bool g_fake_page_size = false;
long g_page_size = 0;
} // namespace

// Not instrumented: sanitizer runtimes ask for the page size before they are initialised.
extern "C" __attribute__((no_sanitize_thread, no_sanitize_address)) long
sysconf(int name) noexcept {
    if (name == _SC_PAGESIZE && g_fake_page_size) {
        return g_page_size;
    }
    return __sysconf(name);
}

namespace {

using talvex_test::FakeStatmTest;

using PageSize = FakeStatmTest;

TEST_F(PageSize, FiguresScaleWithWholeKibibytesPerPage) {
    struct Case {
        long page_size;
        const char* figures;
        const char* size_and_res; // as checkpoint 0 of a MemUsage reports them
    };
    const Case cases[] = {
        {4096, "800 480 120", "size=800K, res=480K"},
        {65536, "12800 7680 1920", "size=12800K, res=7680K"},
        {16384, "3200 1920 480", "size=3200K, res=1920K"},
        {1536, "200 120 30", "size=200K, res=120K"},
        {1024, "200 120 30", "size=200K, res=120K"},
        {1023, "0 0 0", "size=0K, res=0K"},
        {512, "0 0 0", "size=0K, res=0K"},
        {-1, "0 0 0", "size=0K, res=0K"}, // sysconf failed
    };
    for (const Case& c : cases) {
        const std::string out = run("200 120 30 4 0 90 0\n", [&] {
            g_fake_page_size = true;
            g_page_size = c.page_size;
            return talvex_test::probe_figures() + "|" + TALVEX::MemUsage("start").summary();
        });
        EXPECT_EQ(out, std::string(c.figures) + "|MEM: total: " + c.size_and_res +
                           " increment: size=0K, res=0K start\n")
            << "page size " << c.page_size;
    }
}

} // namespace
