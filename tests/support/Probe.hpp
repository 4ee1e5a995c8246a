#ifndef TALVEX_TESTS_PROBE_HPP
#define TALVEX_TESTS_PROBE_HPP

// The probe functions are exported by libtalvex but declared in no public header; a host that
// wants them declares them itself, as the tests do here.
namespace TALVEX {
double memusage_size();
double memusage_resident();
double memusage_shared();
} // namespace TALVEX

#endif
