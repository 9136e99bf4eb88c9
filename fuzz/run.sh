#!/bin/sh
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one for a
# while on its seed corpus.
#
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]   run a campaign
#   fuzz/run.sh merge [TARGET...]                   fold what the last runs
#                                                   found into fuzz/corpus/
#
# SECONDS_PER_TARGET defaults to 120 (`make fuzz`); CI passes a few seconds.
# Without TARGETs every target of the build runs (the build lists them in
# fuzz/targets.txt, from the sorvik_fuzzer lines of fuzz/CMakeLists.txt).
# The build lives in build-fuzz (BUILD_FUZZ overrides it). Each target reads
# three corpora: what earlier runs learnt (build-fuzz/corpus/<target>, where
# new inputs go), the committed seeds (fuzz/corpus/<target>/) and seeds made
# from the test fixtures by fuzz/make_seeds.py. `merge` adds the smallest set
# of learnt inputs that covers something new to fuzz/corpus/<target>/, so the
# next campaign starts there. A crash, leak, timeout or failed check leaves
# its input in build-fuzz/artifacts/<target>/ and fails the script.
set -eu
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD_FUZZ:-$ROOT/build-fuzz}"
MODE=run
if [ "${1:-}" = merge ]; then
    MODE=merge
    shift
    SECONDS_PER_TARGET=0
else
    SECONDS_PER_TARGET="${1:-120}"
    [ $# -gt 0 ] && shift
fi
TARGETS="$*"

if [ ! -f "$BUILD/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DSORVIK_FUZZ=ON -DSORVIK_SANITIZE=ON \
        -DSORVIK_BUILD_GTK=OFF >/dev/null
fi
if [ -z "$TARGETS" ]; then
    # Reconfigures first when fuzz/CMakeLists.txt gained a target.
    ninja -C "$BUILD" build.ninja >/dev/null
    TARGETS="$(tr '\n' ' ' <"$BUILD/fuzz/targets.txt")"
fi
# shellcheck disable=SC2086
ninja -C "$BUILD" -j "${JOBS:-2}" $TARGETS

if [ ! -d "$BUILD/seeds" ]; then
    python3 "$ROOT/fuzz/make_seeds.py" "$BUILD/seeds.tmp"
    mv "$BUILD/seeds.tmp" "$BUILD/seeds"
fi

status=0
for t in $TARGETS; do
    mkdir -p "$BUILD/corpus/$t" "$BUILD/artifacts/$t" "$BUILD/seeds/$t"
    committed=""
    [ -d "$ROOT/fuzz/corpus/$t" ] && committed="$ROOT/fuzz/corpus/$t"
    dict=""
    [ -f "$ROOT/fuzz/$t.dict" ] && dict="-dict=$ROOT/fuzz/$t.dict"
    if [ "$MODE" = merge ]; then
        echo "== $t: merging into fuzz/corpus/$t"
        mkdir -p "$ROOT/fuzz/corpus/$t"
        "$BUILD/fuzz/$t" -merge=1 -max_len=65536 -timeout=25 -rss_limit_mb=2048 \
            "$ROOT/fuzz/corpus/$t" "$BUILD/corpus/$t" >"$BUILD/artifacts/$t.merge.log" 2>&1 ||
            { echo "   FAILED: see $BUILD/artifacts/$t.merge.log"; status=1; }
        continue
    fi
    echo "== $t (${SECONDS_PER_TARGET}s)"
    # Leak checks stay on; a run ends at its time limit or at its first fault.
    # shellcheck disable=SC2086
    if ! ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$BUILD/fuzz/$t" "$BUILD/corpus/$t" $committed "$BUILD/seeds/$t" \
        -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2048 -handle_xfsz=0 \
        -max_len=65536 -print_final_stats=1 $dict \
        -artifact_prefix="$BUILD/artifacts/$t/" >"$BUILD/artifacts/$t.log" 2>&1; then
        echo "   FAILED: see $BUILD/artifacts/$t.log"
        grep -E "^(==[0-9]+==ERROR|SUMMARY|fuzz check failed|.*runtime error)" \
            "$BUILD/artifacts/$t.log" | head -5 || true
        status=1
    else
        grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$BUILD/artifacts/$t.log" |
            tr '\n' ' ' || true
        echo
    fi
done
exit $status
