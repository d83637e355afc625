# Checks of the machine around the test, benchmark and fuzz runs, sourced
# by scripts/test.sh, scripts/bench.sh and scripts/fuzz.sh. Those run as
# root here, where a write or rename through a wrong path lands wherever
# it leads: every program must write only below its TMPDIR or scratch
# folder.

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
  [ "$bad" = 0 ] || exit 1
}
