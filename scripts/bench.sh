#!/usr/bin/env bash
# Builds and runs every benchmark; each prints its figures and ratios.
# Extra arguments go to every benchmark program (e.g. --benchmark_filter=crc).
#
# Each benchmark runs in a scratch folder of its own, which is also its
# TMPDIR, never in the source tree: what a benchmark writes where it runs
# or into its temporary folder goes there and is removed afterwards (and
# named, since a benchmark should clean up after itself); nothing may
# appear beside the benchmark programs either. Each benchmark runs walled
# off (scripts/walled.sh): it can write nowhere but in its scratch folder
# and the build folder, and /tmp, /var/tmp and /dev/shm are its own. After
# the build and after each benchmark, /dev/null, /dev/zero and /dev/urandom
# must still be character devices and the benchmark must have left nothing
# in its own /tmp, /var/tmp and /dev/shm (scripts/system_checks.sh); the
# benchmark that did is named.
#
# A stopped run stops as scripts/test.sh does: the stop is passed on to the
# benchmark, which runs in a process group of its own (a second stop ends
# it at once), and what it left running is ended before the run's folders
# are removed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/system_checks.sh
stop_on_signals
require_walls
check_system_files "before anything ran (the machine was so already)"
./scripts/build.sh
check_system_files "after the build"
BUILD_DIR="${KESTROVAN_BUILD_DIR:-build}"
BENCH_DIR="$(cd "$BUILD_DIR/bench" && pwd)"
SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/kestrovan-bench.XXXXXX")"
trap 'rm -rf "$SCRATCH" "$KESTROVAN_WALLS_REPORT"' EXIT
open_to_stages "$SCRATCH" "$BUILD_DIR"
# The caches of the libraries the benchmarks load (Mesa's compiled shaders,
# the Vulkan validation layer's) are the run's own, shared by its programs,
# instead of the user's: every run starts from the same state.
export XDG_CACHE_HOME="$SCRATCH/.cache"
mkdir -p "$XDG_CACHE_HOME"
# The entries beside the programs (a benchmark that takes its own folder for
# the game's writes them there).
bench_folder() { ls -A "$BENCH_DIR"; }
BENCH_FOLDER_BEFORE="$(bench_folder)"
left=0
for b in "$BENCH_DIR"/bench_*; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  echo "== $name"
  work="$SCRATCH/$name"
  mkdir -p "$work"
  status=0
  # No time bound (0): the stop alone ends it.
  (cd "$work" && TMPDIR="$work" bounded 0 "$WALLED" "$b" "$@") || status=$?
  if [ -n "$(ls -A "$work")" ]; then
    echo "$name left these behind:"
    ls -A "$work"
    left=1
  fi
  rm -rf "$work"
  if ! added="$(diff <(echo "$BENCH_FOLDER_BEFORE") <(bench_folder))"; then
    echo "$name changed the entries beside the benchmark programs ($BENCH_DIR):"
    echo "$added"
    left=1
    BENCH_FOLDER_BEFORE="$(bench_folder)"
  fi
  check_system_files "after $name"
  [ "$status" = 0 ] || exit "$status"
done
[ "$left" = 0 ]
