#!/usr/bin/env python3
"""The watch after each stage of scripts/test.sh, bench.sh and fuzz.sh
(check_system_files in scripts/system_checks.sh) names what appeared in the
user's home folder, as zenity's GTK and dconf make it there: a settings
folder, a file below the cache folder, a data folder. It does not name what
was there before the run, nor what is below the run's own folders (a
TMPDIR in the home folder).

This runs the watch on a home folder of its own, where a planted stage
writes, and checks what it names.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree

SYSTEM_CHECKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                             "system_checks.sh")
# Folders there before the run, and what the stage writes (a name ending
# in "user" is a file).
BEFORE = (".config/old", ".cache/ccache", ".local")
WRITTEN = (".config/gtk-3.0", ".cache/dconf", ".cache/dconf/user", ".local/share")
OWN = "run-tmp"
# The stage writes only where the case says, then the watch looks. Other
# tests capture output in /tmp meanwhile: the watch's look at googletest's
# capture files, which removes finished ones, is left out here.
STAGE = r'''
set -euo pipefail
. "$1"
gtest_captures() { :; }
own_entries "$HOME/%s"
mkdir -p "$HOME/%s/a/b/c"
for e in "${@:2}"; do
  case "$e" in
  */user) : > "$HOME/$e" ;;
  *) mkdir -p "$HOME/$e" ;;
  esac
done
check_system_files "after the planted stage"
''' % (OWN, OWN)


def run_watch(home, written):
    with open(os.devnull) as devnull:
        run = subprocess.run(["bash", "-c", STAGE, "bash", SYSTEM_CHECKS] + list(written), env=dict(
            os.environ, HOME=home), stdin=devnull, capture_output=True, text=True, timeout=300)
    return run.returncode, run.stdout + run.stderr


def main():
    failed = []
    scratch = tempfile.mkdtemp(prefix="home-watch.")
    try:
        for name, written in (("nothing written", ()), ("zenity's settings and dconf's files", WRITTEN)):
            home = os.path.join(scratch, name.replace(" ", "-").replace("'", ""))
            for e in BEFORE:
                os.makedirs(os.path.join(home, e))
            status, output = run_watch(home, written)
            said = [line for line in output.splitlines() if line.startswith(home)]
            expected = sorted(os.path.join(home, e) for e in written)
            faults = []
            if written and status == 0:
                faults.append("the watch passed")
            if written and "appeared after the planted stage" not in output:
                faults.append("the watch did not name the stage")
            if sorted(said) != expected:
                faults.append("it named %s, not %s" % (said, expected))
            if faults:
                failed.append(name)
                print("FAILED: %s: %s\n  the watch's output:\n%s" % (name, "; ".join(faults), output))
            else:
                print("passed: %s" % name)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
