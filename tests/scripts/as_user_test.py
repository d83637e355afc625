#!/usr/bin/env python3
"""The tests run for a developer who is not root.

A few quick test programs run as user 65534 (nobody) when this runs as
root, as the user itself otherwise, each with a TMPDIR, home and caches
folder of that user's own: the tests that need root's powers (giving files
to other users, acting as two other users) skip, each saying "needs root:
" and why; every other test of the chosen ones passes; nothing is left in
the user's TMPDIR. Each program runs twice: as the user, and as the user
in a user namespace of its own that maps that user alone, as the walls of
a run by a user make it (there the files of root and of other users show
as nobody's, and no other user can be named). The chosen tests are those
that once failed as a user for being run as one, those that once skipped
as one without needing root, and a few that act as a user whom permission
bits refuse.

    as_user_test.py TEST_PROGRAM_FOLDER BOUND

BOUND is the test's CTest TIMEOUT, in seconds: each program runs within a
share of it, and one that runs out is ended and named.
"""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree

USER = 65534
# (program, its gtest filter, the tests of it that need root's powers).
PROGRAMS = (
    ("test_platform", "PlatformFs.AtomicWrite*:StoreReplace.*:*/Dynlib.RefusesModulesOfOtherUsers/*:CapturedOutput.*"
     ":PlatformFs.RemoveTreeTakesItsOwnersReadOnlyFolders:PlatformFs.RemoveTreeNamesWhatAnotherUsersFolderKeeps",
     {"PlatformFs.AtomicWriteKeepsWhoMayReadTheFile", "PlatformFs.AtomicWriteFollowsLinksAndKeepsPermissionBits",
      "PlatformFs.RemoveTreeNamesWhatAnotherUsersFolderKeeps",
      "StoreReplace.BindingsFile", "StoreReplace.SettingsFile", "StoreReplace.SidecarPathFile",
      "StoreReplace.SaveSlotAndThumbnail", "Compilers/Dynlib.RefusesModulesOfOtherUsers/gcc",
      "Compilers/Dynlib.RefusesModulesOfOtherUsers/tcc"}),
    ("test_config", "Places/UnsavableOptions.*:Upsert.*:UserSettingsTest.*", set()),
    ("test_mods", "Scan.*:PassedOver.ARemovalThatCannotTakeTheVersionOutChangesNothing"
     ":*/ModsFolderLook.*:*/UnreadableTranslations.*", set()),
    ("test_launcher", "InstallInFlight.*:*/PackRemovalInFlight.*/TheVersionItReinstalls", set()),
)
# The share of the bound all programs together may take.
RUN_SHARE = 0.8
# The two ways each program runs.
WAYS = ("as the user", "as the user in a user namespace of its own")


def root_of_the_machine():
    """Root in the machine's own user namespace, which may become any user."""
    if os.geteuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map") as f:
            return f.read().split() == ["0", "0", "4294967295"]
    except OSError:
        return False


def unreachable(path, user, group):
    """The first folder on the way to path (path included) that the user
    cannot search, or None."""
    parts = os.path.abspath(path).split(os.sep)
    for i in range(1, len(parts) + 1):
        folder = os.sep.join(parts[:i]) or os.sep
        st = os.stat(folder)
        bit = stat.S_IXUSR if st.st_uid == user else stat.S_IXGRP if st.st_gid == group else stat.S_IXOTH
        if not st.st_mode & bit:
            return folder
    return None


def results(log):
    """{test name: (verdict, what the test printed)} of a googletest log;
    the verdict of a test that never ended (its program died) is "UNENDED"."""
    found = {}
    name, lines = None, []
    for line in log.splitlines():
        m = re.match(r"^\[ RUN      \] (\S+)$", line)
        if m:
            name, lines = m.group(1), []
            found[name] = ("UNENDED", "")
            continue
        m = re.match(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+)(?:, where .*)? \(\d+ ms\)$", line)
        if m and m.group(2) == name:
            found[name] = (m.group(1), "\n".join(lines))
            name = None
            continue
        if name:
            lines.append(line)
    return found


