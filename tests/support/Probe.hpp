#ifndef TALVEX_TESTS_PROBE_HPP
#define TALVEX_TESTS_PROBE_HPP

// The probe functions are exported by libtalvex but declared in no public header; the tests
// use the library's own private declaration.
#include "detail/Probe.hpp"

#endif
