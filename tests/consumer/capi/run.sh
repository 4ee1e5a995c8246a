#!/usr/bin/env bash
# Builds the C and Fortran hosts beside this script against an installed talvex, through the
# CMake package (the Fortran one through its component "fortran") and through pkg-config
# (talvex.pc, talvex_fortran.pc), and checks that each writes exactly what the C++ host does;
# so do the build lines of docs/c.md and docs/fortran.md, run as written.
# Both CMake hosts are configured with Boost's CMake package hidden, as on a machine without
# it: the components "c" and "fortran" must not need it (a C++ host must, which shows that it
# is hidden). Also checks that asking for the component "fortran" of an install without it
# fails with a clear message. Without FC (no Fortran module built) only the C host is built.
# Usage: run.sh BUILD_DIR WORK_DIR CC CXX CMAKE [FC]
set -euo pipefail
build=$1 work=$2 cc=$3 cxx=$4 cmake=$5 fc=${6:-}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
pc_dir=$(dirname "$(find "$prefix" -name talvex.pc -print -quit)")
# The .pc files name the prefix this install went to; plain pkg-config finds them there.
pkg() { PKG_CONFIG_PATH=$pc_dir pkg-config "$@"; }
libdir=$(pkg --variable=libdir talvex)

same_as_cpp() { # name, program...
    local name=$1
    shift
    "$@" >"$work/$name.out"
    cmp "$work/cpp.out" "$work/$name.out" ||
        { echo "$name wrote something else than the C++ host:" >&2; diff -a "$work/cpp.out" "$work/$name.out" >&2; exit 1; }
    echo "$name: the C++ host's $(wc -c <"$work/cpp.out") bytes"
}

echo "== the C++ host, pkg-config talvex"
# shellcheck disable=SC2046 # the flags are meant to split
"$cxx" -std=c++17 "$here/host.cpp" -o "$work/host-cpp" $(pkg --cflags --libs talvex)
LD_LIBRARY_PATH=$libdir "$work/host-cpp" >"$work/cpp.out"

# Boost's CMake package as a machine without it has it: not found.
no_boost=(--no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON)

echo "== a C++ host, CMake package, without Boost: refused"
if "$cmake" -S "$here/../cmake" -B "$work/cxx-no-boost" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" "${no_boost[@]}" >"$work/cxx-no-boost.log" 2>&1; then
    echo "a C++ host found talvex with Boost's package hidden: it is not hidden" >&2
    exit 1
fi
# (CMake refuses a REQUIRED package that is disabled; older ones report it not found.)
grep -qE "CMAKE_DISABLE_FIND_PACKAGE_Boost is enabled|dependency Boost could not be found" \
    "$work/cxx-no-boost.log"

echo "== the C host, CMake package, component c, without Boost"
"$cmake" -S "$here/c" -B "$work/c" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_BUILD_TYPE=Release "${no_boost[@]}" >/dev/null
"$cmake" --build "$work/c" >/dev/null
same_as_cpp c-cmake "$work/c/host"

echo "== the C host, pkg-config talvex"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/host.c" -o "$work/host-c" \
    $(pkg --cflags --libs talvex)
same_as_cpp c-pkg-config env LD_LIBRARY_PATH="$libdir" "$work/host-c"

# The build line a page gives beside its first program ("Built with `...`"), its lines joined,
# run as written in a folder holding the host under the name the line uses, with PKG_CONFIG_PATH
# set as the README says for a prefix of one's own; the program runs with no LD_LIBRARY_PATH,
# so that the line must give it its rpath.
docs=$here/../../../docs
doc_build() { # name, page, the compiler the line names, the one to use, host source
    local name=$1 page=$2 named=$3 compiler=$4 host=$5 line folder
    line=$(tr '\n' ' ' <"$page" | sed -n 's/.*Built with `\([^`]*\)`.*/\1/p')
    [[ $line == "$named "* ]] || { echo "$page: no build line of $named: $line" >&2; exit 1; }
    folder=$work/$name
    mkdir -p "$folder"
    cp "$host" "$folder/$(tr ' ' '\n' <<<"$line" | grep -E '\.(c|f90)$' | head -n 1)"
    echo "$page: $line"
    (cd "$folder" && export PKG_CONFIG_PATH=$pc_dir && eval "\"\$compiler\" ${line#"$named "} -o host")
    same_as_cpp "$name" env -u LD_LIBRARY_PATH "$folder/host"
}
echo "== the C build line of docs/c.md, as written"
doc_build c-doc-line "$docs/c.md" cc "$cc" "$here/host.c"

if [[ -n $fc ]]; then
    echo "== the Fortran host, CMake package, component fortran, without Boost"
    "$cmake" -S "$here/fortran" -B "$work/fortran" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_Fortran_COMPILER="$fc" -DCMAKE_BUILD_TYPE=Release "${no_boost[@]}" >/dev/null
    "$cmake" --build "$work/fortran" >/dev/null
    same_as_cpp fortran-cmake "$work/fortran/host"

    echo "== the Fortran modules: under include/TALVEX, the headers' one folder"
    mods=$(cd "$prefix" && find . -name '*.mod')
    [[ -n $mods ]]
    for mod in $mods; do
        [[ $mod == ./include/TALVEX/fortran/*/*.mod ]] ||
            { echo "a module installed outside include/TALVEX/fortran: $mod" >&2; exit 1; }
    done
    if [[ -e $prefix/include/talvex ]]; then
        echo "include/talvex exists beside include/TALVEX" >&2
        exit 1
    fi
    [[ $(pkg --variable=moduledir talvex_fortran) == "$prefix/include/TALVEX/fortran/"* ]]

    echo "== the Fortran host, pkg-config talvex_fortran"
    flags=$(pkg --cflags --libs talvex_fortran)
    echo "pkg-config --cflags --libs talvex_fortran: $flags"
    # shellcheck disable=SC2086 # the flags are meant to split
    (cd "$work" && "$fc" "$here/host.f90" -o "$work/host-fortran" $flags)
    same_as_cpp fortran-pkg-config env LD_LIBRARY_PATH="$libdir" "$work/host-fortran"
    echo "== the Fortran build line of docs/fortran.md, as written"
    doc_build fortran-doc-line "$docs/fortran.md" gfortran "$fc" "$here/host.f90"

    echo "== component fortran missing from an install"
    cp -a "$prefix" "$work/prefix-core"
    find "$work/prefix-core" -name 'talvex_fortranTargets*.cmake' -delete
    if "$cmake" -S "$here/fortran" -B "$work/fortran-missing" \
        -DCMAKE_PREFIX_PATH="$work/prefix-core" -DCMAKE_Fortran_COMPILER="$fc" \
        >"$work/fortran-missing.log" 2>&1; then
        echo "find_package(talvex COMPONENTS fortran) succeeded without the component" >&2
        exit 1
    fi
    grep -q "built without its Fortran module" "$work/fortran-missing.log"
fi
