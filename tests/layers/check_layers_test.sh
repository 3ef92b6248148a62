#!/bin/sh
# The layer check passes on the sources as they are, and fails, naming the file and line, once a copy of
# them holds an include that points up, or a folder that has no place in the order; the same for the
# simulator's rooms, and the loop check fails, naming the loop, once two of its files include each other.
set -u
project=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

if ! out=$("$project/scripts/check-layers.sh" "$project/src"); then
    echo "the sources fail the check:"; echo "$out"; failed=1
fi

cp -R "$project/src" "$scratch/src"
printf '#include "net/listener.h"\n' >>"$scratch/src/core/block_queue.cpp"
line=$(wc -l <"$scratch/src/core/block_queue.cpp")
if out=$("$project/scripts/check-layers.sh" "$scratch/src"); then
    echo "an include of net from core passed the check"; failed=1
elif ! echo "$out" | grep -q "src/core/block_queue.cpp:$line: core includes net/listener.h"; then
    echo "the failure does not name the file and line:"; echo "$out"; failed=1
fi

rm -rf "$scratch/src"
cp -R "$project/src" "$scratch/src"
mkdir "$scratch/src/extra"
if "$project/scripts/check-layers.sh" "$scratch/src" >/dev/null; then
    echo "a folder outside the order passed the check"; failed=1
fi
if ! out=$("$project/scripts/check-layers.sh" "$project/tools/sim"); then
    echo "the simulator fails the check:"; echo "$out"; failed=1
fi
if ! out=$("$project/scripts/check-layers.sh" --loops "$project/tools"); then
    echo "the tools hold an include loop:"; echo "$out"; failed=1
fi

cp -R "$project/tools/sim" "$scratch/sim"
printf '#include "commands/command_table.h"\n' >>"$scratch/sim/output/display_lines.cpp"
line=$(wc -l <"$scratch/sim/output/display_lines.cpp")
if out=$("$project/scripts/check-layers.sh" "$scratch/sim"); then
    echo "an include of commands from output passed the check"; failed=1
elif ! echo "$out" | grep -q "sim/output/display_lines.cpp:$line: output includes commands/command_table.h"; then
    echo "the failure does not name the file and line:"; echo "$out"; failed=1
fi

rm -rf "$scratch/sim"
cp -R "$project/tools/sim" "$scratch/sim"
printf '#include "events/event_hub.h"\n' >>"$scratch/sim/library/export_lock.cpp"
if out=$("$project/scripts/check-layers.sh" --loops "$scratch/sim"); then
    echo "two files that include each other passed the loop check"; failed=1
elif ! echo "$out" | grep -q "include loop: .*sim/events/event_hub -> .*sim/library/export_lock -> .*sim/events/event_hub"; then
    echo "the failure does not name the loop:"; echo "$out"; failed=1
fi
exit "$failed"
