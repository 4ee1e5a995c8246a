/*
 * Drives MemUsage with figures given by hand, where the exact report text is known, and with
 * figures it measures itself, where the tests can check only the shape of the text, the bounds or
 * the agreement with the kernel. A log starts with the checkpoint its constructor records, and
 * push and the call operator append to it. The call also returns the report line for the new
 * checkpoint, while summary() rebuilds the lines for the whole log. Reports compare neighbours, so
 * the expected text depends on the order in which checkpoints are added.
 */
#include <TALVEX/MemUsage.hpp>

#include "support/Probe.hpp"
#include "support/Text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using TALVEX::MemUsage;
using memusage = MemUsage::memusage;
using talvex_test::mask_figures;

namespace {

const double nan_v = std::numeric_limits<double>::quiet_NaN();
const double inf_v = std::numeric_limits<double>::infinity();

// The line a checkpoint with figures `cur` reports after a checkpoint with figures `prev`.
std::string line_after(memusage prev, memusage cur, const std::string& msg = "x") {
    // The constructor measures checkpoint 0, whose figures vary from run to run. Pushing `prev`
    // after it puts a known pair next to `cur`, so the returned line has no measured figure in it.
    MemUsage mu("start");
    mu.push("prev", prev);
    return mu(msg, cur);
}

TEST(MemUsage, ReportNumberFormat) {
    struct Case {
        memusage prev, cur;
        const char* line;
    };
    // Figures show six significant digits and the increment is taken before rounding: 1e7 - 200 is
    // 9999800, printed as 9.9998e+06, and 1234567 - 100 is 1234467, printed as 1.23447e+06. The
    // NaN row is stored rather than measured because NaN is not below zero.
    const Case cases[] = {
        {{200, 120}, {230, 110}, "MEM: total: size=230K, res=110K increment: size=30K, res=-10K x"},
        {{100, 200},
         {0.5, 1e7},
         "MEM: total: size=0.5K, res=1e+07K increment: size=-99.5K, res=9.9998e+06K x"},
        {{0, 0},
         {1e6, 999999},
         "MEM: total: size=1e+06K, res=999999K increment: size=1e+06K, res=999999K x"},
        {{100, 200},
         {1234567, 2.5},
         "MEM: total: size=1.23457e+06K, res=2.5K increment: size=1.23447e+06K, res=-197.5K x"},
        {{0, 1},
         {1.0 / 3, 1e-5},
         "MEM: total: size=0.333333K, res=1e-05K increment: size=0.333333K, res=-0.99999K x"},
        {{7, 7}, {7, 7}, "MEM: total: size=7K, res=7K increment: size=0K, res=0K x"},
        // One negative member is a figure, not a request to measure: stored and shown as is.
        {{100, 200}, {-1, 5}, "MEM: total: size=-1K, res=5K increment: size=-101K, res=-195K x"},
        {{100, 200}, {5, -1}, "MEM: total: size=5K, res=-1K increment: size=-95K, res=-201K x"},
        {{100, 200},
         {nan_v, -1},
         "MEM: total: size=nanK, res=-1K increment: size=nanK, res=-201K x"},
        {{100, 200}, {inf_v, 0}, "MEM: total: size=infK, res=0K increment: size=infK, res=-200K x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line_after(c.prev, c.cur), c.line);
    }
}

// Every figure prints exactly as a default-constructed stream prints the double, on both sides
// of the boundaries of the whole-number path (six digits, one million, negative zero).
TEST(MemUsage, FiguresPrintAsADefaultStreamDoes) {
    // Several values sit where rounding decides the form: 999999.5 has seven digits and becomes
    // 1e+06, while 999999 stays whole. The literal 9007199254740993.0 is 2^53 + 1, which a double
    // cannot hold, so it is stored as 2^53.
    const double values[] = {0.0,
                             -0.0,
                             1,
                             -1,
                             999999,
                             -999999,
                             999999.5,
                             -999999.5,
                             1e6,
                             -1e6,
                             1e6 - 1e-10,
                             123456.5,
                             100000,
                             99999.99999,
                             0.5,
                             1e-5,
                             4.9e-324, // the smallest subnormal
                             -2.2250738585072009e-308,
                             9007199254740993.0,
                             1e300,
                             nan_v,
                             -nan_v,
                             inf_v,
                             -inf_v};
    for (const double v : values) {
        // Checkpoint 0 is compared with itself: its increments are v - v (NaN for infinities).
        // Taken at run time, as the library takes them: a NaN's sign may differ when folded.
        volatile double pos = v;
        volatile double neg = -v;
        const double zero = pos - pos;
        const double neg_zero = neg - neg;
        std::ostringstream want;
        want << "MEM: total: size=" << v << "K, res=" << -v << "K increment: size=" << zero
             << "K, res=" << neg_zero << "K x\n";
        // The pair v and -v can never have both members below zero, whatever v is, so the
        // constructor keeps the figures instead of measuring.
        const MemUsage mu("x", memusage(v, -v));
        EXPECT_EQ(mu.summary(), want.str()) << std::hexfloat << v;
    }
}

TEST(MemUsage, PairsWithOneNegativeMemberAreStoredUnchanged) {
    MemUsage mu("start");
    // Negative zero and NaN do not compare below zero, so a -1 beside either of them does not ask
    // for a measurement.
    for (const memusage& pair : {memusage(-1, 5), memusage(5, -1), memusage(nan_v, -1),
                                 memusage(-1, nan_v), memusage(-1, -0.0), memusage(-0.0, -0.0)}) {
        mu.push("p", pair);
        const memusage stored = mu[-1].first;
        // Bytes are compared because == would reject a NaN that was stored correctly and would
        // accept 0.0 in place of -0.0.
        EXPECT_EQ(std::memcmp(&stored, &pair, sizeof pair), 0) << pair.first << ", " << pair.second;
    }
}

TEST(MemUsage, BothNegativeMeasures) {
    MemUsage mu("start");
    mu.push("measured", memusage(-1, -1));
    // The request to measure is the sign of both members, not the value -1, so minus infinity with
    // -0.5 works as well.
    mu.push("also measured", memusage(-inf_v, -0.5));
    for (std::int32_t ind : {0, 1, 2}) {
        const memusage m = mu[ind].first;
        EXPECT_GT(m.first, 0) << ind;
        EXPECT_GT(m.second, 0) << ind;
        // Resident pages are part of the mapped address space, so the second figure cannot exceed
        // the first. The floor checks below require whole kibibytes.
        EXPECT_LE(m.second, m.first) << ind;
        EXPECT_EQ(m.first, std::floor(m.first));
        EXPECT_EQ(m.second, std::floor(m.second));
    }
    EXPECT_EQ(mu[2].second, "also measured");
}

TEST(MemUsage, OperatorDefaultsToMeasuring) {
    MemUsage mu("start");
    const std::string line = mu("now");
    EXPECT_EQ(mask_figures(line), "MEM: total: size=#K, res=#K increment: size=#K, res=#K now");
    EXPECT_GT(mu[-1].first.first, 0);
    EXPECT_GT(mu[-1].first.second, 0);
}

TEST(MemUsage, FreshSummaryHasZeroIncrements) {
    MemUsage mu("begin");
    // With false as the second argument the increments stay readable. They must be exactly zero,
    // since checkpoint 0 is compared with itself.
    EXPECT_EQ(mask_figures(mu.summary(), false),
              "MEM: total: size=#K, res=#K increment: size=0K, res=0K begin\n");
}

// Increments are taken against the event just before, never against event 0.
TEST(MemUsage, SummaryComparesNeighbours) {
    MemUsage mu("start");
    mu.push("a", memusage(100, 50));
    mu.push("b", memusage(150, 40));
    mu("c", memusage(140, 45));
    const std::string text = mu.summary();
    // The search starts at b because the increment of a depends on the measured checkpoint 0. For
    // b it is 150 - 100 = 50 and 40 - 50 = -10. The leading newline ties the match to the start of
    // a line.
    EXPECT_NE(text.find("\nMEM: total: size=150K, res=40K increment: size=50K, res=-10K b\n"
                        "MEM: total: size=140K, res=45K increment: size=-10K, res=5K c\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(MemUsage, MessagesAreCopiedByteForByte) {
    // The length is passed because a string built from the bare literal would end at the embedded
    // NUL.
    const std::string with_nul("x\0y\nz", 5);
    EXPECT_EQ(line_after({1, 1}, {1, 1}, with_nul),
              "MEM: total: size=1K, res=1K increment: size=0K, res=0K " + with_nul);
    EXPECT_EQ(line_after({1, 1}, {1, 1}, ""),
              "MEM: total: size=1K, res=1K increment: size=0K, res=0K ");
}

// VmSize and VmRSS of /proc/self/status, in kB. Read without allocating, so that reading
// does not move the figures it reads.
std::pair<double, double> status_figures() {
    char buf[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {-1, -1};
    }
    std::size_t len = 0;
    ssize_t n;
    // A read may return part of the text, so reading goes on until end of file, an error or a full
    // buffer. One byte is kept back for the terminator that strstr needs.
    while (len < sizeof buf - 1 && (n = ::read(fd, buf + len, sizeof buf - 1 - len)) > 0) {
        len += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buf[len] = '\0';
    const auto field = [&](const char* key) {
        // The keys begin with a newline so that they match only at the start of a line. strtod
        // skips the blanks before the number, and a missing key gives -1, which the caller's
        // assertions reject.
        const char* at = std::strstr(buf, key);
        return at ? std::strtod(at + std::strlen(key), nullptr) : -1.0;
    };
    return {field("\nVmSize:"), field("\nVmRSS:")};
}

TEST(MemoryProbe, AgreesWithTheKernelStatus) {
    // Memory may move while it is read (under ASan every call touches fresh shadow and fake
    // stack pages), so the probe's reading must lie between two status readings, and those
    // are retried until the total size holds still across them.
    bool matched = false;
    for (int attempt = 0; attempt < 20 && !matched; ++attempt) {
        const auto before = status_figures();
        const double size = TALVEX::memusage_size();
        const double rss = TALVEX::memusage_resident();
        const auto after = status_figures();
        ASSERT_GT(before.first, 0);
        ASSERT_GT(before.second, 0);
        if (before.first == after.first) {
            // Equal total sizes before and after allow an exact comparison here, while the
            // resident figure may still have moved and is only bounded.
            EXPECT_EQ(size, before.first);
            EXPECT_GE(rss, std::min(before.second, after.second));
            EXPECT_LE(rss, std::max(before.second, after.second));
            matched = true;
        }
    }
    EXPECT_TRUE(matched) << "memory kept moving while it was read";
    const double shared = TALVEX::memusage_shared();
    EXPECT_GE(shared, 0);
    // The two figures are read at different moments, so 1024 KiB of slack is allowed.
    EXPECT_LE(shared, TALVEX::memusage_resident() + 1024);
    EXPECT_EQ(shared, std::floor(shared));
}

TEST(MemoryProbe, TouchedBlockShowsInTheNextCheckpoint) {
    constexpr std::size_t block = std::size_t{128} << 20; // 128 MiB
    constexpr double block_kib = block / 1024.0;
    MemUsage mu("before");
    void* p = ::mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // Private anonymous pages become resident when they are written, so without this the mapping
    // would raise the total size but hardly the resident figure.
    std::memset(p, 0x5a, block);
    mu("touched");
    ::munmap(p, block);
    mu("unmapped");
    const memusage before = mu[0].first, touched = mu[1].first, unmapped = mu[2].first;
    EXPECT_GE(touched.first - before.first, block_kib);
    // The block is 131072 KiB. The total size must grow by all of it, but the resident figure by
    // 95 percent, about 124518 KiB, as other pages may leave memory meanwhile.
    EXPECT_GE(touched.second - before.second, 0.95 * block_kib);
    EXPECT_LE(unmapped.first - touched.first, -block_kib);
    EXPECT_LE(unmapped.second - touched.second, -0.95 * block_kib);
}

} // namespace
