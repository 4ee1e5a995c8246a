# Run by the install rules: writes <libdir>/pkgconfig/<name>.pc from TALVEX_PC_IN for the prefix
# of this install (CMAKE_INSTALL_PREFIX as `cmake --install --prefix` or the cache gives it),
# made absolute, below DESTDIR when that is set, and records it in the install manifest.
# TALVEX_PC_LIBDIR and TALVEX_PC_INCLUDEDIR are the install directories, absolute or relative to
# the prefix; TALVEX_PC_DESCRIPTION and TALVEX_PC_VERSION fill the rest of the file.
get_filename_component(TALVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if(IS_ABSOLUTE "${TALVEX_PC_LIBDIR}")
    set(_talvex_pc_dir "${TALVEX_PC_LIBDIR}/pkgconfig")
else()
    set(_talvex_pc_dir "${TALVEX_PC_PREFIX}/${TALVEX_PC_LIBDIR}/pkgconfig")
endif()
foreach(_talvex_dir TALVEX_PC_LIBDIR TALVEX_PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE "${${_talvex_dir}}")
        set(${_talvex_dir} "\${prefix}/${${_talvex_dir}}")
    endif()
endforeach()
get_filename_component(_talvex_pc_name "${TALVEX_PC_IN}" NAME_WE)
set(_talvex_pc_file "${_talvex_pc_dir}/${_talvex_pc_name}.pc")
message(STATUS "Installing: $ENV{DESTDIR}${_talvex_pc_file}")
configure_file("${TALVEX_PC_IN}" "$ENV{DESTDIR}${_talvex_pc_file}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_talvex_pc_file}")
