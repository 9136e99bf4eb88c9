#!/bin/bash
# The browse view with 1,000,000 entries in headless chromium: the first
# screen after the listing arrives, scrolling, select-all, sorting and search.
# Prints times in milliseconds next to the target (first screen under 1 s,
# frames under 16.7 ms for smooth scrolling).
# Usage: bench/page/run.sh [build-folder] [entries] [page|core|both]
#   SORVIK_PAGE_PROFILE=1      also print where the time goes (chromium's profiler)
#   SORVIK_PAGE_BENCH_ZIP=F    reuse a big ZIP made by an earlier run (core)
#   SORVIK_PAGE_BASELINE=REV   pair each run with the page of git revision REV
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
ENTRIES="${2:-1000000}"
WHICH="${3:-both}"
cd "$(dirname "$0")"
if [ ! -d ../../tests/page/node_modules/playwright-core ]; then
    (cd ../../tests/page && npm ci --no-audit --no-fund)
fi
export SORVIK_BUILD_DIR="$BUILD"
echo "load: $(uptime)"
# SORVIK_PAGE_BASELINE=REV: the page as it was at git revision REV is timed
# too, alternating with this tree's, RUNS pairs (2 by default), so that the
# two are compared under the same load.
if [ -n "${SORVIK_PAGE_BASELINE:-}" ]; then
    base="$(mktemp -d)"
    trap 'rm -rf "$base"' EXIT
    git -C ../.. archive "$SORVIK_PAGE_BASELINE" page | tar -x -C "$base"
    for i in $(seq "${RUNS:-2}"); do
        echo "-- pair $i: baseline $SORVIK_PAGE_BASELINE"
        SORVIK_PAGE_DIR="$base/page" node page_bench.js "$ENTRIES" "$WHICH"
        echo "-- pair $i: this tree"
        node page_bench.js "$ENTRIES" "$WHICH"
    done
    echo "load: $(uptime)"
    exit 0
fi
node page_bench.js "$ENTRIES" "$WHICH"
