# Checks the dynamic symbol table of libtalvex: every defined symbol lies in namespace TALVEX,
# the three probe functions are there, and the Linux readers are not.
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
    if(NOT name MATCHES "^TALVEX::")
        string(APPEND failures "  exported outside TALVEX: ${name}\n")
    endif()
    if(name MATCHES "memusage_linux_")
        string(APPEND failures "  exported Linux reader: ${name}\n")
    endif()
endforeach()

foreach(required
        "TALVEX::memusage_size()" "TALVEX::memusage_resident()" "TALVEX::memusage_shared()"
        "TALVEX::TimeKeeper::summary" "TALVEX::MemUsage::current() const"
        "TALVEX::ExecMon::summary")
    string(FIND "${symbols}" "${required}" at)
    if(at EQUAL -1)
        string(APPEND failures "  missing: ${required}\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "unexpected dynamic symbols in ${LIBRARY}:\n${failures}")
endif()
list(LENGTH lines count)
message(STATUS "${LIBRARY}: all exported symbols are in namespace TALVEX")
