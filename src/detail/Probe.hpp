#ifndef TALVEX_SRC_DETAIL_PROBE_HPP
#define TALVEX_SRC_DETAIL_PROBE_HPP

#include <TALVEX/Export.hpp>

// The probe functions: exported by libtalvex, declared in no public header (a host that wants
// them declares them itself). The library's own parts, its tests and its benchmarks share this
// one declaration.
namespace TALVEX {

/// Returns the resident set size of the calling process in kibibytes, or 0 if unreadable.
TALVEX_API double memusage_resident();
/// Returns the shared size of the calling process in kibibytes, or 0 if unreadable.
TALVEX_API double memusage_shared();
/// Returns the total program size of the calling process in kibibytes, or 0 if unreadable.
TALVEX_API double memusage_size();

} // namespace TALVEX

#endif // TALVEX_SRC_DETAIL_PROBE_HPP
