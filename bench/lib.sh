# Shared helpers for the benchmark scripts. Source it; BUILD must be set.
# Inputs are made deterministically under $WORK (default bench/work) and reused.

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="${WORK:-$BENCH_DIR/work}"
mkdir -p "$WORK"
SORVIK_CLI="$(cd "$BUILD" && pwd)/sorvik-cli"

# A text file of $2 MiB: seeded pseudo-words, so it compresses like prose.
make_text() {
    [ -f "$1" ] || python3 - "$1" "$2" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1234)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10)))
         for _ in range(5000)]
target = mib << 20
with open(path, 'w') as f:
    written = 0
    while written < target:
        line = ' '.join(rnd.choice(words) for _ in range(12)) + '\n'
        f.write(line)
        written += len(line)
    f.truncate(target)
PY
}

# $2 MiB of incompressible bytes from a seeded generator.
make_random() {
    [ -f "$1" ] || python3 - "$1" "$2" <<'PY'
import random, sys
path, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(42)
with open(path, 'wb') as f:
    for _ in range(mib):
        f.write(rnd.randbytes(1 << 20))
PY
}

# A real tree: files from this system's /usr (sorted, so the same machine gives
# the same tree), about 40,000 files and 400 MB, copied into $1.
make_tree() {
    [ -d "$1" ] && return 0
    python3 - "$1" <<'PY'
import os, shutil, sys
dest = sys.argv[1]
tmp = dest + '.tmp'
shutil.rmtree(tmp, ignore_errors=True)
files, total = 0, 0
for root in ['/usr/include', '/usr/share', '/usr/lib']:
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            src = os.path.join(dirpath, name)
            if os.path.islink(src) or not os.path.isfile(src):
                continue
            size = os.path.getsize(src)
            if size > 1 << 20 or total + size > 400 << 20:
                continue
            out = os.path.join(tmp, os.path.relpath(src, '/usr'))
            os.makedirs(os.path.dirname(out), exist_ok=True)
            try:
                shutil.copyfile(src, out)
            except OSError:
                continue
            files += 1
            total += size
            if files >= 40000:
                break
        if files >= 40000:
            break
    if files >= 40000:
        break
os.rename(tmp, dest)
print(f'tree: {files} files, {total >> 20} MiB', file=sys.stderr)
PY
}

# Runs the command and prints its peak resident memory in MiB.
peak_mib() {
    /usr/bin/time -f '%M' -o "$WORK/.peak" "$@" >/dev/null 2>&1 || true
    echo $(( $(tail -1 "$WORK/.peak") / 1024 ))
}

# Prints "name: ratio" of hyperfine's mean times (first command over the others).
ratios() {
    python3 - "$1" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))['results']
base = r[0]['mean']
for x in r[1:]:
    print(f"  {r[0]['command']} / {x['command']}: {base / x['mean']:.2f}")
PY
}
