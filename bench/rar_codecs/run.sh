#!/bin/bash
# RAR 2.9 decoding on the RAR fixtures large enough to time. No RAR writer
# can be installed and Debian's 7-Zip has no RAR codec, so the peer is
# `7zz x` on the same decoded content packed by 7-Zip with the nearest
# method it has: Deflate for RAR's LZ (both LZ77 + Huffman). The PPMd
# fixtures are too small to time, and the large mixed one is mostly LZ, so
# the PPMd H model (the same code for RAR and 7z; RAR only swaps the range
# coder) is timed on a 32 MiB text packed by `7zz a -m0=PPMd`, against
# `7zz x` of that archive. Times are CPU seconds (user + system; Sorvik's
# the decoder's thread alone), the best of RUNS runs each, the two tools
# alternating. Ratio: Sorvik's time over the peer's (below 1 is faster).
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
    local name="$1" rar="$FIX/$2" method="$3"
    local peer="rar_peer_${2%.rar}_$method.7z"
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

ppmd_case() {
    make_text text32.bin 32
    if [ ! -f text32.ppmd.7z ]; then
        7zz a -bd -m0=PPMd:o=6:mem=16m -ms=off -mhc=off text32.ppmd.7z.tmp text32.bin >/dev/null
        mv text32.ppmd.7z.tmp text32.ppmd.7z
    fi
    local size ours=999 theirs=999 t
    size=$(stat -c %s text32.bin)
    for _ in $(seq "$RUNS"); do
        read -r t _ < <("$WORK/rar_bench" ppmd text32.ppmd.7z 6 16 "$size" 1)
        ours=$(awk -v a="$ours" -v b="$t" 'BEGIN{print (b < a) ? b : a}')
        t=$(cpu 7zz x -so text32.ppmd.7z)
        theirs=$(awk -v a="$theirs" -v b="$t" 'BEGIN{print (b < a) ? b : a}')
    done
    awk -v o="$ours" -v p="$theirs" -v b="$size" 'BEGIN{
        printf "%-28s %8.1f MB  sorvik %7.3f s (%6.0f MB/s)  7zz x PPMd %7.3f s  ratio %.2f\n",
               "PPMd H model, text", b / 1e6, o, b / 1e6 / o, p, o / p}'
}

only() {  # NAME RAR_FIXTURE: too small for the peer's timer; Sorvik alone
    local t bytes
    read -r t bytes < <("$WORK/rar_bench" time "$FIX/$2" 20)
    awk -v n="$1" -v o="$t" -v b="$bytes" 'BEGIN{
        printf "%-28s %8.2f MB  sorvik %7.4f s (%6.0f MB/s)\n", n, b / 1e6, o, b / 1e6 / (o > 0 ? o : 1e-9)}'
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
bench_case "LZ, 4 MiB window" test_read_format_rar_multi_lzss_blocks.rar Deflate
bench_case "PPMd and LZ blocks (LZ)" test_read_format_rar_ppmd_lzss_conversion.rar Deflate
ppmd_case
only "LZ + x86 filter" test_read_format_rar_filter.rar
only "PPMd, small HTML" test_read_format_rar_compress_best.rar
