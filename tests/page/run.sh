#!/bin/sh
# Runs the page's browser tests against the real core.
#   run.sh BUILD_DIR [TEST_FILE...]
# BUILD_DIR holds sorvik-cli; screenshots go to BUILD_DIR/test-artifacts/page/.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh BUILD_DIR [TEST_FILE...]}" && pwd)"
shift
cd "$here"
if [ ! -d node_modules/playwright-core ]; then
    npm ci --no-audit --no-fund
fi
if [ $# -eq 0 ]; then
    set -- ./*.test.js
fi
export SORVIK_BUILD_DIR="$build"
exec node --test --test-concurrency=1 --test-reporter=spec "$@"
