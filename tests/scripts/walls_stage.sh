#!/usr/bin/env bash
# A stage of scripts/test.sh, bench.sh or fuzz.sh in small, walled off as
# theirs are (scripts/walled.sh), run where nothing it or the machine's
# "other programs" write can land on the machine (tests/scripts/walls_test.py).
#
#   walls_stage.sh SCRATCH AS CASE
#
# Run in a mount namespace of the test's own (unshare), it makes a root of
# its own: a tmpfs holding every entry of the real / (its folders bound
# there), a fresh /dev/shm, a plain folder /kv-plain and the test's scratch
# folder as /kv-scratch, and moves there (pivot_root: a user namespace can
# still be made inside, which a chroot forbids). There, as AS ("root",
# "user" for the user the test runs as, or a numeric id), it runs CASE:
#
#   busy      the machine's other programs write into the home folder (a
#             new file four levels deep, a new folder five, a rewrite),
#             /dev/shm and / while the stage runs; the stage writes only in
#             its own folder (below the home folder) and in /kv-plain
#   home-deep, home-rewrite, home-link, shm, root
#             the stage writes where it must not: a file four levels deep
#             into the home folder, over a file there, into the home folder
#             a link leads to, into /dev/shm, at /
#
# then the watch after the stage (check_system_files), and lists what /,
# /dev/shm and /kv-plain hold in /kv-scratch/after.root, .shm and .plain. The test sets HOME (below
# /kv-scratch), and gives the scripts to run in /kv-scratch/scripts.
set -euo pipefail

if [ "${1-}" != --stage ]; then
  scratch="$1" as="$2"
  new="$scratch/root"
  mount -t tmpfs -o mode=1777 kv-fake-root "$new"
  for e in /* /.[!.]* /..?*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    if [ -L "$e" ]; then
      ln -s "$(readlink "$e")" "$new$e"
    elif [ -d "$e" ]; then
      mkdir "$new$e"
      mount --rbind "$e" "$new$e"
    else
      : > "$new$e"
      mount --bind "$e" "$new$e"
    fi
  done
  mount -t tmpfs -o mode=1777 kv-fake-shm "$new/dev/shm"
  mkdir -m 1777 "$new/kv-plain"
  mkdir "$new/kv-scratch"
  mount --rbind "$scratch" "$new/kv-scratch"
  cd "$new"
  pivot_root . .
  umount -l .
  cd /
  stage=(bash /kv-scratch/scripts/walls_stage.sh --stage "$3")
  case "$as" in
  root) exec "${stage[@]}" ;;
  user) exec unshare --map-user="$KV_WALLS_UID" --map-group="$KV_WALLS_GID" -- "${stage[@]}" ;;
  *) exec setpriv --reuid="$as" --regid="$as" --clear-groups -- "${stage[@]}" ;;
  esac
fi

case_name="$2"
export TMPDIR=/kv-scratch/tmp
. /kv-scratch/scripts/system_checks.sh
# Other tests capture output in /tmp meanwhile: the watch's look at
# googletest's capture files, which removes finished ones, is left out.
gtest_captures() { :; }
own="$HOME/run"
open_to_stages "$own"
status=0
case "$case_name" in
busy)
  # The others write while the stage runs: the stage waits for them.
  (
    n=0
    while [ ! -e "$own/stage-done" ] && [ "$n" -lt 3000 ]; do
      : > "$HOME/.cache/mesa_shader_cache/8a/outside-$n"
      mkdir -p "$HOME/.cache/outside/a/b/c/$n"
      echo "rewritten $n" > "$HOME/.config/kestrovan/settings.toml"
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
    echo stage > /kv-plain/stage-file
    : > "$1/stage-done"' bash "$own" || status=$?
  : > "$own/stage-done"
  wait "$others"
  ;;
home-deep) "$WALLED" bash -c 'set -e; : > "$HOME/.cache/mesa_shader_cache/8a/planted"' || status=$? ;;
home-rewrite) "$WALLED" bash -c 'set -e; echo planted > "$HOME/.config/kestrovan/settings.toml"' || status=$? ;;
home-link) "$WALLED" bash -c 'set -e; : > "$HOME/planted"' || status=$? ;;
shm) "$WALLED" bash -c 'set -e; : > /dev/shm/planted' || status=$? ;;
root) "$WALLED" bash -c 'set -e; : > /planted' || status=$? ;;
esac
echo "the stage's status: $status"
(check_system_files "after the planted stage") || echo "the watch failed the run"
rm -f "$KESTROVAN_WALLS_REPORT"
ls -A / > /kv-scratch/after.root
ls -A /dev/shm > /kv-scratch/after.shm
ls -A /kv-plain > /kv-scratch/after.plain
