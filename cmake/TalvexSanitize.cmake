# Applies TALVEX_SANITIZE to every target of this directory tree, the library and everything
# that links it alike, so that the instrumented runtime sees all the code.
if(TALVEX_SANITIZE STREQUAL "")
    return()
endif()

if(NOT TALVEX_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "TALVEX_SANITIZE must be 'address,undefined' or 'thread', "
                        "not '${TALVEX_SANITIZE}'")
endif()

set(_talvex_sanitize_flags -fsanitize=${TALVEX_SANITIZE} -fno-omit-frame-pointer -g)
if(TALVEX_SANITIZE MATCHES "undefined")
    list(APPEND _talvex_sanitize_flags -fno-sanitize-recover=all)
endif()
add_compile_options(${_talvex_sanitize_flags})
add_link_options(-fsanitize=${TALVEX_SANITIZE})
