#!/bin/bash
# ZIP listing and extraction against unzip, bsdtar and 7-Zip.
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
source "$(dirname "$0")/../lib.sh"
cd "$WORK"

# Inputs.
if [ ! -f many.zip ]; then
    python3 - <<'PY'
import zipfile
with zipfile.ZipFile('many.zip', 'w', zipfile.ZIP_STORED) as z:
    for i in range(100000):
        z.writestr(f'd{i // 1000:03d}/file{i:06d}.txt', f'entry {i}\n')
PY
fi
make_text text.bin 256
make_random random.bin 256
make_tree tree
[ -f text.zip ] || zip -q -6 text.zip text.bin
[ -f random.zip ] || zip -q -6 random.zip random.bin
[ -f tree.zip ] || zip -q -r -6 tree.zip tree

# Requests for sorvik-cli rpc, kept in files so that no shell rewrites them.
request() {  # name json
    printf '%s\n' "$2" > "$WORK/$1.req"
}
request list-many "{\"id\":1,\"cmd\":\"open_archive\",\"args\":{\"path\":\"$WORK/many.zip\"}}"

echo "-- listing 100,000 entries"
hyperfine -w 2 -r 10 --export-json list.json \
    "$SORVIK_CLI rpc < $WORK/list-many.req > /dev/null" \
    "unzip -l $WORK/many.zip > /dev/null" >/dev/null
ratios list.json

# Targets: the text file at most 0.6 of bsdtar's time, the tree at most 1.2
# of `cp -a` copying the same tree (the floor any extractor has to write).
for name in text random tree; do
    echo "-- extracting $name.zip"
    copy=()
    [ "$name" = tree ] && copy=("cp -a $WORK/tree $WORK/out/")
    hyperfine -w 1 -r 5 --export-json "x-$name.json" --prepare "rm -rf $WORK/out && mkdir $WORK/out" \
        "$SORVIK_CLI extract -q --to $WORK/out $WORK/$name.zip" \
        "unzip -q -o $WORK/$name.zip -d $WORK/out" \
        "bsdtar -xf $WORK/$name.zip -C $WORK/out" \
        "7zz x -mmt1 -y -bd -o$WORK/out $WORK/$name.zip > /dev/null" \
        "${copy[@]}" >/dev/null
    ratios "x-$name.json"
    rm -rf out && mkdir out
    echo "  peak memory: $(peak_mib "$SORVIK_CLI" extract -q --to "$WORK/out" "$WORK/$name.zip") MiB"
    rm -rf out
done
