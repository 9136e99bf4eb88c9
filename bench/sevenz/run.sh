#!/usr/bin/env bash
# 7z extraction: Sorvik's own 7z reader against `7zz x` on the same archives,
# paired in one run. Cases: the ~40,000-file tree packed solid and with
# -ms=off, one 256 MiB text file, and AES-256 against plain.
#
#   BUILD=build bench/sevenz/run.sh        (RUNS=3 by default; WORK=bench/work)
#
# Prints, per case: the best wall time of each tool, Sorvik's peak memory,
# and the ratio Sorvik / 7zz (lower is better).
set -euo pipefail
BUILD="${BUILD:-build}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
RUNS="${RUNS:-3}"
TEXT_MIB="${TEXT_MIB:-256}"

make_tree "$WORK/tree"
make_text "$WORK/text.txt" "$TEXT_MIB"
cd "$WORK"
pack() {  # pack NAME SOURCE OPTIONS...
    local name=$1 src=$2
    shift 2
    [ -f "$name" ] || 7zz a -bd -mx5 "$@" "$name" "$src" >/dev/null
}
pack 7z-tree-solid.7z tree -ms=on
pack 7z-tree-nonsolid.7z tree -ms=off
pack 7z-text.7z text.txt
pack 7z-tree-solid-aes.7z tree -ms=on -pbench
pack 7z-text-aes.7z text.txt -pbench

# best NAME COMMAND...: the best wall time in seconds over RUNS runs, each
# into an empty folder.
best() {
    local t b=""
    for _ in $(seq "$RUNS"); do
        rm -rf "$WORK/out" && mkdir "$WORK/out"
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc)
        if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
    done
    echo "$b"
}

printf '%-26s %9s %9s %8s %9s\n' case sorvik 7zz ratio peakMiB
for archive in 7z-tree-solid.7z 7z-tree-nonsolid.7z 7z-text.7z 7z-tree-solid-aes.7z 7z-text-aes.7z; do
    pw=()
    [[ $archive == *aes* ]] && pw=(--password-stdin)
    ours() { echo bench | "$SORVIK_CLI" extract --quiet "${pw[@]}" --to "$WORK/out" "$WORK/$archive"; }
    theirs() { 7zz x -bd -y -pbench -o"$WORK/out" "$WORK/$archive"; }
    s=$(best ours)
    z=$(best theirs)
    rm -rf "$WORK/out" && mkdir "$WORK/out"
    peak=$(peak_mib sh -c "echo bench | '$SORVIK_CLI' extract --quiet ${pw[*]} --to '$WORK/out' '$WORK/$archive'")
    printf '%-26s %9.2f %9.2f %8.2f %9s\n' "$archive" "$s" "$z" "$(echo "$s / $z" | bc -l)" "$peak"
done
