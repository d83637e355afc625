#!/usr/bin/env bash
# Builds and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
BUILD_DIR="${KESTROVAN_BUILD_DIR:-build}"
JOBS="$(nproc 2>/dev/null || echo 2)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
