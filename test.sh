#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${VANTORELM_BUILD_DIR:-build}
jobs=$(nproc)
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 600 "$@"
