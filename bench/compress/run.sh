#!/bin/bash
# Compression, paired with the peers on a real tree (~40,000 files, ~400 MB)
# and on one 256 MiB text file:
#   ZIP "normal", the tree       against  zip -r -6
#   ZIP "normal", the text file  against  zip -6
#   7z "normal", the tree's include/ part (~150 MB of headers)
#                                against  7zz a -t7z -m0=lzma2 -mx5 -ms=off
#                                (7-Zip's own threads, as a user runs it)
#   7z "normal", the text file   against  the same 7zz command
# Sorvik and the peer run alternately, RUNS times each; each run starts after
# the previous output is removed (untimed). Prints each tool's mean wall time
# and CPU time (user + system), Sorvik's over the peer's (below 1: faster),
# the archive sizes (Sorvik/peer), Sorvik's peak memory, and the load average
# before and after (the machine is shared: ratios of paired runs are what
# count).
#
# Usage: bench/compress/run.sh [build-folder]
#   RUNS=n        pairs per ZIP case (default 3)
#   RUNS_7Z=n     pairs per 7z case (default 1; these take minutes)
#   ONLY=zip|7z   run one half only; ONLY=7z-tree: the 7z tree case alone
#   THREADS=n     Sorvik's encoding threads (default: the machine's)
#   TREE_7Z=dir   the 7z tree case's folder under the work folder (default
#                 tree/include)
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
source "$(dirname "$0")/../lib.sh"
cd "$WORK"
RUNS="${RUNS:-3}"
RUNS_7Z="${RUNS_7Z:-1}"
ONLY="${ONLY:-}"
[ -n "${THREADS:-}" ] && export SORVIK_COMPRESS_THREADS="$THREADS"

make_text text.bin 256
make_tree tree
OUT="$WORK/compress-out"
mkdir -p "$OUT"

# Requests for sorvik-cli rpc, kept in files so that no shell rewrites them.
request() {  # file source dest format
    printf '{"id":1,"cmd":"compress_files","args":{"args":{"sources":["%s"],"dest":"%s","format":"%s","level":"normal"},"password":null}}\n' \
        "$2" "$3" "$4" > "$OUT/$1"
}

# run_once LABEL OUTPUT COMMAND...: one timed run after removing OUTPUT;
# appends "label wall peak_kib user sys size".
run_once() {
    local label="$1" output="$2"
    shift 2
    rm -rf "$output"
    sync
    /usr/bin/time -f '%e %M %U %S' -o "$OUT/.time" "$@" > "$OUT/.stdout" 2>&1 || {
        echo "failed: $*" >&2
        tail -5 "$OUT/.stdout" >&2
        return 1
    }
    echo "$label $(tail -1 "$OUT/.time") $(stat -c %s "$output")" >> "$OUT/results"
}

# Sorvik's task must end with ok true.
sorvik() {  # request-file
    "$SORVIK_CLI" rpc < "$OUT/$1" | tee "$OUT/.events" > /dev/null
    grep -q '"task-done".*"ok":true' "$OUT/.events"
}
export -f sorvik
export SORVIK_CLI OUT

summary() {  # what sorvik-label peer-label
    python3 - "$OUT/results" "$@" <<'PY'
import sys
from collections import defaultdict
path, what, mine, peer = sys.argv[1:]
rows = defaultdict(list)
for line in open(path):
    label, wall, kib, user, sys_, size = line.split()
    rows[label].append((float(wall), int(kib), float(user) + float(sys_), int(size)))
def mean(label):
    r = rows[label]
    n = len(r)
    return sum(x[0] for x in r) / n, max(x[1] for x in r), sum(x[2] for x in r) / n, r[-1][3], n
t0, peak, c0, s0, n = mean(mine)
t, _, c, s, _ = mean(peer)
print(f"-- {what} ({n} paired runs)")
print(f"  {mine}: {t0:.2f} s wall, {c0:.2f} s cpu, {s0} bytes, peak {peak // 1024} MiB")
print(f"  {peer}: {t:.2f} s wall, {c:.2f} s cpu, {s} bytes")
print(f"  ratios: wall {t0 / t:.2f}, cpu {c0 / c:.2f}, size {s0 / s:.4f}")
PY
}

# paired RUNS WHAT SORVIK-LABEL SORVIK-OUT REQUEST PEER-LABEL PEER-OUT PEER-COMMAND...
paired() {
    local runs="$1" what="$2" mine="$3" mine_out="$4" req="$5" peer="$6" peer_out="$7"
    shift 7
    local i
    for ((i = 0; i < runs; i++)); do
        run_once "$mine" "$mine_out" bash -c "sorvik $req"
        run_once "$peer" "$peer_out" "$@"
    done
    summary "$what" "$mine" "$peer"
}

echo "load before: $(uptime)"
: > "$OUT/results"
if [ "$ONLY" != "7z" ] && [ "$ONLY" != "7z-tree" ]; then
    request zip-tree.req "$WORK/tree" "$OUT/s-tree.zip" zip
    request zip-text.req "$WORK/text.bin" "$OUT/s-text.zip" zip
    paired "$RUNS" "ZIP, tree" sorvik-zip-tree "$OUT/s-tree.zip" zip-tree.req \
        zip-6-tree "$OUT/z-tree.zip" zip -q -r -6 "$OUT/z-tree.zip" tree
    paired "$RUNS" "ZIP, text file" sorvik-zip-text "$OUT/s-text.zip" zip-text.req \
        zip-6-text "$OUT/z-text.zip" zip -q -6 "$OUT/z-text.zip" text.bin
fi
if [ "$ONLY" != "zip" ]; then
    TREE_7Z="${TREE_7Z:-tree/include}"
    request 7z-tree.req "$WORK/$TREE_7Z" "$OUT/s-tree.7z" 7z
    request 7z-text.req "$WORK/text.bin" "$OUT/s-text.7z" 7z
    paired "$RUNS_7Z" "7z, $TREE_7Z" sorvik-7z-tree "$OUT/s-tree.7z" 7z-tree.req \
        7zz-tree "$OUT/p-tree.7z" 7zz a -bd -t7z -m0=lzma2 -mx5 -ms=off "$OUT/p-tree.7z" "$TREE_7Z"
    if [ "$ONLY" != "7z-tree" ]; then
        paired "$RUNS_7Z" "7z, text file" sorvik-7z-text "$OUT/s-text.7z" 7z-text.req \
            7zz-text "$OUT/p-text.7z" 7zz a -bd -t7z -m0=lzma2 -mx5 -ms=off "$OUT/p-text.7z" text.bin
    fi
fi
echo "load after: $(uptime)"
rm -rf "$OUT"
