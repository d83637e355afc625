# Checks of the machine around the test, benchmark and fuzz runs, and the
# time bound they run under, sourced by scripts/test.sh, scripts/bench.sh
# and scripts/fuzz.sh. Those run as
# root here, where a write or rename through a wrong path lands wherever
# it leads: every program must write only below its TMPDIR or scratch
# folder.

# Runs a command under a bound of $1 seconds, with standard input from
# /dev/null; what it ran is then ended (TERM, then KILL 30 s later). Its
# status, 124 when it ran out (also when only the KILL ended it).
#
# timeout runs the command in a process group of its own, so that the
# bound's signal reaches all of it; for the same reason a Ctrl-C at the
# terminal, or a CI runner ending the job's process group, does not. Such a
# stop (INT, TERM or HUP) reaching the shell that runs this is passed on to
# that group as the bound's own signal is (then KILL 30 s later). Once the
# command is gone, or when it ran out, what it started and left running
# (in a group or session of its own, which no group signal reaches; it
# carries a mark of this run in its environment) is ended, and a stopped
# run then ends its shell by the stop's signal. The stop's traps are set
# in the shell that runs this; in the script's own shell, in a subshell.
bounded() {
  if [ "$BASHPID" = "$$" ]; then
    ( bounded "$@" )
    return
  fi
  local bound="$1" status=0 start="$SECONDS" mark pid="" stop="" stops=0 seen sig
  shift
  mark="KESTROVAN_BOUNDED_${BASHPID}_$SRANDOM=1"
  for sig in INT TERM HUP; do
    # shellcheck disable=SC2064 # each trap names its own signal
    trap "stops=\$((stops + 1)); stop=$sig; [ -z \"\$pid\" ] || kill -s $sig \"\$pid\" 2>/dev/null || true" "$sig"
  done
  env "$mark" timeout --kill-after=30 "$bound" "$@" < /dev/null &
  pid=$!
  [ -z "$stop" ] || kill -s "$stop" "$pid" 2>/dev/null || true
  # A stop cuts a wait short (its status is then above 128 while timeout
  # runs on): wait again until a wait ends without one.
  while :; do
    seen="$stops"
    status=0
    wait "$pid" || status=$?
    [ "$stops" != "$seen" ] || break
  done
  if [ "$status" = 137 ] && [ $((SECONDS - start)) -ge "$bound" ]; then
    status=124
  fi
  if [ -n "$stop" ] || [ "$status" = 124 ]; then
    end_marked "$mark"
  fi
  trap - INT TERM HUP
  if [ -n "$stop" ]; then
    kill -s "$stop" "$BASHPID"
  fi
  return "$status"
}

# Every process the script starts carries this mark in its environment,
# as does each subshell of one: a stopped run finds by it what is left of
# it (stop_on_signals). Each mark (this one, and each bounded run's) is a
# variable of its own, so that a run inside another carries the marks of
# both.
RUN_MARK="KESTROVAN_RUN_$$_$SRANDOM=1"
export "${RUN_MARK?}"

# The ids of the processes whose environment holds $1 (NAME=value), one a
# line. The search itself does not carry the variable.
marked_processes() {
  local f
  for f in $(env -u "${1%%=*}" grep -lzxF -e "$1" /proc/[0-9]*/environ 2>/dev/null); do
    f="${f#/proc/}"
    echo "${f%/environ}"
  done
}

# The state letter (R, S, D, Z, ...) and the process group of a process,
# blank-separated; empty once it is gone.
process_state() {
  local stat="" fields
  { read -r stat < "/proc/$1/stat"; } 2>/dev/null || true
  [ -n "$stat" ] || return 0
  read -r -a fields <<< "${stat##*) }"
  echo "${fields[0]} ${fields[2]}"
}

# Ends (KILL) every process whose environment holds $1, naming each, and
# returns once all are gone (or zombies, which run nothing): one may start
# another while they are ended, so it looks again until it finds none (up
# to 20 rounds).
end_marked() {
  local pid pids round=0 polls state
  while pids="$(marked_processes "$1")" && [ -n "$pids" ] && [ "$round" -lt 20 ]; do
    round=$((round + 1))
    for pid in $pids; do
      echo "  ended, left running: $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | cut -c 1-200)"
      kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
      polls=0
      while state="$(process_state "$pid")" && [ -n "$state" ] && [ "${state%% *}" != Z ] &&
          [ "$polls" -lt 600 ]; do
        sleep 0.05
        polls=$((polls + 1))
      done
    done
  done
}

