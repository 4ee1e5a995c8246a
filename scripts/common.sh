# Shared by the scripts in this folder: the project root, a job count, and the packages check.
# shellcheck shell=bash

TALVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TALVEX_JOBS=$(nproc 2>/dev/null || echo 2)

# The Debian packages a build with tests, example and benchmarks needs.
TALVEX_PACKAGES=(g++ make cmake pkg-config libboost-date-time-dev libgtest-dev libbenchmark-dev)

# Installs whichever of the given Debian packages are missing. As root it installs them with
# apt-get; otherwise it prints the command to run and exits.
talvex_require_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "talvex: not a Debian system; make sure these are installed: $*" >&2
        return 0
    fi
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "talvex: missing Debian packages. Install them, then run this again:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "talvex: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures and builds one preset.
talvex_build() {
    cmake --preset "$1" -S "$TALVEX_ROOT" >/dev/null
    cmake --build --preset "$1" -j "$TALVEX_JOBS"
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
