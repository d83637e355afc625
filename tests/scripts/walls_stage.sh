#!/usr/bin/env bash
# A stage of scripts/test.sh, bench.sh or fuzz.sh in small, walled off as
# theirs are (scripts/walled.sh), run where nothing it or the machine's
# "other programs" write can land on the machine (tests/scripts/walls_test.py).
#
#   walls_stage.sh SCRATCH AS CASE [PATH]
#
# Run in a mount namespace of the test's own (unshare), it makes a root of
# its own and moves there (pivot_root: a user namespace can still be made
# inside, which a chroot forbids): a tmpfs holding every entry of the real /,
# where /proc, /sys and /dev are the real ones (bound), /dev/shm a fresh
# tmpfs and every other folder, when the test runs as root, the real one
# under an overlay whose writes go to a tmpfs of the case's own (as another
# user, which can write nowhere there but /tmp and /var/tmp, the real one
# bound, and /tmp and /var/tmp fresh tmpfs); the test's scratch folder is
# /kv-scratch, and its home folder (HOME, below /kv-scratch) holds a tmpfs at
# .cache and another folder of the scratch bound at data, as a desktop's may.
# The case's host name, in the UTS namespace the test made for it, is
# "before", as a file a planted write aims at holds.
# There, as AS ("root", "user" for the user the test runs as, or a numeric
# id), it runs CASE:
#
#   busy      the machine's other programs write into the home folder (a
#             new file four levels deep in .cache, a new folder five, a file
#             in data, a rewrite), /tmp (googletest's capture files too),
#             /var/tmp, /dev/shm and / while the stage runs, and one of them
#             left a googletest capture file in /tmp before it; the stage
#             writes only in its own folder (below the home folder)
#   plant     the stage writes where it must not: a new file at PATH (~ for
#             the home folder), or over it when it is a file
#   reach     a run's folder below the stage's /tmp (as a TMPDIR of /tmp/me
#             makes it), below two folders of their own modes: the stage
#             notes the modes it sees them with
#   run       a run's start and one of its stages as the user: the start
#             check, the run's folders below TMPDIR, and a stage that
#             starts an X server (as the tests do), reaches it and writes in
#             the run's TMPDIR
#
# then the watch after the stage (check_system_files), and notes in
# /kv-scratch/after whether PATH is there ("landed") and what it holds (for
# busy: what /tmp, /var/tmp, /dev/shm, / and ~/.cache hold, in
# /kv-scratch/after.tmp, .var-tmp, .shm, .root, .cache and .cache-deep). The
# test sets HOME (below /kv-scratch), and gives the scripts to run in
# /kv-scratch/checkout/scripts, which the walls take for the checkout.
set -euo pipefail
# pivot_root lies in the system's folders, which a user's PATH may lack.
PATH="$PATH:/usr/sbin:/sbin"

