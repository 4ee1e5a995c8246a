// Must not compile with -Werror=unused-result: each line drops the result of a pure query,
// which is always a mistake. (CTest expects the compiler to fail; TALVEX_QUERY picks one.)
#include <TALVEX/ExecMon.hpp>
#include <TALVEX/Phases.hpp>
#include <TALVEX/Record.hpp>

void drop(const TALVEX::ExecMon& em) {
#if TALVEX_QUERY == 1
    TALVEX::phases(em);
#elif TALVEX_QUERY == 2
    TALVEX::record_line(em, -1);
#elif TALVEX_QUERY == 3
    em.summary();
#else
    static_cast<void>(em.summary()); // kept on purpose: this one compiles
#endif
}
