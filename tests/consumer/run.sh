#!/usr/bin/env bash
# Builds and runs a host program against talvex in every way the README offers: installed into
# a prefix other than the configured one and found through the CMake package (also from a
# project with an old cmake_minimum_required) and through plain pkg-config, and built from the
# source tree with add_subdirectory and with FetchContent. The installed talvex-plot runs
# through its own shebang, whatever python3 comes first on PATH, and draws a picture.
# With MPIEXEC given (the MPI companion was built), it also builds and runs an MPI host through
# the package's mpi component and through talvex_mpi.pc, and checks that asking for the
# component of an install without it fails with a clear message.
# Usage: run.sh SOURCE_DIR BUILD_DIR WORK_DIR CXX CMAKE [MPIEXEC MPI_SONAME]
set -euo pipefail
source=$1 build=$2 work=$3 cxx=$4 cmake=$5 mpiexec=${6:-} mpi_soname=${7:-}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

configure_build_run() { # name, extra cmake arguments...
    local name=$1
    shift
    echo "== $name"
    "$cmake" -S "$here/$name" -B "$work/$name" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    "$cmake" --build "$work/$name" >/dev/null
    "$work/$name/app" >/dev/null
}

configure_build_run cmake -DCMAKE_PREFIX_PATH="$prefix"
configure_build_run subdirectory -DTALVEX_SOURCE_DIR="$source"
configure_build_run fetchcontent -DTALVEX_SOURCE_DIR="$source"

# CMake 4 refuses a minimum below 3.5, so that such a project cannot exist there.
if "$cmake" --version | grep -q 'version [0-3]\.'; then
    configure_build_run old_policy -DCMAKE_PREFIX_PATH="$prefix"
else
    echo "== old_policy: not run, this CMake refuses cmake_minimum_required(VERSION 3.0)"
fi

echo "== pkg-config"
pc=$(find "$prefix" -name talvex.pc -print -quit)
# The file names the prefix of this install, absolute, not the configured one.
grep -qx "prefix=$prefix" "$pc" || { echo "talvex.pc does not name $prefix:" >&2; cat "$pc" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --cflags --libs talvex)
echo "pkg-config --cflags --libs talvex: $flags"
[[ $flags == *"-I$prefix/include"* && $flags == *"-L$prefix/"* ]] ||
    { echo "the flags do not point into the prefix" >&2; exit 1; }
# shellcheck disable=SC2086 # the flags are meant to split
"$cxx" -std=c++17 "$here/app.cpp" -o "$work/app-pc" $flags
LD_LIBRARY_PATH=$(pkg-config --variable=libdir talvex) "$work/app-pc" >/dev/null

echo "== DESTDIR: staged, the .pc files name the prefix without the staging root"
DESTDIR=$work/stage "$cmake" --install "$build" --prefix "$work/final" >/dev/null
staged=$(find "$work/stage" -name '*.pc')
[[ -n $staged ]]
for f in $staged; do
    grep -qx "prefix=$work/final" "$f" || { echo "$f does not name $work/final:" >&2; cat "$f" >&2; exit 1; }
done

