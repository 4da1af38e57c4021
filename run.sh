#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program with the given arguments
# in the caller's working folder, so that relative paths mean the caller's.
set -euo pipefail
checkout=$(cd "$(dirname "$0")" && pwd)
(cd "$checkout" && bash scripts/install-deps.sh && bash scripts/build.sh) >&2
BUILD_DIR=${VANTORELM_BUILD_DIR:-build}
# The build folder is named relative to the checkout, as the build script takes it.
case "$BUILD_DIR" in
  /*) ;;
  *) BUILD_DIR="$checkout/$BUILD_DIR" ;;
esac
if [ -x "$BUILD_DIR/bin/vantorelm-cli" ]; then
  exec "$BUILD_DIR/bin/vantorelm-cli" "$@"
fi
echo "the command line is not built yet; the libraries and tests are" >&2
exit 1
