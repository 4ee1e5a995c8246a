#ifndef TALVEX_SRC_DETAIL_ERRORS_HPP
#define TALVEX_SRC_DETAIL_ERRORS_HPP

#include <stdexcept>

// The caller errors that the C++ calls report under one standard type but the C interface
// reports under statuses of their own. Each is the standard exception the C++ calls document,
// so that C++ hosts catch what they always caught; the C interface tells them apart by their
// type, never by their text. Thrown and caught within one library each. Private; never
// installed.
namespace TALVEX {
namespace detail {

/// Two labels of a record with the same key: std::invalid_argument in C++,
/// TALVEX_ERR_INVALID in C.
class DuplicateLabel : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Logs that must pair up checkpoint by checkpoint (a monitor's time and memory logs, a peak
/// log beside them) hold different numbers of checkpoints: std::invalid_argument in C++,
/// TALVEX_ERR_MISMATCH in C.
class LogsDiffer : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// MPI is not initialised, or already finalised: std::logic_error in C++,
/// TALVEX_ERR_MPI_STATE in C (the MPI companion).
class MpiNotRunning : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

} // namespace detail
} // namespace TALVEX

#endif // TALVEX_SRC_DETAIL_ERRORS_HPP
