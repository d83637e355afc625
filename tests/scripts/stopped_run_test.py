#!/usr/bin/env python3
"""A stopped run stops: what scripts/test.sh, fuzz.sh and bench.sh run
under scripts/system_checks.sh ends with them, before their cleanup, whoever
reads their output.

A Ctrl-C at the terminal signals the script's process group (INT), as a CI
runner that ends the job does (TERM), or a terminal that goes away (HUP);
the bounded commands run in process groups of their own, which that signal
does not reach. For each stop, each way the scripts run their stages and
each place their output goes (a file; a pipe whose reader has gone, as a
`| tee` that the same Ctrl-C ended; for a hang-up, a terminal that went
away, where every write fails), this starts tests/scripts/stopped_run.sh in
a session of its own on a planted hang, stops it the way named, and checks
that the run ends with the status of a shell the signal ended, that no
process it started is left, that none was left when its EXIT trap removed
its folder, and that what the stopped command printed as it ended reached
its log. A command that goes on after the stop is ended by a second stop
at once, not when its bound's KILL comes 30 s later; a job that no stop
ends is waited for only as long as the run's bound by the clock says.

    stopped_run_test.py STOP BOUND    STOP: interrupt, terminate or hang-up;
                                      BOUND: the test's CTest TIMEOUT, in s

Every wait of the test ends well within BOUND, so that a run that does not
end fails here, in these words, and this test ends what it started.
"""

import os
import pty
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
# needs to end after a stop that its commands obey.
WAIT_SECONDS = 60
# After a second stop: a bounded command that ignored the first is ended
# at once, well before the KILL its bound sends 30 s after the first.
SECOND_STOP_SECONDS = 20
# A job no stop ends is waited for 5 s by the clock (the fixture's bound),
# then ended: far less than this.
LINGERING_SECONDS = 30
# The share of the test's bound its waits may take, all together; the rest
# is for ending what a failed case left.
WAITS_SHARE = 0.7


class Budget:
    """The time the test's waits may still take."""

    def __init__(self, bound):
        self.until = time.monotonic() + bound * WAITS_SHARE

    def wait_for(self, predicate, seconds):
        """True once predicate() holds; False after seconds, or once the
        test's time for waits is spent (self.waited: how long it waited)."""
        start = time.monotonic()
        until = min(start + seconds, self.until)
        while True:
            self.waited = time.monotonic() - start
            if predicate():
                return True
            if time.monotonic() >= until:
                return False
            time.sleep(0.02)

    def spent(self):
        return time.monotonic() >= self.until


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


def drain(fd, into):
    """Appends what can be read from fd now to the list into."""
    try:
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            into.append(chunk)
    except OSError:
        return


def end_all(run, entry):
    """Ends the run and everything carrying its mark (KILL), and waits a
    little for them to go; the ids of those still there."""
    try:
        os.killpg(run.pid, signal.SIGKILL)
    except OSError:
        pass
    left = []
    until = time.monotonic() + 10
    while time.monotonic() < until:
        left = [pid for pid in marked(entry) if pid != run.pid]
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if run.poll() is not None and not left:
            break
        time.sleep(0.05)
    if run.poll() is None:
        try:
            run.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass
    return left


