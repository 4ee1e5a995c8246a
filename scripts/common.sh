# Shared by the scripts in this folder: the project root, a job count, the packages check, and
# what running as root in someone else's clone takes.
# shellcheck shell=bash

TALVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TALVEX_JOBS=${TALVEX_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The Debian packages that building the library and the example takes.
TALVEX_EXAMPLE_PACKAGES=(g++ make cmake libboost-date-time-dev)
# What drawing the example's picture takes; the picture is optional.
TALVEX_PICTURE_PACKAGES=(python3 python3-matplotlib)
# Everything the whole test suite takes: the above, GoogleTest, pkg-config for the consumer
# test, clang with its libFuzzer runtime, clang-format, OpenMPI for the MPI companion,
# Boost.Timer for the benchmark's comparison with it, gfortran for the Fortran module, and
# for the Python package pandas, venv and pip (its install into a venv), pytest and
# pytest-xdist for its plugin, and Chromium for the report page's test in a browser.
TALVEX_TEST_PACKAGES=("${TALVEX_EXAMPLE_PACKAGES[@]}" "${TALVEX_PICTURE_PACKAGES[@]}" pkg-config
    libgtest-dev clang libclang-rt-14-dev clang-format libopenmpi-dev openmpi-bin
    libboost-timer-dev gfortran python3-pandas python3-venv python3-pip python3-pytest
    python3-pytest-xdist chromium)

# Prints those of the given Debian packages that are not installed, on one line.
talvex_missing_packages() {
    local missing=() pkg status
    for pkg in "$@"; do
        # "install ok installed", or "hold ok installed" for a package held at its version.
        status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
        if [[ $status != *" ok installed" ]]; then
            missing+=("$pkg")
        fi
    done
    echo "${missing[*]}"
}

# Prints how to install the given packages, as root and with sudo, each with the update that a
# fresh machine's empty package lists need.
talvex_install_hint() {
    echo "  as root:   apt-get update && apt-get install -y $*" >&2
    echo "  with sudo: sudo apt-get update && sudo apt-get install -y $*" >&2
}

# Whether the package check applies here: not skipped, and a Debian system.
talvex_packages_checked() {
    [[ ${TALVEX_SKIP_PACKAGES:-0} != 1 ]] && command -v dpkg-query >/dev/null 2>&1
}

# Installs the given Debian packages with apt-get (as root only).
talvex_install_packages() {
    echo "talvex: installing $*"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

# Installs whichever of the given Debian packages are missing. As root it installs them with
# apt-get; otherwise it prints the commands to run and exits. TALVEX_SKIP_PACKAGES=1 skips the
# check, for machines whose tools come from elsewhere (modules, /opt).
talvex_require_packages() {
    if [[ ${TALVEX_SKIP_PACKAGES:-0} == 1 ]]; then
        return 0
    fi
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "talvex: not a Debian system; make sure these are installed: $*" >&2
        return 0
    fi
    local missing
    missing=$(talvex_missing_packages "$@")
    [[ -z $missing ]] && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "talvex: missing Debian packages. Install them, then run this again" >&2
        echo "(or set TALVEX_SKIP_PACKAGES=1 if the tools come from elsewhere):" >&2
        # shellcheck disable=SC2086 # one word per package
        talvex_install_hint $missing
        exit 1
    fi
    # shellcheck disable=SC2086 # one word per package
    talvex_install_packages $missing
}

# As root in a clone that belongs to another user, the build trees would end up root's and
# break the owner's next run: give build/ back to the owner when the script ends, however it
# ends, and say so in one line.
talvex_keep_build_owner() {
    local owner
    owner=$(stat -c %u:%g "$TALVEX_ROOT")
    # A script run by another of these scripts leaves it to the outer one.
    if [[ $(id -u) -ne 0 || $owner == 0:* || -n ${TALVEX_BUILD_OWNER:-} ]]; then
        return 0
    fi
    echo "talvex: running as root in a clone of $(stat -c %U "$TALVEX_ROOT"); build/ is given" \
        "back to its owner when this ends"
    export TALVEX_BUILD_OWNER=$owner
    trap 'if [[ -d $TALVEX_ROOT/build ]]; then chown -R "$TALVEX_BUILD_OWNER" "$TALVEX_ROOT/build"; fi' EXIT
}

# git for this clone, also when it belongs to another user (git refuses a repository of
# "dubious ownership" otherwise).
talvex_git() {
    git -c safe.directory="$TALVEX_ROOT" -C "$TALVEX_ROOT" "$@"
}

# Configures and builds one preset; further arguments go to the build (such as --target).
talvex_build() {
    local preset=$1
    shift
    cmake --preset "$preset" -S "$TALVEX_ROOT" >/dev/null
    cmake --build --preset "$preset" -j "$TALVEX_JOBS" "$@"
}

# Prints the first python3 on PATH that can import matplotlib; fails if there is none. (CMake
# makes the same choice for the installed talvex-plot, cmake/TalvexPython.cmake.)
talvex_plot_python() {
    local py
    while read -r py; do
        if [[ -n $py ]] && "$py" -c 'import matplotlib' >/dev/null 2>&1; then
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

# Prints each test of the last CTest run in <build dir> that was skipped, with the reason its
# output gives (GoogleTest's "file:line: Skipped" and the message after it).
talvex_print_skips() {
    local log=$1/Testing/Temporary/LastTest.log
    [[ -f $log ]] || return 0
    awk '
        /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
                                   inout = 0; grab = 0; reason = ""; skipped = 0; next }
        /^Output:$/ { inout = 1; getline; next }
        inout && /^<end of output>$/ { inout = 0; next }
        inout { if (grab) { if ($0 == "" || $0 ~ /^\[/) grab = 0
                            else reason = reason (reason == "" ? "" : " ") $0 }
                else if ($0 ~ /: Skipped$/) grab = 1
                next }
        /^Skip regular expression found in output/ { skipped = 1 }
        /^"[^"]*" end time:/ { if (skipped) { lines[++n] = "  " name ": " \
                                  (reason == "" ? "(no reason given)" : reason) }
                               skipped = 0 }
        END { if (n) { print "skipped tests and why:"; for (i = 1; i <= n; ++i) print lines[i] } }
    ' "$log"
}
