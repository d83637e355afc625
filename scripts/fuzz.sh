#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer programs (clang, ASan, UBSan) in a
# build folder of their own and runs each for a bounded time.
#
#   scripts/fuzz.sh [target names...]    (default: every target)
#
# KESTROVAN_FUZZ_SECONDS  time per target (default 60)
# KESTROVAN_FUZZ_DIR      build folder (default build-fuzz; scripts/test.sh
#                         gives its sanitizer build, which holds the targets)
# KESTROVAN_FUZZ_JOBS     targets run at once (default: the processor count)
#
# Each run starts from the target's committed corpus and writes what it
# learns to a scratch corpus in the build folder, never into the sources.
# A crash leaves its input as <build>/artifacts/<target>-crash-* and fails.
# A run that libFuzzer does not end within ten minutes past its time is
# ended and named as having run out.
#
# Each target gets a TMPDIR of its own, in one folder of the run's on
# /dev/shm when it can be written (every input goes through files), else
# below $TMPDIR or /tmp: what a target writes goes there, and a target that
# ends without a crash must leave it empty. The folder is removed at the
# end. Each run is walled off (scripts/walled.sh): it can write nowhere but
# in its folders and the build folder, and what it leaves in its own /tmp,
# /var/tmp and /dev/shm (but the run's folder there) fails the runs, as does
# a device of /dev that is no longer a character device
# (scripts/system_checks.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/system_checks.sh
stop_on_signals
require_walls
check_system_files "before anything ran (the machine was so already)"
FUZZ_DIR="${KESTROVAN_FUZZ_DIR:-build-fuzz}"
SECONDS_EACH="${KESTROVAN_FUZZ_SECONDS:-60}"
# Each run's bound: its time and ample room to start and to stop.
BOUND_EACH=$((SECONDS_EACH + 600))

if [ ! -f "$FUZZ_DIR/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTROVAN_FUZZ=ON -DKESTROVAN_TESTS=OFF -DKESTROVAN_BENCH=OFF >/dev/null
fi
cmake --build "$FUZZ_DIR" --target fuzz_targets
check_system_files "after the fuzz build"

mkdir -p "$FUZZ_DIR/artifacts"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  FUZZ_TMP="$(mktemp -d /dev/shm/kestrovan-fuzz.XXXXXX)"
else
  FUZZ_TMP="$(mktemp -d "${TMPDIR:-/tmp}/kestrovan-fuzz.XXXXXX")"
fi
trap 'rm -rf "$FUZZ_TMP" "$KESTROVAN_WALLS_REPORT"' EXIT
open_to_stages "$FUZZ_TMP" "$FUZZ_DIR"
# Targets run side by side, one per processor, each for its own bounded time.
JOBS="${KESTROVAN_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"

run_one() {
  local name="$1" program="$2" dict="$3" seeds="$4"
  local work="$FUZZ_DIR/corpus/$name"
  mkdir -p "$work" "$FUZZ_TMP/$name"
  local args=(-max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=3
              -artifact_prefix="$FUZZ_DIR/artifacts/$name-")
  [ "$dict" != "-" ] && args+=(-dict="$dict")
  # libFuzzer ends the run at -max_total_time and a slow input at -timeout;
  # the bound only ends a run that neither ends (a child it waits on, a
  # hang outside the inputs), and the status names it.
  local status=0
  # shellcheck disable=SC2086 # seeds is a blank-separated list of folders
  TMPDIR="$FUZZ_TMP/$name" bounded "$BOUND_EACH" "$WALLED" "$program" "${args[@]}" "$work" $seeds \
    > "$FUZZ_DIR/$name.log" 2>&1 || status=$?
  if [ "$status" = 0 ]; then
    echo 0 > "$FUZZ_DIR/$name.status"
  elif [ "$status" = 124 ]; then
    echo "ran out" > "$FUZZ_DIR/$name.status"
  else
    echo 1 > "$FUZZ_DIR/$name.status"
  fi
}

names=()
while IFS=$'\t' read -r name program dict seeds; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
    wait -n || true
  done
  echo "== $name: ${SECONDS_EACH}s"
  rm -f "$FUZZ_DIR/$name.status"
  run_one "$name" "$program" "$dict" "$seeds" &
  names+=("$name")
done < "$FUZZ_DIR/fuzz_targets.txt"
wait

status=0
for name in "${names[@]}"; do
  run_status="$(cat "$FUZZ_DIR/$name.status" 2>/dev/null || true)"
  if [ "$run_status" != 0 ]; then
    status=1
    if [ "$run_status" = "ran out" ]; then
      echo "$name: RAN OUT of its ${BOUND_EACH} s (${SECONDS_EACH} s of fuzzing), see $FUZZ_DIR/$name.log"
    else
      echo "$name: FAILED, see $FUZZ_DIR/$name.log"
    fi
    tail -n 40 "$FUZZ_DIR/$name.log"
  else
    echo "$name:"
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb|cov: " "$FUZZ_DIR/$name.log" | tail -n 3
    # A crash ends the program before it can clean up; a run that ended
    # normally must have.
    if [ -n "$(ls -A "$FUZZ_TMP/$name")" ]; then
      status=1
      echo "$name: LEFT these in its TMPDIR:"
      ls -A "$FUZZ_TMP/$name"
    fi
  fi
done
rm -rf "$FUZZ_TMP"
check_system_files "after the fuzz runs"
exit $status
