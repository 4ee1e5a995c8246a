// The /proc/self/status reader: the figures wherever they sit in the file, however long its
// other lines, in whatever windows the text arrives.
#include "detail/ProcFile.hpp"

#include <gtest/gtest.h>

#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using TALVEX::detail::StatusFigures;
using TALVEX::detail::StatusParser;

// A status text whose Groups line holds `groups` ten-digit groups.
std::string status_text(int groups) {
    std::string text = "Name:\ttest\nUmask:\t0022\nState:\tR (running)\nGroups:\t";
    for (int i = 0; i < groups; ++i) {
        text += std::to_string(1000000000 + i) + ' ';
    }
    text += "\nVmPeak:\t  999999 kB\nVmSize:\t  123456 kB\nVmLck:\t       0 kB\n"
            "VmHWM:\t   45678 kB\nVmRSS:\t   34567 kB\nThreads:\t1\n";
    return text;
}

StatusFigures parse_in_windows(const std::string& text, std::size_t window) {
    StatusParser parser;
    for (std::size_t at = 0; at < text.size(); at += window) {
        if (!parser.feed(text.data() + at, std::min(window, text.size() - at))) {
            break;
        }
    }
    return parser.finish();
}

TEST(StatusReader, FindsTheFiguresPastLongGroupLinesInAnyWindows) {
    // 400 groups put VmHWM past byte 4,096; 6,000 make a 64 KiB Groups line.
    for (const int groups : {0, 400, 6000}) {
        const std::string text = status_text(groups);
        for (const std::size_t window :
             {std::size_t{1}, std::size_t{7}, std::size_t{4096}, text.size()}) {
            SCOPED_TRACE("groups " + std::to_string(groups) + ", window " + std::to_string(window));
            const StatusFigures fig = parse_in_windows(text, window);
            EXPECT_TRUE(fig.has(StatusFigures::all_found));
            EXPECT_EQ(fig.hwm, 45678);
            EXPECT_EQ(fig.resident, 34567);
            EXPECT_EQ(fig.size, 123456);
        }
    }
    EXPECT_GT(status_text(400).find("VmHWM"), 4096U);
    EXPECT_GT(status_text(6000).size(), 65536U);
}

TEST(StatusReader, AFigureNotFoundIsMarkedAsSuch) {
    const struct {
        const char* text;
        unsigned found;
        double resident;
    } cases[] = {
        {"VmSize:\t 10 kB\nVmRSS:\t 20 kB\n",
         StatusFigures::size_found | StatusFigures::resident_found, 20},
        {"VmHWM:\t kB\nVmRSS:\t 5 kB", StatusFigures::resident_found, 5}, // no digits; no '\n'
        {"XVmHWM:\t 7 kB\nVmRSS 8 kB\n", 0, 0},                           // not the fields
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const StatusFigures fig = parse_in_windows(c.text, 3);
        EXPECT_EQ(fig.found, c.found);
        EXPECT_EQ(fig.resident, c.resident);
        EXPECT_FALSE(fig.has(StatusFigures::all_found));
    }
}

TEST(StatusReader, ReadsAKeptDescriptorFromItsStartEachTime) {
    const int fd = ::memfd_create("status", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = status_text(6000);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    for (int round = 0; round < 2; ++round) {
        const StatusFigures fig = TALVEX::detail::read_status(fd);
        EXPECT_TRUE(fig.has(StatusFigures::all_found));
        EXPECT_EQ(fig.hwm, 45678);
    }
    ::close(fd);
    EXPECT_EQ(TALVEX::detail::read_status(-1).found, 0U);
    // The real file: the process has a resident set and a mark at least as large.
    const StatusFigures self = TALVEX::detail::status_figures();
    EXPECT_TRUE(self.has(StatusFigures::all_found));
    EXPECT_GT(self.resident, 0);
    EXPECT_GE(self.size, self.resident);
}

} // namespace
