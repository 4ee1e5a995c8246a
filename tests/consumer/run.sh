#!/usr/bin/env bash
# Builds and runs a host program against talvex in every way docs/install.md offers: installed
# into a prefix other than the configured one and found through the CMake package (also from a
# project with an old cmake_minimum_required) and through plain pkg-config, and built from the
# source tree with add_subdirectory and with FetchContent. The installed talvex-plot runs
# through its own shebang (#!/usr/bin/env python3), under whatever python3 comes first on PATH,
# finds the installed Python package by itself (also in a copy of the prefix), and draws a
# picture; the package imports from the prefix through the PYTHONPATH the install prints, and
# installs into a venv with pip, whose monitor finds the install's library. Configured with a
# venv active, the package goes into the scheme's site-packages, and talvex-plot outlives the
# venv.
# With MPIEXEC given (the MPI companion was built), it also builds and runs an MPI host through
# the package's mpi component and through talvex_mpi.pc, and checks that asking for the
# component of an install without it fails with a clear message.
# Usage: run.sh SOURCE_DIR BUILD_DIR WORK_DIR CXX CMAKE [MPIEXEC MPI_SONAME]
set -euo pipefail
source=$1 build=$2 work=$3 cxx=$4 cmake=$5 mpiexec=${6:-} mpi_soname=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
# Python writes no byte code beside the sources it runs (the installed package included), and
# matplotlib keeps its cache here.
export PYTHONDONTWRITEBYTECODE=1 MPLCONFIGDIR=$work/matplotlib

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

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

echo "== subdirectory: what configure says of the parts left out"
# It names the targets made and, for the MPI companion and the Fortran module, the option that
# is off, not a compiler that is missing; a host target that links a part left out fails at
# configure time with that option named.
out=$("$cmake" -S "$here/subdirectory" -B "$work/subdirectory-said" -DCMAKE_CXX_COMPILER="$cxx" \
    -DTALVEX_SOURCE_DIR="$source" 2>&1)
grep -qx -- '-- talvex: a subproject; its targets: talvex::talvex, talvex::c' <<<"$out"
grep -q -- '-- talvex: the MPI companion talvex_mpi is skipped: TALVEX_BUILD_MPI is OFF, and a subproject builds it only when asked for' <<<"$out"
grep -q -- '-- talvex: the Fortran module talvex_fortran is skipped: TALVEX_BUILD_FORTRAN is OFF, and a subproject builds it only when asked for' <<<"$out"
if grep -q 'no Fortran compiler' <<<"$out"; then
    echo "configure blames a missing Fortran compiler for an option that is off:" >&2
    echo "$out" >&2
    exit 1
fi
for part in mpi fortran; do
    option=TALVEX_BUILD_${part^^}
    if "$cmake" -S "$here/subdirectory" -B "$work/subdirectory-$part" -DCMAKE_CXX_COMPILER="$cxx" \
        -DTALVEX_SOURCE_DIR="$source" -DASK_FOR="talvex::$part" >"$work/subdirectory-$part.log" 2>&1; then
        echo "a host linking talvex::$part configured without it" >&2
        exit 1
    fi
    # CMake wraps the message's lines; join them before looking.
    said=$(tr -s ' \n' ' ' <"$work/subdirectory-$part.log")
    [[ $said == *"the target wants_component links talvex::$part, which talvex did not build: $option is OFF"* &&
        $said == *"set $option to ON before adding talvex"* ]] ||
        { echo "linking talvex::$part without $option says:" >&2; cat "$work/subdirectory-$part.log" >&2; exit 1; }
    echo "talvex::$part asked for without $option: refused at configure time, naming the option"
done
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
# The interpreter the build tests the package with (the first that imports matplotlib).
interpreter=$(sed -n 's/^TALVEX_PLOT_PYTHON:FILEPATH=//p' "$build/CMakeCache.txt")
[[ -n $interpreter ]] || { echo "$build configured no TALVEX_PLOT_PYTHON" >&2; exit 1; }
# Any python3 first on PATH starts it: no interpreter of configure time is named.
[[ $(head -n 1 "$plot") == '#!/usr/bin/env python3' ]] ||
    { echo "talvex-plot's shebang is $(head -n 1 "$plot")" >&2; exit 1; }
