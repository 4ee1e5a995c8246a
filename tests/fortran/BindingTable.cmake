# The binding table of the module's type talvex_monitor (gfortran's __vtab_talvex_Talvex_monitor)
# is part of libtalvex_fortran's ABI: a host that calls through a class(talvex_monitor) indexes
# it, and a binding added moves the slots of the bindings after it. Checks that LIBRARY's table
# has SIZE bytes, as at this SOVERSION; a new procedure goes beside the type, taking the monitor
# as an argument (as the regions' procedures do), or comes with a new SOVERSION and a new SIZE.
execute_process(COMMAND "${NM}" -S -D --defined-only "${LIBRARY}"
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
if(NOT symbols MATCHES "[0-9a-f]+ ([0-9a-f]+) [A-Za-z] __talvex_MOD___vtab_talvex_Talvex_monitor\n")
    message(FATAL_ERROR "${LIBRARY} has no binding table of talvex_monitor")
endif()
math(EXPR bytes "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
if(NOT bytes EQUAL SIZE)
    message(FATAL_ERROR "the binding table of talvex_monitor has ${bytes} bytes, not ${SIZE}: a "
        "binding was added or removed, which moves the slots a host built against the module "
        "calls through")
endif()
message(STATUS "the binding table of talvex_monitor keeps its ${SIZE} bytes")
