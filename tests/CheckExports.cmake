# Checks the dynamic symbol table of a talvex library: every defined symbol lies in namespace
# TALVEX or is a function of the C interface (talvex_*), the symbols named in REQUIRED are there,
# and the Linux readers are not. ALLOWED, a regular expression, replaces that rule for libraries
# of other languages (the Fortran module's __talvex_MOD_* symbols).
if(NOT DEFINED ALLOWED)
    set(ALLOWED "^(TALVEX::|talvex_[a-z0-9_]+$)")
endif()
execute_process(COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${symbols}")
set(failures "")
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        continue()
    endif()
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    if(NOT name MATCHES "${ALLOWED}")
        string(APPEND failures "  exported outside the API: ${name}\n")
    endif()
    if(name MATCHES "memusage_linux_")
        string(APPEND failures "  exported Linux reader: ${name}\n")
    endif()
endforeach()

foreach(required IN LISTS REQUIRED)
    string(FIND "${symbols}" "${required}" at)
    if(at EQUAL -1)
        string(APPEND failures "  missing: ${required}\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "unexpected dynamic symbols in ${LIBRARY}:\n${failures}")
endif()
list(LENGTH lines count)
message(STATUS "${LIBRARY}: all exported symbols match ${ALLOWED}")
