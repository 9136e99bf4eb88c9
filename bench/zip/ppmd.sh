#!/bin/bash
# ZIP PPMd (method 98) extraction against 7-Zip: a 20 MiB text packed by
# `7zz a -tzip -m0=PPMd` (7-Zip's defaults for it), extracted by both, runs
# alternating. Prints the wall ratio (hyperfine's means) and the CPU ratio
# (user + system time of the same number of runs each), steadier on a
# loaded machine. PPMd decodes one symbol at a time with no parallel form,
# so both tools use one core.
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
RUNS="${RUNS:-5}"
source "$(dirname "$0")/../lib.sh"
cd "$WORK"

make_text text20.bin 20
[ -f text20-ppmd.zip ] || 7zz a -tzip -m0=PPMd -bso0 -bsp0 text20-ppmd.zip text20.bin

sorvik="$SORVIK_CLI extract -q --to $WORK/out $WORK/text20-ppmd.zip"
peer="7zz x -mmt1 -y -bd -o$WORK/out $WORK/text20-ppmd.zip"

echo "-- extracting text20-ppmd.zip (20 MiB of text, PPMd)"
hyperfine -w 1 -r "$RUNS" --export-json x-ppmd.json --prepare "rm -rf $WORK/out && mkdir $WORK/out" \
    "$sorvik" "$peer > /dev/null" >/dev/null
ratios x-ppmd.json

cpu() {  # command: the user + system seconds of $RUNS runs, one after another
    local total=0
    for _ in $(seq "$RUNS"); do
        rm -rf "$WORK/out" && mkdir "$WORK/out"
        /usr/bin/time -f '%U %S' -o "$WORK/.cpu" $1 >/dev/null 2>&1
        total=$(python3 -c "import sys; u, s = open('$WORK/.cpu').read().split()[-2:]; print($total + float(u) + float(s))")
    done
    echo "$total"
}
s_cpu=0 p_cpu=0
# Alternate so that both see the same load.
for _ in 1 2; do
    s_cpu=$(python3 -c "print($s_cpu + $(cpu "$sorvik"))")
    p_cpu=$(python3 -c "print($p_cpu + $(cpu "$peer"))")
done
python3 -c "print(f'  CPU time sorvik / 7zz: {$s_cpu / $p_cpu:.2f} ({$s_cpu:.1f} s / {$p_cpu:.1f} s)')"
cmp "$WORK/out/text20.bin" text20.bin
rm -rf "$WORK/out"
