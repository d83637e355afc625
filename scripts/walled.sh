#!/usr/bin/env bash
# Runs a stage's command (a test, benchmark or fuzz program, CTest) where it
# cannot touch the user's home folder, the entries of / or /dev/shm, so that
# a stray write there fails in the program's own words instead of landing:
#
#   walled.sh COMMAND [ARGUMENTS...]
#
# The command runs in a mount namespace of its own (util-linux's unshare: as
# root a mount namespace; as another user, in a user namespace too, where it
# then runs as that user again, and where files of root and of other users
# show as nobody's), in which
# - the home folder KESTROVAN_WALLS_HOME (a link is followed) is read-only,
#   but for the run's own folders below it;
# - / is read-only: no entry can be added there nor replaced, while every
#   folder of it stays as it was;
# - /dev/shm is a fresh, empty tmpfs holding only the run's own folders
#   there (a fuzz run's TMPDIR): what the command leaves in it is named in
#   the file KESTROVAN_WALLS_REPORT (one entry a line, quoted as the shell
#   would), and goes with the namespace.
# The run's own folders, which stay writable, are KESTROVAN_WALLS_OPEN (one
# path a line). What the machine's other programs write meanwhile is none of
# the command's business: the command does not see it there, and no check
# compares listings. The status is the command's.
set -euo pipefail

if [ "${1-}" != --inside ]; then
  # unshare replaces this process: the stage's process tree, and so its
  # process group and what signals reach, stays as it was.
  if [ "$(id -u)" = 0 ]; then
    exec unshare --mount --propagation private -- bash "$0" --inside root "$@"
  fi
  exec unshare --map-root-user --mount --propagation private -- \
    bash "$0" --inside "$(id -u):$(id -g)" "$@"
fi
user="$2"
shift 2

# The mount points of this namespace, one a line (mountinfo escapes a
# blank, a tab, a line feed and a backslash in octal).
mount_points() {
  local _id _parent _dev _root point _rest
  while read -r _id _parent _dev _root point _rest; do
    printf '%b\n' "$point"
  done < /proc/self/mountinfo
}
# The run's own folders that exist, followed to where they are.
openings=()
while IFS= read -r p; do
  [ -n "$p" ] && p="$(readlink -e -- "$p")" && openings+=("$p")
done <<< "${KESTROVAN_WALLS_OPEN-}"
# Binds each of the run's own folders below $1 onto itself, so that it
# stays writable once $1 is made read-only.
open_below() {
  local o
  for o in "${openings[@]}"; do
    [[ "$o" != "$1"/* ]] || mount --rbind -- "$o" "$o"
  done
}

# Every folder of / that is not a mount point of its own becomes one, so
# that making / read-only leaves it writable.
points="$(mount_points)"
for e in /* /.[!.]* /..?*; do
  if [ -d "$e" ] && [ ! -L "$e" ] && ! grep -qxF -e "$e" <<< "$points"; then
    mount --rbind -- "$e" "$e"
  fi
done

home=""
if [ -n "${KESTROVAN_WALLS_HOME-}" ]; then
  home="$(readlink -e -- "$KESTROVAN_WALLS_HOME" || true)"
fi
# A home folder that is / is walled as / is; one that is the run's own is
# left open.
if [ -n "$home" ] && [ -d "$home" ] && [ "$home" != / ] &&
    ! printf '%s\n' "${openings[@]}" | grep -qxF -e "$home"; then
  mount --rbind -- "$home" "$home"
  open_below "$home"
  mount -o remount,bind,ro -- "$home"
fi
mount -o remount,bind,ro /

# /dev/shm: a fresh tmpfs. The run's own folders there are reached through
# a descriptor of the old one, which the new one hides.
shm="$(readlink -e /dev/shm || true)"
if [ -n "$shm" ] && [ -d "$shm" ]; then
  exec {old_shm}< "$shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev kestrovan-walls "$shm"
  for o in "${openings[@]}"; do
    [[ "$o" == "$shm"/* ]] || continue
    was="/proc/self/fd/$old_shm/${o#"$shm"/}"
    if [ -d "$was" ]; then
      mkdir -p -- "$o"
    else
      mkdir -p -- "$(dirname -- "$o")"
      : > "$o"
    fi
    mount --no-canonicalize --rbind -- "$was" "$o"
  done
  exec {old_shm}<&-
fi

# The working folder as its path now leads: the old one may lie on a mount
# made read-only above.
cd -- "$PWD"

# A stop reaches the command in this process group as it reaches this
# shell, which then waits for it and reports what it left (a trap, unlike an
# ignored signal, is not passed on to the command).
trap : INT TERM HUP
status=0
if [ "$user" = root ]; then
  "$@" || status=$?
else
  # As the user again, in a user namespace inside this one.
  unshare --map-user="${user%%:*}" --map-group="${user#*:}" -- "$@" || status=$?
fi

if [ -n "$shm" ] && [ -d "$shm" ] && [ -n "${KESTROVAN_WALLS_REPORT-}" ]; then
  (
    shopt -s nullglob dotglob
    for e in "$shm"/*; do
      own=0
      for o in "${openings[@]}"; do
        [[ "$o" != "$e" && "$o" != "$e"/* ]] || own=1
      done
      [ "$own" = 1 ] || printf '%q\n' "$e"
    done
  ) >> "$KESTROVAN_WALLS_REPORT"
fi
exit "$status"
