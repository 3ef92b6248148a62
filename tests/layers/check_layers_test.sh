#!/bin/sh
# The layer check passes on the library's and the simulator's sources as they are, and fails, naming the
# file and line, once a copy of them holds an include that points up, or a folder that has no place in the
# order; the loop check passes on the tools, and fails, naming the loop, once two files include each other.
set -u
project=$1
check="$project/scripts/check-layers.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

for sources in src tools/sim; do
    if ! out=$("$check" "$project/$sources"); then
        echo "$sources fails the check:"; echo "$out"; failed=1
    fi
done
if ! out=$("$check" --loops "$project/tools"); then
    echo "the tools hold an include loop:"; echo "$out"; failed=1
fi

# A fresh copy of the sources $1 in the scratch folder with the include $3 added to their file $2, then
# the check with the options $4 must fail with a line that matches $5 ("LINE" stands for the new line's
# number); $6 says what passed when it does not.
expect_refused() {
    copy="$scratch/$(basename "$1")"
    rm -rf "$copy"
    cp -R "$project/$1" "$copy"
    printf '#include "%s"\n' "$3" >>"$copy/$2"
    line=$(wc -l <"$copy/$2")
    pattern=$(echo "$5" | sed "s/LINE/$line/")
    # shellcheck disable=SC2086 # $4 is the check's options, word by word
    if out=$("$check" $4 "$copy"); then
        echo "$6 passed the check"; failed=1
    elif ! echo "$out" | grep -q "$pattern"; then
        echo "the failure of $6 does not say '$pattern':"; echo "$out"; failed=1
    fi
}

expect_refused src core/block_queue.cpp net/listener.h "" \
    "src/core/block_queue.cpp:LINE: core includes net/listener.h" "an include of net from core"
expect_refused tools/sim output/display_lines.cpp commands/command_table.h "" \
    "sim/output/display_lines.cpp:LINE: output includes commands/command_table.h" \
    "an include of commands from output"
expect_refused tools/sim base/names.cpp command_line.h "" \
    "sim/base/names.cpp:LINE: base includes command_line.h" "an include of the program's top from base"
expect_refused tools/sim library/export_lock.cpp events/event_hub.h --loops \
    "include loop: .*sim/events/event_hub -> .*sim/library/export_lock -> .*sim/events/event_hub" \
    "two files that include each other"

rm -rf "$scratch/src"
cp -R "$project/src" "$scratch/src"
mkdir "$scratch/src/extra"
if "$check" "$scratch/src" >/dev/null; then
    echo "a folder outside the order passed the check"; failed=1
fi
exit "$failed"
