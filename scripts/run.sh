#!/bin/sh
# Sets up a Debian 12 machine, builds the simulator and the host tool, and runs the simulator with its
# default configuration.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zelktcp-sim zelktcp-host
exec build/tools/sim/zelktcp-sim "$@"
