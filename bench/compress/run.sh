#!/bin/bash
# Compression, side by side with the peers, on a real tree (~40,000 files,
# ~400 MB) and on one 256 MiB text file:
#   ZIP "normal"  against  zip -r -6  and  bsdtar -a -cf x.zip
#   7z            against  xz -6 -T1 (on `tar -c` of the same bytes; the 7z
#                 blocks use xz's preset 6)  and  7-Zip's LZMA2 at its default
#                 level, non-solid, one thread.
# Prints each tool's mean wall time and CPU time (user + system: steadier on a
# busy machine), the ratios Sorvik/peer (below 1: faster), the archive sizes
# (Sorvik/peer), and Sorvik's peak memory.
# The previous output is removed before each run, outside the timed region.
#
# Usage: bench/compress/run.sh [build-folder]
#   RUNS=n        runs per ZIP command (default 3)
#   RUNS_7Z=n     runs per 7z/xz command (default 1; these take minutes)
#   ONLY=zip|7z   run one half only
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
source "$(dirname "$0")/../lib.sh"
cd "$WORK"
RUNS="${RUNS:-3}"
RUNS_7Z="${RUNS_7Z:-1}"
ONLY="${ONLY:-}"

make_text text.bin 256
make_tree tree
OUT="$WORK/compress-out"
mkdir -p "$OUT"

# Requests for sorvik-cli rpc, kept in files so that no shell rewrites them.
request() {  # file source dest format
    printf '{"id":1,"cmd":"compress_files","args":{"args":{"sources":["%s"],"dest":"%s","format":"%s","level":"normal"},"password":null}}\n' \
        "$2" "$3" "$4" > "$OUT/$1"
}

# time_runs LABEL RUNS OUTPUT COMMAND...: runs the command RUNS times, each
# time after removing OUTPUT (untimed); appends "label wall peak_kib user sys size".
time_runs() {
    local label="$1" runs="$2" output="$3"
    shift 3
    local i
    for ((i = 0; i < runs; i++)); do
        rm -rf "$output"
        sync
        /usr/bin/time -f '%e %M %U %S' -o "$OUT/.time" "$@" > "$OUT/.stdout" 2>&1 || {
            echo "failed: $*" >&2
            tail -5 "$OUT/.stdout" >&2
            return 1
        }
        echo "$label $(tail -1 "$OUT/.time") $(stat -c %s "$output")" >> "$OUT/results"
    done
}

# Sorvik's task must end with ok true.
sorvik() {  # request-file
    "$SORVIK_CLI" rpc < "$OUT/$1" | tee "$OUT/.events" > /dev/null
    grep -q '"task-done".*"ok":true' "$OUT/.events"
}
export -f sorvik
export SORVIK_CLI OUT

summary() {  # input-label sorvik-label peer-labels...
    python3 - "$OUT/results" "$@" <<'PY'
import sys
from collections import defaultdict
path, what, mine, *peers = sys.argv[1:]
rows = defaultdict(list)
for line in open(path):
    label, wall, kib, user, sys_, size = line.split()
    rows[label].append((float(wall), int(kib), float(user) + float(sys_), int(size)))
def mean(label):
    r = rows[label]
    n = len(r)
    return sum(x[0] for x in r) / n, max(x[1] for x in r), sum(x[2] for x in r) / n, r[-1][3]
t0, peak, c0, s0 = mean(mine)
print(f"-- {what}")
print(f"  {mine}: {t0:.2f} s wall, {c0:.2f} s cpu, {s0} bytes, peak {peak // 1024} MiB")
for p in peers:
    t, _, c, s = mean(p)
    print(f"  {p}: {t:.2f} s wall, {c:.2f} s cpu, {s} bytes   "
          f"ratios: wall {t0 / t:.2f}, cpu {c0 / c:.2f}, size {s0 / s:.4f}")
PY
}

: > "$OUT/results"
if [ "$ONLY" != "7z" ]; then
    request zip-tree.req "$WORK/tree" "$OUT/s-tree.zip" zip
    request zip-text.req "$WORK/text.bin" "$OUT/s-text.zip" zip
    time_runs sorvik-zip-tree "$RUNS" "$OUT/s-tree.zip" bash -c 'sorvik zip-tree.req'
    time_runs zip-6-tree "$RUNS" "$OUT/z-tree.zip" zip -q -r -6 "$OUT/z-tree.zip" tree
    time_runs bsdtar-tree "$RUNS" "$OUT/b-tree.zip" bsdtar -a -cf "$OUT/b-tree.zip" tree
    summary "ZIP, tree" sorvik-zip-tree zip-6-tree bsdtar-tree
    time_runs sorvik-zip-text "$RUNS" "$OUT/s-text.zip" bash -c 'sorvik zip-text.req'
    time_runs zip-6-text "$RUNS" "$OUT/z-text.zip" zip -q -6 "$OUT/z-text.zip" text.bin
    time_runs bsdtar-text "$RUNS" "$OUT/b-text.zip" bsdtar -a -cf "$OUT/b-text.zip" text.bin
    summary "ZIP, text file" sorvik-zip-text zip-6-text bsdtar-text
fi
if [ "$ONLY" != "zip" ]; then
    request 7z-tree.req "$WORK/tree" "$OUT/s-tree.7z" 7z
    request 7z-text.req "$WORK/text.bin" "$OUT/s-text.7z" 7z
    time_runs sorvik-7z-tree "$RUNS_7Z" "$OUT/s-tree.7z" bash -c 'sorvik 7z-tree.req'
    time_runs xz-6-tree "$RUNS_7Z" "$OUT/x-tree.tar.xz" \
        bash -c "tar -cf - tree | xz -6 -T1 > '$OUT/x-tree.tar.xz'"
    time_runs 7zz-tree "$RUNS_7Z" "$OUT/p-tree.7z" \
        7zz a -bd -t7z -m0=lzma2 -mx5 -ms=off -mmt1 "$OUT/p-tree.7z" tree
    summary "7z, tree" sorvik-7z-tree xz-6-tree 7zz-tree
    time_runs sorvik-7z-text "$RUNS_7Z" "$OUT/s-text.7z" bash -c 'sorvik 7z-text.req'
    time_runs xz-6-text "$RUNS_7Z" "$OUT/x-text.xz" bash -c "xz -6 -T1 -c text.bin > '$OUT/x-text.xz'"
    time_runs 7zz-text "$RUNS_7Z" "$OUT/p-text.7z" \
        7zz a -bd -t7z -m0=lzma2 -mx5 -ms=off -mmt1 "$OUT/p-text.7z" text.bin
    summary "7z, text file" sorvik-7z-text xz-6-text 7zz-text
fi
rm -rf "$OUT"
