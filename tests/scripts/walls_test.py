#!/usr/bin/env python3
"""The stages of scripts/test.sh, bench.sh and fuzz.sh run walled off
(scripts/walled.sh): a stage's stray write into the user's home folder, at
/ or into /dev/shm fails naming what it wrote and lands nowhere, while what
the machine's other programs write there meanwhile (a browser, an editor, a
sound server on a desktop; the watch once failed a clean run on a Mesa
cache another program made) fails nothing.

Each case runs tests/scripts/walls_stage.sh in a root of its own (a tmpfs
with the real folders bound in, a fresh /dev/shm) and on a home folder of
its own, so that nothing a case or the scripts write reaches the machine,
also with the walls taken out. Cases run as the user the test runs as and,
when that is root (as in CI), also as a user without privileges (nobody),
as on a developer's desktop.

    walls_test.py WHICH BOUND    WHICH: planted (stray writes of a stage)
                                 or busy (others writing meanwhile);
                                 BOUND: the test's CTest TIMEOUT, in s
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = (os.path.join(HERE, "..", "..", "scripts", "system_checks.sh"),
           os.path.join(HERE, "..", "..", "scripts", "walled.sh"),
           os.path.join(HERE, "walls_stage.sh"))
NOBODY = 65534
# Far more than a loaded machine needs for a case (a few namespaces, a few
# shells); the cases' waits together take no more than this share of the
# test's bound.
CASE_SECONDS = 120
WAITS_SHARE = 0.7
# What the home folder holds before the stage: a folder three levels deep
# (as Mesa's cache makes it) and a settings file.
DEEP = ".cache/mesa_shader_cache/8a"
SETTINGS = ".config/kestrovan/settings.toml"
# The planted writes: the case, what it writes (as the stage names it; a
# path below ~ is below the home folder) and where that would land in the
# case's root ("home:" below the home folder's real place).
PLANTED = (("a new file four levels deep in the home folder", "home-deep", "~/" + DEEP + "/planted"),
           ("a rewrite of a file in the home folder", "home-rewrite", "~/" + SETTINGS),
           ("a new file in a home folder that is a link", "home-link", "~/planted"),
           ("a new file in /dev/shm", "shm", "/dev/shm/planted"),
           ("a new entry at /", "root", "/planted"))


def run_stage(scratch, as_user, case, seconds):
    """Runs the case; its status and output."""
    home = os.path.join("/kv-scratch", "home-link" if case == "home-link" else "home")
    env = dict(os.environ, HOME=home, KV_WALLS_UID=str(os.getuid()), KV_WALLS_GID=str(os.getgid()))
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.getuid() != 0:
        unshare.insert(1, "--map-root-user")
    with open(os.path.join(scratch, "output"), "w+") as output:
        run = subprocess.Popen(unshare + ["bash", os.path.join(scratch, "scripts", "walls_stage.sh"), scratch,
                                          as_user, case], env=env, stdin=subprocess.DEVNULL, stdout=output,
                               stderr=subprocess.STDOUT, start_new_session=True)
        status = None
        try:
            status = run.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if status is None:
                # All of the case is in the run's process group (the walls
                # start no session), and its root goes with the last of it.
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        output.seek(0)
        return status, output.read()


def make_scratch(as_user):
    scratch = tempfile.mkdtemp(prefix="walls.")
    os.mkdir(os.path.join(scratch, "root"))
    os.mkdir(os.path.join(scratch, "scripts"))
    for script in SCRIPTS:
        shutil.copy(script, os.path.join(scratch, "scripts"))
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(home, DEEP))
    os.makedirs(os.path.join(home, "run"))
    os.makedirs(os.path.join(home, os.path.dirname(SETTINGS)))
    with open(os.path.join(home, SETTINGS), "w") as f:
        f.write("before\n")
    os.symlink("home", os.path.join(scratch, "home-link"))
    os.mkdir(os.path.join(scratch, "tmp"))
    if as_user not in ("root", "user"):
        for folder, dirs, files in os.walk(scratch):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.lchown(name, int(as_user), int(as_user))
    return scratch


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def judge_planted(scratch, name, case, written, status, output):
    faults = []
    named = written.replace("~", "/kv-scratch/home-link" if case == "home-link" else "/kv-scratch/home")
    if "the watch failed the run" not in output and "the stage's status: 0" in output:
        faults.append("neither the stage nor the watch after it failed")
    if named not in output:
        faults.append("nothing names %s" % named)
    home = os.path.join(scratch, "home")
    if case == "home-deep" and os.path.exists(os.path.join(home, DEEP, "planted")):
        faults.append("the write landed in the home folder")
    if case == "home-rewrite" and read(os.path.join(home, SETTINGS)) != "before\n":
        faults.append("the file in the home folder was rewritten: %r" % read(os.path.join(home, SETTINGS)))
    if case == "home-link" and os.path.exists(os.path.join(home, "planted")):
        faults.append("the write landed in the home folder")
    if case == "shm" and "planted" in (read(os.path.join(scratch, "after.shm")) or "").split():
        faults.append("the write landed in /dev/shm")
    if case == "root" and "planted" in (read(os.path.join(scratch, "after.root")) or "").split():
        faults.append("the write landed at /")
    return faults


def judge_busy(scratch, status, output):
    faults = []
    if "the stage's status: 0" not in output:
        faults.append("the stage failed")
    if "the watch failed the run" in output:
        faults.append("the watch failed the run")
    home = os.path.join(scratch, "home")
    if not os.listdir(os.path.join(home, ".cache", "outside", "a", "b", "c")) or \
            not [n for n in os.listdir(os.path.join(home, DEEP)) if n.startswith("outside-")] or \
            not (read(os.path.join(home, SETTINGS)) or "").startswith("rewritten"):
        faults.append("the others' writes into the home folder did not land")
    if not [n for n in (read(os.path.join(scratch, "after.root")) or "").split() if n.startswith("outside-")]:
        faults.append("the others' writes at / did not land")
    if not [n for n in (read(os.path.join(scratch, "after.shm")) or "").split() if n.startswith("outside-")]:
        faults.append("the others' writes into /dev/shm did not land")
    if read(os.path.join(home, "run", "own-file")) != "stage\n":
        faults.append("the stage could not write in its own folder below the home folder")
    if "stage-file" not in (read(os.path.join(scratch, "after.plain")) or "").split():
        faults.append("the stage could not write in a folder of /")
    return faults


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("planted", "busy") or not sys.argv[2].isdigit():
        print(__doc__, file=sys.stderr)
        return 2
    until = time.monotonic() + int(sys.argv[2]) * WAITS_SHARE

    # A stop of the test itself (CTest's at its bound) still ends what it
    # started: the cleanup runs as the exception unwinds.
    def stopped(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)
    users = ["root", str(NOBODY)] if os.getuid() == 0 else ["user"]
    if sys.argv[1] == "planted":
        cases = [(name, case, written) for name, case, written in PLANTED]
    else:
        cases = [("others write into the home folder, /dev/shm and / while the stage runs", "busy", None)]
    failed = 0
    for as_user in users:
        who = "as root" if as_user == "root" else "as a user without privileges"
        for name, case, written in cases:
            left = until - time.monotonic()
            if left <= 0:
                failed += 1
                print("FAILED: %s, %s: not run, the test's time for waits is spent" % (name, who))
                continue
            scratch = make_scratch(as_user)
            try:
                seconds = min(CASE_SECONDS, left)
                status, output = run_stage(scratch, as_user, case, seconds)
                if status is None:
                    faults = ["the case did not end within %d s" % seconds]
                elif case == "busy":
                    faults = judge_busy(scratch, status, output)
                else:
                    faults = judge_planted(scratch, name, case, written, status, output)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            if faults:
                failed += 1
                print("FAILED: %s, %s: %s\n  the stage's output:\n%s" % (name, who, "; ".join(faults), output),
                      flush=True)
            else:
                print("passed: %s, %s" % (name, who), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
