#!/bin/sh
# Runs the C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer, the
# task tests under ThreadSanitizer, then every fuzz target briefly. Any
# sanitizer report, failed test or fuzz finding fails the script.
#
#   scripts/run-sanitizers.sh [FUZZ_SECONDS_PER_TARGET]   (default 6)
#
# One clang build serves the ASan tests and the fuzz targets (build-asan:
# ASan + UBSan with libFuzzer coverage instrumentation), one gcc build the
# TSan tests (build-tsan). Neither builds the desktop app, the page or the
# benchmarks.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
ASAN_BUILD="${ASAN_BUILD:-$ROOT/build-asan}"
TSAN_BUILD="${TSAN_BUILD:-$ROOT/build-tsan}"
JOBS="${JOBS:-2}"
FUZZ_SECONDS="${1:-6}"

# Every C++ test binary but the desktop host's (it needs GTK).
TESTS=""
for d in "$ROOT"/tests/*/; do
    name="$(basename "$d")"
    case "$name" in support | page | gtk) continue ;; esac
    if ls "$d"*.cpp >/dev/null 2>&1; then TESTS="$TESTS test_$name"; fi
done
# Tests that the builds below leave out or that need other tools.
EXCLUDE='_NOT_BUILT$|^page_tests$|^gtk_|^shell_windows_store_builds$'

configure() {  # build-dir compiler flags...
    dir="$1" cxx="$2"
    shift 2
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -q "CMAKE_CXX_COMPILER:.*$cxx" "$dir/CMakeCache.txt"; then
        rm -rf "$dir"  # made with another compiler
    fi
    if [ ! -f "$dir/build.ninja" ]; then
        cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
            -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DSORVIK_BUILD_GTK=OFF "$@" >/dev/null
    fi
}

echo "== ASan + UBSan: building"
CC=clang configure "$ASAN_BUILD" clang++ -DSORVIK_SANITIZE=ON -DSORVIK_FUZZ=ON
# shellcheck disable=SC2086
ninja -C "$ASAN_BUILD" -j "$JOBS" $TESTS sorvik-cli fuzzers
echo "== ASan + UBSan: testing"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$ASAN_BUILD" -j "$JOBS" --timeout 1200 --output-on-failure -E "$EXCLUDE"

echo "== TSan: building"
TSAN_TESTS="test_core test_extract test_load test_sevenz"
CC=gcc configure "$TSAN_BUILD" g++ -DSORVIK_TSAN=ON
# shellcheck disable=SC2086
ninja -C "$TSAN_BUILD" -j "$JOBS" $TSAN_TESTS
echo "== TSan: testing"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp" \
    ctest --test-dir "$TSAN_BUILD" -j "$JOBS" --timeout 1200 --output-on-failure \
    -E "$EXCLUDE"

echo "== Fuzz targets, ${FUZZ_SECONDS}s each"
BUILD_FUZZ="$ASAN_BUILD" "$ROOT/fuzz/run.sh" "$FUZZ_SECONDS"
