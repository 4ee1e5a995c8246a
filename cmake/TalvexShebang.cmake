# cmake -DIN=<script> -DOUT=<file> -DPYTHON=<interpreter> -P TalvexShebang.cmake
#
# Copies a Python script with its first line (a shebang) replaced by `#!<PYTHON>`, and makes the
# copy executable. With PYTHON empty the script is copied as it is.
file(READ "${IN}" text)
if(PYTHON)
    if(PYTHON MATCHES "[ \t]")
        message(FATAL_ERROR "a shebang cannot name ${PYTHON}: its path holds white space")
    endif()
    string(FIND "${text}" "\n" eol)
    string(SUBSTRING "${text}" ${eol} -1 rest)
    set(text "#!${PYTHON}${rest}")
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(CHMOD "${OUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUT}.tmp" "${OUT}")
