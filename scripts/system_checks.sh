# Checks of the machine around the test, benchmark and fuzz runs, the walls
# their stages run in and the time bound they run under, sourced by
# scripts/test.sh, scripts/bench.sh and scripts/fuzz.sh. Those run as root
# here, where a write or rename through a wrong path lands wherever it
# leads: every program must write only below its TMPDIR or scratch folder.

# Writes its arguments as a line to standard output. An output that went
# away (a pipe whose reader closed, a terminal that hung up: SIGPIPE, EPIPE,
# EIO) is no reason to end the shell, least of all while it ends what a
# stopped run left: the write is made in a subshell of its own, which alone
# a SIGPIPE ends (and which a further stop of the run does not).
tell() {
  (trap '' INT TERM HUP; printf '%s\n' "$*") 2>/dev/null || true
}

# Runs a command under a bound of $1 seconds (0: none), with standard input
# from /dev/null; what it ran is then ended (TERM, then KILL 30 s later).
# Its status, 124 when it ran out (also when only the KILL ended it).
#
# timeout runs the command in a process group of its own, so that the
# bound's signal reaches all of it; for the same reason a Ctrl-C at the
# terminal, or a CI runner ending the job's process group, does not. Such a
# stop (INT, TERM or HUP) reaching the shell that runs this is passed on to
# that group as the bound's own signal is (then KILL 30 s later); a second
# stop ends the group at once (KILL). Once the command is gone, or when it
# ran out, what it started and left running (in a group or session of its
# own, which no group signal reaches; it carries a mark of this run in its
# environment) is ended, and a stopped run then ends its shell by the stop's
# signal. The stop's traps are set in the shell that runs this; in the
# script's own shell, in a subshell.
bounded() {
  if [ "$BASHPID" = "$$" ]; then
    ( bounded "$@" )
    return
  fi
  local bound="$1" status=0 start="$SECONDS" mark timeout_pid="" stop_sig="" stop_count=0 seen sig
  shift
  # Its messages (bash's own, of a command a signal ended, too) go to an
  # output that may have gone away: the shell outlives that, while what it
  # starts still gets SIGPIPE as usual (a trap is not passed on).
  trap : PIPE
  mark="KESTROVAN_BOUNDED_${BASHPID}_$SRANDOM=1"
  for sig in INT TERM HUP; do
    # shellcheck disable=SC2064 # each trap names its own signal
    trap "stop_count=\$((stop_count + 1)); stop_sig=\${stop_sig:-$sig}; pass_stop $sig" "$sig"
  done
  env "$mark" timeout --kill-after=30 "$bound" "$@" < /dev/null &
  timeout_pid=$!
  [ -z "$stop_sig" ] || pass_stop "$stop_sig"
  # A stop cuts a wait short (its status is then above 128 while timeout
  # runs on): wait again until a wait ends without one.
  while :; do
    seen="$stop_count"
    status=0
    wait "$timeout_pid" || status=$?
    [ "$stop_count" != "$seen" ] || break
  done
  if [ "$status" = 137 ] && [ "$bound" != 0 ] && [ $((SECONDS - start)) -ge "$bound" ]; then
    status=124
  fi
  if [ -n "$stop_sig" ] || [ "$status" = 124 ]; then
    end_marked "$mark"
  fi
  trap - INT TERM HUP
  if [ -n "$stop_sig" ]; then
    kill -s "$stop_sig" "$BASHPID"
  fi
  return "$status"
}
# The first stop goes to the bounded command as the bound's signal would; a
# further one ends its process group (timeout's own) at once. It runs in
# bounded's trap and sees bounded's variables, whose names are bounded's
# alone (the trap may run inside a function bounded calls).
pass_stop() {
  [ -n "$timeout_pid" ] || return 0
  if [ "$stop_count" -le 1 ]; then
    kill -s "$1" "$timeout_pid" 2>/dev/null || true
  else
    kill -KILL -- "-$timeout_pid" 2>/dev/null || kill -KILL "$timeout_pid" 2>/dev/null || true
  fi
}

# What a shell that runs bounded commands needs (export -f "${BOUNDED_PARTS[@]}"
# for the shells xargs starts).
BOUNDED_PARTS=(tell bounded pass_stop end_marked marked_processes running)

# Every process the script starts carries this mark in its environment,
# as does each subshell of one: a stopped run finds by it what is left of
# it (stop_on_signals). Each mark (this one, and each bounded run's) is a
# variable of its own, so that a run inside another carries the marks of
# both.
RUN_MARK="KESTROVAN_RUN_$$_$SRANDOM=1"
export "${RUN_MARK?}"

# The ids of the processes whose environment holds $1 (NAME=value), one a
# line. The search itself does not carry the variable, and a further stop
# reaching the run's process group while it looks does not cut it short,
# but when it comes first (the status is then above 128).
marked_processes() (
  trap '' INT TERM HUP
  for f in $(env -u "${1%%=*}" grep -lzxF -e "$1" /proc/[0-9]*/environ 2>/dev/null); do
    f="${f#/proc/}"
    echo "${f%/environ}"
  done
)

