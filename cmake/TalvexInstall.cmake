# Install rules: headers, the versioned shared library, a relocatable CMake package and a
# pkg-config file.
include(CMakePackageConfigHelpers)

set(TALVEX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/talvex")

install(TARGETS talvex
    EXPORT talvexTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        COMPONENT talvex_runtime
        NAMELINK_COMPONENT talvex_development
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT talvex_development
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT talvex_runtime)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/inc/TALVEX"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    COMPONENT talvex_development
    FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h"
        PATTERN "JobSummary.hpp" EXCLUDE PATTERN "talvex_mpi.h" EXCLUDE)
install(EXPORT talvexTargets
    NAMESPACE talvex::
    DESTINATION "${TALVEX_CMAKE_DIR}"
    COMPONENT talvex_development)

# The MPI companion is a component of the package, with its own export set, so that a host
# that does not ask for it never needs MPI.
if(TARGET talvex_mpi)
    install(TARGETS talvex_mpi
        EXPORT talvex_mpiTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
            COMPONENT talvex_mpi_runtime
            NAMELINK_COMPONENT talvex_mpi_development
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT talvex_mpi_development
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT talvex_mpi_runtime)
    install(FILES "${PROJECT_SOURCE_DIR}/inc/TALVEX/JobSummary.hpp"
            "${PROJECT_SOURCE_DIR}/inc/TALVEX/talvex_mpi.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/TALVEX"
        COMPONENT talvex_mpi_development)
    install(EXPORT talvex_mpiTargets
        NAMESPACE talvex::
        DESTINATION "${TALVEX_CMAKE_DIR}"
        COMPONENT talvex_mpi_development)
endif()

# The Fortran module is a component of the package too, with its .mod files in a folder of the
# compiler that wrote them.
if(TARGET talvex_fortran)
    install(TARGETS talvex_fortran
        EXPORT talvex_fortranTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
            COMPONENT talvex_fortran_runtime
            NAMELINK_COMPONENT talvex_fortran_development
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT talvex_fortran_development
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT talvex_fortran_runtime)
    install(DIRECTORY "${PROJECT_BINARY_DIR}/fortran/"
        DESTINATION "${TALVEX_FORTRAN_MODULE_DIR}"
        COMPONENT talvex_fortran_development
        FILES_MATCHING PATTERN "*.mod" PATTERN "*.smod")
    install(EXPORT talvex_fortranTargets
        NAMESPACE talvex::
        DESTINATION "${TALVEX_CMAKE_DIR}"
        COMPONENT talvex_fortran_development)
endif()

configure_package_config_file(
    "${PROJECT_SOURCE_DIR}/cmake/talvexConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/talvexConfig.cmake"
    INSTALL_DESTINATION "${TALVEX_CMAKE_DIR}")
write_basic_package_version_file(
    "${PROJECT_BINARY_DIR}/talvexConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/talvexConfig.cmake"
    "${PROJECT_BINARY_DIR}/talvexConfigVersion.cmake"
    DESTINATION "${TALVEX_CMAKE_DIR}"
    COMPONENT talvex_development)

# The .pc file names the absolute install prefix, as packagers expect; pkg-config drops the
# flags of system directories such as /usr/include. A staged copy is used with
# `pkg-config --define-prefix`, which derives the prefix from where the file lies.
set(_talvex_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(TALVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(_talvex_dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_talvex_dir}}")
        set(TALVEX_PC_${_talvex_dir} "${CMAKE_INSTALL_${_talvex_dir}}")
    else()
        set(TALVEX_PC_${_talvex_dir} "\${prefix}/${CMAKE_INSTALL_${_talvex_dir}}")
    endif()
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/cmake/talvex.pc.in" "${PROJECT_BINARY_DIR}/talvex.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/talvex.pc"
    DESTINATION "${_talvex_pc_dir}"
    COMPONENT talvex_development)
if(TARGET talvex_mpi)
    # MPI's own flags come from the user's mpicxx, which compiles and links the host.
    configure_file("${PROJECT_SOURCE_DIR}/cmake/talvex_mpi.pc.in"
        "${PROJECT_BINARY_DIR}/talvex_mpi.pc" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/talvex_mpi.pc"
        DESTINATION "${_talvex_pc_dir}"
        COMPONENT talvex_mpi_development)
endif()
if(TARGET talvex_fortran)
    # The module folder under includedir; a Fortran compiler looks for .mod files along -I.
    set(TALVEX_PC_FORTRAN_MODULE_SUBDIR "talvex/fortran/${TALVEX_FORTRAN_MODULE_FLAVOUR}")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/talvex_fortran.pc.in"
        "${PROJECT_BINARY_DIR}/talvex_fortran.pc" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/talvex_fortran.pc"
        DESTINATION "${_talvex_pc_dir}"
        COMPONENT talvex_fortran_development)
endif()
