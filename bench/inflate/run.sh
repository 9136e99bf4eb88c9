#!/bin/bash
# Deflate decoding: the Deflate unit (ISA-L, zlib fallback) against zlib, and
# libdeflate for entries of known size, on a 256 MiB text-like file deflated
# at level 6 (as `zip -6` does). Also CRC-32 against zlib's.
#
#   bench/inflate/run.sh [BUILD_DIR] [RUNS]
#
# Needs the codec library built: ninja -C BUILD_DIR sorvik_codec sorvik_common.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
RUNS="${2:-5}"
source "$ROOT/bench/lib.sh"
cd "$WORK"

make_text text.bin 256
if [ ! -f text.deflate ]; then
    python3 - <<'PY'
import zlib
c = zlib.compressobj(6, zlib.DEFLATED, -15)
with open('text.bin', 'rb') as f, open('text.deflate.tmp', 'wb') as out:
    while True:
        block = f.read(1 << 20)
        if not block:
            break
        out.write(c.compress(block))
    out.write(c.flush())
PY
    mv text.deflate.tmp text.deflate
fi

ninja -C "$BUILD" sorvik_codec sorvik_common >/dev/null
"${CXX:-c++}" -O2 -std=c++20 -I"$ROOT/src" "$ROOT/bench/inflate/inflate_bench.cpp" \
    "$BUILD/src/engine/codec/libsorvik_codec.a" "$BUILD/src/engine/common/libsorvik_common.a" \
    $(pkg-config --libs libisal libdeflate zlib) -o "$WORK/inflate_bench"
"$WORK/inflate_bench" text.deflate "$(stat -c %s text.bin)" "$RUNS"
