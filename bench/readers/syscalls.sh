#!/bin/sh
# System calls per file written: `sorvik-cli extract` of a ZIP of a tree
# against `cp -a` of the same tree, counted by `strace -c -f`.
#
#   bench/readers/syscalls.sh BUILD_DIR TREE_DIR ZIP_OF_THE_TREE
#
# Prints the calls per file of each, then both tables (most frequent first).
set -eu

BUILD=${1:?usage: syscalls.sh BUILD_DIR TREE_DIR ZIP_OF_THE_TREE}
TREE=${2:?}
ZIP=${3:?}
CLI=$(cd "$BUILD" && pwd)/sorvik-cli
OUT=$(mktemp -d /tmp/sorvik-syscalls.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

files=$(find "$TREE" -type f | wc -l)
strace -c -f -o "$OUT/sorvik.txt" "$CLI" extract -q --to "$OUT/x" "$ZIP" >/dev/null
strace -c -f -o "$OUT/cp.txt" cp -a "$TREE" "$OUT/c"

total() { awk '$NF == "total" { print $4 }' "$1"; }
for tool in sorvik cp; do
    calls=$(total "$OUT/$tool.txt")
    printf '%-7s %9s calls for %s files: %s per file\n' "$tool" "$calls" "$files" \
        "$(echo "scale=2; $calls / $files" | bc)"
done
for tool in sorvik cp; do
    echo "-- $tool"
    sed -n '1,/^-.*-$/d; /^-.*-$/q; p' "$OUT/$tool.txt" | sort -k4 -n -r | head -15
done
