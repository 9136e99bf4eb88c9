#!/bin/bash
# Runs every benchmark: Sorvik side by side with peer tools, printing ratios
# (Sorvik's time over the peer's: below 1 is faster) and peak memory.
# Usage: bench/run.sh [build-folder]
set -euo pipefail
BUILD="${1:-build}"
cd "$(dirname "$0")/.."
for suite in bench/*/run.sh; do
    echo "== $suite"
    bash "$suite" "$BUILD"
done
