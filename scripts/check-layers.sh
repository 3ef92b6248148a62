#!/bin/sh
# Fails on any include that points against the order of the layers, naming its file and line, and on any
# loop of quoted includes between files, naming the files and the lines that close it.
#
# Layers: in src/ (the library) and in tools/sim/ (the simulator) each folder may include its own headers
# and those of the folders after it in its order, never those before it. A file directly in the directory
# (tools/sim/main.cpp) stands above every folder.
# Loops: a source and its header (x.cpp, x.h) count as one file. No file of src/, host/ or tools/ may come
# back to itself through the quoted includes of the files it includes.
#
# Usage: scripts/check-layers.sh                       the layers of src/ and tools/sim/, and the loops
#        scripts/check-layers.sh DIRECTORY             the layers of DIRECTORY, by the order of its name
#                                                      (src or sim)
#        scripts/check-layers.sh --loops DIRECTORY...  the loops among the files of the directories
set -eu
cd "$(dirname "$0")/.."
library_order="api net link app core crypto trace platform"
simulator_order="http console commands capture events library output config base"
# Where a quoted include is looked for after the including file's folder and the folders above it.
include_roots="include host/include tools/common"

sources() {
    find "$@" \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) -type f | sort
}

# The layers of directory $1 by order $2, top to bottom.
check_layers() {
    dir=$1
    order=$2
    status=0
    for folder in "$dir"/*/; do
        [ -d "$folder" ] || continue
        name=$(basename "$folder")
        case " $order " in
        *" $name "*) ;;
        *) echo "$folder: a folder that has no place in the layer order ($order)"; status=1 ;;
        esac
    done
    files=$(mktemp)
    sources "$dir" >"$files"
    # A bare name is a header of the file's own folder, else one of the files directly in the directory,
    # which stand above every folder, else none of the directory's.
    awk -v list="$files" -v order="$order" -v root="$dir" '
    function check(file,    path, depth, parts, here, here_rank, folder, line, at, included, target, there_rank) {
        path = file
        sub("^" root "/", "", path)
        depth = split(path, parts, "/")
        here = depth == 1 ? "" : parts[1]
        here_rank = depth == 1 ? 0 : (here in rank ? rank[here] : -1)
        folder = file
        sub("/[^/]*$", "", folder)
        at = 0
        while ((getline line < file) > 0) {
            at++
            if (here_rank < 0 || line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
            match(line, /"[^"]*"/)
            included = substr(line, RSTART + 1, RLENGTH - 2)
            if (index(included, "/") > 0) {
                split(included, target, "/")
                if (!(target[1] in rank)) continue
                there_rank = rank[target[1]]
            } else if ((folder "/" included) in present) {
                continue
            } else if ((root "/" included) in present) {
                there_rank = 0
            } else {
                continue
            }
            if (there_rank < here_rank) {
                printf "%s:%d: %s includes %s, which belongs to a layer above it\n", file, at, here, included
                bad = 1
            }
        }
        close(file)
    }
    BEGIN {
        n = split(order, names, " ")
        for (i = 1; i <= n; i++) rank[names[i]] = i
        while ((getline file < list) > 0) {
            present[file] = 1
            all[++file_count] = file
        }
        for (f = 1; f <= file_count; f++) check(all[f])
        exit bad
    }' || status=1
    rm -f "$files"
    [ "$status" = 0 ] || echo "layer order of $dir, top to bottom: $order"
    return "$status"
}

# The loops among the files of the directories given, read in one pass so that every edge is known.
check_loops() {
    files=$(mktemp)
    sources "$@" >"$files"
    # A quoted include is the file it names beside the including file, else in a folder above it, else in
    # one of the include roots; an include of no file here (a system or generated header) is no edge.
    awk -v list="$files" -v roots="$include_roots" '
    function unit(file) { sub(/\.(cpp|c|h)$/, "", file); return file }
    function resolve(folder, name,    candidate, r) {
        for (;;) {
            candidate = (folder == "" ? "" : folder "/") name
            if (candidate in present) return candidate
            if (folder == "") break
            if (index(folder, "/") == 0) folder = ""; else sub("/[^/]*$", "", folder)
        }
        for (r = 1; r <= root_count; r++) if ((root_list[r] "/" name) in present) return root_list[r] "/" name
        return ""
    }
    function read_includes(file,    from, folder, line, at, included, target, to) {
        from = unit(file)
        folder = file
        if (!sub("/[^/]*$", "", folder)) folder = ""
        at = 0
        while ((getline line < file) > 0) {
            at++
            if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
            match(line, /"[^"]*"/)
            included = substr(line, RSTART + 1, RLENGTH - 2)
            target = resolve(folder, included)
            if (target == "") continue
            to = unit(target)
            if (to == from || (from, to) in where) continue
            where[from, to] = file ":" at " includes " included
            edge[from, ++degree[from]] = to
            units[from] = 1
        }
        close(file)
    }
    # Tarjan: each strongly connected group of two files or more holds a loop.
    function connect(v,    i, w, count) {
        number[v] = low[v] = ++counter
        stack[++top] = v
        stacked[v] = 1
        for (i = 1; i <= degree[v]; i++) {
            w = edge[v, i]
            if (!(w in number)) {
                connect(w)
                if (low[w] < low[v]) low[v] = low[w]
            } else if (stacked[w] && number[w] < low[v]) {
                low[v] = number[w]
            }
        }
        if (low[v] != number[v]) return
        count = 0
        do {
            w = stack[top--]
            stacked[w] = 0
            group[w] = v
            member[++count] = w
        } while (w != v)
        if (count > 1) report(v, count)
    }
    # One loop through `start`, the shortest within its group of `count` files (in member[]), with the
    # include that makes each step; the other files of a larger group are named after it.
    function report(start, count,    head, tail, u, i, w, last, steps, first, text, others) {
        head = tail = 1
        queue[1] = start
        reached[start] = start
        last = ""
        while (head <= tail && last == "") {
            u = queue[head++]
            for (i = 1; i <= degree[u]; i++) {
                w = edge[u, i]
                if (group[w] != start) continue
                if (w == start) { last = u; break }
                if (reached[w] == start) continue
                reached[w] = start
                came_from[w] = u
                queue[++tail] = w
            }
        }
        steps = 0
        for (u = last; u != start; u = came_from[u]) backwards[++steps] = u
        backwards[++steps] = start
        # Told from the file first in name order, so that the same loop always reads the same.
        first = 1
        for (i = 1; i <= steps; i++) {
            loop[i] = backwards[steps + 1 - i]
            if (loop[i] < loop[first]) first = i
        }
        text = ""
        for (i = 0; i < steps; i++) text = text loop[(first + i - 1) % steps + 1] " -> "
        print "include loop: " text loop[first]
        for (i = 0; i < steps; i++)
            print "  " where[loop[(first + i - 1) % steps + 1], loop[(first + i) % steps + 1]]
        if (count > steps) {
            others = ""
            for (i = count; i >= 1; i--) {
                for (u = 1; u <= steps && loop[u] != member[i]; u++) {}
                if (u > steps) others = others " " member[i]
            }
            print "  with more loops through these files as well:" others
        }
        bad = 1
    }
    BEGIN {
        root_count = split(roots, root_list, " ")
        while ((getline file < list) > 0) {
            present[file] = 1
            all[++file_count] = file
        }
        for (f = 1; f <= file_count; f++) read_includes(all[f])
        for (f = 1; f <= file_count; f++) {
            v = unit(all[f])
            if ((v in units) && !(v in number)) connect(v)
        }
        exit bad
    }' || { rm -f "$files"; return 1; }
    rm -f "$files"
}

status=0
case "${1:-}" in
"")
    check_layers src "$library_order" || status=1
    check_layers tools/sim "$simulator_order" || status=1
    check_loops src host tools || status=1
    ;;
--loops)
    shift
    check_loops "$@" || status=1
    ;;
*)
    case $(basename "$1") in
    sim) check_layers "$1" "$simulator_order" || status=1 ;;
    *) check_layers "$1" "$library_order" || status=1 ;;
    esac
    ;;
esac
exit "$status"
