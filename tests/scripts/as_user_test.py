#!/usr/bin/env python3
"""The tests run for a developer who is not root.

Every test that works with owners or permission bits runs as user 65534
(nobody) when this runs as root, as the user itself otherwise, each
program with a TMPDIR, home and caches folder of that user's own: a test
that needs root's powers (giving files to other users, acting as two other
users) skips, saying "needs root: " and why; every other chosen test
passes; nothing is left in the user's TMPDIR. Each program runs twice,
side by side, each run with folders of its own: as the user, and as the user in a user namespace of its own that maps that
user alone, as the walls of a run by a user make it (there the files of
root and of other users show as nobody's, and no other user can be named).

The tests are found in their sources, not listed here, so that a new one
is chosen as it is written: a test is chosen when its body, its fixture's
set-up, a table of its cases or a helper it calls (of its file, of a
header of its folder, or of tests/support) changes modes or owners, asks
who the process is, acts as another user, or looks for a refusal by
permission bits (PERMISSION_WORK); making a script runnable, a file
readable or a folder private (a mode of PLAIN_MODES) is no such work. A test may skip saying
"needs root: " only when such a skip (ROOT_SKIP) is within its reach. A
pattern that selects no test of its program fails: the sources and the
programs disagree. Besides, the tests that once failed as a user for being
run as one (ONCE_FAILED) run the same way.

    as_user_test.py TEST_PROGRAM_FOLDER BOUND
    as_user_test.py --list      the chosen tests of each program

BOUND is the test's CTest TIMEOUT, in seconds: the programs run within a
share of it, and one that runs out is ended and named.
"""

import fnmatch
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing of the test lands in the source tree

USER = 65534
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The folders of tests/ that are no test program's sources.
NOT_PROGRAMS = {"support", "fuzz", "mips", "preload", "scripts", "data", "tools"}
# The tests that once failed, or skipped, as a user for being run as one
# (their HOME, caches or settings folders), by program.
ONCE_FAILED = {
    "test_platform": ["PlatformFs.AtomicWrite*", "StoreReplace.*", "CapturedOutput.*"],
    "test_config": ["Places/UnsavableOptions.*", "Upsert.*", "UserSettingsTest.*"],
    "test_mods": ["Scan.*"],
    "test_launcher": ["InstallInFlight.*", "*/PackRemovalInFlight.*/TheVersionItReinstalls"],
}
# Work with owners and permission bits, in code whose comments, string
# literals and preprocessor lines are blanked.
PERMISSION_WORK = re.compile(
    r"\b(?:f?chmod(?:at)?|[fl]?chown(?:at)?|umask|perms|as_unprivileged|run_unprivileged|run_as_reader"
    r"|run_as_player|as_other_user|ReadOnlyTree|kOtherUser|kLoneUsers|has_root_powers|KV_SKIP_UNLESS_ROOT"
    r"|needs_root|gete?[ug]id|set(?:res|re)?[ug]id|setgroups|st_[ug]id|EACCES|EPERM"
    r"|S_I[RWX](?:USR|GRP|OTH)|S_IRWX[UGO]|CAP_(?:DAC_\w+|FOWNER|CHOWN|SETUID|SETGID))\b"
    r"|\bst_mode\s*&\s*0[0-7]*")
# The usual modes, which give others no write: a script made runnable, a
# file made readable, a folder or file made private, a mode given back.
PLAIN_MODES = re.compile(r"\bchmod\s*\([^;]*?,\s*0(?:755|644|700|600)\s*\)")
ROOT_SKIP = re.compile(r"\b(?:KV_SKIP_UNLESS_ROOT|needs_root)\b")
# The support that every reach check knows by name already.
KNOWN_SUPPORT = ("other_user.h", "other_user.cpp")
# The share of the bound all programs together may take.
RUN_SHARE = 0.8
# The two ways each program runs, side by side.
WAYS = ("as the user", "as the user in a user namespace of its own")


# ---- finding the tests in their sources --------------------------------------------

IDENT = re.compile(r"[A-Za-z_]\w*")
TEST_HEAD = re.compile(r"\b(TEST|TEST_F|TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)")
INSTANTIATE = re.compile(r"\bINSTANTIATE_TEST_SUITE_P\s*\(\s*\w*\s*,\s*(\w+)")
SETUP_MEMBERS = {"SetUp", "TearDown", "SetUpTestSuite", "TearDownTestSuite"}
NO_NAMES = {"operator", "delete", "default", "override", "const", "void", "int", "PrintTo", "main"}


