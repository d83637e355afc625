#!/usr/bin/env bash
# Builds and runs every test with CTest, then every test binary once more
# with each test run twice in a shuffled order, then the suites of the
# parsers of outside input in the sanitizer build, then every fuzz target for
# a bounded time (scripts/fuzz.sh; KESTROVAN_FUZZ_SECONDS per target,
# 30 here, so the whole run stays well inside an hour and a half on two
# cores).
#
# The tests run with TMPDIR set to a fresh folder, which must be empty when
# they are done, and must add no file to the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
BUILD_DIR="${KESTROVAN_BUILD_DIR:-build}"
ASAN_DIR="${KESTROVAN_ASAN_BUILD_DIR:-build-asan}"
JOBS="$(nproc 2>/dev/null || echo 2)"
# The test programs (the folder also holds CTest's own files).
test_programs() { find "$BUILD_DIR/tests" -maxdepth 1 -name 'test_*' -type f -perm -u+x | LC_ALL=C sort; }

# Every file of the source tree but the build folders and git's own.
source_files() {
  find . -mindepth 1 \( -path ./.git -o -path './build*' -o -path "./${BUILD_DIR#./}" -o -path "./${ASAN_DIR#./}" \) \
    -prune -o -print | LC_ALL=C sort
}

TEST_TMP="$(mktemp -d "${TMPDIR:-/tmp}/kestrovan-test-tmp.XXXXXX")"
SOURCES_BEFORE="$TEST_TMP.sources"
trap 'rm -rf "$TEST_TMP" "$SOURCES_BEFORE"' EXIT
source_files > "$SOURCES_BEFORE"

TMPDIR="$TEST_TMP" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"

# Each binary whole, every test twice, shuffled: a test passes whatever ran
# before it in the same process (module init brings all state back). The
# seed is fixed (1 for the first round, 2 for the second), so a failure here
# can be run again exactly as it was.
REPEAT_LOGS="$BUILD_DIR/test-repeat"
rm -rf "$REPEAT_LOGS"
mkdir -p "$REPEAT_LOGS"
export REPEAT_LOGS TEST_TMP
repeat_status=0
test_programs | xargs -P "$JOBS" -I{} nice sh -c '
  name="$(basename "$1")"
  if (cd "$(dirname "$1")" && TMPDIR="$TEST_TMP" "./$name" --gtest_repeat=2 --gtest_shuffle --gtest_random_seed=1 --gtest_brief=1) \
      > "$REPEAT_LOGS/$name.log" 2>&1; then
    echo "$name: repeat and shuffle passed"
  else
    echo "$name: FAILED under repeat and shuffle, see $REPEAT_LOGS/$name.log"
    grep -E "^\[  FAILED  \]|Segmentation|Aborted" "$REPEAT_LOGS/$name.log" | head -n 40
    exit 1
  fi' sh {} || repeat_status=1

# Disc images, configuration files and mod archives come from outside: their
# suites run whole again with ASan and UBSan (only those suites are built
# there). Every fuzz target's committed corpus is replayed under ASan and
# UBSan by the libFuzzer runs below, which start from it.
cmake -S . -B "$ASAN_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVAN_SANITIZE=ON -DKESTROVAN_BENCH=OFF >/dev/null
cmake --build "$ASAN_DIR" --target test_disc test_config test_mods
for suite in test_disc test_config test_mods; do
  TMPDIR="$TEST_TMP" "$ASAN_DIR/tests/$suite" --gtest_brief=1
done

leftovers=0
# Test names are readable words: none names a case by its object bytes.
if bad="$(for t in $(test_programs); do TMPDIR="$TEST_TMP" "$t" --gtest_list_tests; done |
          grep -- '-byte object <')"; then
  echo "test names made of object bytes:"
  echo "$bad"
  leftovers=1
fi
if [ -n "$(ls -A "$TEST_TMP")" ]; then
  echo "tests left these in the temporary folder:"
  ls -A "$TEST_TMP"
  leftovers=1
fi
if ! changed="$(diff "$SOURCES_BEFORE" <(source_files))"; then
  echo "tests changed the source tree:"
  echo "$changed"
  leftovers=1
fi
[ "$repeat_status" = 0 ] || exit 1
[ "$leftovers" = 0 ] || exit 1

KESTROVAN_FUZZ_SECONDS="${KESTROVAN_FUZZ_SECONDS:-30}" ./scripts/fuzz.sh
