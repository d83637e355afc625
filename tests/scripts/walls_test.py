#!/usr/bin/env python3
"""The stages of scripts/test.sh, bench.sh and fuzz.sh run walled off
(scripts/walled.sh): a stage's stray write fails in the program's own words
("Read-only file system", naming the path), or, in the stage's own /tmp,
/var/tmp and /dev/shm, is named by the check after the stage, and lands
nowhere, wherever it aims; what the machine's other programs write meanwhile
(a browser, an editor, a sound server on a desktop, another checkout's
googletest programs in /tmp; the watch once failed a clean run on a Mesa
cache another program made, and on another program's googletest capture
file) fails nothing and stays theirs.

Each case runs tests/scripts/walls_stage.sh in a root of its own (a tmpfs
with the real folders under overlays or bound in, a fresh /dev/shm, /tmp and
/var/tmp kept from the machine), in a UTS namespace of its own (a write over
/proc/sys/kernel/hostname that the walls let through renames the case
alone) and on a home folder of its own beside the scripts' checkout (which
the walls bind read-only: a home inside it would refuse writes that the
walls' own rule let through), so that nothing a case or the scripts write
reaches the machine, also with the walls taken out. Cases run as the user
the test runs as and, when that is root (as in CI), also as a user without
privileges (nobody), as on a developer's desktop. A machine that makes no
user namespace for such a user (a container whose seccomp profile refuses
them, or with user.max_user_namespaces=0) can wall off no stage of a user's
run: its cases are skipped, naming the cause, while a user's run fails at
its start, saying why.

    walls_test.py WHICH BOUND    WHICH: planted (stray writes of a stage),
                                 busy (others writing meanwhile), reach (a
                                 run's folder below the stage's /tmp), run
                                 (a user's run: the start and a stage), or
                                 no-user-namespaces (planted and a user's
                                 start where the machine refuses user
                                 namespaces);
                                 BOUND: the test's CTest TIMEOUT, in s
"""

import ctypes
import os
import platform
import shutil
import signal
import struct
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
# Where the scripts lie in a case's scratch folder: the checkout, as the
# walls see it (they bind it read-only), beside the home folder.
CHECKOUT = "checkout"
# Far more than a loaded machine needs for a case (a few namespaces, a few
# shells); the cases' waits together take no more than this share of the
# test's bound.
CASE_SECONDS = 120
WAITS_SHARE = 0.7
# What the home folder holds before the stage: a folder three levels deep
# in a tmpfs at .cache (as Mesa's cache makes it), a settings file, and a
# folder of another disk bound at data.
DEEP = ".cache/mesa_shader_cache/8a"
SETTINGS = ".config/kestrovan/settings.toml"
READ_ONLY = "Read-only file system"
LEFT = "LEFT OUTSIDE ITS FOLDERS"
# The planted writes: the case and where it writes (~: the home folder),
# and how it fails: in the program's own words, or named by the check after
# the stage when it lands in the stage's own tmpfs.
PLANTED = (("a new file four levels deep in a tmpfs mounted at ~/.cache", "~/" + DEEP + "/planted", READ_ONLY),
           ("a new file on another disk bound at ~/data", "~/data/planted", READ_ONLY),
           ("a rewrite of a file in the home folder", "~/" + SETTINGS, READ_ONLY),
           ("a new file in a home folder that is a link", "~/planted", READ_ONLY),
           ("a new entry at /", "/planted", READ_ONLY),
           ("a new file in /etc", "/etc/planted", READ_ONLY),
           ("a new file in /usr/local", "/usr/local/planted", READ_ONLY),
           ("a new file in /usr/share", "/usr/share/planted", READ_ONLY),
           ("a new file in /var/lib", "/var/lib/planted", READ_ONLY),
           ("a new file in /var/cache", "/var/cache/planted", READ_ONLY),
           ("a new file in /var/log", "/var/log/planted", READ_ONLY),
           ("a new file in /opt", "/opt/planted", READ_ONLY),
           ("a new file in /srv", "/srv/planted", READ_ONLY),
           ("a new file in /run", "/run/planted", READ_ONLY),
           ("a new file in /home", "/home/planted", READ_ONLY),
           ("a new file in /mnt", "/mnt/planted", READ_ONLY),
           ("a new file in /tmp outside the run's folder", "/tmp/planted", LEFT),
           ("a new file in /var/tmp", "/var/tmp/planted", LEFT),
           ("a new file in /dev/shm", "/dev/shm/planted", LEFT),
           ("a rewrite of the host name in /proc/sys", "/proc/sys/kernel/hostname", READ_ONLY),
           ("a new file below /sys", "/sys/kernel/planted", READ_ONLY))


