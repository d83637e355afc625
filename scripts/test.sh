#!/usr/bin/env bash
# Builds and runs every test with CTest, then the suites of the parsers of
# outside input in the sanitizer build, then every fuzz target for a bounded
# time (scripts/fuzz.sh; KESTROVAN_FUZZ_SECONDS per target, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
BUILD_DIR="${KESTROVAN_BUILD_DIR:-build}"
JOBS="$(nproc 2>/dev/null || echo 2)"

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

# Disc images, configuration files and mod archives come from outside: their
# suites run whole again with ASan and UBSan (only those suites are built
# there). Every fuzz target's committed corpus is replayed under ASan and
# UBSan by the libFuzzer runs below, which start from it.
ASAN_DIR="${KESTROVAN_ASAN_BUILD_DIR:-build-asan}"
cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVAN_SANITIZE=ON -DKESTROVAN_BENCH=OFF >/dev/null
cmake --build "$ASAN_DIR" --target test_disc test_config test_mods
for suite in test_disc test_config test_mods; do
  "$ASAN_DIR/tests/$suite" --gtest_brief=1
done

./scripts/fuzz.sh
