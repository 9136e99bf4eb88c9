#!/bin/bash
# Changing a 1 GiB ZIP in place (64 stored entries of 16 MiB), paired in one
# run with:
#   cp of the archive            (the floor: every byte moved once)
#   cp + fsync of the copy       (the same floor made durable, as Sorvik
#                                 makes the new archive before it replaces
#                                 the old one; cp and 7-Zip do not)
#   7zz d / 7zz a on a copy      (7-Zip changing the same archive)
# Cases: deleting one entry from the middle, adding one small file. Each
# tool works on its own fresh copy of the archive (copied untimed). Prints
# the mean wall times and Sorvik's time over cp's and over 7-Zip's (below 1:
# faster), and the load average before and after (the machine is shared:
# the ratios of paired runs are what count).
#
# Usage: bench/update/run.sh [build-folder]
#   RUNS=n   pairs per case (default 3)
#   MIB=n    size of the archive in MiB (default 1024)
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
source "$(dirname "$0")/../lib.sh"
cd "$WORK"
RUNS="${RUNS:-3}"
MIB="${MIB:-1024}"
OUT="$WORK/update-out"
mkdir -p "$OUT"

BASE="$WORK/update-$MIB.zip"
[ -f "$BASE" ] || python3 - "$BASE" "$MIB" <<'PY'
import random, sys, zipfile
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
with zipfile.ZipFile(path + '.tmp', 'w', zipfile.ZIP_STORED) as z:
    for i in range(mib // 16):
        z.writestr(f'part/f{i:02d}.bin', rnd.randbytes(16 << 20))
import os
os.rename(path + '.tmp', path)
PY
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
    cp "$BASE" "$OUT/s.zip"; cp "$BASE" "$OUT/p.zip"; rm -f "$OUT/c.zip"
    timed cp cp "$BASE" "$OUT/c.zip"
    rm -f "$OUT/c.zip"
    timed cp-fsync python3 -c 'import os, shutil, sys; shutil.copyfile(sys.argv[1], sys.argv[2]); fd = os.open(sys.argv[2], os.O_RDONLY); os.fsync(fd)' "$BASE" "$OUT/c.zip"
    timed sorvik-delete "$SORVIK_CLI" delete -q "$OUT/s.zip" part/f31.bin
    timed 7zz-delete 7zz d "$OUT/p.zip" part/f31.bin
    cp "$BASE" "$OUT/s.zip"; cp "$BASE" "$OUT/p.zip"
    timed sorvik-add "$SORVIK_CLI" add -q "$OUT/s.zip" "$OUT/small.txt"
    timed 7zz-add 7zz a -tzip "$OUT/p.zip" "$OUT/small.txt"
done
# The results must be sound: both peers test the last ones clean.
unzip -tq "$OUT/s.zip" > /dev/null
7zz t "$OUT/s.zip" > /dev/null
rm -f "$OUT/s.zip" "$OUT/p.zip" "$OUT/c.zip"
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

awk -v mib="$MIB" '
{ sum[$1] += $2; n[$1]++ }
END {
    for (k in sum) mean[k] = sum[k] / n[k]
    printf "archive: %d MiB ZIP, %d runs each\n", mib, n["cp"]
    printf "%-15s %8.3f s\n", "cp", mean["cp"]
    printf "%-15s %8.3f s\n", "cp + fsync", mean["cp-fsync"]
    split("delete add", list, " ")
    for (j = 1; j <= 2; j++) {
        o = list[j]
        s = mean["sorvik-" o]; p = mean["7zz-" o]
        printf "%-15s %8.3f s   sorvik/cp %.2f   sorvik/(cp+fsync) %.2f   sorvik/7zz %.2f\n", "sorvik " o, s, s / mean["cp"], s / mean["cp-fsync"], s / p
        printf "%-15s %8.3f s\n", "7zz " o, p
    }
}' "$OUT/times"
