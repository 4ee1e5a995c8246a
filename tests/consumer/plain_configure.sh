#!/usr/bin/env bash
# A plain top-level configure needs no test tools: without GoogleTest the tests are skipped with
# one status line, and the build type is Release. (The benchmarks need nothing beyond the
# library.) Without MPI the core is configured as ever, and one status line says that the
# MPI companion is skipped; where MPI may be found, one line says whether it will be built.
# Asking for the tests explicitly without GoogleTest is an error. The Fortran module is built or
# skipped with one status line either way, which says why: no compiler, or the option off.
# Usage: plain_configure.sh SOURCE_DIR WORK_DIR CMAKE
set -euo pipefail
source=$1 work=$2 cmake=$3
rm -rf "$work"
no_tools=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_MPI=ON)

out=$("$cmake" -S "$source" -B "$work/plain" "${no_tools[@]}" 2>&1)
grep -qx -- '-- talvex: TALVEX_BUILD_TESTS skipped: GoogleTest was not found' <<<"$out"
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$work/plain/CMakeCache.txt"
[[ $(grep -c 'MPI companion talvex_mpi is skipped' <<<"$out") -eq 1 ]]
# The Fortran module: built or skipped, one line either way.
[[ $(grep -c '^-- talvex: the Fortran module talvex_fortran is \(built\|skipped\)' <<<"$out") -eq 1 ]]
echo "plain configure: tests and the MPI companion skipped, Release"

# Without a Fortran compiler the module is skipped in one line, and asking for it is an error.
# (check_language() looks for the compiler that FC names.)
out=$(FC=/nonexistent/gfortran "$cmake" -S "$source" -B "$work/no-fortran" "${no_tools[@]}" 2>&1)
[[ $(grep -c 'Fortran module talvex_fortran is skipped: no Fortran compiler was found' \
    <<<"$out") -eq 1 ]]
if FC=/nonexistent/gfortran "$cmake" -S "$source" -B "$work/fortran-explicit" "${no_tools[@]}" \
    -DTALVEX_BUILD_FORTRAN=ON >"$work/fortran-explicit.log" 2>&1; then
    echo "configure with -DTALVEX_BUILD_FORTRAN=ON and no Fortran compiler succeeded" >&2
    exit 1
fi
grep -q 'TALVEX_BUILD_FORTRAN is ON but no Fortran compiler was found' "$work/fortran-explicit.log"
echo "no Fortran compiler: the module skipped in one line, an error when asked for"
# With a compiler found and the option off, the line says that the option is off.
out=$("$cmake" -S "$source" -B "$work/fortran-off" "${no_tools[@]}" -DTALVEX_BUILD_FORTRAN=OFF 2>&1)
if grep -q '^CMAKE_Fortran_COMPILER:FILEPATH=/' "$work/fortran-off/CMakeCache.txt"; then
    grep -q 'Fortran module talvex_fortran is skipped: TALVEX_BUILD_FORTRAN is OFF' <<<"$out"
    if grep -q 'no Fortran compiler' <<<"$out"; then
        echo "configure blames a missing Fortran compiler for an option that is off" >&2
        exit 1
    fi
    echo "a Fortran compiler and TALVEX_BUILD_FORTRAN=OFF: the line says the option is off"
fi
# Where MPI may be found, one line says whether the companion will be built.
out=$("$cmake" -S "$source" -B "$work/with-mpi" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1)
[[ $(grep -c -- '^-- talvex: the MPI companion talvex_mpi \(will be built\|is skipped\)' \
    <<<"$out") -eq 1 ]]
echo "configure with MPI allowed: $(grep -- '-- talvex: the MPI companion' <<<"$out")"

if "$cmake" -S "$source" -B "$work/explicit" "${no_tools[@]}" -DTALVEX_BUILD_TESTS=ON \
    >"$work/explicit.log" 2>&1; then
    echo "configure with -DTALVEX_BUILD_TESTS=ON and no GoogleTest succeeded" >&2
    exit 1
fi
grep -q 'TALVEX_BUILD_TESTS is ON but GoogleTest was not found' "$work/explicit.log"
echo "explicit TALVEX_BUILD_TESTS=ON without GoogleTest: an error"
