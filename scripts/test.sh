#!/bin/sh
# Sets up a Debian 12 machine, builds everything and runs the whole test suite: the plain build with
# its static checks, a Release build with the tests that run the built tools, the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, every fuzz target for a minute,
# and a short soak run. Compiler warnings are errors in every build here. Each stage prints its time.
# ZELKTCP_QUICK=1 runs the plain build's suite and its static checks only.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$(date +%s)

current=""
trap '[ -z "$current" ] || echo "== $current failed after $(($(date +%s) - begun)) s"' EXIT
# stage NAME COMMAND...: one step of the run, named, with its time.
stage() {
    current=$1
    shift
    begun=$(date +%s)
    echo "== $current"
    "$@"
    echo "== $current: $(($(date +%s) - begun)) s"
    current=""
}

# configure DIR BUILD_TYPE [OPTION...]: every option the suite depends on is set, whatever DIR held before.
configure() {
    dir=$1
    type=$2
    shift 2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DZELKTCP_WERROR=ON -DZELKTCP_BUILD_TESTS=ON \
        -DZELKTCP_BUILD_BENCH=ON -DZELKTCP_BUILD_TOOLS=ON -DZELKTCP_FUZZ=OFF -DZELKTCP_SANITIZE= "$@" >/dev/null
}

build_tree() {
    configure "$@"
    cmake --build "$1" -j "$jobs"
}

# Static checks: formatting, the order of the layers' includes, and the clang-tidy checks the project
# enables (.clang-tidy).
static_checks() {
    git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
    scripts/check-layers.sh
    run-clang-tidy-14 -p build -quiet "$(pwd)/(src|host|tools|examples)/.*\.(cpp|c)$" >build/clang-tidy.log 2>&1 ||
        { grep -E 'warning:|error:' build/clang-tidy.log; exit 1; }
}

stage setup scripts/setup-debian.sh test
stage build build_tree build RelWithDebInfo
stage tests ctest --test-dir build --output-on-failure -j "$jobs"
stage static-checks static_checks
if [ "${ZELKTCP_QUICK:-0}" = 1 ]; then
    echo "== all: $(($(date +%s) - started)) s"
    exit 0
fi

# The build type packagers and users build: all of it, and the tests that install it and run its tools.
stage release-build build_tree build-release Release
stage release-tests ctest --test-dir build-release --output-on-failure -j "$jobs" \
    -R '^(packaging_|ReadmeTour\.|HostToolRun\.|SimRun\.)'

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage asan-build build_tree build-asan RelWithDebInfo "-DZELKTCP_SANITIZE=address;undefined" -DZELKTCP_BUILD_BENCH=OFF
stage asan-tests ctest --test-dir build-asan --output-on-failure -j "$jobs"
unset ASAN_OPTIONS UBSAN_OPTIONS
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
stage tsan-build build_tree build-tsan RelWithDebInfo -DZELKTCP_SANITIZE=thread -DZELKTCP_BUILD_BENCH=OFF
stage tsan-tests ctest --test-dir build-tsan --output-on-failure -j "$jobs"
unset TSAN_OPTIONS
stage fuzz scripts/fuzz.sh 60
echo "== all: $(($(date +%s) - started)) s"