if [[ -n $mpiexec ]]; then
    # OpenMPI will not start as root, nor more ranks than cores, unless told to.
    export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
    export OMPI_MCA_rmaps_base_oversubscribe=1
    echo "== CMake package, component mpi"
    "$cmake" -S "$here/mpi" -B "$work/mpi" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
    "$cmake" --build "$work/mpi" >/dev/null
    "$mpiexec" -n 2 "$work/mpi/mpi_app" | grep -qx 'Job summary: 2 processes on 1 node'
    echo "== CMake package, component mpi, a host that enables C too"
    "$cmake" -S "$here/mpi" -B "$work/mpi-c" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCONSUMER_LANGUAGES="C;CXX" -DCMAKE_BUILD_TYPE=Release >/dev/null
    "$cmake" --build "$work/mpi-c" >/dev/null
    "$mpiexec" -n 2 "$work/mpi-c/mpi_app" | grep -qx 'Job summary: 2 processes on 1 node'
    # The installed companion needs MPI's C library alone, under its own SONAME.
    : "${mpi_soname:?run.sh needs the SONAME of the MPI companion after MPIEXEC}"
    mpi_dynamic=$(readelf -d "$(find "$prefix" -name 'libtalvex_mpi.so.*.*' -print -quit)")
    grep -qF "Library soname: [$mpi_soname]" <<<"$mpi_dynamic"
    grep -q 'NEEDED.*\[libmpi\.so' <<<"$mpi_dynamic"
    if grep 'NEEDED.*mpi_\?cxx' <<<"$mpi_dynamic"; then
        echo "libtalvex_mpi needs MPI's C++ bindings" >&2
        exit 1
    fi

    echo "== CMake package, component mpi, old cmake_minimum_required"
    if "$cmake" --version | grep -q 'version [0-3]\.'; then
        configure_build_run old_policy -DCMAKE_PREFIX_PATH="$prefix" -DWITH_MPI=ON
    fi

    echo "== pkg-config talvex_mpi, with mpicxx"
    grep -qx "prefix=$prefix" "$(dirname "$pc")/talvex_mpi.pc"
    mpi_flags=$(pkg-config --cflags --libs talvex_mpi)
    echo "pkg-config --cflags --libs talvex_mpi: $mpi_flags"
    # shellcheck disable=SC2086 # the flags are meant to split
    mpicxx -std=c++17 "$here/mpi_app.cpp" -o "$work/mpi-app-pc" $mpi_flags
    LD_LIBRARY_PATH=$(pkg-config --variable=libdir talvex) "$mpiexec" -n 2 "$work/mpi-app-pc" >/dev/null

    echo "== component mpi missing from an install"
    cp -a "$prefix" "$work/prefix-core"
    find "$work/prefix-core" -name 'talvex_mpiTargets*.cmake' -delete
    if "$cmake" -S "$here/mpi" -B "$work/mpi-missing" -DCMAKE_PREFIX_PATH="$work/prefix-core" \
        >"$work/mpi-missing.log" 2>&1; then
        echo "find_package(talvex COMPONENTS mpi) succeeded without the component" >&2
        exit 1
    fi
    grep -q "built without its MPI companion" "$work/mpi-missing.log"
fi

echo "== talvex-plot installed, run through its shebang"
plot=$prefix/bin/talvex-plot
[[ -x $plot ]]
interpreter=$(head -n 1 "$plot")
interpreter=${interpreter#\#!}
echo "shebang: $interpreter"
# Absolute when a Python 3 was found at configure time; the source keeps /usr/bin/env python3.
[[ $interpreter == /* && $interpreter != /usr/bin/env* ]] ||
    { echo "talvex-plot's shebang is not an absolute interpreter" >&2; exit 1; }
# A python3 without matplotlib first on PATH, as a version manager's can be, changes nothing.
mkdir -p "$work/bare-python"
printf '#!/bin/sh\nexec "%s" -S "$@"\n' "$interpreter" >"$work/bare-python/python3"
chmod +x "$work/bare-python/python3"
log=$work/plot.log
printf 'TICK: 0 ms (this: 0 ms) s\nTICK: 5 ms (this: 5 ms) t\n' >"$log"
PATH=$work/bare-python:$PATH "$plot" --csv "$log" | grep -q '^1,t,5,5,,,,'
if "$interpreter" -c 'import matplotlib' 2>/dev/null; then
    PATH=$work/bare-python:$PATH "$plot" "$log" -o "$work/plot.png"
    [[ $(head -c 8 "$work/plot.png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
        { echo "talvex-plot did not write a PNG" >&2; exit 1; }
    echo "drew $work/plot.png"
else
    echo "talvex-plot's picture: not drawn, $interpreter cannot import matplotlib"
fi

soname=$(readelf -d "$(find "$prefix" -name 'libtalvex.so.*.*' -print -quit)" |
    sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
echo "== soname: $soname"
[[ $soname == libtalvex.so.1 ]]
