#!/bin/bash
# The window's start, timed from outside beside File Roller's:
#   cold:    `sorvik a.zip` with no copy running, to the first entries handed
#            to the page (the app's own trace; File Roller: until its window
#            title names the archive, polled with xdotool)
#   handover: a second `sorvik b.zip` while a copy runs, to its exit
# Usage: bench/page/startup.sh [build-folder] [runs]
# Needs Xvfb, dbus-run-session, xdotool, file-roller (File Roller is skipped
# when it is not installed). Prints milliseconds and the ratios.
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
RUNS="${2:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"; kill $(jobs -p) 2>/dev/null || true' EXIT
# 3,555 small entries, as the window's usual first archive.
python3 - "$work/a.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(3555):
        z.writestr(f"headers/dir{i // 100:02d}/file{i:04d}.h", f"/* {i} */\n" * 20)
PY
cp "$work/a.zip" "$work/b.zip"
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x900x24 >/dev/null 2>&1 &
sleep 1
export DISPLAY="$display" XDG_RUNTIME_DIR="$work/run" HOME="$work/home"
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"

now_ms() { python3 -c 'import time; print(f"{time.monotonic()*1000:.1f}")'; }

run_sorvik() {
    dbus-run-session -- bash -c '
        start=$(python3 -c "import time; print(f\"{time.monotonic()*1000:.1f}\")")
        SORVIK_STARTUP_TRACE=1 "$1" "$2" 2>"$3/trace" &
        pid=$!
        for _ in $(seq 200); do grep -q "first-entries" "$3/trace" 2>/dev/null && break; sleep 0.02; done
        first=$(awk "/first-entries/ {print \$3}" "$3/trace")
        h0=$(python3 -c "import time; print(f\"{time.monotonic()*1000:.1f}\")")
        "$1" "$4" 2>/dev/null
        h1=$(python3 -c "import time; print(f\"{time.monotonic()*1000:.1f}\")")
        echo "cold $(python3 -c "print(round($first-$start))") handover $(python3 -c "print(round($h1-$h0))")"
        sed "s/^/  /" "$3/trace" | awk -v s="$start" "{printf \"  %-16s %6.0f\n\", \$2, \$3-s}"
        kill $pid; wait $pid 2>/dev/null || true
    ' _ "$BUILD/sorvik" "$work/a.zip" "$work" "$work/b.zip"
}

run_file_roller() {
    dbus-run-session -- bash -c '
        start=$(python3 -c "import time; print(f\"{time.monotonic()*1000:.1f}\")")
        file-roller "$1" >/dev/null 2>&1 &
        pid=$!
        xdotool search --sync --name "a.zip" >/dev/null
        t1=$(python3 -c "import time; print(f\"{time.monotonic()*1000:.1f}\")")
        file-roller "$2" >/dev/null 2>&1 &
        h0=$(python3 -c "import time; print(f\"{time.monotonic()*1000:.1f}\")")
        wait $!
        h1=$(python3 -c "import time; print(f\"{time.monotonic()*1000:.1f}\")")
        echo "cold $(python3 -c "print(round($t1-$start))") handover $(python3 -c "print(round($h1-$h0))")"
        kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
    ' _ "$work/a.zip" "$work/b.zip"
}

echo "load: $(uptime)"
have_fr=0
command -v file-roller >/dev/null && command -v xdotool >/dev/null && have_fr=1
for i in $(seq "$RUNS"); do
    echo "-- run $i: sorvik"
    run_sorvik | tee -a "$work/sorvik.txt"
    if [ "$have_fr" = 1 ]; then
        echo "-- run $i: file-roller"
        run_file_roller | tee -a "$work/fr.txt"
    fi
done
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
sc=$(grep '^cold' "$work/sorvik.txt" | awk '{print $2}' | median)
sh=$(grep '^cold' "$work/sorvik.txt" | awk '{print $4}' | median)
echo "sorvik: cold ${sc} ms (target 800), hand-over ${sh} ms (target 150)"
if [ "$have_fr" = 1 ]; then
    fc=$(grep '^cold' "$work/fr.txt" | awk '{print $2}' | median)
    fh=$(grep '^cold' "$work/fr.txt" | awk '{print $4}' | median)
    echo "file-roller: cold ${fc} ms, hand-over ${fh} ms"
    echo "ratio sorvik/file-roller: cold $(python3 -c "print(round($sc/$fc, 2))"), hand-over $(python3 -c "print(round($sh/$fh, 2))")"
fi
echo "load: $(uptime)"
