# The Python binding's monitor (python/talvex/monitor.py, standard library only) run on the
# source tree's package with the library just built: its texts against a C++ host's for the
# same figures, steps in a process killed inside one, statuses as exceptions, and the lookup
# of the library. Included by the tests' CMakeLists.txt. Nothing it writes lands outside the
# build tree: no byte code (-B, PYTHONDONTWRITEBYTECODE), scratch files in its own folder.
if(NOT TALVEX_SANITIZE STREQUAL "")
    # A Python interpreter cannot load an instrumented library without the sanitizer's runtime
    # loaded first.
    message(STATUS "talvex: the Python monitor's tests are skipped under TALVEX_SANITIZE")
    return()
endif()
find_package(Python3 QUIET COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
    message(STATUS "talvex: the Python monitor's tests are skipped: Python 3 was not found")
    return()
endif()

add_executable(talvex_python_reference_host "${CMAKE_CURRENT_LIST_DIR}/reference_host.cpp")
target_link_libraries(talvex_python_reference_host PRIVATE talvex::talvex)
talvex_warnings(talvex_python_reference_host)

set(_talvex_monitor_scratch "${CMAKE_CURRENT_BINARY_DIR}/python_monitor")
file(MAKE_DIRECTORY "${_talvex_monitor_scratch}")
set(_talvex_monitor_env
    "PYTHONDONTWRITEBYTECODE=1"
    "PYTHONPATH=${PROJECT_SOURCE_DIR}/python:${CMAKE_CURRENT_LIST_DIR}"
    "TALVEX_LIBRARY=$<TARGET_FILE:talvex>"
    "TALVEX_REFERENCE_HOST=$<TARGET_FILE:talvex_python_reference_host>"
    "TALVEX_TEST_SCRATCH=${_talvex_monitor_scratch}"
    "TMPDIR=${_talvex_monitor_scratch}")
add_test(NAME talvex.python.monitor
    COMMAND "${Python3_EXECUTABLE}" -B -m unittest -v test_monitor
    WORKING_DIRECTORY "${_talvex_monitor_scratch}")
set_tests_properties(talvex.python.monitor PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "${_talvex_monitor_env}")
# The monitor's own time under a fake clock that its calls move on.
add_test(NAME talvex.python.own_time
    COMMAND "${Python3_EXECUTABLE}" -B -m unittest -v test_own_time
    WORKING_DIRECTORY "${_talvex_monitor_scratch}")
set_tests_properties(talvex.python.own_time PROPERTIES
    TIMEOUT 120
    ENVIRONMENT "${_talvex_monitor_env}")
