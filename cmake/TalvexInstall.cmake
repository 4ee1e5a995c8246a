# Install rules: headers, the versioned shared library, a relocatable CMake package and a
# relocatable pkg-config file.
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
    FILES_MATCHING PATTERN "*.hpp")
install(EXPORT talvexTargets
    NAMESPACE talvex::
    DESTINATION "${TALVEX_CMAKE_DIR}"
    COMPONENT talvex_development)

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

# The .pc file locates the prefix from its own directory, so a staged or moved install works.
set(_talvex_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(TALVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH _talvex_pc_up "/_/${_talvex_pc_dir}" "/_")
    string(REGEX REPLACE "/$" "" _talvex_pc_up "${_talvex_pc_up}")
    set(TALVEX_PC_PREFIX "\${pcfiledir}/${_talvex_pc_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(TALVEX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
    set(TALVEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(TALVEX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
    set(TALVEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/talvex.pc.in" "${PROJECT_BINARY_DIR}/talvex.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/talvex.pc"
    DESTINATION "${_talvex_pc_dir}"
    COMPONENT talvex_development)
