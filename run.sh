#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh >&2
bash scripts/build.sh >&2
BUILD_DIR=${VANTORELM_BUILD_DIR:-build}
if [ -x "$BUILD_DIR/bin/vantorelm-cli" ]; then
  exec "$BUILD_DIR/bin/vantorelm-cli" "$@"
fi
echo "the command line is not built yet; the libraries and tests are" >&2
