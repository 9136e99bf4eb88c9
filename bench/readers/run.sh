#!/bin/sh
# Extraction speed and peak memory of Sorvik's tar-family and 7z readers,
# side by side with bsdtar, GNU tar and 7-Zip, on one ~40,000-file tree.
#
#   bench/readers/run.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR holds sorvik-cli. WORK_DIR (default: a new temporary folder)
# receives the tree, the archives and the extractions; a tree and archives
# already there are reused. Each case runs RUNS times (default 2) and the
# best time counts. Prints one line per tool and case: seconds, peak
# resident memory in MB, and the time as a ratio to bsdtar's.
set -eu

BUILD=${1:?usage: run.sh BUILD_DIR [WORK_DIR]}
CLI=$(cd "$BUILD" && pwd)/sorvik-cli
[ -x "$CLI" ] || { echo "no sorvik-cli in $BUILD" >&2; exit 1; }
WORK=${2:-$(mktemp -d /tmp/sorvik-bench-readers.XXXXXX)}
RUNS=${RUNS:-2}
mkdir -p "$WORK"
cd "$WORK"

if [ ! -d tree ]; then
    echo "making the tree in $WORK/tree" >&2
    python3 - <<'PY'
import os, random
random.seed(7)
words = [b"alpha", b"beta", b"gamma", b"delta", b"sorvik", b"archive", b"entry", b"\n"]
n = 0
for top in range(20):
    for sub in range(20):
        d = f"tree/top{top:02d}/sub{sub:02d}"
        os.makedirs(d, exist_ok=True)
        for i in range(100):
            size = int(random.expovariate(1 / 2500))
            if random.random() < 0.3:
                data = os.urandom(size)  # incompressible
            else:
                data = b" ".join(random.choice(words) for _ in range(size // 5))
            with open(f"{d}/f{i:03d}.dat", "wb") as f:
                f.write(data)
            n += 1
print(n, "files")
PY
fi
[ -f tree.tar.gz ] || tar -cf - tree | gzip -6 > tree.tar.gz
[ -f tree.tar.bz2 ] || tar -cf - tree | bzip2 -9 > tree.tar.bz2
[ -f tree.tar.xz ] || tar -cf - tree | xz -6 -T1 > tree.tar.xz
[ -f tree-nonsolid.7z ] || 7zz a -bd -ms=off tree-nonsolid.7z tree >/dev/null
[ -f tree-solid.7z ] || 7zz a -bd -ms=on tree-solid.7z tree >/dev/null

# measure NAME COMMAND...: best wall time and its peak memory over RUNS runs,
# each into an empty folder "out".
measure() {
    best=""
    mem=""
    i=0
    while [ $i -lt "$RUNS" ]; do
        rm -rf out && mkdir out
        sync
        /usr/bin/time -f "%e %M" -o time.txt sh -c "cd out && $*" >/dev/null 2>err.txt || {
            echo "failed: $*" >&2; cat err.txt >&2; exit 1; }
        t=$(cut -d' ' -f1 time.txt)
        m=$(cut -d' ' -f2 time.txt)
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; mem=$m; fi
        i=$((i + 1))
    done
    echo "$best $mem"
}

sorvik() {
    printf '{"id":1,"cmd":"extract_archive","args":{"path":"%s","dest":"%s"}}\n' \
        "$WORK/$1" "$WORK/out" > req.json
    echo "$CLI rpc < $WORK/req.json > $WORK/rpc.txt && grep -q '\"ok\":true' $WORK/rpc.txt"
}

printf '%-18s %-8s %8s %8s %8s\n' case tool seconds peakMB vsBsdtar
for archive in tree.tar.gz tree.tar.xz tree.tar.bz2 tree-nonsolid.7z tree-solid.7z; do
    base=$(measure "bsdtar -xf ../$archive")
    bt=${base% *}
    report() {
        printf '%-18s %-8s %8s %8s %8s\n' "$archive" "$1" "${2% *}" \
            "$(( ${2#* } / 1024 ))" "$(echo "scale=2; ${2% *} / $bt" | bc)"
    }
    report bsdtar "$base"
    report sorvik "$(measure "$(sorvik "$archive")")"
    case $archive in
        *.7z) report 7zz "$(measure "7zz x -bd -mmt1 ../$archive")" ;;
        *) report gnutar "$(measure "tar -xf ../$archive")" ;;
    esac
done
rm -rf out
