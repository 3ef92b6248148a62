#!/bin/sh
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for SECONDS (default 60), all at once. New inputs go to build-fuzz/corpus/<target>; the seeds in
# fuzz/corpus are only read. Fails on any crash, sanitizer report or leak.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DZELKTCP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)"
pids=""
for target in stream secure_stream tlv tag_text; do
    mkdir -p "build-fuzz/corpus/$target"
    build-fuzz/fuzz/fuzz_$target "build-fuzz/corpus/$target" "fuzz/corpus/$target" \
        -max_total_time="$seconds" -print_final_stats=1 >"build-fuzz/$target.log" 2>&1 &
    pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
for target in stream secure_stream tlv tag_text; do
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "build-fuzz/$target.log" | grep -o '[0-9]*$' || echo 0)
    echo "fuzz_$target: $runs executions"
    if grep -q -E 'ERROR|runtime error|SUMMARY' "build-fuzz/$target.log"; then
        status=1
        grep -E -A20 'ERROR|runtime error' "build-fuzz/$target.log" | head -40
    fi
done
exit $status
