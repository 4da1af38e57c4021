#!/usr/bin/env bash
# Builds the tree with a sanitizer and runs the test suite under it.
#
#   scripts/sanitize.sh address [--packages=a,b] [CTEST ARGS...]   # AddressSanitizer, UBSan, LeakSanitizer
#   scripts/sanitize.sh thread  [--packages=a,b] [CTEST ARGS...]   # ThreadSanitizer
#
# Build folders: build-asan/ and build-tsan/ (or $VANTORELM_BUILD_DIR). With
# --packages only those packages' test binaries (and what they link) are built
# and only their tests run; without it, the whole tree and every test.
# $VANTORELM_BUILD_JOBS compile jobs (default nproc); $VANTORELM_TEST_JOBS tests
# at once (default 8).
#
# The run-time options and the suppression files (scripts/sanitizers/, each entry
# with its reason) are set here, also for the test discovery during the build.
# A report fails the test that produced it; a report that did not (one in a
# child process, or one a test's own exit status hid) still fails the run,
# because the full test log is searched for the sanitizers' summary lines.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
kind=${1:-}
shift || true
case "$kind" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *)
    echo "usage: $0 address|thread [--packages=a,b,...] [ctest args...]" >&2
    exit 2
    ;;
esac
packages=()
if [ $# -gt 0 ] && [[ $1 == --packages=* ]]; then
  IFS=, read -r -a packages <<<"${1#--packages=}"
  shift
fi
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
build_args=(-j "$JOBS")
ctest_args=()
if [ ${#packages[@]} -gt 0 ]; then
  build_args+=(--target)
  for p in "${packages[@]}"; do build_args+=("vantorelm_${p}_test"); done
  labels=$(IFS='|'; echo "${packages[*]}")
  ctest_args+=(-L "^(${labels})\$")
fi
cmake --build "$BUILD_DIR" "${build_args[@]}"
# Instrumented code folds fewer constants, so two definitions of one name show
# up here that the normal build hides.
bash scripts/check-odr.sh "$BUILD_DIR"

# Instrumented tests run several times slower: a longer limit per test.
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${VANTORELM_TEST_JOBS:-8}" --timeout 1800 \
  "${ctest_args[@]}" "$@" || status=$?
log=$BUILD_DIR/Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -qE '^SUMMARY: (Address|Leak|Thread|UndefinedBehavior)Sanitizer' "$log"; then
  echo "sanitizer reports in $log:" >&2
  grep -E '^SUMMARY: (Address|Leak|Thread|UndefinedBehavior)Sanitizer' "$log" | sort | uniq -c >&2
  status=1
fi
exit "$status"
