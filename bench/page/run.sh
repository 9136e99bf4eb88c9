#!/bin/bash
# The browse view with 1,000,000 entries in headless chromium: the first
# screen after the listing arrives, scrolling, select-all, sorting and search.
# Prints times in milliseconds next to the target (first screen under 1 s,
# frames under 16.7 ms for smooth scrolling).
# Usage: bench/page/run.sh [build-folder] [entries] [page|core|both]
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
ENTRIES="${2:-1000000}"
WHICH="${3:-both}"
cd "$(dirname "$0")"
if [ ! -d ../../tests/page/node_modules/playwright-core ]; then
    (cd ../../tests/page && npm ci --no-audit --no-fund)
fi
SORVIK_BUILD_DIR="$BUILD" node page_bench.js "$ENTRIES" "$WHICH"