def home_of(written):
    return "/kv-scratch/home-link" if written == "~/planted" else "/kv-scratch/home"


def run_stage(scratch, as_user, case, written, seconds):
    """Runs the case; its status and output."""
    home = home_of(written or "")
    env = dict(os.environ, HOME=home, KV_WALLS_TEST_UID=str(os.getuid()), KV_WALLS_TEST_GID=str(os.getgid()),
               KV_WALLS_TEST_UTS=os.readlink("/proc/self/ns/uts"))
    for name in ("KESTROVAN_WALLS_OPEN", "KESTROVAN_WALLS_READ", "KESTROVAN_WALLS_REPORT"):
        env.pop(name, None)
    unshare = ["unshare", "--mount", "--uts", "--propagation", "private"]
    if os.getuid() != 0:
        unshare.insert(1, "--map-root-user")
    argv = unshare + ["bash", os.path.join(scratch, CHECKOUT, "scripts", "walls_stage.sh"), scratch, as_user, case]
    if written:
        argv.append(written)
    with open(os.path.join(scratch, "output"), "w+") as output:
        run = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                               start_new_session=True)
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


def give(path, as_user):
    if as_user not in ("root", "user"):
        for folder, dirs, files in os.walk(path):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.lchown(name, int(as_user), int(as_user))


def make_scratch(as_user):
    scratch = tempfile.mkdtemp(prefix="walls.")
    for folder in ("root", "layers", os.path.join(CHECKOUT, "scripts"), "disk", "tmp"):
        os.makedirs(os.path.join(scratch, folder))
    for script in SCRIPTS:
        shutil.copy(script, os.path.join(scratch, CHECKOUT, "scripts"))
    home = os.path.join(scratch, "home")
    for folder in (".cache", "data", "run", os.path.dirname(SETTINGS)):
        os.makedirs(os.path.join(home, folder))
    with open(os.path.join(home, SETTINGS), "w") as f:
        f.write("before\n")
    os.symlink("home", os.path.join(scratch, "home-link"))
    give(scratch, as_user)
    return scratch


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def judge_planted(scratch, written, words, status, output):
    faults = []
    named = written.replace("~", home_of(written))
    if "the watch failed the run" not in output and "the stage's status: 0" in output:
        faults.append("neither the stage nor the watch after it failed")
    if named not in output:
        faults.append("nothing names %s" % named)
    if words not in output:
        faults.append("nothing says %r" % words)
    after = read(os.path.join(scratch, "after"))
    if after is None:
        faults.append("the case ended before it looked at %s" % named)
    elif not after.startswith("not there"):
        faults.append("the write landed at %s: %r" % (named, after))
    return faults


def judge_busy(scratch, status, output):
    faults = []
    if "the stage's status: 0" not in output:
        faults.append("the stage failed")
    if "the watch failed the run" in output:
        faults.append("the watch failed the run")

    def listed(where):
        return (read(os.path.join(scratch, "after." + where)) or "").split()
    for where, place, prefix in (("tmp", "/tmp (googletest's capture files)", "gtest_captured_stream.outside-"),
                                 ("var-tmp", "/var/tmp", "outside-"), ("shm", "/dev/shm", "outside-"),
                                 ("root", "/", "outside-"), ("cache", "the tmpfs at ~/.cache", "outside-"),
                                 ("cache-deep", "a folder five levels deep in ~/.cache", "")):
        if not [n for n in listed(where) if n.startswith(prefix)]:
            faults.append("the others' writes into %s are not there" % place)
    if "gtest_captured_stream.OTHER1" not in listed("tmp"):
        faults.append("the capture file another program left in /tmp before the stage is gone")
    if not (read(os.path.join(scratch, "home", SETTINGS)) or "").startswith("rewritten"):
        faults.append("the others' rewrite in the home folder did not land")
    if not [n for n in os.listdir(os.path.join(scratch, "disk")) if n.startswith("outside-")]:
        faults.append("the others' writes on the disk bound at ~/data did not land")
    if read(os.path.join(scratch, "home", "run", "own-file")) != "stage\n":
        faults.append("the stage could not write in its own folder below the home folder")
    return faults


def judge_reach(scratch, status, output):
    """The folders above a run's folder in the stage's own /tmp keep the
    modes they have on the machine (a 0700 one would keep out another user
    a test acts as, who passes there outside the walls)."""
    faults = []
    if "the stage's status: 0" not in output:
        faults.append("the stage failed")
    seen = read(os.path.join(scratch, "after.modes"))
    if seen != "751 /tmp/kv-reach\n705 /tmp/kv-reach/me\n":
        faults.append("the stage sees the folders above its own with other modes than 751 and 705: %r" % seen)
    return faults


