#!/usr/bin/env bash
# Installs the built library into a staging prefix, then builds and runs a host program
# against it twice: through the CMake package and through pkg-config.
# Usage: run.sh BUILD_DIR WORK_DIR CXX CMAKE
set -euo pipefail
build=$1 work=$2 cxx=$3 cmake=$4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

echo "== CMake package"
"$cmake" -S "$here/cmake" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
"$cmake" --build "$work/cmake" >/dev/null
"$work/cmake/app"

echo "== pkg-config"
pcdir=$(dirname "$(find "$prefix" -name talvex.pc -print -quit)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs talvex)
echo "pkg-config --cflags --libs talvex: $flags"
# shellcheck disable=SC2086 # the flags are meant to split
"$cxx" -std=c++17 "$here/app.cpp" -o "$work/app-pc" $flags
LD_LIBRARY_PATH=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir talvex) "$work/app-pc"

soname=$(readelf -d "$(find "$prefix" -name 'libtalvex.so.*.*' -print -quit)" |
    sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
echo "== soname: $soname"
[[ $soname == libtalvex.so.1 ]]
