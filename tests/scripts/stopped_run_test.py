#!/usr/bin/env python3
"""A stopped run stops: what scripts/test.sh, fuzz.sh and bench.sh run
under scripts/system_checks.sh ends with them, before their cleanup.

A Ctrl-C at the terminal signals the script's process group (INT), as a CI
runner that ends the job does (TERM), or a terminal that goes away (HUP);
the bounded commands run in process groups of their own, which that signal
does not reach. For each stop and each way the scripts run their stages,
this starts tests/scripts/stopped_run.sh in a session of its own on a
planted hang, stops it the way named, and checks that the run ends with the
status of a shell the signal ended, that no process it started is left,
that none was left when its EXIT trap removed its folder, and that what the
stopped command printed as it ended reached its log.

    stopped_run_test.py STOP     STOP: interrupt, terminate or hang-up
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stopped_run.sh")
STOPS = {"interrupt": signal.SIGINT, "terminate": signal.SIGTERM, "hang-up": signal.SIGHUP}
# The ways the scripts run their stages, with the commands each starts.
SHAPES = (("a command whose output is logged", "logged", 1),
          ("commands run as background jobs", "jobs", 2),
          ("commands in shells xargs starts", "xargs", 2))
# Far more than a loaded machine needs to start the hang, and than a run
# needs to end after a stop (30 s until a command that ignores the stop is
# killed, two minutes for what is left in the script's group).
SAFETY_SECONDS = 240


def marked(entry):
    """The ids of the processes whose environment holds entry (bytes)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if entry in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


def describe(pids):
    out = []
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                out.append("%d %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace")))
        except OSError:
            out.append("%d (gone)" % pid)
    return "; ".join(out)


def wait_for(predicate):
    """True once predicate() holds, False when the safety bound passed."""
    until = time.monotonic() + SAFETY_SECONDS
    while time.monotonic() < until:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def run_case(stop, shape, commands, scratch):
    """The faults of one case, [] when it passed."""
    sig = STOPS[stop]
    out = os.path.join(scratch, "out")
    tmp = os.path.join(scratch, "tmp")
    os.mkdir(out)
    os.mkdir(tmp)
    mark = "%d.%s" % (os.getpid(), os.path.basename(scratch))
    env = dict(os.environ, TMPDIR=tmp, KV_STOP_OUT=out, KV_STOP_MARK=mark)
    faults = []
    with open(os.path.join(out, "output"), "wb") as output:
        run = subprocess.Popen(["bash", FIXTURE, shape], env=env, stdin=subprocess.DEVNULL, stdout=output,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        ready = wait_for(lambda: all(os.path.exists(os.path.join(out, "ready.%d" % n))
                                     for n in range(1, commands + 1)) or run.poll() is not None)
        entry = ("KV_STOP_MARK=" + mark).encode()
        if not ready or run.poll() is not None:
            faults.append("the planted hang did not start")
        elif len(marked(entry)) < 4 * commands:
            # Each command is a timeout, two shells and two sleeps.
            faults.append("the search finds no more than these of the run: " + describe(marked(entry)))
        else:
            os.killpg(run.pid, sig)
            try:
                status = run.wait(timeout=SAFETY_SECONDS)
                if status != 128 + sig:
                    faults.append("the run ended with status %d, not %d" % (status, 128 + sig))
            except subprocess.TimeoutExpired:
                faults.append("the run did not end within %d s of the stop" % SAFETY_SECONDS)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        left = [pid for pid in marked(entry) if pid != run.pid]
        if left:
            faults.append("left running after the run ended: " + describe(left))
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
    if not faults:
        try:
            with open(os.path.join(out, "left-at-cleanup")) as f:
                at_cleanup = [int(line.split("/")[2]) for line in f if line.strip()]
        except OSError:
            at_cleanup = None
        if at_cleanup is None:
            faults.append("the run's EXIT trap did not run")
        elif [pid for pid in at_cleanup if pid != run.pid]:
            faults.append("the run removed its folder while these still ran: %s"
                          % [pid for pid in at_cleanup if pid != run.pid])
        if os.listdir(tmp):
            faults.append("the run left its folder: %s" % os.listdir(tmp))
        logs = ["log"] if shape == "logged" else ["log.%d" % n for n in range(1, commands + 1)]
        for n, log in enumerate(logs, 1):
            with open(os.path.join(out, log)) as f:
                text = f.read()
            if "%d: ended by the stop" % n not in text:
                faults.append("what the command printed as it ended is not in its log: %r" % text)
    if faults:
        with open(os.path.join(out, "output"), errors="replace") as f:
            faults.append("the run's output:\n" + f.read())
    return faults


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in STOPS:
        print(__doc__, file=sys.stderr)
        return 2
    stop = sys.argv[1]
    failed = 0
    for name, shape, commands in SHAPES:
        scratch = tempfile.mkdtemp(prefix="stopped-run.")
        try:
            faults = run_case(stop, shape, commands, scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        if faults:
            failed += 1
            print("FAILED: %s, stopped by %s:\n  %s" % (name, stop, "\n  ".join(faults)))
        else:
            print("passed: %s, stopped by %s" % (name, stop))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
