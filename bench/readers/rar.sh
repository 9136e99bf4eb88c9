#!/bin/sh
# RAR extraction speed of Sorvik next to a peer, on the RAR fixtures large
# enough to time and on a stored RAR 5 pair made here (the same 64 MiB plain
# and AES-256 encrypted: what the decryption costs).
#
#   bench/readers/rar.sh BUILD_DIR [WORK_DIR]     (RUNS=N: rounds, default 3)
#
# The peer is bsdtar (libarchive reads RAR 4 and RAR 5 but cannot decrypt):
# the 7-Zip on these machines is built without its RAR codecs, and no RAR
# writer or unrar can be installed. Small archives are extracted REPEAT
# times in one run (a shell loop for each tool) so
# that the times are long enough to compare; both tools start one process
# per extraction. The tools alternate for RUNS
# rounds and the best time of each counts; ratios are Sorvik's time over
# the peer's (and encrypted over plain for the AES pair).
set -eu

BUILD=${1:?usage: rar.sh BUILD_DIR [WORK_DIR]}
CLI=$(cd "$BUILD" && pwd)/sorvik-cli
[ -x "$CLI" ] || { echo "no sorvik-cli in $BUILD" >&2; exit 1; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
FIX=$ROOT/tests/rar/fixtures/libarchive
WORK=${2:-$(mktemp -d /tmp/sorvik-bench-rar.XXXXXX)}
RUNS=${RUNS:-3}
mkdir -p "$WORK"
cd "$WORK"

# The stored RAR 5 pair: 64 MiB of text, plain and encrypted (password
# "pw", key cost 2^15 as RAR writes, no keyed checksums).
if [ ! -f plain.rar ] || [ ! -f aes.rar ]; then
    python3 - <<'PY'
import hashlib, os, random, struct, subprocess, zlib
rnd = random.Random(5)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(4000)]
chunks, size = [], 0
while size < 64 << 20:
    line = b" ".join(rnd.choice(words) for _ in range(12)) + b"\n"
    chunks.append(line); size += len(line)
data = b"".join(chunks)[: 64 << 20]
def vint(v):
    out = bytearray()
    while True:
        b = v & 0x7F; v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v: return bytes(out)
def block(content):
    size = vint(len(content))
    return struct.pack("<I", zlib.crc32(size + content)) + size + content
def archive(name, payload, extra):
    h = vint(2) + vint(0x02 | (0x01 if extra else 0))
    if extra: h += vint(len(extra))
    h += vint(len(payload)) + vint(0x04) + vint(len(data)) + vint(0o644)
    h += struct.pack("<I", zlib.crc32(data)) + vint(0) + vint(1) + vint(len(b"data.txt")) + b"data.txt" + extra
    out = b"Rar!\x1a\x07\x01\x00" + block(vint(1) + vint(0) + vint(0)) + block(h) + payload
    out += block(vint(5) + vint(0) + vint(0))
    open(name, "wb").write(out)
archive("plain.rar", data, b"")
salt, iv = bytes(range(16)), bytes(range(16, 32))
key = hashlib.pbkdf2_hmac("sha256", b"pw", salt, 1 << 15)
padded = data + b"\0" * (-len(data) % 16)
enc = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                     input=padded, capture_output=True, check=True).stdout
rec = vint(1) + vint(0) + vint(0) + bytes([15]) + salt + iv
archive("aes.rar", enc, vint(len(rec)) + rec)
PY
fi

# once COMMAND: wall time and peak memory (KiB) of one run into "out".
once() {
    rm -rf out && mkdir out
    /usr/bin/time -f "%e %M" -o time.txt sh -c "cd out && $*" >/dev/null 2>err.txt || {
        echo "failed: $*" >&2; cat err.txt >&2; exit 1; }
    cat time.txt
}
better() {
    if [ -z "$1" ] || [ "$(echo "${2%% *} < ${1%% *}" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi
}
# sorvik_cmd ARCHIVE REPEAT [PASSWORD]: REPEAT extractions, one process
# each, as for the peer (an rpc session would run them side by side).
sorvik_cmd() {
    if [ -n "${3:-}" ]; then
        echo "i=0; while [ \$i -lt $2 ]; do echo $3 | $CLI extract $1 --to \$i --password-stdin >/dev/null || exit 1; i=\$((i + 1)); done"
    else
        echo "i=0; while [ \$i -lt $2 ]; do $CLI extract $1 --to \$i >/dev/null || exit 1; i=\$((i + 1)); done"
    fi
}
bsdtar_cmd() {
    echo "i=0; while [ \$i -lt $2 ]; do mkdir -p \$i && bsdtar -xf $1 -C \$i || exit 1; i=\$((i + 1)); done"
}

echo "load before: $(uptime)"
printf '%-48s %6s %-7s %8s %8s %8s\n' case repeat tool seconds peakMB ratio
# (bsdtar reads one file: the volume sets are left out.)
for spec in test_read_format_rar_binary_data.rar:20 \
            test_read_format_rar_compress_best.rar:100 \
            test_read_format_rar5_arm.rar:200 \
            test_read_format_rar5_multiple_files.rar:200 \
            test_read_format_rar5_win32.rar:300 \
            test_read_format_rar5_solid.rar:300; do
    archive=${spec%%:*} repeat=${spec##*:}
    s="" p=""
    i=0
    while [ $i -lt "$RUNS" ]; do
        s=$(better "$s" "$(once "$(sorvik_cmd "$FIX/$archive" "$repeat")")")
        p=$(better "$p" "$(once "$(bsdtar_cmd "$FIX/$archive" "$repeat")")")
        i=$((i + 1))
    done
    printf '%-48s %6s %-7s %8s %8s %8s\n' "$archive" "$repeat" sorvik "${s%% *}" "$((${s##* } / 1024))" \
        "$(echo "scale=2; ${s%% *} / ${p%% *}" | bc)"
    printf '%-48s %6s %-7s %8s %8s\n' "$archive" "$repeat" bsdtar "${p%% *}" "$((${p##* } / 1024))"
done
s="" a="" p=""
i=0
while [ $i -lt "$RUNS" ]; do
    s=$(better "$s" "$(once "$(sorvik_cmd "$WORK/plain.rar" 1)")")
    a=$(better "$a" "$(once "$(sorvik_cmd "$WORK/aes.rar" 1 pw)")")
    p=$(better "$p" "$(once "$(bsdtar_cmd "$WORK/plain.rar" 1)")")
    i=$((i + 1))
done
printf '%-48s %6s %-7s %8s %8s %8s\n' "plain.rar (64 MiB stored)" 1 sorvik "${s%% *}" "$((${s##* } / 1024))" \
    "$(echo "scale=2; ${s%% *} / ${p%% *}" | bc)"
printf '%-48s %6s %-7s %8s %8s\n' "plain.rar (64 MiB stored)" 1 bsdtar "${p%% *}" "$((${p##* } / 1024))"
printf '%-48s %6s %-7s %8s %8s %8s\n' "aes.rar (same, AES-256)" 1 sorvik "${a%% *}" "$((${a##* } / 1024))" \
    "$(echo "scale=2; ${a%% *} / ${s%% *}" | bc) (vs plain)"
echo "load after: $(uptime)"
rm -rf out
