#!/usr/bin/env bash
# Builds and runs every test with CTest, then every test binary once more
# with each test run twice in a shuffled order, then the suites of the
# parsers of outside input in the sanitizer build (clang), then every fuzz
# target, built in that same build, for a bounded time (scripts/fuzz.sh;
# KESTROVAN_FUZZ_SECONDS per target, 30 here, so the whole run stays well
# inside an hour and a half on two cores).
#
# The tests run with TMPDIR set to a fresh folder, which must be empty when
# they are done, and with a home folder (HOME, XDG_CONFIG_HOME,
# XDG_DATA_HOME) and a caches folder (XDG_CACHE_HOME) of the run's own;
# they must add, remove or rewrite no file of the source tree, nor of the
# build's test folder they run in; and every test name must read the same
# from run to run.
#
# Before anything is built, scripts/check_opens.py checks itself on its
# fixture tree and then the sources: no file is opened by name outside
# platform/ but those listed in scripts/check_opens.allow; and so does
# scripts/check_scratch_paths.py: tests and benchmarks name no place in
# /tmp but those in scripts/check_scratch_paths.allow. Every stage that
# runs the project's programs (CTest, the repeat round, the sanitizer
# suites, the listings) runs walled off (scripts/walled.sh, a sandbox made
# by bubblewrap): the whole file system is read-only there but the run's own
# folders and the builds, and /tmp, /var/tmp and /dev/shm are the stage's
# own (the suite runs as root here, where a write or rename through a wrong
# path could replace a file or make a folder anywhere), so that a stray
# write fails in the test's own words while what other programs on the
# machine write meanwhile fails nothing. After each stage, /dev/null,
# /dev/zero and /dev/urandom must still be character devices and the stage
# must have left nothing in its own /tmp, /var/tmp and /dev/shm (a
# googletest capture file a test that died mid-capture left there too:
# googletest puts them in /tmp whatever TMPDIR says); the first stage after
# which one fails is named, with what it left (scripts/system_checks.sh).
# A machine where the walls cannot be made (bwrap missing; as another user
# than root, no user namespaces) stops the run at its start, saying why.
#
# Nothing here can hold the machine without end: every CTest test has a
# TIMEOUT of its own (scripts/check_test_bounds.py, run before CTest, fails
# when one lacks it), and CTest, each program of the repeat round, each sanitizer
# suite and each listing run under a bound generous for a loaded two-core
# machine. One that runs out is named, with the seed and the test it was
# in where there is one.
#
# A stopped run stops: a Ctrl-C, or a CI runner ending the job's process
# group (TERM, HUP), is passed on to the bounded stages, whose process
# groups it does not reach (a second stop ends them at once); what they
# leave running is ended, and only then are the run's folders removed, also
# when the terminal went away or the reader of the output closed it. CTest's
# log keeps what CTest printed as it ended (scripts/system_checks.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/system_checks.sh
stop_on_signals
require_walls
python3 scripts/check_opens.py --self-test
python3 scripts/check_opens.py
python3 scripts/check_scratch_paths.py --self-test
python3 scripts/check_scratch_paths.py
python3 scripts/check_path_copies.py --self-test  # no path cut into a fixed buffer (check_path_copies.allow)
python3 scripts/check_path_copies.py
python3 scripts/check_case_folds.py --self-test  # letter case folded by platform/ascii.h alone, never by the locale (check_case_folds.allow)
python3 scripts/check_case_folds.py
python3 scripts/check_captures.py --self-test  # tests capture their output through tests/support/captured_output.h
python3 scripts/check_captures.py

check_system_files "before anything ran (the machine was so already)"
./scripts/build.sh
check_system_files "after the build"
BUILD_DIR="${KESTROVAN_BUILD_DIR:-build}"
ASAN_DIR="${KESTROVAN_ASAN_BUILD_DIR:-build-sanitized}"
JOBS="$(nproc 2>/dev/null || echo 2)"
# The bounds, in seconds, each several times what its stage takes on a
# loaded two-core machine: CTest about 20 minutes, the slowest program of
# the repeat round (test_launcher) under 9, a sanitizer suite a few, a
# listing a second. KESTROVAN_CTEST_BOUND and its kin set another.
CTEST_BOUND="${KESTROVAN_CTEST_BOUND:-3600}"
PROGRAM_BOUND="${KESTROVAN_PROGRAM_BOUND:-1800}"
SANITIZER_SUITE_BOUND="${KESTROVAN_SANITIZER_SUITE_BOUND:-1200}"
LISTING_BOUND="${KESTROVAN_LISTING_BOUND:-120}"
export PROGRAM_BOUND
# Ends what a stage that ran out left running: a process a test starts in
# a process group or session of its own, where the bound's signal does not
# reach, runs on when the test is ended. Every process of the run's has
# the run's TMPDIR in its environment.
end_left_running() { end_marked "TMPDIR=$TEST_TMP"; }
# The test programs (the folder also holds CTest's own files).
test_programs() { find "$BUILD_DIR/tests" -maxdepth 1 -name 'test_*' -type f -perm -u+x | LC_ALL=C sort; }