# Whether process $1 is there and not a zombie (which runs nothing). It
# starts no process, which a stop could end halfway.
running() {
  local stat=""
  { read -r stat < "/proc/$1/stat"; } 2>/dev/null || true
  stat="${stat##*) }"
  [ -n "$stat" ] && [ "${stat%% *}" != Z ]
}

# Ends (KILL) every process whose environment holds $1, naming each, and
# returns once all are gone (or zombies): one may start another while they
# are ended, so it looks again until it finds none, for up to 30 s by the
# clock; one still there then (a process the kernel holds in a wait of its
# own) is named as such.
end_marked() {
  local pid pids deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    # A look a stop cut short is made again.
    pids="$(marked_processes "$1")" || continue
    [ -n "$pids" ] || return 0
    for pid in $pids; do
      tell "  ended, left running: $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | cut -c 1-200)"
      kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
      while [ "$SECONDS" -lt "$deadline" ] && running "$pid"; do
        sleep 0.05 || true
      done
    done
  done
  for pid in $(marked_processes "$1"); do
    tell "  still running after it was ended: $pid $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | cut -c 1-200)"
  done
}

# The ids of the processes of this run left in process group $1 (other than
# zombies), in RUN_LEFT: the script's own subshells (background jobs; a
# subshell carries the environment its shell started with, which lacks
# RUN_MARK) and every process whose environment holds RUN_MARK. It starts
# no process, which a further stop could end halfway.
run_left_in_group() {
  local f stat rest pid ppid entries entry
  RUN_LEFT=()
  for f in /proc/[0-9]*/stat; do
    stat=""
    { read -r stat < "$f"; } 2>/dev/null || continue
    # After the name: state, parent, group.
    rest="${stat##*) }"
    [ -n "$rest" ] && [ "${rest%% *}" != Z ] || continue
    rest="${rest#* }"
    ppid="${rest%% *}"
    rest="${rest#* }"
    [ "${rest%% *}" = "$1" ] || continue
    pid="${f#/proc/}"
    pid="${pid%/stat}"
    if [ "$ppid" = "$$" ]; then
      RUN_LEFT+=("$pid")
      continue
    fi
    entries=()
    { mapfile -d '' -t entries < "/proc/$pid/environ"; } 2>/dev/null || continue
    for entry in "${entries[@]}"; do
      if [ "$entry" = "$RUN_MARK" ]; then
        RUN_LEFT+=("$pid")
        break
      fi
    done
  done
}

# A stop of the script (INT, TERM or HUP; a Ctrl-C at the terminal and a CI
# runner ending the job signal the script's whole process group) waits
# until the command the script runs is done (bash runs the trap only then),
# then until what of the run is left in its process group is done (up to
# STOP_WAIT_SECONDS by the clock, two minutes: bounded runs there pass the
# stop on and wait for what they ran; a second stop cuts this short); then
# it ends what the run left running anywhere and ends the script with the
# status a shell the signal ended has (130 for INT). Its EXIT trap, which
# removes the run's folders, runs only then. None of this depends on who
# reads the script's output: one that went away (a pipe whose reader
# closed, a terminal that hung up) fails the script's messages, bash's own
# too, quietly.
STOP_WAIT_SECONDS=120
stop_on_signals() {
  local sig stat
  # The script's process group, read now: a stop starts nothing that could
  # fail halfway before it is needed.
  read -r stat < /proc/$$/stat
  stat="${stat##*) }"
  stat="${stat#* }"
  stat="${stat#* }"
  RUN_GROUP="${stat%% *}"
  for sig in INT TERM HUP; do
    # shellcheck disable=SC2064 # each trap names its own signal and status
    trap "run_stopped $sig $((128 + $(kill -l "$sig")))" "$sig"
  done
  # What the script starts still gets SIGPIPE as usual (a trap, unlike an
  # ignored signal, is not passed on).
  trap : PIPE
}
run_stopped() {
  local sig="$1" status="$2" group="$RUN_GROUP" s deadline
  # Nothing that fails here (a further stop may end a command it starts)
  # ends the shell before what the run left is ended.
  set +e
  STOP_AGAIN=0
  for s in INT TERM HUP; do
    trap 'STOP_AGAIN=1' "$s"
  done
  tell "stopped by SIG$sig: ending what the run started (a second stop ends it at once)" >&2
  deadline=$((SECONDS + STOP_WAIT_SECONDS))
  # A second Ctrl-C ends the sleep too, and the trap then runs at once.
  while [ "$STOP_AGAIN" = 0 ] && [ "$SECONDS" -lt "$deadline" ] && run_left_in_group "$group" &&
      [ "${#RUN_LEFT[@]}" -gt 0 ]; do
    sleep 0.2 || true
  done
  end_marked "$RUN_MARK" >&2
  # The script's own subshells, which carry no mark, end once what they
  # waited on is gone (a few seconds at most); those that do not are ended.
  deadline=$((SECONDS + 5))
  while [ "$SECONDS" -lt "$deadline" ] && run_left_in_group "$group" && [ "${#RUN_LEFT[@]}" -gt 0 ]; do
    sleep 0.1 || true
  done
  if [ "${#RUN_LEFT[@]}" -gt 0 ]; then
    kill -KILL "${RUN_LEFT[@]}" 2>/dev/null || true
    end_marked "$RUN_MARK" >&2
  fi
  # As a shell a signal ended reports itself (bash would run no EXIT trap
  # set after this one were the script to end by the signal itself).
  exit "$status"
}

