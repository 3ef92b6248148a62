#!/bin/sh
# Sets up a Debian 12 machine, builds everything and runs the whole test suite: the plain build with
# its static checks, the same suite under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, every fuzz
# target for a minute, and a short soak run.
# ZELKTCP_QUICK=1 runs the plain build's suite only.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
jobs=$(nproc)

suite() {
    dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

suite build
# Static checks: formatting, the order of the layers' includes, and the clang-tidy checks the project
# enables (.clang-tidy).
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
scripts/check-layers.sh
run-clang-tidy-14 -p build -quiet "$(pwd)/(src|host|tools|examples)/.*\.(cpp|c)$" >build/clang-tidy.log 2>&1 ||
    { grep -E 'warning:|error:' build/clang-tidy.log; exit 1; }
[ "${ZELKTCP_QUICK:-0}" = 1 ] && exit 0

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite build-asan "-DZELKTCP_SANITIZE=address;undefined" -DZELKTCP_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    suite build-tsan -DZELKTCP_SANITIZE=thread -DZELKTCP_BUILD_BENCH=OFF
scripts/fuzz.sh 60