# A stop of the script (INT, TERM or HUP; a Ctrl-C at the terminal and a CI
# runner ending the job signal the script's whole process group) waits
# until the command the script runs is done (bash runs the trap only then),
# its background jobs too, and what of the run is left in its process
# group (up to two minutes: bounded runs there pass the stop on and wait
# for what they ran); then it ends what the run left running elsewhere and
# ends the script with the status a shell the signal ended has (130 for
# INT). Its EXIT trap, which removes the run's folders, runs only then.
# Further stops are ignored meanwhile.
stop_on_signals() {
  local sig
  for sig in INT TERM HUP; do
    # shellcheck disable=SC2064 # each trap names its own signal
    trap "run_stopped $sig" "$sig"
  done
}
run_stopped() {
  local sig="$1" group state pid waiting polls=0
  trap '' INT TERM HUP
  echo "stopped by SIG$sig: ending what the run started" >&2
  wait
  state="$(process_state $$)"
  group="${state#* }"
  while [ "$polls" -lt 2400 ]; do
    waiting=0
    for pid in $(marked_processes "$RUN_MARK"); do
      state="$(process_state "$pid")"
      if [ -n "$state" ] && [ "${state%% *}" != Z ] && [ "${state#* }" = "$group" ]; then
        waiting=1
        break
      fi
    done
    [ "$waiting" = 1 ] || break
    sleep 0.05
    polls=$((polls + 1))
  done
  end_marked "$RUN_MARK" >&2
  # As a shell a signal ended reports itself (bash would run no EXIT trap
  # set after this one were the script to end by the signal itself).
  exit $((128 + $(kill -l "$sig")))
}

# Copies standard input to standard output and to the file $1, as tee
# does, to its end: it outlives a stop of the script (so that what a
# stopped stage prints as it ends still reaches the file) and a standard
# output that went away.
log_to() (
  trap '' INT TERM HUP
  exec tee -p "$1"
)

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

# The user's home folder, as the script found it (scripts/test.sh gives the
# tests one of the run's own): programs that keep settings, caches or
# recent files there (GTK, dconf, Mesa) must be given a folder of their
# own instead. Its entries three levels deep (deep enough to show a
# .config/gtk-3.0, a .cache/dconf/user or a .local/share/<file>), quoted as
# above, sorted; not below another file system mounted there, nor below the
# run's own folders (a TMPDIR there). None when the home is /, which the
# watch of / covers.
REAL_HOME="$(printf '%s' "${HOME:-}" | tr -s /)"
REAL_HOME="${REAL_HOME%/}"
home_entries() {
  local e own=() p
  [ -n "$REAL_HOME" ] && [ -d "$REAL_HOME" ] || return 0
  while IFS= read -r p; do
    [ -z "$p" ] || eval "own+=(-path $p -prune -o)"
  done <<< "$OWN_ENTRIES"
  # An entry removed while find lists the folder is no error of the run's.
  { find "$REAL_HOME" -mindepth 1 -maxdepth 3 -xdev "${own[@]}" -print0 2>/dev/null || true; } |
    while IFS= read -r -d '' e; do printf '%q\n' "$e"; done | LC_ALL=C sort
}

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
HOME_ENTRIES_BEFORE="$(home_entries)"
own_entries() {
  local p
  for p in "$@"; do
    p="$(printf '%s' "$p" | tr -s /)"
    OWN_ENTRIES+="$(printf '%q' "${p%/}")"$'\n'
  done
}

# Ends the run when a system file the programs must never touch is not the
# character device it should be, or when an entry was added to / or
# /dev/shm or to the user's home folder since the run began, naming what
# and when ($1) it was found so.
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
  left="$(LC_ALL=C comm -13 <(echo "$HOME_ENTRIES_BEFORE") <(home_entries))"
  if [ -n "$left" ]; then
    echo "WRITTEN IN THE HOME FOLDER: these entries of $REAL_HOME appeared $1:"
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