# Every entry of the source tree but the build folders and git's own, with
# its type and mode, and every file's content hash: a test that adds,
# removes or rewrites a file shows, whatever git tracks.
source_state() {
  local skip=(\( -path ./.git -o -path './build*' -o -path "./${BUILD_DIR#./}" -o -path "./${ASAN_DIR#./}" \) -prune -o)
  {
    find . -mindepth 1 "${skip[@]}" -printf '%y %m %p\n'
    find . -mindepth 1 "${skip[@]}" -type f -print0 | xargs -0 -r sha1sum
  } | LC_ALL=C sort
}

# The build's test folder, where CTest runs the programs: each entry with
# its size and modification time. CTest rewrites its lists of each
# program's tests (*_tests.cmake) there at every run, and the overlay tests
# keep the modules they compile in overlay_modules/ between runs; nothing
# else may be added, removed or rewritten.
test_folder_state() {
  find "$BUILD_DIR/tests" -mindepth 1 \( -path "$BUILD_DIR/tests/overlay_modules" -prune \) -o \
    -name '*_tests.cmake' -o \( -type d -printf 'd %P\n' \) -o -printf '%y %P %s %T@\n' | LC_ALL=C sort
}

# Every program's test list (names, and the parameters CTest names the
# cases by).
test_lists() {
  local t status=0 s
  for t in $(test_programs); do
    s=0
    in_test_env bounded "$LISTING_BOUND" "$WALLED" "$t" --gtest_list_tests || s=$?
    if [ "$s" = 124 ]; then
      echo "$(basename "$t"): RAN OUT of its ${LISTING_BOUND} s listing its tests" >&2
    fi
    [ "$s" = 0 ] || status=1
  done
  return "$status"
}

TEST_TMP="$(mktemp -d "${TMPDIR:-/tmp}/kestrovan-test-tmp.XXXXXX")"
SOURCES_BEFORE="$TEST_TMP.sources"
TEST_FOLDER_BEFORE="$TEST_TMP.test-folder"
# The caches the libraries the tests load keep (Mesa's compiled shaders,
# the Vulkan validation layer's) are the run's own, shared by its programs,
# instead of the user's.
export XDG_CACHE_HOME="$TEST_TMP.cache"
# So are the home folder and the settings and data folders of the tests'
# programs (and of what they start: zenity, through GTK and dconf, writes
# its settings there), shared by them and removed with the run.
TEST_HOME="$TEST_TMP.home"
mkdir -p "$XDG_CACHE_HOME" "$TEST_HOME"
trap 'rm -rf "$TEST_TMP" "$SOURCES_BEFORE" "$TEST_FOLDER_BEFORE" "$XDG_CACHE_HOME" "$TEST_HOME" "$KESTROVAN_WALLS_REPORT"' EXIT
# The folders the walled stages write in: the run's own and the builds'.
open_to_stages "$TEST_TMP" "$XDG_CACHE_HOME" "$TEST_HOME" "$BUILD_DIR" "$ASAN_DIR"
# Runs a command (a function too) in the tests' environment: the run's
# TMPDIR, home folder and settings and data folders. A build configured
# with ccache as its compiler launcher (a developer's; the tests that build
# a game project use the same launcher) keeps its cache where the user's
# settings say, outside the run's folders, which the walls keep read-only:
# there ccache only runs the compiler.
in_test_env() {
  TMPDIR="$TEST_TMP" HOME="$TEST_HOME" XDG_CONFIG_HOME="$TEST_HOME/.config" \
    XDG_DATA_HOME="$TEST_HOME/.local/share" CCACHE_DISABLE=1 "$@"
}
source_state > "$SOURCES_BEFORE"
test_folder_state > "$TEST_FOLDER_BEFORE"

