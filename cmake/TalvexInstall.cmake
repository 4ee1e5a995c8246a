# Install rules: headers, the versioned shared library, a relocatable CMake package and a
# pkg-config file.
include(CMakePackageConfigHelpers)

set(TALVEX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/talvex")

install(TARGETS talvex talvex_c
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

# The .pc files name the absolute prefix the install actually goes to, as packagers expect;
# pkg-config drops the flags of system directories such as /usr/include. They are written at
# install time, straight into the destination, since `cmake --install <dir> --prefix <prefix>`
# chooses the prefix only then (and a build tree may be installed from by several users).
# DESTDIR, a staging root, is not part of the prefix.
set(_talvex_pc_files talvex)
if(TARGET talvex_mpi)
    # MPI's own flags come from the user's mpicxx, which compiles and links the host.
    list(APPEND _talvex_pc_files talvex_mpi)
endif()
if(TARGET talvex_fortran)
    list(APPEND _talvex_pc_files talvex_fortran)
endif()
foreach(_talvex_pc IN LISTS _talvex_pc_files)
    if(_talvex_pc STREQUAL "talvex")
        set(_talvex_pc_component talvex_development)
    else()
        set(_talvex_pc_component ${_talvex_pc}_development)
    endif()
    install(CODE "
        set(TALVEX_PC_IN \"${PROJECT_SOURCE_DIR}/cmake/${_talvex_pc}.pc.in\")
        set(TALVEX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
        set(TALVEX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
        set(TALVEX_PC_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
        set(TALVEX_PC_VERSION \"${PROJECT_VERSION}\")
        set(TALVEX_PC_FORTRAN_MODULE_SUBDIR \"TALVEX/fortran/${TALVEX_FORTRAN_MODULE_FLAVOUR}\")
        set(TALVEX_PC_FORTRAN_COMPILER
            \"${CMAKE_Fortran_COMPILER_ID} ${CMAKE_Fortran_COMPILER_VERSION}\")
        include(\"${PROJECT_SOURCE_DIR}/cmake/TalvexWritePkgConfig.cmake\")"
        COMPONENT ${_talvex_pc_component})
endforeach()
