#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures and ratios.
# Extra arguments go to every benchmark program (e.g. --benchmark_filter=crc).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
BUILD_DIR="${KESTROVAN_BUILD_DIR:-build}"
for b in "$BUILD_DIR"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
