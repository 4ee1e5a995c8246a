#ifndef TALVEX_SRC_REPORTSTREAM_HPP
#define TALVEX_SRC_REPORTSTREAM_HPP

#include <ios>
#include <sstream>

namespace TALVEX {
namespace detail {

/// The string stream every report is written into. It is default-constructed, so it formats
/// with the process's global locale and the default floating-point format (six significant
/// digits). A plain stream catches an exception thrown while it writes (allocation failure),
/// sets badbit and carries on, so the text it hands back would be silently cut short; this one
/// lets the exception reach the caller instead.
class ReportStream {
public:
    ReportStream() { m_out.exceptions(std::ios::badbit | std::ios::failbit); }

    std::ostringstream& out() { return m_out; }

private:
    std::ostringstream m_out;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_REPORTSTREAM_HPP
