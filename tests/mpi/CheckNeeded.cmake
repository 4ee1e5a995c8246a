# cmake -DLIBRARY=<file> -DSONAME=<name> -P CheckNeeded.cmake
# Fails unless the library's dynamic section names SONAME and needs libmpi, and nothing of
# MPI's C++ bindings (libmpi_cxx, libmpicxx).
find_program(READELF readelf REQUIRED)
execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf -d ${LIBRARY} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
message(STATUS "${needed}")
if(NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]")
    message(FATAL_ERROR "the SONAME of ${LIBRARY} is not ${SONAME}:\n${dynamic}")
endif()
if(NOT needed MATCHES "\\[libmpi\\.so")
    message(FATAL_ERROR "${LIBRARY} does not need libmpi:\n${needed}")
endif()
if(needed MATCHES "mpi_?cxx")
    message(FATAL_ERROR "${LIBRARY} needs MPI's C++ bindings:\n${needed}")
endif()
