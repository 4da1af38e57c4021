#!/usr/bin/env bash
# Builds the tree with a sanitizer and runs the whole test suite under it.
#
#   scripts/sanitize.sh address [CTEST ARGS...]   # AddressSanitizer, UBSan, LeakSanitizer
#   scripts/sanitize.sh thread  [CTEST ARGS...]   # ThreadSanitizer
#
# Build folders: build-asan/ and build-tsan/ (or $VANTORELM_BUILD_DIR). The
# run-time options and the suppression files (scripts/sanitizers/, each entry
# with its reason) are set here, also for the test discovery during the build.
# A report fails the test that produced it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
kind=${1:-}
shift || true
case "$kind" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *)
    echo "usage: $0 address|thread [ctest args...]" >&2
    exit 2
    ;;
esac
BUILD_DIR=${VANTORELM_BUILD_DIR:-$dir}
JOBS=${VANTORELM_BUILD_JOBS:-$(nproc)}

# Stacks through libraries without frame pointers (vec0, x265) need the slow
# unwinder for the leak suppressions to match.
export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=0:strict_string_checks=0
export LSAN_OPTIONS=suppressions=$ROOT/scripts/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=suppressions=$ROOT/scripts/sanitizers/tsan.supp:ignore_noninstrumented_modules=1:second_deadlock_stack=1:print_suppressions=0

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORELM_SANITIZE="$kind" \
    -DVANTORELM_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$JOBS"
# Instrumented tests run several times slower: a longer limit per test.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${VANTORELM_TEST_JOBS:-8}" --timeout 1800 "$@"
