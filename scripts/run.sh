#!/bin/sh
# Sets up a Debian 12 machine with what building and running needs, builds the simulator and the host tool,
# and runs the simulator with its default configuration; arguments go to zelktcp-sim.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
# The test suite's packages are scripts/test.sh's to install: without them build/ is configured without the
# tests and benchmarks, with them with both.
suite=OFF
scripts/setup-debian.sh --check test && suite=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKTCP_BUILD_TOOLS=ON -DZELKTCP_BUILD_TESTS=$suite \
    -DZELKTCP_BUILD_BENCH=$suite -DZELKTCP_FUZZ=OFF -DZELKTCP_SANITIZE= >/dev/null
cmake --build build -j "$(nproc)" --target zelktcp-sim zelktcp-host
exec build/tools/sim/zelktcp-sim "$@"
