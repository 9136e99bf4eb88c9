#!/bin/bash
# Listing: time and peak memory of `sorvik-cli list` against `unzip -l` on a
# ZIP of 100,000 entries, and the peak memory of open_archive through
# `sorvik-cli rpc` (answer included) on a ZIP of 1,000,000 entries.
# Targets: list at most 0.4 of unzip's time and 40 MiB; the rpc listing of
# 1,000,000 entries under 300 MB.
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
source "$(dirname "$0")/../lib.sh"
cd "$WORK"

make_many() {  # path count
    [ -f "$1" ] || python3 - "$1" "$2" <<'PY'
import sys, zipfile
path, count = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path + '.tmp', 'w', zipfile.ZIP_STORED) as z:
    for i in range(count):
        z.writestr(f'd{i // 1000:04d}/file{i:07d}.txt', f'entry {i}\n')
import os
os.rename(path + '.tmp', path)
PY
}
make_many list-100k.zip 100000
make_many list-1m.zip 1000000

printf '%s\n' "{\"id\":1,\"cmd\":\"open_archive\",\"args\":{\"path\":\"$WORK/list-100k.zip\"}}" \
    > list-100k.req
printf '%s\n' "{\"id\":1,\"cmd\":\"open_archive\",\"args\":{\"path\":\"$WORK/list-1m.zip\"}}" \
    > list-1m.req

echo "-- listing 100,000 entries"
hyperfine -N -w 2 -r 10 --export-json list-100k.json \
    "$SORVIK_CLI list $WORK/list-100k.zip" \
    "unzip -l $WORK/list-100k.zip" >/dev/null
ratios list-100k.json
echo "  peak memory: sorvik-cli list $(peak_mib "$SORVIK_CLI" list "$WORK/list-100k.zip") MiB," \
    "unzip -l $(peak_mib unzip -l "$WORK/list-100k.zip") MiB," \
    "sorvik-cli list --json $(peak_mib "$SORVIK_CLI" list --json "$WORK/list-100k.zip") MiB"

echo "-- open_archive of 1,000,000 entries through sorvik-cli rpc"
/usr/bin/time -f '%M %e' -o "$WORK/.peak" "$SORVIK_CLI" rpc < list-1m.req > list-1m.out
read -r kib secs < <(tail -1 "$WORK/.peak")
echo "  peak memory: $((kib / 1024)) MiB (target under 300 MB), ${secs} s," \
    "answer $(($(stat -c %s list-1m.out) >> 20)) MiB"
echo "  unzip -l peak memory: $(peak_mib unzip -l "$WORK/list-1m.zip") MiB"
