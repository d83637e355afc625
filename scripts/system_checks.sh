# Checks of the machine around the test, benchmark and fuzz runs, and the
# time bound they run under, sourced by scripts/test.sh, scripts/bench.sh
# and scripts/fuzz.sh. Those run as
# root here, where a write or rename through a wrong path lands wherever
# it leads: every program must write only below its TMPDIR or scratch
# folder.

# Runs a command under a bound of $1 seconds, with standard input from
# /dev/null; what it ran is then ended (TERM, then KILL 30 s later). Its
# status, 124 when it ran out (also when only the KILL ended it).
bounded() {
  local bound="$1" status=0 start="$SECONDS"
  shift
  timeout --kill-after=30 "$bound" "$@" < /dev/null || status=$?
  if [ "$status" = 137 ] && [ $((SECONDS - start)) -ge "$bound" ]; then
    status=124
  fi
  return "$status"
}

# Every entry of / and of /dev/shm, one a line, quoted as the shell would
# (a name may hold any byte, a line feed too), sorted. A program that needs
# tmpfs makes one folder of its own in /dev/shm and removes it.
top_entries() {
  (
    shopt -s nullglob dotglob
    for e in /* /dev/shm/*; do
      printf '%q\n' "$e"
    done
  ) | LC_ALL=C sort
}
TOP_ENTRIES_BEFORE="$(top_entries)"

# googletest (Debian's 1.12) captures a test's output in a file
# /tmp/gtest_captured_stream.* whatever TMPDIR says, and removes it when the
# capture ends: a test that dies mid-capture leaves it behind. One name a
# line; those there before the run are not the run's.
gtest_captures() {
  (
    shopt -s nullglob
    for e in /tmp/gtest_captured_stream.*; do
      printf '%q\n' "$e"
    done
  ) | LC_ALL=C sort
}
GTEST_CAPTURES_BEFORE="$(gtest_captures)"

# Every file some process holds open, one a line, quoted as above: a
# capture another program on the machine is making now is not a leftover.
open_files() {
  local f
  find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -type l -printf '%l\n' 2>/dev/null |
    LC_ALL=C sort -u | while IFS= read -r f; do printf '%q\n' "$f"; done
}

# Folders the script makes for the run itself (its temporary folders, which
# land in / or /dev/shm when TMPDIR names one of them): the check passes
# over them.
OWN_ENTRIES=""
own_entries() {
  local p
  for p in "$@"; do
    p="$(printf '%s' "$p" | tr -s /)"
    OWN_ENTRIES+="$(printf '%q' "${p%/}")"$'\n'
  done
}

# Ends the run when a system file the programs must never touch is not the
# character device it should be, or when an entry was added to / or
# /dev/shm since the run began, naming what and when ($1) it was found so.
check_system_files() {
  local f bad=0 left
  for f in /dev/null /dev/zero /dev/urandom; do
    if [ -L "$f" ] || [ ! -c "$f" ]; then
      echo "SYSTEM FILE CHANGED: $f is not a character device $1:"
      ls -ld "$f" 2>&1 || true
      bad=1
    fi
  done
  # grep's status 1 is "nothing new"; any other failure ends the check.
  left="$(LC_ALL=C comm -13 <(echo "$TOP_ENTRIES_BEFORE") <(top_entries) |
    { grep -vxF -f <(printf '%s' "$OWN_ENTRIES") || [ $? = 1 ]; })"
  if [ -n "$left" ]; then
    echo "LEFT OUTSIDE ITS FOLDERS: these entries of / or /dev/shm appeared $1:"
    echo "$left"
    bad=1
  fi
  # A capture that ended between the listing and the look at the open
  # files is gone by then. The run's own leftovers are removed once named,
  # so that none adds up from run to run.
  left="$(LC_ALL=C comm -13 <(echo "$GTEST_CAPTURES_BEFORE") <(gtest_captures) |
    { grep -vxF -f <(open_files) || [ $? = 1 ]; } |
    while IFS= read -r f; do eval "[ -e $f ]" && printf '%s\n' "$f"; done || true)"
  if [ -n "$left" ]; then
    echo "LEFT BY A TEST THAT DIED MID-CAPTURE: these googletest capture files appeared $1 (removed):"
    echo "$left"
    while IFS= read -r f; do
      eval "rm -f -- $f"
    done <<< "$left"
    bad=1
  fi
  [ "$bad" = 0 ] || exit 1
}
