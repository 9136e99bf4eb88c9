#!/usr/bin/env bash
# 7z extraction: Sorvik's own 7z reader (`sorvik-cli extract`) against `7zz x`
# and against libarchive (`bsdtar -xf`, the path 7z archives took before) on
# the same archives, paired: every run extracts with each tool in turn, into
# an empty folder, so load from the shared machine falls on all of them.
#
#   BUILD=build bench/sevenz/run.sh
#       RUNS=5 (default)   runs per tool and case; the median counts
#       TEXT_MIB=256       size of the text file
#       CASES="..."        a subset of: tree-solid tree-nonsolid text
#                          tree-solid-aes text-aes text-mt4 text-mt4-aes
#       WORK=bench/work    where inputs and archives are kept between runs
#
# Archives: bench/lib.sh's tree packed by `7zz a -mx5` solid and with
# -ms=off, the text file, and the solid tree and the text encrypted
# (AES-256, -mhe=on). The text-mt4 cases pack the text as 7-Zip does on a
# machine of four or more cores (-mmt=4: LZMA2 in blocks of four
# dictionaries, each starting with a dictionary reset), which `7zz x`
# decodes on both cores; packing them takes minutes on two cores. Prints per case the median wall times, the ratios
# sorvik/7zz (target <= 0.8) and sorvik/bsdtar (target <= 1), Sorvik's peak
# memory against 64 MiB plus the LZMA dictionary, and for the encrypted
# cases sorvik(AES)/sorvik(plain) (target <= 1.10). The load average is
# printed first and last.
set -euo pipefail
BUILD="${BUILD:-build}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
RUNS="${RUNS:-5}"
TEXT_MIB="${TEXT_MIB:-256}"
CASES="${CASES:-tree-solid tree-nonsolid text tree-solid-aes text-aes text-mt4 text-mt4-aes}"
PASSWORD=bench-secret

make_tree "$WORK/tree"
make_text "$WORK/text.txt" "$TEXT_MIB"
cd "$WORK"
pack() {  # pack ARCHIVE SOURCE OPTIONS...
    local name=$1 src=$2
    shift 2
    if [ ! -f "$name" ]; then
        rm -f "$name.tmp.7z"
        7zz a -bd -mx5 "$@" "$name.tmp.7z" "$src" >/dev/null
        mv "$name.tmp.7z" "$name"
    fi
}
archive_of() {
    case $1 in
        tree-solid) pack 7z-tree-solid.7z tree -ms=on && echo 7z-tree-solid.7z ;;
        tree-nonsolid) pack 7z-tree-nonsolid.7z tree -ms=off && echo 7z-tree-nonsolid.7z ;;
        text) pack 7z-text.7z text.txt && echo 7z-text.7z ;;
        tree-solid-aes)
            pack 7z-tree-solid-aes.7z tree -ms=on -p"$PASSWORD" -mhe=on && echo 7z-tree-solid-aes.7z
            ;;
        text-aes) pack 7z-text-aes.7z text.txt -p"$PASSWORD" -mhe=on && echo 7z-text-aes.7z ;;
        text-mt4) pack 7z-text-mt4.7z text.txt -mmt=4 && echo 7z-text-mt4.7z ;;
        text-mt4-aes)
            pack 7z-text-mt4-aes.7z text.txt -mmt=4 -p"$PASSWORD" -mhe=on && echo 7z-text-mt4-aes.7z
            ;;
    esac
}
# The LZMA dictionary of the archive in MiB (the largest of its folders).
dict_mib() {
    7zz l -slt -p"$PASSWORD" "$1" 2>/dev/null | sed -n 's/.*LZMA2\?:\([0-9]*\)\([mk]\?\).*/\1 \2/p' |
        awk '{ v = $1; if ($2 == "m") v = v; else if ($2 == "k") v = v / 1024; else v = 2 ^ v / 1048576;
               if (v > m) m = v } END { print m + 0 }'
}

# One timed run: the wall time in seconds, into an empty folder.
timed() {
    rm -rf "$WORK/out" && mkdir "$WORK/out"
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ours() { echo "$PASSWORD" | "$SORVIK_CLI" extract --quiet "${pw[@]}" --to "$WORK/out" "$WORK/$archive"; }
theirs() { 7zz x -bd -y -p"$PASSWORD" -mmt=on -o"$WORK/out" "$WORK/$archive"; }
libarchive() { (cd "$WORK/out" && bsdtar -xf "$WORK/$archive"); }

echo "load: $(uptime | sed 's/.*load average: //')"
printf '%-16s %8s %8s %8s %9s %10s %8s %10s\n' case sorvik 7zz bsdtar 'vs 7zz' 'vs bsdtar' peakMiB 'limitMiB'
declare -A sorvik_median
for c in $CASES; do
    archive=$(archive_of "$c")
    pw=()
    [[ $c == *aes ]] && pw=(--password-stdin)
    s=() z=() b=()
    for _ in $(seq "$RUNS"); do
        s+=("$(timed ours)")
        z+=("$(timed theirs)")
        # libarchive has no 7z decryption.
        [[ $c == *aes ]] || b+=("$(timed libarchive || echo nan)")
    done
    sm=$(echo "${s[*]}" | median)
    zm=$(echo "${z[*]}" | median)
    sorvik_median[$c]=$sm
    if [ ${#b[@]} -gt 0 ]; then
        bm=$(echo "${b[*]}" | median)
        vb=$(echo "$sm / $bm" | bc -l)
    else
        bm=nan vb=nan
    fi
    rm -rf "$WORK/out" && mkdir "$WORK/out"
    peak=$(peak_mib bash -c "echo '$PASSWORD' | '$SORVIK_CLI' extract --quiet ${pw[*]} --to '$WORK/out' '$WORK/$archive'")
    limit=$(echo "64 + $(dict_mib "$archive")" | bc)
    printf '%-16s %8.2f %8.2f %8.2f %9.2f %10.2f %8s %10s\n' "$c" "$sm" "$zm" "$bm" \
        "$(echo "$sm / $zm" | bc -l)" "$vb" "$peak" "$limit"
done
rm -rf "$WORK/out"
for c in tree-solid text text-mt4; do
    if [ -n "${sorvik_median[$c-aes]:-}" ] && [ -n "${sorvik_median[$c]:-}" ]; then
        printf 'AES / plain, %s: %.2f\n' "$c" "$(echo "${sorvik_median[$c-aes]} / ${sorvik_median[$c]}" | bc -l)"
    fi
done
echo "load: $(uptime | sed 's/.*load average: //')"