# Every test CTest is about to run has a bound of its own (CTest runs the
# programs to list their tests).
in_test_env "$WALLED" python3 scripts/check_test_bounds.py "$BUILD_DIR"
# CTest names a test that runs out of its own TIMEOUT; its log names the
# tests it had started and not finished if CTest itself runs out, and
# keeps what CTest printed as it ended when the run was stopped.
CTEST_LOG="$BUILD_DIR/ctest.log"
set +e
in_test_env bounded "$CTEST_BOUND" "$WALLED" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" 2>&1 |
  log_to "$CTEST_LOG"
ctest_status="${PIPESTATUS[0]}"
set -e
if [ "$ctest_status" = 124 ]; then
  echo "ctest: RAN OUT of its ${CTEST_BOUND} s; the tests it was running:"
  # "Start <n>: <name>" when a test starts; "<i>/<total> Test #<n>: <name> ..." when it ends.
  awk '$1 == "Start" { sub(/:$/, "", $2); running[$2] = $3 }
       $2 == "Test" && $3 ~ /^#/ { n = substr($3, 2); sub(/:$/, "", n); delete running[n] }
       END { for (n in running) print "  " running[n] }' "$CTEST_LOG" | LC_ALL=C sort
  end_left_running
fi
check_system_files "after ctest"
[ "$ctest_status" = 0 ] || exit "$ctest_status"