def run_case(budget, stop, shape, commands, output, how, scratch):
    """The faults of one case, [] when it passed."""
    sig = STOPS[stop]
    out = os.path.join(scratch, "out")
    tmp = os.path.join(scratch, "tmp")
    os.mkdir(out)
    os.mkdir(tmp)
    mark = "%d.%s" % (os.getpid(), os.path.basename(scratch))
    entry = ("KV_STOP_MARK=" + mark).encode()
    env = dict(os.environ, TMPDIR=tmp, KV_STOP_OUT=out, KV_STOP_MARK=mark)
    argv = ["bash", FIXTURE, shape] + ([how] if how else [])
    stubborn = how == "stubborn"
    readies = ["ready.%d" % n for n in range(1, commands + 1)] + (["ready.lingering"] if how == "lingering" else [])
    faults = []
    said = []  # what the run wrote to a pipe or a terminal
    reader = None
    if output == "file":
        sink = os.open(os.path.join(out, "output"), os.O_WRONLY | os.O_CREAT, 0o600)
    elif output == "pipe":
        reader, sink = os.pipe()
    else:
        reader, sink = pty.openpty()
    if reader is not None:
        os.set_blocking(reader, False)
    try:
        run = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=sink, stderr=sink,
                               start_new_session=True)
    finally:
        os.close(sink)
    try:
        ready = budget.wait_for(lambda: all(os.path.exists(os.path.join(out, r)) for r in readies)
                                or run.poll() is not None, WAIT_SECONDS)
        if not ready or run.poll() is not None:
            faults.append("the planted hang did not start (waited %.0f s)" % budget.waited)
        elif len(marked(entry)) < 4 * commands:
            # Each command is a timeout, three shells and two sleeps.
            faults.append("the search finds no more than these of the run: " + describe(marked(entry)))
        else:
            if reader is not None:
                drain(reader, said)
                # The reader goes: a pipe's, as a tee that a Ctrl-C ended;
                # a terminal's, whose every write then fails (EIO), and
                # whose shell hangs up its jobs (the stop below).
                os.close(reader)
                reader = None
            os.killpg(run.pid, sig)
            waited = LINGERING_SECONDS if how == "lingering" else WAIT_SECONDS
            if stubborn:
                if not budget.wait_for(lambda: all(os.path.exists(os.path.join(out, "stopped.%d" % n))
                                                   for n in range(1, commands + 1)), WAIT_SECONDS):
                    faults.append("the stop did not reach the commands within %.0f s" % budget.waited)
                os.killpg(run.pid, sig)
                waited = SECOND_STOP_SECONDS
            if not budget.wait_for(lambda: run.poll() is not None, waited):
                faults.append("the run did not end within %.0f s of the %s stop"
                              % (budget.waited, "second" if stubborn else "first"))
            elif run.returncode != 128 + sig:
                faults.append("the run ended with status %d, not %d" % (run.returncode, 128 + sig))
    finally:
        if reader is not None:
            drain(reader, said)
            os.close(reader)
        left = end_all(run, entry)
        if left:
            faults.append("left running after the run ended, and still running 10 s after this test"
                          " ended them: " + describe(left))
    if not faults:
        try:
            with open(os.path.join(out, "left-at-cleanup")) as f:
                at_cleanup = [line.strip() for line in f if line.strip()]
        except OSError:
            at_cleanup = None
        if at_cleanup is None:
            faults.append("the run's EXIT trap did not run")
        else:
            running = [line for line in at_cleanup if int(line.split("/")[2]) != run.pid]
            if running:
                faults.append("the run removed its folder while these still ran:\n    %s"
                              % "\n    ".join(running))
        if os.listdir(tmp):
            faults.append("the run left its folder: %s" % os.listdir(tmp))
        logs = ["log"] if shape == "logged" else ["log.%d" % n for n in range(1, commands + 1)]
        for n, log in enumerate(logs, 1):
            with open(os.path.join(out, log)) as f:
                text = f.read()
            if not stubborn and "%d: ended by the stop" % n not in text:
                faults.append("what the command printed as it ended is not in its log: %r" % text)
    if faults:
        if output == "file":
            with open(os.path.join(out, "output"), "rb") as f:
                said = [f.read()]
        faults.append("the run's output (to the %s):\n%s" % (output, b"".join(said).decode(errors="replace")))
    return faults


def cases(stop):
    outputs = [("a file", "file"), ("a pipe whose reader has gone", "pipe")]
    if stop == "hang-up":
        outputs.append(("a terminal that went away", "terminal"))
    for name, shape, commands in SHAPES:
        for where, output in outputs:
            yield "%s, its output to %s" % (name, where), shape, commands, output, None
        yield "%s that go on after the first stop" % name, shape, commands, "file", "stubborn"
    yield "commands run as background jobs beside a job no stop ends", "jobs", 2, "file", "lingering"


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in STOPS or not sys.argv[2].isdigit():
        print(__doc__, file=sys.stderr)
        return 2
    stop = sys.argv[1]
    budget = Budget(int(sys.argv[2]))

    # A stop of the test itself (CTest's at its bound) still ends what it
    # started: the cleanup runs as the exception unwinds.
    def stopped(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)

    failed = 0
    for name, shape, commands, output, how in cases(stop):
        if budget.spent():
            failed += 1
            print("FAILED: %s, stopped by %s: not run, the test's time for waits is spent" % (name, stop))
            continue
        scratch = tempfile.mkdtemp(prefix="stopped-run.")
        try:
            faults = run_case(budget, stop, shape, commands, output, how, scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        if faults:
            failed += 1
            print("FAILED: %s, stopped by %s:\n  %s" % (name, stop, "\n  ".join(faults)), flush=True)
        else:
            print("passed: %s, stopped by %s" % (name, stop), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
