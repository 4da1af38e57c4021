#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#
#   ./test.sh [CTEST ARGS...]
#   ./test.sh --sanitize=address|thread [--packages=a,b] [CTEST ARGS...]   # see scripts/sanitize.sh
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
if [[ ${1:-} == --sanitize=* ]]; then
  kind=${1#--sanitize=}
  shift
  exec bash scripts/sanitize.sh "$kind" "$@"
fi
bash scripts/build.sh
BUILD_DIR=${VANTORELM_BUILD_DIR:-build}
bash scripts/check-odr.sh "$BUILD_DIR"
jobs=$(nproc)
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 600 "$@"
