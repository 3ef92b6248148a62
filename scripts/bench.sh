#!/bin/sh
# Sets up a Debian 12 machine, builds the end-to-end benchmark and runs it: one table on stdout, progress
# on stderr, the readers' console output in a temporary folder that is removed afterwards. Arguments go to
# zelktcp-bench-e2e: --quick (a short check that it runs), --console-dir DIR (keep the console output),
# --readers-env NAME=VALUE. ZELKTCP_BENCH_BUILD names the build folder (default build).
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh test
build=${ZELKTCP_BENCH_BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKTCP_BUILD_BENCH=ON -DZELKTCP_BUILD_TOOLS=ON \
    -DZELKTCP_FUZZ=OFF -DZELKTCP_SANITIZE= >/dev/null
cmake --build "$build" -j "$(nproc)" --target zelktcp-bench-e2e zelktcp-bench-e2e-readers
exec "$build/bench/e2e/zelktcp-bench-e2e" "$@"