# A python3 without matplotlib first on PATH, as a venv or a version manager's can be: the CSV
# runs under it, a picture under a python3 that has matplotlib.
bare=$work/bare-venv
"$interpreter" -m venv --without-pip "$bare" >/dev/null
log=$work/plot.log
printf 'TICK: 0 ms (this: 0 ms) s\nTICK: 5 ms (this: 5 ms) t\n' >"$log"
PATH=$bare/bin:$PATH "$plot" --csv "$log" | grep -q '^1,t,5.000,5.000,,,,'
if "$interpreter" -c 'import matplotlib' 2>/dev/null; then
    PATH=$bare/bin:$(dirname "$interpreter"):$PATH "$plot" "$log" -o "$work/plot.png"
    [[ $(head -c 8 "$work/plot.png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
        { echo "talvex-plot did not write a PNG" >&2; exit 1; }
    echo "drew $work/plot.png"
else
    echo "talvex-plot's picture: not drawn, $interpreter cannot import matplotlib"
fi

echo "== the Python package installed"
package=$(find "$prefix" -path '*/talvex/plot.py' -print -quit)
[[ -n $package ]] || { echo "the talvex package is not installed under $prefix" >&2; exit 1; }
pydir=$(dirname "$(dirname "$package")")
echo "package: ${pydir#"$prefix"/}"
if find "$pydir/talvex" -name '*.pyc' | grep -q .; then
    echo "byte code was installed" >&2
    exit 1
fi
# The launcher finds it with no PYTHONPATH, from any folder, also in a copy of the prefix.
cp -a "$prefix" "$work/prefix-copy"
for bin in "$prefix/bin" "$work/prefix-copy/bin"; do
    (cd / && env -u PYTHONPATH "$bin/talvex-plot" --csv "$log") |
        grep -q '^1,t,5.000,5.000,,,,'
done
# Other programs import it from the prefix through the PYTHONPATH line the install printed.
said=$(sed -n 's/^-- talvex: to import this package: export PYTHONPATH=//p' "$work/install.log")
[[ $said == "$pydir" ]] || { echo "the install said PYTHONPATH=$said, not $pydir" >&2; exit 1; }
where=$(cd / && PYTHONPATH=$said "$interpreter" -c 'import talvex; print(talvex.__file__)')
[[ $where == "$pydir/talvex/__init__.py" ]] ||
    { echo "import talvex found $where, not the installed package" >&2; exit 1; }
# Its monitor loads the installed libtalvex by the path the install wrote, with no
# LD_LIBRARY_PATH and no TALVEX_LIBRARY, in the prefix and in a copy of it.
for pkg in "$pydir" "$work/prefix-copy/${pydir#"$prefix"/}"; do
    loaded=$(cd / && env -u LD_LIBRARY_PATH -u TALVEX_LIBRARY PYTHONPATH=$pkg "$interpreter" -c \
        'import talvex; m = talvex.Monitor("start", peak="so_far"); m.checkpoint("x"); print(talvex.library_path())')
    [[ $loaded == "${pkg%/lib/*}/lib/libtalvex.so.1" ]] ||
        { echo "the installed monitor loaded $loaded" >&2; exit 1; }
done

echo "== the Python package in a venv, with pip"
if "$interpreter" -m venv --system-site-packages "$work/venv" >"$work/venv.log" 2>&1 &&
    "$work/venv/bin/python3" -m pip --version >/dev/null 2>&1; then
    # pip builds in the folder it installs from, and in TMPDIR: a copy, under the work folder.
    cp -r "$source/python" "$work/python-source"
    mkdir -p "$work/tmp"
    TMPDIR=$work/tmp PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
        "$work/venv/bin/python3" -m pip install --no-build-isolation "$work/python-source" \
        >"$work/pip.log" 2>&1 || { cat "$work/pip.log" >&2; exit 1; }
    where=$(cd / && env -u PYTHONPATH "$work/venv/bin/python3" -c \
        'import talvex; print(talvex.__file__)')
    [[ $where == "$work/venv/"* ]] || { echo "the venv imports $where" >&2; exit 1; }
    env -u PYTHONPATH "$work/venv/bin/talvex-plot" --csv "$log" | grep -q '^1,t,5.000,5.000,,,,'
    echo "installed into the venv: $where"
    # Its monitor, with no path configured, finds the library of the install whose bin folder
    # is on PATH; without it, the TALVEX_LIBRARY line the install printed.
    monitor='import talvex; talvex.Monitor("start"); print(talvex.library_path())'
    loaded=$(cd / && env -u PYTHONPATH -u LD_LIBRARY_PATH -u TALVEX_LIBRARY \
        PATH="$work/venv/bin:$prefix/bin:$PATH" "$work/venv/bin/python3" -c "$monitor")
    [[ $loaded == "$prefix/lib/libtalvex.so.1" ]] ||
        { echo "the venv's monitor loaded $loaded" >&2; exit 1; }
    said=$(sed -n 's/^-- talvex: for a package installed by pip: export TALVEX_LIBRARY=//p' \
        "$work/install.log")
    loaded=$(cd / && env -u PYTHONPATH -u LD_LIBRARY_PATH TALVEX_LIBRARY="$said" \
        "$work/venv/bin/python3" -c "$monitor")
    [[ $loaded == "$prefix/lib/libtalvex.so.1" ]] ||
        { echo "TALVEX_LIBRARY=$said loaded $loaded" >&2; exit 1; }
    echo "the venv's monitor loads $loaded"

    echo "== configured with a venv active: the package in its site-packages, talvex-plot free of it"
    # The venv's python3 imports matplotlib (system site packages): it is the interpreter
    # configure picks, and its scheme names the folder.
    if "$work/venv/bin/python3" -c 'import matplotlib' 2>/dev/null; then
        env VIRTUAL_ENV="$work/venv" PATH="$work/venv/bin:$PATH" "$cmake" -S "$source" \
            -B "$work/venv-build" -DCMAKE_INSTALL_PREFIX="$work/venv-prefix" \
            -DTALVEX_BUILD_TESTS=OFF -DTALVEX_BUILD_BENCHMARKS=OFF \
            -DTALVEX_BUILD_EXAMPLES=OFF -DTALVEX_BUILD_MPI=OFF -DTALVEX_BUILD_FORTRAN=OFF \
            >"$work/venv-build.log" 2>&1 || { cat "$work/venv-build.log" >&2; exit 1; }
        "$cmake" --build "$work/venv-build" --target talvex_plot >/dev/null
        "$cmake" --install "$work/venv-build" --component talvex_tools \
            >"$work/venv-install.log"
        said=$(sed -n 's/^-- talvex: to import this package: export PYTHONPATH=//p' \
            "$work/venv-install.log")
        [[ $said == "$work/venv-prefix/lib/python"*"/site-packages" ]] ||
            { echo "the install said PYTHONPATH=$said" >&2; exit 1; }
        rm -rf "$work/venv"  # the venv of configure time, gone
        where=$(cd / && PYTHONPATH=$said "$interpreter" -c 'import talvex; print(talvex.__file__)')
        [[ $where == "$said/talvex/__init__.py" ]] ||
            { echo "PYTHONPATH=$said imports $where" >&2; exit 1; }
        (cd / && env -u PYTHONPATH "$work/venv-prefix/bin/talvex-plot" --csv "$log") |
            grep -q '^1,t,5.000,5.000,,,,'
        echo "package in ${said#"$work/venv-prefix"/}; talvex-plot runs with the venv gone"
    else
        echo "not tried: the venv's python3 cannot import matplotlib"
    fi
else
    echo "not tried: $interpreter cannot make a venv with pip (Debian: python3-venv)"
fi

soname=$(readelf -d "$(find "$prefix" -name 'libtalvex.so.*.*' -print -quit)" |
    sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
echo "== soname: $soname"
[[ $soname == libtalvex.so.1 ]]
