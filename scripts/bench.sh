#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures and ratios.
# Extra arguments go to every benchmark program (e.g. --benchmark_filter=crc).
#
# Each benchmark runs in a scratch folder of its own, which is also its
# TMPDIR, never in the source tree: what a benchmark writes where it runs
# or into its temporary folder goes there and is removed afterwards (and
# named, since a benchmark should clean up after itself).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
BUILD_DIR="${KESTROVAN_BUILD_DIR:-build}"
BENCH_DIR="$(cd "$BUILD_DIR/bench" && pwd)"
SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/kestrovan-bench.XXXXXX")"
trap 'rm -rf "$SCRATCH"' EXIT
left=0
for b in "$BENCH_DIR"/bench_*; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  echo "== $name"
  work="$SCRATCH/$name"
  mkdir -p "$work"
  (cd "$work" && TMPDIR="$work" "$b" "$@")
  if [ -n "$(ls -A "$work")" ]; then
    echo "$name left these behind:"
    ls -A "$work"
    left=1
  fi
  rm -rf "$work"
done
[ "$left" = 0 ]
