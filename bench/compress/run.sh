#!/bin/bash
# Compression at each level, paired with the peers on three inputs:
#   inc   the C headers of /usr/include (copied once into the work folder)
#   many  the bench's tree (~40,000 files, ~400 MB; lib.sh's make_tree)
#   text  one 256 MiB text file (lib.sh's make_text)
# Cases:
#   7z   fast / normal / max   against  7zz a -mx1 / -mx5 / -mx9 (7-Zip's
#                                       defaults otherwise: solid, its threads)
#   ZIP  normal                against  zip -6
#   ZIP  max                   against  zip -9 and 7zz a -tzip -mx9
# Sorvik (`sorvik-cli compress`) and the peer run one after the other, RUNS
# times each; each run starts after the previous output is removed (untimed).
# Prints each tool's mean wall time, CPU time (user + system), peak memory and
# archive size, Sorvik's over the peer's (below 1: faster, smaller, lighter),
# and the load average before and after: the machine is shared, so ratios of
# paired runs are what count, and CPU ratios are the steadier ones.
# Every Sorvik 7z archive is tested with `7zz t`; with CHECK=1 (the default)
# the inc tree at "fast" is also packed on one thread and on two and the two
# archives compared byte for byte.
#
# Usage: bench/compress/run.sh [build-folder]
#   RUNS=n            pairs per case (default 1; the 7z cases take minutes)
#   INPUTS="inc many text"  the inputs (default all three)
#   LEVELS="fast normal max"  the 7z levels (default all three)
#   ONLY=7z|zip       one format only
#   THREADS=n         Sorvik's encoding threads (default: the machine's)
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
source "$(dirname "$0")/../lib.sh"
cd "$WORK"
RUNS="${RUNS:-1}"
INPUTS="${INPUTS:-inc many text}"
LEVELS="${LEVELS:-fast normal max}"
ONLY="${ONLY:-}"
CHECK="${CHECK:-1}"
[ -n "${THREADS:-}" ] && export SORVIK_COMPRESS_THREADS="$THREADS"

# The headers, without the links that lead nowhere (7zz fails on those).
[ -d inc ] || {
    cp -r --no-preserve=ownership /usr/include inc.tmp
    find inc.tmp -xtype l -delete
    mv inc.tmp inc
}
for input in $INPUTS; do
    case "$input" in
        text) make_text text.bin 256 ;;
        many) make_tree tree ;;
    esac
done
path_of() {
    case "$1" in
        inc) echo inc ;;
        many) echo tree ;;
        text) echo text.bin ;;
    esac
}
OUT="$WORK/compress-out"
rm -rf "$OUT"
mkdir -p "$OUT"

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
t0, p0, c0, s0, n = mean(mine)
t, p, c, s, _ = mean(peer)
print(f"-- {what} ({n} paired runs)")
print(f"  {mine}: {t0:.2f} s wall, {c0:.2f} s cpu, {s0} bytes, peak {p0 // 1024} MiB")
print(f"  {peer}: {t:.2f} s wall, {c:.2f} s cpu, {s} bytes, peak {p // 1024} MiB")
print(f"  ratios: wall {t0 / t:.2f}, cpu {c0 / c:.2f}, size {s0 / s:.4f}, peak {p0 / p:.2f}")
PY
}

# pair WHAT SORVIK-LABEL SORVIK-OUT SORVIK-ARGS PEER-LABEL PEER-OUT PEER-COMMAND...
pair() {
    local what="$1" mine="$2" mine_out="$3" mine_args="$4" peer="$5" peer_out="$6"
    shift 6
    local i
    for ((i = 0; i < RUNS; i++)); do
        # shellcheck disable=SC2086
        run_once "$mine" "$mine_out" "$SORVIK_CLI" compress $mine_args --output "$mine_out" "$SRC"
        run_once "$peer" "$peer_out" "$@"
    done
    summary "$what" "$mine" "$peer"
}

mx_of() {
    case "$1" in
        fast) echo 1 ;;
        normal) echo 5 ;;
        max) echo 9 ;;
    esac
}

echo "load before: $(uptime)"
: > "$OUT/results"
for input in $INPUTS; do
    SRC="$(path_of "$input")"
    if [ "$ONLY" != "zip" ]; then
        for level in $LEVELS; do
            mx="$(mx_of "$level")"
            pair "7z $level, $input" "sorvik-7z-$level-$input" "$OUT/s.7z" "--format 7z --level $level" \
                "7zz-mx$mx-$input" "$OUT/p.7z" 7zz a -bd "-mx$mx" "$OUT/p.7z" "$SRC"
            if 7zz t "$OUT/s.7z" > "$OUT/.test" 2>&1; then
                echo "  7zz t: ok; blocks: $(7zz l -slt "$OUT/s.7z" | sed -n 's/^Blocks = //p')" \
                    "(7zz's: $(7zz l -slt "$OUT/p.7z" | sed -n 's/^Blocks = //p'))"
            else
                echo "  7zz t FAILED"
                tail -5 "$OUT/.test"
            fi
            if [ "$CHECK" = 1 ] && [ "$input" = inc ] && [ "$level" = fast ]; then
                # Both made now: the timed run's reading may have moved the
                # access times that the archive stores.
                for t in 1 2; do
                    SORVIK_COMPRESS_THREADS=$t "$SORVIK_CLI" compress --format 7z --level fast \
                        --output "$OUT/t$t.7z" "$SRC" > /dev/null
                done
                if cmp -s "$OUT/t1.7z" "$OUT/t2.7z"; then
                    echo "  one thread and two: the same archive"
                else
                    echo "  one thread and two: A DIFFERENT ARCHIVE"
                fi
                rm -f "$OUT/t1.7z" "$OUT/t2.7z"
            fi
        done
    fi
    if [ "$ONLY" != "7z" ] && [ "$input" != text ]; then
        pair "ZIP normal, $input" "sorvik-zip-normal-$input" "$OUT/s.zip" "--format zip" \
            "zip-6-$input" "$OUT/z.zip" zip -q -r -6 "$OUT/z.zip" "$SRC"
        pair "ZIP max, $input" "sorvik-zip-max-$input" "$OUT/s.zip" "--format zip --level max" \
            "zip-9-$input" "$OUT/z.zip" zip -q -r -9 "$OUT/z.zip" "$SRC"
        run_once "7zz-tzip-mx9-$input" "$OUT/z.zip" 7zz a -bd -tzip -mx9 "$OUT/z.zip" "$SRC"
        summary "ZIP max, $input" "sorvik-zip-max-$input" "7zz-tzip-mx9-$input"
    fi
done
echo "load after: $(uptime)"
rm -rf "$OUT"
