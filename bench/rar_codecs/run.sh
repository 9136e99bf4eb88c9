#!/bin/bash
# RAR 2.9 decoding (LZ, PPMd, filters) on the RAR fixtures large enough to
# time. No RAR writer can be installed and Debian's 7-Zip has no RAR codec,
# so the peer is `7zz x` on the same decoded content packed by 7-Zip with the
# nearest method it has: Deflate for RAR's LZ (both LZ77 + Huffman), PPMd H
# for the case that is mostly PPMd. Times are CPU seconds (user + system),
# the best of RUNS runs each, the two tools alternating. Ratio: Sorvik's
# time over the peer's (below 1 is faster).
#
#   bench/rar_codecs/run.sh [BUILD_DIR] [RUNS]
#
# Needs the codec library built: ninja -C BUILD_DIR sorvik_codec sorvik_common.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
RUNS="${2:-5}"
source "$ROOT/bench/lib.sh"
cd "$WORK"
FIX="$ROOT/tests/codec/fixtures/rar"

ninja -C "$BUILD" sorvik_codec sorvik_common >/dev/null
"${CXX:-c++}" -O2 -std=c++20 -I"$ROOT/src" "$ROOT/bench/rar_codecs/rar_bench.cpp" \
    "$BUILD/src/engine/codec/libsorvik_codec.a" "$BUILD/src/engine/common/libsorvik_common.a" \
    $(pkg-config --libs libisal zlib 2>/dev/null || pkg-config --libs zlib) -o "$WORK/rar_bench"

cpu() {  # CPU seconds of a command, output discarded
    /usr/bin/time -f "%U %S" "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2}'
}

bench_case() {  # NAME RAR_FIXTURE 7Z_METHOD
    local name="$1" rar="$FIX/$2" method="$3" peer="rar_peer_$2.7z"
    if [ ! -f "$peer" ]; then
        "$WORK/rar_bench" unpack "$rar" "rar_content.bin"
        7zz a -bd -m0="$method" -ms=off "$peer.tmp" rar_content.bin >/dev/null
        mv "$peer.tmp" "$peer"
        rm -f rar_content.bin
    fi
    local ours=999 theirs=999 t bytes=0
    for _ in $(seq "$RUNS"); do
        read -r t bytes < <("$WORK/rar_bench" time "$rar" 1)
        ours=$(awk -v a="$ours" -v b="$t" 'BEGIN{print (b < a) ? b : a}')
        t=$(cpu 7zz x -so "$peer")
        theirs=$(awk -v a="$theirs" -v b="$t" 'BEGIN{print (b < a) ? b : a}')
    done
    awk -v n="$name" -v m="$method" -v o="$ours" -v p="$theirs" -v b="$bytes" 'BEGIN{
        printf "%-28s %8.1f MB  sorvik %7.3f s (%6.0f MB/s)  7zz x %s %7.3f s  ratio %.2f\n",
               n, b / 1e6, o, b / 1e6 / (o > 0 ? o : 1e-9), m, p, (p > 0 ? o / p : 0)}'
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_case "LZ, 4 MiB window" test_read_format_rar_multi_lzss_blocks.rar Deflate
bench_case "PPMd and LZ blocks" test_read_format_rar_ppmd_lzss_conversion.rar PPMd
bench_case "LZ + x86 filter (small)" test_read_format_rar_filter.rar Deflate
