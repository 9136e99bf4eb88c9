#!/bin/sh
# Extraction speed and peak memory of Sorvik's tar-family and 7z readers,
# side by side with bsdtar, GNU tar and 7-Zip, on one ~40,000-file tree.
#
#   bench/readers/run.sh BUILD_DIR [WORK_DIR]
#   (RUNS=N and CASES="tree.tar.xz ..." choose the rounds and the archives)
#
# BUILD_DIR holds sorvik-cli. WORK_DIR (default: a new temporary folder)
# receives the tree, the archives and the extractions; a tree and archives
# already there are reused. The tools of a case alternate for RUNS rounds
# (default 3) and the best time of each counts. Prints one line per tool and
# case: seconds, peak resident memory in MB, and the time as a ratio to
# bsdtar's and to the other peer's (GNU tar for tar, 7zz for 7z), with the
# load average before and after.
set -eu

BUILD=${1:?usage: run.sh BUILD_DIR [WORK_DIR]}
CLI=$(cd "$BUILD" && pwd)/sorvik-cli
[ -x "$CLI" ] || { echo "no sorvik-cli in $BUILD" >&2; exit 1; }
WORK=${2:-$(mktemp -d /tmp/sorvik-bench-readers.XXXXXX)}
RUNS=${RUNS:-3}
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

# once COMMAND: wall time, peak memory (KiB), user and system CPU time of
# one run into an empty folder "out".
once() {
    rm -rf out && mkdir out
    sync
    /usr/bin/time -f "%e %M %U %S" -o time.txt sh -c "cd out && $*" >/dev/null 2>err.txt || {
        echo "failed: $*" >&2; cat err.txt >&2; exit 1; }
    cat time.txt
}

# better RUN RUN: the faster of two runs (the second when the first is empty).
better() {
    if [ -z "$1" ] || [ "$(echo "${2%% *} < ${1%% *}" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi
}

sorvik() {
    printf '{"id":1,"cmd":"extract_archive","args":{"path":"%s","dest":"%s"}}\n' \
        "$WORK/$1" "$WORK/out" > req.json
    echo "$CLI rpc < $WORK/req.json > $WORK/rpc.txt && grep -q '\"ok\":true' $WORK/rpc.txt"
}

echo "load before: $(uptime)"
printf '%-18s %-8s %8s %8s %8s %8s %8s\n' case tool seconds peakMB vsBsdtar vsPeer cpuSec
for archive in ${CASES:-tree.tar.gz tree.tar.xz tree.tar.bz2 tree-nonsolid.7z tree-solid.7z}; do
    case $archive in
        *.7z) peer=7zz; peer_cmd="7zz x -bd -mmt1 ../$archive" ;;
        *) peer=gnutar; peer_cmd="tar -xf ../$archive" ;;
    esac
    sorvik_cmd=$(sorvik "$archive")
    # The three tools alternate, RUNS rounds; the best time of each counts.
    b="" s="" p=""
    i=0
    while [ $i -lt "$RUNS" ]; do
        b=$(better "$b" "$(once "bsdtar -xf ../$archive")")
        s=$(better "$s" "$(once "$sorvik_cmd")")
        p=$(better "$p" "$(once "$peer_cmd")")
        i=$((i + 1))
    done
    # report TOOL RUN: the run's figures; cpuSec (user + system) tells
    # more than the wall time when the machine is loaded.
    report() {
        tool=$1
        set -- $2
        printf '%-18s %-8s %8s %8s %8s %8s %8s\n' "$archive" "$tool" "$1" "$(($2 / 1024))" \
            "$(echo "scale=2; $1 / ${b%% *}" | bc)" "$(echo "scale=2; $1 / ${p%% *}" | bc)" \
            "$(echo "$3 + $4" | bc)"
    }
    report bsdtar "$b"
    report sorvik "$s"
    report "$peer" "$p"
done
echo "load after: $(uptime)"
rm -rf out
