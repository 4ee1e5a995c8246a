# talvex_feature_option(<name> <doc>)
#
# An option that is on by default when talvex is the top-level project. It records whether the
# user set it on the command line (or in a preset) the first time the tree was configured:
# a feature that was asked for explicitly must fail loudly when its tools are missing, while a
# default one is skipped with a status line, so that a plain build never needs test tools.
function(talvex_feature_option name doc)
    if(NOT DEFINED CACHE{_${name}_EXPLICIT})
        if(DEFINED CACHE{${name}})
            set(explicit ON)
        else()
            set(explicit OFF)
        endif()
        set(_${name}_EXPLICIT ${explicit} CACHE INTERNAL "Whether ${name} was set by the user")
    endif()
    option(${name} "${doc}" ${PROJECT_IS_TOP_LEVEL})
endfunction()

# talvex_feature_unavailable(<name> <what is missing>)
#
# Turns off a feature option whose tools are missing: an error if the user asked for it, and
# one status line otherwise.
macro(talvex_feature_unavailable name missing)
    if(_${name}_EXPLICIT AND ${name})
        message(FATAL_ERROR "${name} is ON but ${missing}")
    endif()
    message(STATUS "talvex: ${name} skipped: ${missing}")
    set(${name} OFF)
endmacro()
