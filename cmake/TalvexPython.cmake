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