def judge(program, log, status, root_only):
    """The failures of one program's run, as lines."""
    failures = []
    found = results(log)
    if status != 0:
        failures.append("%s ended with status %s" % (program, status))
    if not found:
        failures.append("%s ran no test" % program)
    for name, (verdict, said) in sorted(found.items()):
        if name in root_only:
            if verdict != "SKIPPED" or "needs root: " not in said:
                failures.append("%s: %s, where it should skip saying \"needs root: ...\"" % (name, verdict))
        elif verdict != "OK":
            failures.append("%s: %s" % (name, verdict))
    for name in sorted(root_only - set(found)):
        failures.append("%s did not run" % name)
    return failures


def run_programs(programs, bound, folders, drop, user, group):
    """Runs each program of PROGRAMS as the user; the failures, as lines."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "TMPDIR": folders["tmp"],
        "HOME": folders["home"],
        "XDG_CONFIG_HOME": folders["home/.config"],
        "XDG_DATA_HOME": folders["home/.local/share"],
        "XDG_CACHE_HOME": folders["cache"],
    }

    def become_user():
        os.setgroups([])
        os.setresgid(USER, USER, USER)
        os.setresuid(USER, USER, USER)

    failures = []
    per_program = bound * RUN_SHARE / len(PROGRAMS) / len(WAYS)
    for program, gtest_filter, root_only in PROGRAMS:
        path = os.path.join(programs, program)
        for way in WAYS:
            command = [path, "--gtest_filter=" + gtest_filter]
            if way != WAYS[0]:
                # util-linux's unshare says why when the machine makes none.
                command = ["unshare", "--user", "--map-user=%d" % user, "--map-group=%d" % group, "--"] + command
            try:
                run = subprocess.Popen(command, cwd=folders["home"], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, preexec_fn=become_user if drop else None,
                                       start_new_session=True)
            except OSError as e:
                failures.append("cannot run %s %s %d: %s" % (path, way, user, e))
                continue
            try:
                out, _ = run.communicate(timeout=per_program)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                out, _ = run.communicate()
                failures.append("%s %s RAN OUT of its %.0f s" % (program, way, per_program))
            log = out.decode("utf-8", "replace")
            found = [way + ": " + f for f in judge(program, log, run.returncode, root_only)]
            ran = results(log)
            print("%s %s: %d tests, %d of them skipped as needing root%s" %
                  (program, way, len(ran), sum(1 for v, _ in ran.values() if v == "SKIPPED"),
                   "; FAILED" if found else ""))
            if found:
                failures.extend(found)
                print(log)
    left = sorted(os.listdir(folders["tmp"]))
    if left:
        failures.append("left in the user's TMPDIR: %s" % ", ".join(left))
    return failures


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    programs, bound = argv[1], float(argv[2])
    drop = root_of_the_machine()
    user = USER if drop else os.geteuid()
    group = USER if drop else os.getegid()
    print("running as user %d (%s)" % (user, "root dropped to it" if drop else "the user running the test"))
    parent = os.environ.get("TMPDIR") or tempfile.gettempdir()
    parent_mode = os.stat(parent).st_mode
    base = tempfile.mkdtemp(prefix="kv_as_user.", dir=parent)
    failures = []
    try:
        folders = {k: os.path.join(base, k) for k in ("tmp", "home", "cache", "home/.config", "home/.local",
                                                       "home/.local/share")}
        for path in [base] + sorted(folders.values()):
            os.makedirs(path, exist_ok=True)
            os.chown(path, user, group)
            os.chmod(path, 0o700)
        if drop and not parent_mode & stat.S_IXOTH:
            # The user reaches its folder by name through the run's TMPDIR:
            # searchable, not listable, while the programs run.
            os.chmod(parent, stat.S_IMODE(parent_mode) | stat.S_IXOTH)
        for what, path in (("the test programs' folder", programs), ("its folders in TMPDIR", base)):
            closed = unreachable(path, user, group)
            if closed:
                failures.append("user %d cannot reach %s: %s may not be searched by that user" % (user, what, closed))
        if not failures:
            failures = run_programs(programs, bound, folders, drop, user, group)
    finally:
        if drop:
            os.chmod(parent, stat.S_IMODE(parent_mode))
        shutil.rmtree(base, ignore_errors=True)
    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print("the tests pass as user %d, those that need root skipping with the reason" % user)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