# Copies standard input to standard output and to the file $1, as tee
# does, to its end: it outlives a stop of the script (so that what a
# stopped stage prints as it ends still reaches the file) and a standard
# output that went away.
log_to() (
  trap '' INT TERM HUP
  exec tee -p "$1"
)

# The walls every stage that runs the project's programs runs in
# (scripts/walled.sh, a sandbox made by bubblewrap): the whole file system
# is read-only there but the run's own folders and the builds it writes
# (programs that keep settings, caches or recent files in the home folder,
# as GTK, dconf and Mesa do, must be given a folder of the run's instead),
# and /tmp, /var/tmp and /dev/shm are the stage's own. A stray write fails
# in the program's own words or lands in the stage's own folders, where the
# check after the stage names it; what others on the machine write meanwhile
# (a browser, an editor, a sound server, another checkout's tests) is not
# the run's and fails nothing. A stage names its command as "$WALLED"
# COMMAND....
WALLED="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)/walled.sh"
# What a stage leaves in its /tmp, /var/tmp and /dev/shm (gone with it), one
# entry a line. A script's own EXIT trap, set once it has folders to remove,
# removes it too.
KESTROVAN_WALLS_REPORT="$(mktemp "${TMPDIR:-/tmp}/kestrovan-walls.XXXXXX")"
export KESTROVAN_WALLS_REPORT
trap 'rm -f "$KESTROVAN_WALLS_REPORT"' EXIT
# The folders the stages may write in through the walls, one a line.
export KESTROVAN_WALLS_OPEN="$KESTROVAN_WALLS_REPORT"
open_to_stages() {
  local p
  for p in "$@"; do
    [[ "$p" == /* ]] || p="$PWD/$p"
    KESTROVAN_WALLS_OPEN+=$'\n'"$p"
  done
}
# The checkout, which the stages read (its test data, scripts and corpora)
# also where it lies below a folder the walls make the stage's own.
KESTROVAN_WALLS_READ="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
export KESTROVAN_WALLS_READ
# Ends the script, saying why, when this machine builds no walls (bwrap
# makes a mount namespace: as root that needs CAP_SYS_ADMIN, as another
# user unprivileged user namespaces, Debian's default), before anything is
# built.
require_walls() {
  local why
  if ! why="$("$WALLED" true 2>&1)"; then
    echo "the stages run in a sandbox of their own, where the file system is read-only but the run's" \
      "folders (scripts/walled.sh, made with bubblewrap's bwrap), and this machine made none:" >&2
    echo "$why" >&2
    echo "bwrap comes with the Debian package bubblewrap (scripts/setup.sh installs it); as root it needs" \
      "the capability CAP_SYS_ADMIN, as another user unprivileged user namespaces (Debian's default:" \
      "sysctl user.max_user_namespaces above 0, and no seccomp profile that refuses them)" >&2
    exit 1
  fi
}

# Ends the run when a system file the programs must never touch is not the
# character device it should be, or when a stage left an entry in its own
# /tmp, /var/tmp or /dev/shm, naming what and when ($1) it was found so.
check_system_files() {
  local f bad=0
  for f in /dev/null /dev/zero /dev/urandom; do
    if [ -L "$f" ] || [ ! -c "$f" ]; then
      echo "SYSTEM FILE CHANGED: $f is not a character device $1:"
      ls -ld "$f" 2>&1 || true
      bad=1
    fi
  done
  if [ -s "$KESTROVAN_WALLS_REPORT" ]; then
    echo "LEFT OUTSIDE ITS FOLDERS: a stage left these entries in its own /tmp, /var/tmp or /dev/shm $1" \
      "(gone with it):"
    LC_ALL=C sort -u "$KESTROVAN_WALLS_REPORT"
    if grep -q '^/tmp/gtest_captured_stream\.' "$KESTROVAN_WALLS_REPORT"; then
      echo "(/tmp/gtest_captured_stream.*: googletest's capture of a test that died or failed mid-capture)"
    fi
    : > "$KESTROVAN_WALLS_REPORT"
    bad=1
  fi
  [ "$bad" = 0 ] || exit 1
}
