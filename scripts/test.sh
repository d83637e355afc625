#!/usr/bin/env bash
# Builds and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
BUILD_DIR="${KESTROVAN_BUILD_DIR:-build}"
JOBS="$(nproc 2>/dev/null || echo 2)"

# The game.toml reader, the PS-X EXE parser and the CHD reader take outside
# input: fuzz them for a bounded time in a sanitizer build (only the fuzz
# targets are built there).
ASAN_DIR="${KESTROVAN_ASAN_BUILD_DIR:-build-asan}"
cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVAN_SANITIZE=ON -DKESTROVAN_BENCH=OFF >/dev/null
cmake --build "$ASAN_DIR" --target fuzz_config
"$ASAN_DIR/tests/fuzz_config" --seconds "${KESTROVAN_FUZZ_SECONDS:-45}"

cmake --build "$ASAN_DIR" --target fuzz_chd
"$ASAN_DIR/tests/fuzz_chd" --seconds "${KESTROVAN_FUZZ_SECONDS:-45}"

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
