#!/bin/bash
# Changing a 7z of many solid blocks in place (about 200 MiB: 256 files of
# 1 MiB, three in four incompressible and one in four text, in blocks of
# 16 MiB made by `7zz a -mx1 -ms=16m`), paired in one run with:
#   cp of the archive            (the floor: every byte moved once)
#   7zz d / 7zz a on a copy      (7-Zip changing the same archive)
# Cases: deleting one entry (its block is decoded and its other files packed
# again; every other block is copied as stored), adding one small file (every
# block copied, the file in a new block). Each tool works on its own fresh
# copy of the archive (copied untimed). Prints the mean wall times and
# Sorvik's time over cp's and over 7-Zip's (below 1: faster), and the load
# average before and after (the machine is shared: the ratios of paired runs
# are what count).
#
# Usage: bench/update/run_7z.sh [build-folder]
#   RUNS=n   pairs per case (default 3)
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
source "$(dirname "$0")/../lib.sh"
cd "$WORK"
RUNS="${RUNS:-3}"
OUT="$WORK/update7z-out"
mkdir -p "$OUT"

BASE="$WORK/update-blocks.7z"
if [ ! -f "$BASE" ]; then
    SRC="$WORK/update7z-src"
    rm -rf "$SRC"
    python3 - "$SRC" <<'PY'
import os, random, sys
dest = sys.argv[1]
rnd = random.Random(11)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10)))
         for _ in range(5000)]
os.makedirs(dest)
for i in range(256):
    with open(os.path.join(dest, f'f{i:03d}.bin'), 'wb') as f:
        if i % 4 == 3:
            text, size = [], 0
            while size < 1 << 20:
                line = ' '.join(rnd.choice(words) for _ in range(12)) + '\n'
                text.append(line)
                size += len(line)
            f.write(''.join(text).encode()[:1 << 20])
        else:
            f.write(rnd.randbytes(1 << 20))
PY
    (cd "$SRC" && 7zz a -bd -bso0 -mx1 -ms=16m "$BASE.tmp" .)
    mv "$BASE.tmp" "$BASE"
    rm -rf "$SRC"
fi
printf 'a small file added to the archive\n' > "$OUT/small.txt"

now() { date +%s.%N; }
# timed LABEL COMMAND...: appends "label seconds" to the results.
timed() {
    local label="$1"
    shift
    sync
    local t0 t1
    t0=$(now)
    "$@" > /dev/null
    t1=$(now)
    echo "$label $(echo "$t1 - $t0" | bc -l)" >> "$OUT/times"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$OUT/times"
for ((i = 0; i < RUNS; i++)); do
    cp "$BASE" "$OUT/s.7z"; cp "$BASE" "$OUT/p.7z"; rm -f "$OUT/c.7z"
    timed cp cp "$BASE" "$OUT/c.7z"
    timed sorvik-delete "$SORVIK_CLI" delete -q "$OUT/s.7z" f131.bin
    timed 7zz-delete 7zz d "$OUT/p.7z" f131.bin
    cp "$BASE" "$OUT/s.7z"; cp "$BASE" "$OUT/p.7z"
    timed sorvik-add "$SORVIK_CLI" add -q "$OUT/s.7z" "$OUT/small.txt"
    timed 7zz-add 7zz a "$OUT/p.7z" "$OUT/small.txt"
done
# The result must be sound: 7-Zip tests the last one clean.
7zz t "$OUT/s.7z" > /dev/null
echo "sizes: base $(stat -c %s "$BASE"), sorvik $(stat -c %s "$OUT/s.7z"), 7zz $(stat -c %s "$OUT/p.7z")"
rm -f "$OUT/s.7z" "$OUT/p.7z" "$OUT/c.7z"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

awk '
{ sum[$1] += $2; n[$1]++ }
END {
    for (k in sum) mean[k] = sum[k] / n[k]
    printf "archive: 7z of 16 MiB solid blocks, %d runs each\n", n["cp"]
    printf "%-15s %8.3f s\n", "cp", mean["cp"]
    split("delete add", list, " ")
    for (j = 1; j <= 2; j++) {
        o = list[j]
        s = mean["sorvik-" o]; p = mean["7zz-" o]
        printf "%-15s %8.3f s   sorvik/cp %.2f   sorvik/7zz %.2f\n", "sorvik " o, s, s / mean["cp"], s / p
        printf "%-15s %8.3f s\n", "7zz " o, p
    }
}' "$OUT/times"
