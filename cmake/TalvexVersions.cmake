# Every file that states the project's version must state PROJECT_VERSION: the C++ header
# (version() and a host's check rely on it) and the Python package (talvex.__version__, which
# python/pyproject.toml takes as the package's version, or a version of its own written there).
#
# talvex_version_mismatches(<source dir> <version> <out var>) sets <out var> to one line per
# file that says another version, empty where all agree. Run as a script,
#     cmake -DSOURCE_DIR=<dir> -DVERSION=<version> -P TalvexVersions.cmake
# fails with those lines (the check of tests/version uses this on files that disagree).
function(talvex_version_mismatches source_dir version out)
    set(_wrong "")

    file(STRINGS "${source_dir}/inc/TALVEX/Version.hpp" _lines
        REGEX "^#define TALVEX_VERSION_(MAJOR|MINOR|PATCH) ")
    set(_header "")
    foreach(_line IN LISTS _lines)
        string(REGEX REPLACE "^#define TALVEX_VERSION_[A-Z]+ ([0-9]+).*" "\\1" _n "${_line}")
        list(APPEND _header "${_n}")
    endforeach()
    list(JOIN _header "." _header)
    if(NOT _header STREQUAL version)
        list(APPEND _wrong "inc/TALVEX/Version.hpp says ${_header}, the project ${version}")
    endif()

    file(STRINGS "${source_dir}/python/talvex/__init__.py" _lines
        REGEX "^__version__ *= *[\"'][^\"']*[\"']")
    string(REGEX REPLACE "^__version__ *= *[\"']([^\"']*)[\"'].*" "\\1" _python "${_lines}")
    if(NOT _python STREQUAL version)
        if(_python STREQUAL "")
            set(_python "no __version__")
        endif()
        list(APPEND _wrong "python/talvex/__init__.py says ${_python}, the project ${version}")
    endif()

    # The package's version is talvex.__version__ (dynamic), or one written in [project].
    file(STRINGS "${source_dir}/python/pyproject.toml" _lines
        REGEX "^version *= *")
    foreach(_line IN LISTS _lines)
        if(_line MATCHES "^version *= *[\"']([^\"']*)[\"']")
            if(NOT CMAKE_MATCH_1 STREQUAL version)
                list(APPEND _wrong
                    "python/pyproject.toml says ${CMAKE_MATCH_1}, the project ${version}")
            endif()
        elseif(NOT _line MATCHES "attr *= *[\"']talvex\\.__version__[\"']")
            list(APPEND _wrong "python/pyproject.toml takes its version from elsewhere than "
                               "talvex.__version__: ${_line}")
        endif()
    endforeach()
    set(${out} "${_wrong}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    talvex_version_mismatches("${SOURCE_DIR}" "${VERSION}" _mismatches)
    if(_mismatches)
        list(JOIN _mismatches "\n" _mismatches)
        message(FATAL_ERROR "${_mismatches}")
    endif()
    message(STATUS "every file says ${VERSION}")
endif()