if [ "${1-}" != --stage ]; then
  scratch="$1" as="$2"
  new="$scratch/root"
  mount -t tmpfs -o mode=1777 kv-fake-root "$new"
  # As root every folder is the real one under an overlay; another user
  # can write nowhere there but in /tmp and /var/tmp, which are fresh.
  layers="$scratch/layers" overlay=0
  if [ "$(id -u)" = 0 ] && [ "$KV_WALLS_TEST_UID" = 0 ]; then
    overlay=1
    mount -t tmpfs -o mode=0755 kv-layers "$layers"
  fi
  for e in /* /.[!.]* /..?*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    if [ -L "$e" ]; then
      ln -s "$(readlink "$e")" "$new$e"
    elif [ -d "$e" ]; then
      mkdir "$new$e"
      if [ "$overlay" = 1 ] && [ "$e" != /proc ] && [ "$e" != /sys ] && [ "$e" != /dev ]; then
        # The overlay's folder shows its upper one's owner and mode.
        mkdir "$layers$e" "$layers$e.work"
        chown --reference="$e" "$layers$e"
        chmod --reference="$e" "$layers$e"
        mount -t overlay -o "lowerdir=$e,upperdir=$layers$e,workdir=$layers$e.work" kv-layer "$new$e"
      else
        mount --rbind "$e" "$new$e"
      fi
    else
      : > "$new$e"
      mount --bind "$e" "$new$e"
    fi
  done
  if [ "$overlay" = 0 ]; then
    for e in /tmp /var/tmp; do
      [ ! -d "$new$e" ] || mount -t tmpfs -o mode=1777 kv-fake-tmp "$new$e"
    done
  fi
  mount -t tmpfs -o mode=1777 kv-fake-shm "$new/dev/shm"
  # The home folder's mounts, made where the walls find them.
  home="$scratch/home"
  mount -t tmpfs -o mode=0755 kv-home-cache "$home/.cache"
  mkdir -p "$home/.cache/mesa_shader_cache/8a"
  mount --bind "$scratch/disk" "$home/data"
  case "$as" in
  root | user) ;;
  *) chown -R "$as:$as" "$home/.cache" ;;
  esac
  mkdir "$new/kv-scratch"
  mount --rbind "$scratch" "$new/kv-scratch"
  cd "$new"
  pivot_root . .
  umount -l .
  cd /
  # Where a case aims, also when this machine lacks it (as root only).
  if [ -n "${4-}" ] && [ "${4#\~}" = "$4" ]; then
    mkdir -p "$(dirname "$4")" 2>/dev/null || true
  fi
  # Never the machine's host name.
  if [ "$(readlink /proc/self/ns/uts)" = "$KV_WALLS_TEST_UTS" ]; then
    echo "the case has no UTS namespace of its own"
    exit 1
  fi
  hostname before
  stage=(bash /kv-scratch/checkout/scripts/walls_stage.sh --stage "$3" "${4-}")
  case "$as" in
  root) exec "${stage[@]}" ;;
  user) exec unshare --map-user="$KV_WALLS_TEST_UID" --map-group="$KV_WALLS_TEST_GID" -- "${stage[@]}" ;;
  *) exec setpriv --reuid="$as" --regid="$as" --clear-groups -- "${stage[@]}" ;;
  esac
fi

case_name="$2"
target="${3-}"
[ "${target#\~}" = "$target" ] || target="$HOME${target#\~}"
export TMPDIR=/kv-scratch/tmp
. /kv-scratch/checkout/scripts/system_checks.sh
own="$HOME/run"
open_to_stages "$own"
status=0
case "$case_name" in
busy)
  : > /tmp/gtest_captured_stream.OTHER1
  # The others write while the stage runs: the stage waits for them.
  (
    n=0
    while [ ! -e "$own/stage-done" ] && [ "$n" -lt 3000 ]; do
      : > "$HOME/.cache/mesa_shader_cache/8a/outside-$n"
      mkdir -p "$HOME/.cache/outside/a/b/c/$n"
      : > "$HOME/data/outside-$n"
      echo "rewritten $n" > "$HOME/.config/kestrovan/settings.toml"
      : > "/tmp/gtest_captured_stream.outside-$n"
      : > "/var/tmp/outside-$n"
      : > "/dev/shm/outside-$n"
      : > "/outside-$n"
      [ "$n" != 1 ] || : > "$own/others-wrote"
      n=$((n + 1))
      sleep 0.01
    done
  ) &
  others=$!
  "$WALLED" bash -c '
    set -e
    for n in $(seq 3000); do [ -e "$1/others-wrote" ] && break; sleep 0.01; done
    [ -e "$1/others-wrote" ] || { echo "the others did not write"; exit 1; }
    echo stage > "$1/own-file"
    : > "$1/stage-done"' bash "$own" || status=$?
  : > "$own/stage-done"
  wait "$others"
  ;;
plant)
  if [ -f "$target" ]; then
    "$WALLED" bash -c 'echo planted > "$1"' bash "$target" || status=$?
  else
    "$WALLED" bash -c ': > "$1"' bash "$target" || status=$?
  fi
  ;;
reach)
  mkdir -m 0751 /tmp/kv-reach
  mkdir -m 0705 /tmp/kv-reach/me
  mkdir /tmp/kv-reach/me/run
  open_to_stages /tmp/kv-reach/me/run
  "$WALLED" stat -c '%a %n' /tmp/kv-reach /tmp/kv-reach/me > /kv-scratch/after.modes 2>&1 || status=$?
  ;;
run)
  # As scripts/test.sh starts: the walls first, then the run's folders.
  require_walls
  TEST_TMP="$(mktemp -d "$TMPDIR/kestrovan-test-tmp.XXXXXX")"
  TEST_HOME="$TEST_TMP.home"
  mkdir "$TEST_HOME"
  open_to_stages "$TEST_TMP" "$TEST_HOME"
  TMPDIR="$TEST_TMP" HOME="$TEST_HOME" bounded 120 "$WALLED" bash -c '
    set -e
    cd "$TMPDIR"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 64x64x24 3> display 2> xvfb.log &
    xvfb=$!
    for n in $(seq 1200); do [ -s display ] && break; sleep 0.05; done
    DISPLAY=":$(cat display)" xdpyinfo > xdpyinfo.txt
    kill "$xvfb"
    wait "$xvfb" || true
    grep -q "^name of display: *:[0-9]" xdpyinfo.txt
    python3 -c "import os, tempfile; f = tempfile.NamedTemporaryFile(); f.write(b\"x\"); f.flush(); print(\"python wrote in\", os.path.dirname(f.name))"
    rm -f display xvfb.log xdpyinfo.txt
    echo "the stage ran as $(id -un), home $HOME"' || status=$?
  find "$TEST_TMP" "$TEST_HOME" -mindepth 1 > /kv-scratch/left 2>&1
  rm -rf "$TEST_TMP" "$TEST_HOME"
  ;;
esac
echo "the stage's status: $status"
(check_system_files "after the planted stage") || echo "the watch failed the run"
rm -f "$KESTROVAN_WALLS_REPORT"
if [ -n "$target" ]; then
  if [ -e "$target" ] && { [ ! -f "$target" ] || [ "$(cat "$target")" != before ]; }; then
    echo "landed: $(cat "$target" 2>&1)" > /kv-scratch/after
  else
    echo "not there, or as it was" > /kv-scratch/after
  fi
elif [ "$case_name" = busy ]; then
  for place in tmp:/tmp var-tmp:/var/tmp shm:/dev/shm root:/ cache:"$HOME/.cache/mesa_shader_cache/8a" \
      cache-deep:"$HOME/.cache/outside/a/b/c"; do
    ls -A "${place#*:}" > "/kv-scratch/after.${place%%:*}" 2>&1 || true
  done
fi