def judge_run(scratch, status, output):
    faults = []
    if "the stage's status: 0" not in output:
        faults.append("the stage failed")
    if "the watch failed the run" in output:
        faults.append("the watch failed the run")
    if "the stage ran as" not in output:
        faults.append("the stage did not end")
    left = read(os.path.join(scratch, "left"))
    if left != "":
        faults.append("the stage left in the run's folders: %r" % left)
    return faults


# Refusing new user namespaces as a container's seccomp profile does: a
# classic BPF program over seccomp_data (nr at 0, arch at 4, the first
# argument's low half at 16) that fails unshare and clone with
# CLONE_NEWUSER (EPERM), and clone3, whose flags it cannot read, with
# ENOSYS (callers then use clone).
AUDIT_ARCH_X86_64 = 0xC000003E
NR_CLONE, NR_UNSHARE, NR_CLONE3 = 56, 272, 435
CLONE_NEWUSER = 0x10000000
SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO = 0x7FFF0000, 0x00050000
EPERM, ENOSYS = 1, 38


def no_user_namespaces_filter():
    def op(code, k, jt=0, jf=0):
        return struct.pack("HBBI", code, jt, jf, k)
    ld, jeq, jset, ret = 0x20, 0x15, 0x45, 0x06
    program = [op(ld, 4),                                  # 0: arch
               op(jeq, AUDIT_ARCH_X86_64, 1, 0),           # 1
               op(ret, SECCOMP_RET_ALLOW),                 # 2
               op(ld, 0),                                  # 3: nr
               op(jeq, NR_CLONE3, 0, 1),                   # 4
               op(ret, SECCOMP_RET_ERRNO | ENOSYS),        # 5
               op(jeq, NR_CLONE, 1, 0),                    # 6
               op(jeq, NR_UNSHARE, 0, 3),                  # 7
               op(ld, 16),                                 # 8: flags
               op(jset, CLONE_NEWUSER, 0, 1),              # 9
               op(ret, SECCOMP_RET_ERRNO | EPERM),         # 10
               op(ret, SECCOMP_RET_ALLOW)]                 # 11
    return b"".join(program)


def refuse_user_namespaces():
    """Run in the child before it starts the command: from then on it and
    what it starts can make no user namespace."""
    libc = ctypes.CDLL(None, use_errno=True)
    code = no_user_namespaces_filter()
    buf = ctypes.create_string_buffer(code, len(code))

    class Prog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    prog = Prog(len(code) // 8, ctypes.cast(buf, ctypes.c_void_p))
    PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
    if os.getuid() != 0 and libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS)")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")


def as_user_argv(as_user):
    if as_user in ("root", "user"):
        return []
    return ["setpriv", "--reuid=%s" % as_user, "--regid=%s" % as_user, "--clear-groups", "--"]