def blanked(text):
    """The code with its comments, string and character literals and
    preprocessor lines blanked (lines kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            while i < n:
                j = text.find("\n", i)
                j = n if j < 0 else j
                goes_on = text[i:j].rstrip().endswith("\\")
                out.append(re.sub(r"[^\n]", " ", text[i:j]))
                i = j
                if not goes_on or i >= n:
                    break
                out.append("\n")
                i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            j = text.find(")" + raw.group(1) + '"', i + raw.end())
            j = n if j < 0 else j + len(raw.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
            continue
        # A quote after a digit separates digits (1'000).
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j]) + c)
            i = j + 1
            continue
        if c == "\n":
            line_start = True
        out.append(c)
        i += 1
    return "".join(out)


def closing(code, i):
    """The index of the bracket that closes the one at i."""
    depth = 0
    for j in range(i, len(code)):
        if code[j] in "([{":
            depth += 1
        elif code[j] in ")]}":
            depth -= 1
            if depth == 0:
                return j
    raise ValueError("a bracket is never closed")


def declarations(code, start=0, end=None):
    """The declarations at the top of code[start:end], as (head, body):
    the text before the first brace and the rest (body empty without
    one); namespaces and extern "C" blocks are opened."""
    end = len(code) if end is None else end
    found = []
    i = item = start
    depth = 0
    brace = -1
    while i < end:
        c = code[i]
        if c in "([{":
            if c == "{" and depth == 0:
                head = code[item:i]
                if re.search(r"\bnamespace\b[\w:\s]*$", head) or re.search(r'\bextern\s*""\s*$', head):
                    close = closing(code, i)
                    found.extend(declarations(code, i + 1, close))
                    i = item = close + 1
                    continue
                if brace < 0:
                    brace = i
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                raise ValueError("a bracket is closed that was never opened")
            if c == "}" and depth == 0:
                k = i + 1
                while k < end and code[k].isspace():
                    k += 1
                head = code[item:brace]
                if not (k < end and code[k] == ";") and "=" not in head and \
                        not re.search(r"\b(?:class|struct|enum|union)\b", head):
                    found.append((head, code[brace:i + 1]))
                    item, brace = i + 1, -1
        elif c == ";" and depth == 0:
            if brace >= 0:
                found.append((code[item:brace], code[brace:i + 1]))
            elif code[item:i].strip():
                found.append((code[item:i + 1], ""))
            item, brace = i + 1, -1
        i += 1
    if depth != 0:
        raise ValueError("a bracket is never closed")
    return found


def declared_name(head):
    """The name a declaration's head declares, or None."""
    m = re.search(r"\b(?:class|struct|union|enum(?:\s+class)?)\s+(\w+)", head)
    if m:
        return m.group(1)
    h = " ".join(head.split())
    m = re.search(r"([~\w]+)\s*(?:\[[^\]]*\])*\s*(?:=|\($|\(.*\)\s*(?:const|override|noexcept|final|\s|->[^=]*)*$)", h)
    return m.group(1) if m else None


def units(code):
    """The parts of a file the reach is judged on, as (kind, name, text,
    suite): "test" (name its gtest pattern), "setup" (name the fixture
    whose every test runs it), "name" (a helper, table or member by its
    name) and "instantiate" (name the suite whose cases it gives)."""
    out = []
    for head, body in declarations(code):
        m = TEST_HEAD.search(head)
        if m:
            macro, suite, test = m.groups()
            pattern = "*/%s.%s/*" % (suite, test) if macro == "TEST_P" else "%s.%s" % (suite, test)
            out.append(("test", pattern, head + body, suite))
            continue
        m = INSTANTIATE.search(head)
        if m:
            out.append(("instantiate", m.group(1), head + body, None))
            continue
        m = re.search(r"\b(?:class|struct)\s+(\w+)", head)
        if m and body.startswith("{"):
            cls = m.group(1)
            out.append(("name", cls, head, None))  # a fixture reaches what its bases reach
            for member_head, member_body in declarations(body, 1, closing(body, 0)):
                name = declared_name(re.sub(r"^\s*(?:public|private|protected)\s*:", "", member_head))
                if name in SETUP_MEMBERS or name in (cls, "~" + cls):
                    out.append(("setup", cls, member_head + member_body, None))
                elif name and name not in NO_NAMES and (member_body.startswith("{") or "=" in member_head):
                    out.append(("name", name, member_head + member_body, None))
            continue
        name = declared_name(head)
        if name and name not in NO_NAMES and (body.startswith("{") or "=" in head):
            out.append(("name", name, head + body, None))
    return out


