#ifndef TALVEX_EXPORT_HPP
#define TALVEX_EXPORT_HPP

/// Marks a declaration as part of the shared library's public ABI. The library is built with
/// hidden visibility, so only declarations carrying this macro are exported.
#if defined(__GNUC__) || defined(__clang__)
#define TALVEX_API __attribute__((visibility("default")))
#else
#define TALVEX_API
#endif

#endif // TALVEX_EXPORT_HPP
