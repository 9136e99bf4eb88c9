#!/bin/sh
# Runs every test: the C++ suites through CTest (page tests are registered there too).
set -eu
BUILD="${1:-build}"
cd "$BUILD"
ctest --output-on-failure -j 2 --timeout 900