def does(text, work):
    return bool(work.search(PLAIN_MODES.sub("", text)))


def reaching(file_units, work, known):
    """The names of a file whose use reaches the work, known ones
    included."""
    names = set(known)
    grew = True
    while grew:
        grew = False
        for kind, name, text, _ in file_units:
            if kind in ("name", "setup") and name not in names and \
                    (does(text, work) or names & set(IDENT.findall(text))):
                names.add(name)
                grew = True
    return names


def chosen(file_units, names, work):
    """The gtest patterns of a file's tests that reach the work."""
    def reaches(text):
        return does(text, work) or bool(names & set(IDENT.findall(text)))
    suites = {name for kind, name, text, _ in file_units if kind == "instantiate" and reaches(text)}
    return {name for kind, name, text, suite in file_units
            if kind == "test" and (reaches(text) or suite in suites)}


class Sources:
    """The test sources, each file read and split once."""

    def __init__(self):
        self.units = {}
        self.prototypes = {}

    def of(self, path):
        if path not in self.units:
            with open(path, encoding="utf-8", errors="replace") as f:
                try:
                    code = blanked(f.read())
                    self.units[path] = units(code)
                    # What a header declares without defining it.
                    self.prototypes[path] = set(re.findall(r"(\w+)\s*\(", code))
                except ValueError as e:
                    raise ValueError("%s cannot be split into declarations: %s" % (path, e))
        return self.units[path]

    def shared(self, files, work, known):
        """The names that reach the work across the files: known ones, and
        those that the headers among the files declare."""
        declared = set()
        for path in files:
            if path.endswith(".h"):
                declared |= {name for _, name, _, _ in self.of(path)} | self.prototypes[path]
        names = set(known)
        while True:
            more = set()
            for path in files:
                more |= reaching(self.of(path), work, names) & declared
            if more <= names:
                return names
            names |= more


def sources_of(folder):
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith((".cpp", ".h", ".c")))


def chosen_tests(tests=TESTS):
    """{program: (the patterns of its tests that work with owners or
    permission bits, the patterns of those of them that may skip as
    needing root)}."""
    sources = Sources()
    support = [p for p in sources_of(os.path.join(tests, "support")) if os.path.basename(p) not in KNOWN_SUPPORT]
    found = {}
    for folder in sorted(os.listdir(tests)):
        path = os.path.join(tests, folder)
        if folder in NOT_PROGRAMS or not os.path.isdir(path):
            continue
        files = sources_of(path)
        both = []
        for work in (PERMISSION_WORK, ROOT_SKIP):
            known = sources.shared(files, work, sources.shared(support, work, set()))
            patterns = set()
            for source in files:
                if source.endswith((".cpp", ".c")):
                    file_units = sources.of(source)
                    patterns |= chosen(file_units, reaching(file_units, work, known), work)
            both.append(patterns)
        if both[0]:
            found["test_" + folder] = (sorted(both[0]), sorted(both[1]))
    return found


def selection(tests=TESTS):
    """[(program, gtest patterns, patterns that may skip as needing
    root)], the tests that once failed as a user included."""
    found = chosen_tests(tests)
    programs = []
    for program in sorted(set(found) | set(ONCE_FAILED)):
        patterns, root = found.get(program, ([], []))
        programs.append((program, sorted(set(patterns) | set(ONCE_FAILED.get(program, []))), set(root)))
    return programs


# ---- running them as the user -------------------------------------------------------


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


def judge(program, patterns, log, status, may_skip):
    """The failures of one program's run, as lines."""
    failures = []
    found = results(log)
    if status != 0:
        failures.append("%s ended with status %s" % (program, status))
    for name, (verdict, said) in sorted(found.items()):
        if verdict == "SKIPPED" and "needs root: " in said:
            if not any(fnmatch.fnmatchcase(name, p) for p in may_skip):
                failures.append("%s skipped as needing root, yet nothing within its reach needs root" % name)
        elif verdict != "OK":
            failures.append("%s: %s" % (name, verdict))
    if not found:
        failures.append("%s ran no test" % program)
        return failures
    for pattern in patterns:
        if not any(fnmatch.fnmatchcase(name, pattern) for name in found):
            failures.append("%s selects no test of %s" % (pattern, program))
    return failures


