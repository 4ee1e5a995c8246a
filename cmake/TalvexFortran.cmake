# The Fortran module talvex (libtalvex_fortran) over the library's C interface.
#
# A .mod file works only with the compiler, and the module format, that wrote it; its folder is
# named for both: <compiler id>-mod<module format version> for gfortran, read from the head of
# a probe module (gzip-compressed, "GFORTRAN module version '15' created from ..."), and
# <compiler id>-<compiler version> for any other compiler.
if(NOT DEFINED CACHE{TALVEX_FORTRAN_MODULE_FLAVOUR})
    set(_flavour "${CMAKE_Fortran_COMPILER_ID}-${CMAKE_Fortran_COMPILER_VERSION}")
    if(CMAKE_Fortran_COMPILER_ID STREQUAL "GNU")
        find_program(TALVEX_GZIP gzip)
        mark_as_advanced(TALVEX_GZIP)
        set(_probe "${PROJECT_BINARY_DIR}/CMakeFiles/talvex_fortran_probe")
        file(MAKE_DIRECTORY "${_probe}")
        file(WRITE "${_probe}/probe.f90" "module talvex_probe\nend module talvex_probe\n")
        execute_process(COMMAND "${CMAKE_Fortran_COMPILER}" -c probe.f90
            WORKING_DIRECTORY "${_probe}" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
        if(_rc EQUAL 0 AND TALVEX_GZIP AND EXISTS "${_probe}/talvex_probe.mod")
            execute_process(COMMAND "${TALVEX_GZIP}" -dc "${_probe}/talvex_probe.mod"
                OUTPUT_VARIABLE _head ERROR_QUIET)
            if(_head MATCHES "^GFORTRAN module version '([0-9]+)'")
                set(_flavour "GNU-mod${CMAKE_MATCH_1}")
            endif()
        endif()
    endif()
    set(TALVEX_FORTRAN_MODULE_FLAVOUR "${_flavour}" CACHE INTERNAL
        "The compiler and module format of the installed .mod files")
endif()
set(TALVEX_FORTRAN_MODULE_DIR
    "${CMAKE_INSTALL_INCLUDEDIR}/TALVEX/fortran/${TALVEX_FORTRAN_MODULE_FLAVOUR}")

# Handles.cpp keeps the ids the module's type holds in place of its monitor's address.
add_library(talvex_fortran SHARED src/fortran/talvex.f90 src/fortran/Handles.cpp)
add_library(talvex::fortran ALIAS talvex_fortran)
set_target_properties(talvex_fortran PROPERTIES
    Fortran_MODULE_DIRECTORY "${PROJECT_BINARY_DIR}/fortran"
    VERSION ${TALVEX_FORTRAN_SOVERSION}.0.0
    SOVERSION ${TALVEX_FORTRAN_SOVERSION}
    EXPORT_NAME fortran
    # libtalvex lies beside it, installed or not: the linker of a host finds it there.
    INSTALL_RPATH "$ORIGIN")
target_include_directories(talvex_fortran PUBLIC
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/fortran>
    $<INSTALL_INTERFACE:${TALVEX_FORTRAN_MODULE_DIR}>)
# Only the module's procedures call the C interface, so a host links libtalvex_fortran alone
# and needs neither a C++ compiler nor Boost: the library links libtalvex through talvex::c,
# which carries no Boost, and its package names no C++ target.
target_link_libraries(talvex_fortran PRIVATE talvex::c)
if(CMAKE_Fortran_COMPILER_ID STREQUAL "GNU")
    target_compile_options(talvex_fortran PRIVATE
        $<$<COMPILE_LANGUAGE:Fortran>:-Wall -Wextra -Wimplicit-interface>
        $<$<AND:$<COMPILE_LANGUAGE:Fortran>,$<BOOL:${CMAKE_COMPILE_WARNING_AS_ERROR}>>:-Werror>)
endif()
set_source_files_properties(src/fortran/Handles.cpp PROPERTIES
    COMPILE_OPTIONS "${TALVEX_WARNINGS};${TALVEX_STRICT_WARNINGS}")
target_link_options(talvex_fortran PRIVATE
    "-Wl,--version-script=${PROJECT_SOURCE_DIR}/src/fortran/talvex_fortran.map")
if(TALVEX_SANITIZE STREQUAL "")
    target_link_options(talvex_fortran PRIVATE "-Wl,--no-undefined")
endif()
set_property(TARGET talvex_fortran APPEND PROPERTY LINK_DEPENDS
    "${PROJECT_SOURCE_DIR}/src/fortran/talvex_fortran.map")
