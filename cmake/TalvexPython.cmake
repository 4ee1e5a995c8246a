# talvex_plot_python(<out-var> <with-matplotlib-var>)
#
# The interpreter for talvex-plot: the first Python 3 that can import matplotlib, as pip and
# dh_python3 would pick it: the one CMake finds, then every python3 on PATH in order (Debian's
# python3-matplotlib belongs to the system's interpreter, while one of a version manager may
# come first on PATH). Without such an interpreter, the first Python 3 found (the CSV needs
# nothing more), or "" when there is none. <with-matplotlib-var> says whether the chosen one
# imports matplotlib.
function(talvex_plot_python out with_matplotlib)
    find_package(Python3 QUIET COMPONENTS Interpreter)
    set(candidates "${Python3_EXECUTABLE}")
    execute_process(COMMAND sh -c "which -a python3" OUTPUT_VARIABLE on_path ERROR_QUIET)
    string(REPLACE "\n" ";" on_path "${on_path}")
    list(APPEND candidates ${on_path})
    set(first "")
    foreach(candidate IN LISTS candidates)
        if(NOT candidate)
            continue()
        endif()
        if(NOT first)
            set(first "${candidate}")
        endif()
        execute_process(COMMAND "${candidate}" -c "import matplotlib"
            RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        if(rc EQUAL 0)
            set(${out} "${candidate}" PARENT_SCOPE)
            set(${with_matplotlib} TRUE PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} "${first}" PARENT_SCOPE)
    set(${with_matplotlib} FALSE PARENT_SCOPE)
endfunction()

# talvex_python_dir(<interpreter> <prefix> <out-var>)
#
# Where a Python package goes under <prefix>, relative to it, so that an install there is on
# the interpreter's path with no setting: the purelib folder of the interpreter's install
# scheme whose data folder is <prefix> and whose purelib folder is on its sys.path (its default
# scheme first; Debian's python3: lib/python3.11/dist-packages for /usr/local, and
# lib/python3/dist-packages for /usr); for any other prefix, its default scheme's purelib
# folder relative to that scheme's data folder. "" when the interpreter cannot tell.
function(talvex_python_dir interpreter prefix out)
    set(code [=[
import os, sys, sysconfig
prefix = os.path.normpath(os.path.abspath(sys.argv[1]))
on_path = {os.path.normpath(p) for p in sys.path if p}
candidates = [sysconfig.get_paths()]
for name in sysconfig.get_scheme_names():
    try:
        candidates.append(sysconfig.get_paths(name))
    except Exception:
        pass
for paths in candidates:
    data, pure = os.path.normpath(paths["data"]), os.path.normpath(paths["purelib"])
    if data == prefix and pure in on_path and pure.startswith(data + os.sep):
        print(os.path.relpath(pure, data))
        break
else:
    print(os.path.relpath(sysconfig.get_path("purelib"), sysconfig.get_path("data")))
]=])
    execute_process(COMMAND "${interpreter}" -B -c "${code}" "${prefix}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE dir ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0 OR dir MATCHES "^\\.\\.")
        set(dir "")
    endif()
    set(${out} "${dir}" PARENT_SCOPE)
endfunction()
