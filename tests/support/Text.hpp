#ifndef TALVEX_TESTS_TEXT_HPP
#define TALVEX_TESTS_TEXT_HPP

#include <algorithm>
#include <string>

namespace talvex_test {

/// Replaces the figures of every memory report line in `text` with "#", so that lines of
/// measured checkpoints can be compared exactly: "size=800K, res=480K" becomes
/// "size=#K, res=#K". With `increments` false only the two totals are masked, so that the
/// increments stay visible. A figure is the text between "=" and the next "K".
inline std::string mask_figures(const std::string& text, bool increments = true) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t line_end = std::min(text.find('\n', pos), text.size());
        std::string line = text.substr(pos, line_end - pos);
        const std::size_t head = line.find("MEM: total: size=");
        if (head != std::string::npos) {
            std::size_t at = head;
            for (int figure = 0; figure < (increments ? 4 : 2); ++figure) {
                const std::size_t eq = line.find('=', at);
                const std::size_t k = eq == std::string::npos ? eq : line.find('K', eq);
                if (k == std::string::npos) {
                    break;
                }
                line.replace(eq + 1, k - eq - 1, "#");
                at = eq + 2;
            }
        }
        out += line;
        if (line_end < text.size()) {
            out += '\n';
        }
        pos = line_end + 1;
    }
    return out;
}

} // namespace talvex_test

#endif
