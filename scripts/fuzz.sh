#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) into build-fuzz/ (or $VANTORELM_FUZZ_BUILD_DIR) and runs each for a
# short time from its seeds in the tree; a crash, a sanitizer report, a leak or
# a hang fails the run and leaves the input that caused it in the build folder.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   # default 15 s each, every target
#
# $VANTORELM_FUZZ_JOBS targets run at once (default 4). New inputs found go to
# <build>/fuzz-corpus/<target>/, never into the seed folders.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-15}
shift || true
BUILD_DIR=${VANTORELM_FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${VANTORELM_FUZZ_JOBS:-4}
CLANG=${VANTORELM_FUZZ_CLANG:-clang-16}

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CC=$CLANG CXX=${CLANG/clang/clang++} cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTORELM_BUILD_TESTS=OFF -DVANTORELM_BUILD_BENCHMARKS=OFF -DVANTORELM_BUILD_FUZZERS=ON >/dev/null
fi
build_log=$(mktemp)
if ! cmake --build "$BUILD_DIR" -j "${VANTORELM_BUILD_JOBS:-$(nproc)}" --target vantorelm_fuzzers_all >"$build_log" 2>&1; then
  tail -n 40 "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"

BIN=$BUILD_DIR/bin/fuzz
# Reports name functions and lines only with a symbolizer of the same clang.
for s in "llvm-symbolizer-${CLANG#clang-}" llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}
    break
  fi
done
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for exe in "$BIN"/vantorelm_*_fuzz; do
    name=${exe##*/vantorelm_}
    targets+=("${name%_fuzz}")
  done
fi

# The seed folder of a target: fuzz_seeds/<target>/ in the package that has it.
seed_dir() { find "$ROOT/core" -type d -path "*/fuzz_seeds/$1" -print -quit; }

run_one() {
  local name=$1 exe="$BIN/vantorelm_${1}_fuzz"
  local corpus="$BUILD_DIR/fuzz-corpus/$name" artifacts="$BUILD_DIR/fuzz-artifacts/$name"
  local log="$BUILD_DIR/fuzz-logs/$name.log" seeds
  seeds=$(seed_dir "$name")
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local scratch
  scratch=$(mktemp -d)
  local rc=0
  # A hang is an input that takes more than 10 s. Inputs are a few KiB, so a
  # single allocation of 512 MiB is one that outside bytes sized unchecked.
  TMPDIR=$scratch "$exe" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1 || rc=$?
  rm -rf "$scratch"
  local runs cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  if [ "$rc" -eq 0 ]; then
    printf 'fuzz %-16s ok     %9s runs in %ss, coverage %s\n' "$name" "${runs:-?}" "$SECONDS_EACH" "${cov:-?}"
  else
    printf 'fuzz %-16s FAILED (exit %s) after %s runs; input and log: %s %s\n' "$name" "$rc" "${runs:-?}" \
      "$artifacts" "$log"
    grep -m 1 -E 'ERROR: |runtime error|deadly signal|Timeout|out-of-memory' "$log" | sed 's/^/    /' || true
    grep -m 8 -E '^    #[0-9]+ ' "$log" || true
    return 1
  fi
}

start=$(date +%s)
failed=0
pids=()
names=()
for name in "${targets[@]}"; do
  if [ ! -x "$BIN/vantorelm_${name}_fuzz" ]; then
    echo "fuzz $name: no such target" >&2
    failed=$((failed + 1))
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=$((failed + 1))
done
passed=$((${#targets[@]} - failed))
echo "fuzz: $passed passed, $failed failed ($(($(date +%s) - start)) s)"
[ "$failed" -eq 0 ]
