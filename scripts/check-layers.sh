#!/bin/sh
# Fails, naming the file and line, on any include of src/ that points against the order of the layers:
# each folder may include its own headers and those of the folders after it, never those before it.
# Usage: scripts/check-layers.sh [SOURCE_DIRECTORY]   (default: src)
set -eu
cd "$(dirname "$0")/.."
src=${1:-src}
order="api net link app core crypto trace platform"

status=0
for folder in "$src"/*/; do
    name=$(basename "$folder")
    case " $order " in
    *" $name "*) ;;
    *) echo "$folder: a folder that has no place in the layer order ($order)"; status=1 ;;
    esac
done

find "$src" -name '*.cpp' -o -name '*.h' | sort | xargs awk -v order="$order" -v root="$src" '
BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
FNR == 1 { path = FILENAME; sub("^" root "/", "", path); split(path, parts, "/"); here = parts[1] }
/^[ \t]*#[ \t]*include[ \t]*"/ {
    match($0, /"[^"]*"/)
    included = substr($0, RSTART + 1, RLENGTH - 2)
    split(included, target, "/")
    there = target[1]
    if ((here in rank) && (there in rank) && rank[there] < rank[here]) {
        printf "%s:%d: %s includes %s, which belongs to a layer above it\n", FILENAME, FNR, here, included
        bad = 1
    }
}
END { exit bad }' || status=1

[ "$status" = 0 ] || echo "layer order, top to bottom: $order"
exit "$status"
