#!/usr/bin/env bash
# A run of scripts/test.sh, scripts/fuzz.sh or scripts/bench.sh in small:
# it runs what hangs the ways those scripts run their stages, walled off as
# they are, and waits to be stopped (tests/scripts/stopped_run_test.py).
#
#   stopped_run.sh SHAPE [stubborn|lingering]
#
# SHAPE is "logged" (one bounded command, its output copied to a log as
# CTest's is), "jobs" (two bounded commands as background jobs, as the
# fuzz runs are) or "xargs" (two bounded commands in shells xargs starts,
# as the repeat round's programs are). Each command writes
# $KV_STOP_OUT/ready.<n> once it hangs; a stubborn one goes on after each
# stop, writing $KV_STOP_OUT/stopped.<n> when one reaches it. A lingering
# run also has a job of its own that no stop ends (it writes
# $KV_STOP_OUT/ready.lingering), which the stop waits for 5 s. The run's
# EXIT trap lists in $KV_STOP_OUT/left-at-cleanup every process that still
# carries KV_STOP_MARK in its environment as the test gave it (/proc/<id>/
# environ, then what /proc/<id>/stat says), then removes the run's folder.
set -euo pipefail
. "$(dirname "$0")/../../scripts/system_checks.sh"
RUN_TMP="$(mktemp -d "${TMPDIR:?}/stopped-run.XXXXXX")"
stop_on_signals
# (The listing starts no subshell, which would carry the mark itself.)
trap 'env -u KV_STOP_MARK grep -lzxF -e "KV_STOP_MARK=$KV_STOP_MARK" /proc/[0-9]*/environ > "$KV_STOP_OUT/found" 2>/dev/null || true
      while IFS= read -r f; do
        s=""
        { read -r s < "${f%/environ}/stat"; } 2>/dev/null || true
        printf "%s %s\n" "$f" "$s"
      done < "$KV_STOP_OUT/found" > "$KV_STOP_OUT/left-at-cleanup"
      rm -rf "$RUN_TMP" "$KESTROVAN_WALLS_REPORT"' EXIT
require_walls
# The commands note where they are in the test's folder.
open_to_stages "$RUN_TMP" "$KV_STOP_OUT"
if [ "${2:-}" = lingering ]; then
  STOP_WAIT_SECONDS=5
  bash -c 'trap "" INT TERM HUP; : > "$KV_STOP_OUT/ready.lingering"; while :; do sleep 0.1; done' &
fi

# What hangs: a child in a session of its own (as a test's child that no
# group signal reaches), one in the command's group that a Ctrl-C does not
# end (a background child of a shell ignores INT), and the command itself,
# which prints a last line when it is stopped, as CTest does; a stubborn
# one notes the stop and goes on.
hang() {
  exec bash -c '
    setsid sleep 1000 &
    sleep 1000 &
    if [ "$2" = stubborn ]; then
      trap ": > \"$KV_STOP_OUT/stopped.$1\"" INT TERM HUP
      : > "$KV_STOP_OUT/ready.$1"
      while :; do sleep 0.1; done
    fi
    trap "echo \"$1: ended by the stop\"; exit 1" INT TERM HUP
    : > "$KV_STOP_OUT/ready.$1"
    wait' bash "$1" "$2"
}
export -f hang
export KV_HOW="${2:-}"

case "$1" in
logged)
  set +e
  TMPDIR="$RUN_TMP" bounded 600 "$WALLED" bash -c 'hang 1 "$KV_HOW"' 2>&1 | log_to "$KV_STOP_OUT/log"
  set -e
  ;;
jobs)
  for n in 1 2; do
    TMPDIR="$RUN_TMP" bounded 600 "$WALLED" bash -c "hang $n \"\$KV_HOW\"" > "$KV_STOP_OUT/log.$n" 2>&1 &
  done
  wait
  ;;
xargs)
  export RUN_TMP WALLED
  export -f "${BOUNDED_PARTS[@]}"
  printf '%s\n' 1 2 | xargs -P 2 -I{} bash -c '
    (TMPDIR="$RUN_TMP" bounded 600 "$WALLED" bash -c "hang $1 \"\$KV_HOW\"") > "$KV_STOP_OUT/log.$1" 2>&1' bash {}
  ;;
esac
echo "the run was not stopped"
exit 1
