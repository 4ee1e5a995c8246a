# Shared by the scripts in this folder: the project root, a job count, and the packages check.
# shellcheck shell=bash

TALVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TALVEX_JOBS=$(nproc 2>/dev/null || echo 2)

# The Debian packages that building the library and the example takes, and drawing its picture.
TALVEX_EXAMPLE_PACKAGES=(g++ make cmake libboost-date-time-dev python3 python3-matplotlib)
# Everything the whole test suite takes: the above, GoogleTest, pkg-config for the consumer
# test, clang with its libFuzzer runtime, clang-format, OpenMPI for the MPI companion,
# Boost.Timer for the benchmark's comparison with it, and gfortran for the Fortran module.
TALVEX_TEST_PACKAGES=("${TALVEX_EXAMPLE_PACKAGES[@]}" pkg-config libgtest-dev clang
    libclang-rt-14-dev clang-format libopenmpi-dev openmpi-bin libboost-timer-dev gfortran)

# Installs whichever of the given Debian packages are missing. As root it installs them with
# apt-get; otherwise it prints the command to run and exits. TALVEX_SKIP_PACKAGES=1 skips the
# check, for machines whose tools come from elsewhere (modules, /opt).
talvex_require_packages() {
    if [[ ${TALVEX_SKIP_PACKAGES:-0} == 1 ]]; then
        return 0
    fi
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "talvex: not a Debian system; make sure these are installed: $*" >&2
        return 0
    fi
    local missing=() pkg status
    for pkg in "$@"; do
        # "install ok installed", or "hold ok installed" for a package held at its version.
        status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
        if [[ $status != *" ok installed" ]]; then
            missing+=("$pkg")
        fi
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "talvex: missing Debian packages. Install them, then run this again" >&2
        echo "(or set TALVEX_SKIP_PACKAGES=1 if the tools come from elsewhere):" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "talvex: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures and builds one preset; further arguments go to the build (such as --target).
talvex_build() {
    local preset=$1
    shift
    cmake --preset "$preset" -S "$TALVEX_ROOT" >/dev/null
    cmake --build --preset "$preset" -j "$TALVEX_JOBS" "$@"
}

# Prints the first python3 on PATH that can import matplotlib; fails if there is none.
talvex_plot_python() {
    local py
    while read -r py; do
        if "$py" -c 'import matplotlib' >/dev/null 2>&1; then
            echo "$py"
            return 0
        fi
    done < <(which -a python3 2>/dev/null)
    return 1
}

# Whether clang++ can build and link a libFuzzer target here.
talvex_have_fuzzer() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local dir rc
    dir=$(mktemp -d)
    printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
        'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' \
        >"$dir/probe.cpp"
    clang++ -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1
    rc=$?
    rm -rf "$dir"
    return $rc
}
