# cmake -DIN=<script> -DOUT=<file> -DPYTHON=<interpreter> [-DPACKAGE_DIR=<dir>]
#       -P TalvexShebang.cmake
#
# Copies a Python script with its first line (a shebang) replaced by `#!<PYTHON>`, and makes the
# copy executable. With PYTHON empty the shebang stays. With PACKAGE_DIR, the script's line
# `PACKAGE_DIR = None` becomes `PACKAGE_DIR = "<dir>"`.
file(READ "${IN}" text)
if(PYTHON)
    if(PYTHON MATCHES "[ \t]")
        message(FATAL_ERROR "a shebang cannot name ${PYTHON}: its path holds white space")
    endif()
    string(FIND "${text}" "\n" eol)
    string(SUBSTRING "${text}" ${eol} -1 rest)
    set(text "#!${PYTHON}${rest}")
endif()
if(DEFINED PACKAGE_DIR AND NOT PACKAGE_DIR STREQUAL "")
    string(REPLACE "\\" "\\\\" literal "${PACKAGE_DIR}")
    string(REPLACE "\"" "\\\"" literal "${literal}")
    string(REGEX MATCH "\nPACKAGE_DIR = None" found "${text}")
    if(NOT found)
        message(FATAL_ERROR "${IN} has no line `PACKAGE_DIR = None`")
    endif()
    string(REPLACE "\nPACKAGE_DIR = None" "\nPACKAGE_DIR = \"${literal}\"" text "${text}")
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(CHMOD "${OUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUT}.tmp" "${OUT}")
