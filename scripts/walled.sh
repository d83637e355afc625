#!/usr/bin/env bash
# Runs a stage's command (a test, benchmark or fuzz program, CTest) in a
# sandbox of its own, made by bubblewrap (bwrap), where a stray write fails
# in the program's own words ("Read-only file system", naming the path) or
# lands in a folder that goes with the stage, wherever it aims:
#
#   walled.sh COMMAND [ARGUMENTS...]
#
# There
# - the whole file system is read-only, every mount below / too (a tmpfs
#   at ~/.cache, another disk at ~/data, /sys), and set-user-id bits do
#   nothing;
# - /tmp, /var/tmp and /dev/shm are fresh, empty tmpfs of the stage's own
#   (googletest's capture files, which it puts in /tmp whatever TMPDIR says,
#   go there), holding only the run's own folders there (reached through
#   folders of the modes the machine's have) and, as a machine's
#   /tmp does, the folder of X servers' sockets, /tmp/.X11-unix (an X server
#   a test starts makes it and leaves it): what the command leaves in them
#   is named in the file KESTROVAN_WALLS_REPORT (one entry a line, quoted as
#   the shell would, with the command that left it) and goes with the
#   stage;
# - /dev holds only the usual devices (null, zero, full, random, urandom,
#   tty, a terminal multiplexer of its own) and cannot be written;
# - /proc is the machine's, as are the process ids: what a stage starts can
#   be found and ended from outside by its environment, and names made of
#   a process id stay unique among stages that run side by side; but the
#   kernel's settings there, /proc/sys, are read-only (root keeps its
#   capabilities in the walls, and a write there would change the machine:
#   its host name, its limits).
# The run's own folders, which stay writable, are KESTROVAN_WALLS_OPEN (one
# path a line); those it only reads, KESTROVAN_WALLS_READ (its checkout,
# which may lie below /tmp). The command runs as the same user (as another
# user than root, in a user namespace, where files of root and of other
# users show as nobody's) in the same process group, and its status is the
# command's. What the machine's other programs write meanwhile is none of
# the command's business: it sees none of it in its /tmp, /var/tmp or
# /dev/shm, and no check compares listings.
set -euo pipefail

# In the sandbox: runs the command, then names what it left in the stage's
# own tmpfs but the run's folders (which it skips, and looks into when they
# hold one). A stop reaches the command in this process group as it reaches
# this shell, which then waits for it and reports (a trap, unlike an ignored
# signal, is not passed on to the command).
inside='
trap : INT TERM HUP
own=()
for ((n = $1; n > 0; n--)); do own+=("$2"); shift; done
shift
status=0
"$@" || status=$?
what="$*"
what="${what//[[:cntrl:]]/ }"
[ "${#what}" -le 160 ] || what="${what:0:160}..."
left() {
  local e o mine below
  for e in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    mine=0 below=0
    for o in "${own[@]}"; do
      [ "$o" != "$e" ] || mine=1
      [[ "$o" != "$e"/* ]] || below=1
    done
    [ "$e" != /tmp/.X11-unix ] || below=1
    if [ "$mine" = 1 ]; then
      :
    elif [ "$below" = 1 ] && [ -d "$e" ] && [ ! -L "$e" ]; then
      left "$e"
    else
      printf "%q  (left by %s)\n" "$e" "$what"
    fi
  done
}
if [ -n "${KESTROVAN_WALLS_REPORT-}" ]; then
  for d in /tmp /var/tmp /dev/shm; do
    ours=0
    for o in "${own[@]}"; do
      [[ "$d" != "$o" && "$d" != "$o"/* ]] || ours=1
    done
    [ "$ours" = 1 ] || left "$d"
  done >> "$KESTROVAN_WALLS_REPORT"
fi
exit "$status"'

# The run's folders that exist, followed to where they are (one readlink
# for each list), each bound after the folders that hold it: a bind hides
# what was bound below its place before. One both opened and read is open.
declare -A how=()
resolve() {
  local list=() p r
  while IFS= read -r p; do
    [ -z "$p" ] || list+=("$p")
  done <<< "$2"
  [ "${#list[@]}" -gt 0 ] || return 0
  while IFS= read -r -d '' r; do
    [ "${how[$r]-}" = --bind ] || how[$r]="$1"
  done < <(readlink -z -e -- "${list[@]}" || true)
}
resolve --bind "${KESTROVAN_WALLS_OPEN-}"
resolve --ro-bind "${KESTROVAN_WALLS_READ-}"
binds=() own=()
if [ "${#how[@]}" -gt 0 ]; then
  mapfile -d '' -t own < <(printf '%s\0' "${!how[@]}" | LC_ALL=C sort -z)
  for r in "${own[@]}"; do
    binds+=("${how[$r]}" "$r" "$r")
  done
fi
# A run's folder below the stage's own /tmp, /var/tmp or /dev/shm (a
# TMPDIR of /tmp/me) is reached through folders made in the fresh tmpfs,
# which bwrap makes 0700: each is made first with the mode of the
# machine's, so that another user a test acts as passes there as it would
# outside (one stat for them all, ancestors before what they hold).
above=()
declare -A made=()
for r in "${own[@]}"; do
  way=()
  p="${r%/*}"
  while [ -n "$p" ] && [ -z "${how[$p]-}" ] && [ -z "${made[$p]-}" ]; do
    case "$p" in
    /tmp/* | /var/tmp/* | /dev/shm/*) ;;
    *) break ;;
    esac
    made[$p]=1
    way=("$p" "${way[@]}")
    p="${p%/*}"
  done
  above+=("${way[@]}")
done
if [ "${#above[@]}" -gt 0 ]; then
  mapfile -d '' -t modes < <(stat --printf '%a\0' -- "${above[@]}" 2>/dev/null || true)
  if [ "${#modes[@]}" = "${#above[@]}" ]; then
    dirs=()
    for i in "${!above[@]}"; do
      dirs+=(--perms "${modes[$i]}" --dir "${above[$i]}")
    done
    binds=("${dirs[@]}" "${binds[@]}")
  fi
fi

# bwrap's own process waits for the command and passes its status on: it
# outlives a stop, which the command and this shell inside get as the
# stage's process group does (bwrap starts no session: --new-session would
# take the command out of the group that a bound and a stop signal), and
# no process id namespace (programs side by side would share ids). The
# command gets the signals' usual actions back; the shell inside goes with
# bwrap's process, which only a KILL ends.
trap '' INT TERM HUP
exec bwrap --die-with-parent \
  --ro-bind / / --dev /dev --remount-ro /dev --proc /proc --ro-bind /proc/sys /proc/sys \
  --perms 1777 --tmpfs /tmp --perms 1777 --dir /tmp/.X11-unix \
  --perms 1777 --tmpfs /var/tmp --perms 1777 --tmpfs /dev/shm \
  "${binds[@]}" \
  -- env --default-signal=INT,TERM,HUP bash -c "$inside" walled "${#own[@]}" "${own[@]}" "$@"