# Each binary whole, every test twice, shuffled: a test passes whatever ran
# before it in the same process (module init brings all state back). The
# seed comes from the commit's hash, so each commit tries other orders
# while a failure stays reproducible at that commit: the first round runs
# under the seed, the second under the seed plus one. Outside a git
# checkout it is 1. Each failure names the command that replays it.
repeat_seed() {
  local head
  if head="$(git rev-parse --verify -q HEAD 2>/dev/null)" &&
      [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    # Google Test takes seeds from 1 to 99999.
    echo $(( 0x${head:0:8} % 99999 + 1 ))
  else
    echo 1
  fi
}
REPEAT_SEED="$(repeat_seed)"
REPEAT_LOGS="$BUILD_DIR/test-repeat"
rm -rf "$REPEAT_LOGS"
mkdir -p "$REPEAT_LOGS"
echo "repeat and shuffle round: every test program with --gtest_repeat=2 --gtest_shuffle --gtest_random_seed=$REPEAT_SEED"
export REPEAT_LOGS TEST_TMP TEST_HOME REPEAT_SEED WALLED
repeat_status=0
# Each program runs under PROGRAM_BOUND; the log names every test as it
# starts, so one that runs out names the test it was in.
export -f in_test_env "${BOUNDED_PARTS[@]}"
test_programs | xargs -P "$JOBS" -I{} nice bash -c '
  name="$(basename "$1")"
  status=0
  (cd "$(dirname "$1")" && in_test_env bounded "$PROGRAM_BOUND" \
      "$WALLED" "./$name" --gtest_repeat=2 --gtest_shuffle --gtest_random_seed="$REPEAT_SEED") \
    > "$REPEAT_LOGS/$name.log" 2>&1 || status=$?
  if [ "$status" = 0 ]; then
    echo "$name: repeat and shuffle passed (seed $REPEAT_SEED)"
    exit 0
  fi
  if [ "$status" = 124 ]; then
    echo "$name: RAN OUT of its $PROGRAM_BOUND s under repeat and shuffle with seed $REPEAT_SEED, in the test" \
      "$(grep -E "^\[ RUN      \] " "$REPEAT_LOGS/$name.log" | tail -n 1 | cut -c 14-);" \
      "see $REPEAT_LOGS/$name.log; to replay it:"
  else
    echo "$name: FAILED under repeat and shuffle with seed $REPEAT_SEED, see $REPEAT_LOGS/$name.log; to replay it:"
  fi
  echo "  (cd $(dirname "$1") && TMPDIR=\"\$(mktemp -d)\" ./$name --gtest_repeat=2 --gtest_shuffle --gtest_random_seed=$REPEAT_SEED)"
  grep -E "^\[  FAILED  \]|Segmentation|Aborted" "$REPEAT_LOGS/$name.log" | head -n 40
  exit 1' bash {} || repeat_status=1
[ "$repeat_status" = 0 ] || end_left_running
check_system_files "after the repeat and shuffle round"

# Disc images, configuration files and mod archives come from outside: their
# suites run whole again with ASan and UBSan (only those suites are built
# there). Every fuzz target's committed corpus is replayed under ASan and
# UBSan by the libFuzzer runs below, which start from it. One clang build
# serves both: its libraries carry the sanitizers and the fuzzer's coverage,
# so the runtime is built once for the suites and the fuzz targets.
if [ ! -f "$ASAN_DIR/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVAN_SANITIZE=ON \
    -DKESTROVAN_FUZZ=ON -DKESTROVAN_BENCH=OFF >/dev/null
fi
cmake --build "$ASAN_DIR" --target test_disc test_config test_mods fuzz_targets
SANITIZER_SUITES=(test_config test_mods test_disc)
# The suites run side by side, each in a job of its own, and are judged
# once all have ended. The log names each test as it starts: one that runs
# out is named.
run_sanitizer_suite() {
  local suite="$1" status=0
  in_test_env bounded "$SANITIZER_SUITE_BOUND" "$WALLED" "$ASAN_DIR/tests/$suite" > "$ASAN_DIR/$suite.log" 2>&1 ||
    status=$?
  echo "$status" > "$ASAN_DIR/$suite.status"
}
for suite in "${SANITIZER_SUITES[@]}"; do
  rm -f "$ASAN_DIR/$suite.status"
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
    wait -n || true
  done
  run_sanitizer_suite "$suite" &
done
wait
asan_status=0
for suite in "${SANITIZER_SUITES[@]}"; do
  suite_status="$(cat "$ASAN_DIR/$suite.status" 2>/dev/null || echo "no status")"
  if [ "$suite_status" = 0 ]; then
    echo "$suite (sanitizer build): $(grep -E '^\[  PASSED  \] ' "$ASAN_DIR/$suite.log" | tail -n 1)"
    continue
  fi
  asan_status=1
  if [ "$suite_status" = 124 ]; then
    echo "$suite (sanitizer build): RAN OUT of its ${SANITIZER_SUITE_BOUND} s in the test" \
      "$(grep -E '^\[ RUN      \] ' "$ASAN_DIR/$suite.log" | tail -n 1 | cut -c 14-), see $ASAN_DIR/$suite.log"
  else
    echo "$suite (sanitizer build): FAILED, see $ASAN_DIR/$suite.log:"
    grep -E -A 40 '^\[  FAILED  \]|ERROR: AddressSanitizer|runtime error:' "$ASAN_DIR/$suite.log" | head -n 80
  fi
done
[ "$asan_status" = 0 ] || end_left_running
check_system_files "after the sanitizer suites"
[ "$asan_status" = 0 ] || exit 1

leftovers=0
# Test names are readable words: none names a case by its object bytes or
# by an address. Addresses move from run to run (the programs are
# position independent), so two listings that differ show them whatever
# printed them.
if ! first_list="$(test_lists)"; then
  echo "a test program could not list its tests"
  leftovers=1
fi
if bad="$(grep -e '-byte object <' -e ' pointing to ' <<< "$first_list")"; then
  echo "test names made of object bytes or addresses:"
  echo "$bad"
  leftovers=1
fi
if ! moved="$(diff <(echo "$first_list") <(test_lists))"; then
  echo "test names that change from run to run:"
  echo "$moved"
  leftovers=1
fi
check_system_files "after the test listings"
if [ -n "$(ls -A "$TEST_TMP")" ]; then
  echo "tests left these in the temporary folder:"
  ls -A "$TEST_TMP"
  leftovers=1
fi
if ! changed="$(diff "$SOURCES_BEFORE" <(source_state))"; then
  echo "tests changed the source tree:"
  echo "$changed"
  leftovers=1
fi
if ! changed="$(diff "$TEST_FOLDER_BEFORE" <(test_folder_state))"; then
  echo "tests changed the build's test folder $BUILD_DIR/tests (use a fresh temporary folder):"
  echo "$changed"
  leftovers=1
fi
[ "$repeat_status" = 0 ] || exit 1
[ "$leftovers" = 0 ] || exit 1

fuzz_status=0
KESTROVAN_FUZZ_DIR="$ASAN_DIR" KESTROVAN_FUZZ_SECONDS="${KESTROVAN_FUZZ_SECONDS:-30}" ./scripts/fuzz.sh || fuzz_status=$?
check_system_files "after the fuzz runs"
exit "$fuzz_status"
