# The warning flags of the project, in one place. Every target of this tree gets the common set;
# the library's own sources also get the stricter conversion and shadowing checks.
set(TALVEX_WARNINGS -Wall -Wextra -Wpedantic)
set(TALVEX_STRICT_WARNINGS -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast)

# talvex_warnings(<target> [STRICT])
function(talvex_warnings target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "STRICT" "" "")
    target_compile_options(${target} PRIVATE ${TALVEX_WARNINGS})
    if(arg_STRICT)
        target_compile_options(${target} PRIVATE ${TALVEX_STRICT_WARNINGS})
    endif()
endfunction()