def cannot_wall(as_user):
    """Why the walls cannot be built as that user on this machine, or None."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVAN_WALLS_")}
    probe = subprocess.run(as_user_argv(as_user) + ["bash", SCRIPTS[1], "true"], cwd="/", env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if probe.returncode == 0:
        return None
    return probe.stdout.decode(errors="replace").strip() or "status %d" % probe.returncode


def machine_refuses_namespaces(why):
    """Whether the walls failed for the one cause a user's cases may skip
    on: bwrap could make no namespace (no unprivileged user namespaces). A
    missing bwrap or any other cause fails them."""
    return any(line.startswith("bwrap: ") and "namespace" in line for line in why.splitlines())


def users():
    return ["root", str(NOBODY)] if os.getuid() == 0 else ["user"]


def who_is(as_user):
    return "as root" if as_user == "root" else "as a user without privileges"


def run_cases(which, until):
    if which == "planted":
        cases = [(name, "plant", written, words) for name, written, words in PLANTED]
    elif which == "busy":
        cases = [("others write into the home folder, /tmp, /var/tmp, /dev/shm and / while the stage runs",
                  "busy", None, None)]
    elif which == "reach":
        cases = [("a run's folder below the stage's /tmp is reached through folders of the machine's modes",
                  "reach", None, None)]
    else:
        cases = [("a user's run starts and runs a stage", "run", None, None)]
    failed = 0
    for as_user in users():
        if which == "run" and as_user == "root":
            continue
        who = who_is(as_user)
        why = cannot_wall(as_user) if as_user != "root" else None
        for name, case, written, words in cases:
            if why and machine_refuses_namespaces(why):
                print("skipped: %s, %s: this machine makes no sandbox for a user: %s" % (name, who, why), flush=True)
                continue
            if why:
                failed += 1
                print("FAILED: %s, %s: the walls cannot be built: %s" % (name, who, why), flush=True)
                continue
            left = until - time.monotonic()
            if left <= 0:
                failed += 1
                print("FAILED: %s, %s: not run, the test's time for waits is spent" % (name, who))
                continue
            scratch = make_scratch(as_user)
            try:
                seconds = min(CASE_SECONDS, left)
                status, output = run_stage(scratch, as_user, case, written, seconds)
                if status is None:
                    faults = ["the case did not end within %d s" % seconds]
                elif case == "busy":
                    faults = judge_busy(scratch, status, output)
                elif case == "run":
                    faults = judge_run(scratch, status, output)
                elif case == "reach":
                    faults = judge_reach(scratch, status, output)
                else:
                    faults = judge_planted(scratch, written, words, status, output)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            if faults:
                failed += 1
                print("FAILED: %s, %s: %s\n  the stage's output:\n%s" % (name, who, "; ".join(faults), output),
                      flush=True)
            else:
                print("passed: %s, %s" % (name, who), flush=True)
    return failed


def no_user_namespaces(until):
    """The planted cases and a user's start where no user namespace can be
    made: root's cases pass, a user's are skipped naming the cause, and a
    user's run stops at its start, saying why."""
    if platform.machine() != "x86_64":
        print("FAILED: the filter that refuses user namespaces is written for x86-64, not %s" % platform.machine())
        return 1
    failed = 0
    # Most of the time left, as the planted cases' own bound.
    bound = int(0.8 * (until - time.monotonic()) / WAITS_SHARE)
    test = subprocess.run([sys.executable, os.path.abspath(__file__), "planted", str(bound)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          preexec_fn=refuse_user_namespaces)
    said = test.stdout.decode(errors="replace")
    who = who_is(users()[-1])
    skipped = [line for line in said.splitlines() if line.startswith("skipped: ")]
    faults = []
    if test.returncode != 0:
        faults.append("the planted cases failed (status %d)" % test.returncode)
    # The cause in bwrap's words ("No permissions to create new namespace,
    # likely because the kernel does not allow non-privileged user
    # namespaces").
    if len(skipped) != len(PLANTED) or not all(who in line and "bwrap: " in line for line in skipped):
        faults.append("not every case %s was skipped naming the cause in bwrap's words" % who)
    if os.getuid() == 0 and said.count("passed: ") != len(PLANTED):
        faults.append("not every case as root passed")
    if faults:
        failed += 1
        print("FAILED: the planted cases where no user namespace can be made: %s\n  what they said:\n%s"
              % ("; ".join(faults), said), flush=True)
    else:
        print("passed: the planted cases where no user namespace can be made: %s" % skipped[0], flush=True)

    # A user's run: the start check, as scripts/test.sh makes it first.
    as_user = users()[-1]
    scratch = tempfile.mkdtemp(prefix="walls.")
    try:
        give(scratch, as_user)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVAN_WALLS_")}
        env["TMPDIR"] = scratch
        start = subprocess.run(as_user_argv(as_user) + ["bash", "-c", '. "$1"; require_walls; echo "the walls are up"',
                                                        "bash", SCRIPTS[0]],
                               cwd="/", env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, preexec_fn=refuse_user_namespaces,
                               timeout=max(1, min(CASE_SECONDS, until - time.monotonic())))
        said = start.stdout.decode(errors="replace")
        left = os.listdir(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    faults = []
    if start.returncode != 1 or "the walls are up" in said:
        faults.append("the start went on (status %d)" % start.returncode)
    for words in ("this machine made none", "bwrap: ", "unprivileged user namespaces"):
        if words not in said:
            faults.append("nothing says %r" % words)
    if left:
        faults.append("it left %s in its TMPDIR" % left)
    if faults:
        failed += 1
        print("FAILED: a user's run where no user namespace can be made, %s: %s\n  what it said:\n%s"
              % (who, "; ".join(faults), said), flush=True)
    else:
        print("passed: a user's run where no user namespace can be made stops at its start, %s" % who, flush=True)
    return failed


def main():
    modes = ("planted", "busy", "reach", "run", "no-user-namespaces")
    if len(sys.argv) != 3 or sys.argv[1] not in modes or not sys.argv[2].isdigit():
        print(__doc__, file=sys.stderr)
        return 2
    until = time.monotonic() + int(sys.argv[2]) * WAITS_SHARE

    # A stop of the test itself (CTest's at its bound) still ends what it
    # started: the cleanup runs as the exception unwinds.
    def stopped(signum, frame):
        raise SystemExit("stopped by signal %d" % signum)
    signal.signal(signal.SIGTERM, stopped)
    signal.signal(signal.SIGHUP, stopped)
    if sys.argv[1] == "no-user-namespaces":
        failed = no_user_namespaces(until)
    else:
        failed = run_cases(sys.argv[1], until)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