def run_programs(programs, chosen, bound, base, ways, drop, user, group):
    """Runs each program of the selection as the user, in both ways side
    by side (each with folders of its own, ways[way]); the failures, as
    lines."""

    def become_user():
        os.setgroups([])
        os.setresgid(USER, USER, USER)
        os.setresuid(USER, USER, USER)

    failures = []
    until = time.monotonic() + bound * RUN_SHARE
    for program, patterns, may_skip in chosen:
        path = os.path.join(programs, program)
        runs = []
        started = time.monotonic()
        for way in WAYS:
            folders = ways[way]
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "LANG": "C.UTF-8",
                "TMPDIR": folders["tmp"],
                "HOME": folders["home"],
                "XDG_CONFIG_HOME": folders["home/.config"],
                "XDG_DATA_HOME": folders["home/.local/share"],
                "XDG_CACHE_HOME": folders["cache"],
            }
            command = [path, "--gtest_filter=" + ":".join(patterns)]
            if way != WAYS[0]:
                # util-linux's unshare says why when the machine makes none.
                command = ["unshare", "--user", "--map-user=%d" % user, "--map-group=%d" % group, "--"] + command
            # The output goes to a file of ours: the two runs are read once
            # both have ended.
            log = tempfile.TemporaryFile(dir=base)
            try:
                run = subprocess.Popen(command, cwd=folders["home"], env=env, stdout=log, stderr=subprocess.STDOUT,
                                       preexec_fn=become_user if drop else None, start_new_session=True)
            except OSError as e:
                failures.append("cannot run %s %s %d: %s" % (path, way, user, e))
                log.close()
                continue
            runs.append((way, run, log))
        for way, run, log in runs:
            try:
                run.wait(timeout=max(0.0, until - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
                failures.append("%s %s RAN OUT of the share of the bound (%.0f s)" % (program, way, bound * RUN_SHARE))
            log.seek(0)
            text = log.read().decode("utf-8", "replace")
            log.close()
            found = [way + ": " + f for f in judge(program, patterns, text, run.returncode, may_skip)]
            ran = results(text)
            print("%s %s: %d tests in %.0f s, %d of them skipped as needing root%s" %
                  (program, way, len(ran), time.monotonic() - started,
                   sum(1 for v, _ in ran.values() if v == "SKIPPED"), "; FAILED" if found else ""))
            sys.stdout.flush()
            if found:
                failures.extend(found)
                print(text)
    for way in WAYS:
        left = sorted(os.listdir(ways[way]["tmp"]))
        if left:
            failures.append("left in the user's TMPDIR (%s): %s" % (way, ", ".join(left)))
    return failures


def main(argv):
    if argv[1:] == ["--list"]:
        for program, patterns, may_skip in selection():
            for pattern in patterns:
                print("%s %s" % (program, pattern))
            for pattern in sorted(may_skip):
                print("%s %s may skip as needing root" % (program, pattern))
        return 0
    if len(argv) != 3:
        print(__doc__)
        return 2
    programs, bound = os.path.abspath(argv[1]), float(argv[2])
    try:
        chosen = selection()
    except (OSError, ValueError) as e:
        print("FAILED: the tests' sources cannot be read for the tests to run: %s" % e)
        return 1
    drop = root_of_the_machine()
    user = USER if drop else os.geteuid()
    group = USER if drop else os.getegid()
    print("running as user %d (%s)" % (user, "root dropped to it" if drop else "the user running the test"))
    parent = os.environ.get("TMPDIR") or tempfile.gettempdir()
    parent_mode = os.stat(parent).st_mode
    base = tempfile.mkdtemp(prefix="kv_as_user.", dir=parent)
    failures = []
    try:
        ways = {way: {k: os.path.join(base, "way%d" % n, k)
                      for k in ("tmp", "home", "cache", "home/.config", "home/.local", "home/.local/share")}
                for n, way in enumerate(WAYS)}
        made = [os.path.dirname(ways[way]["tmp"]) for way in WAYS]
        for path in [base] + made + sorted(p for way in WAYS for p in ways[way].values()):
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
            failures = run_programs(programs, chosen, bound, base, ways, drop, user, group)
    finally:
        if drop:
            os.chmod(parent, stat.S_IMODE(parent_mode))
        shutil.rmtree(base, ignore_errors=True)
    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print("the tests that work with owners or permission bits pass as user %d, those that need root "
              "skipping with the reason" % user)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
